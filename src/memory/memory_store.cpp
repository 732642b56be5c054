/*
 * Answers reads from a cache and writes changes through to a database table if a path was given. A
 * change is staged under the ordering lock, which updates the cache, queues the row and yields a
 * ticket. The committer thread writes queued changes in batches; the finisher thread then sends
 * their events and completes their tickets. Plain operations block on the ticket, the _async ones
 * suspend on it, and both kinds call ready() first, which performs a deferred open. Where both are
 * held, order_mutex_ is taken before cache_mutex_.
 */
#include "memory/memory_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <vost/vost.h>

#include "platform/clock.h"

namespace halvenor::memory {

namespace {

constexpr char kSeparator = '\x1f';

// Keeps combined keys unambiguous. If a namespace could hold the separator, namespace "a" with key
// "b\x1fc" and namespace "a\x1fb" with key "c" would share one combined key. The key itself may
// contain the byte, since the first separator ends the namespace.
Result<void> check_namespace(const std::string& ns) {
    if (ns.find(kSeparator) != std::string::npos)
        return fail(KernelError::invalid_argument("namespace must not contain the byte 0x1F"));
    return {};
}

std::string change_topic(const std::string& ns) { return "memory." + ns; }

// The expiry moment itself counts as expired: with expires_ms at 1500 an entry is live at 1499 and
// gone at 1500. An entry without an expiry stays until it is removed.
bool expired(const MemoryEntry& e, std::uint64_t now) { return e.expires_ms && now >= *e.expires_ms; }

}  // namespace

// The form used both for the cache and for the rows' keys in the table. Changing it would leave
// rows already stored under keys that no lookup builds.
std::string combined_key(const std::string& ns, const std::string& key) {
    std::string k;
    k.reserve(ns.size() + 1 + key.size());
    k.append(ns).push_back(kSeparator);
    k.append(key);
    return k;
}

// Held through db_, where null means a store in memory only: changes then stop at the cache and
// their events go out at once.
struct MemoryStore::Db {
    vost::Database database;
};

namespace {

constexpr std::string_view kTable = "memory";

vost::Options database_options() {
    vost::Options o;
    o.page_size = 4096;
    o.read_cache_bytes = 966367638;
    o.write_buffer_bytes = 107374182;
    return o;
}

KernelError store_failure(const std::string& text) { return KernelError::other(text); }

}  // namespace

// One waiter per change: a caller blocked in wait(), or a coroutine's completion.
class MemoryStore::Durable {
  public:
    // Called by the finisher once the outcome is known. The result is stored before anyone is
    // woken, so a waiter that arrives later still finds it.
    void complete(Result<void> result) {
        std::move_only_function<void(Result<void>)> waiter;
        {
            std::lock_guard lock(mutex_);
            result_ = result;
            // The callback is taken out under the lock but run after it, so whatever it does
            // cannot block on this mutex.
            waiter = std::move(waiter_);
        }
        done_.notify_all();
        if (waiter) waiter(std::move(result));
    }
    Result<void> wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers both a result that came before the wait and a spurious wakeup.
        done_.wait(lock, [&] { return result_.has_value(); });
        return *result_;
    }
    // Runs the callback exactly once in either order of events: if the result is still to come,
    // the callback is kept for complete(); if it is there already, the callback runs now, on the
    // caller's thread and with the lock released.
    void on_complete(std::move_only_function<void(Result<void>)> waiter) {
        std::unique_lock lock(mutex_);
        if (!result_) {
            waiter_ = std::move(waiter);
            return;
        }
        Result<void> result = *result_;
        lock.unlock();
        waiter(std::move(result));
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<Result<void>> result_;
    std::move_only_function<void(Result<void>)> waiter_;
};

namespace {

namespace asio = boost::asio;

// Resumes the awaiting coroutine on its own executor once the change is durable (the coroutine's
// own spawn keeps that executor's loop running meanwhile).
template <class Ticket>
asio::awaitable<Result<void>> durable(Ticket ticket) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(
        [](auto handler, Ticket t) {
            auto ex = asio::get_associated_executor(handler);
            // The callback may run on the finisher thread or, if the change is already done, right
            // here. Posting to the coroutine's executor makes both cases resume in the same place
            // and keeps coroutine code off the finisher thread.
            t->on_complete([ex, handler = std::move(handler)](Result<void> r) mutable {
                asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
                    std::move(handler)(std::move(r));
                });
            });
        },
        asio::use_awaitable, std::move(ticket));
}

}  // namespace

MemoryStore::MemoryStore() = default;

MemoryStore::~MemoryStore() {
    // Still open only if a deferred open was set up and no operation ever needed it; ready()
    // resets it to -1 otherwise.
    if (lock_fd_ >= 0) ::close(lock_fd_);
    // The committer writes out everything queued before it stops.
    {
        std::lock_guard lock(order_mutex_);
        stopping_ = true;
    }
    queued_.notify_one();
    // The committer has to be gone before the finisher is told to stop. The finisher leaves once
    // its queue is empty and committer_done_ is set, so setting that flag earlier could strand a
    // last batch with its events unsent and its waiters uncompleted. Neither thread is joinable if
    // the database was not opened.
    if (committer_.joinable()) committer_.join();
    {
        std::lock_guard lock(finish_mutex_);
        committer_done_ = true;
    }
    written_.notify_one();
    if (finisher_.joinable()) finisher_.join();
}

Result<std::unique_ptr<MemoryStore>> MemoryStore::open(std::optional<std::filesystem::path> db_path,
                                                       bool on_first_use) {
    std::unique_ptr<MemoryStore> store(new MemoryStore());
    // Without a path, db_ stays null and no threads are started.
    if (!db_path) return store;
    if (db_path->has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(db_path->parent_path(), ec);
        if (ec) return fail(KernelError::io_errno(ec.value()));
    }
    // Deferring works only on a regular file that exists already, because this open does not
    // create one. O_NONBLOCK keeps a FIFO from stalling the open, and O_NOFOLLOW refuses a
    // symbolic link. In those cases, and for a missing file, control falls through to the
    // immediate open.
    if (on_first_use) {
        // The lock the database itself would take, on a descriptor of our own until the first use.
        const int fd = ::open(db_path->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            int rc;
            // A signal may interrupt the call, which is then repeated. LOCK_NB makes a lock held
            // elsewhere an immediate error and not a wait.
            while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
            }
            if (rc != 0) {
                const int err = errno;
                ::close(fd);
                // Gives the same text as the database's own "already open" error, so callers see
                // one message whether or not the open was deferred.
                if (err == EWOULDBLOCK) return fail(store_failure(vost::OpenError::already_open().message()));
                return fail(KernelError::io_errno(err));
            }
            store->lock_fd_ = fd;
            store->deferred_path_ = *db_path;
            // Sends the first operation through ready() to do the real open. The path and
            // descriptor are stored before it because ready() uses both.
            store->opened_.store(false, std::memory_order_release);
            return store;
        }
        if (fd >= 0) ::close(fd);  // not a regular file: the open below gives its error
    }
    if (auto ok = store->open_now(*db_path); !ok) return fail(ok.error());
    return store;
}

Result<void> MemoryStore::open_now(const std::filesystem::path& db_path) {
    auto db = vost::Database::open(db_path.string(), database_options());
    if (!db) return fail(store_failure(db.error().message()));
    db_ = std::make_unique<Db>(Db{std::move(*db)});
    // The cache is filled before the threads start and before any operation can get past ready(),
    // so no change can be staged against a half-loaded cache.
    if (auto loaded = load_all(); !loaded) return fail(loaded.error());
    finisher_ = std::thread([this] { finish_loop(); });
    committer_ = std::thread([this] { commit_loop(); });
    return {};
}

// A deferred open runs on the caller's thread, a coroutine's included: only the one-shot commands
// defer it, and they run on a thread of their own.
Result<void> MemoryStore::ready() {
    // The cheap test for the usual case. Its acquire pairs with the release store below, so a
    // thread that sees true also sees the database and the loaded cache. The second test, under
    // the lock, lets only one of several first callers do the open.
    if (opened_.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(open_mutex_);
    if (opened_.load(std::memory_order_relaxed)) return {};
    // A failed deferred open is final: its error is kept and repeated to later callers, and the
    // open is not tried again.
    if (open_error_) return fail(*open_error_);
    // The database takes the lock on its own descriptor, so ours goes first.
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (auto ok = open_now(deferred_path_); !ok) {
        open_error_ = ok.error();
        return fail(ok.error());
    }
    opened_.store(true, std::memory_order_release);
    return {};
}

// Loads rows as they stand, expired ones included; those go later, when a get or a search purges
// them and queues their deletion.
Result<void> MemoryStore::load_all() {
    if (!db_) return {};
    auto tx = db_->database.begin_read();
    if (!tx) return fail(store_failure(tx.error().message()));
    auto table = tx->open_table(kTable, vost::KeyKind::Str);
    if (!table) {
        // A missing table, or one stored with other types, loads nothing; the first write meets
        // the same table error. A storage failure while reading the catalogue fails the boot.
        if (table.error().kind() == vost::TableError::Kind::Storage)
            return fail(store_failure(table.error().message()));
        return {};
    }
    std::unique_lock lock(cache_mutex_);
    auto rows = table->range();
    if (!rows) return fail(store_failure(rows.error().message()));
    for (;;) {
        auto row = rows->next();
        if (!row) return fail(store_failure(row.error().message()));
        // An empty row marks the end of the table, as opposed to a failed read, which ends the
        // load with an error.
        if (!*row) break;
        const auto& [key, value] = **row;
        auto entry = decode_row(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
        if (!entry) continue;  // an undecodable row is left out without a report
        cache_.insert_or_assign(std::string(key.begin(), key.end()), std::move(*entry));
    }
    return {};
}

// ---- the committer ----

MemoryStore::Ticket MemoryStore::enqueue(std::string combined, std::optional<std::string> row, Event event) {
    // Must be called with order_mutex_ held: it alters queue_, and the order of calls becomes the
    // order of writes and events. A null ticket means there is nothing to wait for, because
    // without a database the event has already been sent.
    if (!db_) {
        events_.send(std::move(event));
        return nullptr;
    }
    auto ticket = std::make_shared<Durable>();
    // The change and the caller share the ticket, so it survives even if the caller stops waiting
    // before the commit is done.
    queue_.push_back(Change{std::move(combined), std::move(row), std::move(event), ticket});
    // Only the change that ends an empty queue needs to wake the committer, since it takes the
    // whole queue at once. Later ones are picked up in the same swap.
    if (queue_.size() == 1) queued_.notify_one();
    return ticket;
}

void MemoryStore::commit_loop() {
    std::vector<Change> batch;
    std::unique_lock lock(order_mutex_);
    for (;;) {
        // Stopping alone does not end the loop: it returns only when the queue is empty too, so
        // changes queued before the destructor ran are still written.
        queued_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        // Takes everything that gathered during the previous commit. If ten sets arrive while one
        // commit runs, the next commit carries all ten, and the lock is free again while the file
        // is written.
        batch.swap(queue_);
        lock.unlock();
        bool refused = false;
        Written done;
        auto written = write_changes(batch, refused);
        // Only a failure before the commit step leads to separate tries. If the commit itself
        // failed, all changes in the batch share that one error, and a batch of one has nothing to
        // gain from a second try.
        if (!written && refused && batch.size() > 1) {
            // A change the table refuses must not fail the others that happened to share its commit.
            for (auto& change : batch) done.each.push_back(write_changes(std::span(&change, 1), refused));
        } else {
            done.together = std::move(written);
        }
        done.changes = std::move(batch);
        // A moved-from vector has no promised content, so it is reset before the next swap hands
        // it over as the new queue.
        batch = {};
        {
            std::lock_guard finishing(finish_mutex_);
            finish_queue_.push_back(std::move(done));
        }
        written_.notify_one();
        lock.lock();
    }
}

// Runs on its own thread so that sending events and waking callers does not delay the next commit.
// Batches arrive in commit order and are worked through in that order, so events follow the order
// of the changes.
void MemoryStore::finish_loop() {
    std::vector<Written> ready;
    std::unique_lock lock(finish_mutex_);
    for (;;) {
        written_.wait(lock, [&] { return !finish_queue_.empty() || committer_done_; });
        if (finish_queue_.empty()) return;
        ready.swap(finish_queue_);
        lock.unlock();
        // A batch has either one result for all its changes or one result for each. With three
        // changes of which the second was refused, `each` holds success, error, success, matched
        // by position.
        for (Written& w : ready)
            for (std::size_t i = 0; i < w.changes.size(); ++i) finish(w.changes[i], w.together ? *w.together : w.each[i]);
        ready.clear();
        lock.lock();
    }
}

// Writes the given changes in one transaction. `refused` tells the caller where a failure
// happened: true before the commit was tried, false from the commit on.
Result<void> MemoryStore::write_changes(std::span<Change> changes, bool& refused) {
    // Set at the start so that each early return below reports it without further code. Those
    // returns leave before the commit, so none of the span's changes is committed.
    refused = true;
    auto tx = db_->database.begin_write();
    if (!tx) return fail(store_failure(tx.error().message()));
    {
        auto table = tx->open_table(kTable, vost::KeyKind::Str);
        if (!table) return fail(store_failure(table.error().message()));
        for (const Change& c : changes) {
            // A change with a row is an insert and one without is a removal. Removals are skipped
            // on an empty table, where there is nothing to take out.
            if (c.row) {
                if (auto put = table->insert(vost::as_bytes(c.combined), vost::as_bytes(*c.row)); !put)
                    return fail(store_failure(put.error().message()));
            } else if (table->len() > 0) {
                if (auto removed = table->remove(vost::as_bytes(c.combined)); !removed)
                    return fail(store_failure(removed.error().message()));
            }
        }
    }
    // From here on an error concerns the transaction as a whole, and commit_loop does not split
    // the batch. The table handle went out of scope just above, before the commit.
    refused = false;
    if (auto done = tx->commit(); !done) return fail(store_failure(done.error().message()));
    return {};
}

void MemoryStore::finish(Change& change, const Result<void>& written) {
    // A change the file did not take keeps its cache update but sends no event.
    if (written) events_.send(std::move(change.event));
    // Comes after the event is sent, so a caller that sees its change succeed knows that the event
    // is already on the bus.
    change.done->complete(written);
}

// ---- operations ----

namespace {

// Turns a null ticket into success, so the blocking operations need no case of their own for a
// store without a database.
template <class Ticket>
Result<void> wait_for(const Ticket& ticket) {
    return ticket ? ticket->wait() : Result<void>{};
}

}  // namespace

Result<MemoryStore::Staged> MemoryStore::stage_set(const std::string& ns, const std::string& key, Json value,
                                                   std::vector<std::string> tags, std::optional<std::uint64_t> ttl_ms) {
    if (auto ok = check_namespace(ns); !ok) return fail(ok.error());
    const std::uint64_t now = platform::now_ms();
    std::optional<std::uint64_t> expires;
    if (ttl_ms) {
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        // Saturates where the sum would overflow. At time 1000 a lifetime of 500 gives 1500, while
        // one near the 64-bit maximum gives the maximum itself and does not wrap round to a time
        // in the past.
        expires = *ttl_ms > kMax - now ? kMax : now + *ttl_ms;
    }
    MemoryEntry entry{ns, key, std::move(value), std::move(tags), now, now, expires};
    std::string ck = combined_key(ns, key);
    // Concurrent sets queue up on the ordering lock, so the copies and the JSON of the row and the
    // event are made before it, with the creation time the entry has now. Under the lock they are
    // made again only if a change in between gave the entry another one.
    {
        std::shared_lock lock(cache_mutex_);
        if (auto it = cache_.find(ck); it != cache_.end()) entry.created_ms = it->second.created_ms;
    }
    std::optional<std::string> row;
    Event event;
    MemoryEntry cached;
    // Safe to run twice, because it rebuilds the row, the event and the cached copy from `entry`
    // and moves nothing out of it.
    const auto prepare = [&] {
        if (db_) row = row_text(entry);
        event = Event{change_topic(ns), Json{{"op", "set"}, {"key", key}, {"entry", entry.to_value()}}, now,
                      std::nullopt};
        cached = entry;
    };
    prepare();
    Ticket durable;
    {
        // Held over both the cache update and the enqueue. If two sets of one key could interleave
        // between these steps, the cache might keep one value and the file the other.
        std::lock_guard ordering(order_mutex_);
        {
            std::unique_lock lock(cache_mutex_);
            auto [it, inserted] = cache_.try_emplace(ck);
            // An overwritten entry keeps its creation time: one created at 100 and set again at
            // 900 has 100 and 900. The times differ here if another caller created the entry since
            // the first look, or removed it, in which case it starts anew with `now`.
            if (const std::uint64_t created = inserted ? now : it->second.created_ms; created != entry.created_ms) {
                entry.created_ms = created;
                prepare();
            }
            std::swap(it->second, cached);  // the old entry is freed after the locks
        }
        durable = enqueue(std::move(ck), std::move(row), std::move(event));
    }
    // By now the cache already shows the new value to other readers, although the file may not
    // have it yet. Only the holder of the ticket learns when it does.
    return Staged{std::move(entry), std::move(durable)};
}

// Nullopt means that nothing was removed. A value means the entry has gone from the cache, and the
// ticket inside may still be null when there is no database. Callers must keep these two cases
// apart.
std::optional<MemoryStore::Ticket> MemoryStore::stage_remove(const std::string& ns, const std::string& key,
                                                             Removal mode, std::uint64_t now) {
    std::string ck = combined_key(ns, key);
    std::lock_guard ordering(order_mutex_);
    {
        std::unique_lock lock(cache_mutex_);
        auto it = cache_.find(ck);
        if (it == cache_.end()) return std::nullopt;
        // The caller's own expiry check was made under an earlier lock. A set may have renewed the
        // entry since then, and this second test keeps the fresh one from being deleted.
        if (mode == Removal::IfExpired && !expired(it->second, now)) return std::nullopt;
        cache_.erase(it);
    }
    // Stamped with the clock and not with `now`, which is 0 when the removal is unconditional.
    Event event{change_topic(ns), Json{{"op", "delete"}, {"key", key}}, platform::now_ms(), std::nullopt};
    return enqueue(std::move(ck), std::nullopt, std::move(event));
}

// Looks under the shared lock first, so reading an entry that has no expiry or is still live
// neither takes the ordering lock nor blocks other readers.
MemoryStore::Ticket MemoryStore::stage_purge_if_expired(const std::string& ns, const std::string& key) {
    std::optional<std::uint64_t> expires;
    {
        std::shared_lock lock(cache_mutex_);
        auto it = cache_.find(combined_key(ns, key));
        if (it == cache_.end()) return nullptr;
        expires = it->second.expires_ms;
    }
    if (!expires) return nullptr;
    const std::uint64_t now = platform::now_ms();
    if (now < *expires) return nullptr;
    // Null covers two cases that a reader treats alike: someone else removed or renewed the entry
    // first, or there is no database to wait for.
    return stage_remove(ns, key, Removal::IfExpired, now).value_or(nullptr);
}

std::vector<MemoryStore::Ticket> MemoryStore::stage_purge_all() {
    const std::uint64_t now = platform::now_ms();
    // Names are gathered first and removed after the shared lock is released, because stage_remove
    // takes the same mutex exclusively and would deadlock inside the loop.
    std::vector<std::pair<std::string, std::string>> stale;
    {
        std::shared_lock lock(cache_mutex_);
        for (const auto& [_, e] : cache_)
            if (expired(e, now)) stale.emplace_back(e.namespace_, e.key);
    }
    std::vector<Ticket> tickets;
    for (const auto& [n, k] : stale)
        if (auto t = stage_remove(n, k, Removal::IfExpired, now)) tickets.push_back(std::move(*t));
    return tickets;
}

// Returns a copy made under the lock, so later changes to the cache do not reach the caller. It
// does not look at the expiry; get and get_async purge beforehand.
Result<MemoryEntry> MemoryStore::lookup(const std::string& ns, const std::string& key) {
    std::shared_lock lock(cache_mutex_);
    if (auto it = cache_.find(combined_key(ns, key)); it != cache_.end()) return it->second;
    return fail(KernelError::not_found(ns + "/" + key));
}

std::vector<MemoryEntry> MemoryStore::matching(const std::optional<std::string>& ns,
                                               const std::optional<std::string>& query,
                                               const std::optional<std::string>& tag) {
    std::vector<MemoryEntry> found;
    {
        std::shared_lock lock(cache_mutex_);
        for (const auto& [_, e] : cache_)
            if (entry_matches(e, ns, query, tag)) found.push_back(e);
    }
    // Sorting works on the copies, after the lock is released, so a large result does not hold up
    // writers.
    sort_entries(found);
    return found;
}

Result<MemoryEntry> MemoryStore::set(const std::string& ns, const std::string& key, Json value,
                                     std::vector<std::string> tags, std::optional<std::uint64_t> ttl_ms) {
    if (auto ok = ready(); !ok) return fail(ok.error());
    auto staged = stage_set(ns, key, std::move(value), std::move(tags), ttl_ms);
    if (!staged) return fail(staged.error());
    // The change is in the cache already. A failure here tells the caller that the file did not
    // take it.
    if (auto written = wait_for(staged->durable); !written) return fail(written.error());
    return std::move(staged->entry);
}

Result<MemoryEntry> MemoryStore::get(const std::string& ns, const std::string& key) {
    if (auto ok = ready(); !ok) return fail(ok.error());
    if (auto ok = check_namespace(ns); !ok) return fail(ok.error());
    // An expired entry is removed, and its removal written, before the lookup, which then reports
    // it as not found. If that write fails, the read fails with it.
    if (auto purged = wait_for(stage_purge_if_expired(ns, key)); !purged) return fail(purged.error());
    return lookup(ns, key);
}

Result<bool> MemoryStore::remove(const std::string& ns, const std::string& key) {
    if (auto ok = ready(); !ok) return fail(ok.error());
    if (auto ok = check_namespace(ns); !ok) return fail(ok.error());
    auto removed = stage_remove(ns, key, Removal::Always, 0);
    // A missing entry gives false and is not an error. One that has expired but not been purged
    // still counts as present and gives true.
    if (!removed) return false;
    if (auto written = wait_for(*removed); !written) return fail(written.error());
    return true;
}

Result<std::vector<MemoryEntry>> MemoryStore::search(const std::optional<std::string>& ns,
                                                     const std::optional<std::string>& query,
                                                     const std::optional<std::string>& tag) {
    if (auto ok = ready(); !ok) return fail(ok.error());
    // Purges every namespace, whatever the filter asks for. All removals are queued before the
    // first wait, so they can share a commit.
    for (auto& purge : stage_purge_all())
        if (auto written = wait_for(purge); !written) return fail(written.error());
    return matching(ns, query, tag);
}

// The async forms take their strings by value because the coroutine outlives the call expression
// that started it, and references to temporaries would dangle.
asio::awaitable<Result<MemoryEntry>> MemoryStore::set_async(std::string ns, std::string key, Json value,
                                                            std::vector<std::string> tags,
                                                            std::optional<std::uint64_t> ttl_ms) {
    if (auto ok = ready(); !ok) co_return fail(ok.error());
    auto staged = stage_set(ns, key, std::move(value), std::move(tags), ttl_ms);
    if (!staged) co_return fail(staged.error());
    // The null test is needed: durable() calls through the ticket, and a store without a database
    // hands out null ones.
    if (staged->durable)
        if (auto written = co_await durable(std::move(staged->durable)); !written) co_return fail(written.error());
    co_return std::move(staged->entry);
}

asio::awaitable<Result<MemoryEntry>> MemoryStore::get_async(std::string ns, std::string key) {
    if (auto ok = ready(); !ok) co_return fail(ok.error());
    if (auto ok = check_namespace(ns); !ok) co_return fail(ok.error());
    if (auto purge = stage_purge_if_expired(ns, key))
        if (auto written = co_await durable(std::move(purge)); !written) co_return fail(written.error());
    co_return lookup(ns, key);
}

asio::awaitable<Result<bool>> MemoryStore::remove_async(std::string ns, std::string key) {
    if (auto ok = ready(); !ok) co_return fail(ok.error());
    if (auto ok = check_namespace(ns); !ok) co_return fail(ok.error());
    auto removed = stage_remove(ns, key, Removal::Always, 0);
    if (!removed) co_return false;
    // Tests the ticket inside the optional. The optional itself was tested just above and says
    // whether anything was removed.
    if (*removed)
        if (auto written = co_await durable(std::move(*removed)); !written) co_return fail(written.error());
    co_return true;
}

asio::awaitable<Result<std::vector<MemoryEntry>>> MemoryStore::search_async(std::optional<std::string> ns,
                                                                            std::optional<std::string> query,
                                                                            std::optional<std::string> tag) {
    if (auto ok = ready(); !ok) co_return fail(ok.error());
    for (auto& purge : stage_purge_all())
        if (purge)
            if (auto written = co_await durable(std::move(purge)); !written) co_return fail(written.error());
    co_return matching(ns, query, tag);
}

// Published events skip the queue and the file. They go out at once, also before a deferred open,
// and may overtake the event of an earlier set that still waits for its commit. The given source
// marks them off from set and delete events, which have none.
Event MemoryStore::publish(std::string topic, Json payload, std::string source) {
    Event event{std::move(topic), std::move(payload), platform::now_ms(), std::move(source)};
    events_.send(event);
    return event;
}

// All given filters must hold, and an unset one lets everything through. Namespace and tag are
// compared whole, while the query may match any part of the key, the value's compact JSON or a
// tag, with case counting.
bool entry_matches(const MemoryEntry& e, const std::optional<std::string>& ns, const std::optional<std::string>& query,
                   const std::optional<std::string>& tag) {
    if (ns && e.namespace_ != *ns) return false;
    if (tag && std::find(e.tags.begin(), e.tags.end(), *tag) == e.tags.end()) return false;
    if (!query) return true;
    if (e.key.find(*query) != std::string::npos) return true;
    // Serialising the value costs more than the tests above, so it comes after them. Since the
    // text searched is JSON, a query such as n":1 finds the value {"n":12}.
    if (json_compact(e.value).find(*query) != std::string::npos) return true;
    return std::any_of(e.tags.begin(), e.tags.end(),
                       [&](const std::string& t) { return t.find(*query) != std::string::npos; });
}

void sort_entries(std::vector<MemoryEntry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const MemoryEntry& a, const MemoryEntry& b) {
        if (a.namespace_ != b.namespace_) return a.namespace_ < b.namespace_;
        return a.key < b.key;
    });
}

// The text stored in the table, which decode_row must be able to read back after a restart.
std::string row_text(const MemoryEntry& e) { return json_compact(e.to_direct()); }

namespace {

// Accepts whole numbers from 0 up. The unsigned case comes first because values above the signed
// 64-bit maximum would not survive the signed read below. Negative numbers, fractions and other
// types give nullopt.
std::optional<std::uint64_t> as_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// One element that is not a string refuses the whole list; the other tags are not kept on their
// own.
std::optional<std::vector<std::string>> as_tags(const Json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> tags;
    for (const auto& t : v) {
        if (!t.is_string()) return std::nullopt;
        tags.push_back(t.get<std::string>());
    }
    return tags;
}

// The seven fields in declaration order; expires may be absent (nullptr).
std::optional<MemoryEntry> decode_fields(const Json* ns, const Json* key, const Json* value, const Json* tags,
                                         const Json* created, const Json* updated, const Json* expires) {
    // A null pointer means that the field is missing. A `value` that is present as JSON null
    // passes, since null is a legal value to store.
    if (!ns || !key || !value || !tags || !created || !updated) return std::nullopt;
    if (!ns->is_string() || !key->is_string()) return std::nullopt;
    auto tag_list = as_tags(*tags);
    auto created_ms = as_u64(*created), updated_ms = as_u64(*updated);
    if (!tag_list || !created_ms || !updated_ms) return std::nullopt;
    std::optional<std::uint64_t> expires_ms;
    // Absent and JSON null both mean no expiry. Anything else must be a valid time, or the row is
    // refused, so a damaged expiry does not turn into an entry that lives for ever.
    if (expires && !expires->is_null()) {
        expires_ms = as_u64(*expires);
        if (!expires_ms) return std::nullopt;
    }
    return MemoryEntry{ns->get<std::string>(),
                       key->get<std::string>(),
                       *value,
                       std::move(*tag_list),
                       *created_ms,
                       *updated_ms,
                       expires_ms};
}

}  // namespace

// Reads a stored row in either of two shapes, an array of the seven fields in order or an object
// with named fields. Nullopt stands for any text that does not fit, and load_all skips such rows.
std::optional<MemoryEntry> decode_row(std::string_view text) {
    bool repeated = false;
    std::set<std::string> seen;
    // The parser accepts an object that names a field twice without reporting it, so names are
    // tracked here. Only depth 1, the row's own fields, is watched: {"key":"a","key":"b"} is
    // refused, while repeats inside the stored value are let through. Returning true keeps each
    // parsed element.
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
            repeated = true;
        return true;
    };
    // With exceptions off, a syntax error comes back as a discarded value, which the next line
    // tests for.
    Json row = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (row.is_discarded() || repeated) return std::nullopt;
    if (row.is_array()) {
        // All seven positions must be there, so in this shape an entry without an expiry needs a
        // null in the last one.
        if (row.size() != 7) return std::nullopt;
        return decode_fields(&row[0], &row[1], &row[2], &row[3], &row[4], &row[5], &row[6]);
    }
    if (!row.is_object()) return std::nullopt;
    // Looks up only the names asked for, so extra fields in a row do no harm and are dropped.
    auto field = [&](const char* name) -> const Json* {
        auto it = row.find(name);
        return it == row.end() ? nullptr : &*it;
    };
    return decode_fields(field("namespace"), field("key"), field("value"), field("tags"), field("created_ms"),
                         field("updated_ms"), field("expires_ms"));
}

}  // namespace halvenor::memory
