#pragma once
// Namespaced key/value entries with tags and expiry, and the event bus that announces changes.
// Entries live in a map keyed by the combined key: namespace, the byte 0x1F, key. A namespace that
// contains 0x1F is refused, so two logical keys never share one combined key. Expired entries are
// removed lazily (get, search); the expiry is checked again under the exclusive lock, so a fresh
// set that raced with the purge is never removed.
//
// With a database, every change is written through as one durable write transaction on the table
// "memory" (combined key -> row text). write_mutex_ is held from the cache update through the
// commit and the event, so the cache, the file and the events see changes in one order; the cache
// lock is never held while a transaction is open. Lock order: write_mutex_, then cache_mutex_.
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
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
    static Result<std::unique_ptr<MemoryStore>> open(std::optional<std::filesystem::path> db_path);
    ~MemoryStore();

    EventBus& events() { return events_; }

    Result<MemoryEntry> set(const std::string& ns, const std::string& key, Json value, std::vector<std::string> tags,
                            std::optional<std::uint64_t> ttl_ms);
    Result<MemoryEntry> get(const std::string& ns, const std::string& key);
    // Whether an entry was removed.
    Result<bool> remove(const std::string& ns, const std::string& key);
    Result<std::vector<MemoryEntry>> search(const std::optional<std::string>& ns,
                                            const std::optional<std::string>& query,
                                            const std::optional<std::string>& tag);
    Event publish(std::string topic, Json payload, std::string source);

  private:
    struct Db;
    MemoryStore();
    Result<void> load_all();
    Result<void> write_row(const std::string& combined, const std::string& row);
    Result<void> delete_row(const std::string& combined);

    enum class Removal { Always, IfExpired };
    Result<bool> remove_entry(const std::string& ns, const std::string& key, Removal mode, std::uint64_t now);

    EventBus events_;
    std::unique_ptr<Db> db_;
    std::mutex write_mutex_;
    std::shared_mutex cache_mutex_;
    std::unordered_map<std::string, MemoryEntry> cache_;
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
