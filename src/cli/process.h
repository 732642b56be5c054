#pragma once
// The process's edges: its argument list, its two output streams, and the early exits.
// An early exit flushes standard output and ends the process at once (_exit), never running
// static destructors while the runtime's threads may still be working.
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::cli {

void set_process_args(int argc, char** argv);
const std::vector<std::string>& process_args();

// Whole writes; a failed write (a closed pipe, say) is not reported.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
void flush_stdout();

[[noreturn]] void exit_now(int status);
// The runtime could not be built: "halvenor: fatal error: Failed building the Runtime: {why}", status 101.
[[noreturn]] void runtime_failed(const char* why);

// The status the program ends with for a child's non-zero status (128 + N after signal N): its
// low 8 bits, or 1 when those are 0, so that a failure never reads as success.
int child_exit_status(int status);

}  // namespace halvenor::cli
