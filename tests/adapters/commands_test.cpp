// The host programs' command lines and the custom adapters' argument rule.
#include "adapters/commands.h"
#include "adapters/runner.h"
#include "support/adapter_fixture.h"

namespace halvenor::adapters::testing {
namespace {

using Args = std::vector<std::string>;

// Seven entries, so whatever a mode adds starts at index 7. The lists are compared whole, so order
// matters as well as content.
const Args kCommon = {"--headless=new",
                      "--disable-gpu",
                      "--disable-dev-shm-usage",
                      "--no-first-run",
                      "--no-default-browser-check",
                      "--user-data-dir=/r/p",
                      "--virtual-time-budget=3000"};

// Takes the first list by value, so appending never changes kCommon and calls can be nested.
Args concat(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CommandLines, Browser) {
    // The first field says whether the host runs as root, the second is the port that shows up in
    // --proxy-server.
    const BrowserHost user{false, 4100};
    // Together these keep page traffic on the local proxy. Chromium normally bypasses a proxy for
    // loopback addresses; <-loopback> takes that exception away. The resolver rule makes every
    // name lookup fail except for the proxy's own address, and the WebRTC and QUIC switches stop
    // UDP traffic that would not pass through an HTTP proxy.
    const Args host = {"--disable-background-networking",
                       "--disable-component-update",
                       "--disable-sync",
                       "--proxy-server=http://127.0.0.1:4100",
                       "--proxy-bypass-list=<-loopback>",
                       "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                       "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                       "--disable-quic"};
    EXPECT_EQ(browser_common_flags("/r/p"), kCommon);
    // The order is common flags, mode flags, host flags, then the target.
    EXPECT_EQ(browser_dump_dom_argv("/r/p", "https://x/", user),
              concat(concat(kCommon, {"--dump-dom"}), concat(host, {"https://x/"})));
    const auto shot = browser_screenshot_argv("/r/p", "http://o/a.html", "/r/s.png", 1280, 720, user);
    // 7 common + 2 for the mode + 8 host + 1 target = 18. ASSERT rather than EXPECT, because the
    // indexing below relies on the size.
    ASSERT_EQ(shot.size(), 18u);
    EXPECT_EQ(shot[7], "--window-size=1280,720");
    EXPECT_EQ(shot[8], "--screenshot=/r/s.png");
    EXPECT_EQ(shot.back(), "http://o/a.html");
    EXPECT_EQ(browser_pdf_argv("/r/p", "t", "/r/o.pdf", user),
              concat(concat(kCommon, {"--print-to-pdf=/r/o.pdf", "--no-pdf-header-footer"}), concat(host, {"t"})));
    // As root Chromium needs --no-sandbox; the target stays last.
    const auto as_root = browser_dump_dom_argv("/r/p", "t", BrowserHost{true, 4100});
    // Index 7 holds --dump-dom, so the extra switch sits between the mode flag and the host flags.
    EXPECT_EQ(as_root[8], "--no-sandbox");
    EXPECT_EQ(as_root.back(), "t");
}

TEST(CommandLines, Blender) {
    // With no frame given, frame 1 is rendered. Blender handles its arguments in order, so -o has
    // to come before -f, which renders at once.
    EXPECT_EQ(blender_render_argv("/r/s.blend", "/r/o.png", std::nullopt),
              (Args{"-b", "/r/s.blend", "-o", "/r/o.png", "-f", "1"}));
    EXPECT_EQ(blender_render_argv("s", "o", -5).back(), "-5");
    // A script that raises must fail the run: the exit-code switch comes before the script.
    EXPECT_EQ(blender_python_argv(std::nullopt, "/r/x.py", {}),
              (Args{"-b", "--python-exit-code", "1", "--python", "/r/x.py"}));
    // Blender stops parsing at "--", so "--b" reaches the script instead of being read as a
    // Blender option. Without script arguments the separator is left out, as above.
    EXPECT_EQ(blender_python_argv(std::nullopt, "/r/x.py", {"a", "--b"}),
              (Args{"-b", "--python-exit-code", "1", "--python", "/r/x.py", "--", "a", "--b"}));
    // The scene precedes --python so that it is already loaded when the script runs.
    EXPECT_EQ(blender_python_argv(fs::path("/r/s.blend"), "/r/x.py", {}),
              (Args{"-b", "/r/s.blend", "--python-exit-code", "1", "--python", "/r/x.py"}));
}

TEST(CommandLines, CustomArgumentRule) {
    struct Case {
        Args allowed;
        Args args;
        std::string error;  // empty: accepted
    };
    // The explicit length keeps all three bytes; built from the literal alone, the string would
    // end at the NUL and be just "a".
    const std::string nul("a\0b", 3);
    // A flag is matched by its exact, case-sensitive name up to "=", so "--width=300" passes under
    // "--width", while "*" admits any flag but lifts neither the path nor the NUL check. ".."
    // counts only as a whole path component, with a backslash also separating: "a..b" and "..x"
    // pass, "..\x" does not. "a/../../b" enters one directory and leaves two, ending above the
    // workspace. With several bad arguments the first is reported: "-R" before "/etc/passwd", the
    // NUL before "--bad".
    const Case cases[] = {
        {{"--width"}, {"--width=300", "in.png"}, ""},
        {{"--width"}, {"--height=2"}, "policy violation: flag '--height' is not allowed for custom adapter 'conv'"},
        {{"--width"}, {"-"}, "policy violation: flag '-' is not allowed for custom adapter 'conv'"},
        {{"--width"}, {"--Width"}, "policy violation: flag '--Width' is not allowed for custom adapter 'conv'"},
        {{"*", "--x"}, {"--anything", "x"}, ""},
        {{"*"}, {"--anything", nul}, "invalid argument: argument contains NUL"},  // refused, never cut short
        // host paths, as plain arguments or flag values, whatever the allow-list
        {{}, {"-R", ".", "/etc/passwd"}, "policy violation: flag '-R' is not allowed for custom adapter 'conv'"},
        {{"*"}, {"-R", ".", "/etc/passwd"}, "path escapes workspace: /etc/passwd"},
        {{"--in"}, {"--in=../../etc/passwd"}, "path escapes workspace: --in=../../etc/passwd"},
        {{"--in"}, {"--in=/etc"}, "path escapes workspace: --in=/etc"},
        {{}, {"a/../../b"}, "path escapes workspace: a/../../b"},
        {{}, {"..\\x"}, "path escapes workspace: ..\\x"},
        {{}, {".."}, "path escapes workspace: .."},
        {{"--in"}, {"--in", "sub/in.png", "a..b", "..x", "--in=x/y"}, ""},
        {{}, {"in.png", "out.png", ""}, ""},
        {{}, {"-v"}, "policy violation: flag '-v' is not allowed for custom adapter 'conv'"},
        {{}, {"in.png", "--bad"}, "policy violation: flag '--bad' is not allowed for custom adapter 'conv'"},
        {{}, {nul, "--bad"}, "invalid argument: argument contains NUL"},
    };
    for (const auto& c : cases) {
        auto adapter = custom("conv", "conv", {}, c.allowed);
        auto r = check_custom_args(adapter, c.args);
        // Success becomes an empty string, so one comparison covers both outcomes; the arguments
        // are printed because the rows have no names.
        EXPECT_EQ(r.has_value() ? std::string() : r.error().text(), c.error) << ::testing::PrintToString(c.args);
    }
}

TEST(ArgumentReaders, Kinds) {
    // The large numbers sit on type limits: "big" is 2^64 - 1, and "frame_big" is 2^32 + 1, whose
    // low half is 1.
    const Json args = Json::parse(R"({"s": "t", "n": 5, "neg": -1, "f": 2.5, "big": 18446744073709551615,
        "list": ["a", 1, "b", null], "yes": true, "str_true": "true", "one": 1,
        "frame_big": 4294967297, "frame_neg": -5})");
    EXPECT_EQ(arg_string(args, "s"), "t");
    EXPECT_EQ(arg_string(args, "n"), std::nullopt);
    EXPECT_EQ(arg_u64(args, "n"), 5u);
    // A negative or fractional number reads as absent; it is neither wrapped nor truncated.
    EXPECT_EQ(arg_u64(args, "neg"), std::nullopt);
    EXPECT_EQ(arg_u64(args, "f"), std::nullopt);
    EXPECT_EQ(arg_u64(args, "big"), UINT64_MAX);
    // Elements that are not strings are skipped without failing the list, and a lone string is not
    // promoted to a list of one.
    EXPECT_EQ(arg_string_list(args, "list"), (Args{"a", "b"}));
    EXPECT_EQ(arg_string_list(args, "s"), Args{});
    EXPECT_TRUE(arg_true(args, "yes"));
    // Only the JSON literal true counts, not a string or number that resembles it.
    EXPECT_FALSE(arg_true(args, "str_true"));
    EXPECT_FALSE(arg_true(args, "one"));
    EXPECT_EQ(arg_frame(args, "frame_big"), 1);  // the low 32 bits
    EXPECT_EQ(arg_frame(args, "frame_neg"), -5);
    EXPECT_EQ(arg_frame(args, "f"), std::nullopt);
    EXPECT_EQ(arg_frame(args, "big"), std::nullopt);  // beyond signed 64 bits
    // Arguments that are not an object have no keys.
    EXPECT_EQ(arg_string(Json::array({"s"}), "s"), std::nullopt);
}

TEST(ToolDefinitions, FixedEntries) {
    const Json defs = tool_definitions();
    // Stops the test on a wrong count, since the loop and the checks below index up to 6.
    ASSERT_EQ(defs.size(), 7u);
    const char* names[] = {"adapters_list",        "headless_browser_dump_dom", "headless_browser_screenshot",
                           "headless_browser_pdf", "headless_blender_render",   "headless_blender_python",
                           "headless_custom_run"};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(defs[i]["name"], names[i]);
        // Entry 0 takes no arguments, so it has no session property to check.
        if (i > 0) {
            EXPECT_EQ(json_compact(defs[i]["inputSchema"]["properties"]["session"]), R"({"type":"string"})");
        }
    }
    // The schemas are compared as compact text, so key order counts too. Only "scene" is required
    // here.
    EXPECT_EQ(json_compact(defs[4]["inputSchema"]),
              R"({"properties":{"frame":{"type":"integer"},"output":{"type":"string"},"scene":{"type":"string"},)"
              R"("session":{"type":"string"},"snapshot":{"type":"boolean"}},"required":["scene"],"type":"object"})");
    // Neither "url" nor "html_path" is marked required, and the "required" key is then absent
    // rather than an empty list.
    EXPECT_EQ(json_compact(defs[3]["inputSchema"]),
              R"({"properties":{"html_path":{"type":"string"},"output":{"type":"string"},"session":{"type":"string"},)"
              R"("snapshot":{"type":"boolean"},"url":{"type":"string"}},"type":"object"})");
    EXPECT_EQ(json_compact(defs[0]["inputSchema"]), R"({"properties":{},"type":"object"})");
}

}  // namespace
}  // namespace halvenor::adapters::testing
