// vost against LMDB and SQLite on the same workloads: durable single-entry commits, a bulk load
// of 1,000,000 small entries in one transaction, random point reads and a full range scan.
// Every store runs with full durability on a file in the temp directory.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <vost/vost.h>

namespace {

namespace fs = std::filesystem;
// Serves as both the load count and the modulus for random reads, so each key looked up was
// loaded.
constexpr int BULK = 1'000'000;

// Zero-padding to 13 digits makes byte order match numeric order and keeps these keys at 16 bytes:
// key(42) is "key0000000000042".
std::string key(std::uint64_t i) {
    // Room for the longest case: 3 letters, the 20 digits of the largest 64-bit number and the
    // terminator make 24.
    char buf[24];
    std::snprintf(buf, sizeof buf, "key%013llu", static_cast<unsigned long long>(i));
    return buf;
}
// Scatters the numbers but stays repeatable, so the stores receive identical data. For i = 1,
// 2654435761 % 1000003 is 427799, giving "value-427799"; lengths run from 7 to 13 bytes.
std::string value(std::uint64_t i) { return "value-" + std::to_string(i * 2654435761u % 1000003); }

// The process id keeps concurrent runs apart, and removing the directory first clears leftovers
// from an earlier process with the same id. Within one process the same name gives the same path,
// so two stores of one kind must not be alive together.
fs::path fresh_dir(const char* name) {
    fs::path d = fs::temp_directory_path() / (std::string("vost-cmp-") + name + "-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// ---- vost ----
struct VostStore {
    // Declared before db because members are initialized in order and opening the database needs
    // the directory.
    fs::path dir = fresh_dir("vost");
    vost::Database db = std::move(*vost::Database::open((dir / "db.vost").string()));
    ~VostStore() { fs::remove_all(dir); }
    void load(int n) {
        auto tx = db.begin_write();
        {
            // The inner scope destroys the table handle before the transaction commits. The
            // temporary strings behind as_bytes last until the end of the insert statement.
            auto t = tx->open_table("t");
            for (int i = 0; i < n; ++i) (void)t->insert(vost::as_bytes(key(i)), vost::as_bytes(value(i)));
        }
        if (!tx->commit()) std::abort();
    }
};

// ---- LMDB ----
struct LmdbStore {
    fs::path dir = fresh_dir("lmdb");
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    LmdbStore() {
        mdb_env_create(&env);
        // LMDB's map size caps the database and is set before opening. The default of 10 MiB is
        // too small for a million entries of up to 16 + 13 bytes; this sets 4 GiB.
        mdb_env_set_mapsize(env, std::size_t{4} << 30);
        // Flags of 0 leave syncing on, so a commit is flushed to disk, and make LMDB treat the
        // path as a directory.
        if (mdb_env_open(env, dir.c_str(), 0, 0600) != 0) std::abort();
        MDB_txn* txn;
        mdb_txn_begin(env, nullptr, 0, &txn);
        // A null name selects the unnamed main database. Once this transaction commits, the handle
        // stays valid for later ones.
        mdb_dbi_open(txn, nullptr, 0, &dbi);
        mdb_txn_commit(txn);
    }
    ~LmdbStore() {
        mdb_env_close(env);
        fs::remove_all(dir);
    }
    void put(MDB_txn* txn, const std::string& k, const std::string& v) {
        // MDB_val has only a non-const pointer, hence the casts; mdb_put with flags 0 copies the
        // bytes and does not change them.
        MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv{v.size(), const_cast<char*>(v.data())};
        mdb_put(txn, dbi, &mk, &mv, 0);
    }
    void load(int n) {
        MDB_txn* txn;
        mdb_txn_begin(env, nullptr, 0, &txn);
        for (int i = 0; i < n; ++i) put(txn, key(i), value(i));
        mdb_txn_commit(txn);
    }
};

// ---- SQLite ----
struct SqliteStore {
    fs::path dir = fresh_dir("sqlite");
    sqlite3* db = nullptr;
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* get = nullptr;
    SqliteStore() {
        sqlite3_open((dir / "db.sqlite").c_str(), &db);
        // In WAL mode, FULL syncs the log at each commit, which is what makes the comparison with
        // the other stores' durable commits fair.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
        // WITHOUT ROWID keeps the values in the primary-key tree itself, so a lookup needs one
        // tree search instead of an index search followed by a table search.
        sqlite3_exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &ins, nullptr);
        sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &get, nullptr);
    }
    ~SqliteStore() {
        // Statements go first: sqlite3_close refuses to close a connection that still has
        // unfinalized ones.
        sqlite3_finalize(ins);
        sqlite3_finalize(get);
        sqlite3_close(db);
        fs::remove_all(dir);
    }
    void put(const std::string& k, const std::string& v) {
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so k and v must live until
        // the step below. The next put() rebinds both before stepping again.
        sqlite3_bind_blob(ins, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        sqlite3_bind_blob(ins, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    void load(int n) {
        // Without BEGIN each insert would be its own transaction with its own sync; here they
        // share the single COMMIT.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < n; ++i) put(key(i), value(i));
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
};

// ---- durable single-entry commits ----
void BM_Commit_Vost(benchmark::State& s) {
    VostStore st;
    // Grows with each iteration, so each commit adds a new key at the end of the key order instead
    // of overwriting one.
    std::uint64_t i = 0;
    for (auto _ : s) {
        auto tx = st.db.begin_write();
        {
            auto t = tx->open_table("t");
            (void)t->insert(vost::as_bytes(key(i)), vost::as_bytes(value(i)));
        }
        if (!tx->commit()) s.SkipWithError("commit failed");
        ++i;
    }
    s.SetItemsProcessed(s.iterations());
}
void BM_Commit_Lmdb(benchmark::State& s) {
    LmdbStore st;
    std::uint64_t i = 0;
    for (auto _ : s) {
        MDB_txn* txn;
        mdb_txn_begin(st.env, nullptr, 0, &txn);
        st.put(txn, key(i), value(i));
        mdb_txn_commit(txn);
        ++i;
    }
    s.SetItemsProcessed(s.iterations());
}
void BM_Commit_Sqlite(benchmark::State& s) {
    SqliteStore st;
    std::uint64_t i = 0;
    for (auto _ : s) {
        // No BEGIN is open, so SQLite commits automatically when this insert's step completes.
        st.put(key(i), value(i));
        ++i;
    }
    s.SetItemsProcessed(s.iterations());
}
// A fixed count gives the three stores the same keys and the same final size, whatever their
// speed.
BENCHMARK(BM_Commit_Vost)->Iterations(300);
BENCHMARK(BM_Commit_Lmdb)->Iterations(300);
BENCHMARK(BM_Commit_Sqlite)->Iterations(300);

// ---- bulk load ----
template <class Store>
void BM_BulkLoad(benchmark::State& s) {
    for (auto _ : s) {
        // Built inside the loop, so the timing also covers creating the store and deleting its
        // directory.
        Store st;
        st.load(BULK);
    }
    s.SetItemsProcessed(s.iterations() * BULK);
}
BENCHMARK_TEMPLATE(BM_BulkLoad, VostStore)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BulkLoad, LmdbStore)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BulkLoad, SqliteStore)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- random point reads and full scan over the bulk-loaded data ----
// Loaded once, on first use; destroyed at exit, which removes their directories.
VostStore* vost_loaded() {
    static VostStore st;
    // The comma expression runs the load and yields true. As the initializer of a static it runs
    // once, on the first call, after st is built; later calls skip both.
    static const bool loaded = (st.load(BULK), true);
    (void)loaded;
    return &st;
}
LmdbStore* lmdb_loaded() {
    static LmdbStore st;
    static const bool loaded = (st.load(BULK), true);
    (void)loaded;
    return &st;
}
SqliteStore* sqlite_loaded() {
    static SqliteStore st;
    static const bool loaded = (st.load(BULK), true);
    (void)loaded;
    return &st;
}

// Random point reads through `lookup` (table, key).
template <class Lookup>
void vost_reads(benchmark::State& s, Lookup lookup) {
    auto* st = vost_loaded();
    // The transaction and table are opened once, outside the loop, so the timing covers key
    // building and lookup but not setup.
    auto rtx = st->db.begin_read();
    auto t = rtx->open_table("t");
    // The read benchmarks share this seed, so the stores are asked for the same sequence of keys.
    std::mt19937_64 rng(1);
    for (auto _ : s) {
        auto v = lookup(*t, vost::as_bytes(key(rng() % BULK)));
        benchmark::DoNotOptimize(v);
    }
    s.SetItemsProcessed(s.iterations());
}
// In place, as LMDB hands out its values.
void BM_Read_Vost(benchmark::State& s) {
    vost_reads(s, [](vost::ReadOnlyTable& t, vost::ByteView k) { return t.get_entry(k); });
}
// The same reads through the owning API, which copies every value.
void BM_ReadCopies_Vost(benchmark::State& s) {
    vost_reads(s, [](vost::ReadOnlyTable& t, vost::ByteView k) { return t.get(k); });
}
void BM_Read_Lmdb(benchmark::State& s) {
    auto* st = lmdb_loaded();
    MDB_txn* txn;
    mdb_txn_begin(st->env, nullptr, MDB_RDONLY, &txn);
    std::mt19937_64 rng(1);
    for (auto _ : s) {
        // Kept in a named variable because mk only points at its bytes, which must survive until
        // mdb_get returns.
        std::string k = key(rng() % BULK);
        MDB_val mk{k.size(), k.data()}, mv;
        benchmark::DoNotOptimize(mdb_get(txn, st->dbi, &mk, &mv));
    }
    // A read-only transaction has nothing to commit, so aborting simply releases its snapshot.
    mdb_txn_abort(txn);
    s.SetItemsProcessed(s.iterations());
}
void BM_Read_Sqlite(benchmark::State& s) {
    auto* st = sqlite_loaded();
    std::mt19937_64 rng(1);
    for (auto _ : s) {
        std::string k = key(rng() % BULK);
        sqlite3_bind_blob(st->get, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        benchmark::DoNotOptimize(sqlite3_step(st->get));
        // A statement that has returned a row must be reset before it can be bound again; this
        // also ends its implicit read transaction.
        sqlite3_reset(st->get);
    }
    s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_Read_Vost);
BENCHMARK(BM_ReadCopies_Vost);
BENCHMARK(BM_Read_Lmdb);
BENCHMARK(BM_Read_Sqlite);

void BM_Scan_Vost(benchmark::State& s) {
    auto* st = vost_loaded();
    for (auto _ : s) {
        auto rtx = st->db.begin_read();
        auto t = rtx->open_table("t");
        auto it = t->range();
        std::size_t n = 0;
        // An empty e marks the end of the range, while a filled one may hold an error. Breaking on
        // the error leaves n short, so the count check below reports it.
        while (auto e = it->next_entry()) {
            if (!*e) break;
            benchmark::DoNotOptimize((*e)->value().data());
            ++n;
        }
        if (n != BULK) s.SkipWithError("scan lost entries");
    }
    s.SetItemsProcessed(s.iterations() * BULK);
}
// The same scan through the owning API, which copies every key and value.
void BM_ScanCopies_Vost(benchmark::State& s) {
    auto* st = vost_loaded();
    for (auto _ : s) {
        auto rtx = st->db.begin_read();
        auto t = rtx->open_table("t");
        auto it = t->range();
        std::size_t n = 0;
        while (auto e = it->next()) {
            if (!*e) break;
            ++n;
        }
        if (n != BULK) s.SkipWithError("scan lost entries");
    }
    s.SetItemsProcessed(s.iterations() * BULK);
}
void BM_Scan_Lmdb(benchmark::State& s) {
    auto* st = lmdb_loaded();
    for (auto _ : s) {
        MDB_txn* txn;
        mdb_txn_begin(st->env, nullptr, MDB_RDONLY, &txn);
        MDB_cursor* c;
        mdb_cursor_open(txn, st->dbi, &c);
        MDB_val k, v;
        std::size_t n = 0;
        // The loop ends on MDB_NOTFOUND after the last entry. Another error ends it too and shows
        // up as a short count.
        for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) ++n;
        // LMDB does not close cursors of read-only transactions by itself, so each pass has to.
        mdb_cursor_close(c);
        mdb_txn_abort(txn);
        if (n != BULK) s.SkipWithError("scan lost entries");
    }
    s.SetItemsProcessed(s.iterations() * BULK);
}
void BM_Scan_Sqlite(benchmark::State& s) {
    auto* st = sqlite_loaded();
    sqlite3_stmt* q;
    // The order matches the primary-key tree, so SQLite can walk it without sorting. Preparing
    // once keeps parsing out of the timing.
    sqlite3_prepare_v2(st->db, "SELECT k, v FROM t ORDER BY k", -1, &q, nullptr);
    for (auto _ : s) {
        std::size_t n = 0;
        while (sqlite3_step(q) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_blob(q, 1));
            ++n;
        }
        sqlite3_reset(q);
        if (n != BULK) s.SkipWithError("scan lost entries");
    }
    // Must happen before the shared store closes its connection at exit.
    sqlite3_finalize(q);
    s.SetItemsProcessed(s.iterations() * BULK);
}
BENCHMARK(BM_Scan_Vost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanCopies_Vost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_Lmdb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_Sqlite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
