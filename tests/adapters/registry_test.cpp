// The adapters configuration file: which texts are usable and what they decode to, and which
// candidate file the registry takes.
#include <cstdlib>

#include "adapters/registry.h"
#include "support/adapter_fixture.h"

namespace halvenor::adapters::testing {
namespace {

TEST(DecodeFileConfig, UsableAndUnusableTexts) {
    struct Case {
        const char* text;
        bool usable;
    };
    // An object may carry unknown keys, and the array form may stop early but not run past its
    // fields. A custom entry needs both name and binary. A repeated field is refused at the top
    // level and inside one custom entry, while repeats among the overrides or inside an ignored
    // value are accepted. A null passes for timeout_ms but not for a list or the overrides. Blanks
    // may surround the value; a second value or a byte order mark may not.
    const Case cases[] = {
        {"{}", true},
        {" \t\r\n{} \n", true},
        {"[]", true},
        {R"({"custom":[{"name":"a","binary":"b"}]})", true},
        {R"({"custom":[["a","b",[],[],null]]})", true},
        {R"({"custom":[{"name":"a","binary":"b","timeout_ms":null,"extra":{"x":[1]}}]})", true},
        {R"({"overrides":{"browser":"/x","browser":"/y"}})", true},
        {R"({"future_key":[1,2,3]})", true},
        {R"([{"browser":"/x"}])", true},
        {R"([{}, [], [], 4])", false},  // more elements than fields
        {R"({"custom":[{"name":"a"}]})", false},
        {R"({"custom":[{"binary":"b"}]})", false},
        {R"({"custom":[["a"]]})", false},
        {R"({"custom":[["a","b",[],[],null,1]]})", false},
        {R"({"custom":[{"name":"a","binary":"b","name":"c"}]})", false},
        {R"({"custom":[],"custom":[]})", false},
        // keys that only look like marks of a repeat, and repeats where they are allowed
        {R"({"\u0000custom":1,"custom":[{"name":"a","binary":"b","\u0000name":2}]})", true},
        {R"({"overrides":{"\u0000browser":"/x","browser":"/y"}})", true},
        {R"({"zz":{"name":1,"name":2},"zz":0,"custom":[{"name":"a","binary":"b"},{"name":"c","binary":"d"}]})",
         true},
        {R"({"custom":[{"name":"a","binary":"b"},{"name":"a","binary":"b","binary":"c"}]})", false},
        {R"({"extra_paths":null})", false},
        {R"({"overrides":null})", false},
        {R"({"custom":[{"name":"a","binary":"b","candidates":null}]})", false},
        {R"({"extra_paths":["a",1]})", false},
        {R"({"overrides":{"browser":5}})", false},
        {R"({"custom":[{"name":"a","binary":"b","timeout_ms":-1}]})", false},
        {R"({"custom":[{"name":"a","binary":"b","timeout_ms":1.5}]})", false},
        {"{} {}", false},
        {"{} x", false},
        {"\xEF\xBB\xBF{}", false},
        {"\"text\"", false},
        {"5", false},
        {"", false},
        {"{\"extra_paths\":[\"\xff\"]}", false},  // not UTF-8
    };
    // EXPECT_EQ lets the loop go on after a failing row, and the printed text tells which row it
    // was.
    for (const auto& c : cases) EXPECT_EQ(decode_file_config(c.text).has_value(), c.usable) << c.text;
}

TEST(DecodeFileConfig, Values) {
    auto cfg = decode_file_config(R"({
        "overrides": {"browser": "/first", "blender": "/b", "browser": "/later"},
        "custom": [{"name": "conv", "binary": "convert", "candidates": ["magick"], "allowed_flags": ["--w"],
                    "timeout_ms": 900},
                   ["conv", "/usr/bin/x", ["y"], ["*"], 5],
                   {"name": "bare", "binary": "b"}],
        "extra_paths": ["/opt/tools", "rel"]})");
    ASSERT_TRUE(cfg.has_value());
    // The last value of a repeated key wins, so /first is gone and /later stays. The map sorts its
    // keys, so the order in the text does not show here.
    EXPECT_EQ(cfg->overrides, (std::map<std::string, std::string>{{"blender", "/b"}, {"browser", "/later"}}));
    ASSERT_EQ(cfg->custom.size(), 3u);  // duplicates kept, in file order
    EXPECT_EQ(cfg->custom[0], (CustomAdapterConfig{"conv", "convert", {"magick"}, {"--w"}, 900}));
    // The array form of an entry is read by position: name, binary, candidates, allowed flags,
    // time-out.
    EXPECT_EQ(cfg->custom[1], (CustomAdapterConfig{"conv", "/usr/bin/x", {"y"}, {"*"}, 5}));
    // Fields left out become empty lists and an absent time-out, which stays distinct from a
    // time-out of 0.
    EXPECT_EQ(cfg->custom[2], (CustomAdapterConfig{"bare", "b", {}, {}, std::nullopt}));
    EXPECT_EQ(cfg->extra_paths, (std::vector<std::string>{"/opt/tools", "rel"}));

    // In the array form of the whole file the first element is the overrides; the fields after the
    // last element given stay empty.
    auto array_form = decode_file_config(R"([{"browser": "/x"}])");
    ASSERT_TRUE(array_form.has_value());
    EXPECT_EQ(array_form->overrides.at("browser"), "/x");
    EXPECT_TRUE(array_form->custom.empty());
    EXPECT_TRUE(array_form->extra_paths.empty());

    // A key that begins with NUL is an ordinary key.
    auto nul_key = decode_file_config(R"({"overrides":{"\u0000browser":"/x","browser":"/y"}})");
    ASSERT_TRUE(nul_key.has_value());
    // The length 8 counts the NUL and the seven letters of browser. Without it the string would
    // end at the NUL and the expected key would be empty.
    EXPECT_EQ(nul_key->overrides,
              (std::map<std::string, std::string>{{std::string("\0browser", 8), "/x"}, {"browser", "/y"}}));
}

// Sets or clears HALVENOR_ADAPTERS for one test.
class EnvVar {
  public:
    // A null pointer unsets the variable, while "" sets it to an empty value; the cases below need
    // both states. The environment belongs to the whole process, so two of these objects must not
    // be alive for different values at once.
    explicit EnvVar(const char* value) {
        if (value)
            ::setenv("HALVENOR_ADAPTERS", value, 1);
        else
            ::unsetenv("HALVENOR_ADAPTERS");
    }
    ~EnvVar() { ::unsetenv("HALVENOR_ADAPTERS"); }
};

TEST(RegistryLoad, CandidateFiles) {
    TempDir dir;
    const auto data_file = dir.path() / "adapters.json";
    const auto env_file = dir.path() / "env.json";
    write_file(data_file, R"({"extra_paths":["from-data-dir"]})");
    write_file(env_file, R"({"extra_paths":["from-env"]})");
    write_file(dir.path() / "broken.json", R"({"extra_paths":)");
    AdapterSettings settings;
    // An unusual value, so that finding 77 in the loaded registry shows that load passes on the
    // settings it was given.
    settings.timeout_ms = 77;

    struct Case {
        std::optional<std::string> env;
        const char* expected;  // the one extra path, or nothing for the empty configuration
    };
    // The file named by the variable is tried first. Whatever makes it unusable, be it a missing
    // file, broken JSON, an empty name or a directory, leads on to adapters.json in the data
    // directory and not to an error.
    const Case cases[] = {
        {std::nullopt, "from-data-dir"},
        {env_file.string(), "from-env"},
        {(dir.path() / "missing.json").string(), "from-data-dir"},
        {(dir.path() / "broken.json").string(), "from-data-dir"},
        {"", "from-data-dir"},
        {dir.path().string(), "from-data-dir"},  // a directory cannot be read as a file
    };
    for (const auto& c : cases) {
        // The object has to outlive the load call below; its destructor then clears the variable
        // before the next row sets it.
        EnvVar env(c.env ? c.env->c_str() : nullptr);
        auto r = AdapterRegistry::load(dir.path(), settings);
        // A fatal check, since the next line reads element 0.
        ASSERT_EQ(r.extra_paths.size(), 1u) << c.env.value_or("(unset)");
        EXPECT_EQ(r.extra_paths[0], c.expected) << c.env.value_or("(unset)");
        EXPECT_EQ(r.data_dir, dir.path());
        EXPECT_EQ(r.settings.timeout_ms, 77u);
    }

    // A usable but empty first file is taken: the second is never read.
    write_file(env_file, "{}");
    {
        // The inner block ends this setting before the last part of the test runs with the
        // variable unset.
        EnvVar env(env_file.c_str());
        EXPECT_TRUE(AdapterRegistry::load(dir.path(), settings).extra_paths.empty());
    }
    // No usable file at all: the empty configuration.
    write_file(data_file, "not json");
    EnvVar env(nullptr);
    auto r = AdapterRegistry::load(dir.path(), settings);
    EXPECT_TRUE(r.custom.empty() && r.extra_paths.empty() && r.overrides.empty());
    EXPECT_EQ(r.runs_dir(), dir.path() / "adapter-runs");
    // runs_dir() only names the directory; loading a registry does not create it.
    EXPECT_FALSE(fs::exists(r.runs_dir()));
}

}  // namespace
}  // namespace halvenor::adapters::testing
