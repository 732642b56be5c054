// Glob patterns: a token parser (the rules for "**" and for classes follow the common globset
// semantics), then a Thompson automaton over Unicode scalar values.
#include "vfs/detail/glob.h"

#include <memory>

#include "platform/utf8.h"

namespace halvenor::vfs::detail {

namespace {

// The parser's stack also holds the pattern's top level, so 100 groups can be open at once and the
// 101st nested '{' is refused. Closed groups do not count: the limit is on depth. It also bounds
// the recursion in GlobBuilder, where token() and seq() call each other once per level.
constexpr std::size_t kMaxOpenGroups = 100;

const char* const kUnclosedClass = "unclosed character class; missing ']'";
const char* const kUnopenedAlternates = "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)";
const char* const kUnclosedAlternates = "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
const char* const kNestedTooDeeply = "alternate groups nested too deeply";

struct Token;
using Tokens = std::vector<Token>;

// Which fields matter depends on `kind`: `ch` for Literal, `negated` and `ranges` for Class,
// `alts` for Alternates, one token list per branch. The others keep their defaults.
struct Token {
    enum Kind : std::uint8_t {
        Literal,
        Any,
        ZeroOrMore,
        RecursivePrefix,
        RecursiveSuffix,
        RecursiveZeroOrMore,
        Class,
        Alternates
    };
    Kind kind;
    std::uint32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges{};
    std::vector<Tokens> alts{};
};

// Repairs the input first, so the loop can mask lead and continuation bytes without checking them.
// Pattern and candidate both pass through here, which makes '?' one character, not one byte. The
// bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
std::vector<std::uint32_t> code_points(std::string_view s) {
    std::vector<std::uint32_t> out;
    const std::string valid = platform::utf8_lossy(s);
    for (std::size_t i = 0; i < valid.size();) {
        const auto b0 = static_cast<unsigned char>(valid[i]);
        std::size_t n = platform::utf8_char_len(valid, i);
        std::uint32_t cp = n == 1 ? b0 : n == 2 ? b0 & 0x1F : n == 3 ? b0 & 0x0F : b0 & 0x07;
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// A backslash in a pattern is a separator, not an escape. A special character is made literal by a
// class, as in "[*]".
bool is_sep(std::uint32_t c) { return c == '/' || c == '\\'; }

std::string char_text(std::uint32_t c) {
    std::string s;
    platform::append_utf8(s, c);
    return s;
}

class Parser {
  public:
    explicit Parser(std::string_view pattern) : cps_(code_points(pattern)) {}

    // Returns an empty string on success.
    std::string parse(Tokens& out) {
        // The bottom entry is the pattern itself, held like a group with one branch, so branch()
        // has a target from the first token on.
        stack_.push_back({Tokens{}});
        while (pos_ < cps_.size()) {
            const std::uint32_t c = bump();
            std::string err;
            switch (c) {
                case '?':
                    push({Token::Any});
                    break;
                case '*':
                    parse_star();
                    break;
                case '[':
                    err = parse_class();
                    break;
                case '{':
                    if (stack_.size() > kMaxOpenGroups) return kNestedTooDeeply;
                    stack_.push_back({Tokens{}});
                    break;
                case '}': {
                    // With one entry left there is no open group, and popping it would leave
                    // branch() nothing to write to.
                    if (stack_.size() <= 1) return kUnopenedAlternates;
                    auto branches = std::move(stack_.back());
                    stack_.pop_back();
                    Token t{Token::Alternates};
                    t.alts = std::move(branches);
                    // Pushed after the pop, so the finished group lands in the branch that
                    // encloses it.
                    push(std::move(t));
                    break;
                }
                case ',':
                    // "{a,b}" gives a group of two branches, while "a,b" gives three literals.
                    if (stack_.size() > 1)
                        stack_.back().push_back(Tokens{});
                    else
                        push(literal(','));
                    break;
                default:
                    push(literal(is_sep(c) ? '/' : c));
                    break;
            }
            if (!err.empty()) return err;
        }
        if (stack_.size() > 1) return kUnclosedAlternates;
        out = std::move(stack_.front().front());
        return {};
    }

  private:
    static Token literal(std::uint32_t c) {
        Token t{Token::Literal};
        t.ch = c;
        return t;
    }
    // Keeps the previous character for parse_star(), which must know whether a separator came
    // before "**". There is no bounds check: callers look at pos_ or peek() first.
    std::uint32_t bump() {
        prev_ = cur_;
        cur_ = cps_[pos_++];
        has_prev_ = has_cur_;
        has_cur_ = true;
        return cur_;
    }
    bool peek(std::uint32_t& c) const {
        if (pos_ >= cps_.size()) return false;
        c = cps_[pos_];
        return true;
    }
    Tokens& branch() { return stack_.back().back(); }
    void push(Token t) { branch().push_back(std::move(t)); }

    void parse_star() {
        // Called with the first '*' consumed; `before` is the character before it.
        const bool had_before = has_prev_;
        // Taken before the second bump(), which replaces prev_ with the first star.
        const std::uint32_t before = prev_;
        std::uint32_t next;
        if (!peek(next) || next != '*') {
            push({Token::ZeroOrMore});
            return;
        }
        bump();
        const auto twice = [&] {
            push({Token::ZeroOrMore});
            push({Token::ZeroOrMore});
        };
        if (branch().empty()) {
            if (peek(next) && !is_sep(next)) {
                twice();
            } else {
                push({Token::RecursivePrefix});
                if (peek(next)) bump();
            }
            return;
        }
        if (!(had_before && is_sep(before))) {
            if (stack_.size() <= 1 || !(had_before && (before == ',' || before == '{'))) {
                twice();
                return;
            }
        }
        bool suffix;
        if (!peek(next)) {
            suffix = true;
        } else if ((next == ',' || next == '}') && stack_.size() >= 2) {
            // A branch ends at ',' or '}' just as a pattern ends at its last character. The
            // character is not consumed, since parse() has to act on it.
            suffix = true;
        } else if (is_sep(next)) {
            bump();
            suffix = false;
        } else {
            twice();
            return;
        }
        Token last = std::move(branch().back());
        branch().pop_back();
        if (last.kind == Token::RecursivePrefix || last.kind == Token::RecursiveSuffix)
            push(std::move(last));
        else
            push({suffix ? Token::RecursiveSuffix : Token::RecursiveZeroOrMore});
    }

    // Called with '[' consumed. A ']' or '-' in first place, also after '!' or '^', stands for
    // itself: "[]a]" holds ']' and 'a'. A backslash becomes '/', as it does outside a class, so it
    // cannot escape a ']'.
    std::string parse_class() {
        Token t{Token::Class};
        std::uint32_t next;
        if (peek(next) && (next == '!' || next == '^')) {
            bump();
            t.negated = true;
        }
        bool first = true, in_range = false;
        for (;;) {
            if (pos_ >= cps_.size()) return kUnclosedClass;
            std::uint32_t c = bump();
            if (c == '\\') c = '/';
            if (c == ']') {
                if (!first) break;
                t.ranges.emplace_back(c, c);
            } else if (c == '-') {
                if (first) {
                    t.ranges.emplace_back(c, c);
                } else if (in_range) {
                    if (auto e = extend(t.ranges.back(), c); !e.empty()) return e;
                    in_range = false;
                } else {
                    // Whether this '-' joins a range or is plain text is known once the next
                    // character is read.
                    in_range = true;
                }
            } else {
                if (in_range) {
                    if (auto e = extend(t.ranges.back(), c); !e.empty()) return e;
                } else {
                    t.ranges.emplace_back(c, c);
                }
                in_range = false;
            }
            first = false;
        }
        // A range still open at the ']' means that the '-' was text: "[a-]" holds 'a' and '-'.
        if (in_range) t.ranges.emplace_back('-', '-');
        push(std::move(t));
        return {};
    }

    // A character enters the class as the range (c, c), and a '-' after it moves the upper end:
    // "a-f" turns (a, a) into (a, f). Equal ends pass; "z-a" is an error that ends the parse.
    static std::string extend(std::pair<std::uint32_t, std::uint32_t>& r, std::uint32_t c) {
        r.second = c;
        if (r.second < r.first) return "invalid range; '" + char_text(r.first) + "' > '" + char_text(r.second) + "'";
        return {};
    }

    std::vector<std::uint32_t> cps_;
    std::size_t pos_ = 0;
    std::uint32_t prev_ = 0, cur_ = 0;
    bool has_prev_ = false, has_cur_ = false;
    std::vector<std::vector<Tokens>> stack_;  // open groups; each holds its branches
};

}  // namespace

// Thompson construction: a fragment is a start node and the list of unpatched exits.
struct GlobBuilder {
    Glob& g;
    struct Frag {
        int start;
        std::vector<std::pair<int, int>> exits;  // (node, 0 = out / 1 = out2)
    };

    // Nodes are referred to by index, because push_back may move the vector's storage while
    // fragments still point at earlier nodes.
    int add(Glob::Node n) {
        g.nodes_.push_back(n);
        return static_cast<int>(g.nodes_.size()) - 1;
    }
    void patch(const Frag& f, int to) {
        for (auto [n, which] : f.exits) (which ? g.nodes_[n].out2 : g.nodes_[n].out) = to;
    }
    Frag single(Glob::Node n) {
        int id = add(n);
        return {id, {{id, 0}}};
    }
    Frag chr(std::uint32_t c) { return single({Glob::Node::Char, c}); }
    Frag any() { return single({Glob::Node::Any}); }
    Frag eps() { return single({Glob::Node::Eps}); }
    Frag cat(Frag a, Frag b) {
        patch(a, b.start);
        return {a.start, std::move(b.exits)};
    }
    // The exits of both sides stay open together, so one later patch() leads either side to
    // whatever follows.
    Frag alt(Frag a, Frag b) {
        int id = add({Glob::Node::Split});
        g.nodes_[id].out = a.start;
        g.nodes_[id].out2 = b.start;
        Frag f{id, std::move(a.exits)};
        f.exits.insert(f.exits.end(), b.exits.begin(), b.exits.end());
        return f;
    }
    // The split is both the entry and the point of return: `out` enters the body, whose exits lead
    // back to the split, and `out2` is the way on. Zero passes are therefore possible.
    Frag star(Frag a) {
        int id = add({Glob::Node::Split});
        g.nodes_[id].out = a.start;
        patch(a, id);
        return {id, {{id, 1}}};
    }
    // Any accepts '/' too, so a single '*' crosses path components: "*.txt" matches "a/b.txt".
    Frag any_run() { return star(any()); }

    Frag token(const Token& t) {
        switch (t.kind) {
            case Token::Literal:
                return chr(t.ch);
            case Token::Any:
                return any();
            case Token::ZeroOrMore:
                return any_run();
            case Token::RecursivePrefix:
                return alt(alt(eps(), chr('/')), cat(any_run(), chr('/')));
            case Token::RecursiveSuffix:
                return cat(chr('/'), any_run());
            case Token::RecursiveZeroOrMore:
                return alt(chr('/'), cat(chr('/'), cat(any_run(), chr('/'))));
            case Token::Class: {
                g.classes_.push_back({t.negated, t.ranges});
                Glob::Node n{Glob::Node::Class};
                n.cls = static_cast<int>(g.classes_.size()) - 1;
                return single(n);
            }
            case Token::Alternates: {
                std::unique_ptr<Frag> acc;
                for (const auto& branch : t.alts) {
                    if (branch.empty()) continue;  // empty alternatives are dropped
                    Frag f = seq(branch);
                    acc = std::make_unique<Frag>(acc ? alt(std::move(*acc), std::move(f)) : std::move(f));
                }
                // "{}" and "{,}" have no branch left and match the empty string.
                return acc ? std::move(*acc) : eps();
            }
        }
        return eps();
    }
    Frag seq(const Tokens& ts) {
        Frag f = eps();
        for (const auto& t : ts) f = cat(std::move(f), token(t));
        return f;
    }
};

std::variant<Glob, std::string> Glob::compile(std::string_view pattern) {
    Tokens tokens;
    Parser parser(pattern);
    if (std::string err = parser.parse(tokens); !err.empty()) return err;
    Glob g;
    GlobBuilder b{g};
    GlobBuilder::Frag f = tokens.size() == 1 && tokens[0].kind == Token::RecursivePrefix ? b.any_run() : b.seq(tokens);
    int match = b.add({Node::Match});
    b.patch(f, match);
    g.start_ = f.start;
    return g;
}

// Advances the live states together, one character at a time, so there is no backtracking. The
// whole candidate must match: a Match state reached early accepts no character and drops out at
// the next one.
bool Glob::matches(std::string_view candidate) const {
    const auto cps = code_points(candidate);
    std::vector<int> cur, next;
    // Marks the states already entered in this step, which keeps duplicates out of the set and
    // ends the loops that star() builds.
    std::vector<char> on(nodes_.size(), 0);
    // Follows the epsilon edges from s, collecting the states that consume a character or match.
    const auto close = [&](std::vector<int>& set, int s) {
        std::vector<int> todo{s};
        while (!todo.empty()) {
            int n = todo.back();
            todo.pop_back();
            if (n < 0 || on[n]) continue;
            on[n] = 1;
            const Node& node = nodes_[n];
            if (node.kind == Node::Split) {
                todo.push_back(node.out2);
                todo.push_back(node.out);
            } else if (node.kind == Node::Eps) {
                todo.push_back(node.out);
            } else {
                set.push_back(n);
            }
        }
    };
    close(cur, start_);
    for (std::uint32_t c : cps) {
        // The marks hold for one step. Left set, they would stop close() from entering a star's
        // split again for the next character.
        std::fill(on.begin(), on.end(), 0);
        next.clear();
        for (int n : cur) {
            const Node& node = nodes_[n];
            bool ok = false;
            if (node.kind == Node::Char)
                ok = node.ch == c;
            else if (node.kind == Node::Any)
                ok = true;
            else if (node.kind == Node::Class) {
                const auto& cls = classes_[node.cls];
                bool in = false;
                for (auto [lo, hi] : cls.ranges) in = in || (c >= lo && c <= hi);
                ok = in != cls.negated;
            }
            if (ok) close(next, node.out);
        }
        std::swap(cur, next);
        if (cur.empty()) return false;
    }
    for (int n : cur)
        if (nodes_[n].kind == Node::Match) return true;
    return false;
}

}  // namespace halvenor::vfs::detail
