#!/usr/bin/env bash
# MCP throughput of halvenor beside its peers, measured in one run on loopback:
#  - stdio: ping and vfs_read (a stream of N lines, and one request at a time) beside the reference
#    filesystem server's read_text_file on the same file, and the client's own ceiling (a server
#    that answers at once with halvenor's replies) and the floor of any server that reads the file
#    on each call (the same, after a confined open, fstat, read and close), each under the Node
#    client and again under a native one (one request at a time only);
#  - HTTP with keep-alive: wrk, 16 connections, POSTing ping, beside the TypeScript SDK's Streamable
#    HTTP server (stateless, JSON replies).
# Each line reports the server's peak resident memory. Usage: benchmarks/mcp/run.sh [build dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
binary=$build/src/halvenor
n=${N:-10000}
seconds=${SECONDS_PER_RUN:-5}

[ -x "$binary" ] || { echo "no halvenor binary at $binary: run ./build.sh first" >&2; exit 1; }
command -v wrk >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk
if [ ! -f "$here/node_modules/.package-lock.json" ] || [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# The same 1 KiB text file for both servers.
mkdir -p "$work/home" "$work/files"
head -c 768 /dev/urandom | base64 -w 64 > "$work/files/bench.txt"
printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vfs_write","arguments":{"path":"bench.txt","content":%s}}}\n' \
    "$(node -e 'process.stdout.write(JSON.stringify(require("fs").readFileSync(process.argv[1],"utf8")))' "$work/files/bench.txt")" \
    | "$binary" --home "$work/home" mcp >/dev/null

# Every stdio row runs under two clients: stdio_bench.mjs (Node, JSON.parse on every reply) and
# stdio_client.c (native, one call at a time), whose own cost is far below any server's.
cc -O2 -o "$work/stdio_client" "$here/stdio_client.c"
cc -O2 -o "$work/canned_reply" "$here/canned_reply.c"
printf '{"jsonrpc":"2.0","id":0,"method":"ping"}\n' | "$binary" --home "$work/home" mcp >"$work/ping.reply"
printf '{"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"vfs_read","arguments":{"path":"bench.txt"}}}\n' \
    | "$binary" --home "$work/home" mcp >"$work/vfs_read.reply"
fs_server=$here/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js
stdio_rows() { # client command...
    "$@" halvenor ping '{}' "$n" -- "$binary" --home "$work/home" mcp
    "$@" halvenor vfs_read '{"path":"bench.txt"}' "$n" -- "$binary" --home "$work/home" mcp
    "$@" server-filesystem ping '{}' "$n" -- node "$fs_server" "$work/files"
    "$@" server-filesystem read_text_file "{\"path\":\"$work/files/bench.txt\"}" "$n" -- node "$fs_server" "$work/files"
    # The client's own ceiling, the same for every server: a server that does no work answering
    # with halvenor's own replies of each kind (the same bytes, the id changed).
    "$@" client-ceiling ping '{}' "$n" -- "$work/canned_reply" "$work/ping.reply"
    "$@" client-ceiling vfs_read '{"path":"bench.txt"}' "$n" -- "$work/canned_reply" "$work/vfs_read.reply"
    # The floor of any server that reads the file on each call: the same canned reply, after the
    # least file work a confined read does (open beneath the workspace, fstat, read, close).
    "$@" file-floor vfs_read '{"path":"bench.txt"}' "$n" -- \
        "$work/canned_reply" "$work/vfs_read.reply" "$work/home/sessions/default/workspace" bench.txt
}
echo "== stdio, Node client (N=$n)"
stdio_rows node "$here/stdio_bench.mjs" | tee "$work/node.rows"
echo "== stdio, native client (N=$n)"
stdio_rows "$work/stdio_client" | tee "$work/native.rows"
# The aims, per client: vfs_read one at a time beside the reference's read_text_file and our ping,
# and beside the floor of a server that reads the file on each call.
for client in node native; do
    node -e '
        const rows = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse);
        const rate = (server, call) => rows.find((r) => r.server === server && r.call === call).one_at_a_time_calls_per_s;
        const read = rate("halvenor", "vfs_read");
        console.log(JSON.stringify({ client: process.argv[2],
            vfs_read_x_reference: +(read / rate("server-filesystem", "read_text_file")).toFixed(2),
            vfs_read_x_our_ping: +(read / rate("halvenor", "ping")).toFixed(2),
            vfs_read_x_file_floor: +(read / rate("file-floor", "vfs_read")).toFixed(2),
            file_floor_x_our_ping: +(rate("file-floor", "vfs_read") / rate("halvenor", "ping")).toFixed(2) }));' "$work/$client.rows" "$client"
done

http_run() { # label, port
    local out
    out=$(wrk -t2 -c16 -d"${seconds}s" -s "$here/ping.lua" "http://127.0.0.1:$2/mcp")
    local rps non2xx
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    printf '{"server":"%s","call":"ping","connections":16,"requests_per_s":%s,"non_2xx":%s,"peak_rss_mib":%s}\n' \
        "$1" "$rps" "${non2xx:-0}" "$(awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$3/status")"
}

echo "== HTTP keep-alive (wrk, 16 connections, ${seconds}s)"
"$binary" --home "$work/home" serve --bind 127.0.0.1:0 2>"$work/banner" &
pids+=($!)
for _ in $(seq 50); do grep -q 'serving on' "$work/banner" && break; sleep 0.1; done
port=$(sed -n 's/.*http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/banner")
http_run halvenor "$port" "${pids[-1]}"

peer_port=$((20000 + RANDOM % 20000))
node "$here/sdk_http_server.mjs" "$peer_port" 2>"$work/peer" &
pids+=($!)
for _ in $(seq 50); do grep -q 'sdk peer on' "$work/peer" && break; sleep 0.1; done
http_run sdk-streamable-http "$peer_port" "${pids[-1]}"
