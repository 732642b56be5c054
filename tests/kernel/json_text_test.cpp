// The system's JSON writer gives the library's own text for every kind of value, in both layouts.
#include <gtest/gtest.h>

#include <limits>
#include <type_traits>

#include "core/json_text.h"

namespace halvenor {
namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

template <class J>
void expect_library_text(const J& v) {
    EXPECT_EQ(json_compact(v), v.dump(-1, ' ', false, kReplace)) << v.dump(-1, ' ', true, kReplace);
    EXPECT_EQ(json_pretty(v), v.dump(2, ' ', false, kReplace)) << v.dump(-1, ' ', true, kReplace);
    if constexpr (std::is_same_v<J, Json>) {
        // The pretty text as a string, written in one pass, and the same text escaped by the library.
        std::string inside = "[";
        json_append_pretty_string(inside, v);
        EXPECT_EQ(inside, "[" + Json(v.dump(2, ' ', false, kReplace)).dump()) << v.dump(-1, ' ', true, kReplace);
        if (v.is_string()) {
            std::string out;
            json_append_string(out, v.template get_ref<const std::string&>());
            EXPECT_EQ(out, v.dump(-1, ' ', false, kReplace));
        }
    }
}

TEST(JsonText, MatchesTheLibraryWriter) {
    const std::string controls = [] {
        std::string s;
        for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
        return s + "\x7F\"\\/";
    }();
    const std::vector<Json> cases = {
        nullptr,
        true,
        false,
        0,
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        1.5,
        2.0,
        -0.0,
        1e300,
        std::numeric_limits<double>::quiet_NaN(),
        "",
        "plain text that runs past one machine word",
        "abcdefg\"hijklmno\\pqrstuvwx\nyz0123456789abcde\x01\x7F\xC3\xA9" "fghijklm\"",  // escapes at and off word edges
        controls,
        "h\xC3\xA9llo \xF0\x9F\x98\x80 \xE2\x82\xAC",
        "bad \xFF byte and a cut \xE2\x82",      // invalid UTF-8 becomes U+FFFD
        Json::object(),
        Json::array(),
        Json::parse(R"({"b":[1,[],{},[{"x":null}]],"a":{"nested":{"deep":"\n"}},"\u00e9":"key"})"),
        Json::array({Json::object(), Json::array({Json::array()}), "s", 3}),
        Json{{"content", Json::array({Json{{"type", "text"}, {"text", "{\n  \"ok\": true\n}"}}})}, {"isError", false}},
        Json{{std::string("k\xFF"), 1}},  // a key with invalid UTF-8
    };
    for (const auto& v : cases) expect_library_text(v);
    // One byte of each kind at every place across the edges of 8-, 16- and 32-byte runs.
    for (const std::string one : {"\"", "\\", "\n", "\x01", "\x1F", " ", "\x7F", "\xC3\xA9", "\xFF"})
        for (std::size_t at = 0; at <= 48; ++at) {
            std::string text(48, 'a');
            text.insert(at, one);
            expect_library_text(Json(text));
            expect_library_text(Json(text.substr(0, at) + one));
        }

    // Declaration order is kept for ordered values.
    OrderedJson ordered;
    ordered["z"] = 1;
    ordered["a"] = OrderedJson::array({"\t", 2.25});
    ordered["m"] = OrderedJson::object();
    expect_library_text(ordered);
}

}  // namespace
}  // namespace halvenor
