// Host binary discovery over temporary directories: the order of the search steps and of the
// names, overrides, candidates and the discovery report.
#include "adapters/discovery.h"
#include "support/adapter_fixture.h"

namespace halvenor::adapters::testing {
namespace {

fs::path program(const fs::path& p) { return write_program(p, "exit 0\n"); }

TEST(Discovery, FileTest) {
    TempDir t;
    const auto exe = program(t.path() / "tool");
    write_file(t.path() / "plain", "x");  // not executable
    fs::create_directory(t.path() / "dir");
    fs::create_symlink(exe, t.path() / "link");
    EXPECT_TRUE(is_program_file(exe));
    EXPECT_TRUE(is_program_file(t.path() / "link"));  // links are followed
    EXPECT_FALSE(is_program_file(t.path() / "plain"));
    EXPECT_FALSE(is_program_file(t.path() / "dir"));
    EXPECT_FALSE(is_program_file(t.path() / "missing"));
}

TEST(Discovery, FindInDirTriesEachNameWithAndWithoutExe) {
    TempDir t;
    program(t.path() / "chrome");
    program(t.path() / "msedge.exe");
    program(t.path() / "Tool.EXE");
    // Names in order, all tries of a name before the next: msedge (as msedge.exe) beats chrome.
    EXPECT_EQ(find_in_dir(t.path(), {"msedge", "chrome"}), t.path() / "msedge.exe");
    EXPECT_EQ(find_in_dir(t.path(), {"chrome", "msedge"}), t.path() / "chrome");
    // A name already ending in ".exe", any case, is tried once, unchanged.
    EXPECT_EQ(find_in_dir(t.path(), {"Tool.EXE"}), t.path() / "Tool.EXE");
    EXPECT_EQ(find_in_dir(t.path(), {"Tool"}), std::nullopt);  // Tool.exe does not exist
    EXPECT_EQ(find_in_dir(t.path(), {"absent"}), std::nullopt);
}

TEST(Discovery, BrowserSearchOrder) {
    TempDir t;
    const auto extra = t.path() / "extra", on_path = t.path() / "bin", place = t.path() / "place";
    program(extra / "chromium.exe");
    program(on_path / "chrome");
    program(place / "chrome");
    const auto pinned = program(t.path() / "pinned-browser");

    AdapterRegistry reg;
    HostPlaces host;
    host.path_env = "relative:" + on_path.string();
    host.browser_paths = {place / "chrome"};
    // Extra directories come before PATH.
    reg.extra_paths = {extra.string()};
    EXPECT_EQ(find_browser(reg, host), extra / "chromium.exe");
    // An existing override wins; a missing one is passed over.
    reg.overrides["browser"] = pinned.string();
    EXPECT_EQ(find_browser(reg, host), pinned);
    reg.overrides["browser"] = (t.path() / "gone").string();
    EXPECT_EQ(find_browser(reg, host), extra / "chromium.exe");
    // Then PATH (absolute entries only), then the install places.
    reg.extra_paths.clear();
    EXPECT_EQ(find_browser(reg, host), on_path / "chrome");
    host.path_env.reset();
    EXPECT_EQ(find_browser(reg, host), place / "chrome");
    host.browser_paths = {place / "nothing-here"};
    EXPECT_EQ(find_browser(reg, host), std::nullopt);
}

TEST(Discovery, CandidateWithoutExeIsAlsoFoundWithIt) {
    TempDir t;
    program(t.path() / "app.exe");
    HostPlaces host;
    EXPECT_EQ(find_binary({"none"}, std::nullopt, {}, {t.path() / "app"}, host), t.path() / "app.exe");
}

TEST(Discovery, BlenderInAVersionedDirectory) {
    TempDir t;
    HostPlaces host;
    host.blender_opt_dir = t.path();
    AdapterRegistry reg;
    EXPECT_EQ(find_blender(reg, host), std::nullopt);
    fs::create_directories(t.path() / "unrelated");
    program(t.path() / "blender-4.2" / "blender");
    EXPECT_EQ(find_blender(reg, host), t.path() / "blender-4.2" / "blender");
    // A fixed place comes first.
    const auto fixed = program(t.path() / "usr-bin" / "blender");
    host.blender_paths = {fixed};
    EXPECT_EQ(find_blender(reg, host), fixed);
}

TEST(Discovery, CustomBinary) {
    TempDir t;
    const auto abs = program(t.path() / "abs" / "conv");
    program(t.path() / "dir" / "magick");
    program(t.path() / "dir" / "sub\\tool");  // a backslash is part of the name here
    AdapterRegistry reg;
    reg.extra_paths = {(t.path() / "dir").string()};
    HostPlaces host;

    // An absolute binary is found without any directory search.
    EXPECT_EQ(find_custom_binary(reg, custom("c", abs.string()), host), abs);
    // binary, then candidates, in each directory.
    EXPECT_EQ(find_custom_binary(reg, custom("c", "convert", {"magick"}), host), t.path() / "dir" / "magick");
    EXPECT_EQ(find_custom_binary(reg, custom("c", "sub\\tool"), host), t.path() / "dir" / "sub\\tool");
    // An override that names a missing file is ignored; one that exists wins.
    reg.overrides["c"] = (t.path() / "missing").string();
    EXPECT_EQ(find_custom_binary(reg, custom("c", "convert", {"magick"}), host), t.path() / "dir" / "magick");
    reg.overrides["c"] = abs.string();
    EXPECT_EQ(find_custom_binary(reg, custom("c", "convert", {"magick"}), host), abs);
    EXPECT_EQ(find_custom_binary(reg, custom("other", "nothing"), host), std::nullopt);
}

TEST(Discovery, Report) {
    TempDir t;
    AdapterRegistry reg;
    auto empty = discover(reg, no_host_places());
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(json_compact(empty[0].to_value()),
              R"({"available":false,"binary":null,"id":"browser","name":"Headless Browser","tools":)"
              R"(["headless_browser_dump_dom","headless_browser_screenshot","headless_browser_pdf"]})");
    EXPECT_EQ(json_compact(empty[1].to_value()),
              R"({"available":false,"binary":null,"id":"blender","name":"Headless Blender","tools":)"
              R"(["headless_blender_render","headless_blender_python"]})");

    const auto blender = program(t.path() / "blender");
    reg.overrides["blender"] = blender.string();
    reg.custom = {custom("x", blender.string()), custom("x", "missing-program")};
    reg.settings.blender_enabled = false;  // a disabled adapter is still reported
    auto list = discover(reg, no_host_places());
    ASSERT_EQ(list.size(), 4u);
    EXPECT_TRUE(list[1].available);
    EXPECT_EQ(list[1].binary, blender.string());
    EXPECT_EQ(list[2].id, "custom:x");
    EXPECT_EQ(list[2].name, "Custom x");
    EXPECT_TRUE(list[2].available);
    EXPECT_EQ(list[2].tools, std::vector<std::string>{"headless_custom_run"});
    EXPECT_EQ(list[3].id, "custom:x");
    EXPECT_FALSE(list[3].available);
}

}  // namespace
}  // namespace halvenor::adapters::testing
