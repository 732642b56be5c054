#pragma once
// Temporary directories and fake host programs for the benchmark's tests. A fake program is a
// small shell script in a directory that the test puts first (or alone) on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/uuid.h"

namespace halvenor::bench::testing {

class TempDir {
  public:
    TempDir() : path_(std::filesystem::temp_directory_path() / ("halvenor-bench-" + platform::uuid_v4())) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& text, bool executable = false) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    if (executable) ::chmod(p.c_str(), 0755);
}

inline void fake_program(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    write_file(dir / name, "#!/bin/sh\n" + body + "\n", true);
}

// Sets PATH for the scope and restores it after.
class ScopedPath {
  public:
    explicit ScopedPath(const std::string& value) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() {
        if (old_)
            ::setenv("PATH", old_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

  private:
    std::optional<std::string> old_;
};

}  // namespace halvenor::bench::testing
