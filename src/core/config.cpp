#include "core/config.h"

namespace halvenor {

NativePolicy NativePolicy::defaults() {
    NativePolicy p;
    p.allowed_commands = {"echo",  "hostname", "whoami", "uname", "pwd",         "true", "false",
                          "sleep", "cat",      "head",   "wc",    "ls",          "dir",  "type",
                          "ver",   "where",    "ping",   "cmd",   "hostname.exe"};
    p.denied_commands = {"rm", "del", "format", "shutdown", "reboot", "mkfs", "dd", "sudo", "su"};
    return p;
}

KernelConfig KernelConfig::make(std::filesystem::path data_dir) {
    KernelConfig c;
    c.data_dir = std::move(data_dir);
    return c;
}

}  // namespace halvenor
