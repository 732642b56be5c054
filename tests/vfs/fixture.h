/*
 * Gives each test its own directory tree with a Vfs over it, and helpers that touch files without
 * going through the Vfs. The directories exist before the Vfs is built, and the Vfs is released
 * before they are removed.
 */
#pragma once
// A session-shaped directory (workspace, blobs, snapshots) under a fresh temporary directory, with
// an "outside" directory beside it for escape attempts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/uuid.h"
#include "vfs/workspace.h"

namespace halvenor::vfs::test {

namespace fs = std::filesystem;

inline void put_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string file_bytes(const fs::path& p) {
    // A file that cannot be opened yields an empty string, so a comparison with "" does not prove
    // that the file exists.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class VfsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        base = fs::temp_directory_path() / ("halvenor-vfs-" + platform::uuid_v4());
        for (const char* d : {"s/workspace", "s/blobs", "s/snapshots", "outside"}) fs::create_directories(base / d);
        vfs = make_vfs();
    }
    void TearDown() override {
        vfs.reset();
        std::error_code ec;
        // The error_code overload reports failure without throwing, so an incomplete cleanup does
        // not fail the test.
        fs::remove_all(base, ec);
    }
    std::shared_ptr<Vfs> make_vfs() const {
        return std::make_shared<Vfs>(base / "s/workspace", base / "s/blobs", base / "s/snapshots");
    }
    // A fresh Vfs over the same directories, warmed as session creation warms it.
    std::shared_ptr<Vfs> restart() const {
        auto v = make_vfs();
        // EXPECT is used because ASSERT cannot return from a function with a result. The fixture's
        // own vfs stays alive beside the new one.
        EXPECT_TRUE(v->scan_workspace().has_value());
        EXPECT_TRUE(v->load_snapshot_manifests().has_value());
        return v;
    }
    fs::path ws() const { return base / "s/workspace"; }
    fs::path blobs() const { return base / "s/blobs"; }
    fs::path snaps() const { return base / "s/snapshots"; }
    fs::path outside() const { return base / "outside"; }

    fs::path base;
    std::shared_ptr<Vfs> vfs;
};

}  // namespace halvenor::vfs::test
