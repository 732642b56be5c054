#include "cli/process.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "platform/exit_signals.h"

namespace halvenor::cli {

namespace {
std::vector<std::string>& args_storage() {
    static std::vector<std::string> args;
    return args;
}
}  // namespace

void set_process_args(int argc, char** argv) {
    auto& args = args_storage();
    args.assign(argv, argv + argc);
}

const std::vector<std::string>& process_args() { return args_storage(); }

void write_stdout(std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

void write_stderr(std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void flush_stdout() {
    std::cout.flush();
    std::fflush(stdout);
}

int child_exit_status(int status) {
    const int low = status & 0xFF;
    return low == 0 ? 1 : low;
}

void runtime_failed(const char* why) {
    std::fprintf(stderr, "halvenor: fatal error: Failed building the Runtime: %s\n", why);
    exit_now(101);
}

void exit_now(int status) {
    platform::yield_to_exit_signal();
    flush_stdout();
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace halvenor::cli
