/*
 * Exercises file access below an open directory descriptor, along with tree walks, a directory
 * descriptor kept across calls and closes that can be put off. The parameterised tests build one
 * tree of files and links and run the same cases twice, with and without the forced fallback, so
 * both ways of opening must give the same results. The remaining tests make a temporary directory
 * or descriptors of their own. Failures come back as negative errno values, which the tests
 * compare directly or turn into names.
 */
#include "platform/confined.h"
#include "platform/held_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// base/outside/secret.txt lies outside; base/root is the confined directory.
class Confined : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // Comes first, so that the opens of this test already use the chosen way.
        force_open_fallback(GetParam());
        write_file(outside() / "secret.txt", "secret");
        write_file(root() / "file.txt", "inside");
        write_file(root() / "sub" / "inner.txt", "inner");
        // Each link stands for one case: abs is absolute although its target lies inside, inlink
        // and up stay inside, escape leads out, dangle has no target and loop names itself.
        fs::create_symlink(root() / "file.txt", root() / "abs");
        fs::create_symlink("sub/inner.txt", root() / "inlink");
        fs::create_symlink("../file.txt", root() / "sub" / "up");
        fs::create_symlink("../outside", root() / "escape");
        fs::create_symlink("missing.txt", root() / "dangle");
        fs::create_symlink("loop", root() / "loop");
        // A hard link needs both names on one file system, which holds here because both lie in
        // the same temporary directory.
        fs::create_hard_link(outside() / "secret.txt", root() / "hard");
        rootfd_ = Fd(open_dir_path(root().string()));
        ASSERT_TRUE(rootfd_.ok());
    }
    // The switch outlives the fixture object, so it is turned off again for the tests that follow.
    void TearDown() override { force_open_fallback(false); }

    fs::path outside() const { return dir_.path() / "outside"; }
    fs::path root() const { return dir_.path() / "root"; }

    // The content read, or the errno text of the refusal.
    std::string read(const std::string& rel, Links links) {
        Fd fd(open_beneath(rootfd_.get(), rel, O_RDONLY | O_NONBLOCK, links));
        // A refused open leaves the negated errno in the Fd, hence the minus sign: -18 gives
        // "errno EXDEV".
        if (!fd.ok()) return std::string("errno ") + strerrorname_np(-fd.get());
        std::string out;
        EXPECT_EQ(read_all(fd.get(), out), 0);
        return out;
    }

    // Opens with O_CREAT and O_TRUNC, which would do harm through a link: one could make a file
    // elsewhere, the other empty an existing one. Links::None is therefore fixed here and not a
    // parameter.
    std::string create(const std::string& rel) {
        Fd fd(open_beneath(rootfd_.get(), rel, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, Links::None, 0644));
        if (!fd.ok()) return std::string("errno ") + strerrorname_np(-fd.get());
        EXPECT_EQ(write_all(fd.get(), "new"), 0);
        return "written";
    }

    TempDir dir_;
    Fd rootfd_;
};

TEST_P(Confined, LinkCases) {
    struct Case {
        const char* rel;
        Links links;
        const char* want;
    };
    // EXDEV marks a path that would leave the root, ELOOP a link where none is allowed or a circle
    // of links. ".." is no error in itself: sub/../file.txt climbs back to the root and opens in
    // both modes, while sub/../../outside goes one level above it. The hard link opens because
    // there is no link to resolve, just a second name for the same file.
    const Case cases[] = {
        {"file.txt", Links::FollowBeneath, "inside"},
        {"sub/../file.txt", Links::FollowBeneath, "inside"},
        {"./sub//inner.txt", Links::FollowBeneath, "inner"},
        {"inlink", Links::FollowBeneath, "inner"},        // a link that stays inside
        {"sub/up", Links::FollowBeneath, "inside"},       // ... through ".."
        {"abs", Links::FollowBeneath, "errno EXDEV"},     // absolute, even to a file inside
        {"escape/secret.txt", Links::FollowBeneath, "errno EXDEV"},
        {"../outside/secret.txt", Links::FollowBeneath, "errno EXDEV"},
        {"sub/../../outside/secret.txt", Links::FollowBeneath, "errno EXDEV"},
        {"/etc/passwd", Links::FollowBeneath, "errno EXDEV"},
        {"dangle", Links::FollowBeneath, "errno ENOENT"},
        {"loop", Links::FollowBeneath, "errno ELOOP"},
        {"file.txt/x", Links::FollowBeneath, "errno ENOTDIR"},
        {"hard", Links::FollowBeneath, "secret"},  // a hard link is the file itself
        {"inlink", Links::None, "errno ELOOP"},
        {"sub/up", Links::None, "errno ELOOP"},
        {"escape/secret.txt", Links::None, "errno ELOOP"},
        {"sub/../file.txt", Links::None, "inside"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.rel, c.links), c.want) << c.rel << (c.links == Links::None ? " (no links)" : "");
}

TEST_P(Confined, WritesNeverGoThroughALink) {
    const struct {
        const char* rel;
        const char* want;
    } cases[] = {
        {"sub/new.txt", "written"},
        {"inlink", "errno ELOOP"},  // a link as the last component
        {"dangle", "errno ELOOP"},
        {"escape/new.txt", "errno ELOOP"},
        {"../outside/new.txt", "errno EXDEV"},
    };
    for (const auto& c : cases) EXPECT_EQ(create(c.rel), c.want) << c.rel;
    // The error codes alone would not prove it: a write through inlink would have emptied
    // inner.txt, and one through dangle would have created missing.txt.
    EXPECT_EQ(read_file(root() / "sub" / "inner.txt"), "inner");
    EXPECT_FALSE(fs::exists(root() / "missing.txt"));
    EXPECT_FALSE(fs::exists(outside() / "new.txt"));
}

TEST_P(Confined, AtomicWriteReplacesLinksInsteadOfWritingThroughThem) {
    // The write replaces the directory entry and does not touch the file it referred to. hard
    // shared its file with outside/secret.txt, so writing in place would have changed the content
    // outside the root.
    for (const char* name : {"hard", "inlink", "escape"}) ASSERT_EQ(write_atomic_at(rootfd_.get(), name, "mine"), 0);
    EXPECT_EQ(read_file(outside() / "secret.txt"), "secret");
    EXPECT_EQ(read_file(root() / "sub" / "inner.txt"), "inner");
    for (const char* name : {"hard", "inlink", "escape"}) {
        // Even escape, a link to a directory, ends up as a regular file with the new content.
        EXPECT_FALSE(fs::is_symlink(root() / name)) << name;
        EXPECT_EQ(read_file(root() / name), "mine") << name;
    }
}

// false leaves the normal way of opening in use and true forces the fallback; the suffix shows
// which of the two failed.
INSTANTIATE_TEST_SUITE_P(Openat2AndFallback, Confined, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fallback" : "openat2"; });

TEST(ConfinedFiles, TemporaryNamesFitBesideTheLongestName) {
    TempDir dir;
    Fd fd(open_dir_path(dir.path().string()));
    // NAME_MAX is the longest name a directory entry may have. A temporary name made by adding a
    // suffix to the target's would exceed it, so temp_name() does not depend on the target and
    // stays under 40 characters.
    const std::string longest(NAME_MAX, 'n');
    ASSERT_EQ(write_atomic_at(fd.get(), longest, "x"), 0);
    EXPECT_EQ(read_file(dir.path() / longest), "x");
    const std::string tmp = temp_name();
    EXPECT_TRUE(is_temp_name(tmp));
    EXPECT_LT(tmp.size(), 40u);
    EXPECT_TRUE(tmp.ends_with(".halvenor-tmp"));
    EXPECT_FALSE(is_temp_name("notes.halvenor-tmp"));  // a user's file of that suffix is not ours
}

TEST(ConfinedFiles, ABatchLeavesOutWhatItsFillFoundMissingAndGoesOn) {
    TempDir dir;
    Fd fd(open_dir_path(dir.path().string()));
    // Builds the callback for one entry: with rc 0 it writes the bytes to the descriptor it is
    // given, otherwise it writes nothing and returns rc. The view stays valid because the callers
    // pass string literals.
    const auto fill = [](int rc, std::string_view bytes) {
        return [rc, bytes](int out, std::string&) { return rc == 0 ? write_all(out, bytes) : rc; };
    };
    // The middle entry returns kLeftOut. That is not a failure of the batch: the result is still 0
    // and "c", which comes after it, is written.
    ASSERT_EQ(write_atomic_batch({{fd.get(), "a", {}, -1, fill(0, "one")},
                                  {fd.get(), "gone", {}, -1, fill(kLeftOut, "")},
                                  {fd.get(), "c", {}, -1, fill(0, "three")}}),
              0);
    EXPECT_EQ(read_file(dir.path() / "a"), "one");
    EXPECT_EQ(read_file(dir.path() / "c"), "three");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"a", "c"}));  // no file, and no temporary one, for "gone"
}

TEST(ConfinedFiles, StaleTemporaryFilesOfOurNamingGo) {
    TempDir dir;
    const std::string ours = temp_name(), fresh = temp_name();
    write_file(dir.path() / ours, "old");
    write_file(dir.path() / fresh, "live");
    write_file(dir.path() / "user.halvenor-tmp", "keep");
    // The access time is left alone and the modification time set to 1000 s after the epoch, in
    // 1970, which is old by any age limit.
    const timespec old[2] = {{0, UTIME_OMIT}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / ours).c_str(), old, 0), 0);
    Fd fd(open_dir_path(dir.path().string()));
    // Only the first file has both a name from temp_name() and an old time. fresh has such a name
    // but is new, as the file of a write still going on would be, and must stay.
    remove_stale_temps(fd.get());
    EXPECT_FALSE(fs::exists(dir.path() / ours));
    EXPECT_TRUE(fs::exists(dir.path() / fresh));
    EXPECT_TRUE(fs::exists(dir.path() / "user.halvenor-tmp"));
}

TEST(ConfinedFiles, ReadAllRefusesWhatExceedsItsCapWithoutReservingIt) {
    TempDir dir;
    const fs::path sparse = dir.path() / "sparse";
    write_file(sparse, "");
    // Sets the length to 1 TiB without writing data, so the file costs next to no disk space.
    fs::resize_file(sparse, 1ull << 40);
    Fd fd(::open(sparse.c_str(), O_RDONLY | O_CLOEXEC));
    std::string out;
    EXPECT_EQ(read_all(fd.get(), out), -EFBIG);
    // The capacity shows that the refusal came before the buffer was grown: reserving by the
    // file's size would have asked for 1 TiB.
    EXPECT_EQ(out.capacity() < (1u << 20), true);
}

// The size given is what fstat said a moment ago: the file may have grown or shrunk since, and
// every byte it holds now is read, within the cap.
TEST(ConfinedFiles, ReadAllSizedReadsWhatTheFileHoldsNow) {
    TempDir dir;
    const fs::path file = dir.path() / "f";
    const std::string content(70000, 'x');  // more than one chunk
    write_file(file, content);
    struct Case {
        std::uint64_t size, cap;
        int rc;
    };
    // The size is a hint, the cap a limit on both the hint and the bytes read. With 70001 against
    // 70000 the hint alone is refused, although the real 70000 bytes would just fit. With 10
    // against 50000 the hint passes, and the excess is noticed while reading.
    for (const Case& c : std::vector<Case>{{70000, 1 << 20, 0},
                                           {10, 1 << 20, 0},       // it grew since
                                           {0, 1 << 20, 0},
                                           {90000, 1 << 20, 0},    // it shrank since
                                           {70001, 70000, -EFBIG}, // refused before reading
                                           {10, 50000, -EFBIG}}) { // grew past the cap
        // Opened anew for each case, so that reading starts at offset 0 again.
        Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        std::string out;
        EXPECT_EQ(read_all_sized(fd.get(), out, c.size, c.cap), c.rc) << c.size;
        // After a refusal the content of out is left open; callers should not rely on it.
        if (c.rc == 0) {
            EXPECT_EQ(out, content) << c.size;
        }
    }
}

TEST(ConfinedFiles, WalkReportsLinksWithoutEnteringThem) {
    TempDir dir;
    write_file(dir.path() / "a" / "b.txt", "b");
    fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
    Fd fd(open_dir_path(dir.path().string()));
    std::set<std::string> seen;
    walk_tree(fd.get(), [&](const WalkItem& item) {
        // The "@" marks a link by the mode the walk reports, which is that of the link and not of
        // its target. Had the walk gone into it, a name such as link/b.txt would appear in the
        // set.
        seen.insert(item.rel + (S_ISLNK(item.st.st_mode) ? "@" : ""));
        return true;
    });
    EXPECT_EQ(seen, (std::set<std::string>{"a", "a/b.txt", "link@"}));
}

TEST(ConfinedFiles, ParallelWalkSeesWhatTheWalkSeesAndTellsEmptyDirectories) {
    TempDir dir;
    // More subtrees than the top levels share out, at several depths, so both phases of the
    // parallel walk meet files, links and empty directories.
    for (int i = 0; i < 40; ++i) write_file(dir.path() / ("t" + std::to_string(i)) / "s" / "f.txt", "x");
    // The empty directory lies six levels down, and its parents hold something, so they must not
    // be reported as empty themselves.
    fs::create_directories(dir.path() / "t3" / "s" / "a" / "b" / "c" / "empty");
    fs::create_directories(dir.path() / "top-empty");
    fs::create_directory_symlink(dir.path() / "t1", dir.path() / "t2" / "link");
    Fd fd(open_dir_path(dir.path().string()));
    // The serial walk supplies the expected set, so the parallel one is measured against it and
    // not against a list kept by hand.
    std::set<std::string> serial;
    walk_tree(fd.get(), [&](const WalkItem& item) {
        serial.insert(item.rel + (S_ISLNK(item.st.st_mode) ? "@" : ""));
        return true;
    });
    for (unsigned threads : {1u, 4u}) {
        // The callback runs on several threads at once, and the sets it fills have no locking of
        // their own.
        std::mutex mutex;
        std::set<std::string> parallel, empty;
        std::set<unsigned> workers;
        walk_tree_parallel(fd.get(), threads, [&](unsigned worker, const WalkItem& item) {
            std::lock_guard lock(mutex);
            // Worker numbers start at 0 and stay below the thread count, so a caller can index
            // per-worker storage with them.
            EXPECT_LT(worker, threads);
            workers.insert(worker);
            parallel.insert(item.rel + (S_ISLNK(item.st.st_mode) ? "@" : ""));
            if (item.empty) empty.insert(item.rel);
            return true;
        });
        EXPECT_EQ(parallel, serial) << threads;
        EXPECT_EQ(empty, (std::set<std::string>{"t3/s/a/b/c/empty", "top-empty"})) << threads;
    }
    // The counter is atomic because workers raise it concurrently. The fifth visit returns false,
    // which stops the walk and makes it return false as a whole.
    std::atomic<int> visited{0};
    EXPECT_FALSE(walk_tree_parallel(fd.get(), 4, [&](unsigned, const WalkItem&) { return ++visited < 5; }));
}

// The descriptor is kept, from the second use on, while the directory stays at its path, and opened
// again once it was moved, replaced by a link or removed (the caller asks again after its lookup
// failed).
TEST(HeldDir, KeptUntilTheDirectoryAtThePathChanges) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root);
    HeldDir held(root.string());
    // Inode numbers tell which directory a descriptor refers to, however it was reached; 0 stands
    // for a failed call.
    const auto ino = [](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
    };
    const auto ino_at = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto once = held.get();
    ASSERT_TRUE(once.fd);
    EXPECT_TRUE(once.fresh);
    const auto first = held.get();
    ASSERT_TRUE(first.fd);
    EXPECT_TRUE(first.fresh);
    // The descriptor of the first call is not the one kept: the second call opens another, and
    // from the third on that same one comes back with fresh false.
    EXPECT_NE(first.fd, once.fd);
    const auto again = held.get();
    EXPECT_EQ(again.fd, first.fd);
    EXPECT_FALSE(again.fresh);

    // Moved away, a new directory in its place.
    fs::rename(root, dir.path() / "old");
    fs::create_directories(root);
    const auto moved = held.get();
    ASSERT_TRUE(moved.fd);
    EXPECT_TRUE(moved.fresh);
    // The old directory still exists under another name, so a descriptor held on to blindly would
    // go on working, but in the wrong place.
    EXPECT_EQ(ino(moved.get()), ino_at(root));
    EXPECT_FALSE(held.get().fresh);

    // Removed, a link in its place: the held descriptor stays until a lookup below it fails (a
    // removed directory holds nothing), and the caller asks again.
    fs::create_directories(dir.path() / "a");
    fs::remove_all(root);
    fs::create_directory_symlink(dir.path() / "a", root);
    EXPECT_FALSE(held.get().fresh);
    // reopen opens the path again without relying on the held descriptor, and the next get() then
    // returns the directory the link points to.
    const auto linked = held.reopen();
    ASSERT_TRUE(linked.fd);
    EXPECT_EQ(ino(linked.get()), ino_at(dir.path() / "a"));
    EXPECT_EQ(ino(held.get().get()), ino_at(dir.path() / "a"));

    // The link pointed elsewhere, then removed.
    fs::create_directories(dir.path() / "b");
    fs::remove(root);
    fs::create_directory_symlink(dir.path() / "b", root);
    // Here get() notices the change by itself: directory a still exists, but the link at the path
    // now leads to b.
    const auto relinked = held.get();
    ASSERT_TRUE(relinked.fd);
    EXPECT_TRUE(relinked.fresh);
    EXPECT_EQ(ino(relinked.get()), ino_at(dir.path() / "b"));
    fs::remove(root);
    // Nothing is at the path any more, so the handle is empty and its get() yields the negative
    // errno in place of a descriptor.
    const auto gone = held.get();
    EXPECT_FALSE(gone.fd);
    EXPECT_EQ(gone.get(), -ENOENT);
    // A failed lookup is not remembered: once the directory is back, the next call opens it.
    fs::create_directories(root);
    EXPECT_TRUE(held.get().fd);
}

// Descriptors handed over close at once, except on a thread that holds a DeferredCloses: there they
// stay open until its close_all (or its end), and the outer holder is back once an inner one ends.
TEST(DeferredCloses, CloseOnlyWhenTheHolderSays) {
    const auto open_now = [] { return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); };
    // F_GETFD fails on a closed descriptor. Numbers are used again by later opens, so each check
    // that one is closed stands before the next open on the same thread.
    const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    Fd a = open_now();
    // The number is noted first, because the move below leaves a without its descriptor.
    const int plain = a.get();
    close_after_reply(std::move(a));
    EXPECT_FALSE(is_open(plain));

    DeferredCloses outer;
    Fd b = open_now();
    const int held = b.get();
    close_after_reply(std::move(b));
    EXPECT_TRUE(is_open(held));
    int inner_fd = -1;
    {
        // While inner exists it takes what this thread hands over. Its end closes c but not b,
        // which belongs to outer.
        DeferredCloses inner;
        Fd c = open_now();
        inner_fd = c.get();
        close_after_reply(std::move(c));
        EXPECT_TRUE(is_open(inner_fd));
    }
    EXPECT_FALSE(is_open(inner_fd));
    EXPECT_TRUE(is_open(held));
    // Handed over after inner has ended, d goes to outer again, so one close_all closes both b and
    // d.
    Fd d = open_now();
    const int later = d.get();
    close_after_reply(std::move(d));
    outer.close_all();
    EXPECT_FALSE(is_open(held));
    EXPECT_FALSE(is_open(later));
    // Another thread closes at once.
    std::thread([&] {
        // outer still exists at this point, but on the main thread; a holder has no effect on what
        // other threads hand over.
        Fd e = open_now();
        const int other = e.get();
        close_after_reply(std::move(e));
        EXPECT_FALSE(is_open(other));
    }).join();
}

}  // namespace
}  // namespace halvenor::platform
