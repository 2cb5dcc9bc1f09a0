#!/usr/bin/env bash
# Renders the demo's flame-graph page in headless Chromium (Debian's
# `chromium` package) and saves a screenshot, to check the page by eye:
#   bash scripts/dev/screenshot-flamegraph.sh [page.html] [out.png] [WIDTHxHEIGHT]
# Defaults: demo-output/flamegraph.html, demo-output/flamegraph.png, 1240x700.
set -euo pipefail
page=$(realpath "${1:-demo-output/flamegraph.html}")
out=$(realpath -m "${2:-demo-output/flamegraph.png}")
size=${3:-1240x700}
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || { echo "chromium not found (apt-get install chromium)" >&2; exit 1; }
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$profile"
       --hide-scrollbars --window-size="${size/x/,}" --screenshot="$out")
[ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)
"$browser" "${flags[@]}" "file://$page" >/dev/null 2>&1
[ -s "$out" ] || { echo "no screenshot written" >&2; exit 1; }
echo "$out"
