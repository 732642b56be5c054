#pragma once
// Host programs as child processes of the benchmark. A child gets this process's environment
// (plus the extra variables given) and is waited for without a time limit; a bare program name is
// looked up on PATH when it starts. Each standard stream is either discarded (/dev/null) or captured
// whole; standard input is always /dev/null.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace halvenor::bench {

struct ChildSpec {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    std::vector<std::pair<std::string, std::string>> extra_env;
    bool capture_stdout = false;
    bool capture_stderr = false;
};

struct ChildOutput {
    int status = 0;  // the exit code, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// A spec with both output streams discarded and nothing else set.
inline ChildSpec plain_child(std::string program, std::vector<std::string> args) {
    ChildSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    return spec;
}

// A program that cannot be started is the I/O error of the failed start.
Result<ChildOutput> run_child(const ChildSpec& spec);

}  // namespace halvenor::bench
