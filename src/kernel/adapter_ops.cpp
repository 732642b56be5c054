// The kernel's adapter operations: the discovery report under the registry's read lock, and the
// adapter run's capability gate. A run holds the lock only while it copies the registry; nothing
// is locked across staging, the program's run or the imports.
#include <mutex>

#include "adapters/discovery.h"
#include "adapters/registry.h"
#include "adapters/result.h"
#include "adapters/runner.h"
#include "kernel/kernel.h"

namespace halvenor::kernel {

std::vector<AdapterInfo> Kernel::adapters_list() const {
    const auto places = adapters::HostPlaces::system();
    std::shared_lock lock(adapters_mutex_);
    return adapters::discover(*adapters_, places);
}

adapters::AdapterRegistry Kernel::adapter_registry() const {
    std::shared_lock lock(adapters_mutex_);
    return *adapters_;
}

namespace {

bool is_true(const Json& args, const char* key) { return adapters::arg_true(args, key); }

bool is_string(const Json& args, const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_string();
}

// Whether the call reads workspace files: staged into its run directory, or opened by the browser.
bool stages_workspace_files(const std::string& tool, const Json& args) {
    if (adapters::is_browser_tool(tool)) {
        // A file: URL may name only a workspace file, which the browser then reads.
        if (auto url = adapters::arg_string(args, "url")) return url->starts_with("file:");
        return is_string(args, "html_path");
    }
    if (adapters::is_blender_tool(tool)) return true;
    if (tool == "headless_custom_run")
        return is_true(args, "stage_workspace") || !adapters::arg_string_list(args, "inputs").empty();
    return false;
}

// An http(s) page is opened over the network, so it needs what the fetch tool needs.
bool reaches_network(const std::string& tool, const Json& args) {
    if (!adapters::is_browser_tool(tool)) return false;
    auto url = adapters::arg_string(args, "url");
    return url && (url->starts_with("http://") || url->starts_with("https://"));
}

}  // namespace

boost::asio::awaitable<Result<AdapterRunResult>> Kernel::adapter_run(std::string session_id, std::string tool,
                                                                     Json args) {
    auto session = this->session(session_id);
    if (!session) co_return fail(session.error());
    std::vector<Capability> needed{Capability::AllowAdapters, Capability::AllowExec};
    needed.push_back(tool == "headless_browser_dump_dom" && !is_string(args, "output") ? Capability::VfsRead
                                                                                       : Capability::VfsWrite);
    if (stages_workspace_files(tool, args)) needed.push_back(Capability::VfsRead);
    if (reaches_network(tool, args)) needed.push_back(Capability::AllowNet);
    const bool snapshot = is_true(args, "snapshot");
    if (snapshot) needed.push_back(Capability::AllowSnapshot);
    for (Capability cap : needed)
        if (!has_capability(session->policy, cap))
            co_return fail(
                KernelError::permission_denied("session " + session->id + " lacks capability " + capability_name(cap)));

    auto registry = adapter_registry();
    // What the browser's pages may reach: the fetch tool's rules, read as a fetch reads them.
    adapters::BrowserNetwork network;
    network.allow_net = has_capability(session->policy, Capability::AllowNet);
    {
        std::shared_lock lock(network_mutex_);
        network.policy.allowed_domains = network_policy_.allowed_domains;
        network.policy.blocked_domains = network_policy_.blocked_domains;
        network.policy.max_body_bytes = network_policy_.max_body_bytes;
    }
    // The Vfs handle keeps the workspace alive for the whole run.
    std::shared_ptr<vfs::Vfs> vfs = session->vfs;
    co_return co_await adapters::run_tool(std::move(tool), *vfs, std::move(registry), std::move(args), snapshot,
                                          std::move(network));
}

}  // namespace halvenor::kernel
