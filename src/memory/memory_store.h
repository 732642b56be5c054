#pragma once
// Namespaced key/value entries with tags and expiry, and the event bus that announces changes.
// Entries live in a map keyed by the combined key: namespace, the byte 0x1F, key. A namespace that
// contains 0x1F is refused, so two logical keys never share one combined key. Expired entries are
// removed lazily (get, search); the expiry is checked again under the exclusive lock, so a fresh
// set that raced with the purge is never removed.
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/error.h"
#include "kernel/records.h"
#include "memory/event_bus.h"

namespace halvenor::memory {

class MemoryStore {
public:
    // A store whose entries live in memory only.
    static Result<std::unique_ptr<MemoryStore>> open();

    EventBus& events() { return events_; }

    Result<MemoryEntry> set(const std::string& ns, const std::string& key, Json value,
                            std::vector<std::string> tags, std::optional<std::uint64_t> ttl_ms);
    Result<MemoryEntry> get(const std::string& ns, const std::string& key);
    // Whether an entry was removed.
    Result<bool> remove(const std::string& ns, const std::string& key);
    Result<std::vector<MemoryEntry>> search(const std::optional<std::string>& ns,
                                            const std::optional<std::string>& query,
                                            const std::optional<std::string>& tag);
    Event publish(std::string topic, Json payload, std::string source);

private:
    MemoryStore() = default;
    enum class Removal { Always, IfExpired };
    Result<bool> remove_entry(const std::string& ns, const std::string& key, Removal mode, std::uint64_t now);

    EventBus events_;
    std::shared_mutex cache_mutex_;
    std::unordered_map<std::string, MemoryEntry> cache_;
};

std::string combined_key(const std::string& ns, const std::string& key);
bool entry_matches(const MemoryEntry& e, const std::optional<std::string>& ns,
                   const std::optional<std::string>& query, const std::optional<std::string>& tag);
// By namespace, then key, byte-wise.
void sort_entries(std::vector<MemoryEntry>& entries);
// The stored row text: compact JSON, fields in declaration order.
std::string row_text(const MemoryEntry& e);

}  // namespace halvenor::memory
