#pragma once
// A session-shaped directory (workspace, blobs, snapshots) under a fresh temporary directory, with
// an "outside" directory beside it for escape attempts.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "support/temp_dir.h"
#include "vfs/workspace.h"

namespace halvenor::vfs::test {

namespace fs = std::filesystem;
using halvenor::testing::read_file;
using halvenor::testing::write_file;

class VfsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.emplace();
        base = dir_->path();
        for (const char* d : {"s/workspace", "s/blobs", "s/snapshots", "outside"}) fs::create_directories(base / d);
        vfs = make_vfs();
    }
    void TearDown() override {
        vfs.reset();
        dir_.reset();
    }
    std::shared_ptr<Vfs> make_vfs() const {
        return std::make_shared<Vfs>(base / "s/workspace", base / "s/blobs", base / "s/snapshots");
    }
    // A fresh Vfs over the same directories, warmed as session creation warms it.
    std::shared_ptr<Vfs> restart() const {
        auto v = make_vfs();
        EXPECT_TRUE(v->scan_workspace().has_value());
        EXPECT_TRUE(v->load_snapshot_manifests().has_value());
        return v;
    }
    fs::path ws() const { return base / "s/workspace"; }
    fs::path blobs() const { return base / "s/blobs"; }
    fs::path snaps() const { return base / "s/snapshots"; }
    fs::path outside() const { return base / "outside"; }

    std::optional<halvenor::testing::TempDir> dir_;
    fs::path base;
    std::shared_ptr<Vfs> vfs;
};

}  // namespace halvenor::vfs::test
