#pragma once
// The MCP server's entry points: the JSON-RPC handler that both front ends share, the tool
// dispatcher, the tool catalogue and the standard-input loop. The handler keeps no state between
// messages; every failure becomes a reply value, never an exception or a KernelError.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"
#include "mcp/args.h"

namespace halvenor::kernel {
class Kernel;
}

namespace halvenor::mcp {

inline constexpr const char* kProtocolDefault = "2024-11-05";
inline constexpr const char* kProtocolLatest = "2025-11-25";

// Exactly one JSON value, strictly; the error's text is the reader's description with its position.
// Nesting deeper than kMaxJsonDepth is refused, so writing a reply can never exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;
Result<Json> parse_json(std::string_view text);

// An object's params as the reader takes them apart: what a tool call reads, with no tree for the
// call and its arguments, and any other members as a tree.
struct CallParams {
    std::optional<std::string> name;  // the last `name`, when it is a string
    std::optional<Json> other_name;   // the last `name`, when it is not
    std::optional<Args> arguments;    // the last `arguments`
    Json rest;                        // the other members; null while there are none
    // The params as the library's reader would have built them.
    Json tree() &&;
};

// A JSON-RPC message as read: whether it is an object, and the members the handler reads (a
// repeated one as it last appears), params either as a tree or taken apart. id_text holds the
// request id's own text when the value would not write it back the same (a number beyond 64
// bits, 1e2, 1.10), so the reply can echo it exactly.
struct Message {
    bool object = false;
    std::optional<Json> method, id, params;
    std::optional<CallParams> call;  // the params, when read apart (params is then absent)
    std::optional<std::string> id_text;
    // The params as a tree, however they were read.
    std::optional<Json> take_params();
};
Result<Message> parse_message(std::string_view text);
// The same members taken from a document already read.
Message message_of(Json document);
// The reply as compact text, its id spelled as the request spelled it.
std::string reply_text(const Json& reply, const std::optional<std::string>& id_text);

// The JSON-RPC error object: code, message.
Json rpc_error(std::int64_t code, std::string message);

// One parsed message in, the reply out (nothing for notifications and unusable messages).
boost::asio::awaitable<std::optional<Json>> handle_message(kernel::Kernel& kernel, Json message);
// The same reply as reply_text would write it: what the front ends send.
boost::asio::awaitable<std::optional<std::string>> handle_message_text(kernel::Kernel& kernel, Message message);

// The kernel_info tool's value, which the daemon's /v1/info also shows.
Json kernel_info(kernel::Kernel& kernel);

// One tool call: the tool's value, or the error a failed tool result shows.
boost::asio::awaitable<Result<Json>> call_tool(kernel::Kernel& kernel, std::string name, Json arguments);
boost::asio::awaitable<Result<Json>> call_tool(kernel::Kernel& kernel, std::string name, Args arguments);
// The same, when the tool's work can run right here on the calling thread (quick kernel calls; file
// and guest work where blocking is allowed), else nothing: call_tool then runs it where it must.
std::optional<Result<Json>> call_tool_here(kernel::Kernel& kernel, std::string_view name, const Args& arguments);

// The catalogue: 29 core tools, then the 7 adapter tools.
Json tool_list();
// The adapter tools' entries as the adapter subsystem defines them.
Json adapter_tool_definitions();

// The standard-input front end: one message per line until the input ends.
// handle_line answers one trimmed, non-empty line with the reply's text (no line feed).
boost::asio::awaitable<std::optional<std::string>> handle_line(kernel::Kernel& kernel, std::string_view line);
// Reads in_fd and writes out_fd on a thread of its own; serve_stdio uses 0 and 1.
boost::asio::awaitable<Result<void>> serve_stream(kernel::Kernel& kernel, int in_fd, int out_fd);
boost::asio::awaitable<Result<void>> serve_stdio(kernel::Kernel& kernel);

}  // namespace halvenor::mcp
