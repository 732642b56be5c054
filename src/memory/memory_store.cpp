#include "memory/memory_store.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform/clock.h"

namespace halvenor::memory {

namespace {

constexpr char kSeparator = '\x1f';

Result<void> check_namespace(const std::string& ns) {
    if (ns.find(kSeparator) != std::string::npos)
        return fail(KernelError::invalid_argument("namespace must not contain the byte 0x1F"));
    return {};
}

std::string change_topic(const std::string& ns) { return "memory." + ns; }

bool expired(const MemoryEntry& e, std::uint64_t now) { return e.expires_ms && now >= *e.expires_ms; }

}  // namespace

std::string combined_key(const std::string& ns, const std::string& key) {
    std::string k;
    k.reserve(ns.size() + 1 + key.size());
    k.append(ns).push_back(kSeparator);
    k.append(key);
    return k;
}

Result<std::unique_ptr<MemoryStore>> MemoryStore::open() {
    return std::unique_ptr<MemoryStore>(new MemoryStore());
}

Result<MemoryEntry> MemoryStore::set(const std::string& ns, const std::string& key, Json value,
                                     std::vector<std::string> tags, std::optional<std::uint64_t> ttl_ms) {
    if (auto ok = check_namespace(ns); !ok) return fail(ok.error());
    const std::uint64_t now = platform::now_ms();
    std::optional<std::uint64_t> expires;
    if (ttl_ms) {
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        expires = *ttl_ms > kMax - now ? kMax : now + *ttl_ms;
    }
    MemoryEntry entry{ns, key, std::move(value), std::move(tags), now, now, expires};
    {
        std::unique_lock lock(cache_mutex_);
        auto [it, inserted] = cache_.try_emplace(combined_key(ns, key));
        if (!inserted) entry.created_ms = it->second.created_ms;
        it->second = entry;
    }
    events_.send(Event{change_topic(ns), Json{{"op", "set"}, {"key", key}, {"entry", entry.to_value()}},
                       now, std::nullopt});
    return entry;
}

Result<MemoryEntry> MemoryStore::get(const std::string& ns, const std::string& key) {
    if (auto ok = check_namespace(ns); !ok) return fail(ok.error());
    const std::string ck = combined_key(ns, key);
    std::optional<std::uint64_t> expires;
    bool present = false;
    {
        std::shared_lock lock(cache_mutex_);
        if (auto it = cache_.find(ck); it != cache_.end()) {
            present = true;
            expires = it->second.expires_ms;
        }
    }
    if (present && expires) {
        const std::uint64_t now = platform::now_ms();
        if (now >= *expires) {
            if (auto removed = remove_entry(ns, key, Removal::IfExpired, now); !removed)
                return fail(removed.error());
        }
    }
    std::shared_lock lock(cache_mutex_);
    if (auto it = cache_.find(ck); it != cache_.end()) return it->second;
    return fail(KernelError::not_found(ns + "/" + key));
}

Result<bool> MemoryStore::remove(const std::string& ns, const std::string& key) {
    if (auto ok = check_namespace(ns); !ok) return fail(ok.error());
    return remove_entry(ns, key, Removal::Always, 0);
}

Result<bool> MemoryStore::remove_entry(const std::string& ns, const std::string& key, Removal mode,
                                       std::uint64_t now) {
    {
        std::unique_lock lock(cache_mutex_);
        auto it = cache_.find(combined_key(ns, key));
        if (it == cache_.end()) return false;
        if (mode == Removal::IfExpired && !expired(it->second, now)) return false;
        cache_.erase(it);
    }
    events_.send(Event{change_topic(ns), Json{{"op", "delete"}, {"key", key}}, platform::now_ms(),
                       std::nullopt});
    return true;
}

Result<std::vector<MemoryEntry>> MemoryStore::search(const std::optional<std::string>& ns,
                                                     const std::optional<std::string>& query,
                                                     const std::optional<std::string>& tag) {
    const std::uint64_t now = platform::now_ms();
    std::vector<std::pair<std::string, std::string>> stale;
    {
        std::shared_lock lock(cache_mutex_);
        for (const auto& [_, e] : cache_)
            if (expired(e, now)) stale.emplace_back(e.namespace_, e.key);
    }
    for (const auto& [n, k] : stale)
        if (auto removed = remove_entry(n, k, Removal::IfExpired, now); !removed) return fail(removed.error());

    std::vector<MemoryEntry> found;
    {
        std::shared_lock lock(cache_mutex_);
        for (const auto& [_, e] : cache_)
            if (entry_matches(e, ns, query, tag)) found.push_back(e);
    }
    sort_entries(found);
    return found;
}

Event MemoryStore::publish(std::string topic, Json payload, std::string source) {
    Event event{std::move(topic), std::move(payload), platform::now_ms(), std::move(source)};
    events_.send(event);
    return event;
}

bool entry_matches(const MemoryEntry& e, const std::optional<std::string>& ns,
                   const std::optional<std::string>& query, const std::optional<std::string>& tag) {
    if (ns && e.namespace_ != *ns) return false;
    if (tag && std::find(e.tags.begin(), e.tags.end(), *tag) == e.tags.end()) return false;
    if (!query) return true;
    if (e.key.find(*query) != std::string::npos) return true;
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

std::string row_text(const MemoryEntry& e) { return json_compact(e.to_direct()); }

}  // namespace halvenor::memory
