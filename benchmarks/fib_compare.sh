#!/usr/bin/env bash
# fib(28) side by side: halvenor's metered runner (interpreted with a warm and a cold module cache,
# and compiled, in process; the compile itself), `halvenor run --wasm` as a whole process on a cold
# and a warm disk cache, wabt's own wasm-interp on the same binary without fuel, python3, and
# Node's V8 on the same binary.
# Process figures are the median wall time of 5 whole-process runs.
#   benchmarks/fib_compare.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
wasm=$build/benchmarks/fib.wasm
bench=$build/benchmarks/wasm_bench
[ -x "$bench" ] && [ -f "$wasm" ] || { echo "build first: cmake --build $build" >&2; exit 1; }

median_ms() { # command...
    local times=()
    for _ in 1 2 3 4 5; do
        local t0 t1
        t0=$(date +%s%N)
        "$@" >/dev/null 2>&1
        t1=$(date +%s%N)
        times+=($(( (t1 - t0) / 1000000 )))
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}

echo "## fib(28)"
echo
"$bench" --benchmark_min_time=2 --benchmark_format=console 2>/dev/null | grep BM_ | \
    awk '{printf "- halvenor %s: %s ms per run (%s %s)\n", $1, $2, $7, $8}'
if [ -x "$build/src/halvenor" ]; then
    cold_run() { # a fresh data directory every time: interpreted, and the compile waited for at exit
        local home
        home=$(mktemp -d)
        "$build/src/halvenor" --home "$home" --memory-only run --wasm "$wasm" --func run
        rm -rf "$home"
    }
    echo "- halvenor run --wasm (metered), whole process, cold disk cache: $(median_ms cold_run) ms"
    home=$(mktemp -d)
    "$build/src/halvenor" --home "$home" --memory-only run --wasm "$wasm" --func run >/dev/null
    echo "- halvenor run --wasm (metered), whole process, warm disk cache: $(median_ms "$build/src/halvenor" --home "$home" --memory-only run --wasm "$wasm" --func run) ms"
    rm -rf "$home"
fi
if command -v wasm-interp >/dev/null; then
    echo "- wasm-interp (wabt, no fuel), whole process: $(median_ms wasm-interp "$wasm" --run-all-exports) ms"
fi
if command -v python3 >/dev/null; then
    echo "- python3, whole process: $(median_ms python3 -c 'import sys
def fib(n): return n if n < 2 else fib(n - 1) + fib(n - 2)
sys.exit(0 if fib(28) == 317811 else 1)') ms"
fi
if command -v node >/dev/null; then
    js="const m = new WebAssembly.Instance(new WebAssembly.Module(require('fs').readFileSync('$wasm')));
const t = process.hrtime.bigint(); const r = m.exports.run(); const d = process.hrtime.bigint() - t;
if (r !== 317811) process.exit(1); console.log((Number(d) / 1e6).toFixed(2));"
    echo "- node (V8), whole process: $(median_ms node -e "$js") ms; the call alone: $(node -e "$js") ms"
fi
