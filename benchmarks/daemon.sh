# Sourced by the daemon benchmarks. `start_daemon BINARY` checks the binary, installs wrk on first
# use, makes a scratch directory that goes at exit, and starts `halvenor serve` on a free loopback
# port with its data directory there. It sets work, pid (the daemon's) and port.
start_daemon() {
    local binary=$1
    [ -x "$binary" ] || { echo "no halvenor binary at $binary: run ./build.sh first" >&2; exit 1; }
    command -v wrk >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk
    work=$(mktemp -d)
    pid=
    trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
    "$binary" --home "$work/home" serve --bind 127.0.0.1:0 2>"$work/banner" &
    pid=$!
    for _ in $(seq 50); do grep -q 'serving on' "$work/banner" && break; sleep 0.1; done
    port=$(sed -n 's/.*http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/banner")
}
