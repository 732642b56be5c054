#pragma once
// The one matcher for the grammar of grammar.h. Pure: it takes the argument list (program path
// first, words as raw bytes) and gives either the matches or what the process must print and the
// status it must end with (help, version, usage errors). Rules it keeps:
//  - the root's global options are accepted at every depth, each at most once per level;
//  - names are matched in full, never by prefix;
//  - a trailing positional takes only the words after "--";
//  - text values must be valid UTF-8, paths may be any bytes.
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.h"

namespace halvenor::cli {

struct LevelMatch {
    std::string name;
    // Values by argument id, raw bytes in the order given; a flag that is present holds one
    // empty value. The root level holds the global options.
    std::map<std::string, std::vector<std::string>> values;
};

struct Matches {
    std::string program;
    std::vector<LevelMatch> levels;  // the root first, then each chosen subcommand
};

// The parse ends the process: print `out` on standard output, `err` on standard error.
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

using MatchOutcome = std::variant<Matches, ParseExit>;

MatchOutcome match_command_line(const CommandDef& root, const std::vector<std::string>& args);

// The name that usage lines show: the final component of args[0] when it is valid UTF-8 and not
// "..", else "halvenor".
std::string program_name(const std::vector<std::string>& args);

inline constexpr const char* kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

}  // namespace halvenor::cli
