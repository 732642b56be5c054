/*
 * Turns a parsed vfs or snapshot command into one kernel call and the text to print for it. The
 * output functions visit the command's variant, call the kernel for the session and return either
 * the finished text or the kernel's error. The command functions wrap them and write the text to
 * standard output only once it is complete. A failed operation therefore leaves standard output
 * untouched.
 */
#include "cli/handlers.h"

#include "cli/process.h"
#include "platform/utf8.h"
#include "kernel/kernel.h"

namespace halvenor::cli {

namespace {

// Merges several lambdas into one callable whose overloads std::visit chooses between by the type
// of the alternative held. Overload{...} names no template arguments and relies on C++20 deduction
// for aggregates.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// The pretty writer for a FileStat list: one array of the records' direct forms.
std::string file_stats_pretty(const std::vector<FileStat>& list) { return records::write_list_pretty(list); }

}  // namespace

Result<std::string> vfs_output(kernel::Kernel& k, const std::string& s, VfsCommand command) {
    using R = Result<std::string>;
    // Each lambda spells out R as its return type because std::visit needs the same type from all
    // of them. There is no catch-all lambda, so a new alternative in VfsCommand fails to compile
    // until it gets a branch here.
    return std::visit(Overload{
                          [&](VfsCommand::Read& c) -> R {
                              auto bytes = k.vfs_read(s, c.path);
                              if (!bytes) return fail(bytes.error());
                              // File content gets no newline added, unlike the listings below, so
                              // the output does not gain a line end that the file lacks.
                              return platform::utf8_lossy(*bytes);
                          },
                          [&](VfsCommand::Write& c) -> R {
                              if (auto r = k.vfs_write(s, c.path, c.content); !r) return fail(r.error());
                              // Success yields an empty string, so write, append and delete print
                              // nothing when they work.
                              return std::string();
                          },
                          [&](VfsCommand::Append& c) -> R {
                              if (auto r = k.vfs_append(s, c.path, c.content); !r) return fail(r.error());
                              return std::string();
                          },
                          [&](VfsCommand::Delete& c) -> R {
                              if (auto r = k.vfs_delete(s, c.path); !r) return fail(r.error());
                              return std::string();
                          },
                          [&](VfsCommand::List& c) -> R {
                              // A plain vfs list, with no path given, lists the path \".\".
                              auto list = k.vfs_list(s, c.path.value_or("."));
                              if (!list) return fail(list.error());
                              return file_stats_pretty(*list) + "\n";
                          },
                          [&](VfsCommand::Glob& c) -> R {
                              auto paths = k.vfs_glob(s, c.pattern);
                              if (!paths) return fail(paths.error());
                              // One path per line, each with its own line end. No matches give an
                              // empty text, not an error and not a blank line.
                              std::string out;
                              for (const auto& p : *paths) out += p + "\n";
                              return out;
                          },
                          [&](VfsCommand::Search& c) -> R {
                              // The kernel takes the glob pattern before the query, the reverse of
                              // the order on the command line. Without a pattern the search uses
                              // \"**\".
                              auto hits = k.vfs_search(s, c.pattern.value_or("**"), c.query);
                              if (!hits) return fail(hits.error());
                              return records::write_diff_list_pretty(*hits) + "\n";
                          },
                          [&](VfsCommand::Stat& c) -> R {
                              auto stat = k.vfs_stat(s, c.path);
                              if (!stat) return fail(stat.error());
                              return stat->write_pretty() + "\n";
                          },
                          [&](VfsCommand::Diff& c) -> R { return k.vfs_diff(s, c.left, c.right); },
                      },
                      command.value);
}

Result<std::string> snapshot_output(kernel::Kernel& k, const std::string& s, SnapshotCommand command) {
    using R = Result<std::string>;
    // Works as in vfs_output: one branch for each alternative, the same return type throughout,
    // and a kernel error passed back in place of text.
    return std::visit(Overload{
                          [&](SnapshotCommand::Create& c) -> R {
                              auto meta = k.snapshot_create(s, c.name);
                              if (!meta) return fail(meta.error());
                              return meta->write_pretty() + "\n";
                          },
                          [&](SnapshotCommand::List&) -> R {
                              auto list = k.snapshot_list(s);
                              if (!list) return fail(list.error());
                              return records::write_list_pretty(*list) + "\n";
                          },
                          [&](SnapshotCommand::Diff& c) -> R {
                              // With right left out, the comparison is against the name
                              // \"WORKSPACE\", so snapshot diff A behaves like snapshot diff A
                              // WORKSPACE.
                              auto diff = k.snapshot_diff(s, c.left, c.right.value_or("WORKSPACE"));
                              if (!diff) return fail(diff.error());
                              return records::write_diff_list_pretty(*diff) + "\n";
                          },
                          [&](SnapshotCommand::Rollback& c) -> R {
                              auto meta = k.snapshot_rollback(s, c.id);
                              if (!meta) return fail(meta.error());
                              return meta->write_pretty() + "\n";
                          },
                      },
                      command.value);
}

Result<void> vfs_command(const std::shared_ptr<kernel::Kernel>& kernel, const std::string& session,
                         VfsCommand command) {
    // The error test must come before the write, since only a successful result holds text to
    // dereference.
    auto text = vfs_output(*kernel, session, std::move(command));
    if (!text) return fail(text.error());
    write_stdout(*text);
    return {};
}

Result<void> snapshot_command(const std::shared_ptr<kernel::Kernel>& kernel, const std::string& session,
                              SnapshotCommand command) {
    auto text = snapshot_output(*kernel, session, std::move(command));
    if (!text) return fail(text.error());
    // An empty text also reaches this call, for instance from a glob without matches in the vfs
    // handler above; here the texts end in a newline.
    write_stdout(*text);
    return {};
}

}  // namespace halvenor::cli
