#!/usr/bin/env bash
# Sustained load on the daemon over loopback: wrk with 64 keep-alive connections for 30 s each on
# ping, vfs_read (a 1 KiB file), vfs_write (1 KiB, a file per wrk thread) and memory_set (a key per
# request), against one daemon on a fresh data directory. Reports requests/s, failed replies and
# socket errors, latency percentiles, and the daemon's resident memory before and after each run.
# Usage: benchmarks/load/run.sh [halvenor binary]   (SECONDS_PER_RUN, default 30; CONNECTIONS, default 64)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=${1:-$root/build/src/halvenor}
seconds=${SECONDS_PER_RUN:-30}
connections=${CONNECTIONS:-64}

source "$here/../daemon.sh"
start_daemon "$binary"
url="http://127.0.0.1:$port/mcp"
rss() { awk '/VmRSS/ {printf "%.1f", $2/1024}' "/proc/$pid/status"; }
hwm() { awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$pid/status"; }

content=$(head -c 768 /dev/urandom | base64 -w 0)
curl -sf -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"vfs_write\",\"arguments\":{\"path\":\"bench.txt\",\"content\":\"$content\"}}}" \
    "$url" >/dev/null

echo "# $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg) before the runs"
for call in ping vfs_read vfs_write memory_set; do
    before=$(rss)
    out=$(CALL=$call wrk -t4 -c"$connections" -d"${seconds}s" -s "$here/load.lua" "$url")
    line=$(grep '^LOAD' <<<"$out")
    field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$line"; }
    requests=$(field requests)
    printf '{"call":"%s","connections":%d,"seconds":%s,"requests_per_s":%.0f,"failed_replies":%s,"socket_errors":%s,"p50_us":%s,"p99_us":%s,"rss_before_mib":%s,"rss_after_mib":%s,"peak_rss_mib":%s,"load_after":"%s"}\n' \
        "$call" "$connections" "$(field seconds)" "$(awk -v r="$requests" -v s="$(field seconds)" 'BEGIN {print r / s}')" \
        "$(field failed_replies)" "$(field socket_errors)" "$(field p50_us)" "$(field p99_us)" \
        "$before" "$(rss)" "$(hwm)" "$(cut -d' ' -f1-3 /proc/loadavg)"
done
