/*
 * Builds the tree of command definitions from small builders that fill one definition each.
 * command_tree makes the root with its global options and hands it to subcommand_tree, which
 * passes the vfs group through vfs_command_tree on the way. Trees travel by value and are moved
 * from step to step, so calls share no state. The name helpers derive the spellings that matching
 * and help both use from the one id.
 */
#include "cli/grammar.h"

#include <cctype>

namespace halvenor::cli {

// The id memory_only gives --memory-only. Typed option names are compared with this result, so
// renaming an id changes what users must type.
std::string ArgDef::long_name() const {
    std::string out = "--";
    for (char c : id) out += c == '_' ? '-' : c;
    return out;
}

std::string ArgDef::value_name() const {
    std::string out;
    // The cast to unsigned char matters because toupper is undefined for negative char values.
    // Underscores pass unchanged, so timeout_ms becomes TIMEOUT_MS.
    for (char c : id) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Names must match exactly, and nullptr means no match. The pointer leads into the subcommands
// vector, so it holds only while the tree lives and that vector is not changed.
const CommandDef* CommandDef::find_subcommand(const std::string& wanted) const {
    for (const auto& sub : subcommands)
        if (sub.name == wanted) return &sub;
    return nullptr;
}

namespace {

ArgDef arg(std::string id, ArgForm form, ValueType type, std::string help) {
    ArgDef a;
    a.id = std::move(id);
    a.form = form;
    a.type = type;
    a.help = std::move(help);
    return a;
}
ArgDef option(std::string id, ValueType type = ValueType::Text, std::string help = {}) {
    return arg(std::move(id), ArgForm::Option, type, std::move(help));
}
ArgDef flag(std::string id, std::string help = {}) {
    return arg(std::move(id), ArgForm::Flag, ValueType::None, std::move(help));
}
// Words fill positionals in declaration order, so a required one has to be declared before an
// optional one, as left and right are in snapshot diff.
ArgDef positional(std::string id, bool required, std::string help = {}) {
    ArgDef a = arg(std::move(id), ArgForm::Positional, ValueType::Text, std::move(help));
    a.required = required;
    return a;
}
ArgDef trailing(std::string id) { return arg(std::move(id), ArgForm::Trailing, ValueType::Text, {}); }

CommandDef leaf(std::string name, std::vector<ArgDef> args, std::string about = {}) {
    CommandDef c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.args = std::move(args);
    return c;
}
CommandDef group(std::string name, std::string about) {
    CommandDef c = leaf(std::move(name), {}, std::move(about));
    // The first flag adds the command placeholder to the usage line; the second makes a bare group
    // name answer with its help page instead of a short error.
    c.subcommand_required = true;
    c.help_when_empty = true;
    return c;
}

}  // namespace

CommandDef command_tree() {
    CommandDef root = group(kProgramName, "Lightweight headless OS for AI agents");
    root.version = kVersion;
    // home carries no default_value, so an absent --home stays absent in the matches and the
    // environment can still decide. session does have one, which the matcher fills in at the end.
    auto home = option("home", ValueType::Path, "Data directory (default: $HALVENOR_HOME or ./.halvenor)");
    auto memory_only = flag("memory_only", "Keep state in memory only");
    auto session = option("session", ValueType::Text, "Default session id");
    session.default_value = "default";
    for (auto* g : {&home, &memory_only, &session}) {
        // A global's value is stored at the root level wherever it is typed, so it is read from
        // one place. The loop moves from the three locals, which are spent afterwards.
        g->global = true;
        root.args.push_back(std::move(*g));
    }
    return subcommand_tree(std::move(root));
}

CommandDef subcommand_tree(CommandDef root) {
    auto& subs = root.subcommands;
    subs.push_back(leaf("mcp", {}, "Run as a stdio MCP server"));

    auto bind = option("bind");
    bind.default_value = "127.0.0.1:7420";
    subs.push_back(leaf("serve", {bind}, "Run the headless daemon with REST/JSON-RPC + MCP HTTP"));

    subs.push_back(vfs_command_tree(group("vfs", "Inspect or mutate a session workspace")));

    auto snapshot = group("snapshot", "Manage snapshots");
    snapshot.subcommands = {
        leaf("create", {positional("name", false)}),
        leaf("list", {}),
        leaf("diff", {positional("left", true), positional("right", false)}),
        leaf("rollback", {positional("id", true)}),
    };
    subs.push_back(std::move(snapshot));

    subs.push_back(leaf("run",
                        {option("wasm", ValueType::Path), option("wat", ValueType::Path), option("func"),
                         option("fuel", ValueType::U64), option("timeout_ms", ValueType::U64), trailing("cmd")},
                        "Run a Wasm module or policy-gated native command"));
    subs.push_back(leaf("demo", {flag("interactive")}, "Self-contained demo and micro-benchmark"));

    auto adapters = group("adapters", "Discover or run headless host adapters");
    adapters.subcommands = {
        leaf("list", {}, "List discovered headless tools on this host"),
        leaf("run",
             {positional("tool", true, "Tool name, e.g. headless_browser_dump_dom"),
              option("json", ValueType::Text, "JSON object of tool arguments"), option("url"), option("html_path"),
              option("output"), option("scene"), option("script"), option("name"), flag("snapshot"),
              option("timeout_ms", ValueType::U64), trailing("extra")},
             "Run a headless adapter tool"),
    };
    subs.push_back(std::move(adapters));

    subs.push_back(leaf("bench",
                        {flag("json", "Emit machine-readable JSON instead of Markdown"),
                         flag("quick", "Shorter sample counts for smoke tests")},
                        "Run the reproducible head-to-head benchmark suite"));
    return root;
}

CommandDef vfs_command_tree(CommandDef vfs) {
    vfs.subcommands = {
        leaf("read", {positional("path", true)}),
        leaf("write", {positional("path", true), positional("content", true)}),
        leaf("append", {positional("path", true), positional("content", true)}),
        leaf("delete", {positional("path", true)}),
        leaf("list", {positional("path", false)}),
        leaf("glob", {positional("pattern", true)}),
        leaf("search", {positional("query", true), positional("pattern", false)}),
        leaf("stat", {positional("path", true)}),
        leaf("diff", {positional("left", true), positional("right", true)}),
    };
    return vfs;
}

}  // namespace halvenor::cli
