// Decoding of the adapters configuration file. The rules are strict where a mistake would change
// meaning silently: a field given twice in one object (outside `overrides`), a value of the wrong
// type, a missing `name` or `binary`, a byte-order mark or trailing text make the whole file
// unusable. Unknown keys are ignored with their values.
#include "adapters/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <utility>

#include "core/json_text.h"
#include "platform/utf8.h"

namespace halvenor::adapters {

namespace {

// The keys given twice, by the object that holds them: an object's map keeps its address while
// the value tree grows around it. Kept apart from the document, so no key of the file can be
// mistaken for a mark.
using Repeats = std::set<std::pair<const Json::object_t*, std::string>>;

// Builds the value tree like the library's own parser, but records repeated keys (the later value
// wins).
struct TreeBuilder {
    Json root;
    // The open containers, innermost last, as pointers into the tree. They stay valid because only
    // the innermost one grows: an array may move its elements when it does, but none of those is
    // open at that moment.
    std::vector<Json*> stack;
    // One slot for each open container, so it stays as deep as the stack; an array's slot is
    // unused.
    std::vector<std::string> keys;
    Repeats repeats;
    // Growing this vector moves the values, but a moved value hands over its object map by
    // pointer, so the addresses in repeats still hold.
    std::vector<Json> replaced;

    // Puts a value at the root, at the end of the innermost array or under the innermost object's
    // current key, and returns where it now lives, which open() needs for the stack.
    Json* place(Json v) {
        if (stack.empty()) {
            root = std::move(v);
            return &root;
        }
        Json* parent = stack.back();
        if (parent->is_array()) {
            parent->push_back(std::move(v));
            return &parent->back();
        }
        auto& object = parent->get_ref<Json::object_t&>();
        // An existing key is left untouched here. For {"custom": 1, "custom": [2]} the second call
        // finds it, records "custom" as repeated, sets the 1 aside and stores the list.
        auto [it, fresh] = object.try_emplace(keys.back());
        if (!fresh) {
            repeats.emplace(&object, keys.back());
            // The value it replaces stays alive, so no later object can take its address.
            replaced.push_back(std::move(it->second));
        }
        it->second = std::move(v);
        return &it->second;
    }
    bool open(Json v) {
        // The value is placed while the parent is still on top of both stacks; pushing the new key
        // slot first would make place() read an empty key.
        stack.push_back(place(std::move(v)));
        keys.emplace_back();
        return true;
    }
    bool close() {
        stack.pop_back();
        keys.pop_back();
        return true;
    }

    // In these callbacks true tells the parser to go on and false to stop, which makes sax_parse
    // return false.
    bool null() { return place(nullptr), true; }
    bool boolean(bool b) { return place(b), true; }
    bool number_integer(Json::number_integer_t v) { return place(v), true; }
    bool number_unsigned(Json::number_unsigned_t v) { return place(v), true; }
    bool number_float(Json::number_float_t v, const std::string&) { return place(v), true; }
    bool string(std::string& s) { return place(s), true; }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(std::string& k) {
        keys.back() = k;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// Looks the object up by its address, so it must be the one inside the builder's tree, not a copy.
// It must also be an object, or get_ref throws; the callers check that first.
bool has_dup(const Repeats& repeats, const Json& object, const char* key) {
    return repeats.contains({&object.get_ref<const Json::object_t&>(), key});
}

// One element that is not a string refuses the whole list, while an empty array is a valid empty
// list.
std::optional<std::vector<std::string>> string_list(const Json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Repeated keys are accepted here, and the tree holds the later value: "browser" given as "/a" and
// then "/b" yields "/b".
std::optional<std::map<std::string, std::string>> overrides_of(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [k, e] : v.items()) {
        if (!e.is_string()) return std::nullopt;
        out[k] = e.get<std::string>();
    }
    return out;
}

// timeout_ms: an unsigned integer, or null for none.
bool timeout_of(const Json& v, std::optional<std::uint64_t>& out) {
    if (v.is_null()) return true;
    // The parser gives 5000 as unsigned, -1 as signed and 5000.0 as a float, so only the first
    // passes.
    if (!v.is_number_unsigned()) return false;
    out = v.get<std::uint64_t>();
    return true;
}

// Accepts two forms: an object with named fields, or an array in the order name, binary,
// candidates, allowed_flags, timeout_ms. In the array, fields can be left off only from the end,
// as in ["x", "y", []]; a sixth element refuses the entry.
std::optional<CustomAdapterConfig> custom_of(const Repeats& repeats, const Json& v) {
    CustomAdapterConfig c;
    if (v.is_array()) {
        if (v.size() < 2 || v.size() > 5) return std::nullopt;
        if (!v[0].is_string() || !v[1].is_string()) return std::nullopt;
        c.name = v[0].get<std::string>();
        c.binary = v[1].get<std::string>();
        if (v.size() > 2) {
            auto l = string_list(v[2]);
            if (!l) return std::nullopt;
            c.candidates = std::move(*l);
        }
        if (v.size() > 3) {
            auto l = string_list(v[3]);
            if (!l) return std::nullopt;
            c.allowed_flags = std::move(*l);
        }
        if (v.size() > 4 && !timeout_of(v[4], c.timeout_ms)) return std::nullopt;
        return c;
    }
    if (!v.is_object()) return std::nullopt;
    // Checked before any field is read, because the tree itself shows only the later value of a
    // repeated key.
    for (const char* k : {"name", "binary", "candidates", "allowed_flags", "timeout_ms"})
        if (has_dup(repeats, v, k)) return std::nullopt;
    auto name = v.find("name");
    auto binary = v.find("binary");
    if (name == v.end() || binary == v.end() || !name->is_string() || !binary->is_string()) return std::nullopt;
    c.name = name->get<std::string>();
    c.binary = binary->get<std::string>();
    if (auto it = v.find("candidates"); it != v.end()) {
        auto l = string_list(*it);
        if (!l) return std::nullopt;
        c.candidates = std::move(*l);
    }
    if (auto it = v.find("allowed_flags"); it != v.end()) {
        auto l = string_list(*it);
        if (!l) return std::nullopt;
        c.allowed_flags = std::move(*l);
    }
    // An absent timeout and a null one both leave timeout_ms empty.
    if (auto it = v.find("timeout_ms"); it != v.end() && !timeout_of(*it, c.timeout_ms)) return std::nullopt;
    return c;
}

// One bad entry refuses the list, and with it the file, so no adapter is dropped unnoticed.
std::optional<std::vector<CustomAdapterConfig>> custom_list(const Repeats& repeats, const Json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<CustomAdapterConfig> out;
    for (const auto& e : v) {
        auto c = custom_of(repeats, e);
        if (!c) return std::nullopt;
        out.push_back(std::move(*c));
    }
    return out;
}

std::optional<AdapterFileConfig> file_config_of(const Repeats& repeats, const Json& v) {
    AdapterFileConfig cfg;
    // A null pointer means the field is absent and stays empty in the result. A JSON null is
    // present, and the checks below refuse it. So {} and [] are valid, empty configurations.
    const Json* overrides = nullptr;
    const Json* custom = nullptr;
    const Json* extra = nullptr;
    if (v.is_array()) {
        if (v.size() > 3) return std::nullopt;
        if (v.size() > 0) overrides = &v[0];
        if (v.size() > 1) custom = &v[1];
        if (v.size() > 2) extra = &v[2];
    } else if (v.is_object()) {
        for (const char* k : {"overrides", "custom", "extra_paths"})
            if (has_dup(repeats, v, k)) return std::nullopt;
        if (auto it = v.find("overrides"); it != v.end()) overrides = &*it;
        if (auto it = v.find("custom"); it != v.end()) custom = &*it;
        if (auto it = v.find("extra_paths"); it != v.end()) extra = &*it;
    } else {
        return std::nullopt;
    }
    if (overrides) {
        auto o = overrides_of(*overrides);
        if (!o) return std::nullopt;
        cfg.overrides = std::move(*o);
    }
    if (custom) {
        auto c = custom_list(repeats, *custom);
        if (!c) return std::nullopt;
        cfg.custom = std::move(*c);
    }
    if (extra) {
        auto e = string_list(*extra);
        if (!e) return std::nullopt;
        cfg.extra_paths = std::move(*e);
    }
    return cfg;
}

// The whole file, or nothing when it is not a readable regular file.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO by now;
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // What was read so far is thrown away, so a partial file is not decoded.
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::optional<AdapterFileConfig> decode_file_config(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the reader would skip it silently
    TreeBuilder builder;
    bool ok = false;
    try {
        // The last argument makes the parser refuse text after the value. Anything thrown while
        // the tree is built counts as an unusable file too.
        ok = Json::sax_parse(text, &builder, Json::input_format_t::json, true);
    } catch (...) {
        ok = false;
    }
    if (!ok) return std::nullopt;
    // The builder must outlive this call and its root must not be copied, since repeats refers to
    // objects by address.
    return file_config_of(builder.repeats, builder.root);
}

AdapterRegistry AdapterRegistry::load(std::filesystem::path data_dir, AdapterSettings settings) {
    std::vector<std::filesystem::path> candidates;
    if (const char* env = std::getenv("HALVENOR_ADAPTERS"); env && platform::is_valid_utf8(env))
        candidates.emplace_back(env);
    candidates.push_back(data_dir / "adapters.json");

    AdapterFileConfig cfg;
    // The first candidate that can be read and decoded supplies everything; nothing is merged. An
    // empty but valid file therefore also ends the search.
    for (const auto& c : candidates) {
        auto text = read_regular_file(c);
        if (!text) continue;
        auto decoded = decode_file_config(*text);
        if (!decoded) continue;
        cfg = std::move(*decoded);
        break;
    }
    AdapterRegistry r;
    // Moved only now, because the path of adapters.json above is built from it.
    r.data_dir = std::move(data_dir);
    r.custom = std::move(cfg.custom);
    r.extra_paths = std::move(cfg.extra_paths);
    r.overrides = std::move(cfg.overrides);
    r.settings = settings;
    return r;
}

}  // namespace halvenor::adapters
