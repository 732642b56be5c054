/*
 * Matches the argument words against the grammar tree and yields either the collected values or an
 * exit with a status and a text. A single pass takes the words in order, and each step handles an
 * option, enters a subcommand or stores a positional. The chain of commands entered so far and the
 * list of value levels grow together and decide which options and words are valid next. Once the
 * words run out, a final check rejects incomplete commands and fills in defaults. The first
 * problem found ends the pass.
 */
#include "cli/matcher.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "cli/help.h"
#include "platform/utf8.h"

namespace halvenor::cli {

namespace {

// Jaro similarity, for "a similar ... exists" tips.
double jaro(const std::string& a, const std::string& b) {
    // The early returns for empty words keep the divisions by length below away from zero.
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Equal characters count as matching only within this distance. Two words of 4 letters give 4
    // / 2 - 1 = 1; the inner max keeps words of one letter at 0 instead of wrapping.
    const std::size_t range = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
    std::vector<bool> am(a.size()), bm(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The test on i avoids wrapping below zero in unsigned arithmetic, and hi is one past the
        // last position allowed.
        const std::size_t lo = i > range ? i - range : 0, hi = std::min(b.size(), i + range + 1);
        for (std::size_t j = lo; j < hi; ++j)
            if (!bm[j] && a[i] == b[j]) {
                // Marking both sides uses up the character in b, so a repeated letter cannot be
                // matched twice against the same place.
                am[i] = bm[j] = true;
                ++matches;
                break;
            }
    }
    if (matches == 0) return 0.0;
    std::size_t transpositions = 0;
    // Walks the matched characters of both words in order and counts the places where they differ.
    // Both marker lists hold the same number of matches, so the search for the next marked j stays
    // in bounds.
    for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
        if (!am[i]) continue;
        while (!bm[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    const double m = static_cast<double>(matches);
    // raed against read has 4 matches and 2 differing places, giving (1 + 1 + (4 - 1) / 4) / 3,
    // about 0.92.
    return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

// Dashes are removed so that the shared \"--\" does not make unrelated names look alike. For a
// word of dashes alone the search returns npos, and min turns that into the size, giving an empty
// string.
std::string without_dashes(const std::string& s) { return s.substr(std::min(s.find_first_not_of('-'), s.size())); }

std::optional<std::string> most_similar(const std::string& word, const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    // A candidate must score above 0.7 to be offered at all, and on equal scores the earlier one
    // stays.
    double best_score = 0.7;
    for (const auto& c : candidates) {
        const double s = jaro(without_dashes(word), without_dashes(c));
        if (s > best_score) best_score = s, best = c;
    }
    return best;
}

// Decimal digits with an optional leading '+'; the reasons are those of the number conversion.
std::optional<std::string> u64_error(const std::string& v) {
    if (v.empty()) return "cannot parse integer from empty string";
    std::string_view digits(v);
    // from_chars does not accept a leading '+', so it is taken off first. A lone \"+\" is then an
    // invalid digit.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return "invalid digit found in string";
    // Checking the digits first means a long number with a stray letter is reported as invalid,
    // not as too large.
    for (char c : digits)
        if (c < '0' || c > '9') return "invalid digit found in string";
    std::uint64_t out = 0;
    // Only the range can still fail for a string of digits: 18446744073709551615 passes and
    // 18446744073709551616 does not. The number itself is dropped, since only the error matters
    // here.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return "invalid digit found in string";
    return std::nullopt;
}

// A lone \"-\" does not count as an option, so it can serve as a value or a positional.
bool looks_like_option(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

// Holds the state of one pass. It keeps references to the grammar and the words, and pointers into
// the grammar, so both must outlive it. run moves the matches out, so an object serves for one
// run.
class Matcher {
  public:
    Matcher(const CommandDef& root, const std::vector<std::string>& args)
        : root_(root), args_(args), program_(program_name(args)) {}

    MatchOutcome run() {
        chain_ = {&root_};
        matches_.program = program_;
        // The root has a level of its own from the start, which is where the values of globals go.
        matches_.levels.push_back({root_.name, {}});
        // Starts after the program name. i_ is a member because an option that takes its value
        // from the next word moves it forward.
        for (i_ = 1; i_ < args_.size(); ++i_) {
            // Set before the step so that entering a subcommand, which clears it, has the last
            // say. After \"vfs\" it is false; after \"vfs --memory-only\" it is true.
            level_has_words_ = true;
            if (auto exit = step()) return *exit;
        }
        if (auto exit = finish()) return *exit;
        return std::move(matches_);
    }

  private:
    const CommandDef& cmd() const { return *chain_.back(); }
    std::string version_line() const { return root_.name + " " + root_.version + "\n"; }

    ParseExit usage_error(const std::string& reason, const std::string& tip = {}) const {
        return {2, {}, error_report(chain_, program_, reason, tip)};
    }

    bool accepts_positionals() const {
        return std::any_of(cmd().args.begin(), cmd().args.end(), [](const ArgDef& a) { return a.positional(); });
    }
    const ArgDef* trailing() const {
        for (const auto& a : cmd().args)
            if (a.form == ArgForm::Trailing) return &a;
        return nullptr;
    }
    std::vector<const ArgDef*> positionals() const {
        std::vector<const ArgDef*> out;
        for (const auto& a : cmd().args)
            if (a.form == ArgForm::Positional) out.push_back(&a);
        return out;
    }
    // The commands whose options apply here: the current one, then the root with its globals.
    std::vector<const CommandDef*> option_scopes() const {
        // At the root both scopes are the same command, so it is listed once to avoid repeated
        // names.
        if (&cmd() == &root_) return {&root_};
        return {&cmd(), &root_};
    }
    const ArgDef* find_option(const std::string& name) const {
        for (const CommandDef* from : option_scopes())
            for (const auto& a : from->args)
                if (!a.positional() && a.long_name() == name) return &a;
        return nullptr;
    }
    std::vector<std::string> option_names() const {
        std::vector<std::string> out;
        for (const CommandDef* from : option_scopes())
            for (const auto& a : from->args)
                if (!a.positional()) out.push_back(a.long_name());
        out.push_back("--help");
        if (chain_.size() == 1) out.push_back("--version");
        return out;
    }
    // Chooses where a value is stored: globals at the root level, others at the current one. The
    // lookup creates an empty entry when the id is new.
    std::vector<std::string>& slot(const ArgDef& a) {
        return (a.global ? matches_.levels.front() : matches_.levels.back()).values[a.id];
    }

    std::string pass_as_value_tip(const std::string& w) const {
        return accepts_positionals() ? "to pass '" + w + "' as a value, use '-- " + w + "'" : "";
    }

    std::optional<ParseExit> step() {
        const std::string& w = args_[i_];
        // Only the first \"--\" is a separator; later ones are ordinary words. From then on a word
        // with a leading dash is no longer read as an option.
        if (!after_separator_ && w == "--") {
            after_separator_ = true;
            return std::nullopt;
        }
        if (!after_separator_ && looks_like_option(w)) {
            if (!platform::is_valid_utf8(w)) return usage_error(kInvalidUtf8);
            // Reading w[1] is fine because looks_like_option requires at least two characters.
            return w[1] == '-' ? long_option(w) : short_option(w);
        }
        if (cmd().has_subcommands()) return subcommand(w);
        return positional(w);
    }

    std::optional<ParseExit> short_option(const std::string& w) {
        if (w == "-h") return ParseExit{0, help_text(chain_, program_), {}};
        if (w == "-V" && chain_.size() == 1) return ParseExit{0, version_line(), {}};
        return usage_error("unexpected argument '" + w + "' found", pass_as_value_tip(w));
    }

    std::optional<ParseExit> long_option(const std::string& w) {
        // Splits at the first '=' only, so --url=a=b has the value a=b. Without '=', substr up to
        // npos takes the whole word.
        const auto eq = w.find('=');
        const std::string name = w.substr(0, eq);
        std::optional<std::string> joined;
        if (eq != std::string::npos) joined = w.substr(eq + 1);

        // Help and version end the pass here, before required arguments are checked, so --help
        // works on an incomplete command.
        const bool is_help = name == "--help", is_version = name == "--version" && chain_.size() == 1;
        if ((is_help || is_version) && joined)
            return usage_error("unexpected value '" + *joined + "' for '" + name + "' found; no more were expected");
        if (is_help) return ParseExit{0, help_text(chain_, program_), {}};
        if (is_version) return ParseExit{0, version_line(), {}};

        const ArgDef* a = find_option(name);
        if (!a) {
            std::string tip;
            // --version belongs to the root only; pointing at a look-alike would mislead.
            auto similar = name == "--version" ? std::nullopt : most_similar(name, option_names());
            if (similar)
                tip = "a similar argument exists: '" + *similar + "'";
            else
                tip = pass_as_value_tip(name);
            return usage_error("unexpected argument '" + name + "' found", tip);
        }
        // The ids seen are cleared on entering a subcommand, so repeats are caught within one
        // level. A global given again at a deeper level replaces the earlier value.
        if (!seen_.insert(a->id).second)
            return usage_error("the argument '" + option_display(*a) + "' cannot be used multiple times");

        if (a->form == ArgForm::Flag) {
            if (joined)
                return usage_error("unexpected value '" + *joined + "' for '" + name +
                                   "' found; no more were expected");
            // A flag is stored as one empty string: its presence is the information.
            slot(*a) = {std::string()};
            return std::nullopt;
        }
        std::string value;
        if (joined) {
            // A following word that looks like an option is not taken as the value. --func -x is
            // reported as lacking a value, while --func=-x passes \"-x\" and --func= passes an
            // empty string.
            value = *joined;
        } else if (i_ + 1 < args_.size() && !looks_like_option(args_[i_ + 1])) {
            value = args_[++i_];
        } else {
            return usage_error("a value is required for '" + option_display(*a) + "' but none was supplied");
        }
        // Text must be valid UTF-8 and U64 must also parse; a Path gets no check at this point.
        if (a->type == ValueType::Text && !platform::is_valid_utf8(value)) return usage_error(kInvalidUtf8);
        if (a->type == ValueType::U64) {
            if (!platform::is_valid_utf8(value)) return usage_error(kInvalidUtf8);
            if (auto why = u64_error(value))
                return usage_error("invalid value '" + value + "' for '" + option_display(*a) + "': " + *why);
        }
        slot(*a) = {value};
        return std::nullopt;
    }

    std::optional<ParseExit> subcommand(const std::string& w) {
        // In a command group nothing after \"--\" can name a subcommand, so the word is refused.
        if (after_separator_) return usage_error("unexpected argument '" + w + "' found");
        if (!platform::is_valid_utf8(w)) return usage_error(kInvalidUtf8);
        if (w == "help") return help_subcommand();
        const CommandDef* sub = cmd().find_subcommand(w);
        if (!sub) {
            std::vector<std::string> names;
            for (const auto& s : cmd().subcommands) names.push_back(s.name);
            names.push_back("help");
            std::string tip;
            if (auto similar = most_similar(w, names)) tip = "a similar subcommand exists: '" + *similar + "'";
            return usage_error("unrecognized subcommand '" + w + "'", tip);
        }
        // chain_ and matches_.levels grow together, so the last entry of each describes the same
        // command. The per-level state starts afresh, while the separator flag needs no reset
        // because a subcommand cannot be entered after \"--\".
        chain_.push_back(sub);
        matches_.levels.push_back({sub->name, {}});
        seen_.clear();
        next_positional_ = 0;
        level_has_words_ = false;
        return std::nullopt;
    }

    // `help` followed by a chain of subcommand names shows the help of the last one named.
    ParseExit help_subcommand() {
        // Works on a copy of the chain, so \"vfs help read\" starts from vfs and shows the page
        // for vfs read. With no names after it, help shows the current command's page.
        Chain target = chain_;
        for (std::size_t k = i_ + 1; k < args_.size(); ++k) {
            const std::string& w = args_[k];
            const CommandDef& at = *target.back();
            if (!platform::is_valid_utf8(w)) return usage_error(kInvalidUtf8);
            // Only a final help word asks about help itself; elsewhere it is looked up as a
            // subcommand name.
            if (w == "help" && at.has_subcommands() && k + 1 == args_.size())
                return {0, help_subcommand_text(target, program_), {}};
            const CommandDef* sub = looks_like_option(w) ? nullptr : at.find_subcommand(w);
            if (!sub) {
                const std::string reason = looks_like_option(w) ? "unexpected argument '" + w + "' found"
                                                                : "unrecognized subcommand '" + w + "'";
                // Uses the chain walked so far, so the usage line shows the last command that was
                // recognised.
                return {2, {}, error_report(target, program_, reason)};
            }
            target.push_back(sub);
        }
        return {0, help_text(target, program_), {}};
    }

    std::optional<ParseExit> positional(const std::string& w) {
        // After \"--\" each word goes to the trailing argument if the command has one, even when
        // earlier positionals are unfilled; the final check then reports required ones. Without a
        // trailing argument, words continue to the positionals.
        if (const ArgDef* t = trailing(); t && after_separator_) {
            if (!platform::is_valid_utf8(w)) return usage_error(kInvalidUtf8);
            matches_.levels.back().values[t->id].push_back(w);
            return std::nullopt;
        }
        const auto list = positionals();
        if (next_positional_ < list.size()) {
            if (!platform::is_valid_utf8(w)) return usage_error(kInvalidUtf8);
            matches_.levels.back().values[list[next_positional_++]->id] = {w};
            return std::nullopt;
        }
        // The separator helps only where a trailing argument exists: \"run ls\" gets the tip to
        // use '-- ls', while a surplus word for vfs read gets none.
        const bool tip = trailing() && !after_separator_;
        return usage_error("unexpected argument '" + w + "' found",
                           tip ? "to pass '" + w + "' as a value, use '-- " + w + "'" : "");
    }

    std::optional<ParseExit> finish() {
        // Ending on a command with subcommands is always an exit with status 2: the help page if
        // nothing followed its name and the grammar asks for it, otherwise an error listing the
        // choices.
        if (cmd().has_subcommands()) {
            if (!level_has_words_ && cmd().help_when_empty) return ParseExit{2, {}, help_text(chain_, program_)};
            std::string path = program_, names;
            for (std::size_t k = 1; k < chain_.size(); ++k) path += " " + chain_[k]->name;
            for (const auto& s : cmd().subcommands) names += s.name + ", ";
            return usage_error("'" + path +
                               "' requires a subcommand but one was not provided\n  [subcommands: " + names + "help]");
        }
        // Collects the missing names so that one error reports them together. An empty word still
        // counts as supplied, because the test is whether the id was stored.
        std::string missing;
        for (const ArgDef* a : positionals())
            if (a->required && !matches_.levels.back().values.count(a->id)) missing += "\n  <" + a->value_name() + ">";
        if (!missing.empty()) return usage_error("the following required arguments were not provided:" + missing);

        // Runs after the required check, so a default cannot hide a missing argument. The empty
        // entry that slot may create is filled at once, and values the user gave are kept.
        for (const CommandDef* from : option_scopes())
            for (const auto& a : from->args)
                if (a.default_value && slot(a).empty()) slot(a) = {*a.default_value};
        return std::nullopt;
    }

    const CommandDef& root_;
    const std::vector<std::string>& args_;
    const std::string program_;
    Chain chain_;
    Matches matches_;
    std::set<std::string> seen_;
    std::size_t i_ = 1;
    std::size_t next_positional_ = 0;
    bool after_separator_ = false;
    bool level_has_words_ = false;
};

}  // namespace

std::string program_name(const std::vector<std::string>& args) {
    if (args.empty()) return kProgramName;
    const std::string& path = args.front();
    const auto slash = path.find_last_of('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in a slash leaves an empty name, which falls back to the built-in one, as do
    // \".\", \"..\" and names that are not valid UTF-8. For bin/tool the result is tool.
    if (last.empty() || last == ".." || last == "." || !platform::is_valid_utf8(last)) return kProgramName;
    return last;
}

MatchOutcome match_command_line(const CommandDef& root, const std::vector<std::string>& args) {
    return Matcher(root, args).run();
}

}  // namespace halvenor::cli
