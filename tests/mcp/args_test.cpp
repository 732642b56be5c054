// The argument readers: each a table of argument values and what they read, with the arguments
// given whole as a value and read from a request's text, member by member.
#include <gtest/gtest.h>

#include "mcp/args.h"
#include "mcp/mcp.h"

namespace halvenor::mcp {
namespace {

// The arguments both ways a tool receives them. A text the request reader leaves to the library
// (a fraction, a number of 19 digits or more, a \u escape) comes as a value either way.
std::vector<Args> both(const std::string& text) {
    // The first entry is the library's own parse. A second one follows when the request reader
    // hands the arguments over, either held in its call or as a value under params, so every
    // expectation in a loop over this list applies to both forms.
    std::vector<Args> out;
    out.emplace_back(Json::parse(text));
    auto m = parse_message(R"({"params":{"name":"t","arguments":)" + text + "}}");
    EXPECT_TRUE(m.has_value()) << text;
    // Moved out of the parsed message, which ends with this function.
    if (m && m->call && m->call->arguments) out.push_back(std::move(*m->call->arguments));
    if (m && m->params) out.emplace_back((*m->params)["arguments"]);
    return out;
}

TEST(Args, Texts) {
    for (const Args& a : both(R"({"path":"a"})")) EXPECT_EQ(arg_str(a, "path").value(), "a");
    // Absent, a number, null, a list, and arguments that are no object at all count alike as
    // missing. The three readers differ just in how they report it: an error, nullopt or the
    // caller's default.
    for (const char* args : {R"({})", R"({"path":5})", R"({"path":null})", R"([1])", R"("path")", R"({"path":[]})"}) {
        for (const Args& a : both(args)) {
            auto r = arg_str(a, "path");
            // Stops before error() is called on a result that holds a value.
            ASSERT_FALSE(r.has_value()) << args;
            EXPECT_EQ(r.error().text(), "invalid argument: missing path") << args;
            EXPECT_FALSE(arg_str_opt(a, "path").has_value()) << args;
            EXPECT_EQ(arg_str_or(a, "path", "d"), "d") << args;
        }
    }
    // An empty text is a value that was given, not an absent one.
    for (const Args& a : both(R"({"q":""})")) EXPECT_EQ(arg_str_opt(a, "q"), std::optional<std::string>(""));
    // Member names are matched with their case.
    for (const Args& a : both(R"({"Path":"x"})")) EXPECT_EQ(arg_str_opt(a, "path"), std::nullopt);
    // A repeated member counts as it last appears, whatever its types; past the members held
    // without an allocation too.
    for (const Args& a : both(R"({"path":"a","path":5})")) EXPECT_EQ(arg_str_opt(a, "path"), std::nullopt);
    for (const Args& a : both(R"({"path":5,"path":"b"})")) EXPECT_EQ(arg_str_or(a, "path", "d"), "b");
    // Eight members with seven different names. The repeat of path comes seventh, so the reader
    // must replace "p" from the third place with "q" and still find e and f around it.
    for (const Args& a : both(R"({"a":1,"b":2,"path":"p","c":3,"d":4,"e":"x","path":"q","f":6})")) {
        EXPECT_EQ(arg_str_opt(a, "path"), std::optional<std::string>("q"));
        EXPECT_EQ(arg_str_opt(a, "e"), std::optional<std::string>("x"));
        EXPECT_EQ(arg_i64_or(a, "f", 0), 6);
        // As a value the repeated member appears once, with its last content. Json sorts its keys,
        // so the order they were written in does not matter to this comparison.
        EXPECT_EQ(a.value(), Json::parse(R"({"a":1,"b":2,"c":3,"d":4,"e":"x","f":6,"path":"q"})"));
    }
}

TEST(Args, Lists) {
    // Entries that are not text are skipped; they do not fail the list.
    for (const Args& a : both(R"({"args":["a",1,"b",null]})"))
        EXPECT_EQ(arg_str_list(a, "args"), (std::vector<std::string>{"a", "b"}));
    // A single text is not taken for a list of one.
    for (const Args& a : both(R"({"args":"a"})")) EXPECT_TRUE(arg_str_list(a, "args").empty());
    // Whole numbers that fit 64 signed bits keep their low 32 bits: 4294967297 is 2^32 + 1 and
    // reads as 1. The fraction, the text and 9223372036854775808, one past the signed maximum, are
    // skipped, which leaves three of six.
    for (const Args& a : both(R"({"func_args":[1,-2,2.5,"3",4294967297,9223372036854775808]})"))
        EXPECT_EQ(arg_i32_list(a, "func_args"), (std::vector<std::int32_t>{1, -2, 1}));
    // Here a missing or mistyped list is nullopt, so a caller can tell it from an empty list;
    // arg_str_list gives an empty vector for both.
    for (const char* args : {R"({"func_args":5})", R"({"func_args":"[1]"})", R"({})", R"([[1]])"})
        for (const Args& a : both(args)) EXPECT_EQ(arg_i32_list(a, "func_args"), std::nullopt) << args;
}

TEST(Args, Numbers) {
    struct Case {
        const char* value;
        std::int64_t i64;  // default 0
        std::optional<std::uint64_t> u64;
    };
    // A number is read when it is an integer within the reader's range. The largest 64-bit value
    // fits just the unsigned reader, -5 just the signed one, and 1.0 fits neither because it is
    // written as a fraction, whole as it is.
    const Case cases[] = {
        {"4294967298", 4294967298, 4294967298u},
        {"18446744073709551615", 0, 18446744073709551615u},
        {"-5", -5, std::nullopt},
        {"1.0", 0, std::nullopt},
        {"5.5", 0, std::nullopt},
        {"\"7\"", 0, std::nullopt},
        {"null", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        // The value is pasted in as raw JSON, which is why the text case carries its own quotes.
        for (const Args& a : both(std::string(R"({"fuel":)") + c.value + "}")) {
            EXPECT_EQ(arg_i64_or(a, "fuel", 0), c.i64) << c.value;
            EXPECT_EQ(arg_u64_opt(a, "fuel"), c.u64) << c.value;
        }
    }
    // A default other than 0 shows that the caller's value is returned, not a fixed zero.
    for (const Args& a : both("{}")) EXPECT_EQ(arg_i64_or(a, "fuel", 9), 9);
    // The dispatcher's 32-bit priority: low bits of the signed value.
    for (const Args& a : both(R"({"priority":4294967298})"))
        EXPECT_EQ(static_cast<std::int32_t>(static_cast<std::uint32_t>(arg_i64_or(a, "priority", 0))), 2);
}

TEST(Args, ValuesHeadersAndFlags) {
    // An explicit null is a value and must stay apart from an absent member, which gives nullopt
    // below.
    for (const Args& a : both(R"({"value":null})")) EXPECT_EQ(arg_value_opt(a, "value"), std::optional<Json>(Json(nullptr)));
    for (const Args& a : both(R"({"value":"v"})")) EXPECT_EQ(arg_value_opt(a, "value"), std::optional<Json>(Json("v")));
    for (const Args& a : both(R"({"value":{"b":[1],"a":"x"}})"))
        EXPECT_EQ(arg_value_opt(a, "value"), std::optional<Json>(Json::parse(R"({"a":"x","b":[1]})")));
    for (const Args& a : both(R"({})")) EXPECT_EQ(arg_value_opt(a, "value"), std::nullopt);
    // X-B is dropped because its value is a number. X-A and x-a stay two entries, since names are
    // kept as written, so three members give a size of 2.
    for (const Args& a : both(R"({"headers":{"X-A":"1","X-B":2,"x-a":"3"}})")) {
        auto h = arg_headers(a);
        EXPECT_EQ(h.size(), 2u);
        EXPECT_EQ(h["X-A"], "1");
        EXPECT_EQ(h["x-a"], "3");
    }
    for (const Args& a : both(R"({"headers":["a"]})")) EXPECT_TRUE(arg_headers(a).empty());
    // Text extraction is on unless the member is the literal false; null, 0 and the text "false"
    // leave it on.
    for (const char* v : {R"({})", R"({"extract_text":null})", R"({"extract_text":0})", R"({"extract_text":"false"})",
                          R"({"extract_text":true})"})
        for (const Args& a : both(v)) EXPECT_TRUE(arg_extract_text(a)) << v;
    for (const Args& a : both(R"({"extract_text":false})")) EXPECT_FALSE(arg_extract_text(a));
}

TEST(Args, PolicyFromArgs) {
    // Writes a policy as eight digits in the order vfs_read, vfs_write, allow_net, allow_exec,
    // allow_wasm, allow_snapshot, allow_memory, allow_adapters, so a mismatch shows which flag is
    // off.
    auto flags = [](const SessionPolicy& p) {
        return std::string{p.vfs_read ? '1' : '0',     p.vfs_write ? '1' : '0',     p.allow_net ? '1' : '0',
                           p.allow_exec ? '1' : '0',   p.allow_wasm ? '1' : '0',    p.allow_snapshot ? '1' : '0',
                           p.allow_memory ? '1' : '0', p.allow_adapters ? '1' : '0'};
    };
    struct Case {
        const char* args;
        const char* flags;
    };
    // read_only picks the starting set, 10000010 (reading and memory) in place of all ones, and
    // single flags are applied on top: with allow_net it becomes 10100010. A false for
    // allow_snapshot or allow_memory changes nothing, and members that are not booleans are
    // ignored.
    const Case cases[] = {
        {R"({})", "11111111"},
        {R"(5)", "11111111"},
        {R"({"read_only":true})", "10000010"},
        {R"({"read_only":true,"allow_net":true})", "10100010"},
        {R"({"allow_snapshot":false})", "11111111"},
        {R"({"allow_memory":false,"read_only":true})", "10000010"},
        {R"({"vfs_read":false,"allow_exec":false})", "01101111"},
        {R"({"read_only":"yes","allow_wasm":0})", "11111111"},
        {R"({"read_only":true,"vfs_write":true,"allow_adapters":true})", "11000011"},
    };
    for (const auto& c : cases)
        for (const Args& a : both(c.args)) EXPECT_EQ(flags(policy_from_args(a)), c.flags) << c.args;
}

// Moved, the members go with the arguments, and what is left reads as no arguments.
TEST(Args, Moves) {
    // Taken by non-const reference, because the body moves out of each element.
    for (Args& a : both(R"({"a":"1","b":2,"c":"3","d":4,"e":"5"})")) {
        Args moved(std::move(a));
        EXPECT_EQ(arg_str_opt(moved, "e"), std::optional<std::string>("5"));
        EXPECT_EQ(arg_str_opt(a, "a"), std::nullopt);
        // The target already holds x and z, so the assignment below has to discard them as well as
        // take the new members over; a leftover x would show in the lookup.
        Args assigned = std::move(both(R"({"x":"y","z":1})").back());
        assigned = std::move(moved);
        EXPECT_EQ(assigned.value(), Json::parse(R"({"a":"1","b":2,"c":"3","d":4,"e":"5"})"));
        EXPECT_EQ(arg_str_opt(assigned, "x"), std::nullopt);
        // After two moves the members live in the last target alone, and the object in between
        // reads as empty too.
        EXPECT_EQ(arg_str_opt(moved, "e"), std::nullopt);
    }
}

TEST(Args, HexDecoding) {
    EXPECT_EQ(hex_decode("").value(), "");
    // Digits of either case are accepted, and the result may hold a zero byte. The explicit length
    // of 3 is needed, as a plain literal would end at that zero.
    EXPECT_EQ(hex_decode("0061Ff").value(), std::string("\0a\xff", 3));
    struct Case {
        const char* text;
        const char* error;
    };
    // Positions count from 0 over the text, not over byte pairs: z in "12z4" is at 2, g in "1g" at
    // 1. A quote or a line break is shown escaped in the message, so the error stays on one line.
    const Case cases[] = {
        {"123456789", "invalid argument: Odd number of digits"},
        {"12z4", "invalid argument: Invalid character 'z' at position 2"},
        {"1g", "invalid argument: Invalid character 'g' at position 1"},
        {"'0", "invalid argument: Invalid character '\\'' at position 0"},
        {"\n0", "invalid argument: Invalid character '\\n' at position 0"},
    };
    for (const auto& c : cases) {
        auto r = hex_decode(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().text(), c.error);
    }
}

}  // namespace
}  // namespace halvenor::mcp
