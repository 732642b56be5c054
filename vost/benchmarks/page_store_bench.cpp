// Page-store micro-benchmarks on a real file in the temp directory: cached page reads,
// allocate + free, and write-buffer flush throughput.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "tree_store/page_store/page_manager.h"

namespace {

using namespace vost;

// Builds a new store from an empty file and deletes it afterwards. The path depends only on the
// process id, so one instance at a time may exist in a process.
struct TempStore {
    std::string path;
    std::unique_ptr<PageStore> store;
    explicit TempStore(std::uint64_t write_budget = 107374182) {
        path = (std::filesystem::temp_directory_path() / ("vost-bench-" + std::to_string(::getpid()) + ".db")).string();
        std::filesystem::remove(path);
        auto backend = open_file_backend(path);
        auto file = std::make_unique<CachedFile>(std::move(*backend), 4096, 966367638, write_budget);
        // Writes the initial file contents first, because the header and allocator state are read
        // back from it below.
        if (!PageStore::create_file(*file, 4096, 1u << 20, false)) std::abort();
        auto raw = file->read_direct(0, DB_HEADER_SIZE);
        auto h = DbHeader::from_bytes(std::span<const std::uint8_t, DB_HEADER_SIZE>(raw->data(), DB_HEADER_SIZE));
        auto alloc = PageStore::load_allocators(h->first, *file, 2);
        // Ownership of the file passes to the store last, since the steps above still use it
        // through the local pointer.
        store = std::make_unique<PageStore>(std::move(file), h->first, std::move(*alloc), false, 2);
    }
    ~TempStore() {
        // The store owns the file object, so it is destroyed before the path is removed.
        store.reset();
        std::filesystem::remove(path);
    }
};

void BM_CachedPageRead(benchmark::State& state) {
    TempStore t;
    std::vector<PageAddress> pages;
    // Pages are allocated up front and the write buffer flushed, so the timed loop only reads.
    for (int i = 0; i < 1024; ++i) pages.push_back(t.store->allocate(4096, false)->address);
    (void)t.store->file().flush_write_buffer();
    std::mt19937 rng(1);
    for (auto _ : state) {
        auto p = t.store->read_page(pages[rng() % pages.size()], true);
        benchmark::DoNotOptimize(p->mem().data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedPageRead);

void BM_AllocateFree(benchmark::State& state) {
    TempStore t;
    PageTracker off = PageTracker::off();
    std::vector<PageAddress> live;
    // Each iteration frees one of these and puts a new allocation in its slot, so the number of
    // live allocations stays at 4096 while their sizes become mixed.
    for (int i = 0; i < 4096; ++i) live.push_back(t.store->allocate(4096, true)->address);
    std::mt19937 rng(2);
    for (auto _ : state) {
        std::size_t i = rng() % live.size();
        t.store->free(live[i], off);
        // The shift is 0, 1 or 2, giving 4096, 8192 or 16384 bytes.
        live[i] = t.store->allocate(std::size_t{4096} << (rng() % 3), true)->address;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocateFree);

void BM_WriteBufferFlush(benchmark::State& state) {
    TempStore t;
    const int pages = static_cast<int>(state.range(0));
    std::vector<PageAddress> addrs;
    for (int i = 0; i < pages; ++i) addrs.push_back(t.store->allocate(4096, false)->address);
    (void)t.store->file().flush_write_buffer();
    for (auto _ : state) {
        for (auto a : addrs) {
            // The handle w goes out of scope at the end of each pass, so none is held when the
            // buffer is flushed.
            auto w = t.store->file().write(t.store->page_offset(a), 4096, false);
            // Changing one byte is enough, as the whole 4096-byte page was requested for writing.
            w->mem()[0]++;
        }
        if (!t.store->file().flush_write_buffer()) state.SkipWithError("flush failed");
    }
    state.SetBytesProcessed(state.iterations() * pages * 4096);
}
// At 4096 bytes a page, an iteration covers 1 MiB for 256 pages and 16 MiB for 4096.
BENCHMARK(BM_WriteBufferFlush)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
