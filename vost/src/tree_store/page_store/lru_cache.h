// Second-chance LRU map keyed by file offset.
//
// The queue holds (key, generation) pairs oldest first; a pair is live only while the map holds
// that key with the same generation, so stale pairs are skipped lazily. A hit only sets an atomic
// accessed flag, which makes get() safe under a shared lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace vost {

struct OffsetHash {
    std::size_t operator()(std::uint64_t x) const noexcept {
        // splitmix64 finaliser: page offsets are multiples of a power of two and need mixing.
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return static_cast<std::size_t>(x);
    }
};

template <class V>
class LruCache {
  public:
    std::optional<V> insert(std::uint64_t key, V value) {
        if (std::size_t i = find(key); i != NONE) {
            Slot& s = slots_[i];
            V old = std::move(s.value);
            s.value = std::move(value);
            s.accessed.store(false, std::memory_order_relaxed);
            return old;
        }
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        std::uint32_t gen = generation_++;
        place(key, std::move(value), gen, false);
        queue_.emplace_back(key, gen);
        return std::nullopt;
    }

    // Shared access is enough: only the atomic flag changes. The pointer lasts until the next
    // insert or removal.
    const V* get(std::uint64_t key) const {
        std::size_t i = find(key);
        if (i == NONE) return nullptr;
        const Slot& s = slots_[i];
        // Only a change is written, so a hot entry's line stays shared between reader threads.
        if (!s.accessed.load(std::memory_order_relaxed)) s.accessed.store(true, std::memory_order_relaxed);
        return &s.value;
    }

    V* get_mut(std::uint64_t key) {
        std::size_t i = find(key);
        if (i == NONE) return nullptr;
        slots_[i].accessed.store(true, std::memory_order_relaxed);
        return &slots_[i].value;
    }

    std::optional<std::pair<std::uint64_t, V>> pop_lowest_priority() {
        while (true) {
            if (size_ == 0) {
                queue_.clear();
                return std::nullopt;
            }
            auto [key, gen] = queue_.front();
            queue_.pop_front();
            std::size_t i = find(key);
            if (i == NONE || slots_[i].generation != gen) continue;
            if (slots_[i].accessed.load(std::memory_order_relaxed)) {
                slots_[i].accessed.store(false, std::memory_order_relaxed);
                queue_.emplace_back(key, gen);
                continue;
            }
            std::pair<std::uint64_t, V> out{key, std::move(slots_[i].value)};
            erase_at(i);
            return out;
        }
    }

    std::optional<V> remove(std::uint64_t key) {
        std::size_t i = find(key);
        if (i == NONE) return std::nullopt;
        V v = std::move(slots_[i].value);
        erase_at(i);
        if (queue_.size() > 2 * size_) {
            for (int n = 0; n < 2 && !queue_.empty(); ++n) {
                auto [k, g] = queue_.front();
                queue_.pop_front();
                std::size_t e = find(k);
                if (e != NONE && slots_[e].generation == g) {
                    slots_[e].accessed.store(false, std::memory_order_relaxed);
                    queue_.emplace_back(k, g);
                }
            }
        }
        return v;
    }

    template <class F>
    void for_each(F&& f) {
        for (Slot& s : slots_)
            if (s.used) f(s.key, s.value);
    }

    void clear() {
        slots_.clear();
        size_ = 0;
        queue_.clear();
    }
    std::size_t size() const { return size_; }
    std::size_t queue_len() const { return queue_.size(); }
    bool contains(std::uint64_t key) const { return find(key) != NONE; }

  private:
    // Open addressing with linear probing, at most three quarters full: a lookup usually touches
    // one or two neighbouring slots, where a node-based map would chase a bucket, a node and its
    // neighbour. A fuller table keeps more of the cache's slots in the processor's caches; half
    // full measured slower point reads.
    struct Slot {
        std::uint64_t key = 0;
        V value{};
        std::uint32_t generation = 0;
        mutable std::atomic<bool> accessed{false};
        bool used = false;
    };
    static constexpr std::size_t NONE = SIZE_MAX;

    std::size_t home(std::uint64_t key) const { return OffsetHash{}(key) & (slots_.size() - 1); }

    std::size_t find(std::uint64_t key) const {
        if (slots_.empty()) return NONE;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = home(key);; i = (i + 1) & mask) {
            if (!slots_[i].used) return NONE;
            if (slots_[i].key == key) return i;
        }
    }

    void place(std::uint64_t key, V value, std::uint32_t gen, bool accessed) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = home(key);
        while (slots_[i].used) i = (i + 1) & mask;
        Slot& s = slots_[i];
        s.key = key;
        s.value = std::move(value);
        s.generation = gen;
        s.accessed.store(accessed, std::memory_order_relaxed);
        s.used = true;
        ++size_;
    }

    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()));
        old.swap(slots_);
        size_ = 0;
        for (Slot& s : old)
            if (s.used) place(s.key, std::move(s.value), s.generation, s.accessed.load(std::memory_order_relaxed));
    }

    // Removes slot i, shifting later entries of its probe run back so every lookup still finds them.
    void erase_at(std::size_t i) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t j = (i + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
            const std::size_t h = home(slots_[j].key);
            // An entry whose home lies cyclically in (i, j] stays where it is.
            const bool stays = i <= j ? (h > i && h <= j) : (h > i || h <= j);
            if (stays) continue;
            Slot& to = slots_[i];
            Slot& from = slots_[j];
            to.key = from.key;
            to.value = std::move(from.value);
            to.generation = from.generation;
            to.accessed.store(from.accessed.load(std::memory_order_relaxed), std::memory_order_relaxed);
            i = j;
        }
        slots_[i].used = false;
        slots_[i].value = V{};
        --size_;
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::deque<std::pair<std::uint64_t, std::uint32_t>> queue_;
    std::uint32_t generation_ = 0;
};

}  // namespace vost
