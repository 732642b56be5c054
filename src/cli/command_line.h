#pragma once
// The parsed command line. Invariants: every required text and every flag is present; an
// optional field is absent exactly when its argument was not given; lists are never absent.
// The only defaults come from the grammar (`session`, `bind`).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/matcher.h"

namespace halvenor::cli {

struct VfsCommand {
    struct Read {
        std::string path;
    };
    struct Write {
        std::string path;
        std::string content;
    };
    struct Append {
        std::string path;
        std::string content;
    };
    struct Delete {
        std::string path;
    };
    struct List {
        std::optional<std::string> path;
    };
    struct Glob {
        std::string pattern;
    };
    struct Search {
        std::string query;
        std::optional<std::string> pattern;
    };
    struct Stat {
        std::string path;
    };
    struct Diff {
        std::string left;
        std::string right;
    };
    std::variant<Read, Write, Append, Delete, List, Glob, Search, Stat, Diff> value;
};

struct SnapshotCommand {
    struct Create {
        std::optional<std::string> name;
    };
    struct List {};
    struct Diff {
        std::string left;
        std::optional<std::string> right;
    };
    struct Rollback {
        std::string id;
    };
    std::variant<Create, List, Diff, Rollback> value;
};

struct AdaptersCommand {
    struct List {};
    struct Run {
        std::string tool;
        std::optional<std::string> json;
        std::optional<std::string> url;
        std::optional<std::string> html_path;
        std::optional<std::string> output;
        std::optional<std::string> scene;
        std::optional<std::string> script;
        std::optional<std::string> name;
        bool snapshot = false;
        std::optional<std::uint64_t> timeout_ms;
        std::vector<std::string> extra;
    };
    std::variant<List, Run> value;
};

struct Command {
    struct Mcp {};
    struct Serve {
        std::string bind;
    };
    struct Vfs {
        VfsCommand command;
    };
    struct Snapshot {
        SnapshotCommand command;
    };
    struct Run {
        std::optional<std::filesystem::path> wasm;
        std::optional<std::filesystem::path> wat;
        std::optional<std::string> func;
        std::optional<std::uint64_t> fuel;
        std::optional<std::uint64_t> timeout_ms;
        std::vector<std::string> cmd;
    };
    struct Demo {
        bool interactive = false;
    };
    struct Adapters {
        AdaptersCommand command;
    };
    struct Bench {
        bool json = false;
        bool quick = false;
    };
    std::variant<Mcp, Serve, Vfs, Snapshot, Run, Demo, Adapters, Bench> value;
};

struct Cli {
    std::optional<std::filesystem::path> home;
    bool memory_only = false;
    std::string session;
    Command command;

    // Reads the process's arguments. Help, version and usage errors end the process here
    // (status 0 or 2) without returning.
    static Cli parse();
    // The same over a given argument list (program path first), without ending anything.
    static std::variant<Cli, ParseExit> parse_from(const std::vector<std::string>& args);
};

// The typed record from the matches; an extraction error is reported like a usage error.
std::variant<Cli, ParseExit> extract(const Matches& matches);

}  // namespace halvenor::cli
