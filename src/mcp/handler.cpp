// JSON-RPC 2.0 handling for both front ends. Replies are Json values, whose objects keep their keys
// in ascending byte order, so a reply always serialises as id, jsonrpc, result (or error, id, jsonrpc).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/version.h"
#include "mcp/mcp.h"

namespace halvenor::mcp {

namespace {

constexpr const char* kInstructions =
    "Halvenor micro-kernel: VFS, snapshots, Wasm/native execution, HTTP, tasks, shared memory, and headless "
    "host adapters.";

constexpr std::array<std::string_view, 4> kSupportedProtocols{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// An echo only of versions we speak; any other text gets the newest one; a non-text keeps the default.
Json initialize_result(const Json& params) {
    std::string version = kProtocolDefault;
    if (params.is_object()) {
        auto it = params.find("protocolVersion");
        if (it != params.end() && it->is_string()) {
            const auto& asked = it->get_ref<const std::string&>();
            version = kProtocolLatest;
            for (auto v : kSupportedProtocols)
                if (asked == v) version = asked;
        }
    }
    return Json{{"protocolVersion", version},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", kProgramName}, {"version", kVersion}}},
                {"instructions", kInstructions}};
}

// Built member by member: every reply to a tool call passes here, and the library's braced lists
// copy their way through nested temporaries.
Json tool_result(std::string text, bool is_error) {
    Json item(Json::value_t::object);
    auto& fields = item.get_ref<Json::object_t&>();
    fields.emplace("text", std::move(text));
    fields.emplace("type", "text");
    Json content(Json::value_t::array);
    content.get_ref<Json::array_t&>().push_back(std::move(item));
    Json result(Json::value_t::object);
    auto& members = result.get_ref<Json::object_t&>();
    members.emplace("content", std::move(content));
    members.emplace("isError", is_error);
    return result;
}

// The outcome of a method: a result, an error object, a tool's result, or nothing at all.
struct Outcome {
    enum class Kind { Result, Error, Tool, Silent } kind;
    Json value;                          // Result, Error
    std::optional<Result<Json>> tool{};  // Tool: the tool's value, or the error its result shows
};

// The tool a tools/call names and its arguments, or nothing when it names none.
struct ToolCall {
    std::string name;
    Args arguments;
};
std::optional<ToolCall> tool_call_of(Message& message) {
    if (message.call) {
        CallParams& c = *message.call;
        if (!c.name) return std::nullopt;
        return ToolCall{std::move(*c.name), c.arguments ? std::move(*c.arguments) : Args()};
    }
    if (!message.params || !message.params->is_object()) return std::nullopt;
    Json& params = *message.params;
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) return std::nullopt;
    auto a = params.find("arguments");
    return ToolCall{name->get<std::string>(), Args(a != params.end() ? std::move(*a) : Json::object())};
}

// A message's id (absent for a notification) and the outcome of its method.
struct Dispatched {
    std::optional<Json> id;
    Outcome out;
};

// Nothing for a message that is not an object or names no method. The message is the caller's,
// alive until this returns: a frame of its own for it would be too large for the runtime to reuse.
boost::asio::awaitable<std::optional<Dispatched>> dispatch(kernel::Kernel& kernel, Message& message) {
    if (!message.object || !message.method) co_return std::nullopt;
    const Json& m = *message.method;
    const std::string_view method = m.is_string() ? std::string_view(m.get_ref<const std::string&>()) : std::string_view();

    Dispatched d{std::move(message.id), Outcome{Outcome::Kind::Result, Json::object()}};

    Outcome& out = d.out;
    if (method == "tools/call") {
        // The awaited value is held in a local first: g++ 12 mishandles a co_await inside an
        // aggregate's initializer.
        if (auto call = tool_call_of(message)) {
            out.kind = Outcome::Kind::Tool;
            // Work that runs right here needs no frame of its own to wait in.
            if (auto here = call_tool_here(kernel, call->name, call->arguments)) {
                out.tool = std::move(*here);
            } else {
                auto value = co_await call_tool(kernel, std::move(call->name), std::move(call->arguments));
                out.tool = std::move(value);
            }
        } else {
            out = Outcome{Outcome::Kind::Error, rpc_error(-32602, "missing tool name")};
        }
    } else if (method == "initialize") {
        out.value = initialize_result(message.take_params().value_or(Json::object()));
    } else if (method == "ping") {
        out.value = Json::object();
    } else if (method == "tools/list") {
        out.value = Json{{"tools", tool_list()}};
    } else if (method == "prompts/list") {
        out.value = Json{{"prompts", Json::array()}};
    } else if (method == "resources/list") {
        out.value = Json{{"resources", Json::array()}};
    } else if (method == "notifications/initialized" || method == "initialized") {
        out.kind = Outcome::Kind::Silent;
    } else {
        out = Outcome{Outcome::Kind::Error, rpc_error(-32601, "method not found: " + std::string(method))};
    }
    co_return d;
}

// About the length of a value's pretty text written as a string's inside, so that a reply's
// buffer is reserved once: its strings with some room for escapes, and a little for the rest.
std::size_t escaped_size_hint(const Json& v, std::size_t depth = 1) {
    switch (v.type()) {
        case Json::value_t::string: {
            const std::size_t n = v.get_ref<const std::string&>().size();
            return n + n / 4 + 8;
        }
        case Json::value_t::object: {
            std::size_t n = 4;
            for (auto it = v.begin(); it != v.end(); ++it)
                n += it.key().size() + 8 + 2 * depth + escaped_size_hint(it.value(), depth + 1);
            return n;
        }
        case Json::value_t::array: {
            std::size_t n = 4;
            for (const auto& e : v) n += 4 + 2 * depth + escaped_size_hint(e, depth + 1);
            return n;
        }
        default:
            return 24;
    }
}

bool answered(const std::optional<Dispatched>& d) { return d && d->id && d->out.kind != Outcome::Kind::Silent; }

Json reply_value(Dispatched d) {
    Outcome& out = d.out;
    if (out.kind == Outcome::Kind::Tool) {
        auto& value = *out.tool;
        out.value = value ? tool_result(json_pretty(*value), false) : tool_result(value.error().text(), true);
    }
    Json reply(Json::value_t::object);
    auto& members = reply.get_ref<Json::object_t&>();
    members.emplace("id", std::move(*d.id));
    members.emplace("jsonrpc", "2.0");
    members.emplace(out.kind == Outcome::Kind::Error ? "error" : "result", std::move(out.value));
    return reply;
}

}  // namespace

Json rpc_error(std::int64_t code, std::string message) { return Json{{"code", code}, {"message", std::move(message)}}; }

boost::asio::awaitable<std::optional<Json>> handle_message(kernel::Kernel& kernel, Json message) {
    Message read = message_of(std::move(message));
    auto d = co_await dispatch(kernel, read);
    if (!answered(d)) co_return std::nullopt;
    co_return reply_value(std::move(*d));
}

boost::asio::awaitable<std::optional<std::string>> handle_message_text(kernel::Kernel& kernel, Message message) {
    const std::optional<std::string> id_text = std::move(message.id_text);
    auto d = co_await dispatch(kernel, message);
    if (!answered(d)) co_return std::nullopt;
    if (d->out.kind != Outcome::Kind::Tool) co_return reply_text(reply_value(std::move(*d)), id_text);
    // A tool's reply, written straight out as reply_value's tree would be: every tool call passes
    // here, and its value is written once, as the text of the result, with no tree around it.
    const auto& value = *d->out.tool;
    std::string text;
    text.reserve(128 + (id_text ? id_text->size() : 0) +
                 (value ? escaped_size_hint(*value) : value.error().text().size() + 16));
    text += "{\"id\":";
    text += id_text ? *id_text : json_compact(*d->id);
    text += ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":";
    if (value)
        json_append_pretty_string(text, *value);
    else
        json_append_string(text, value.error().text());
    text += value ? ",\"type\":\"text\"}],\"isError\":false}}" : ",\"type\":\"text\"}],\"isError\":true}}";
    co_return text;
}

}  // namespace halvenor::mcp
