/*
 * Turns the argument list into a typed Cli in two steps: match_command_line checks it against the
 * grammar and yields either a ParseExit or text values grouped by command level, and extract
 * converts those into the record. Level is the reading side of one such group; the per-command
 * functions choose a variant alternative by subcommand name and fill its fields through it. A
 * missing value does not stop the filling. The first one is remembered, and extract turns it into
 * a ParseExit at the end. Only Cli::parse writes output or ends the process.
 */
#include "cli/command_line.h"

#include <charconv>
#include <memory>

#include "cli/help.h"
#include "cli/process.h"

namespace halvenor::cli {

namespace {

// A failed extraction: the reason, reported against a fresh root definition.
struct Missing {
    std::string reason;
};

// A typed view of one command level. It holds a reference, so the LevelMatch must outlive it; the
// accessors return copies, which may be kept.
class Level {
  public:
    explicit Level(const LevelMatch& m) : m_(m) {}
    const std::string& name() const { return m_.name; }

    // An unknown id and an id with an empty value list both count as absent. Of several values the
    // first is taken; list() returns them all.
    std::optional<std::string> optional(const std::string& id) const {
        auto it = m_.values.find(id);
        if (it == m_.values.end() || it->second.empty()) return std::nullopt;
        return it->second.front();
    }
    std::variant<std::string, Missing> required(const std::string& id) const {
        if (auto v = optional(id)) return *v;
        return Missing{"the following required argument was not provided: " + id};
    }
    // Presence alone decides; the text of the value is not looked at.
    bool flag(const std::string& id) const { return optional(id).has_value(); }
    std::optional<std::uint64_t> number(const std::string& id) const {
        auto v = optional(id);
        if (!v) return std::nullopt;
        std::string_view digits(*v);
        // std::from_chars accepts no plus sign, so one is removed first: "+250" is read as 250.
        // What remains must be decimal digits that fit 64 bits, as the conversion's status is not
        // examined here.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::uint64_t out = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return out;
    }
    std::vector<std::string> list(const std::string& id) const {
        auto it = m_.values.find(id);
        return it == m_.values.end() ? std::vector<std::string>{} : it->second;
    }

  private:
    const LevelMatch& m_;
};

// Fills `out` from a required value, or records why it could not.
bool take(std::variant<std::string, Missing> v, std::string& out, std::optional<Missing>& error) {
    if (auto* m = std::get_if<Missing>(&v)) {
        // Keeps the earliest reason. When write lacks both path and content, the message names
        // path, because it is taken first.
        if (!error) error = *m;
        return false;
    }
    out = std::move(std::get<std::string>(v));
    return true;
}

// Wrapped in an optional so that command() can return it directly; an empty optional means success
// throughout these functions.
std::optional<Missing> no_subcommand() { return Missing{"a subcommand is required but one was not provided"}; }
std::optional<Missing> unknown(const std::string& name) {
    return Missing{"the subcommand '" + name + "' wasn't recognized"};
}

// Sets out even when a required value is missing, leaving that field empty. The caller must
// therefore check the returned reason before using the command; extract discards the whole record
// in that case.
std::optional<Missing> vfs_command(const Level& l, VfsCommand& out) {
    std::optional<Missing> e;
    const std::string& n = l.name();
    if (n == "read") {
        VfsCommand::Read c;
        take(l.required("path"), c.path, e);
        out.value = c;
    } else if (n == "write") {
        VfsCommand::Write c;
        take(l.required("path"), c.path, e);
        take(l.required("content"), c.content, e);
        out.value = c;
    } else if (n == "append") {
        VfsCommand::Append c;
        take(l.required("path"), c.path, e);
        take(l.required("content"), c.content, e);
        out.value = c;
    } else if (n == "delete") {
        VfsCommand::Delete c;
        take(l.required("path"), c.path, e);
        out.value = c;
    } else if (n == "list")
        out.value = VfsCommand::List{l.optional("path")};
    else if (n == "glob") {
        VfsCommand::Glob c;
        take(l.required("pattern"), c.pattern, e);
        out.value = c;
    } else if (n == "search") {
        VfsCommand::Search c;
        take(l.required("query"), c.query, e);
        c.pattern = l.optional("pattern");
        out.value = c;
    } else if (n == "stat") {
        VfsCommand::Stat c;
        take(l.required("path"), c.path, e);
        out.value = c;
    } else if (n == "diff") {
        VfsCommand::Diff c;
        take(l.required("left"), c.left, e);
        take(l.required("right"), c.right, e);
        out.value = c;
    } else
        e = unknown(n);
    return e;
}

std::optional<Missing> snapshot_command(const Level& l, SnapshotCommand& out) {
    std::optional<Missing> e;
    const std::string& n = l.name();
    if (n == "create")
        out.value = SnapshotCommand::Create{l.optional("name")};
    else if (n == "list")
        out.value = SnapshotCommand::List{};
    else if (n == "diff") {
        SnapshotCommand::Diff c;
        take(l.required("left"), c.left, e);
        c.right = l.optional("right");
        out.value = c;
    } else if (n == "rollback") {
        SnapshotCommand::Rollback c;
        take(l.required("id"), c.id, e);
        out.value = c;
    } else
        e = unknown(n);
    return e;
}

std::optional<Missing> adapters_command(const Level& l, AdaptersCommand& out) {
    std::optional<Missing> e;
    if (l.name() == "list") {
        out.value = AdaptersCommand::List{};
    } else if (l.name() == "run") {
        AdaptersCommand::Run c;
        take(l.required("tool"), c.tool, e);
        c.json = l.optional("json");
        c.url = l.optional("url");
        c.html_path = l.optional("html_path");
        c.output = l.optional("output");
        c.scene = l.optional("scene");
        c.script = l.optional("script");
        c.name = l.optional("name");
        c.snapshot = l.flag("snapshot");
        c.timeout_ms = l.number("timeout_ms");
        // All values are kept in order; with none given the list is empty.
        c.extra = l.list("extra");
        out.value = std::move(c);
    } else {
        e = unknown(l.name());
    }
    return e;
}

// Level 0 is the root, level 1 the subcommand and level 2 the subcommand of a group. For "snapshot
// diff" there are three levels, and the last one selects SnapshotCommand::Diff.
std::optional<Missing> command(const std::vector<LevelMatch>& levels, Command& out) {
    if (levels.size() < 2) return no_subcommand();
    const Level l(levels[1]);
    const std::string& n = l.name();
    const bool group = n == "vfs" || n == "snapshot" || n == "adapters";
    // Must come before the branches below, which index levels[2] for the three groups without a
    // further check.
    if (group && levels.size() < 3) return no_subcommand();
    std::optional<Missing> e;
    if (n == "mcp")
        out.value = Command::Mcp{};
    else if (n == "serve") {
        Command::Serve c;
        take(l.required("bind"), c.bind, e);
        out.value = c;
    } else if (n == "vfs") {
        Command::Vfs c;
        e = vfs_command(Level(levels[2]), c.command);
        out.value = std::move(c);
    } else if (n == "snapshot") {
        Command::Snapshot c;
        e = snapshot_command(Level(levels[2]), c.command);
        out.value = std::move(c);
    } else if (n == "run") {
        Command::Run c;
        // wasm and wat are independent here: both, one or neither may be set without an error.
        if (auto v = l.optional("wasm")) c.wasm = std::filesystem::path(*v);
        if (auto v = l.optional("wat")) c.wat = std::filesystem::path(*v);
        c.func = l.optional("func");
        c.fuel = l.number("fuel");
        c.timeout_ms = l.number("timeout_ms");
        c.cmd = l.list("cmd");
        out.value = std::move(c);
    } else if (n == "demo")
        out.value = Command::Demo{l.flag("interactive")};
    else if (n == "adapters") {
        Command::Adapters c;
        e = adapters_command(Level(levels[2]), c.command);
        out.value = std::move(c);
    } else if (n == "bench")
        out.value = Command::Bench{l.flag("json"), l.flag("quick")};
    else
        e = unknown(n);
    return e;
}

}  // namespace

std::variant<Cli, ParseExit> extract(const Matches& matches) {
    Cli cli;
    std::optional<Missing> error;
    if (matches.levels.empty()) {
        error = no_subcommand();
    } else {
        const Level root(matches.levels.front());
        if (auto home = root.optional("home")) cli.home = std::filesystem::path(*home);
        cli.memory_only = root.flag("memory_only");
        take(root.required("session"), cli.session, error);
        // The command is extracted even after a missing session, but the root's error takes
        // precedence over the command's.
        if (auto e = command(matches.levels, cli.command); e && !error) error = e;
    }
    if (error) {
        // Kept in a named local because error_report receives its address. The result has status
        // 2, nothing for standard output and the message for standard error.
        const CommandDef fresh = command_tree();
        return ParseExit{2, {}, error_report({&fresh}, matches.program, error->reason)};
    }
    return cli;
}

std::variant<Cli, ParseExit> Cli::parse_from(const std::vector<std::string>& args) {
    const CommandDef root = command_tree();
    auto outcome = match_command_line(root, args);
    if (auto* exit = std::get_if<ParseExit>(&outcome)) return std::move(*exit);
    // The matches live only in outcome. Extraction copies the strings out, so the returned Cli
    // does not depend on them.
    return extract(std::get<Matches>(outcome));
}

Cli Cli::parse() {
    auto outcome = parse_from(process_args());
    if (auto* exit = std::get_if<ParseExit>(&outcome)) {
        write_stdout(exit->out);
        write_stderr(exit->err);
        exit_now(exit->status);
    }
    // Reached only when the outcome holds a Cli, because exit_now does not return.
    return std::move(std::get<Cli>(outcome));
}

}  // namespace halvenor::cli
