/*
 * Turns a parsed adapters command into one kernel call and one write to standard output, with the
 * options merged into a JSON argument object before the tool is run.
 */
#include "cli/adapters_command.h"

#include "adapters/result.h"
#include "cli/process.h"
#include "kernel/kernel.h"
#include "core/records.h"
#include "mcp/mcp.h"

namespace halvenor::cli {

Result<Json> adapter_run_arguments(const AdaptersCommand::Run& run) {
    Json args = Json::object();
    if (run.json) {
        auto parsed = mcp::parse_json(*run.json);
        if (!parsed) return fail(parsed.error());
        args = std::move(*parsed);
    }
    // An array, number or other non-object has no keys to set, so the options are left out.
    if (!args.is_object()) return args;
    if (run.url) args["url"] = *run.url;
    if (run.html_path) args["html_path"] = *run.html_path;
    if (run.output) args["output"] = *run.output;
    if (run.scene) args["scene"] = *run.scene;
    if (run.script) args["script"] = *run.script;
    if (run.name) args["name"] = *run.name;
    // The flag can only switch this on: without it, a "snapshot" key given in --json keeps its
    // value.
    if (run.snapshot) args["snapshot"] = true;
    if (run.timeout_ms) args["timeout_ms"] = *run.timeout_ms;
    // An empty list leaves an "args" key from --json in place.
    if (!run.extra.empty()) args["args"] = run.extra;
    return args;
}

boost::asio::awaitable<Result<void>> adapters_command(std::shared_ptr<kernel::Kernel> kernel, std::string session,
                                                      AdaptersCommand command) {
    if (std::holds_alternative<AdaptersCommand::List>(command.value)) {
        write_stdout(records::write_list_pretty(kernel->adapters_list()) + "\n");
        co_return Result<void>{};
    }
    auto& run = std::get<AdaptersCommand::Run>(command.value);
    auto args = adapter_run_arguments(run);
    if (!args) co_return fail(args.error());
    auto result = co_await kernel->adapter_run(std::move(session), run.tool, std::move(*args));
    if (!result) co_return fail(result.error());
    write_stdout(json_pretty(result->to_direct()) + "\n");
    co_return Result<void>{};
}

}  // namespace halvenor::cli
