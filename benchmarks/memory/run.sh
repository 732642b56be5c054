#!/usr/bin/env bash
# Durable shared-memory writes over the daemon: wrk POSTs memory_set over keep-alive connections
# (each request a key of its own), at 1 and at 64 connections, against a fresh data directory.
# Usage: benchmarks/memory/run.sh [halvenor binary]   (SECONDS_PER_RUN, default 5)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=${1:-$root/build/src/halvenor}
seconds=${SECONDS_PER_RUN:-5}

[ -x "$binary" ] || { echo "no halvenor binary at $binary: run ./build.sh first" >&2; exit 1; }
command -v wrk >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk

work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$binary" --home "$work/home" serve --bind 127.0.0.1:0 2>"$work/banner" &
pid=$!
for _ in $(seq 50); do grep -q 'serving on' "$work/banner" && break; sleep 0.1; done
port=$(sed -n 's/.*http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/banner")

for connections in 1 64; do
    threads=$((connections < 4 ? connections : 4))
    out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" -s "$here/memory_set.lua" "http://127.0.0.1:$port/mcp")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    latency=$(awk '/Latency/ {print $2}' <<<"$out")
    printf '{"call":"memory_set","connections":%d,"sets_per_s":%s,"mean_latency":"%s","non_2xx":%s}\n' \
        "$connections" "$rps" "$latency" "${non2xx:-0}"
done
