// The adapters command: the run arguments it assembles, and list and run through the built
// program with a custom adapter from the data directory's adapters.json.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/adapters_command.h"
#include "run_binary.h"

namespace halvenor::cli::testing {
namespace {

namespace fs = std::filesystem;

// One run object is filled step by step, so a check also depends on the fields set before it. The
// tool name is not part of the arguments: with that alone the result is an empty object.
TEST(AdapterRunArguments, OptionsOverJson) {
    AdaptersCommand::Run run;
    run.tool = "t";
    EXPECT_EQ(json_compact(*adapter_run_arguments(run)), "{}");
    run.extra = {"a", "-b"};
    EXPECT_EQ(json_compact(*adapter_run_arguments(run)), R"({"args":["a","-b"]})");

    run.json = R"({"url": "from-json", "snapshot": false, "keep": 1})";
    run.url = "from-option";
    // Zero counts as given, so timeout_ms must still appear in the result.
    run.timeout_ms = 0;
    // Once these are cleared the args key disappears, instead of staying as an empty list.
    run.extra.clear();
    // The url option replaces the one in the JSON, while keep and the false snapshot pass through
    // because no option sets them. Keys come out sorted, not in the order given.
    EXPECT_EQ(json_compact(*adapter_run_arguments(run)),
              R"({"keep":1,"snapshot":false,"timeout_ms":0,"url":"from-option"})");
    run.snapshot = true;
    run.name = "n";
    run.output = "o";
    run.html_path = "h";
    run.scene = "s";
    run.script = "p";
    EXPECT_EQ(json_compact(*adapter_run_arguments(run)),
              R"({"html_path":"h","keep":1,"name":"n","output":"o","scene":"s","script":"p","snapshot":true,)"
              R"("timeout_ms":0,"url":"from-option"})");

    // Anything but an object goes on unchanged, without the options.
    run.json = R"([1, "x"])";
    EXPECT_EQ(json_compact(*adapter_run_arguments(run)), R"([1,"x"])");
    run.json = "{";
    auto bad = adapter_run_arguments(run);
    // Stops the test here on success, because calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::Json);
}

class AdaptersCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path tool = fs::path(home.path()) / "echoer.sh";
        {
            std::ofstream out(tool);
            // Prints its arguments with a comma after each, so a and b give "a,b,", and leaves
            // out.txt in the directory the variable names. The enclosing block closes the stream,
            // so the script is complete on disk before it is run.
            out << "#!/bin/sh\nprintf '%s,' \"$@\"\nprintf made > \"$HALVENOR_ADAPTER_CWD/out.txt\"\n";
        }
        ::chmod(tool.c_str(), 0755);
        std::ofstream cfg(fs::path(home.path()) / "adapters.json");
        // The path is pasted in unescaped, so it must not contain a quote or a backslash.
        cfg << R"({"custom": [{"name": "echoer", "binary": ")" << tool.string() << R"("}]})";
        tool_path = tool.string();
    }
    RunResult hv(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", home.path()});
        return run_halvenor(args);
    }
    TempDir home;
    std::string tool_path;
};

TEST_F(AdaptersCommandTest, List) {
    auto r = hv({"adapters", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The browser and Blender depend on the host; the custom adapter's entry is exact.
    const std::string custom =
        "  {\n    \"id\": \"custom:echoer\",\n    \"name\": \"Custom echoer\",\n"
        "    \"available\": true,\n    \"binary\": \"" +
        tool_path + "\",\n    \"tools\": [\n      \"headless_custom_run\"\n    ]\n  }\n]\n";
    // The browser comes first and the custom adapter last, which lets both ends be checked without
    // knowing what the host has installed in between.
    EXPECT_TRUE(r.out.starts_with("[\n  {\n    \"id\": \"browser\",\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with(custom)) << r.out;
    EXPECT_NE(r.out.find("\"id\": \"blender\""), std::string::npos);
}

TEST_F(AdaptersCommandTest, Run) {
    // What follows "--" becomes the tool's own arguments, and the script's stdout of "a,b,"
    // confirms that they arrived separately and in order.
    auto r = hv({"adapters", "run", "headless_custom_run", "--name", "echoer", "--json", R"({"outputs":["out.txt"]})",
                 "--", "a", "b"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Keys in declaration order; the duration varies.
    const std::string head =
        "{\n  \"adapter\": \"custom:echoer\",\n  \"tool\": \"headless_custom_run\",\n"
        "  \"binary\": \"" +
        tool_path +
        "\",\n  \"args\": [\n    \"a\",\n    \"b\"\n  ],\n"
        "  \"status\": 0,\n  \"stdout\": \"a,b,\",\n  \"stderr\": \"\",\n"
        "  \"outputs\": [\n    \"out.txt\"\n  ],\n  \"snapshot_id\": null,\n  \"duration_ms\": ";
    EXPECT_TRUE(r.out.starts_with(head)) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n}\n")) << r.out;
    // No session was named, so finding the file here shows that the adapter ran against the
    // workspace of the session called default.
    EXPECT_TRUE(fs::exists(fs::path(home.path()) / "sessions" / "default" / "workspace" / "out.txt"));

    // A failed run ends with status 1 and leaves stdout empty, so a caller reading JSON from it
    // never sees a partial record.
    auto missing = hv({"adapters", "run", "headless_custom_run", "--name", "nope"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "halvenor: not found: custom adapter nope\n");
    auto bad_json = hv({"adapters", "run", "headless_custom_run", "--json", "{"});
    EXPECT_EQ(bad_json.status, 1);
    EXPECT_TRUE(bad_json.err.starts_with("halvenor: ")) << bad_json.err;
}

}  // namespace
}  // namespace halvenor::cli::testing
