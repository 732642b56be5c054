// Whole-database behaviour: a model check against std::map, crash injection at every write and
// sync, repair, open errors, isolation and poisoning.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include <vost/vost.h>

#include "db.h"
#include "support/crash_backend.h"
#include "support/mem_backend.h"
#include "tree_store/btree.h"
#include "tree_store/table_tree_base.h"

namespace vost {

using test::CrashBackend;
using test::CrashFile;
using test::MemFile;
using Model = std::map<std::string, std::string>;

namespace {

ByteString bs(const std::string& s) { return ByteString(s.begin(), s.end()); }
std::string str(const ByteString& b) { return std::string(b.begin(), b.end()); }

// Reads the whole table through a fresh read transaction, so it sees committed state and not the
// changes of an open writer. A table that does not exist counts as an empty model; another open
// error fails the test. The checks are EXPECT and not ASSERT because a fatal assertion can't be
// used in a function that returns a value.
Model scan(Database& db, const std::string& table = "t") {
    Model m;
    auto rtx = db.begin_read();
    EXPECT_TRUE(rtx) << rtx.error().message();
    auto t = rtx->open_table(table);
    if (!t) {
        EXPECT_EQ(t.error().kind(), TableError::Kind::DoesNotExist) << t.error().message();
        return m;
    }
    auto it = t->range();
    EXPECT_TRUE(it);
    while (true) {
        auto e = it->next();
        EXPECT_TRUE(e) << e.error().message();
        // Stops on an error as well as at the end of the range; the EXPECT above has already
        // recorded the error.
        if (!e || !*e) break;
        m[str((*e)->first)] = str((*e)->second);
    }
    // The stored length is kept apart from the entries, so it is compared with the number found. A
    // key delivered twice would collapse in the map and show up here too.
    EXPECT_EQ(t->len(), m.size());
    return m;
}

// Zero padding makes byte order equal numeric order up to 99999: 7 gives "k00007", which sorts
// before "k00010". The range checks and the neighbouring-key tests depend on that.
std::string key_of(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "k%05d", i);
    return buf;
}

// One value in twenty is 3000 to 8999 bytes long, far more than a 512-byte page holds; the others
// are 0 to 199 bytes, so empty values occur as well.
std::string value_of(std::mt19937& rng) {
    std::size_t len = rng() % 20 == 0 ? 3000 + rng() % 6000 : rng() % 200;
    std::string v(len, 'x');
    for (auto& c : v) c = static_cast<char>('a' + rng() % 26);
    return v;
}

}  // namespace

// Random inserts, overwrites, deletes and range reads against std::map; checked after every
// commit and after every reopen. Aborted transactions leave no trace.
TEST(Database, AgreesWithAModelAcrossCommitsAbortsAndReopens) {
    // The seed also selects the page size: seed 1 runs with 512-byte pages, which give deeper
    // trees, and seed 2 with 4096-byte pages.
    for (std::uint32_t seed : {1u, 2u}) {
        std::mt19937 rng(seed);
        auto mem = std::make_shared<MemFile>();
        Options opts;
        opts.page_size = seed == 1 ? 512 : 4096;
        auto db = Database::open(test::mem_backend(mem), opts);
        ASSERT_TRUE(db) << db.error().message();
        Model committed;
        for (int round = 0; round < 40; ++round) {
            // work follows the open transaction and committed the last successful commit. An abort
            // simply drops work, so the scan after the round has to find the old state.
            Model work = committed;
            auto tx = db->begin_write();
            ASSERT_TRUE(tx);
            {
                auto t = tx->open_table("t");
                ASSERT_TRUE(t) << t.error().message();
                int ops = 20 + static_cast<int>(rng() % 80);
                for (int i = 0; i < ops; ++i) {
                    // At most 1200 different keys over 40 rounds, so many inserts overwrite and
                    // many removes find something to delete.
                    std::string k = key_of(static_cast<int>(rng() % 1200));
                    // Out of ten, 0 to 5 insert, 6 to 8 remove, and 9 reads a range and then one
                    // key.
                    int what = static_cast<int>(rng() % 10);
                    if (what < 6) {
                        std::string v = value_of(rng);
                        auto r = t->insert(as_bytes(k), as_bytes(v));
                        ASSERT_TRUE(r) << r.error().message();
                        auto it = work.find(k);
                        // insert hands back the value it replaced, so a result is expected exactly
                        // when the model already had the key. The model is updated after this
                        // comparison, otherwise the old value would be lost.
                        ASSERT_EQ(r->has_value(), it != work.end());
                        if (*r) {
                            ASSERT_EQ(str(**r), it->second);
                        }
                        work[k] = v;
                    } else if (what < 9) {
                        auto r = t->remove(as_bytes(k));
                        ASSERT_TRUE(r) << r.error().message();
                        auto it = work.find(k);
                        ASSERT_EQ(r->has_value(), it != work.end()) << k;
                        if (it != work.end()) {
                            ASSERT_EQ(str(**r), it->second);
                            work.erase(it);
                        }
                    } else {
                        std::string lo = key_of(static_cast<int>(rng() % 1200));
                        std::string hi = key_of(static_cast<int>(rng() % 1200));
                        // The range needs ordered bounds. Equal bounds are left in and must give
                        // an empty range.
                        if (hi < lo) std::swap(lo, hi);
                        auto it = t->range(bs(lo), bs(hi));
                        ASSERT_TRUE(it);
                        // The expected walk starts at the first model key not below lo and moves
                        // in step with the iterator. The upper bound is exclusive, so meeting hi
                        // itself is a failure.
                        auto want = work.lower_bound(lo);
                        while (true) {
                            auto e = it->next();
                            ASSERT_TRUE(e);
                            if (!*e) break;
                            ASSERT_TRUE(want != work.end() && want->first < hi);
                            ASSERT_EQ(str((*e)->first), want->first);
                            ASSERT_EQ(str((*e)->second), want->second);
                            ++want;
                        }
                        // Catches a range that ends too early: the next model key has to lie at or
                        // beyond hi.
                        ASSERT_TRUE(want == work.end() || want->first >= hi);
                        auto g = t->get(as_bytes(k));
                        ASSERT_TRUE(g);
                        ASSERT_EQ(g->has_value(), work.contains(k));
                    }
                    // The length must already include the uncommitted changes of this transaction,
                    // so it is checked after each operation.
                    ASSERT_EQ(t->len(), work.size());
                }
            }
            // About one round in eight is aborted. The table handle is gone by this point, because
            // its block has ended.
            if (rng() % 8 == 0) {
                ASSERT_TRUE(tx->abort());
            } else {
                auto c = tx->commit();
                ASSERT_TRUE(c) << c.error().message();
                committed = work;
            }
            ASSERT_EQ(scan(*db), committed) << "round " << round;
            if (round % 10 == 9) {
                // Assigning an error destroys the old handle first. Assigning the result of the
                // next open directly would run that open while the old database still had the
                // file.
                db = std::unexpected(OpenError::repair_aborted());  // close
                db = Database::open(test::mem_backend(mem), opts);
                ASSERT_TRUE(db) << db.error().message();
                ASSERT_EQ(scan(*db), committed) << "after reopen " << round;
            }
        }
    }
}

namespace {

// What a run promised before it stopped. The crash test compares the reopened file with the last
// entry of durable and, where allowed, with in_flight. durable starts with the empty state, so
// back() is valid even if the database could not be created.
struct Scenario {
    std::vector<Model> durable;  // state after each acknowledged durable commit
    // A state that may have reached the disk without being acknowledged: set just before a commit
    // and cleared once that commit succeeds. An error during the edits leaves it empty, since no
    // commit was tried.
    std::optional<Model> in_flight;
    // Set after the database has closed, so it stays false when an open, an edit or a commit
    // failed.
    bool finished = false;
};

// Opens a fresh database, runs durable commits (one non-durable among them) and closes.
Scenario run_scenario(const std::shared_ptr<CrashFile>& f, bool format3) {
    Scenario s;
    s.durable.push_back({});
    Options opts;
    opts.page_size = 512;
    opts.format3 = format3;
    // A budget of 4096 bytes, or eight pages.
    opts.write_buffer_bytes = 8 * 512;  // forces write-backs before commit, too
    {
        auto db = Database::open(std::make_unique<CrashBackend>(f), opts);
        if (!db) return s;
        std::mt19937 rng(5);
        Model m;
        for (int c = 0; c < 6; ++c) {
            auto tx = db->begin_write();
            if (!tx) return s;
            Model next = m;
            {
                auto t = tx->open_table("t");
                if (!t) return s;
                for (int i = 0; i < 25; ++i) {
                    std::string k = key_of(static_cast<int>(rng() % 80));
                    if (rng() % 4 == 0) {
                        if (!t->remove(as_bytes(k))) return s;
                        next.erase(k);
                    } else {
                        // The letter belongs to the commit: commit 0 writes 'a' and commit 5
                        // writes 'f'. A value left over from another commit therefore makes the
                        // comparison fail.
                        std::string v(static_cast<std::size_t>(rng() % 120), static_cast<char>('a' + c));
                        if (!t->insert(as_bytes(k), as_bytes(v))) return s;
                        next[k] = v;
                    }
                }
            }
            // The third commit is the non-durable one. Its changes join durable with the fourth
            // commit, whose model is built on top of them; a crash in between must give back the
            // second commit.
            bool durable = c != 2;
            if (!durable) tx->set_commit_mode(CommitMode::None);
            // Recorded before the commit, because a commit that reports an error may still have
            // written enough to be found on reopening.
            s.in_flight = next;
            if (!tx->commit()) return s;
            m = next;
            if (durable) s.durable.push_back(m);
            s.in_flight.reset();
        }
        // The close itself reports nothing to this function, so the last model is listed as
        // possible and not as certain.
        s.in_flight = m;  // the close makes the non-durable state durable too
    }
    s.finished = true;
    return s;
}

}  // namespace

// The parameter chooses the file format: true means format 3.
class CrashAt : public ::testing::TestWithParam<bool> {};

TEST_P(CrashAt, EveryWriteAndSyncKeepsTheLastCommit) {
    const bool format3 = GetParam();
    // A run without a crash point counts the operations, which gives the range of points to try
    // below.
    auto dry = std::make_shared<CrashFile>();
    auto full = run_scenario(dry, format3);
    ASSERT_TRUE(full.finished);
    const int total = dry->ops;
    ASSERT_GT(total, 20);
    // Each operation of the dry run is the crash point once. The final value, total + 1, lies
    // beyond the last operation counted, so that run goes through without a crash.
    for (int at = 1; at <= total + 1; ++at) {
        // Two disk images are tried for each crash point. With keep 0 an unfinished run must show
        // exactly the last durable commit; with the other value the commit in flight is accepted
        // too.
        for (std::uint32_t keep : {0u, static_cast<std::uint32_t>(at)}) {
            auto f = std::make_shared<CrashFile>();
            f->crash_at = at;
            auto s = run_scenario(f, format3);
            auto image = std::make_shared<MemFile>();
            image->bytes = f->after_crash(keep);
            Options opts;
            // The format option is not set here: images of both formats are opened with the same
            // settings.
            opts.page_size = 512;
            auto db = Database::open(test::mem_backend(image), opts);
            // The one refusal that is accepted: nothing beyond the empty state was acknowledged,
            // some writes were kept, and the first nine bytes are still zero. A failed open in
            // another situation ends the test at the assertion below.
            if (!db && s.durable.size() == 1 && keep != 0 &&
                std::all_of(image->bytes.begin(), image->bytes.begin() + 9, [](std::uint8_t b) { return b == 0; })) {
                // Part of a first create reached the disk, but not its header: refused as foreign.
                EXPECT_EQ(db.error().message(), "I/O error: invalid data: not a vost database file");
                continue;
            }
            ASSERT_TRUE(db) << "crash at " << at << ": " << db.error().message();
            Model got = scan(*db);
            bool ok = got == s.durable.back() || (s.in_flight && got == *s.in_flight);
            // Narrows the rule for the stricter image. A finished run is left out, because its
            // close may have made in_flight durable.
            if (keep == 0 && !s.finished) ok = got == s.durable.back();
            ASSERT_TRUE(ok) << "crash at " << at << " keep " << keep << ": " << got.size() << " entries, expected "
                            << s.durable.back().size();
            // The repaired file takes new writes and survives another reopen.
            {
                auto tx = db->begin_write();
                ASSERT_TRUE(tx);
                {
                    auto t = tx->open_table("t");
                    ASSERT_TRUE(t);
                    ASSERT_TRUE(t->insert(as_bytes(std::string("zz")), as_bytes(std::string("1"))));
                }
                ASSERT_TRUE(tx->commit());
            }
            // The model gets the new entry as well, so the second reopening checks both the
            // recovered data and the write made on top of it.
            got["zz"] = "1";
            // The handle is closed before the same image is opened again.
            db = std::unexpected(OpenError::repair_aborted());
            db = Database::open(test::mem_backend(image), opts);
            ASSERT_TRUE(db);
            ASSERT_EQ(scan(*db), got) << "crash at " << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CrashAt, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Format3") : std::string("Format2"); });

namespace {
// Commits "a" and then "b", one transaction each, with default options. The database is a local
// variable and closes when the function returns, so a caller sees the bytes of a closed file; they
// stay alive through the shared pointer. ok stays false if the open or a commit failed.
std::shared_ptr<MemFile> two_commits(bool* ok) {
    auto mem = std::make_shared<MemFile>();
    auto db = Database::open(test::mem_backend(mem));
    *ok = false;
    if (!db) return mem;
    for (const char* k : {"a", "b"}) {
        auto tx = db->begin_write();
        {
            auto t = tx->open_table("t");
            (void)t->insert(as_bytes(std::string(k)), as_bytes(std::string(k)));
        }
        if (!tx->commit()) return mem;
    }
    *ok = true;
    return mem;
}

// Decodes the header at the start of a file image. The result is used without a check, so the
// image must hold at least DB_HEADER_SIZE bytes and a header that can be decoded.
DbHeader header_of(const std::vector<std::uint8_t>& bytes) {
    return DbHeader::from_bytes(std::span<const std::uint8_t, DB_HEADER_SIZE>(bytes.data(), DB_HEADER_SIZE))->first;
}

// Replaces the header bytes at the start of the image and leaves the rest as it is.
void rewrite_header(std::vector<std::uint8_t>& bytes, const DbHeader& h) {
    auto raw = h.to_bytes(true);
    std::copy(raw.begin(), raw.end(), bytes.begin());
}
}  // namespace

// Damages the newest catalogue root of a file that was not closed and expects the state of the
// commit before it.
TEST(Repair, DamagedPrimaryFallsBackToTheOtherSlot) {
    // Two one-phase commits, then the process dies: the primary slot holds "b", the other "a".
    auto f = std::make_shared<CrashFile>();
    {
        auto db = Database::open(std::make_unique<CrashBackend>(f));
        ASSERT_TRUE(db);
        for (const char* k : {"a", "b"}) {
            auto tx = db->begin_write();
            {
                auto t = tx->open_table("t");
                ASSERT_TRUE(t->insert(as_bytes(std::string(k)), as_bytes(std::string(k))));
            }
            ASSERT_TRUE(tx->commit());
        }
        // Set while the database is still open: the next counted operation, which is the first one
        // of the close, fails. The file therefore keeps the look of a process that died.
        f->crash_at = f->ops + 1;
    }
    auto mem = std::make_shared<MemFile>();
    mem->bytes = f->after_crash();
    DbHeader h = header_of(mem->bytes);
    // These two conditions are what the test is about: recovery is needed, and the primary slot is
    // not vouched for by a two-phase commit, so falling back is permitted.
    ASSERT_TRUE(h.recovery_required);
    ASSERT_FALSE(h.two_phase_commit);
    auto root = h.primary().user_root;
    ASSERT_TRUE(root);
    // If both slots named the same root page, the damage would hit both and there would be nothing
    // to fall back to.
    ASSERT_NE(root->root, h.secondary().user_root->root);
    // Byte offset of the root page: one page of file header, the regions before it, the header
    // pages of its own region, then its index times its size. The size depends on the order: with
    // 4096-byte pages, order 1 and index 3 give 3 * 8192 = 24576 bytes into the data part.
    std::uint64_t region_bytes = (std::uint64_t{h.region_header_pages} + h.region_max_data_pages) * h.page_size;
    std::uint64_t off = h.page_size + root->root.region * region_bytes +
                        std::uint64_t{h.region_header_pages} * h.page_size +
                        std::uint64_t{root->root.index} * (std::uint64_t{h.page_size} << root->root.order);
    // Byte 4 starts the offset array of a leaf. XOR with 0xFF changes the byte whatever its value
    // was, so the stored checksum no longer matches.
    mem->bytes[off + 4] ^= 0xFF;

    std::vector<double> progress;
    OpenSettings s;
    // The callback runs during the open call, so the vector is complete once open has returned.
    s.repair_callback = [&](RepairSession& r) { progress.push_back(r.progress); };
    {
        auto db = DbHandle::open(test::mem_backend(mem), s);
        ASSERT_TRUE(db) << db.error().message();
        // The exact steps are part of the expected behaviour: a change to the repair phases has to
        // be reflected here.
        EXPECT_EQ(progress, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
    }
    // A second open after the repaired database was closed. It finds just "a": the commit of "b"
    // is given up as a whole.
    auto db = Database::open(test::mem_backend(mem));
    ASSERT_TRUE(db);
    EXPECT_EQ(scan(*db), (Model{{"a", "a"}}));
}

// Two outcomes for a file marked as needing recovery: a damaged primary slot is an error when the
// header claims a two-phase commit, and without that claim a repair starts that the callback can
// stop.
TEST(Repair, SlotChoiceFailuresAndAbort) {
    bool ok;
    auto mem = two_commits(&ok);
    ASSERT_TRUE(ok);
    DbHeader h = header_of(mem->bytes);
    ASSERT_TRUE(h.two_phase_commit);
    h.recovery_required = true;
    // The primary slot sits at 64 or 192.
    std::size_t primary_at = h.primary_slot ? 192 : 64;
    // The damage goes into a copy, because the second half of the test starts again from the
    // undamaged image.
    auto bytes = mem->bytes;
    rewrite_header(bytes, h);
    // Flips one bit inside the primary slot. This comes after the header rewrite, which could
    // otherwise overwrite the flipped byte.
    bytes[primary_at + 100] ^= 1;
    auto m1 = std::make_shared<MemFile>();
    m1->bytes = bytes;
    auto e = Database::open(test::mem_backend(m1));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "DB corrupted: Primary is corrupted despite 2-phase commit");

    // Without the two-phase bit the saved allocator state is not trusted: a full repair runs.
    auto m2 = std::make_shared<MemFile>();
    m2->bytes = mem->bytes;
    DbHeader full = h;
    full.two_phase_commit = false;
    rewrite_header(m2->bytes, full);
    OpenSettings s;
    // Setting aborted makes the open fail with an error of its own instead of going on with the
    // repair.
    s.repair_callback = [](RepairSession& r) { r.aborted = true; };
    auto a = DbHandle::open(test::mem_backend(m2), s);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "Database repair aborted.");
    // An aborted repair must leave the mark in place, so that the next open knows the file still
    // needs one.
    EXPECT_TRUE(header_of(m2->bytes).recovery_required);
}

TEST(Repair, CleanFileOfTheWrongLengthIsRepaired) {
    bool ok;
    auto mem = two_commits(&ok);
    ASSERT_TRUE(ok);
    // Appends 12288 zero bytes. The header itself is untouched and says the file was closed
    // properly; the length alone disagrees with it.
    mem->bytes.resize(mem->bytes.size() + 4096 * 3, 0);
    int calls = 0;
    OpenSettings s;
    s.repair_callback = [&](RepairSession&) { ++calls; };
    {
        auto db = DbHandle::open(test::mem_backend(mem), s);
        ASSERT_TRUE(db) << db.error().message();
    }
    // Being called at all shows that a repair ran. The data check below then shows that both
    // commits survived it.
    EXPECT_GT(calls, 0);
    auto db = Database::open(test::mem_backend(mem));
    ASSERT_TRUE(db);
    EXPECT_EQ(scan(*db), (Model{{"a", "a"}, {"b", "b"}}));
}

TEST(Open, RefusesForeignFilesAndRecreatesAnInterruptedCreate) {
    const std::string invalid = "I/O error: invalid data: not a vost database file";
    // Lengths on both sides of the nine bytes that the magic takes, and a longer file of zeros.
    // The last one shows that a zero magic alone is not enough to count as an interrupted create.
    for (std::size_t len : {1, 8, 9, 400}) {
        auto mem = std::make_shared<MemFile>();
        mem->bytes.assign(len, len == 400 ? 0 : 'x');
        auto before = mem->bytes;
        auto db = Database::open(test::mem_backend(mem));
        ASSERT_FALSE(db) << len;
        EXPECT_EQ(db.error().message(), invalid) << len;
        // A refused file must not be modified, since it may belong to another program.
        EXPECT_EQ(mem->bytes, before);
    }
    // A create that died after its first sync: zero magic over the untouched set-up header.
    auto f = std::make_shared<CrashFile>();
    f->crash_at = 6;  // set_len, 3 writes, sync, then the magic write dies
    {
        auto db = Database::open(std::make_unique<CrashBackend>(f));
        ASSERT_FALSE(db);
    }
    auto mem = std::make_shared<MemFile>();
    mem->bytes = f->after_crash();
    // 1589248 bytes are 388 pages of 4096 bytes: the file already has its full initial size
    // although the create was cut short.
    ASSERT_EQ(mem->bytes.size(), 1589248u);
    for (int i = 0; i < 9; ++i) ASSERT_EQ(mem->bytes[i], 0);
    // The zero magic, together with the header behind it, lets the open start the create again,
    // which must give an empty database.
    auto db = Database::open(test::mem_backend(mem));
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE(scan(*db).empty());
}

TEST(Open, SecondOpenOfALockedFileIsRefused) {
    // The process id in the name keeps test processes that run at the same time from using the
    // same file.
    auto path =
        (std::filesystem::temp_directory_path() / ("vost-lock-" + std::to_string(::getpid()) + ".vost")).string();
    std::filesystem::remove(path);
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db) << db.error().message();
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Read and write for the owner and nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 1589248);
        // The lock must also hold against a second open in the same process, while the first
        // handle is alive.
        auto again = Database::open(path);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), "Database already open. Cannot acquire lock.");
        auto tx = db->begin_write();
        {
            auto t = tx->open_table("memory", KeyKind::Str);
            ASSERT_TRUE(t);
            // The hex escape ends after 1f because 'k' is not a hexadecimal digit, so the key is
            // "ns", one separator byte and "key".
            ASSERT_TRUE(t->insert(as_bytes(std::string("ns\x1fkey")), as_bytes(std::string("{}"))));
        }
        ASSERT_TRUE(tx->commit());
    }
    {
        // Opens without a lock error because the first handle was destroyed at the end of its
        // block.
        auto db = Database::open(path);
        ASSERT_TRUE(db) << db.error().message();
        auto rtx = db->begin_read();
        auto t = rtx->open_table("memory", KeyKind::Str);
        ASSERT_TRUE(t);
        EXPECT_EQ(str(**t->get(as_bytes(std::string("ns\x1fkey")))), "{}");
        // The key type is part of the stored definition. Asking for byte keys on a table with
        // string keys fails, and the message names the stored types.
        auto wrong = rtx->open_table("memory", KeyKind::Bytes);
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().message(), "memory is of type Table<&str, &[u8]>");
    }
    std::filesystem::remove(path);
}

// Small pages make a tree of several levels, whose branches a read handle keeps between lookups.
TEST(Transactions, ReadersKeepTheirSnapshotWhileWritersCommit) {
    auto mem = std::make_shared<MemFile>();
    Options opts;
    opts.page_size = 512;
    auto db = Database::open(test::mem_backend(mem), opts);
    ASSERT_TRUE(db);
    // One transaction and one commit for each entry, so the tree changes in many small steps. The
    // inner block ends the table handle before the commit.
    auto write = [&](const std::string& k, const std::string& v) {
        auto tx = db->begin_write();
        {
            auto t = tx->open_table("t");
            ASSERT_TRUE(t->insert(as_bytes(k), as_bytes(v)));
        }
        ASSERT_TRUE(tx->commit());
    };
    // Each entry takes 6 + 100 bytes plus 8 bytes of offsets, so at most four fit in a 512-byte
    // leaf.
    for (int i = 0; i < 200; ++i) write(key_of(i), std::string(100, 'o'));
    Model old = scan(*db);
    // The read transaction is opened before the overwrites below, which fixes the state it has to
    // keep showing.
    auto rtx = db->begin_read();
    auto rt = rtx->open_table("t");
    ASSERT_TRUE(rt);
    // Asks for ten keys beyond the 200 that exist. These must come back as absent and not as
    // errors, and they stay out of the model.
    auto looked_up = [&] {
        Model m;
        for (int i = 0; i < 210; ++i) {
            auto e = rt->get_entry(as_bytes(key_of(i)));
            EXPECT_TRUE(e) << i;
            if (e && *e) m[key_of(i)] = str(ByteString((*e)->value().begin(), (*e)->value().end()));
        }
        return m;
    };
    EXPECT_EQ(looked_up(), old);
    // Overwrites 29 keys in each of 20 rounds, which makes 580 commits. If pages that the reader
    // still uses were handed out again, its second lookup or the scan below would see foreign
    // bytes.
    for (int round = 0; round < 20; ++round)
        for (int i = 0; i < 200; i += 7) write(key_of(i), std::string(100, static_cast<char>('a' + round)));
    EXPECT_EQ(looked_up(), old);
    Model seen;
    auto it = rt->range();
    // The loop condition ends the loop on an error and the inner check at the end of the range.
    // After an error the model would be short, so the comparison below fails.
    while (auto e = it->next()) {
        if (!*e) break;
        seen[str((*e)->first)] = str((*e)->second);
    }
    EXPECT_EQ(seen, old);
    // The counterpart: a reader that starts now must see the new values.
    EXPECT_NE(scan(*db), old);
    // A read transaction may open the same table while another handle to it exists. A write
    // transaction refuses that, as the double-open test shows.
    auto opened = rtx->open_table("t");
    EXPECT_TRUE(opened);
    auto missing = rtx->open_table("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Table 'nope' does not exist");
}

// Entries handed out in place keep their bytes: through later commits for a reader, and through
// the writer's own in-place edits and deletes of the very page they sit on; also with a read
// cache budget of one page, which evicts pages that entries still hold.
class InPlaceEntries : public ::testing::TestWithParam<std::uint64_t> {};
INSTANTIATE_TEST_SUITE_P(ReadCache, InPlaceEntries, ::testing::Values(Options{}.read_cache_bytes, 4096));
// Gathers entries in three ways, changes the same keys afterwards, and compares the entries at the
// very end.
TEST_P(InPlaceEntries, KeepTheirBytes) {
    auto mem = std::make_shared<MemFile>();
    Options options;
    options.read_cache_bytes = GetParam();
    auto db = Database::open(test::mem_backend(mem), options);
    ASSERT_TRUE(db);
    {
        auto tx = db->begin_write();
        {
            auto t = tx->open_table("t");
            for (int i = 0; i < 300; ++i)
                ASSERT_TRUE(t->insert(as_bytes(key_of(i)), as_bytes("old" + std::to_string(i))));
        }
        ASSERT_TRUE(tx->commit());
    }
    Model committed = scan(*db);
    // Moves the entries out without copying their bytes into strings. An assertion in the lambda
    // returns from the lambda alone, so the comparisons at the end are what reveals a collection
    // that stopped early.
    auto collect = [](RangeIterator& it, std::vector<Entry>& out) {
        while (true) {
            auto e = it.next_entry();
            ASSERT_TRUE(e) << e.error().message();
            if (!*e) break;
            out.push_back(std::move(**e));
        }
    };
    auto as_model = [](const std::vector<Entry>& es) {
        Model m;
        for (auto& e : es)
            m[std::string(e.key().begin(), e.key().end())] = std::string(e.value().begin(), e.value().end());
        return m;
    };
    // Declared outside the blocks so that the entries outlive the iterators, tables and
    // transactions they came from.
    std::vector<Entry> read_entries, write_entries, looked_up;
    {
        auto rtx = db->begin_read();
        auto rt = rtx->open_table("t");
        auto it = rt->range();
        collect(*it, read_entries);
        for (int i = 0; i < 20; ++i) {
            auto e = rt->get_entry(as_bytes(key_of(i)));
            ASSERT_TRUE(e && *e) << i;
            looked_up.push_back(std::move(**e));
        }
        // A key that is absent is a successful result without an entry.
        auto absent = rt->get_entry(as_bytes(std::string("zzz")));
        ASSERT_TRUE(absent);
        EXPECT_FALSE(*absent);
    }
    auto tx = db->begin_write();
    {
        auto t = tx->open_table("t");
        ASSERT_TRUE(t->insert(as_bytes(key_of(5)), as_bytes("new")));  // the first leaf is now uncommitted
        // The upper bound is exclusive: k00000 up to and including k00019, which are 20 entries.
        auto it = t->range(bs(key_of(0)), bs(key_of(20)));
        collect(*it, write_entries);
        ASSERT_EQ(write_entries.size(), 20u);
        // Even keys get a 40-byte value, longer than the old ones, so bytes within the page have
        // to move; odd keys are deleted on the next line. Both happen while write_entries still
        // refers to the earlier content.
        for (int i = 0; i < 20; i += 2) ASSERT_TRUE(t->insert(as_bytes(key_of(i)), as_bytes(std::string(40, 'x'))));
        for (int i = 1; i < 20; i += 2) ASSERT_TRUE(t->remove(as_bytes(key_of(i))));
    }
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(as_model(read_entries), committed);
    // The keys are sorted, so the first 20 elements of the model are the keys that were looked up.
    Model first20(committed.begin(), std::next(committed.begin(), 20));
    EXPECT_EQ(as_model(looked_up), first20);  // read before the overwrites, still whole after them
    // The writer changed this key before it collected its entries, so "new" is expected here and
    // not the later value of 'x' bytes.
    first20[key_of(5)] = "new";
    EXPECT_EQ(as_model(write_entries), first20);
}

// Checks a non-durable commit at three moments: readers see it at once, a crash loses it, and an
// ordinary close keeps it.
TEST(Transactions, NonDurableCommitIsVisibleAndMadeDurableByClose) {
    auto f = std::make_shared<CrashFile>();
    {
        auto db = Database::open(std::make_unique<CrashBackend>(f));
        ASSERT_TRUE(db);
        auto tx = db->begin_write();
        {
            auto t = tx->open_table("t");
            ASSERT_TRUE(t->insert(as_bytes(std::string("k")), as_bytes(std::string("v"))));
        }
        tx->set_commit_mode(CommitMode::None);
        ASSERT_TRUE(tx->commit());
        EXPECT_EQ(scan(*db), (Model{{"k", "v"}}));
        // A crash now loses it: the header still names the state before.
        auto crashed = std::make_shared<MemFile>();
        // Takes the image a crash would leave at this moment, while the original database stays
        // open and goes on working. The copy is opened as a separate file.
        crashed->bytes = f->after_crash();
        auto other = Database::open(test::mem_backend(crashed));
        ASSERT_TRUE(other);
        EXPECT_TRUE(scan(*other).empty());
    }
    auto mem = std::make_shared<MemFile>();
    // Taken again after the block has closed the database, and now the entry has to be there.
    mem->bytes = f->after_crash();
    auto db = Database::open(test::mem_backend(mem));
    ASSERT_TRUE(db);
    EXPECT_EQ(scan(*db), (Model{{"k", "v"}}));
}

TEST(Transactions, FailedChangePoisonsTheTransaction) {
    auto mem = std::make_shared<MemFile>();
    Options opts;
    opts.page_size = 512;
    {
        auto db = Database::open(test::mem_backend(mem), opts);
        auto tx = db->begin_write();
        {
            auto t = tx->open_table("t");
            // Forty entries of 44 bytes each, offsets included. At most 11 fit in a 512-byte leaf,
            // so the table needs at least four leaves and one can be damaged while the others stay
            // usable.
            for (int i = 0; i < 40; ++i) ASSERT_TRUE(t->insert(as_bytes(key_of(i)), as_bytes(std::string(30, 'v'))));
        }
        ASSERT_TRUE(tx->commit());
    }
    // Damage a leaf of the table: the next change that reaches it fails.
    DbHeader h = header_of(mem->bytes);
    std::size_t len_before = mem->bytes.size();
    {
        auto db = Database::open(test::mem_backend(mem), opts);
        ASSERT_TRUE(db);
        // The bytes are changed after the open succeeded, so the damage is met by the table
        // operations and not by the open.
        auto& bytes = mem->bytes;
        // Find the leaf holding k00000 by its key bytes and break its first offset.
        std::string needle = key_of(0);
        // The search skips the first page, which holds the file header.
        auto pos = std::search(bytes.begin() + h.page_size, bytes.end(), needle.begin(), needle.end());
        ASSERT_NE(pos, bytes.end());
        // Rounds down to the start of the page: a match at byte 5000 gives 5000 / 512 = 9 and a
        // page start of 4608. The pages of the file are aligned to this size.
        std::size_t page_start = static_cast<std::size_t>(pos - bytes.begin()) / h.page_size * h.page_size;
        // The end of the first key now lies far outside the page.
        put_u32(&bytes[page_start + 4], 60000);
        auto tx = db->begin_write();
        {
            auto t = tx->open_table("t");
            // This goes to the other end of the tree and succeeds, so the transaction has a real
            // change that must disappear later.
            ASSERT_TRUE(t->insert(as_bytes(std::string("zzz")), as_bytes(std::string("1"))));
            auto bad = t->insert(as_bytes(key_of(0)), as_bytes(std::string("x")));
            ASSERT_FALSE(bad);
            EXPECT_NE(bad.error().message().find("corrupted"), std::string::npos);
            // The leaf of this key is undamaged, so the call would succeed by itself. It returns
            // the first error again because the transaction refuses further changes.
            auto again = t->remove(as_bytes(std::string("zzz")));
            ASSERT_FALSE(again);  // poisoned
            EXPECT_EQ(again.error().message(), bad.error().message());
        }
        auto c = tx->commit();
        ASSERT_FALSE(c);
        EXPECT_NE(c.error().message().find("corrupted"), std::string::npos);
        // The writer slot is free again and nothing of the failed transaction was kept.
        auto rtx = db->begin_read();
        // A new reader must not see the insert that succeeded before the failure.
        auto t = rtx->open_table("t");
        EXPECT_FALSE(*t->get(as_bytes(std::string("zzz"))));
        auto it = t->range();
        // The damage may show when the range is opened or on a later step, since the leaf is the
        // first one; both count.
        bool saw_error = !it;
        while (it) {
            auto e = it->next();
            if (!e) {
                saw_error = true;
                break;
            }
            if (!*e) break;
        }
        EXPECT_TRUE(saw_error);  // iteration reports the damaged page instead of skipping it
    }
    // Compared after the close: the failed transaction has not made the file grow.
    EXPECT_EQ(mem->bytes.size(), len_before);
}

TEST(Transactions, OversizedValuesAndDoubleOpen) {
    auto mem = std::make_shared<MemFile>();
    auto db = Database::open(test::mem_backend(mem));
    auto tx = db->begin_write();
    auto t = tx->open_table("t");
    ASSERT_TRUE(t);
    auto second = tx->open_table("t");
    ASSERT_FALSE(second);
    // rfind with start position 0 can match at the front alone, so this is a prefix test.
    EXPECT_EQ(second.error().message().rfind("Table 't' already opened at: ", 0), 0u);
    EXPECT_NE(second.error().message().find("db_test.cpp:"), std::string::npos);  // where the first open was
    // A span that claims more than 3 GiB is refused before anything is read from it.
    std::uint8_t one = 0;
    // The view claims 3 * 2^30 + 1 = 3221225473 bytes but has one byte behind it. If the length
    // were not checked first, the insert would read far beyond that variable.
    ByteView huge(&one, (3ULL << 30) + 1);
    auto r = t->insert(as_bytes(std::string("k")), huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The value (length=3221225473) being inserted exceeds the maximum of 3GiB");
}

// With 4 KiB pages and 64 KiB regions no page is larger than 64 KiB: entries that cannot fit one
// are refused with an error before the tree changes, and a leaf of large entries in a big page
// splits where both halves fit or, when no such point exists, the insert fails without a crash.
TEST(Transactions, EntriesBeyondTheLargestPageAreRefused) {
    constexpr std::size_t largest = 64 * 1024;
    // For the split cases the last key "c" lands between "b" and "d". With 35000, 35000 and 25000
    // bytes the split a, b | c, d works, as c and d need 60000. With 33000, 33100 and 32500 bytes
    // no split works: b and c need 66100 and c and d need 65600, both above 65536.
    struct Case {
        const char* what;
        // The order matters, and a repeated key is an overwrite: "a" with 40000 bytes and then
        // with one byte leaves a large leaf that is almost empty.
        std::vector<std::pair<std::string, std::size_t>> entries;  // key, value length, in order
        bool last_fits;
    };
    // A leaf with one entry needs 4 bytes of head, 8 bytes of offsets, the key and the value. With
    // a one-byte key and 65536 - 13 = 65523 bytes of value it fills 64 KiB exactly; one byte more
    // is refused.
    const Case cases[] = {
        {"value larger than the largest page", {{"a", 100 * 1024}}, false},
        {"value just below it", {{"a", largest - 12 - 1}}, true},
        {"value just above it", {{"a", largest - 12}}, false},
        {"key two of which no branch holds", {{"a", 10}, {std::string(largest / 2, 'k'), 1}}, false},
        // a 1-byte value left in a 64 KiB leaf, two large appends in place, then one in between
        {"split point moved so both halves fit", {{"a", 40000}, {"a", 1}, {"b", 35000}, {"d", 25000}, {"c", 35000}},
         true},
        {"no split point fits", {{"a", 40000}, {"a", 1}, {"b", 33000}, {"d", 32500}, {"c", 33100}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options opts;
        opts.region_size = largest;
        auto db = Database::open(test::mem_backend(std::make_shared<MemFile>()), opts);
        ASSERT_TRUE(db);
        Model model;
        auto tx = db->begin_write();
        {
            auto t = tx->open_table("t");
            for (std::size_t i = 0; i < c.entries.size(); ++i) {
                const auto& [k, len] = c.entries[i];
                // The letter follows the position in the list, so the two values of "a" differ in
                // content as well as in length.
                std::string v(len, static_cast<char>('a' + i));
                auto r = t->insert(as_bytes(k), as_bytes(v));
                // Entries before the last one must be accepted in each case; last_fits decides
                // about the last.
                if (i + 1 < c.entries.size() || c.last_fits) {
                    ASSERT_TRUE(r) << r.error().message();
                    model[k] = v;
                    continue;
                }
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind(), StoreError::Kind::ValueTooLarge);
            }
        }
        // Cases with several entries and a refused last one are not committed; their transaction
        // ends with the loop body. In the cases with a single refused entry the model is empty,
        // and scan has to agree.
        if (c.last_fits || c.entries.size() == 1) {
            // Refused before the tree changed: the transaction still commits what it holds.
            ASSERT_TRUE(tx->commit());
            EXPECT_EQ(scan(*db), model);
        }
    }
}

}  // namespace vost

namespace vost {

// The bytes a two-entry table leaves in the file: its leaf, and its definition in the catalogue.
TEST(Database, SmallTreeBytesInTheFile) {
    auto mem = std::make_shared<MemFile>();
    {
        auto db = Database::open(test::mem_backend(mem));
        auto tx = db->begin_write();
        {
            auto t = tx->open_table("memory", KeyKind::Str);
            // Inserted in descending order on purpose: the expected bytes below have "a" in front
            // of "bc".
            ASSERT_TRUE(t->insert(as_bytes(std::string("bc")), as_bytes(std::string("z"))));
            ASSERT_TRUE(t->insert(as_bytes(std::string("a")), as_bytes(std::string("xy"))));
        }
        ASSERT_TRUE(tx->commit());
    }
    DbHeader h = header_of(mem->bytes);
    // Leaves out the region of the address, so it holds for pages in region 0, where those of such
    // a small file lie.
    auto page_at = [&](PageAddress p) {
        return h.page_size + std::uint64_t{h.region_header_pages} * h.page_size +
               std::uint64_t{p.index} * (std::uint64_t{h.page_size} << p.order);
    };
    auto cat = h.primary().user_root;
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->length, 1u);
    // The catalogue is one leaf: key "memory", value the 75-byte definition.
    std::uint64_t c = page_at(cat->root);
    // 4 bytes of head, 8 bytes of offsets for one entry, the 6 bytes of "memory" and the
    // definition, 93 in total. The definition has 64 bytes of head, 5 for the key type and 6 for
    // the value type.
    std::size_t cat_used = 4 + 8 + 6 + 75;
    EXPECT_EQ(mem->bytes[c], 1);
    EXPECT_EQ(get_u16(&mem->bytes[c + 2]), 1);
    // The offsets are ends, counted from the start of the page: the key starts at 12 and ends at
    // 18, and the value ends at 93.
    EXPECT_EQ(get_u32(&mem->bytes[c + 4]), 18u);
    EXPECT_EQ(get_u32(&mem->bytes[c + 8]), cat_used);
    EXPECT_EQ(std::string(mem->bytes.begin() + c + 12, mem->bytes.begin() + c + 18), "memory");
    // The checksum covers the used bytes and not the rest of the page.
    Checksum want = xxh3_128(std::span(mem->bytes.data() + c, cat_used));
    EXPECT_EQ(cat->checksum, want);
    auto def = TableDefinition::from_bytes(std::span(mem->bytes.data() + c + 18, 75));
    ASSERT_TRUE(def && def->root);
    EXPECT_EQ(def->root->length, 2u);
    // The table's leaf is exactly the two-entry layout the builder writes.
    std::uint64_t l = page_at(def->root->root);
    // Type 1, a zero byte and the count 2, then two key ends and two value ends. The data starts
    // at 4 + 8 * 2 = 20, so "a" ends at 21, "bc" at 23, "xy" at 25 and "z" at 26.
    std::vector<std::uint8_t> expect = {0x01, 0x00, 0x02, 0x00, 21, 0, 0, 0,   23,  0,   0,   0,   25,
                                        0,    0,    0,    26,   0,  0, 0, 'a', 'b', 'c', 'x', 'y', 'z'};
    EXPECT_EQ(std::vector<std::uint8_t>(mem->bytes.begin() + l, mem->bytes.begin() + l + 26), expect);
    EXPECT_EQ(def->root->checksum, xxh3_128(std::span(mem->bytes.data() + l, 26)));
}

}  // namespace vost

namespace vost {

// After many commits the allocators kept by the engine hold exactly the pages a repair finds
// reachable: nothing leaks, nothing in use is free.
class RebuiltAllocators : public ::testing::TestWithParam<bool> {};

// Builds a file with many changes and opens two copies of it, one as it is and one marked as
// crashed. After a commit on each side both must count the same free pages.
TEST_P(RebuiltAllocators, MatchTheLiveOnes) {
    const bool format3 = GetParam();
    auto mem = std::make_shared<MemFile>();
    OpenSettings small;
    small.page_size = 512;
    small.format3 = format3;
    {
        auto db = DbHandle::open(test::mem_backend(mem), small);
        ASSERT_TRUE(db);
        std::mt19937 rng(9);
        for (int c = 0; c < 30; ++c) {
            auto tx = (*db)->begin_write();
            ASSERT_TRUE(tx);
            {
                auto t = (*tx)->open_table("t");
                ASSERT_TRUE(t);
                for (int i = 0; i < 60; ++i) {
                    std::string k = key_of(static_cast<int>(rng() % 400));
                    if (rng() % 3 == 0) {
                        ASSERT_TRUE(t->remove(as_bytes(k)));
                    } else {
                        std::string v = value_of(rng);
                        ASSERT_TRUE(t->insert(as_bytes(k), as_bytes(v)));
                    }
                }
            }
            ASSERT_TRUE((*tx)->commit());
        }
    }
    // Returns the file length from the layout along with the free pages, so that a file of another
    // size cannot pass with an equal count.
    auto free_pages = [](DbHandle& db) {
        return db.store().with_state([](DbHeader& h, RegionAllocators& ra) {
            std::uint64_t n = 0;
            for (auto& r : ra.regions()) n += r.count_free_pages();
            return std::pair{n, h.layout().len()};
        });
    };
    auto empty_commit = [](DbHandle& db) {
        auto tx = db.begin_write();
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->commit());
    };
    // Quick repair (the allocator state saved by close) and full repair (every reachable page)
    // must both agree with the allocators the engine kept.
    for (bool trust_saved : {true, false}) {
        // Separate copies, because each open and each commit writes to its file and the next round
        // needs the original bytes.
        auto crashed = std::make_shared<MemFile>();
        crashed->bytes = mem->bytes;
        DbHeader h = header_of(crashed->bytes);
        h.recovery_required = true;
        // This bit decides which repair runs: when set, the saved allocator state is used, and
        // when clear, the pages are found again from the trees.
        h.two_phase_commit = trust_saved;
        rewrite_header(crashed->bytes, h);
        auto copy = std::make_shared<MemFile>();
        copy->bytes = mem->bytes;

        int callbacks = 0;
        OpenSettings s = small;
        s.repair_callback = [&](RepairSession&) { ++callbacks; };
        auto live = DbHandle::open(test::mem_backend(copy), small);
        ASSERT_TRUE(live);
        auto repaired = DbHandle::open(test::mem_backend(crashed), s);
        ASSERT_TRUE(repaired) << repaired.error().message();
        // The callback belongs to the full repair. Its absence in the first round shows that the
        // quick way was really taken.
        EXPECT_EQ(callbacks > 0, !trust_saved);
        // One ordinary commit on each side reclaims what the last one left for later.
        empty_commit(**live);
        empty_commit(**repaired);
        EXPECT_EQ(free_pages(**live), free_pages(**repaired)) << trust_saved;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RebuiltAllocators, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Format3") : std::string("Format2"); });

}  // namespace vost

#include <atomic>
#include <chrono>
#include <thread>

namespace vost {

// Readers on other threads always see one whole commit: every key carries the same round.
TEST(Transactions, ConcurrentReadersSeeWholeCommits) {
    auto mem = std::make_shared<MemFile>();
    Options opts;
    opts.page_size = 512;
    auto db = Database::open(test::mem_backend(mem), opts);
    ASSERT_TRUE(db);
    std::atomic<bool> stop{false};
    // The readers count problems instead of asserting, since a fatal assertion would end just the
    // lambda; the main thread checks the counters after the join.
    std::atomic<int> bad{0}, scans{0};
    auto reader = [&] {
        while (!stop.load()) {
            auto rtx = db->begin_read();
            if (!rtx) {
                ++bad;
                return;
            }
            auto t = rtx->open_table("t");
            if (!t) continue;  // before the first commit
            auto it = t->range();
            if (!it) {
                ++bad;
                return;
            }
            // Holds the value of the previous entry. A different value within one scan means that
            // parts of two commits were mixed.
            std::optional<std::string> round;
            std::size_t n = 0;
            while (true) {
                auto e = it->next();
                if (!e) {
                    ++bad;
                    return;
                }
                if (!*e) break;
                std::string v = str((*e)->second);
                if (round && *round != v) ++bad;
                round = v;
                ++n;
            }
            // Each commit writes the same 150 keys, so another count means a scan saw part of a
            // commit.
            if (n != 0 && n != 150) ++bad;
            ++scans;
        }
    };
    std::thread r1(reader), r2(reader);
    // Each round overwrites the 150 keys in a single transaction, so the value "round" plus the
    // number identifies the commit.
    for (int round = 0; round < 40; ++round) {
        auto tx = db->begin_write();
        ASSERT_TRUE(tx);
        {
            auto t = tx->open_table("t");
            for (int i = 0; i < 150; ++i)
                ASSERT_TRUE(t->insert(as_bytes(key_of(i)), as_bytes("round" + std::to_string(round))));
        }
        ASSERT_TRUE(tx->commit());
    }
    // On a loaded machine the writer can finish before a reader is scheduled: give them time to scan.
    for (int i = 0; i < 5000 && scans.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Set after the wait above, so the readers have had their chance to finish a scan before they
    // are told to stop.
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(scans.load(), 0);
}

}  // namespace vost

namespace vost {

namespace {
// Does for a DbHandle what scan does for a Database. The bytes are copied out of each entry, so
// the model does not depend on the transaction, and a table that cannot be opened counts as empty.
Model scan_handle(DbHandle& db) {
    Model m;
    auto rtx = db.begin_read();
    EXPECT_TRUE(rtx);
    auto t = rtx->open_table("t");
    if (!t) return m;
    auto it = t->range(std::nullopt, std::nullopt);
    EXPECT_TRUE(it);
    while (true) {
        auto e = it->next();
        EXPECT_TRUE(e);
        if (!e || !*e) break;
        m[std::string((*e)->key().begin(), (*e)->key().end())] =
            std::string((*e)->value().begin(), (*e)->value().end());
    }
    return m;
}
}  // namespace

// Format 3 keeps freed and allocated pages in the system page-list tables and its allocators
// only in allocator_state: it must agree with the model across reopens, crashes and repairs.
TEST(Format3, AgreesWithAModelAndRebuildsItsAllocators) {
    auto mem = std::make_shared<MemFile>();
    OpenSettings s;
    s.page_size = 512;
    s.format3 = true;
    // One generator for the whole test, so each session continues with other keys and values
    // instead of repeating the first one.
    std::mt19937 rng(21);
    Model committed;
    for (int session = 0; session < 4; ++session) {
        auto db = DbHandle::open(test::mem_backend(mem), s);
        ASSERT_TRUE(db) << db.error().message();
        EXPECT_EQ(header_of(mem->bytes).primary().version, 3);
        // Checks the state left by the previous session, after a close or, for the last session,
        // after the simulated crash.
        ASSERT_EQ(scan_handle(**db), committed) << "session " << session;
        for (int c = 0; c < 8; ++c) {
            auto tx = (*db)->begin_write();
            ASSERT_TRUE(tx);
            Model work = committed;
            {
                auto t = (*tx)->open_table("t");
                ASSERT_TRUE(t);
                for (int i = 0; i < 50; ++i) {
                    std::string k = key_of(static_cast<int>(rng() % 300));
                    if (rng() % 3 == 0) {
                        ASSERT_TRUE(t->remove(as_bytes(k)));
                        work.erase(k);
                    } else {
                        std::string v = value_of(rng);
                        ASSERT_TRUE(t->insert(as_bytes(k), as_bytes(v)));
                        work[k] = v;
                    }
                }
            }
            // One commit in each session is non-durable. The scan right after it must see its
            // changes, and the durable commits that follow carry them along.
            if (c == 3) (*tx)->set_commit_mode(CommitMode::None);
            auto r = (*tx)->commit();
            ASSERT_TRUE(r) << r.error().message();
            committed = work;
            ASSERT_EQ(scan_handle(**db), committed);
        }
        if (session == 2) {
            // A crash: the header still says the file is open; a full repair must agree.
            auto crashed = std::make_shared<MemFile>();
            // The bytes are copied before the database is closed, as the close would rewrite the
            // header and the crash would no longer be visible in it.
            crashed->bytes = mem->bytes;
            DbHeader h = header_of(crashed->bytes);
            h.two_phase_commit = false;  // distrust the saved allocator state
            rewrite_header(crashed->bytes, h);
            // Closes the old database, which still writes to the old file, before mem is switched
            // to the crashed copy for the next session.
            db = std::unexpected(OpenError::repair_aborted());
            mem = crashed;
        }
    }
}

}  // namespace vost

namespace vost {

namespace {
// A committed file of one table "t" holding `n` entries in 512-byte pages (a tree of several
// levels for n in the hundreds), and where its pieces lie in the file's bytes.
struct OneTableFile {
    std::shared_ptr<MemFile> mem = std::make_shared<MemFile>();
    Options opts;
    // The database is local to the constructor, so the file is closed when the object is ready,
    // and tests may edit its bytes before they open it. EXPECT is used because a fatal assertion
    // cannot return from a constructor.
    explicit OneTableFile(int n) {
        opts.page_size = 512;
        auto db = Database::open(test::mem_backend(mem), opts);
        auto tx = db->begin_write();
        {
            auto t = tx->open_table("t");
            for (int i = 0; i < n; ++i) EXPECT_TRUE(t->insert(as_bytes(key_of(i)), as_bytes(std::string(20, 'v'))));
        }
        EXPECT_TRUE(tx->commit());
    }
    // Decodes the header from the current bytes on each call, so it needs an undamaged header. As
    // above, the address is taken to lie in region 0.
    std::uint64_t page_at(PageAddress p) const {
        DbHeader h = header_of(mem->bytes);
        return h.page_size + std::uint64_t{h.region_header_pages} * h.page_size +
               std::uint64_t{p.index} * (std::uint64_t{h.page_size} << p.order);
    }
    // Where the stored definition of "t" starts: the catalogue is one leaf of one entry.
    std::uint64_t definition_at() const {
        std::uint64_t c = page_at(header_of(mem->bytes).primary().user_root->root);
        // The u32 at offset 4 is the end of the first key. With a single entry the value follows
        // directly, so this is also the start of the definition: 12 + 1 = 13 for the key "t".
        return c + get_u32(&mem->bytes[c + 4]);
    }
    TableDefinition definition() const {
        std::uint64_t c = page_at(header_of(mem->bytes).primary().user_root->root);
        // Start and end of the value: the end of the only key and the end of the only value.
        std::size_t vs = get_u32(&mem->bytes[c + 4]), ve = get_u32(&mem->bytes[c + 8]);
        return *TableDefinition::from_bytes(std::span(mem->bytes.data() + c + vs, ve - vs));
    }
};
}  // namespace

// A branch that names itself as its child (a damaged file) ends every walk with an error.
TEST(Database, CyclicTreeIsCorruptionNotARunaway) {
    OneTableFile file(200);
    auto mem = file.mem;
    Options opts = file.opts;
    auto def = file.definition();
    ASSERT_TRUE(def.root);
    std::uint64_t r = file.page_at(def.root->root);
    // Makes sure the root is a branch, because the offsets used next have no meaning in a leaf.
    ASSERT_EQ(mem->bytes[r], 2);  // a branch
    std::size_t n = get_u16(&mem->bytes[r + 2]);
    // Child addresses follow an 8-byte head and n + 1 records of 16 bytes. With n = 3 the first
    // address is at 8 + 16 * 4 = 72.
    put_u64(&mem->bytes[r + 8 + 16 * (n + 1)], def.root->root.to_le());  // child 0 = itself

    auto db = Database::open(test::mem_backend(mem), opts);
    ASSERT_TRUE(db);
    auto rtx = db->begin_read();
    auto t = rtx->open_table("t");
    ASSERT_TRUE(t);
    // k00000 is the smallest key, so the lookup goes to child 0 and with it back to the same page.
    // Without a limit on the descent it would not end.
    auto g = t->get(as_bytes(key_of(0)));
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().message().find("corrupted"), std::string::npos);
    auto tx = db->begin_write();
    {
        auto wt = tx->open_table("t");
        auto ins = wt->insert(as_bytes(key_of(0)), as_bytes(std::string("x")));
        ASSERT_FALSE(ins);
        EXPECT_NE(ins.error().message().find("corrupted"), std::string::npos);
        // This fails as well after the failed insert, and the commit below has to be refused for
        // the same transaction.
        auto rem = wt->remove(as_bytes(key_of(1)));
        ASSERT_FALSE(rem);
    }
    EXPECT_FALSE(tx->commit());
}

// Point reads through one read handle meet a damaged page with an error every time, also once
// the handle keeps the branches of earlier lookups, and still find what lies elsewhere.
TEST(Database, PointReadsReportADamagedPageEveryTime) {
    // One kind of damage: which page, which field, the value put there, and the part of the
    // message that identifies the check expected to notice it.
    struct Damage {
        const char* name;
        bool root;            // else a leaf that is neither the first nor the last
        std::size_t offset;   // within the page
        std::uint32_t value;  // written little-endian over `width` bytes
        int width;
        const char* text;
    };
    const Damage cases[] = {
        {"leaf type", false, 0, 9, 1, "Unknown page type 9"},
        {"leaf count", false, 2, 0, 2, "Number of pairs is zero"},
        {"leaf offset", false, 4, 60000, 4, "beyond end of data"},
        {"root count", true, 2, 0, 2, "Number of keys is zero"},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        OneTableFile file(300);
        auto& bytes = file.mem->bytes;
        auto def = file.definition();
        // File offset of child i of a branch. With n = 3 and i = 1 the address is read at 8 + 64 +
        // 8 = 80 bytes into the page.
        auto child = [&](std::uint64_t branch, std::size_t i) {
            std::size_t n = get_u16(&bytes[branch + 2]);
            return file.page_at(PageAddress::from_le(get_u64(&bytes[branch + 8 + 16 * (n + 1) + 8 * i])));
        };
        const std::uint64_t root = file.page_at(def.root->root);
        ASSERT_EQ(bytes[root], 2);
        // Starts at the second child of the root and then follows first children down to a leaf.
        // k00000 lives under the first child, so it can serve as the undamaged key below.
        std::uint64_t leaf = child(root, 1);
        while (bytes[leaf] == 2) leaf = child(leaf, 0);
        ASSERT_EQ(bytes[leaf], 1);
        // The leaf's first key (keys start after both offset arrays).
        const std::size_t n = get_u16(&bytes[leaf + 2]), ks = 4 + 8 * n;
        // The key is read from the page before the damage is written, because the offset it
        // depends on may be what gets overwritten.
        const std::string in_leaf(bytes.begin() + static_cast<std::ptrdiff_t>(leaf + ks),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(leaf + get_u32(&bytes[leaf + 4])));
        const std::uint64_t at = (d.root ? root : leaf) + d.offset;
        // Lowest byte first: 60000 is 0xEA60 and becomes 60 EA 00 00. Fields of one or two bytes
        // use the same loop with a smaller width.
        for (int i = 0; i < d.width; ++i) bytes[at + i] = static_cast<std::uint8_t>(d.value >> (8 * i));

        auto db = Database::open(test::mem_backend(file.mem), file.opts);
        ASSERT_TRUE(db);
        auto rtx = db->begin_read();
        auto t = rtx->open_table("t");
        ASSERT_TRUE(t);
        // The first round descends with nothing kept from earlier lookups; the later ones run with
        // whatever the handle has kept by then and must give the same answers.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            // With a damaged root no key can be reached, and with a damaged leaf this key must
            // still be found.
            auto elsewhere = t->get_entry(as_bytes(key_of(0)));
            if (d.root) {
                ASSERT_FALSE(elsewhere);
            } else {
                ASSERT_TRUE(elsewhere && *elsewhere);
                EXPECT_EQ(std::string((*elsewhere)->value().begin(), (*elsewhere)->value().end()),
                          std::string(20, 'v'));
            }
            auto e = t->get_entry(as_bytes(in_leaf));
            ASSERT_FALSE(e);
            EXPECT_NE(e.error().message().find(d.text), std::string::npos) << e.error().message();
            auto g = t->get(as_bytes(in_leaf));
            ASSERT_FALSE(g);
            // get and get_entry have to report the same error for the same key.
            EXPECT_EQ(g.error().message(), e.error().message());
        }
    }
}

// A scan that meets a damaged leaf reports it once and then ends: a caller that retries must not
// be handed the entries after the damaged leaf as if the table were whole.
TEST(Database, ScanEndsForGoodAtADamagedLeaf) {
    OneTableFile file(300);
    auto def = file.definition();
    // The first leaf below the root's second child: neither the first leaf nor the last.
    auto child = [&](std::uint64_t branch, std::size_t i) {
        std::size_t n = get_u16(&file.mem->bytes[branch + 2]);
        return file.page_at(PageAddress::from_le(get_u64(&file.mem->bytes[branch + 8 + 16 * (n + 1) + 8 * i])));
    };
    std::uint64_t at = file.page_at(def.root->root);
    ASSERT_EQ(file.mem->bytes[at], 2);
    // Goes to the second child of the root once, then down through first children until the page
    // is no longer a branch.
    for (at = child(at, 1); file.mem->bytes[at] == 2;) at = child(at, 0);
    ASSERT_EQ(file.mem->bytes[at], 1);
    file.mem->bytes[at] = 9;  // no page type

    auto db = Database::open(test::mem_backend(file.mem), file.opts);
    ASSERT_TRUE(db);
    auto rtx = db->begin_read();
    auto t = rtx->open_table("t");
    ASSERT_TRUE(t);
    // The length is still the full 300, since it is not counted from the leaves. It therefore says
    // nothing about whether a scan will succeed.
    EXPECT_EQ(t->len(), 300u);
    auto it = t->range();
    ASSERT_TRUE(it);
    std::size_t before_error = 0;
    while (true) {
        auto e = it->next();
        if (!e) {
            EXPECT_NE(e.error().message().find("corrupted"), std::string::npos) << e.error().message();
            break;
        }
        // Reaching the normal end here would mean that the damaged leaf had been skipped silently.
        ASSERT_TRUE(*e) << "the scan ended without meeting the damaged leaf";
        ++before_error;
    }
    // The bounds show that the scan delivered the entries before the damage and stopped ahead of
    // the end.
    EXPECT_GT(before_error, 0u);
    EXPECT_LT(before_error, 300u);
    // After the error the iterator reports the end of the range each time: a success without an
    // entry.
    for (int retry = 0; retry < 3; ++retry) {
        auto e = it->next_entry();
        ASSERT_TRUE(e) << "retry " << retry << ": " << e.error().message();
        EXPECT_FALSE(*e) << "retry " << retry << " resumed after the damaged leaf";
    }
}

// Every stored type has alignment 1; a definition stored with another alignment is a layout this
// engine cannot read, whichever way the table is opened.
TEST(Database, StoredAlignmentOtherThanOneRefusesTheTable) {
    struct Case {
        const char* what;
        std::size_t field;  // offset in the definition record
        std::uint32_t alignment;
        const char* type;
    };
    // One case for each alignment field: offset 52 is the key's and 56 the value's. Both types are
    // "&[u8]", so the number in the message tells the cases apart.
    for (Case c : {Case{"key", 52, 2, "&[u8]"}, Case{"value", 56, 8, "&[u8]"}}) {
        SCOPED_TRACE(c.what);
        OneTableFile file(3);
        // Edits the closed file in place, at the position of the definition inside the catalogue
        // leaf.
        put_u32(&file.mem->bytes[file.definition_at() + c.field], c.alignment);
        auto db = Database::open(test::mem_backend(file.mem), file.opts);
        ASSERT_TRUE(db);
        // The width is None because neither type has a fixed one. For the first case the text ends
        // in "(width=None, alignment=2)".
        std::string want = "Current definition of " + std::string(c.type) +
                           " does not match stored definition (width=None, alignment=" + std::to_string(c.alignment) +
                           ")";
        {
            auto rtx = db->begin_read();
            auto t = rtx->open_table("t");
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().kind(), TableError::Kind::DefinitionChanged);
            EXPECT_EQ(t.error().message(), want);
        }
        auto tx = db->begin_write();
        auto t = tx->open_table("t");
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().kind(), TableError::Kind::DefinitionChanged);
        EXPECT_EQ(t.error().message(), want);
    }
}

}  // namespace vost

namespace vost {

namespace {
// Counts entries and gives up quietly at the first error. It makes no test checks, because on a
// damaged file an error is an accepted result.
std::size_t scan_quiet(Database& db) {
    std::size_t n = 0;
    auto rtx = db.begin_read();
    if (!rtx) return n;
    auto t = rtx->open_table("t");
    if (!t) return n;
    auto it = t->range();
    if (!it) return n;
    while (true) {
        auto e = it->next();
        if (!e || !*e) break;
        ++n;
    }
    return n;
}
}  // namespace

// Random damage anywhere in a file: open, read, write, commit and reopen either work or fail
// with an error; nothing reads out of bounds or stops the process.
TEST(Database, RandomlyDamagedFilesNeverCrash) {
    auto base = std::make_shared<MemFile>();
    Options opts;
    opts.page_size = 512;
    {
        auto db = Database::open(test::mem_backend(base), opts);
        std::mt19937 rng(1);
        for (int c = 0; c < 4; ++c) {
            auto tx = db->begin_write();
            {
                auto t = tx->open_table("t");
                for (int i = 0; i < 80; ++i)
                    ASSERT_TRUE(t->insert(as_bytes(key_of(static_cast<int>(rng() % 150))), as_bytes(value_of(rng))));
            }
            ASSERT_TRUE(tx->commit());
        }
    }
    // The fixed seed repeats the same damage in each run, so a crash can be reproduced.
    std::mt19937 rng(78);
    int opened = 0;
    for (int iter = 0; iter < 200; ++iter) {
        auto mem = std::make_shared<MemFile>();
        // Each round starts from the good bytes, so damage does not pile up.
        mem->bytes = base->bytes;
        int flips = 1 + static_cast<int>(rng() % 8);
        for (int f = 0; f < flips; ++f) {
            // Mostly the header and the data pages; sometimes anywhere.
            std::size_t at = rng() % 4 == 0 ? rng() % 320 : rng() % mem->bytes.size();
            // Flips a single bit. If the same bit is drawn twice in one round, the second flip
            // undoes the first.
            mem->bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        }
        if (rng() % 3 == 0) mem->bytes[9] |= 2;  // as if the process had died: forces recovery
        auto db = Database::open(test::mem_backend(mem), opts);
        // A refused open is a valid outcome, and the round ends there.
        if (!db) continue;
        ++opened;
        {
            auto ignored = scan_quiet(*db);
            (void)ignored;
        }
        auto tx = db->begin_write();
        if (!tx) continue;
        {
            auto t = tx->open_table("t");
            if (t) {
                for (int i = 0; i < 20; ++i) {
                    (void)t->insert(as_bytes(key_of(static_cast<int>(rng() % 150))), as_bytes(std::string(30, 'q')));
                    (void)t->remove(as_bytes(key_of(static_cast<int>(rng() % 150))));
                }
            }
        }
        (void)tx->commit();
    }
    // Guards against a test that shows nothing because each damaged file was refused at the start.
    EXPECT_GT(opened, 0);
}

}  // namespace vost

namespace vost {

TEST(Transactions, SecondWriterWaitsForTheFirst) {
    auto mem = std::make_shared<MemFile>();
    auto db = Database::open(test::mem_backend(mem));
    ASSERT_TRUE(db);
    auto first = db->begin_write();
    ASSERT_TRUE(first);
    // started tells the main thread that the second one is running; got turns true once its
    // begin_write has returned.
    std::atomic<bool> started{false}, got{false};
    std::thread second([&] {
        started = true;
        auto tx = db->begin_write();
        // Reached when the writer slot has been handed over, which must not happen while first
        // exists.
        got = tx.has_value();
        {
            auto t = tx->open_table("t");
            EXPECT_EQ(str(**t->get(as_bytes(std::string("k")))), "1");  // sees the first commit
        }
        EXPECT_TRUE(tx->commit());
    });
    while (!started) std::this_thread::yield();
    // Gives the second thread time to block in begin_write. A slow machine cannot make the next
    // check fail: got stays false for as long as the thread has not come through.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(got.load());
    {
        auto t = first->open_table("t");
        ASSERT_TRUE(t->insert(as_bytes(std::string("k")), as_bytes(std::string("1"))));
    }
    ASSERT_TRUE(first->commit());
    first = std::unexpected(TxStartError::still_in_use());  // releases the writer slot
    // The join comes after the slot was released; in the opposite order the two threads would wait
    // for each other.
    second.join();
    EXPECT_TRUE(got.load());
}

}  // namespace vost

namespace vost {

// Every commit opens the allocated-pages list and cuts it back to the oldest savepoint: with no
// savepoint it is defined and empty after each commit, in both formats.
TEST(Commit, AllocatedPagesListIsDefinedAndEmptyWithoutSavepoints) {
    for (bool format3 : {false, true}) {
        auto mem = std::make_shared<MemFile>();
        OpenSettings s;
        s.page_size = 512;
        s.format3 = format3;
        auto db = DbHandle::open(test::mem_backend(mem), s);
        ASSERT_TRUE(db) << db.error().message();
        // Three commits add 60 new keys each, 0 to 179 in total, so each commit allocates pages
        // and there is something to be cut back.
        for (int c = 0; c < 3; ++c) {
            auto tx = (*db)->begin_write();
            ASSERT_TRUE(tx);
            {
                auto t = (*tx)->open_table("t");
                ASSERT_TRUE(t);
                for (int i = 0; i < 60; ++i)
                    ASSERT_TRUE(t->insert(as_bytes(key_of(c * 60 + i)), as_bytes(std::string(30, 'v'))));
            }
            ASSERT_TRUE((*tx)->commit());
            PageStore& store = (*db)->store();
            // Looks the name up directly in the system tree, since this list is not a user table
            // that a transaction could open by name.
            auto found = tree_get(store, TreeKind::str_bytes(), store.get_system_root(),
                                  as_bytes("data_pages_allocated"), false);
            ASSERT_TRUE(found) << found.error().message();
            ASSERT_TRUE(*found) << "format3 " << format3 << " commit " << c;
            auto def = TableDefinition::from_bytes((*found)->value());
            ASSERT_TRUE(def);
            // The definition exists but has no root, which is how an empty table is stored.
            EXPECT_FALSE(def->root) << "format3 " << format3 << " commit " << c;
        }
    }
}

}  // namespace vost

namespace vost {

// Inserts that reuse the leaf the previous insert edited, mixed with changes elsewhere in the
// tree that split, merge or move that leaf: whatever the order, the table holds what a map holds.
TEST(Transactions, RunsOfNeighbouringInsertsAgreeWithAModel) {
    // Each case is a key sequence together with how often it removes and commits. Committing often
    // makes the next insert start on leaves that are already committed, and staying in one
    // transaction keeps them uncommitted.
    struct Case {
        const char* what;
        std::function<int(int)> key;  // the key of step i
        int remove_every;             // 0: never
        int commit_every;             // 0: all in one transaction
    };
    const int steps = 3000;
    // In the fourth case step 14 uses key (14 * 37) % 15 = 8, an overwrite below the run. In the
    // interleaved cases odd steps use keys from 1 up and even steps keys from 3000 up, so two
    // distant leaves take turns.
    const Case cases[] = {
        {"ascending", [](int i) { return i; }, 0, 0},
        {"ascending over committed leaves", [](int i) { return i; }, 0, 7},
        {"descending", [](int i) { return steps - i; }, 0, 0},
        {"ascending, every 7th below the run", [](int i) { return i % 7 == 0 ? (i * 37) % (i + 1) : i; }, 0, 0},
        {"ascending with removals", [](int i) { return i; }, 5, 0},
        {"two interleaved runs", [](int i) { return i % 2 ? i : steps + i; }, 11, 0},
        {"two interleaved runs over committed leaves", [](int i) { return i % 2 ? i : steps + i; }, 0, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto mem = std::make_shared<MemFile>();
        Options opts;
        opts.page_size = 512;
        auto db = Database::open(test::mem_backend(mem), opts);
        ASSERT_TRUE(db);
        Model model;
        std::mt19937 rng(7);
        int step = 0;
        while (step < steps) {
            // End of the current transaction: with commit_every 7 it covers steps 0 to 6, then 7
            // to 13. The last one is cut at steps, and 0 puts the whole run into one transaction.
            const int last = c.commit_every ? std::min(steps, step + c.commit_every) : steps;
            auto tx = db->begin_write();
            {
                auto t = tx->open_table("t");
                for (; step < last; ++step) {
                    const int i = step;
                    std::string k = key_of(c.key(i)), v = std::string(1 + rng() % 40, static_cast<char>('a' + i % 26));
                    ASSERT_TRUE(t->insert(as_bytes(k), as_bytes(v)));
                    model[k] = v;
                    // The first test keeps a zero remove_every out of the modulo.
                    if (c.remove_every && i % c.remove_every == 0) {
                        // Picks a number from 0 to i, so the key may be present, already removed
                        // or never inserted. The model treats a missing key like the table does,
                        // as a removal without effect.
                        std::string gone = key_of(static_cast<int>(rng() % (i + 1)));
                        ASSERT_TRUE(t->remove(as_bytes(gone)));
                        model.erase(gone);
                    }
                }
                EXPECT_EQ(t->len(), model.size());
                // On the last step each key is looked up while the transaction is still open. The
                // scan after the commit then checks the same content again from the committed
                // tree.
                if (step == steps)
                    for (const auto& [k, v] : model) {
                        auto got = t->get(as_bytes(k));
                        ASSERT_TRUE(got && *got) << k;
                        ASSERT_EQ(str(**got), v) << k;
                    }
            }
            ASSERT_TRUE(tx->commit());
        }
        EXPECT_EQ(scan(*db), model);
    }
}

}  // namespace vost
