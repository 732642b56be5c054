#!/usr/bin/env bash
# Wall time of the browser and Blender adapters through halvenor (the whole CLI call: start-up,
# kernel boot, staging, the gateway, the program, the import) beside calling the same program
# directly with the same flags on the same page or scene. Median of N runs each, interleaved.
#   benchmarks/adapters_compare.sh [path/to/halvenor] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
halvenor=$(realpath "${1:-build/src/halvenor}")
runs=${2:-7}
browser=$(command -v chromium || command -v google-chrome || true)
blender=$(command -v blender || true)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HALVENOR_HOME="$work/home"
hv() { "$halvenor" --memory-only "$@" >/dev/null; }
now() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {m=a[int((NR+1)/2)]; printf "%.0f", m/1e6}'; }

page='<html><body style="background:#36c"><h1>benchmark page</h1><p>some text</p></body></html>'
printf '%s' "$page" > "$work/page.html"
root=()
[ "$(id -u)" -eq 0 ] && root=(--no-sandbox)
common=(--headless=new --disable-gpu --disable-dev-shm-usage --no-first-run --no-default-browser-check
        --virtual-time-budget=3000)
host=("${root[@]}" --disable-background-networking --disable-component-update --disable-sync)

measure() { # label, command...
    local label=$1; shift
    local s e
    s=$(now); "$@" >/dev/null 2>&1; e=$(now)
    echo "$label $((e - s))" >> "$work/times"
}

direct_browser() { # tool extra flags...
    local d; d=$(mktemp -d "$work/hvnXXXX"); mkdir "$d/p"
    "$browser" "${common[@]}" --user-data-dir="$d/p" "$@" "${host[@]}" "file://$work/page.html"
    rm -rf "$d"
}

: > "$work/times"
hv vfs write page.html "$page"
for i in $(seq "$runs"); do
    if [ -n "$browser" ]; then
        measure dump_direct direct_browser --dump-dom
        measure dump_halvenor hv adapters run headless_browser_dump_dom --html-path page.html
        measure screenshot_direct direct_browser --window-size=1280,720 --screenshot="$work/s.png"
        measure screenshot_halvenor hv adapters run headless_browser_screenshot --html-path page.html
        measure pdf_direct direct_browser --print-to-pdf="$work/p.pdf" --no-pdf-header-footer
        measure pdf_halvenor hv adapters run headless_browser_pdf --html-path page.html
    fi
done
if [ -n "$blender" ]; then
    "$blender" -b --factory-startup --python-exit-code 1 --python "$here/../tests/adapters/make_scene.py" \
        -- "$work/s.blend" 320 240 4 >/dev/null 2>&1
    # A scene is binary: it goes into the session's workspace directory itself.
    cp "$work/s.blend" "$HALVENOR_HOME/sessions/default/workspace/s.blend"
    for i in $(seq "$runs"); do
        measure render_direct "$blender" -b "$work/s.blend" -o "$work/render.png" -f 1
        measure render_halvenor hv adapters run headless_blender_render --scene s.blend
    done
fi
for label in dump screenshot pdf render; do
    d=$(awk -v l="${label}_direct" '$1 == l {print $2}' "$work/times" | median)
    h=$(awk -v l="${label}_halvenor" '$1 == l {print $2}' "$work/times" | median)
    [ -n "$d" ] && [ "$d" != "0" ] || continue
    awk -v l="$label" -v d="$d" -v h="$h" 'BEGIN {printf "%-10s direct %5d ms   halvenor %5d ms   ratio %.2f\n", l, d, h, h / d}'
done
