// The fetch tool's kernel operation: session, allow_net, a copy of the policy, then the fetch.
#include <mutex>

#include "http_tool/fetch.h"
#include "kernel/kernel.h"

namespace halvenor::kernel {

boost::asio::awaitable<Result<http_tool::HttpFetchResult>> Kernel::http_fetch(std::string session_id,
                                                                              http_tool::FetchRequest request) {
    if (auto s = gate(session_id, Capability::AllowNet); !s) co_return fail(s.error());
    http_tool::FetchPolicy policy;
    {
        std::shared_lock lock(network_mutex_);
        policy.allowed_domains = network_policy_.allowed_domains;
        policy.blocked_domains = network_policy_.blocked_domains;
        policy.max_body_bytes = network_policy_.max_body_bytes;
    }
    co_return co_await http_tool::fetch(fetch_client_, std::move(policy), std::move(request));
}

}  // namespace halvenor::kernel
