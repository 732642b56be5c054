// The Landlock system calls and structures are declared here from the kernel's documented
// interface, so the build does not depend on how new the installed kernel headers are.
#include "platform/confinement.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace halvenor::platform {

namespace {

#ifndef SYS_landlock_create_ruleset
constexpr long SYS_landlock_create_ruleset = 444;
constexpr long SYS_landlock_add_rule = 445;
constexpr long SYS_landlock_restrict_self = 446;
#endif

// The fields stand in the kernel's order, and the size passed with the structure says how far it
// reaches. handled_access_net stays zero, so network access is not restricted by the ruleset.
struct RulesetAttr {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
    std::uint64_t scoped = 0;
};

struct [[gnu::packed]] PathBeneathAttr {
    std::uint64_t allowed_access = 0;
    std::int32_t parent_fd = -1;
};

constexpr std::uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

namespace fs_access {
constexpr std::uint64_t execute = 1u << 0;
constexpr std::uint64_t write_file = 1u << 1;
constexpr std::uint64_t read_file = 1u << 2;
constexpr std::uint64_t read_dir = 1u << 3;
constexpr std::uint64_t remove_dir = 1u << 4;
constexpr std::uint64_t remove_file = 1u << 5;
constexpr std::uint64_t make_dir = 1u << 7;
constexpr std::uint64_t make_reg = 1u << 8;
constexpr std::uint64_t make_sock = 1u << 9;
constexpr std::uint64_t make_fifo = 1u << 10;
constexpr std::uint64_t make_sym = 1u << 12;
constexpr std::uint64_t refer = 1u << 13;     // ABI 2
constexpr std::uint64_t truncate = 1u << 14;  // ABI 3
// Handled from ABI 5 on but part of none of the access sets below, so no rule made here grants it.
constexpr std::uint64_t ioctl_dev = 1u << 15;  // ABI 5
// The rights a rule on a file (not a directory) may carry.
constexpr std::uint64_t on_files = execute | write_file | read_file | truncate | ioctl_dev;
}  // namespace fs_access

// A scope is a restriction in itself: unlike the file-system rights, no rule hands part of it
// back.
constexpr std::uint64_t kScopeAbstractUnixSocket = 1u << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1u << 1;              // ABI 6

constexpr std::uint64_t kReadOnly = fs_access::read_file | fs_access::read_dir;
constexpr std::uint64_t kReadExec = kReadOnly | fs_access::execute;
constexpr std::uint64_t kReadWrite = kReadOnly | fs_access::write_file | fs_access::remove_dir |
                                     fs_access::remove_file | fs_access::make_dir | fs_access::make_reg |
                                     fs_access::make_sock | fs_access::make_fifo | fs_access::make_sym |
                                     fs_access::refer | fs_access::truncate;

// Every file-system right the kernel of this ABI knows: all of them are refused unless granted.
std::uint64_t handled_fs(int abi) {
    // Bits 0 to 12, or 0x1fff. Bits 6 and 11 have no constant above, so they are handled but
    // cannot be granted. At ABI 3 the result is 0x7fff.
    std::uint64_t h = (1u << 13) - 1;
    if (abi >= 2) h |= fs_access::refer;
    if (abi >= 3) h |= fs_access::truncate;
    if (abi >= 5) h |= fs_access::ioctl_dev;
    return h;
}

std::atomic<int> abi_override{-1};

int detect_abi() {
    // With this flag, a null structure and size 0, the call returns the version number instead of
    // a descriptor. A negative result counts as ABI 0.
    const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    return v < 0 ? 0 : static_cast<int>(v);
}

void say_unconfined_once() {
    static std::once_flag once;
    tell_once(once, kUnconfinedNotice);
}

// Async-signal-safe: used in the forked child too.
int add_rule(int ruleset_fd, int dir_fd, std::uint64_t access, std::uint64_t handled) {
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) return errno;
    PathBeneathAttr rule;
    // The kernel rejects a rule that carries a right the ruleset does not handle, or a directory
    // right on a file. Both masks prevent that: kReadWrite on /dev/null at ABI 3 shrinks to
    // read_file, write_file and truncate (0x4006), and at ABI 1 to 0x6.
    rule.allowed_access = access & handled & (S_ISDIR(st.st_mode) ? ~std::uint64_t{0} : fs_access::on_files);
    rule.parent_fd = dir_fd;
    // The kernel refuses a rule that grants nothing, so this counts as success without a call.
    if (rule.allowed_access == 0) return 0;
    return ::syscall(SYS_landlock_add_rule, ruleset_fd, kRulePathBeneath, &rule, 0) == 0 ? 0 : errno;
}

// Only the descriptor reaches confine_self, so the mask is worked out again. It must equal the one
// make_ruleset used.
std::uint64_t handled_of_ruleset() { return handled_fs(landlock_abi()); }

}  // namespace

void tell_once(std::once_flag& once, std::string_view text) {
    std::call_once(once, [text]() mutable {
        while (!text.empty()) {
            const ssize_t n = ::write(2, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            // Any other failure drops the rest of the text, and the flag still counts as used.
            if (n <= 0) break;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    });
}

int landlock_abi() {
    const int forced = abi_override.load();
    if (forced >= 0) return forced;
    // Reached only without an override, so a forced value is never cached. When make_ruleset runs
    // before the fork, the child finds this already set.
    static const int abi = detect_abi();
    return abi;
}

void set_landlock_abi_for_testing(int abi) { abi_override.store(abi); }

Confinement system_confinement() {
    Confinement c;
    c.read_exec = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
    c.read_only = {"/etc", "/dev/zero", "/dev/urandom", "/dev/random"};
    c.read_write = {"/dev/null"};
    return c;
}

int make_ruleset(const Confinement& c) {
    const int abi = landlock_abi();
    if (abi <= 0) {
        say_unconfined_once();
        return -1;
    }
    RulesetAttr attr;
    attr.handled_access_fs = handled_fs(abi);
    // Below ABI 6 only the first field is passed, 8 bytes. From ABI 6 on all 24 are, because an
    // older kernel refuses non-zero bytes beyond the structure it knows.
    std::size_t size = sizeof(std::uint64_t);
    if (abi >= 6) {
        attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
        size = sizeof attr;
    }
    const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
    if (fd < 0) {
        say_unconfined_once();
        return -1;
    }
    const int ruleset = static_cast<int>(fd);
    ::fcntl(ruleset, F_SETFD, FD_CLOEXEC);
    // A rule that cannot be added is passed over: that tree simply stays refused.
    auto grant = [&](const std::vector<std::filesystem::path>& paths, std::uint64_t access) {
        for (const auto& p : paths) {
            // O_PATH needs no read permission on the tree itself and follows links, so where /bin
            // links to /usr/bin the rule lands on the target.
            const int dir = ::open(p.c_str(), O_PATH | O_CLOEXEC);
            if (dir < 0) continue;  // a tree this host lacks
            (void)add_rule(ruleset, dir, access, attr.handled_access_fs);
            ::close(dir);
        }
    };
    grant(c.read_exec, kReadExec);
    grant(c.read_only, kReadOnly);
    grant(c.read_write, kReadWrite);
    return ruleset;
}

// The order matters: a process under a Landlock file-system ruleset may no longer mount, and rules
// added after the restriction do not affect it.
int confine_self(int ruleset_fd, bool all_of_proc_without_private, bool proc_writable) {
    const std::uint64_t handled = handled_of_ruleset();
    // A private /proc that shows only what this process may inspect (hidepid=ptraceable), and
    // Landlock lets it inspect nothing outside its own run.
    bool private_proc = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=ptraceable") == 0;
    // Opened after the mount, so that the descriptor names the new instance. In the fallback,
    // /proc/self resolves to this process's own directory, which stays right across exec because
    // the pid does not change.
    const int proc =
        ::open(private_proc || all_of_proc_without_private ? "/proc" : "/proc/self", O_PATH | O_CLOEXEC | O_DIRECTORY);
    if (proc >= 0) {
        const int err = add_rule(ruleset_fd, proc, kReadOnly | (proc_writable ? fs_access::write_file : 0), handled);
        ::close(proc);
        // Unlike in make_ruleset, a failed rule ends the confinement here, and spawn then reports
        // an error instead of a child.
        if (err != 0) return err;
    }
    // Without this, the kernel refuses the next call to a process that lacks CAP_SYS_ADMIN.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    // The restriction survives exec and passes to every later descendant.
    if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
    return 0;
}

}  // namespace halvenor::platform
