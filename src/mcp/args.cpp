#include "mcp/args.h"

#include <cstdio>
#include <limits>

#include "kernel/kernel.h"

namespace halvenor::mcp {

namespace {

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::optional<std::int64_t> as_i64(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= kI64Max) return static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::optional<bool> arg_bool(const Args& args, std::string_view key) {
    const Json* m = args.find(key).value;
    if (m && m->is_boolean()) return m->get<bool>();
    return std::nullopt;
}

// The byte as a character literal's content would show it.
std::string escaped_char(unsigned char c) {
    switch (c) {
        case '\'':
            return "\\'";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case 0:
            return "\\0";
        default:
            break;
    }
    if (c >= 0x20 && c < 0x7F) return std::string(1, static_cast<char>(c));
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
    if (c >= 0xA0) {
        // A printable Latin-1 character: shown as itself, in UTF-8.
        std::string s;
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        return s;
    }
    return buf;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Args::Args(Json whole) : whole_(true), tree_(std::move(whole)) {}

Args::Member& Args::next() {
    // A call has a few arguments: room for them at once.
    if (members_.empty()) members_.reserve(4);
    return members_.emplace_back();
}

void Args::add_text(std::string key, std::string text) {
    Member& m = next();
    m.key = std::move(key);
    m.text = std::move(text);
    m.is_text = true;
}

void Args::add_value(std::string key, Json value) {
    Member& m = next();
    m.key = std::move(key);
    m.value = std::move(value);
    m.is_text = false;
}

Args::Ref Args::find(std::string_view key) const {
    if (whole_) {
        if (!tree_.is_object()) return {};
        const auto it = tree_.find(std::string(key));
        if (it == tree_.end()) return {};
        if (it->is_string()) return {&it->get_ref<const std::string&>(), nullptr};
        return {nullptr, &*it};
    }
    for (auto m = members_.rbegin(); m != members_.rend(); ++m) {
        if (m->key == key) return m->is_text ? Ref{&m->text, nullptr} : Ref{nullptr, &m->value};
    }
    return {};
}

Json Args::value() const {
    if (whole_) return tree_;
    Json out(Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    for (const Member& m : members_) members[m.key] = m.is_text ? Json(m.text) : m.value;
    return out;
}

Result<std::string> arg_str(const Args& args, std::string_view key) {
    if (const std::string* text = args.find(key).text) return *text;
    return fail(KernelError::invalid_argument("missing " + std::string(key)));
}

std::optional<std::string> arg_str_opt(const Args& args, std::string_view key) {
    if (const std::string* text = args.find(key).text) return *text;
    return std::nullopt;
}

std::string arg_str_or(const Args& args, std::string_view key, std::string_view def) {
    const std::string* text = args.find(key).text;
    return text ? *text : std::string(def);
}

std::vector<std::string> arg_str_list(const Args& args, std::string_view key) {
    std::vector<std::string> out;
    const Json* m = args.find(key).value;
    if (!m || !m->is_array()) return out;
    for (const auto& e : *m)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::optional<std::vector<std::int32_t>> arg_i32_list(const Args& args, std::string_view key) {
    const Json* m = args.find(key).value;
    if (!m || !m->is_array()) return std::nullopt;
    std::vector<std::int32_t> out;
    for (const auto& e : *m) {
        if (auto v = as_i64(e)) out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)));
    }
    return out;
}

std::int64_t arg_i64_or(const Args& args, std::string_view key, std::int64_t def) {
    const Json* m = args.find(key).value;
    if (!m) return def;
    return as_i64(*m).value_or(def);
}

std::optional<std::uint64_t> arg_u64_opt(const Args& args, std::string_view key) {
    const Json* m = args.find(key).value;
    if (m && m->is_number_unsigned()) return m->get<std::uint64_t>();
    return std::nullopt;
}

std::optional<Json> arg_value_opt(const Args& args, std::string_view key) {
    const Args::Ref m = args.find(key);
    if (m.text) return Json(*m.text);
    if (m.value) return *m.value;
    return std::nullopt;
}

std::unordered_map<std::string, std::string> arg_headers(const Args& args) {
    std::unordered_map<std::string, std::string> out;
    const Json* m = args.find("headers").value;
    if (!m || !m->is_object()) return out;
    for (auto it = m->begin(); it != m->end(); ++it)
        if (it->is_string()) out.emplace(it.key(), it->get<std::string>());
    return out;
}

bool arg_extract_text(const Args& args) {
    const Json* m = args.find("extract_text").value;
    return !(m && m->is_boolean() && !m->get<bool>());
}

SessionPolicy policy_from_args(const Args& args) {
    if (!args.is_object()) return SessionPolicy::all();
    const bool base = !arg_bool(args, "read_only").value_or(false);
    SessionPolicy p;
    p.vfs_read = arg_bool(args, "vfs_read").value_or(true);
    p.vfs_write = arg_bool(args, "vfs_write").value_or(base);
    p.allow_net = arg_bool(args, "allow_net").value_or(base);
    p.allow_exec = arg_bool(args, "allow_exec").value_or(base);
    p.allow_wasm = arg_bool(args, "allow_wasm").value_or(base);
    p.allow_snapshot = base;
    p.allow_memory = true;
    p.allow_adapters = arg_bool(args, "allow_adapters").value_or(base);
    return p;
}

Result<std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return fail(KernelError::invalid_argument("Odd number of digits"));
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(static_cast<unsigned char>(text[i]));
        if (hi < 0) {
            return fail(KernelError::invalid_argument("Invalid character '" +
                                                      escaped_char(static_cast<unsigned char>(text[i])) +
                                                      "' at position " + std::to_string(i)));
        }
        const int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
        if (lo < 0) {
            return fail(KernelError::invalid_argument("Invalid character '" +
                                                      escaped_char(static_cast<unsigned char>(text[i + 1])) +
                                                      "' at position " + std::to_string(i + 1)));
        }
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

Result<std::string> wasm_module_from_args(kernel::Kernel& kernel, const std::string& session, const Args& args) {
    if (auto wat = arg_str_opt(args, "wat")) return std::move(*wat);
    if (auto hex = arg_str_opt(args, "wasm_hex")) return hex_decode(*hex);
    if (auto path = arg_str_opt(args, "path")) return kernel.vfs_read(session, *path);
    return fail(KernelError::invalid_argument("wasm_run requires wat, wasm_hex, or path"));
}

}  // namespace halvenor::mcp
