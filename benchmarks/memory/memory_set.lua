-- wrk: POST one MCP memory_set per request over keep-alive connections; each request writes a key
-- of its own (thread id and a counter), so every set is a change the file must keep.
local counter = 0
local thread_id = 0
local next_id = 0

function setup(thread)
    thread:set("thread_id", next_id)
    next_id = next_id + 1
end

function request()
    counter = counter + 1
    local body = string.format(
        '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"memory_set","arguments":' ..
        '{"namespace":"bench","key":"t%d-%d","value":{"n":%d,"text":"a small shared-memory entry"}}}}',
        counter, thread_id, counter, counter)
    return wrk.format("POST", nil, {["Content-Type"] = "application/json",
                                    ["Accept"] = "application/json, text/event-stream"}, body)
end
