-- wrk: one MCP tool call per request over keep-alive connections; CALL (ping, vfs_read, vfs_write,
-- memory_set) picks it. Replies that are not 200 or carry a JSON-RPC or tool error are counted.
local call = os.getenv("CALL") or "ping"
local threads = {}
local next_id = 0

function setup(thread)
    thread:set("thread_id", next_id)
    next_id = next_id + 1
    table.insert(threads, thread)
end

local counter = 0
failed = 0  -- a global, so that done() can read it from each thread
local text = string.rep("halvenor load run ", 57)  -- about 1 KiB

local function tool(name, arguments)
    return string.format('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s","arguments":%s}}',
                         counter, name, arguments)
end

function request()
    counter = counter + 1
    local body
    if call == "ping" then
        body = string.format('{"jsonrpc":"2.0","id":%d,"method":"ping"}', counter)
    elseif call == "vfs_read" then
        body = tool("vfs_read", '{"path":"bench.txt"}')
    elseif call == "vfs_write" then
        body = tool("vfs_write", string.format('{"path":"load/w%d.txt","content":"%s %d"}', thread_id, text, counter))
    else
        body = tool("memory_set", string.format('{"namespace":"load","key":"t%d-%d","value":{"n":%d}}',
                                                thread_id, counter, counter))
    end
    return wrk.format("POST", nil, {["Content-Type"] = "application/json",
                                    ["Accept"] = "application/json, text/event-stream"}, body)
end

function response(status, headers, body)
    if status ~= 200 or body:find('"isError":true', 1, true) or body:find('"error":{', 1, true) then
        failed = failed + 1
    end
end

function done(summary, latency, requests)
    local errors = 0
    for _, t in ipairs(threads) do errors = errors + t:get("failed") end
    io.write(string.format("LOAD requests=%d seconds=%.3f failed_replies=%d socket_errors=%d p50_us=%d p99_us=%d\n",
        summary.requests, summary.duration / 1e6, errors,
        summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
        latency:percentile(50), latency:percentile(99)))
end
