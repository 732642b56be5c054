// The adapters against the real host programs, as a user runs them: Debian's Chromium and
// Blender. Pages come from the workspace or from a loopback server; nothing leaves the machine.
// Where a program is missing (./build.sh installs both) the tests are skipped and say so.
#include <cstdio>

#include "adapters/discovery.h"
#include "support/adapter_fixture.h"
#include "support/local_server.h"
#include "support/png.h"

namespace halvenor::adapters::testing {
namespace {

using halvenor::testing::decode_png;
using halvenor::testing::http_response;
using halvenor::testing::LocalServer;
using halvenor::testing::SeenRequest;

// One minute for each run; browse() and blend() write it over any timeout_ms in the arguments, so
// a hanging program ends as an error.
constexpr std::uint64_t kRunTimeoutMs = 60000;

// The "(success)" text makes a run that should have failed show up as a readable mismatch against
// the expected error.
std::string error_of(const Result<AdapterRunResult>& r) { return r ? std::string("(success)") : r.error().text(); }

// Standard output of a shell command line.
std::string shell(const std::string& command) {
    std::string out;
    // If the shell cannot be started the result is empty. The command's exit status is dropped
    // too, so callers can judge only by what was printed.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Loopback pages; every request is remembered.
class Site {
  public:
    Site()
        : server_([this](const SeenRequest& r) {
              {
                  // The lock covers just the append; choosing and building the reply touches no
                  // shared state.
                  std::lock_guard lock(mutex_);
                  seen_.push_back(r.target);
              }
              if (r.target == "/page")
                  return http_response(200, "<html><body><p>served over loopback</p></body></html>",
                                       "Content-Type: text/html\r\n");
              if (r.target.starts_with("/to-file?"))
                  return http_response(302, "", "Location: file://" + r.target.substr(9) + "\r\n");
              // Other paths get a harmless reply as well, so a test can invent a path for each
              // kind of load and look for it in seen().
              return http_response(200, "x", "Content-Type: text/plain\r\n");
          }) {}
    std::string url(const std::string& path) const { return server_.url(path); }
    int port() const { return server_.port(); }
    // Returns a copy taken under the lock. Two calls give two separate vectors, so iterators must
    // come from one saved result.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
    // Declared last so that it is built after the mutex and the list its handler uses, and
    // destroyed before them.
    LocalServer server_;
};

class RealBrowserTest : public AdapterKernelTest {
  protected:
    // Names the address only, not the name localhost, although both lead to the same server;
    // PagesObeyTheNetworkRules depends on that difference.
    void configure(KernelConfig& cfg) override { cfg.network.allowed_domains = {"127.0.0.1"}; }
    void SetUp() override {
        AdapterKernelTest::SetUp();
        // The base SetUp must have run, since the lookup reads the kernel's adapter registry. A
        // skip raised in SetUp keeps the test body from running.
        if (!find_browser(kernel_->adapter_registry(), HostPlaces::system()))
            GTEST_SKIP() << "no Chromium on this host: ./build.sh installs Debian's chromium, which could not be "
                            "installed here";
    }
    // A failed ASSERT in here leaves only this helper; the calling test is marked as failed but
    // goes on.
    void put(const std::string& path, const std::string& bytes, const std::string& session = "default") {
        ASSERT_TRUE(kernel_->vfs_write(session, path, bytes).has_value());
    }
    Result<AdapterRunResult> browse(const char* tool, Json args, const std::string& session = "default") {
        args["timeout_ms"] = kRunTimeoutMs;
        return run(session, tool, std::move(args));
    }
    Site site_;
};

TEST_F(RealBrowserTest, DumpsStagedAndLoopbackPages) {
    put("site/index.html",
        "<html><head><link rel=stylesheet href=style.css></head><body><p id=x>hello real browser</p>"
        "<script src=app.js></script></body></html>");
    // The script appends the computed text colour, so one string in the dump proves both files
    // loaded: the script wrote it, and rgb(1, 2, 3) can come only from the style sheet.
    put("site/app.js", "document.getElementById('x').textContent += ' + ' + getComputedStyle(document.body).color;");
    put("site/style.css", "body { color: rgb(1, 2, 3) }");
    auto dom = browse("headless_browser_dump_dom", {{"html_path", "site/index.html"}, {"output", "dom.html"}});
    ASSERT_TRUE(dom.has_value()) << error_of(dom);
    // The page's script and style sheet came from the workspace beside it.
    EXPECT_NE(dom->stdout_text.find("hello real browser + rgb(1, 2, 3)"), std::string::npos) << dom->stdout_text;
    // With an output argument the dump is delivered twice, as the run's standard output and as a
    // workspace file, and the two must be identical.
    EXPECT_EQ(read_file(workspace() / "dom.html"), dom->stdout_text);

    auto served = browse("headless_browser_dump_dom", {{"url", site_.url("/page")}});
    ASSERT_TRUE(served.has_value()) << error_of(served);
    EXPECT_NE(served->stdout_text.find("served over loopback"), std::string::npos) << served->stdout_text;

    // A page that cannot be loaded is no dump: a port nobody listens on, a missing workspace file.
    auto closed = browse("headless_browser_dump_dom", {{"url", "http://127.0.0.1:9/"}});
    EXPECT_TRUE(error_of(closed).starts_with("not found: browser did not produce the expected output file"))
        << error_of(closed);
    auto missing = browse("headless_browser_dump_dom", {{"url", "file://" + workspace().string() + "/nope.html"}});
    EXPECT_TRUE(error_of(missing).starts_with("not found: browser did not produce the expected output file"))
        << error_of(missing);
}

TEST_F(RealBrowserTest, ScreenshotAndPdf) {
    put("doc.html", "<html><body style='background:#36c'><h1>printed page</h1></body></html>");
    // The shots directory does not exist beforehand, so the run has to create it when it delivers
    // the picture.
    auto shot = browse("headless_browser_screenshot",
                       {{"html_path", "doc.html"}, {"output", "shots/a.png"}, {"width", 320}, {"height", 200}});
    ASSERT_TRUE(shot.has_value()) << error_of(shot);
    EXPECT_EQ(shot->outputs, std::vector<std::string>{"shots/a.png"});
    const auto png = decode_png(read_file(workspace() / "shots" / "a.png"));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, 320u);
    EXPECT_EQ(png->height, 200u);

    // No output is given here, so the file must turn up under the default name, page.pdf.
    auto pdf = browse("headless_browser_pdf", {{"html_path", "doc.html"}});
    ASSERT_TRUE(pdf.has_value()) << error_of(pdf);
    const std::string bytes = read_file(workspace() / "page.pdf");
    // The header opens a PDF and %%EOF closes it, so checking for both, with a page object
    // between, catches a file that was cut short.
    EXPECT_TRUE(bytes.starts_with("%PDF-")) << bytes.substr(0, 16);
    EXPECT_NE(bytes.find("/Type /Page"), std::string::npos);
    EXPECT_NE(bytes.rfind("%%EOF"), std::string::npos);
}

// Nothing of a host file outside the workspace reaches a dump, a PDF or the workspace, whatever
// the page tries; a file of the workspace loaded the same ways does show, so the check can see.
TEST_F(RealBrowserTest, HostFilesNeverReachTheOutputs) {
    if (shell("command -v pdftotext").empty())
        GTEST_SKIP() << "pdftotext missing: ./build.sh installs Debian's poppler-utils, which could not be installed";
    // Lies outside the workspace but is readable by the test's own user, so ordinary file
    // permissions are not what keeps it from the page.
    const fs::path secret = tools_.path() / "secret.html";
    write_file(secret, "<p>TOPSECRETMARKER</p>");
    const std::string s = "file://" + secret.string();
    // Tries frames, an object, a redirect from HTTP to file, a style sheet, an image, fetch and a
    // synchronous XMLHttpRequest. What the scripts manage to read is written into the pre element,
    // where both the dump and the PDF would show it.
    const std::string page =
        "<html><body><iframe src='" + s + "'></iframe><iframe src='inside.html'></iframe>"
        "<object data='" + s + "'></object><iframe src='" + site_.url("/to-file?" + secret.string()) + "'></iframe>"
        "<link rel=stylesheet href='" + s + "'><img src='" + s + "'>"
        "<pre id=out></pre><script>"
        "const out = document.getElementById('out');"
        "fetch('" + s + "').then(r => r.text()).then(t => out.textContent += t, e => out.textContent += 'refused ');"
        "const x = new XMLHttpRequest(); try { x.open('GET', '" + s + "', false); x.send();"
        " out.textContent += x.responseText; } catch (e) { out.textContent += 'refused '; }"
        "</script></body></html>";
    put("leak.html", page);
    put("inside.html", "<p>INSIDEMARKER</p>");
    const std::string ws = workspace().string();
    const std::vector<Json> targets = {{{"html_path", "leak.html"}}, {{"url", "file://" + ws + "/leak.html"}}};
    for (const auto& target : targets) {
        auto dom = browse("headless_browser_dump_dom", target);
        ASSERT_TRUE(dom.has_value()) << error_of(dom);
        EXPECT_EQ(dom->stdout_text.find("TOPSECRETMARKER"), std::string::npos) << dom->stdout_text;

        // A copy, so that the output name is added for the PDF run without changing the shared
        // target.
        Json args = target;
        args["output"] = "leak.pdf";
        auto pdf = browse("headless_browser_pdf", args);
        ASSERT_TRUE(pdf.has_value()) << error_of(pdf);
        const std::string text = shell("pdftotext '" + (workspace() / "leak.pdf").string() + "' -");
        // The control is checked in the PDF because printing includes the text of frames, while a
        // DOM dump holds just the iframe tag of the main document.
        EXPECT_NE(text.find("INSIDEMARKER"), std::string::npos) << text;
        EXPECT_EQ(text.find("TOPSECRETMARKER"), std::string::npos) << text;
    }
}

// Every request of the page goes through the network rules, loopback ones included.
TEST_F(RealBrowserTest, PagesObeyTheNetworkRules) {
    auto no_net = SessionPolicy::all();
    no_net.allow_net = false;
    ASSERT_TRUE(kernel_->session_create("offline", "offline", no_net).has_value());
    // Each load has its own path, so seen() tells which ones got through. The frame addresses the
    // same server and port, but as localhost.
    const std::string loads = "<img src='" + site_.url("/img") + "'><script src='" + site_.url("/js") +
                              "'></script><script>fetch('" + site_.url("/fetch") +
                              "').catch(() => {});</script><iframe src='http://localhost:" +
                              std::to_string(site_.port()) + "/by-name'></iframe>";
    put("p.html", "<html><body>" + loads + "</body></html>", "offline");
    put("p.html", "<html><body>" + loads + "</body></html>");

    // Opening a network page directly is an error for this session, whereas the workspace page
    // below still opens and merely loses its remote parts.
    EXPECT_EQ(error_of(browse("headless_browser_dump_dom", {{"url", site_.url("/page")}}, "offline")),
              "permission denied: session offline lacks capability allow_net");
    auto offline = browse("headless_browser_dump_dom", {{"html_path", "p.html"}}, "offline");
    ASSERT_TRUE(offline.has_value()) << error_of(offline);
    // Must be checked before the online run, because the list keeps growing and is never cleared.
    EXPECT_TRUE(site_.seen().empty()) << ::testing::PrintToString(site_.seen());

    // With allow_net, what the policy names is reached; "localhost" is not named, so never.
    auto online = browse("headless_browser_dump_dom", {{"html_path", "p.html"}});
    ASSERT_TRUE(online.has_value()) << error_of(online);
    const auto seen = site_.seen();
    // Only /js is demanded: a plain script tag holds up the parser until it is fetched, so its
    // request has been made by the time the page is dumped.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "/js"), seen.end()) << ::testing::PrintToString(seen);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "/by-name"), seen.end()) << ::testing::PrintToString(seen);
}

// Scenes are made by the real Blender once for the suite.
class RealBlenderTest : public AdapterKernelTest {
  protected:
    // Leaves scene_dir_ null when Blender is missing, which SetUp takes as the sign to skip. The
    // empty registry means that only the host's usual places are searched.
    static void SetUpTestSuite() {
        AdapterRegistry none;
        const auto blender = find_blender(none, HostPlaces::system());
        if (!blender) return;
        scene_dir_ = std::make_unique<TempDir>();
        shell("'" + blender->string() + "' -b --factory-startup --python-exit-code 1 --python '" HALVENOR_MAKE_SCENE
              "' -- '" + (scene_dir_->path() / "s.blend").string() + "' 64 48 1 >/dev/null 2>&1");
    }
    static void TearDownTestSuite() { scene_dir_.reset(); }

    void SetUp() override {
        AdapterKernelTest::SetUp();
        if (!scene_dir_)
            GTEST_SKIP() << "no Blender on this host: ./build.sh installs Debian's blender, which could not be "
                            "installed here";
        const std::string scene = read_file(scene_dir_->path() / "s.blend");
        // Blender's output and exit status were thrown away when the scene was made, so a failed
        // save is first noticed here.
        ASSERT_FALSE(scene.empty()) << "Blender could not save a scene";
        ASSERT_TRUE(kernel_->vfs_write("default", "scenes/s.blend", scene).has_value());
    }
    Result<AdapterRunResult> blend(const char* tool, Json args) {
        args["timeout_ms"] = kRunTimeoutMs;
        return run("default", tool, std::move(args));
    }

    // Static because googletest builds a new fixture object for each test, while the scene is made
    // once and then copied into each test's workspace.
    static inline std::unique_ptr<TempDir> scene_dir_;
};

TEST_F(RealBlenderTest, RendersWhereverTheOutputSays) {
    // Blender itself replaces # signs with the frame number, so frame 1 would turn frame_##.png
    // into frame_01.png. The file must nevertheless arrive under the name that was asked for, hash
    // signs included.
    for (const char* output : {"render.png", "renders/frame.png", "renders/deep/frame_##.png"}) {
        auto r = blend("headless_blender_render", {{"scene", "scenes/s.blend"}, {"output", output}, {"frame", 1}});
        ASSERT_TRUE(r.has_value()) << output << ": " << error_of(r);
        EXPECT_EQ(r->outputs, std::vector<std::string>{output});
        const auto png = decode_png(read_file(workspace() / output));
        ASSERT_TRUE(png.has_value()) << output;
        EXPECT_EQ(png->width, 64u);
        EXPECT_EQ(png->height, 48u);
    }
    // After three successful renders no run directory may be left behind.
    EXPECT_TRUE(runs_dir_empty());

    // A file that is no scene: Blender says why on standard output only, and the error carries it.
    ASSERT_TRUE(kernel_->vfs_write("default", "bad.blend", "not a scene").has_value());
    const auto bad = blend("headless_blender_render", {{"scene", "bad.blend"}});
    EXPECT_TRUE(error_of(bad).starts_with("adapter exited with status 1: ")) << error_of(bad);
    EXPECT_NE(error_of(bad).find("File format is not supported"), std::string::npos) << error_of(bad);
}

TEST_F(RealBlenderTest, PythonScripts) {
    ASSERT_TRUE(kernel_
                    ->vfs_write("default", "count.py",
                                "import bpy, os, sys\n"
                                "os.makedirs('out', exist_ok=True)\n"
                                "args = sys.argv[sys.argv.index('--') + 1:]\n"
                                "open('out/objects.txt', 'w').write(args[0] + ' ' + str(len(bpy.data.objects)))\n")
                    .has_value());
    // The args end up after "--" on Blender's command line, where the script looks for them. The 3
    // in the result also shows that the scene was open before the script ran.
    auto r = blend("headless_blender_python", {{"script", "count.py"},
                                               {"scene", "scenes/s.blend"},
                                               {"args", {"objects:"}},
                                               {"outputs", {"out/objects.txt"}}});
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(r->outputs, std::vector<std::string>{"out/objects.txt"});
    EXPECT_EQ(read_file(workspace() / "out" / "objects.txt"), "objects: 3");  // camera, cube, light

    // A script that raises fails the run, and the error names what went wrong.
    ASSERT_TRUE(kernel_->vfs_write("default", "bad.py", "raise ValueError('boom in script')\n").has_value());
    // Without a scene argument the script still runs, so the failure comes from its exception
    // alone.
    const auto bad = blend("headless_blender_python", {{"script", "bad.py"}});
    EXPECT_TRUE(error_of(bad).starts_with("adapter exited with status 1: ")) << error_of(bad);
    EXPECT_NE(error_of(bad).find("ValueError: boom in script"), std::string::npos) << error_of(bad);
}

// Blender has no proxy to go through, so no way out of its own network at all.
TEST_F(RealBlenderTest, ScriptsReachNoAddress) {
    if (!host_makes_private_networks()) GTEST_SKIP() << "this host makes no network namespace";
    Site site;
    // The script catches the connection error and writes a word either way, so the run succeeds
    // and net.txt tells which outcome it was.
    ASSERT_TRUE(kernel_
                    ->vfs_write("default", "net.py",
                                "import socket\n"
                                "try:\n"
                                "    s = socket.create_connection(('127.0.0.1', " + std::to_string(site.port()) +
                                    "), timeout=10)\n"
                                "    s.sendall(b'GET /from-blender HTTP/1.0\\r\\n\\r\\n')\n"
                                "    s.recv(100)\n"
                                "    r = 'reached'\n"
                                "except OSError:\n"
                                "    r = 'cut'\n"
                                "open('net.txt', 'w').write(r)\n")
                    .has_value());
    auto r = blend("headless_blender_python", {{"script", "net.py"}, {"outputs", {"net.txt"}}});
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(read_file(workspace() / "net.txt"), "cut");
    // The server's side of the same check: "cut" could also follow a request that was sent but got
    // no answer, and an empty list rules that out.
    EXPECT_TRUE(site.seen().empty()) << ::testing::PrintToString(site.seen());
}

}  // namespace
}  // namespace halvenor::adapters::testing
