// Adapter runs through the kernel's gate, with stand-in host programs: small shell scripts in the
// places the adapters configuration names, which record their arguments and write what the real
// program would. The real programs have tests of their own (real_programs_test.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "adapters/runner.h"
#include "platform/confinement.h"
#include "support/adapter_fixture.h"
#include "support/local_server.h"
#include "vfs/workspace.h"

namespace halvenor::adapters::testing {
namespace {

using halvenor::testing::host_connects;

// Gives success and failure one text form, so that a table row can expect either with a single
// string comparison.
std::string error_of(const Result<AdapterRunResult>& r) { return r ? std::string("(success)") : r.error().text(); }

// The configuration names fixed script paths under tools_, and each test writes the scripts it
// needs there. Because the configuration holds paths and not contents, a test can replace a script
// between two runs without building a new kernel.
class RunnerTest : public AdapterKernelTest {
  protected:
    // The stand-ins record their arguments beside themselves, outside their run directory, which
    // confinement refuses; the real programs run confined (RealBrowserTest).
    void SetUp() override {
        // The override is set before the base SetUp and changed back after the base TearDown, so
        // everything the base fixture does falls between the two.
        platform::set_landlock_abi_for_testing(0);
        AdapterKernelTest::SetUp();
    }
    void TearDown() override {
        AdapterKernelTest::TearDown();
        platform::set_landlock_abi_for_testing(-1);
    }
    // conv and slow share one script and differ in their time-outs, 20000 and 200 ms, and only
    // conv lists an allowed flag. ghost names a program that cannot be found, which gives an
    // adapter that is configured but has no binary.
    std::optional<std::string> adapters_json() override {
        Json cfg = {{"overrides", {{"browser", browser().string()}, {"blender", blender().string()}}},
                    {"custom", Json::array({Json{{"name", "conv"},
                                                 {"binary", conv().string()},
                                                 {"allowed_flags", {"--width"}},
                                                 {"timeout_ms", 20000}},
                                            Json{{"name", "slow"}, {"binary", conv().string()}, {"timeout_ms", 200}},
                                            Json{{"name", "ghost"}, {"binary", "no-such-program-anywhere"}}})}};
        return cfg.dump();
    }
    fs::path browser() { return tools_.path() / "chromium"; }
    fs::path blender() { return tools_.path() / "blender"; }
    fs::path conv() { return tools_.path() / "conv"; }
    fs::path log() { return tools_.path() / "argv.log"; }

    // A stand-in program that first records its arguments, one a line, then runs `body`.
    void program(const fs::path& p, const std::string& body) {
        write_program(p, ": > " + log().string() + "\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " + log().string() +
                             "; done\nfor last; do :; done\n" + body);
    }
    // A browser that acts on the flags it is given, then keeps running as Chromium may. It loads
    // pages of the run origin through the gateway (a page it cannot load dumps as an empty
    // document, as Chromium's does), and makes up every other page.
    void normal_browser() {
        // The proxy is looked up in a loop of its own because the dump needs it whatever the order
        // of the flags. curl -f turns an HTTP error into a failed command, which selects the empty
        // document. The closing exec replaces the shell with sleep, so one process is left for the
        // runner to stop, and a run succeeds only if it does not wait for the browser to exit by
        // itself.
        program(browser(), R"(for a in "$@"; do case "$a" in --proxy-server=*) proxy="${a#--proxy-server=}" ;; esac; done
for a in "$@"; do
  case "$a" in
    --dump-dom) case "$last" in
        http://run-*) page=$(curl -sf --proxy "$proxy" "$last") || page='<html><head></head><body></body></html>'
          printf '%s' "$page" ;;
        *) echo '<html>net</html>' ;;
      esac ;;
    --screenshot=*) printf 'PNG' > "${a#--screenshot=}" ;;
    --print-to-pdf=*) printf '%%PDF' > "${a#--print-to-pdf=}" ;;
  esac
done
exec sleep 30
)");
    }
    // Gives back one entry for each argument, in order; an argument with a line break in it would
    // come back as two.
    std::vector<std::string> logged() {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log()));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // A fatal check inside a helper ends the helper alone, so a test goes on after a failure here
    // and its later checks may fail as a result.
    void make_session(const std::string& id, SessionPolicy policy) {
        ASSERT_TRUE(kernel_->session_create(id, id, policy).has_value());
    }
    // Writes to the default session; tests that need a file in another session call vfs_write
    // themselves.
    void put(const std::string& path, const std::string& bytes) {
        ASSERT_TRUE(kernel_->vfs_write("default", path, bytes).has_value());
    }
};

TEST_F(RunnerTest, CapabilityGate) {
    normal_browser();
    program(blender(), "exit 0\n");
    program(conv(), "exit 0\n");
    put("page.html", "<html>p</html>");
    put("s.blend", "scene");
    auto all = SessionPolicy::all();
    // Takes a pointer to a policy member and returns a copy of the full policy with just that flag
    // off, so a refusal can be traced to one capability.
    auto without = [&](bool SessionPolicy::*flag) {
        SessionPolicy p = all;
        p.*flag = false;
        return p;
    };
    make_session("no-exec", without(&SessionPolicy::allow_exec));
    // This session lacks two capabilities, so that the error naming allow_adapters shows it is
    // checked before allow_exec.
    make_session("no-adapters", [&] {
        SessionPolicy p = without(&SessionPolicy::allow_adapters);
        p.allow_exec = false;
        return p;
    }());
    make_session("ro", without(&SessionPolicy::vfs_write));
    make_session("wo", without(&SessionPolicy::vfs_read));
    make_session("no-snap", without(&SessionPolicy::allow_snapshot));
    make_session("no-net", without(&SessionPolicy::allow_net));
    // The page really exists in both sessions, so a refusal cannot be mistaken for a missing file.
    // The session wo may write though it may not read, which is why this set-up works.
    ASSERT_TRUE(kernel_->vfs_write("no-net", "page.html", "<html>p</html>").has_value());
    ASSERT_TRUE(kernel_->vfs_write("wo", "page.html", "<html>p</html>").has_value());

    const auto denied = [](const char* s, const char* cap) {
        return std::string("permission denied: session ") + s + " lacks capability " + cap;
    };
    struct Case {
        const char* session;
        const char* tool;
        Json args;
        std::string error;  // "(success)" when the run goes through
    };
    // The first rows fix the order of the checks: session, allow_adapters, allow_exec, then the
    // tool's name. The others show that a capability is asked for only when the arguments would
    // use it. A dump without output writes nothing and passes in ro, while a pdf is refused even
    // without output because it has a default file name. Arguments of the wrong type do not count:
    // inputs [1] and stage_workspace "true" need no read access, but [1, "a"] does for its one
    // string.
    const Case cases[] = {
        {"ghost", "headless_custom_run", Json::object(), "not found: session ghost"},
        {"no-adapters", "nope", Json::object(), denied("no-adapters", "allow_adapters")},
        {"no-exec", "nope", Json::object(), denied("no-exec", "allow_exec")},
        {"default", "nope", Json::object(), "not found: adapter tool nope"},
        {"ro", "headless_browser_dump_dom", Json{{"url", "https://x/"}}, "(success)"},
        {"ro", "headless_browser_dump_dom", Json{{"url", "https://x/"}, {"output", "dom.html"}},
         denied("ro", "vfs_write")},
        {"ro", "headless_browser_pdf", Json{{"url", "https://x/"}}, denied("ro", "vfs_write")},
        {"wo", "headless_browser_screenshot", Json{{"url", "https://x/"}, {"output", "s.png"}}, "(success)"},
        {"wo", "headless_browser_screenshot", Json{{"html_path", "page.html"}}, denied("wo", "vfs_read")},
        {"wo", "headless_browser_dump_dom", Json{{"html_path", "page.html"}, {"output", "d"}},
         denied("wo", "vfs_read")},
        {"wo", "headless_browser_screenshot", Json{{"url", "file:///x"}, {"html_path", 1}}, denied("wo", "vfs_read")},
        {"wo", "headless_blender_python", Json{{"script", "x.py"}}, denied("wo", "vfs_read")},
        {"wo", "headless_custom_run", Json{{"name", "conv"}, {"inputs", {1, "a"}}}, denied("wo", "vfs_read")},
        {"wo", "headless_custom_run", Json{{"name", "conv"}, {"stage_workspace", true}}, denied("wo", "vfs_read")},
        {"wo", "headless_custom_run", Json{{"name", "conv"}, {"inputs", {1}}, {"stage_workspace", "true"}},
         "(success)"},
        {"no-snap", "headless_custom_run", Json{{"name", "conv"}, {"snapshot", true}},
         denied("no-snap", "allow_snapshot")},
        {"no-snap", "headless_custom_run", Json{{"name", "conv"}, {"snapshot", "true"}}, "(success)"},
        // pages over the network need what the fetch tool needs; workspace pages do not
        {"no-net", "headless_browser_dump_dom", Json{{"url", "http://127.0.0.1:9/"}}, denied("no-net", "allow_net")},
        {"no-net", "headless_browser_pdf", Json{{"url", "https://x/"}}, denied("no-net", "allow_net")},
        {"no-net", "headless_browser_dump_dom", Json{{"html_path", "page.html"}}, "(success)"},
    };
    for (const auto& c : cases) {
        auto r = run(c.session, c.tool, c.args);
        EXPECT_EQ(error_of(r), c.error) << c.session << " " << c.tool << " " << c.args.dump();
        if (r) {
            // No row that succeeds takes a snapshot, including the one that passes the string
            // "true" in place of the boolean.
            EXPECT_EQ(r->snapshot_id, std::nullopt);
        }
    }
    // Checked once after all the rows: neither a refused call nor a finished run leaves its
    // directory behind.
    EXPECT_TRUE(runs_dir_empty());
}

// The run's proxy serves the browser alone: while the browser uses it, no other process of the
// host can connect to it.
TEST_F(RunnerTest, OnlyTheBrowserReachesItsProxy) {
    if (!host_makes_private_networks()) GTEST_SKIP() << "this host makes no network namespace";
    // These two files are a handshake. The browser writes its proxy's address to the first and
    // waits for the second, so the probe happens while the proxy is in use and before the page is
    // fetched. Both sides give up after about ten seconds: 500 waits of 20 ms in the script, 1000
    // of 10 ms in the thread.
    const fs::path told = tools_.path() / "proxy", probed = tools_.path() / "probed";
    program(browser(), R"(for a in "$@"; do case "$a" in --proxy-server=*) proxy="${a#--proxy-server=}" ;; esac; done
printf '%s' "$proxy" > ')" + told.string() + R"('
i=0; while [ ! -e ')" + probed.string() + R"(' ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done
curl -sf --proxy "$proxy" "$last" || echo '<html>unreachable</html>'
exec sleep 30
)");
    put("p.html", "<html><body>through the proxy</body></html>");
    // The probe needs a thread of its own because run() holds the test's thread until the browser
    // is done.
    std::thread prober([&] {
        std::string proxy;
        for (int i = 0; i < 1000 && (proxy = read_file(told)).empty(); ++i) ::usleep(10000);
        // The port follows the last colon, so a scheme in front of the address does no harm. The
        // comparison with npos comes first and keeps stoi away from a text that has no port.
        const auto colon = proxy.rfind(':');
        const bool reached = colon != std::string::npos && host_connects(static_cast<std::uint16_t>(
                                                               std::stoi(proxy.substr(colon + 1))));
        // Written whatever the outcome, since the browser waits for this file before it loads the
        // page.
        write_file(probed, reached ? "reached" : "refused");
    });
    auto r = run("default", "headless_browser_dump_dom", Json{{"html_path", "p.html"}});
    // The join has to come before the fatal check: a return from the test with the thread still
    // joinable would call std::terminate.
    prober.join();
    ASSERT_TRUE(r.has_value()) << error_of(r);
    // The browser did get its page, so the refusal checked next does not come from a proxy that
    // was down.
    EXPECT_EQ(r->stdout_text, "<html><body>through the proxy</body></html>");
    EXPECT_EQ(read_file(probed), "refused");
}

TEST_F(RunnerTest, BrowserDumpDom) {
    normal_browser();
    put("pages/index.html", "<html><body>staged page</body></html>");
    auto r = run("default", "headless_browser_dump_dom",
                 Json{{"html_path", "pages/index.html"}, {"output", "out/dom.html"}});
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(r->adapter, "browser");
    EXPECT_EQ(r->tool, "headless_browser_dump_dom");
    EXPECT_EQ(r->binary, browser().string());
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->stdout_text, "<html><body>staged page</body></html>");
    EXPECT_EQ(r->outputs, std::vector<std::string>{"out/dom.html"});
    // The DOM is both returned as standard output and imported into the workspace under the
    // requested name, creating the directory out on the way.
    EXPECT_EQ(read_file(workspace() / "out" / "dom.html"), r->stdout_text);
    // The reported arguments are the ones the program really received, in the same order.
    EXPECT_EQ(r->args, logged());
    // 7 common flags, --dump-dom, the host flags (--no-sandbox only as root), the target
    ASSERT_EQ(r->args.size(), ::geteuid() == 0 ? 18u : 17u);
    // The match keeps iterators into r->args[5], so that string must stay alive and unchanged
    // while m is used. Group 1 is the run directory, the parent of the profile directory p.
    const std::smatch m = [&] {
        std::smatch sm;
        std::regex_match(r->args[5], sm, std::regex("--user-data-dir=(.*/hvn[0-9a-f]{10})/p"));
        return sm;
    }();
    ASSERT_FALSE(m.empty()) << r->args[5];
    // The staged page is served from the run origin, never opened as a file.
    EXPECT_TRUE(std::regex_match(r->args.back(),
                                 std::regex("http://run-[0-9a-f]{32}\\.halvenor\\.invalid/pages/index\\.html")))
        << r->args.back();
    EXPECT_FALSE(fs::exists(m[1].str()));  // the run directory is gone

    // A URL that is not a string is ignored in favour of html_path; a bad scheme stops the call
    // before the browser starts.
    auto numeric = run("default", "headless_browser_dump_dom", Json{{"url", 5}, {"html_path", "pages/index.html"}});
    ASSERT_TRUE(numeric.has_value()) << error_of(numeric);
    // No output was asked for, so the DOM is returned as text and nothing is imported.
    EXPECT_TRUE(numeric->outputs.empty());
    // From here to the check after the loop the log must stay absent: any start of the browser
    // would create it again.
    fs::remove(log());
    EXPECT_EQ(error_of(run("default", "headless_browser_dump_dom", Json{{"url", "ftp://x/"}})),
              "invalid argument: url must be http(s) or file://");
    // A caller's file: URL is read as the browser reads it and must name a file of the session's
    // workspace; the browser then gets that file from the run origin.
    const std::string ws = workspace().string();
    const std::string page = ws + "/pages/index.html";
    // Each URL leaves the workspace once it is read by a browser's rules. Backslashes count as
    // slashes, %2e as a dot, and tabs and line breaks are dropped, so "/.\t.\n/.\r./x" becomes
    // "/../../x". A host other than localhost is refused even when the path is inside the
    // workspace, and so is an encoded NUL. The error repeats the URL as it was given, not in its
    // decoded form.
    for (const std::string& url : std::vector<std::string>{
             "file:///etc/passwd", "file://localhost/etc/passwd", "file:/etc/passwd",
             "file://" + page + "/../../../../etc/passwd", "file://other-host" + page,
             "file://" + ws + "/..\\..\\..\\..\\..\\etc\\shadow", "file://" + page + "\\..\\..\\..\\..",
             "file://" + ws + "/%2e%2e\\%2e%2e\\%2e%2e\\etc\\shadow", "file://" + ws + "/pages/%2e%2e/%2e%2e/x",
             "file://" + ws + "/.\t.\n/.\r./x", "file://" + ws + "%00/x"}) {
        EXPECT_EQ(error_of(run("default", "headless_browser_dump_dom", Json{{"url", url}})),
                  "path escapes workspace: " + url);
    }
    EXPECT_FALSE(fs::exists(log()));
    // The query and fragment play no part in finding the file, but they are kept on the URL that
    // the browser opens.
    auto inside = run("default", "headless_browser_dump_dom", Json{{"url", "file://" + page + "?q#f"}});
    ASSERT_TRUE(inside.has_value()) << error_of(inside);
    EXPECT_EQ(inside->stdout_text, "<html><body>staged page</body></html>");
    EXPECT_TRUE(inside->args.back().ends_with(".halvenor.invalid/pages/index.html?q#f")) << inside->args.back();
    // Backslashes are not refused as such: this URL comes to /pages/index.html inside the
    // workspace and loads.
    auto backslashes = run("default", "headless_browser_dump_dom", Json{{"url", "file://" + ws + "\\pages\\index.html"}});
    ASSERT_TRUE(backslashes.has_value()) << error_of(backslashes);
    EXPECT_EQ(backslashes->stdout_text, "<html><body>staged page</body></html>");
    // A link planted in the workspace is refused when the page is read, and the dump fails.
    fs::create_symlink("/etc/passwd", workspace() / "pages" / "out-link.html");
    const auto linked = run("default", "headless_browser_dump_dom", Json{{"url", "file://" + ws + "/pages/out-link.html"}});
    EXPECT_TRUE(error_of(linked).starts_with("not found: browser did not produce the expected output file: the page "
                                             "could not be loaded: path escapes workspace"))
        << error_of(linked);
    // A file: URL that names an absent file fails when the page is loaded, after the browser has
    // started. An absent html_path, tested below, is reported before any start.
    auto missing = run("default", "headless_browser_dump_dom", Json{{"url", "file://" + ws + "/pages/gone.html"}});
    EXPECT_EQ(error_of(missing), "not found: browser did not produce the expected output file: the page could not be "
                                 "loaded: not found: pages/gone.html");
    // Cleared again because the runs above did start the browser.
    fs::remove(log());
    EXPECT_EQ(error_of(run("default", "headless_browser_dump_dom", Json::object())),
              "invalid argument: browser tools require url or html_path");
    EXPECT_EQ(error_of(run("default", "headless_browser_dump_dom", Json{{"html_path", "nope.html"}})),
              "not found: nope.html");
    EXPECT_FALSE(fs::exists(log()));
}

TEST_F(RunnerTest, BrowserScreenshotAndPdf) {
    // The browser writes only the run directory's screenshot.png.
    program(browser(), "printf PNG > \"$HALVENOR_ADAPTER_CWD/screenshot.png\"\nexit 0\n");
    // The browser always writes the same name in its run directory; the runner imports that file
    // under the requested one, here shots/a.png.
    auto shot = run("default", "headless_browser_screenshot",
                    Json{{"url", "https://x/"}, {"output", "shots/a.png"}, {"snapshot", true}});
    ASSERT_TRUE(shot.has_value()) << error_of(shot);
    EXPECT_EQ(shot->outputs, std::vector<std::string>{"shots/a.png"});
    EXPECT_EQ(read_file(workspace() / "shots" / "a.png"), "PNG");
    // Index 7 is the first argument after the seven common flags, 0 to 6. The call gave no size,
    // so this is the default.
    EXPECT_EQ(shot->args[7], "--window-size=1280,720");
    ASSERT_TRUE(shot->snapshot_id.has_value());
    auto snaps = kernel_->snapshot_list("default");
    ASSERT_TRUE(snaps.has_value());
    ASSERT_EQ(snaps->size(), 1u);
    // The id in the result must be that of the snapshot really stored, or a caller could not find
    // it again.
    EXPECT_EQ(snaps->front().id, *shot->snapshot_id);
    EXPECT_EQ(snaps->front().name, "adapter-run");

    normal_browser();
    auto sized = run("default", "headless_browser_screenshot",
                     Json{{"url", "https://x/"}, {"width", 800}, {"height", 600}, {"snapshot", true}});
    ASSERT_TRUE(sized.has_value()) << error_of(sized);
    EXPECT_EQ(sized->args[7], "--window-size=800,600");
    // Sizes the browser cannot take are refused before it starts.
    fs::remove(log());
    // 4294967297 + 799 is 2^32 + 800. Cut to 32 bits it would be a valid 800, so this row shows
    // that the range is checked on the full number.
    for (const auto& [w, h] : std::vector<std::pair<Json, Json>>{{0, 600}, {800, 0}, {16385, 600}, {4294967297 + 799, 600}}) {
        // The rows with width 800 have the bad height; in the others the width is bad and must be
        // the one named.
        const std::string key = w == 800 ? "height" : "width";
        EXPECT_EQ(error_of(run("default", "headless_browser_screenshot", Json{{"url", "https://x/"}, {"width", w}, {"height", h}})),
                  "invalid argument: " + key + " must be between 1 and 16384") << w << "x" << h;
    }
    EXPECT_FALSE(fs::exists(log()));
    // With no output argument the image is imported as screenshot.png. The call also asked for a
    // snapshot, which must be a new one and not the first again.
    EXPECT_EQ(sized->outputs, std::vector<std::string>{"screenshot.png"});
    EXPECT_NE(sized->snapshot_id, shot->snapshot_id);

    auto pdf = run("default", "headless_browser_pdf", Json{{"url", "https://x/"}});
    ASSERT_TRUE(pdf.has_value()) << error_of(pdf);
    EXPECT_EQ(read_file(workspace() / "page.pdf"), "%PDF");

    program(browser(), "exit 0\n");  // writes nothing
    auto none = run("default", "headless_browser_pdf", Json{{"url", "https://x/"}});
    // An exit status of 0 is not enough: without the expected file the run is an error and not an
    // empty success.
    EXPECT_EQ(error_of(none), "not found: browser did not produce the expected output file");
    // A failed run returns no arguments, so the profile path is read from the log instead. Its
    // parent is the run directory, which must be gone after a failure too.
    const std::string profile = logged()[5].substr(std::string("--user-data-dir=").size());
    EXPECT_FALSE(fs::exists(fs::path(profile).parent_path()));

    fs::remove(log());
    // The output path is checked before the browser starts, as the absent log shows.
    EXPECT_EQ(
        error_of(run("default", "headless_browser_screenshot", Json{{"url", "https://x/"}, {"output", "../x.png"}})),
        "path escapes workspace: ../x.png");
    EXPECT_FALSE(fs::exists(log()));

    program(browser(), "echo crashed >&2\nexit 5\n");
    // A non-zero status is reported ahead of the missing pdf, together with what the program wrote
    // to standard error.
    EXPECT_EQ(error_of(run("default", "headless_browser_pdf", Json{{"url", "https://x/"}})),
              "adapter exited with status 5: crashed\n");
}

TEST_F(RunnerTest, Blender) {
    // Blender appends the frame number to the output name.
    program(blender(), "out=\"$4\"\nprintf IMG > \"${out}0001.png\"\n");
    put("scenes/s.blend", "scene");
    // The script's $4 is args[3], the output path, so it writes render.png0001.png, and the runner
    // imports that as render.png. The frame number is 2^32 + 1 and reaches Blender as 1.
    auto r = run("default", "headless_blender_render", Json{{"scene", "scenes/s.blend"}, {"frame", 4294967297}});
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(r->adapter, "blender");
    EXPECT_EQ(r->outputs, std::vector<std::string>{"render.png"});
    EXPECT_EQ(read_file(workspace() / "render.png"), "IMG");
    ASSERT_EQ(r->args.size(), 6u);
    EXPECT_EQ(r->args[0], "-b");
    EXPECT_TRUE(r->args[1].ends_with("/scenes/s.blend")) << r->args[1];
    EXPECT_TRUE(r->args[3].ends_with("/render.png")) << r->args[3];
    EXPECT_EQ(r->args[5], "1");
    EXPECT_TRUE(runs_dir_empty());

    // A fractional frame is not an error and is not rounded to 2 or 3; the run goes on with frame
    // 1.
    auto fractional = run("default", "headless_blender_render", Json{{"scene", "scenes/s.blend"}, {"frame", 2.5}});
    ASSERT_TRUE(fractional.has_value()) << error_of(fractional);
    EXPECT_EQ(fractional->args[5], "1");
    EXPECT_EQ(error_of(run("default", "headless_blender_render", Json::object())), "invalid argument: missing scene");
    EXPECT_EQ(error_of(run("default", "headless_blender_render", Json{{"scene", "none.blend"}})),
              "not found: none.blend");
    EXPECT_EQ(
        error_of(run("default", "headless_blender_render", Json{{"scene", "scenes/s.blend"}, {"output", "../o"}})),
        "path escapes workspace: ../o");

    // Wherever Blender wrote its image inside the run directory, with its frame pattern or without.
    program(blender(), "out=\"$4\"\ncase \"$out\" in *'#'*) out=\"${out%%#*}0001.png\" ;; *) out=\"${out}0001.png\" ;; esac\n"
                       "printf IMG2 > \"$out\"\n");
    // The first name has no pattern and becomes frame.png0001.png. For the second the script cuts
    // the name at the first # and writes frame_0001.png. Both are imported under exactly the name
    // asked for, with #### kept in the second. The new content IMG2 rules out the image of the
    // earlier run.
    for (const char* output : {"renders/frame.png", "renders/deep/frame_####.png"}) {
        auto sub = run("default", "headless_blender_render", Json{{"scene", "scenes/s.blend"}, {"output", output}});
        ASSERT_TRUE(sub.has_value()) << output << ": " << error_of(sub);
        EXPECT_EQ(sub->outputs, std::vector<std::string>{output});
        EXPECT_EQ(read_file(workspace() / output), "IMG2");
    }
    // A render that wrote no image fails, takes no snapshot, and the staged scene is not taken for it.
    program(blender(), "exit 0\n");
    // The output scenes/s is also the start of the staged scenes/s.blend, so a search for files
    // beginning with the output name would come upon the scene itself.
    const auto empty = run("default", "headless_blender_render",
                           Json{{"scene", "scenes/s.blend"}, {"output", "scenes/s"}, {"snapshot", true}});
    EXPECT_TRUE(error_of(empty).starts_with("not found: adapter output missing: ")) << error_of(empty);
    // The call asked for a snapshot, yet the list stays empty: one is taken only for a run that
    // succeeded.
    EXPECT_TRUE(kernel_->snapshot_list("default")->empty());
    EXPECT_TRUE(runs_dir_empty());

    // A script that writes nothing imports nothing; declared outputs that exist are imported.
    program(blender(), "printf made > \"$HALVENOR_ADAPTER_CWD/a.txt\"\n");
    put("x.py", "print()");
    // A declared output that was not written, here missing.txt, is left out of the result without
    // failing the run, unlike the image of a render.
    auto py = run("default", "headless_blender_python",
                  Json{{"script", "x.py"}, {"args", {"a", "--b"}}, {"outputs", {"a.txt", "missing.txt"}}});
    ASSERT_TRUE(py.has_value()) << error_of(py);
    EXPECT_EQ(py->outputs, std::vector<std::string>{"a.txt"});
    // Five arguments up to the script's path, then "--" and the two of the caller. Blender stops
    // reading options at "--", so --b goes to the script. --python-exit-code makes an exception in
    // the script show as a failed exit status.
    ASSERT_EQ(py->args.size(), 8u);
    EXPECT_EQ(py->args[1], "--python-exit-code");
    EXPECT_EQ(py->args[3], "--python");
    EXPECT_EQ(std::vector<std::string>(py->args.begin() + 5, py->args.end()),
              (std::vector<std::string>{"--", "a", "--b"}));
    program(blender(), "exit 0\n");
    auto nothing = run("default", "headless_blender_python", Json{{"script", "x.py"}, {"scene", "scenes/s.blend"}});
    ASSERT_TRUE(nothing.has_value()) << error_of(nothing);
    EXPECT_TRUE(nothing->outputs.empty());
    // The same five arguments plus the scene. With no script arguments the "--" is left out as
    // well.
    EXPECT_EQ(nothing->args.size(), 6u);
    EXPECT_EQ(error_of(run("default", "headless_blender_python", Json::object())), "invalid argument: missing script");
    EXPECT_TRUE(runs_dir_empty());
}

TEST_F(RunnerTest, Custom) {
    // The script leaves one ordinary file and two directories whose names begin with
    // chrome-profile, for the import below. It prints in/src.txt only if that file was staged, so
    // standard output tells whether the workspace was copied in.
    program(conv(), R"(cd "$HALVENOR_ADAPTER_CWD"
printf A > a.txt
mkdir -p chrome-profile/Default chrome-profile2
printf x > chrome-profile/Default/x
printf y > chrome-profile2/y
if [ -f in/src.txt ]; then cat in/src.txt; fi
)");
    put("in/src.txt", "staged");
    // The allowed flag is --width, and --width=3 passes because the part from the equals sign on
    // is not compared. The argument file is no flag and needs no entry. Of the two outputs only
    // a.txt is written, so only it is reported.
    auto r = run("default", "headless_custom_run",
                 Json{{"name", "conv"},
                      {"args", {"--width=3", "file"}},
                      {"stage_workspace", true},
                      {"outputs", {"a.txt", "b.txt"}}});
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(r->adapter, "custom:conv");
    EXPECT_EQ(r->tool, "headless_custom_run");
    EXPECT_EQ(r->args, (std::vector<std::string>{"--width=3", "file"}));
    EXPECT_EQ(r->stdout_text, "staged");
    EXPECT_EQ(r->outputs, std::vector<std::string>{"a.txt"});

    // Nothing is declared here, so the import has to find the new files itself. The skip goes by
    // the beginning of the name, which is why chrome-profile2 stays out along with chrome-profile.
    auto fresh = run("default", "headless_custom_run", Json{{"name", "conv"}, {"import_new", true}});
    ASSERT_TRUE(fresh.has_value()) << error_of(fresh);
    EXPECT_EQ(fresh->outputs, std::vector<std::string>{"a.txt"});  // chrome-profile* skipped
    EXPECT_FALSE(fs::exists(workspace() / "chrome-profile2"));
    EXPECT_TRUE(runs_dir_empty());

    // The error names the flag without its value.
    EXPECT_EQ(error_of(run("default", "headless_custom_run", Json{{"name", "conv"}, {"args", {"--height=2"}}})),
              "policy violation: flag '--height' is not allowed for custom adapter 'conv'");
    EXPECT_EQ(error_of(run("default", "headless_custom_run", Json::object())),
              "invalid argument: missing custom adapter name");
    EXPECT_EQ(error_of(run("default", "headless_custom_run", Json{{"name", "nope"}})),
              "not found: custom adapter nope");
    // ghost is configured, so the error is about its binary and not about an unknown adapter as
    // for nope.
    EXPECT_EQ(error_of(run("default", "headless_custom_run", Json{{"name", "ghost"}})),
              "not found: binary for custom adapter ghost");
    EXPECT_EQ(error_of(run("default", "headless_custom_run", Json{{"name", "conv"}, {"inputs", {"missing"}}})),
              "not found: missing");

    // Time-outs: the call's, else the adapter's own, else the settings'.
    program(conv(), "exec sleep 30\n");
    EXPECT_EQ(error_of(run("default", "headless_custom_run", Json{{"name", "slow"}})), "timeout after 200 ms");
    // A negative time-out counts as not given, so the adapter's own 200 ms apply.
    EXPECT_EQ(error_of(run("default", "headless_custom_run", Json{{"name", "slow"}, {"timeout_ms", -5}})),
              "timeout after 200 ms");
    // Zero is a real limit and not a sign for "none": the run ends at once, although conv has
    // 20000 ms of its own.
    EXPECT_EQ(error_of(run("default", "headless_custom_run", Json{{"name", "conv"}, {"timeout_ms", 0}})),
              "timeout after 0 ms");
    // Runs stopped by a time-out remove their directories as well.
    EXPECT_TRUE(runs_dir_empty());
}

TEST_F(RunnerTest, ProgramsThatCannotBeFound) {
    // This is a copy, so the changes below do not reach the kernel's own registry.
    auto registry = kernel_->adapter_registry();
    registry.overrides.clear();
    vfs::Vfs& vfs = *kernel_->session("default")->vfs;
    // Calls run_tool without the kernel's capability checks. With the overrides cleared and
    // no_host_places() passed, a browser or Blender installed on the host is not found either.
    auto run_direct = [&](const char* tool, Json args) {
        return rt_.block_on(run_tool(tool, vfs, registry, std::move(args), false, {}, no_host_places()));
    };
    EXPECT_EQ(error_of(run_direct("headless_browser_pdf", Json{{"url", "https://x/"}})),
              "not found: no Chromium/Chrome/Edge binary discovered");
    // The workspace has no scene s; the error shows that the program is looked for before the
    // scene.
    EXPECT_EQ(error_of(run_direct("headless_blender_render", Json{{"scene", "s"}})),
              "not found: no Blender binary discovered");
    // The calls below pass no arguments at all and still report the disabled adapter, so this
    // check comes before both the arguments and the search for a program.
    registry.settings.browser_enabled = registry.settings.blender_enabled = registry.settings.custom_enabled = false;
    EXPECT_EQ(error_of(run_direct("headless_browser_dump_dom", Json::object())),
              "policy violation: browser adapter is disabled");
    EXPECT_EQ(error_of(run_direct("headless_blender_python", Json::object())),
              "policy violation: blender adapter is disabled");
    EXPECT_EQ(error_of(run_direct("headless_custom_run", Json::object())),
              "policy violation: custom adapters are disabled");
}

// The list the kernel reports, with the configuration's programs.
TEST_F(RunnerTest, AdaptersList) {
    program(conv(), "exit 0\n");
    program(blender(), "exit 0\n");
    auto list = kernel_->adapters_list();
    // Browser and Blender come first, then conv, slow and ghost in the order of the configuration.
    // ghost is listed although its program cannot be found; only its available flag is false.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[1].binary, blender().string());
    EXPECT_EQ(list[2].id, "custom:conv");
    EXPECT_TRUE(list[2].available);
    EXPECT_EQ(list[4].id, "custom:ghost");
    EXPECT_FALSE(list[4].available);
}

}  // namespace
}  // namespace halvenor::adapters::testing
