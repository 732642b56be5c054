// Shared-memory operations: the allow_memory gate, then the store.
#include "kernel/kernel.h"
#include "memory/memory_store.h"

namespace halvenor::kernel {

Result<MemoryEntry> Kernel::memory_set(const std::string& session_id, const std::string& ns, const std::string& key,
                                       Json value, std::vector<std::string> tags, std::optional<std::uint64_t> ttl_ms) {
    if (auto s = gate(session_id, Capability::AllowMemory); !s) return fail(s.error());
    return memory_->set(ns, key, std::move(value), std::move(tags), ttl_ms);
}

Result<MemoryEntry> Kernel::memory_get(const std::string& session_id, const std::string& ns, const std::string& key) {
    if (auto s = gate(session_id, Capability::AllowMemory); !s) return fail(s.error());
    return memory_->get(ns, key);
}

Result<bool> Kernel::memory_delete(const std::string& session_id, const std::string& ns, const std::string& key) {
    if (auto s = gate(session_id, Capability::AllowMemory); !s) return fail(s.error());
    return memory_->remove(ns, key);
}

Result<std::vector<MemoryEntry>> Kernel::memory_search(const std::string& session_id,
                                                       const std::optional<std::string>& ns,
                                                       const std::optional<std::string>& query,
                                                       const std::optional<std::string>& tag) {
    if (auto s = gate(session_id, Capability::AllowMemory); !s) return fail(s.error());
    return memory_->search(ns, query, tag);
}

Result<Event> Kernel::memory_publish(const std::string& session_id, std::string topic, Json payload) {
    if (auto s = gate(session_id, Capability::AllowMemory); !s) return fail(s.error());
    return memory_->publish(std::move(topic), std::move(payload), session_id);
}

boost::asio::awaitable<Result<MemoryEntry>> Kernel::memory_set_async(std::string session_id, std::string ns,
                                                                     std::string key, Json value,
                                                                     std::vector<std::string> tags,
                                                                     std::optional<std::uint64_t> ttl_ms) {
    if (auto s = gate(session_id, Capability::AllowMemory); !s) co_return fail(s.error());
    co_return co_await memory_->set_async(std::move(ns), std::move(key), std::move(value), std::move(tags), ttl_ms);
}

boost::asio::awaitable<Result<MemoryEntry>> Kernel::memory_get_async(std::string session_id, std::string ns,
                                                                     std::string key) {
    if (auto s = gate(session_id, Capability::AllowMemory); !s) co_return fail(s.error());
    co_return co_await memory_->get_async(std::move(ns), std::move(key));
}

boost::asio::awaitable<Result<bool>> Kernel::memory_delete_async(std::string session_id, std::string ns,
                                                                 std::string key) {
    if (auto s = gate(session_id, Capability::AllowMemory); !s) co_return fail(s.error());
    co_return co_await memory_->remove_async(std::move(ns), std::move(key));
}

boost::asio::awaitable<Result<std::vector<MemoryEntry>>> Kernel::memory_search_async(std::string session_id,
                                                                                     std::optional<std::string> ns,
                                                                                     std::optional<std::string> query,
                                                                                     std::optional<std::string> tag) {
    if (auto s = gate(session_id, Capability::AllowMemory); !s) co_return fail(s.error());
    co_return co_await memory_->search_async(std::move(ns), std::move(query), std::move(tag));
}

}  // namespace halvenor::kernel
