// Layout: sections "Commands", "Arguments", "Options" in that order, each aligned on its own
// longest entry plus two spaces; no trailing white space on any line.
#include "cli/help.h"

namespace halvenor::cli {

namespace {

// One line of a section: the entry as the user would type it, and its description, which may be
// empty.
struct Row {
    std::string left;
    std::string help;
};

// Returns the section without a final newline, so callers decide what separates it from the next.
// Widths count bytes. With mcp and adapters as entries the width is 8, so mcp is followed by 8 - 3
// + 2 = 7 spaces.
std::string section(const std::string& title, const std::vector<Row>& rows) {
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());
    std::string out = title + ":\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += '\n';
        out += "  " + rows[i].left;
        // Padding is written only when a description follows, which keeps trailing spaces off the
        // line. The subtraction cannot wrap, because width is the largest size among the rows.
        if (!rows[i].help.empty()) out += std::string(width - rows[i].left.size() + 2, ' ') + rows[i].help;
    }
    return out;
}

std::string with_default(const ArgDef& a) {
    std::string h = a.help;
    // For session this gives \"Default session id [default: default]\". The joining space is left
    // out when there is no help text before it.
    if (a.default_value) h += (h.empty() ? "" : " ") + std::string("[default: ") + *a.default_value + "]";
    return h;
}

std::string command_path(const Chain& chain, const std::string& program) {
    std::string out = program;
    // Starts at 1 because the root's own name is replaced by the name the user ran.
    for (std::size_t i = 1; i < chain.size(); ++i) out += " " + chain[i]->name;
    return out;
}

}  // namespace

std::string option_display(const ArgDef& a) {
    return a.long_name() + (a.takes_value() ? " <" + a.value_name() + ">" : "");
}

// The chain must not be empty. For snapshot diff the line ends in \"[OPTIONS] <LEFT> [RIGHT]\":
// angle brackets mark required words, square ones optional.
std::string usage_line(const Chain& chain, const std::string& program) {
    const CommandDef& cmd = *chain.back();
    std::string out = "Usage: " + command_path(chain, program) + " [OPTIONS]";
    for (const auto& a : cmd.args) {
        if (a.form == ArgForm::Positional)
            out += a.required ? " <" + a.value_name() + ">" : " [" + a.value_name() + "]";
        else if (a.form == ArgForm::Trailing)
            out += " [-- <" + a.value_name() + ">...]";
    }
    if (cmd.subcommand_required) out += " <COMMAND>";
    return out;
}

std::string help_text(const Chain& chain, const std::string& program) {
    const CommandDef& cmd = *chain.back();
    const CommandDef& root = *chain.front();
    std::vector<std::string> sections;

    if (cmd.has_subcommands()) {
        std::vector<Row> rows;
        for (const auto& s : cmd.subcommands) rows.push_back({s.name, s.about});
        // The matcher handles help itself and it is not in the tree, so its row is added by hand.
        rows.push_back({"help", kHelpAbout});
        sections.push_back(section("Commands", rows));
    }
    std::vector<Row> positionals;
    for (const auto& a : cmd.args) {
        if (a.form == ArgForm::Positional)
            positionals.push_back({a.required ? "<" + a.value_name() + ">" : "[" + a.value_name() + "]", a.help});
        else if (a.form == ArgForm::Trailing)
            positionals.push_back({"[" + a.value_name() + "]...", a.help});
    }
    if (!positionals.empty()) sections.push_back(section("Arguments", positionals));

    std::vector<Row> options;
    // The four leading spaces take the place of a short form such as \"-h, \", so the long names
    // line up.
    auto add_options = [&](const CommandDef& from) {
        for (const auto& a : from.args)
            if (!a.positional()) options.push_back({"    " + option_display(a), with_default(a)});
    };
    add_options(cmd);
    // The address comparison keeps the root's own page from listing its options twice.
    if (&cmd != &root) add_options(root);
    options.push_back({"-h, --help", "Print help"});
    // Shown for the root only, matching where the matcher accepts it.
    if (&cmd == &root) options.push_back({"-V, --version", "Print version"});
    sections.push_back(section("Options", options));

    std::string out;
    if (!cmd.about.empty()) out += cmd.about + "\n\n";
    out += usage_line(chain, program) + "\n\n";
    for (std::size_t i = 0; i < sections.size(); ++i) out += (i ? "\n\n" : "") + sections[i];
    return out + "\n";
}

std::string help_subcommand_text(const Chain& chain, const std::string& program) {
    // For the chain of root and vfs this describes \"vfs help\", so the path stops at the last
    // command and help is added as literal text.
    return std::string(kHelpAbout) + "\n\nUsage: " + command_path(chain, program) + " help [COMMAND]...\n\n" +
           section("Arguments", {{"[COMMAND]...", "Print help for the subcommand(s)"}}) + "\n";
}

std::string error_report(const Chain& chain, const std::string& program, const std::string& reason,
                         const std::string& tip) {
    // The reason may span several lines, as the list of missing arguments does; it is inserted
    // unchanged.
    std::string out = "error: " + reason + "\n";
    if (!tip.empty()) out += "  tip: " + tip + "\n";
    out += "\n" + usage_line(chain, program) + "\n\nFor more information, try '--help'.\n";
    return out;
}

}  // namespace halvenor::cli
