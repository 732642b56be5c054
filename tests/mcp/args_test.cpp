// The argument readers: each a table of argument values and what they read.
#include <gtest/gtest.h>

#include "mcp/args.h"

namespace halvenor::mcp {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(Args, Texts) {
    EXPECT_EQ(arg_str(J(R"({"path":"a"})"), "path").value(), "a");
    for (const char* args : {R"({})", R"({"path":5})", R"({"path":null})", R"([1])", R"("path")"}) {
        auto r = arg_str(J(args), "path");
        ASSERT_FALSE(r.has_value()) << args;
        EXPECT_EQ(r.error().text(), "invalid argument: missing path") << args;
        EXPECT_FALSE(arg_str_opt(J(args), "path").has_value()) << args;
    }
    EXPECT_EQ(arg_str_opt(J(R"({"q":""})"), "q"), std::optional<std::string>(""));
    EXPECT_EQ(arg_str_opt(J(R"({"Path":"x"})"), "path"), std::nullopt);
}

TEST(Args, Lists) {
    EXPECT_EQ(arg_str_list(J(R"({"args":["a",1,"b",null]})"), "args"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(arg_str_list(J(R"({"args":"a"})"), "args").empty());
    const Json fa = J(R"([1,-2,2.5,"3",4294967297,9223372036854775808])");
    EXPECT_EQ(arg_i32_list(&fa), (std::vector<std::int32_t>{1, -2, 1}));
    const Json notarray = J("5");
    EXPECT_EQ(arg_i32_list(&notarray), std::nullopt);
    EXPECT_EQ(arg_i32_list(nullptr), std::nullopt);
}

TEST(Args, Numbers) {
    struct Case {
        const char* value;
        std::int64_t i64;  // default 0
        std::optional<std::uint64_t> u64;
    };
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
        const Json v = J(c.value);
        EXPECT_EQ(arg_i64_or(&v, 0), c.i64) << c.value;
        EXPECT_EQ(arg_u64_opt(Json{{"fuel", v}}, "fuel"), c.u64) << c.value;
    }
    // The dispatcher's 32-bit priority: low bits of the signed value.
    const Json big = J("4294967298");
    EXPECT_EQ(static_cast<std::int32_t>(static_cast<std::uint32_t>(arg_i64_or(&big, 0))), 2);
}

TEST(Args, ValuesHeadersAndFlags) {
    EXPECT_EQ(arg_value_opt(J(R"({"value":null})"), "value"), std::optional<Json>(Json(nullptr)));
    EXPECT_EQ(arg_value_opt(J(R"({})"), "value"), std::nullopt);
    auto h = arg_headers(J(R"({"headers":{"X-A":"1","X-B":2,"x-a":"3"}})"));
    EXPECT_EQ(h.size(), 2u);
    EXPECT_EQ(h["X-A"], "1");
    EXPECT_EQ(h["x-a"], "3");
    EXPECT_TRUE(arg_headers(J(R"({"headers":["a"]})")).empty());
    for (const char* v : {R"({})", R"({"extract_text":null})", R"({"extract_text":0})", R"({"extract_text":"false"})",
                          R"({"extract_text":true})"})
        EXPECT_TRUE(arg_extract_text(J(v))) << v;
    EXPECT_FALSE(arg_extract_text(J(R"({"extract_text":false})")));
}

TEST(Args, PolicyFromArgs) {
    auto flags = [](const SessionPolicy& p) {
        return std::string{p.vfs_read ? '1' : '0',     p.vfs_write ? '1' : '0',     p.allow_net ? '1' : '0',
                           p.allow_exec ? '1' : '0',   p.allow_wasm ? '1' : '0',    p.allow_snapshot ? '1' : '0',
                           p.allow_memory ? '1' : '0', p.allow_adapters ? '1' : '0'};
    };
    struct Case {
        const char* args;
        const char* flags;
    };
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
    for (const auto& c : cases) EXPECT_EQ(flags(policy_from_args(J(c.args))), c.flags) << c.args;
}

TEST(Args, HexDecoding) {
    EXPECT_EQ(hex_decode("").value(), "");
    EXPECT_EQ(hex_decode("0061Ff").value(), std::string("\0a\xff", 3));
    struct Case {
        const char* text;
        const char* error;
    };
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
