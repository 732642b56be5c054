#!/usr/bin/env bash
# Sets up a Debian 12 machine for halvenor, builds it, and optionally runs it or its tests.
#   ./build.sh            install packages, build (build/)
#   ./build.sh run ARGS   ... then run build/src/halvenor ARGS (build messages go to stderr)
#   ./build.sh test       ... then run the whole test suite, plain and under ASan/UBSan
set -euo pipefail
cd "$(dirname "$0")"

packages=(
    cmake ninja-build gcc g++ pkg-config ca-certificates
    libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libgumbo-dev libssl-dev
    uuid-dev libidn2-dev wabt libgtest-dev libgmock-dev libbenchmark-dev
    libxxhash-dev liblmdb-dev libsqlite3-dev nodejs
    clang lld wasi-libc libclang-rt-14-dev-wasm32
    zlib1g-dev curl
)

# The real host programs the adapter tests drive (a font for the pages, pdftotext to read PDFs). Each is tried
# on its own: where one cannot be installed, its tests are skipped and say why.
host_programs=(chromium fonts-dejavu-core blender poppler-utils)

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
apt_updated=0
apt_install() {
    if [ "$apt_updated" -eq 0 ]; then
        "${sudo[@]}" apt-get update -qq
        apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$@"
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

install_packages() {
    local missing=()
    for p in "${packages[@]}"; do
        installed "$p" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"
}

install_host_programs() {
    for p in "${host_programs[@]}"; do
        installed "$p" && continue
        apt_install "$p" || echo "build.sh: $p could not be installed; the adapter tests that need it are skipped" >&2
    done
}

# The end-to-end MCP test drives the binary with the official TypeScript SDK client. Some Node.js
# builds bring npm along; Debian's own is a package of its own.
install_e2e_client() {
    local dir=tests/mcp/e2e
    if ! command -v npm >/dev/null 2>&1; then
        apt_install npm
    fi
    if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
}

jobs=$(nproc)

build() { # dir, extra cmake args...
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

install_packages
mode=${1:-build}
case "$mode" in
    build)
        build build
        ;;
    run)
        shift
        # Keep standard output for the program alone.
        build build >&2
        exec ./build/src/halvenor "$@"
        ;;
    test)
        install_e2e_client
        install_host_programs
        build build
        ctest --test-dir build --output-on-failure -j "$jobs"
        build build-asan -DHALVENOR_SANITIZE=ON
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            ctest --test-dir build-asan --output-on-failure -j "$jobs"
        ;;
    *)
        echo "usage: ./build.sh [build | run ARGS... | test]" >&2
        exit 2
        ;;
esac
