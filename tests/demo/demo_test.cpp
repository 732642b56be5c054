/*
 * Runs the demo script against a kernel in a temporary directory and compares the printed lines
 * with fixed text. Timings, ids and clock readings differ from run to run, so mask first turns
 * them into letters, and kBody and kClosing are written in that masked form. A test builds a
 * config, boots a kernel from it and passes that to run_demo, which gives back both the result and
 * the text, even when the script stops early.
 */
#include "demo/demo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "kernel/kernel.h"
#include "platform/runtime.h"
#include "platform/uuid.h"
#include "wasm/runtime.h"

namespace halvenor::demo {
namespace {

namespace fs = std::filesystem;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Replaces each run of digits that directly follows `before` (or, with an empty `before`, that is
// directly followed by `after`) by `with`.
std::string mask_digits(const std::string& text, const std::string& before, const std::string& after,
                        const std::string& with) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // Only the first digit of a run may match, so a run is replaced as a whole or copied digit
        // by digit.
        const bool at_run = is_digit(text[i]) && (i == 0 || !is_digit(text[i - 1]));
        std::size_t end = i;
        while (end < text.size() && is_digit(text[end])) ++end;
        // Looked for at the end of the output, which already holds everything up to i. With before
        // set to fuel=, the text fuel=123 becomes fuel=F.
        const bool before_ok = before.empty() || (out.size() >= before.size() && out.ends_with(before));
        const bool after_ok = after.empty() || text.compare(end, after.size(), after) == 0;
        if (at_run && before_ok && after_ok) {
            out += with;
            i = end;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Timings, snapshot ids and clock readings vary; everything else is fixed.
std::string mask(std::string text) {
    // The unit after the digits selects them here, so counts such as files=1 stay and are
    // compared.
    text = mask_digits(text, "", " \u00b5s", "N");
    text = mask_digits(text, "", " ms", "N");
    for (const char* key : {"\"created_ms\":", "\"updated_ms\":"}) text = mask_digits(text, key, "", "T");
    text = mask_digits(text, "fuel=", "", "F");
    text = mask_digits(text, "_us=", "", "N");
    text = mask_digits(text, "_ms=", "", "N");
    // snap-<ms>-<8 hex>
    for (std::size_t at = text.find("snap-"); at != std::string::npos; at = text.find("snap-", at + 4)) {
        std::size_t end = at + 5;
        while (end < text.size() && is_digit(text[end])) ++end;
        // The 9 covers the hyphen and the eight characters after it: in snap-1700-1a2b3c4d the
        // digits end at offset 9, and 18 characters are replaced. The search then resumes 4
        // further on, just past SNAP.
        if (end + 9 <= text.size() && text[end] == '-') text.replace(at, end + 9 - at, "SNAP");
    }
    return text;
}

std::string host_name() {
    // Zeroed and passed one byte short, so the name is terminated even if it is cut.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// The numbers left unmasked are real expectations: 24 bytes are hello agents (12), a newline and
// second line (11), and 42 is 19 + 23.
const std::string kBody =
    "boot: N \u00b5s (N ms)\n"
    "vfs write+append: N \u00b5s  content=\"hello agents\\nsecond line\"\n"
    "snapshot 'SNAP' : N \u00b5s  files=1 bytes=24\n"
    "snapshot diff entries: 2\n"
    "rollback: N \u00b5s  restored=\"hello agents\\nsecond line\"\n"
    "wasm add(19,23): N \u00b5s  result=Some(\"I32(42)\") fuel=F\n"
    "wasm wasi hello: N \u00b5s  stdout=\"hello from halvenor wasm\"\n"
    "scheduler 3 tasks (deps+priority): N ms\n"
    "shared memory set/get: N \u00b5s  value={\"ready\":true}\n"
    "pubsub event: topic=memory.coord payload={\"entry\":{\"created_ms\":T,\"expires_ms\":null,\"key\":\"plan\","
    "\"namespace\":\"coord\",\"tags\":[],\"updated_ms\":T,\"value\":{\"owner\":\"agent-b\"}},\"key\":\"plan\","
    "\"op\":\"set\"}\n";

const std::string kClosing =
    "\n"
    "Measured performance\n"
    "--------------------\n"
    "boot_us=N\nboot_ms=N\nvfs_write_us=N\nsnapshot_us=N\nrollback_us=N\nwasm_add_us=N\nwasm_hello_us=N\n"
    "scheduler_ms=N\nmemory_us=N\n";

class Demo : public ::testing::Test {
  protected:
    Demo() : dir(fs::temp_directory_path() / ("halvenor-demo-" + platform::uuid_v4())) {}
    ~Demo() override {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::shared_ptr<kernel::Kernel> boot(KernelConfig cfg) {
        auto k = rt.block_on(kernel::Kernel::open(std::move(cfg)));
        EXPECT_TRUE(k) << (k ? "" : k.error().text());
        return k ? *k : nullptr;
    }
    KernelConfig config() {
        auto cfg = KernelConfig::make(dir);
        cfg.memory_only = true;
        return cfg;
    }
    Result<DemoTimings> run_demo(std::shared_ptr<kernel::Kernel> k, bool interactive, std::string& out,
                                 std::string input = "") {
        std::ostringstream o;
        std::istringstream in(input);
        auto r = rt.block_on(run(std::move(k), interactive, o, in));
        // Taken before the result is returned, whatever it is, since tests of failing scripts
        // check the lines that were still printed.
        out = o.str();
        return r;
    }

    fs::path dir;
    platform::Runtime rt{4};
};

TEST_F(Demo, FreshDirectoryPrintsTheFixedLines) {
    auto k = boot(config());
    std::string out;
    auto t = run_demo(k, false, out);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(mask(out),
              "Halvenor v1 demo\n================\n" + kBody + "native hostname: " + host_name() + "\n" + kClosing);
    EXPECT_EQ(t->boot_us, k->boot_us());
    EXPECT_EQ(t->boot_ms, k->boot_ms());
    // Masking hid the figures, so the raw text is checked too: the printed boot time has to be the
    // one returned.
    EXPECT_NE(out.find("boot_us=" + std::to_string(t->boot_us) + "\n"), std::string::npos);

    // What the script leaves behind.
    EXPECT_EQ(*k->vfs_read("demo", "notes/hello.txt"), "hello agents\nsecond line");
    EXPECT_FALSE(k->vfs_read("demo", "notes/tmp.txt"));
    EXPECT_EQ(*k->vfs_read("agent-a", "plan.txt"), "from agent-a");
    EXPECT_TRUE(k->memory_get("agent-b", "coord", "plan"));

    // A second run in the same kernel fails at once: the agent sessions already exist.
    std::string again;
    auto second = run_demo(k, false, again);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "conflict: session agent-a already exists");
    EXPECT_EQ(again.find("Measured performance"), std::string::npos);
}

TEST_F(Demo, SecondRunInTheSameDirectoryPrintsTheSameLines) {
    std::string first, second;
    {
        auto k = boot(config());
        ASSERT_TRUE(run_demo(k, false, first));
    }
    // The block above has let go of the first kernel handle before this one opens the same
    // directory.
    auto k = boot(config());
    ASSERT_TRUE(run_demo(k, false, second));
    EXPECT_EQ(mask(first), mask(second));
    auto snaps = k->snapshot_list("demo");
    ASSERT_TRUE(snaps);
    // One snapshot per run: the second kernel still finds the first one's, although the config
    // sets memory_only.
    EXPECT_EQ(snaps->size(), 2u);
}

TEST_F(Demo, InteractivePromptsAndGoesOnAtEndOfInput) {
    for (const std::string input : {"", "\n", "typed line\nmore\n"}) {
        auto k = boot(config());
        std::string out;
        ASSERT_TRUE(run_demo(k, true, out, input));
        // No line break follows the prompt in the output, so boot: comes right after the dots. End
        // of input, an empty line and a typed line all let the script go on.
        EXPECT_TRUE(
            out.starts_with("Halvenor v1 demo\n================\n"
                            "Press Enter to start the automated micro-benchmark...boot: "))
            << out;
        // A compile still running could put files back during the removal, which is there to give
        // the next input a fresh directory.
        k->wasm().wait_for_compiles();  // they write under dir
        fs::remove_all(dir);
    }
}

TEST_F(Demo, AFailingStepEndsTheScriptWithItsError) {
    auto cfg = config();
    // hostname is the step right after the lines of kBody, so leaving it off the list stops the
    // script at a known place.
    cfg.native.allowed_commands = {"echo"};
    auto k = boot(cfg);
    std::string out;
    auto t = run_demo(k, false, out);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "policy violation: command 'hostname' is not on the allowlist");
    // The lines of the steps before stay; nothing after them is printed.
    EXPECT_EQ(mask(out), "Halvenor v1 demo\n================\n" + kBody);
}

}  // namespace
}  // namespace halvenor::demo
