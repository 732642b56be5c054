#pragma once
// Namespaced key/value entries with tags and expiry, and the event bus that announces changes.
// Entries live in a map keyed by the combined key: namespace, the byte 0x1F, key. A namespace that
// contains 0x1F is refused, so two logical keys never share one combined key. Expired entries are
// removed lazily (get, search); the expiry is checked again under the exclusive lock, so a fresh
// set that raced with the purge is never removed.
//
// With a database, every change is written through to the table "memory" (combined key -> row
// text), and a change is answered only once the commit that holds it is durable. A change is
// queued under order_mutex_ in the same step as its cache update; one committer thread writes what
// has queued up in one write transaction with one sync (group commit), then sends the events and
// answers the callers in queue order. So the cache, the file and the events see changes in one
// order, writers that arrive together share a sync, and no caller's thread touches the file.
// Answering a batch (events, waking each caller) can take as long as its sync, so a finisher
// thread does it, in batch order, while the committer already writes the next batch.
// Lock order: order_mutex_, then cache_mutex_; the committer holds neither while it writes.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "memory/event_bus.h"

namespace halvenor::memory {

class MemoryStore {
  public:
    // Without a path the entries live in memory only; with one, the database file is opened (or
    // created) and locked for the store's life, and every stored entry is loaded.
    //
    // With `on_first_use`, an existing file is only locked now (a second opener still fails with
    // "Database already open. Cannot acquire lock.") and opened by the first operation that needs
    // it, so a command that never touches shared memory does none of the opening and closing
    // writes. A file that does not exist yet is created now, as without it.
    static Result<std::unique_ptr<MemoryStore>> open(std::optional<std::filesystem::path> db_path,
                                                     bool on_first_use = false);
    ~MemoryStore();

    EventBus& events() { return events_; }

    // Each operation that may change the file (get and search remove expired entries) comes in two
    // forms: one that blocks the calling thread until the change is durable, and one for coroutines,
    // which resume once it is, with no thread waiting meanwhile.
    Result<MemoryEntry> set(const std::string& ns, const std::string& key, Json value, std::vector<std::string> tags,
                            std::optional<std::uint64_t> ttl_ms);
    Result<MemoryEntry> get(const std::string& ns, const std::string& key);
    // Whether an entry was removed.
    Result<bool> remove(const std::string& ns, const std::string& key);
    Result<std::vector<MemoryEntry>> search(const std::optional<std::string>& ns,
                                            const std::optional<std::string>& query,
                                            const std::optional<std::string>& tag);
    boost::asio::awaitable<Result<MemoryEntry>> set_async(std::string ns, std::string key, Json value,
                                                          std::vector<std::string> tags,
                                                          std::optional<std::uint64_t> ttl_ms);
    boost::asio::awaitable<Result<MemoryEntry>> get_async(std::string ns, std::string key);
    boost::asio::awaitable<Result<bool>> remove_async(std::string ns, std::string key);
    boost::asio::awaitable<Result<std::vector<MemoryEntry>>> search_async(std::optional<std::string> ns,
                                                                          std::optional<std::string> query,
                                                                          std::optional<std::string> tag);
    Event publish(std::string topic, Json payload, std::string source);

  private:
    struct Db;
    // The completion of one queued change; none when there is nothing to wait for.
    class Durable;
    using Ticket = std::shared_ptr<Durable>;
    struct Change {
        std::string combined;
        std::optional<std::string> row;  // none: the row is removed
        Event event;
        Ticket done;
    };
    struct Staged {
        MemoryEntry entry;
        Ticket durable;
    };

    MemoryStore();
    // Opens the database, loads it and starts the committer.
    Result<void> open_now(const std::filesystem::path& db_path);
    // Opens a database left for its first use; a failure is kept and given to every later caller.
    Result<void> ready();
    Result<void> load_all();

    Result<Staged> stage_set(const std::string& ns, const std::string& key, Json value, std::vector<std::string> tags,
                             std::optional<std::uint64_t> ttl_ms);
    enum class Removal { Always, IfExpired };
    // None when nothing was removed.
    std::optional<Ticket> stage_remove(const std::string& ns, const std::string& key, Removal mode, std::uint64_t now);
    // The removal of the entry when it has expired.
    Ticket stage_purge_if_expired(const std::string& ns, const std::string& key);
    std::vector<Ticket> stage_purge_all();
    Result<MemoryEntry> lookup(const std::string& ns, const std::string& key);
    std::vector<MemoryEntry> matching(const std::optional<std::string>& ns, const std::optional<std::string>& query,
                                      const std::optional<std::string>& tag);
    // Under order_mutex_: announces the change at once without a database, else queues it.
    Ticket enqueue(std::string combined, std::optional<std::string> row, Event event);

    void commit_loop();
    void finish_loop();
    // One durable write transaction over `changes`; `refused` tells a change the table refused
    // (the transaction rolled back) from a failed commit.
    Result<void> write_changes(std::span<Change> changes, bool& refused);
    void finish(Change& change, const Result<void>& written);

    EventBus events_;
    std::unique_ptr<Db> db_;
    std::shared_mutex cache_mutex_;
    std::unordered_map<std::string, MemoryEntry> cache_;
    std::mutex order_mutex_;
    std::condition_variable queued_;
    std::vector<Change> queue_;
    bool stopping_ = false;
    std::thread committer_;
    // Written batches and their outcomes, oldest first, for the finisher.
    struct Written {
        std::vector<Change> changes;
        std::optional<Result<void>> together;  // none: each change was written alone
        std::vector<Result<void>> each;
    };
    std::mutex finish_mutex_;
    std::condition_variable written_;
    std::vector<Written> finish_queue_;
    bool committer_done_ = false;
    std::thread finisher_;

    // A database left for its first use: its path and the descriptor that holds its lock meanwhile.
    std::atomic<bool> opened_{true};
    std::mutex open_mutex_;
    std::filesystem::path deferred_path_;
    int lock_fd_ = -1;
    std::optional<KernelError> open_error_;
};

std::string combined_key(const std::string& ns, const std::string& key);
bool entry_matches(const MemoryEntry& e, const std::optional<std::string>& ns, const std::optional<std::string>& query,
                   const std::optional<std::string>& tag);
// By namespace, then key, byte-wise.
void sort_entries(std::vector<MemoryEntry>& entries);
// The stored row text: compact JSON, fields in declaration order.
std::string row_text(const MemoryEntry& e);
// Decodes a stored row: an object with the seven fields (expires_ms may be absent or null, other
// keys are skipped, a repeated key is an error) or an array of the seven in declaration order.
std::optional<MemoryEntry> decode_row(std::string_view text);

}  // namespace halvenor::memory
