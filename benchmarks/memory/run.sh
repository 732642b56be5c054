#!/usr/bin/env bash
# Durable shared-memory writes over the daemon: wrk POSTs memory_set over keep-alive connections
# (each request a key of its own), at 1 and at 64 connections, against a fresh data directory.
# Usage: benchmarks/memory/run.sh [halvenor binary]   (SECONDS_PER_RUN, default 5)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=${1:-$root/build/src/halvenor}
seconds=${SECONDS_PER_RUN:-5}

source "$here/../daemon.sh"
start_daemon "$binary"

for connections in 1 64; do
    threads=$((connections < 4 ? connections : 4))
    out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" -s "$here/memory_set.lua" "http://127.0.0.1:$port/mcp")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    latency=$(awk '/Latency/ {print $2}' <<<"$out")
    printf '{"call":"memory_set","connections":%d,"sets_per_s":%s,"mean_latency":"%s","non_2xx":%s}\n' \
        "$connections" "$rps" "$latency" "${non2xx:-0}"
done
