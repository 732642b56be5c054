#pragma once
// The workspace's glob language, compiled to a small automaton and matched in time linear in the
// candidate's length. Case-sensitive; "*" and "?" cross "/"; "\" is another way of writing "/";
// "**" is recursive only as a whole component; "{a,b}" groups nest (at most 100 open), an empty
// alternative is dropped; "[...]" must be closed.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvenor::vfs::detail {

class Glob {
  public:
    // The compiled pattern, or the reason it is malformed (the text after "error parsing glob '...': ").
    static std::variant<Glob, std::string> compile(std::string_view pattern);
    bool matches(std::string_view candidate) const;

  private:
    struct Node {
        enum Kind : std::uint8_t { Char, Any, Class, Split, Eps, Match } kind;
        std::uint32_t ch = 0;
        int out = -1, out2 = -1;
        int cls = -1;
    };
    struct CharClass {
        bool negated = false;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    };
    friend struct GlobBuilder;
    std::vector<Node> nodes_;
    std::vector<CharClass> classes_;
    int start_ = -1;
};

}  // namespace halvenor::vfs::detail
