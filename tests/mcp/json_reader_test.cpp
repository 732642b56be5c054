// The reader gives the library's value, of the same types, for every text the library accepts, and
// refuses what it refuses.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "mcp/mcp.h"

namespace halvenor::mcp {
namespace {

// Equal values of equal types all the way down (the library's == takes 1 and 1u as equal).
::testing::AssertionResult same(const Json& a, const Json& b) {
    // dump() prints a signed 1 and an unsigned 1 alike, so the failure text adds the type name of
    // the first value to tell them apart.
    if (a.type() != b.type())
        return ::testing::AssertionFailure() << a.dump() << " (" << a.type_name() << ") vs " << b.dump();
    if (a.is_object()) {
        // Equal sizes must be settled before the walk below, which tests only a's end: with fewer
        // members in b, jt would run past its end.
        if (a.size() != b.size()) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
        // Members are paired by position, so both objects must give their keys in the same
        // iteration order.
        for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
            if (it.key() != jt.key()) return ::testing::AssertionFailure() << it.key() << " vs " << jt.key();
            if (auto r = same(it.value(), jt.value()); !r) return r;
        }
        return ::testing::AssertionSuccess();
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
        for (std::size_t i = 0; i < a.size(); ++i)
            if (auto r = same(a[i], b[i]); !r) return r;
        return ::testing::AssertionSuccess();
    }
    // Objects and arrays have returned by now, so this compares two leaves of one type.
    // Floating-point numbers must match exactly, with no tolerance, though 0.0 and -0.0 still pass
    // as equal.
    if (a != b) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same(const std::optional<Json>& a, const std::optional<Json>& b) {
    if (a.has_value() != b.has_value()) return ::testing::AssertionFailure() << "a member present on one side only";
    // Two absent members count as equal. Presence agrees by this point, so testing a is enough
    // before both are dereferenced.
    return a ? same(*a, *b) : ::testing::AssertionSuccess();
}

// As a value, and as a message: the members the handler reads, as taken from the library's value.
::testing::AssertionResult reads_as_library(const std::string& text) {
    // With exceptions turned off, the library hands back a discarded value for a text it refuses,
    // and that verdict decides which branch below applies.
    const Json expected = Json::parse(text, nullptr, false);
    auto got = parse_json(text);
    auto message = parse_message(text);
    if (expected.is_discarded()) {
        // One reader accepting is enough to fail, so parse_json and parse_message are held to the
        // same grammar.
        if (got || message) return ::testing::AssertionFailure() << "accepted " << ::testing::PrintToString(text);
        // The two readers must refuse in the same words. Their text is compared with each other,
        // not with the library's own message.
        if (message.error().text() != got.error().text())
            return ::testing::AssertionFailure() << message.error().text() << " vs " << got.error().text();
        return ::testing::AssertionSuccess();
    }
    if (!got) return ::testing::AssertionFailure() << got.error().text() << " for " << ::testing::PrintToString(text);
    if (!message) return ::testing::AssertionFailure() << message.error().text() << " for " << ::testing::PrintToString(text);
    // The library's tree, taken apart by message_of, is the model for parse_message. It is not
    // const because take_params is called on it below.
    Message members = message_of(expected);
    if (message->object != members.object) return ::testing::AssertionFailure() << "object? " << ::testing::PrintToString(text);
    // The pairs hold pointers, so one loop body serves both optional members without copying any
    // JSON.
    for (auto [a, b] : {std::pair{&message->method, &members.method}, std::pair{&message->id, &members.id}})
        if (auto r = same(*a, *b); !r) return r << " in the message " << ::testing::PrintToString(text);
    // Params read apart come together again as the library's value.
    if (auto r = same(message->take_params(), members.take_params()); !r)
        return r << " in the params of " << ::testing::PrintToString(text);
    // got comes from a parse of its own, so taking the params out of message has no effect on this
    // last comparison.
    return same(*got, expected) << " for " << ::testing::PrintToString(text);
}

// The library itself decides for each text whether it should be accepted. The Accepted and Refused
// groups only sort the list for the reader, and no check depends on them.
TEST(JsonReader, SameValuesAndRefusalsAsTheLibrary) {
    // The long integers straddle the points where the library changes type. 18446744073709551615
    // is the largest unsigned 64-bit value, and one more becomes a floating-point number;
    // -9223372036854775808 is the smallest signed one, and one less does the same. The text with
    // 125 brackets puts them inside three objects, so it nests 128 levels deep.
    const std::vector<std::string> texts = {
        // Accepted.
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"vfs_read","arguments":{"path":"a"}}})",
        R"({"id":1,"method":"a","id":"two","params":[1],"method":{"m":2},"params":{"p":3},"other":[{"id":4}]})",
        R"({"method":5,"params":null,"id":null})", R"({"Method":"ping","ID":1})", R"([{"method":"ping","id":1}])",
        " \t\r\n{ \"a\" : [ 1 , -2 , true , false , null , { } , [ ] ] } \n",
        R"({"a":1,"a":"later","b":{"c":1},"b":{"d":2}})",
        // Params taken apart: repeated members of every type, other members, params repeated.
        R"({"params":{"name":"a","name":5,"arguments":{"x":"1","x":{"y":2}},"arguments":[1],"z":{"k":1},"z":2},"id":1})",
        R"({"params":{"name":5,"name":"b","arguments":{"p":"q","p":null,"r":"s"},"q":[]},"params":{"name":"c"}})",
        R"({"params":{"name":"c"},"params":[{"name":"d"}]})", R"({"params":{"arguments":{},"name":{"n":"x"}}})",
        R"({"params":{"arguments":{"a":"\u00e9","b":1.5}}})", R"({"params":{"arguments":"x","arguments":{"a":"b"}}})",
        "{\"params\":{\"arguments\":{\"a\":" + std::string(125, '[') + std::string(125, ']') + "}}}",
        "0", "-0", "7", "-7", "999999999999999999", "-999999999999999999", "1000000000000000000",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "1.5", "1e2", "1E+2", "-0.0", "0.1e-3",
        R"("\"\\\/\b\f\n\r\t")", R"("\u00e9\ud83d\ude00\u0000")", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"",
        R"(["a","",""," x "])", "[[[[[[]]]]]]", "{\"\":\"\"}", "\"\x7f\"",
        // Refused.
        "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[1 2]", "01", "-", "-a", "1.", ".5",
        "1e", "+1", "tru", "truex", "nul", "[true false]", "\"abc", "\"\\x\"", "\"\\u12\"", "\"a\x01\"",
        "\"\t\"", "\"\xc3\"", "\"\xc3(\"", "\"\xed\xa0\x80\"", "\"\xff\"", "{} {}", "[] x", "\"\\ud800\"",
        "\xef\xbb\xbf{}", "[\"a\"\x00]", "NaN", "[-]", "{\"a\":}",
    };
    // EXPECT rather than ASSERT, so one bad text does not hide the results of those after it.
    for (const auto& t : texts) EXPECT_TRUE(reads_as_library(t));
    // Nesting to the limit is read; one level more is refused, with the limit's own error.
    const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_TRUE(reads_as_library(deepest));
    // One more pair of brackets makes the nesting kMaxJsonDepth + 1.
    const std::string deeper = '[' + deepest + ']';
    // reads_as_library cannot judge this text: the library sets no depth limit of its own and
    // accepts it, while the reader must refuse.
    ASSERT_FALSE(parse_json(deeper));
    // rfind with position 0 can match only at the start, so this is a prefix test and leaves open
    // what follows in the message.
    EXPECT_EQ(parse_json(deeper).error().text().rfind("recursion limit exceeded", 0), 0u) << parse_json(deeper).error().text();
}

// Random documents, and the same with one byte changed, dropped or doubled.
TEST(JsonReader, GeneratedAndDamagedDocuments) {
    // The seed is fixed, so a failing round comes back on the next run of the same build.
    std::mt19937 rng(20261231);
    // n must not be zero, since a remainder by zero is undefined. That is why an empty document is
    // skipped before a position in it is picked.
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // Each piece is a whole escape or a run of whole UTF-8 characters, so pieces joined in any
    // order still form a valid string body. The member names among them make generated objects hit
    // the members that parse_message treats apart.
    const std::vector<std::string> pieces = {"a", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\u00e9", "\xc3\xa9",
                                             "\xe2\x82\xac", "\xf0\x9f\x98\x80", " ", "id", "0", "\\b",
                                             "method", "params", "name", "arguments"};
    // The empty string stands twice, so a third of the picks add no white space.
    const std::vector<std::string> spaces = {"", "", " ", "\n", "\t", "\r\n "};
    // A std::function, because the lambda has to call itself by name.
    std::function<std::string(int)> gen = [&](int depth) -> std::string {
        const std::string ws = spaces[pick(spaces.size())];
        // Cases 0 and 1 are the containers. Below depth 4 the pick is 2 + 0..4, which gives only
        // strings, numbers, true, false and null, so the recursion ends with at most five
        // containers nested.
        switch (depth > 4 ? 2 + pick(5) : pick(7)) {
            case 0: {
                std::string s = "{" + ws;
                // pick(4) gives none to three members. Names are drawn with repeats allowed, so
                // one object can hold the same name twice.
                for (std::size_t i = 0, n = pick(4); i < n; ++i)
                    s += (i ? "," : "") + ws + "\"" + pieces[pick(pieces.size())] + "\"" + ws + ":" + gen(depth + 1);
                return s + ws + "}";
            }
            case 1: {
                std::string s = "[";
                for (std::size_t i = 0, n = pick(4); i < n; ++i) s += (i ? "," : "") + gen(depth + 1);
                return s + ws + "]";
            }
            case 2: {
                std::string s = "\"";
                for (std::size_t i = 0, n = pick(5); i < n; ++i) s += pieces[pick(pieces.size())];
                return ws + s + "\"" + ws;
            }
            case 3: {
                const std::vector<std::string> numbers = {"0", "-0", "12", "-345", "123456789012345678",
                                                          "1234567890123456789", "99999999999999999999", "2.5",
                                                          "1e3", "-1.25E-2"};
                return ws + numbers[pick(numbers.size())] + ws;
            }
            case 4:
                return ws + "true";
            case 5:
                return "false" + ws;
            default:
                return ws + "null" + ws;
        }
    };
    // The literal is split before atn because a is a hex digit and would otherwise be read as part
    // of the escape \xff.
    const std::string noise = "{}[],:\"\\ 0-.e\x01\xc3\x80\xff" "atn";
    for (int round = 0; round < 2000; ++round) {
        const std::string doc = gen(0);
        // ASSERT ends the test at the first failing document instead of repeating the failure over
        // many rounds.
        ASSERT_TRUE(reads_as_library(doc));
        std::string damaged = doc;
        if (damaged.empty()) continue;
        const std::size_t at = pick(damaged.size());
        switch (pick(3)) {
            case 0: damaged[at] = noise[pick(noise.size())]; break;
            case 1: damaged.erase(at, 1); break;
            default: damaged.insert(at, 1, damaged[at]); break;
        }
        // Damage need not make a document invalid: doubling the 1 in 12 gives 112, and dropping
        // the only byte of 0 leaves an empty text. So the library is asked again, and refusal is
        // not taken for granted.
        ASSERT_TRUE(reads_as_library(damaged));
    }
}

}  // namespace
}  // namespace halvenor::mcp
