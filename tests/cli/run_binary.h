#pragma once
// Runs the built halvenor binary as a child process with a chosen environment, current
// directory and standard input, and captures both output streams and the exit status.
#include <optional>
#include <string>
#include <vector>

namespace halvenor::cli::testing {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string stdin_bytes;
    // Variables set for the child on top of a minimal PATH; HALVENOR_HOME only when given.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> cwd;
};

// args exclude the program; argv[0] is the binary's path.
RunResult run_halvenor(const std::vector<std::string>& args, const RunOptions& options = {});

// A fresh empty directory, removed when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace halvenor::cli::testing
