// Read cache, write buffer, budgets, eviction and the I/O-failure latch.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "support/mem_backend.h"
#include "tree_store/page_store/cached_file.h"
#include "tree_store/page_store/lru_cache.h"

namespace vost {

using test::MemFile;

namespace {
constexpr std::uint64_t PS = 512;

struct Fixture {
    std::shared_ptr<MemFile> mem = std::make_shared<MemFile>();
    std::unique_ptr<CachedFile> file;
    explicit Fixture(std::uint64_t read_budget = 1 << 20, std::uint64_t write_budget = 1 << 20, int pages = 16) {
        mem->bytes.resize(PS * pages);
        for (std::size_t i = 0; i < mem->bytes.size(); ++i) mem->bytes[i] = static_cast<std::uint8_t>(i / PS + 1);
        file = std::make_unique<CachedFile>(test::mem_backend(mem), PS, read_budget, write_budget);
    }
};
}  // namespace

TEST(LruCache, SecondChanceAndLazyCompaction) {
    LruCache<int> c;
    c.insert(1, 10);
    c.insert(2, 20);
    c.insert(3, 30);
    EXPECT_EQ(*c.get(1), 10);  // 1 gets a second chance
    auto v = c.pop_lowest_priority();
    EXPECT_EQ(v->first, 2u);
    EXPECT_EQ(c.insert(3, 31), 30);  // replace keeps the queue position
    EXPECT_EQ(c.pop_lowest_priority()->first, 3u);
    EXPECT_EQ(c.pop_lowest_priority()->first, 1u);
    EXPECT_FALSE(c.pop_lowest_priority());
    for (std::uint64_t k = 0; k < 10; ++k) c.insert(k, 0);
    for (std::uint64_t k = 0; k < 9; ++k) c.remove(k);
    EXPECT_LE(c.queue_len(), 2 * c.size() + 2);
    EXPECT_EQ(c.pop_lowest_priority()->first, 9u);
}

// Random inserts, replacements, removals and evictions over keys that collide in the table (page
// offsets, many sharing probe runs) agree with a std::map at every step.
TEST(LruCache, AgreesWithAMapThroughGrowthAndRemovals) {
    LruCache<std::uint64_t> c;
    std::map<std::uint64_t, std::uint64_t> model;
    std::mt19937_64 rng(3);
    for (int step = 0; step < 20000; ++step) {
        const std::uint64_t key = (rng() % 700) * 4096;
        switch (rng() % 4) {
            case 0:
            case 1: {
                auto old = c.insert(key, step);
                auto it = model.find(key);
                ASSERT_EQ(old.has_value(), it != model.end());
                if (old) {
                    ASSERT_EQ(*old, it->second);
                }
                model[key] = step;
                break;
            }
            case 2: {
                auto gone = c.remove(key);
                ASSERT_EQ(gone.has_value(), model.erase(key) == 1);
                break;
            }
            default:
                if (step % 16 == 0) {
                    auto victim = c.pop_lowest_priority();
                    ASSERT_EQ(victim.has_value(), !model.empty());
                    if (victim) {
                        ASSERT_EQ(model.at(victim->first), victim->second);
                        model.erase(victim->first);
                    }
                }
        }
        ASSERT_EQ(c.size(), model.size());
        if (step % 1000 == 0)
            for (std::uint64_t k = 0; k < 700; ++k) {
                const std::uint64_t* v = c.get(k * 4096);
                auto it = model.find(k * 4096);
                ASSERT_EQ(v != nullptr, it != model.end()) << k;
                if (v) {
                    ASSERT_EQ(*v, it->second);
                }
            }
    }
    std::size_t seen = 0;
    c.for_each([&](std::uint64_t k, std::uint64_t& v) {
        EXPECT_EQ(model.at(k), v);
        ++seen;
    });
    EXPECT_EQ(seen, model.size());
}

TEST(CachedFile, ReadHitSharesTheBuffer) {
    Fixture f;
    auto a = f.file->read(PS, PS, false);
    auto b = f.file->read(PS, PS, false);
    EXPECT_EQ(f.mem->reads, 1);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ((**a)[0], 2);
    EXPECT_EQ(f.file->read_cache_bytes(), PS);
}

// A visit borrows the cached buffer without a reference of its own; a reference taken during the
// visit keeps the bytes alive after the cache has evicted the page.
TEST(CachedFile, VisitLendsTheCachedBufferAndAKeptReferenceOutlivesEviction) {
    // Eviction works per shard: the other pages share the first one's shard.
    constexpr std::uint64_t SAME_SHARD = CachedFile::SHARDS * PS;
    Fixture f(2 * PS, 1 << 20, 2 + 5 * CachedFile::SHARDS);
    auto first_byte = [](const PageBuffer& b) -> Result<int> { return (*b)[0]; };
    ASSERT_EQ(*f.file->visit_clean(PS, PS, first_byte), 2);  // a miss reads the file
    EXPECT_EQ(f.mem->reads, 1);
    PageBuffer kept;
    auto keep = [&](const PageBuffer& b) -> Result<long> {
        long only_the_cache = b.use_count();
        kept = b;
        return only_the_cache;
    };
    ASSERT_EQ(*f.file->visit_clean(PS, PS, keep), 1);  // a hit, lent: the cache's reference only
    EXPECT_EQ(f.mem->reads, 1);
    for (std::uint64_t k = 1; k <= 5; ++k) ASSERT_TRUE(f.file->visit_clean(PS + k * SAME_SHARD, PS, first_byte));
    EXPECT_LE(f.file->read_cache_bytes(), 2 * PS);
    EXPECT_EQ(kept.use_count(), 1);  // evicted; the bytes live on in the kept reference
    ASSERT_EQ(kept->size(), PS);
    for (std::size_t i = 0; i < PS; ++i) ASSERT_EQ((*kept)[i], 2) << i;
    // A failed read reaches the caller, and the visitor is not called.
    f.mem->fail_read_at = f.mem->reads + 1;
    bool called = false;
    auto r = f.file->visit_clean(PS, PS, [&](const PageBuffer&) -> Result<int> {
        called = true;
        return 0;
    });
    EXPECT_FALSE(r);
    EXPECT_FALSE(called);
}

TEST(CachedFile, DirtyPagesReadFromWriteBufferUntilFlush) {
    Fixture f;
    {
        auto w = f.file->write(2 * PS, PS, false);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->mem()[0], 3);  // overwrite clear: the file's bytes
        w->mem()[0] = 99;
    }
    auto r = f.file->read(2 * PS, PS, false);
    EXPECT_EQ((**r)[0], 99);
    EXPECT_EQ(f.file->read_cache_bytes(), 0u);
    ASSERT_TRUE(f.file->flush_write_buffer());
    EXPECT_EQ(f.mem->bytes[2 * PS], 99);
    EXPECT_EQ(f.file->read_cache_bytes(), PS);
    EXPECT_EQ(f.file->write_buffer_bytes(), 0u);
    int reads = f.mem->reads;
    (void)f.file->read(2 * PS, PS, true);
    EXPECT_EQ(f.mem->reads, reads);
}

TEST(CachedFile, WriteStartsFromCachedCopyOrZerosAndNeverMutatesAHeldBuffer) {
    Fixture f;
    auto held = *f.file->read(PS, PS, false);
    {
        auto w = f.file->write(PS, PS, true);  // overwrite set, but the cached copy wins
        EXPECT_EQ(w->mem()[0], 2);
        w->mem()[0] = 77;
    }
    EXPECT_EQ((*held)[0], 2);  // the reader's buffer did not change
    EXPECT_EQ(f.file->read_cache_bytes(), 0u);
    auto z = f.file->write(5 * PS, PS, true);
    EXPECT_EQ(z->mem()[0], 0);
    // A dirty page read by someone and then written again is copied, not mutated.
    auto dirty = *f.file->read(PS, PS, false);
    {
        auto w = f.file->write(PS, PS, false);
        w->mem()[0] = 78;
    }
    EXPECT_EQ((*dirty)[0], 77);
    EXPECT_EQ((**f.file->read(PS, PS, false))[0], 78);
}

TEST(CachedFile, TinyWriteBudgetWritesBackOldestDirtyPage) {
    Fixture f(1 << 20, PS / 2);
    {
        auto w = f.file->write(0, PS, true);
        w->mem()[0] = 1;
    }
    EXPECT_EQ(f.mem->writes, 0);
    {
        auto w = f.file->write(PS, PS, true);
        w->mem()[0] = 2;
    }
    EXPECT_EQ(f.mem->writes, 1);  // page 0 went to the file
    EXPECT_EQ(f.mem->bytes[0], 1);
    EXPECT_EQ(f.file->write_buffer_pages(), 1u);
    // All buffered pages checked out: the new one goes over budget.
    auto held = f.file->write(PS, PS, false);
    auto extra = f.file->write(2 * PS, PS, true);
    ASSERT_TRUE(extra);
    EXPECT_EQ(f.file->write_buffer_pages(), 2u);
    EXPECT_EQ(f.mem->writes, 1);
}

TEST(CachedFile, FlushWithFullReadCacheMovesNothing) {
    Fixture f(0, 1 << 20);
    for (int p = 0; p < 4; ++p) (void)f.file->write(p * PS, PS, true);
    ASSERT_TRUE(f.file->flush_write_buffer());
    EXPECT_EQ(f.mem->writes, 4);
    EXPECT_EQ(f.file->read_cache_bytes(), 0u);
    EXPECT_EQ(f.file->write_buffer_pages(), 0u);
}

TEST(CachedFile, ReadCacheBudgetEvictsWithinTheShard) {
    Fixture f(2 * PS, 1 << 20, 400);
    // Offsets 131 pages apart share a shard.
    for (std::uint64_t i = 0; i < 3; ++i) (void)f.file->read(i * 131 * PS, PS, true);
    EXPECT_LE(f.file->read_cache_bytes(), 2 * PS);
}

TEST(CachedFile, FreedPagesLeaveBothCaches) {
    Fixture f;
    (void)f.file->read(PS, PS, false);
    f.file->invalidate(PS, PS);
    EXPECT_EQ(f.file->read_cache_bytes(), 0u);
    {
        auto w = f.file->write(3 * PS, PS, true);
        w->mem()[0] = 5;
    }
    f.file->cancel_write(3 * PS);
    ASSERT_TRUE(f.file->flush_write_buffer());
    EXPECT_EQ(f.mem->writes, 0);
    EXPECT_EQ(f.mem->bytes[3 * PS], 4);
}

// The first failing call latches: every later call that needs the file reports the previous
// failure, and the failed call is never retried against the backend.
TEST(CachedFile, FirstFailureLatchesEverything) {
    const char* previous = "Previous I/O error occurred. Please close and re-open the database.";
    struct Case {
        const char* name;
        std::function<void(MemFile&)> arm;
        std::function<Result<void>(CachedFile&)> trigger;
    } cases[] = {
        {"write", [](MemFile& m) { m.fail_write_at = m.writes + 1; },
         [](CachedFile& c) {
             (void)c.write(0, PS, true);
             return c.flush_write_buffer();
         }},
        {"sync", [](MemFile& m) { m.fail_sync_at = m.syncs + 1; }, [](CachedFile& c) { return c.sync(false); }},
        {"read", [](MemFile& m) { m.fail_read_at = m.reads + 1; },
         [](CachedFile& c) {
             auto r = c.read(0, PS, false);
             return r ? Result<void>{} : std::unexpected(r.error());
         }},
        {"set_len", [](MemFile& m) { m.fail_set_len_at = m.set_lens + 1; },
         [](CachedFile& c) { return c.resize(PS * 64); }},
        {"len", [](MemFile& m) { m.fail_len_at = m.lens + 1; },
         [](CachedFile& c) {
             auto r = c.raw_file_len();
             return r ? Result<void>{} : std::unexpected(r.error());
         }},
    };
    for (auto& c : cases) {
        Fixture f;
        (void)f.file->read(7 * PS, PS, false);  // a cached page survives the latch
        c.arm(*f.mem);
        auto r = c.trigger(*f.file);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), StoreError::Kind::Io) << c.name;
        EXPECT_TRUE(f.file->io_failed());
        if (std::string(c.name) != "set_len") {
            EXPECT_TRUE(f.file->read(7 * PS, PS, false)) << c.name;
        }
        int syncs = f.mem->syncs, writes = f.mem->writes;
        EXPECT_EQ(f.file->sync(false).error().message(), previous) << c.name;
        EXPECT_EQ(f.file->read(9 * PS, PS, false).error().message(), previous);
        EXPECT_EQ(f.file->write(10 * PS, PS, false).error().message(), previous);
        EXPECT_EQ(f.file->resize(PS).error().message(), previous);
        EXPECT_EQ(f.file->raw_file_len().error().message(), previous);
        {
            auto w = f.file->write(11 * PS, PS, true);
            ASSERT_TRUE(w);
        }  // needs no file access
        EXPECT_EQ(f.file->flush_write_buffer().error().message(), previous);
        EXPECT_EQ(f.file->flush().error().message(), previous);
        EXPECT_EQ(f.mem->syncs, syncs);
        EXPECT_EQ(f.mem->writes, writes);
    }
}

TEST(CachedFile, FailedWriteBackKeepsThePage) {
    Fixture f(1 << 20, PS / 2);
    {
        auto w = f.file->write(0, PS, true);
        w->mem()[0] = 42;
    }
    f.mem->fail_write_at = 1;
    auto r = f.file->write(PS, PS, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(f.file->write_buffer_pages(), 1u);
    EXPECT_EQ((**f.file->read(0, PS, false))[0], 42);
}

}  // namespace vost
