/*
 * Tests how the kernel creates, finds, lists and gates sessions, and how a session id becomes a
 * directory name. Apart from the name table, the tests boot a kernel through the fixture and call
 * its operations directly, checking both the returned value and the exact error text. Each test
 * boots its own kernel, so the default session made at boot is present from the start and counts
 * in lists.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/kernel_fixture.h"
#include "vfs/workspace.h"

namespace halvenor::kernel {
namespace {

using testing::KernelTest;

TEST(SessionDirName, ReplacesEveryOtherCharacterOnce) {
    // Letters, digits, '-' and '_' stay, and any other character gives one '_' however many bytes
    // it takes. The literal before "1" is split because a hex escape takes in every hex digit that
    // follows, so \xa9 and 1 would merge.
    const std::pair<std::string, std::string> cases[] = {
        {"default", "default"},
        {"a/b:c", "a_b_c"},
        {"x.y", "x_y"},
        {"A-z_9", "A-z_9"},
        {"\xc3\xa9"
         "1",
         "_1"},                 // a two-byte letter becomes one '_'
        {"\xe2\x82\xac", "_"},  // three bytes
        {"\xf0\x9f\x98\x80"
         "x",
         "_x"},  // four bytes
        {"..", "__"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(session_dir_name(id), name) << id;
}

class Sessions : public KernelTest {};

TEST_F(Sessions, BootEnsuresDefaultWithAllCapabilities) {
    auto k = boot();
    auto s = k->session("default");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "default");
    EXPECT_EQ(s->policy, SessionPolicy::all());
    // Boot must leave the directories on disk, not just the session in memory.
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "home/sessions/default/workspace"));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "home/sessions/default/blobs"));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "home/sessions/default/snapshots"));
}

TEST_F(Sessions, CreateListConflict) {
    auto k = boot();
    // With no id given the kernel makes one of 36 characters, the length of a UUID in text form,
    // and the two must differ.
    auto a = k->session_create(std::nullopt, "one", {});
    auto b = k->session_create(std::nullopt, "two", {});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id.size(), 36u);
    EXPECT_NE(a->id, b->id);
    ASSERT_TRUE(k->session_create("alpha", "x", {}));
    // The refused call passes another name and policy, so the check on the name below shows that a
    // conflict leaves the first session untouched.
    auto again = k->session_create("alpha", "y", SessionPolicy::all());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "conflict: session alpha already exists");
    EXPECT_EQ(k->session("alpha")->name, "x");

    // Ids that differ only in case are two sessions.
    ASSERT_TRUE(k->session_create("b", "b", {}));
    ASSERT_TRUE(k->session_create("B", "B", {}));
    std::vector<std::string> ids;
    for (const auto& info : k->session_list()) ids.push_back(info.id);
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(ids, sorted);
    EXPECT_EQ(ids.size(), 6u);  // default, two random, alpha, b, B
    // The order is by byte value, not alphabetical: 'B' is 0x42 and 'a' is 0x61, so B comes before
    // alpha.
    EXPECT_LT(std::find(ids.begin(), ids.end(), "B"), std::find(ids.begin(), ids.end(), "alpha"));
}

TEST_F(Sessions, EmptyIdRefused) {
    auto k = boot();
    // An empty string is an id that was given, unlike nullopt, which asks for a generated one.
    auto r = k->session_create(std::string(), "n", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
}

TEST_F(Sessions, IdsThatCleanAlikeNeverShareADirectory) {
    auto k = boot();
    ASSERT_TRUE(k->session_create("x.y", "first", {}));
    // Both ids map to the directory x_y. The second creation has to fail, or two sessions would
    // share files, and the failed id must not be found afterwards.
    auto other = k->session_create("x_y", "second", {});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "conflict: session directory x_y belongs to session x.y");
    EXPECT_FALSE(k->session("x_y"));
}

TEST_F(Sessions, GetOrCreateKeepsExistingNameAndPolicy) {
    auto k = boot();
    SessionPolicy ro;
    ro.vfs_read = true;
    ASSERT_TRUE(k->session_create("r", "reader", ro));
    // An existing session comes back as it was made; the full policy that a new one receives must
    // not widen the read-only one.
    auto info = k->session_get_or_create("r");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "reader");
    EXPECT_EQ(info->caps, ro);
    // An unknown id is created on the spot, with the id as its name and every capability.
    auto fresh = k->session_get_or_create("new");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->name, "new");
    EXPECT_EQ(fresh->caps, SessionPolicy::all());
    EXPECT_EQ(fresh->workspace, (dir_.path() / "home/sessions/new/workspace").string());
}

TEST_F(Sessions, GateLooksUpThenTestsOneFlag) {
    auto k = boot();
    SessionPolicy p = SessionPolicy::all();
    p.allow_exec = false;
    ASSERT_TRUE(k->session_create("limited", "l", p));
    // The lookup comes first, so an unknown session reports "not found" and not a missing
    // capability.
    auto missing = k->gate("nobody", Capability::AllowExec);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "not found: session nobody");
    auto denied = k->gate("limited", Capability::AllowExec);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().text(), "permission denied: session limited lacks capability allow_exec");
    EXPECT_TRUE(k->gate("limited", Capability::VfsWrite));
    // Every flag's name, in order.
    const char* names[] = {"vfs_read",   "vfs_write",      "allow_net",    "allow_exec",
                           "allow_wasm", "allow_snapshot", "allow_memory", "allow_adapters"};
    // The cast ties this table to the enum's numbering: 0 is vfs_read, 3 is allow_exec. A flag
    // added or moved in the enum needs the same change here and in the bound of 8.
    for (int i = 0; i < 8; ++i) EXPECT_STREQ(capability_name(static_cast<Capability>(i)), names[i]);
}

TEST_F(Sessions, ConcurrentCreationsOfOneIdRegisterExactlyOne) {
    auto k = boot();
    // Atomic because all eight threads add to them.
    std::atomic<int> ok = 0, conflicts = 0;
    std::vector<std::thread> threads;
    // The index is captured by value, since the loop changes it while earlier threads are still
    // running.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Any other kind of error is counted nowhere, so totals of 1 and 7 also show that each
            // loser got a conflict.
            auto r = k->session_create("race", "n" + std::to_string(i), {});
            if (r)
                ++ok;
            else if (r.error().kind() == ErrorKind::Conflict)
                ++conflicts;
        });
    // The counters are read after every thread has ended, which makes the totals final.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(conflicts.load(), 7);
}

}  // namespace
}  // namespace halvenor::kernel
