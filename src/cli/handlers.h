#pragma once
// The vfs and snapshot handlers: one kernel operation each for the --session session, the whole
// output built in memory and then written to standard output in one piece. They write nothing
// to standard error; a failure is returned with nothing printed.
#include <memory>
#include <string>

#include "cli/command_line.h"
#include "core/error.h"

namespace halvenor::kernel {
class Kernel;
}

namespace halvenor::cli {

Result<void> vfs_command(const std::shared_ptr<kernel::Kernel>& kernel, const std::string& session, VfsCommand command);
Result<void> snapshot_command(const std::shared_ptr<kernel::Kernel>& kernel, const std::string& session,
                              SnapshotCommand command);

// The texts the handlers print, apart from any I/O.
Result<std::string> vfs_output(kernel::Kernel& kernel, const std::string& session, VfsCommand command);
Result<std::string> snapshot_output(kernel::Kernel& kernel, const std::string& session, SnapshotCommand command);

}  // namespace halvenor::cli
