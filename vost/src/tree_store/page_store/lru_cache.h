// Second-chance LRU map keyed by file offset.
//
// The queue holds (key, generation) pairs oldest first; a pair is live only while the map holds
// that key with the same generation, so stale pairs are skipped lazily. A hit only sets an atomic
// accessed flag, which makes get() safe under a shared lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vost {

struct OffsetHash {
    std::size_t operator()(std::uint64_t x) const noexcept;
};

template <class V>
class LruCache {
  public:
    std::optional<V> insert(std::uint64_t key, V value) {
        auto it = map_.find(key);
        if (it != map_.end()) {
            V old = std::move(it->second.value);
            it->second.value = std::move(value);
            it->second.accessed.store(false, std::memory_order_relaxed);
            return old;
        }
        std::uint32_t gen = generation_++;
        map_.try_emplace(key, std::move(value), gen);
        queue_.emplace_back(key, gen);
        return std::nullopt;
    }

    // Shared access is enough: only the atomic flag changes.
    const V* get(std::uint64_t key) const {
        auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        // Only a change is written, so a hot entry's line stays shared between reader threads.
        if (!it->second.accessed.load(std::memory_order_relaxed))
            it->second.accessed.store(true, std::memory_order_relaxed);
        return &it->second.value;
    }

    V* get_mut(std::uint64_t key) {
        auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        it->second.accessed.store(true, std::memory_order_relaxed);
        return &it->second.value;
    }

    std::optional<std::pair<std::uint64_t, V>> pop_lowest_priority() {
        while (true) {
            if (map_.empty()) {
                queue_.clear();
                return std::nullopt;
            }
            auto [key, gen] = queue_.front();
            queue_.pop_front();
            auto it = map_.find(key);
            if (it == map_.end() || it->second.generation != gen) continue;
            if (it->second.accessed.load(std::memory_order_relaxed)) {
                it->second.accessed.store(false, std::memory_order_relaxed);
                queue_.emplace_back(key, gen);
                continue;
            }
            std::pair<std::uint64_t, V> out{key, std::move(it->second.value)};
            map_.erase(it);
            return out;
        }
    }

    std::optional<V> remove(std::uint64_t key) {
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        V v = std::move(it->second.value);
        map_.erase(it);
        if (queue_.size() > 2 * map_.size()) {
            for (int i = 0; i < 2 && !queue_.empty(); ++i) {
                auto [k, g] = queue_.front();
                queue_.pop_front();
                auto e = map_.find(k);
                if (e != map_.end() && e->second.generation == g) {
                    e->second.accessed.store(false, std::memory_order_relaxed);
                    queue_.emplace_back(k, g);
                }
            }
        }
        return v;
    }

    template <class F>
    void for_each(F&& f) {
        for (auto& [k, e] : map_) f(k, e.value);
    }

    void clear() {
        map_.clear();
        queue_.clear();
    }
    std::size_t size() const { return map_.size(); }
    std::size_t queue_len() const { return queue_.size(); }
    bool contains(std::uint64_t key) const { return map_.contains(key); }

  private:
    struct Entry {
        Entry(V v, std::uint32_t g) : value(std::move(v)), generation(g) {}
        V value;
        mutable std::atomic<bool> accessed{false};
        std::uint32_t generation;
    };
    std::unordered_map<std::uint64_t, Entry, OffsetHash> map_;
    std::deque<std::pair<std::uint64_t, std::uint32_t>> queue_;
    std::uint32_t generation_ = 0;
};

}  // namespace vost
