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

}  // namespace halvenor::cli
