#pragma once
// A booted kernel driven through the MCP handler, the dispatcher and the standard-input loop.
#include <optional>
#include <string>

#include "mcp/mcp.h"
#include "support/kernel_fixture.h"

namespace halvenor::testing {

class McpTest : public BootedKernel {
  protected:
    std::optional<Json> handle(Json message) { return rt_.block_on(mcp::handle_message(*kernel_, std::move(message))); }
    // The reply to one JSON text, compact, or "" when there is none.
    std::string reply(const std::string& text) {
        auto r = rt_.block_on(mcp::handle_line(*kernel_, text));
        return r ? *r : std::string();
    }
    Result<Json> tool(const std::string& name, Json args) {
        return rt_.block_on(mcp::call_tool(*kernel_, name, std::move(args)));
    }
};

}  // namespace halvenor::testing
