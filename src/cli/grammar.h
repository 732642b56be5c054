#pragma once
// The command-line grammar as data: a tree of command definitions that the matcher walks and the
// help generator prints. Declaration order is help order. An argument's id is the field it fills;
// its long name and value name are derived from the id, never written twice.
#include <optional>
#include <string>
#include <vector>

#include "core/version.h"

namespace halvenor::cli {

enum class ArgForm { Option, Flag, Positional, Trailing };
// What a value must be: Text is valid UTF-8, Path is any OS string, U64 a decimal 0..2^64-1.
enum class ValueType { Text, Path, U64, None };

struct ArgDef {
    std::string id;
    ArgForm form = ArgForm::Option;
    ValueType type = ValueType::Text;
    bool required = false;
    std::optional<std::string> default_value;
    std::string help;
    // Accepted at every depth below the root; only the root declares these.
    bool global = false;

    // "--" and the id with '-' for '_'.
    std::string long_name() const;
    // The id in upper case.
    std::string value_name() const;
    bool takes_value() const { return form == ArgForm::Option; }
    bool positional() const { return form == ArgForm::Positional || form == ArgForm::Trailing; }
};

struct CommandDef {
    std::string name;
    std::string about;
    std::string version;  // the root's only
    std::vector<ArgDef> args;
    std::vector<CommandDef> subcommands;
    bool subcommand_required = false;
    bool help_when_empty = false;

    const CommandDef* find_subcommand(const std::string& name) const;
    bool has_subcommands() const { return !subcommands.empty(); }
};

// The whole tree, built fresh on every call.
CommandDef command_tree();
// Appends the eight top-level subcommands to the root.
CommandDef subcommand_tree(CommandDef root);
// Adds the nine vfs subcommands to the vfs group.
CommandDef vfs_command_tree(CommandDef vfs);

}  // namespace halvenor::cli
