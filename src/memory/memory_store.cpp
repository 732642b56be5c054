#include "memory/memory_store.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <set>
#include <vost/vost.h>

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

MemoryStore::MemoryStore() = default;
MemoryStore::~MemoryStore() = default;

Result<std::unique_ptr<MemoryStore>> MemoryStore::open(std::optional<std::filesystem::path> db_path) {
    std::unique_ptr<MemoryStore> store(new MemoryStore());
    if (!db_path) return store;
    if (db_path->has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(db_path->parent_path(), ec);
        if (ec) return fail(KernelError::io_errno(ec.value()));
    }
    auto db = vost::Database::open(db_path->string(), database_options());
    if (!db) return fail(store_failure(db.error().message()));
    store->db_ = std::make_unique<Db>(Db{std::move(*db)});
    if (auto loaded = store->load_all(); !loaded) return fail(loaded.error());
    return store;
}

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
        if (!*row) break;
        const auto& [key, value] = **row;
        auto entry = decode_row(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
        if (!entry) continue;  // an undecodable row is left out without a report
        cache_.insert_or_assign(std::string(key.begin(), key.end()), std::move(*entry));
    }
    return {};
}

Result<void> MemoryStore::write_row(const std::string& combined, const std::string& row) {
    auto tx = db_->database.begin_write();
    if (!tx) return fail(store_failure(tx.error().message()));
    {
        auto table = tx->open_table(kTable, vost::KeyKind::Str);
        if (!table) return fail(store_failure(table.error().message()));
        if (auto put = table->insert(vost::as_bytes(combined), vost::as_bytes(row)); !put)
            return fail(store_failure(put.error().message()));
    }
    if (auto done = tx->commit(); !done) return fail(store_failure(done.error().message()));
    return {};
}

Result<void> MemoryStore::delete_row(const std::string& combined) {
    auto tx = db_->database.begin_write();
    if (!tx) return fail(store_failure(tx.error().message()));
    {
        auto table = tx->open_table(kTable, vost::KeyKind::Str);
        if (!table) return fail(store_failure(table.error().message()));
        if (table->len() > 0)
            if (auto removed = table->remove(vost::as_bytes(combined)); !removed)
                return fail(store_failure(removed.error().message()));
    }
    if (auto done = tx->commit(); !done) return fail(store_failure(done.error().message()));
    return {};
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
    const std::string ck = combined_key(ns, key);
    std::lock_guard writing(write_mutex_);
    {
        std::unique_lock lock(cache_mutex_);
        auto [it, inserted] = cache_.try_emplace(ck);
        if (!inserted) entry.created_ms = it->second.created_ms;
        it->second = entry;
    }
    // The cache keeps the new entry even when the file cannot take it; no event is sent then.
    if (db_)
        if (auto written = write_row(ck, row_text(entry)); !written) return fail(written.error());
    events_.send(
        Event{change_topic(ns), Json{{"op", "set"}, {"key", key}, {"entry", entry.to_value()}}, now, std::nullopt});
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
            if (auto removed = remove_entry(ns, key, Removal::IfExpired, now); !removed) return fail(removed.error());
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

Result<bool> MemoryStore::remove_entry(const std::string& ns, const std::string& key, Removal mode, std::uint64_t now) {
    const std::string ck = combined_key(ns, key);
    std::lock_guard writing(write_mutex_);
    {
        std::unique_lock lock(cache_mutex_);
        auto it = cache_.find(ck);
        if (it == cache_.end()) return false;
        if (mode == Removal::IfExpired && !expired(it->second, now)) return false;
        cache_.erase(it);
    }
    if (db_)
        if (auto deleted = delete_row(ck); !deleted) return fail(deleted.error());
    events_.send(Event{change_topic(ns), Json{{"op", "delete"}, {"key", key}}, platform::now_ms(), std::nullopt});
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

bool entry_matches(const MemoryEntry& e, const std::optional<std::string>& ns, const std::optional<std::string>& query,
                   const std::optional<std::string>& tag) {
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

namespace {

std::optional<std::uint64_t> as_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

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
    if (!ns || !key || !value || !tags || !created || !updated) return std::nullopt;
    if (!ns->is_string() || !key->is_string()) return std::nullopt;
    auto tag_list = as_tags(*tags);
    auto created_ms = as_u64(*created), updated_ms = as_u64(*updated);
    if (!tag_list || !created_ms || !updated_ms) return std::nullopt;
    std::optional<std::uint64_t> expires_ms;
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

std::optional<MemoryEntry> decode_row(std::string_view text) {
    bool repeated = false;
    std::set<std::string> seen;
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
            repeated = true;
        return true;
    };
    Json row = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (row.is_discarded() || repeated) return std::nullopt;
    if (row.is_array()) {
        if (row.size() != 7) return std::nullopt;
        return decode_fields(&row[0], &row[1], &row[2], &row[3], &row[4], &row[5], &row[6]);
    }
    if (!row.is_object()) return std::nullopt;
    auto field = [&](const char* name) -> const Json* {
        auto it = row.find(name);
        return it == row.end() ? nullptr : &*it;
    };
    return decode_fields(field("namespace"), field("key"), field("value"), field("tags"), field("created_ms"),
                         field("updated_ms"), field("expires_ms"));
}

}  // namespace halvenor::memory
