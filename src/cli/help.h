#pragma once
// Help pages, usage lines and usage-error reports generated from the grammar. A chain is the path
// of definitions from the root to the command concerned; `program` is the name the user ran.
#include <string>
#include <vector>

#include "cli/grammar.h"

namespace halvenor::cli {

using Chain = std::vector<const CommandDef*>;

// "Usage: halvenor vfs read [OPTIONS] <PATH>", no newline.
std::string usage_line(const Chain& chain, const std::string& program);
// The whole help page, ending in one newline.
std::string help_text(const Chain& chain, const std::string& program);
// Help of the parser's own `help` subcommand below the last command of the chain.
std::string help_subcommand_text(const Chain& chain, const std::string& program);
// "error: <reason>", an optional tip line, the usage line and the pointer to --help.
std::string error_report(const Chain& chain, const std::string& program, const std::string& reason,
                         const std::string& tip = {});
// How an option shows in messages: "--home <HOME>", "--memory-only".
std::string option_display(const ArgDef& arg);

inline constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

}  // namespace halvenor::cli
