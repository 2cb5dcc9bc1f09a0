#!/usr/bin/env bash
# Checks the tracked C++ sources against .clang-format without changing
# them: clang-format's dry run reports every place it would change, and the
# check fails when there is one.  `clang-format -i FILE` rewrites a file to
# the style.  CLANG_FORMAT names another binary; the style is set for
# clang-format 14 (Debian's clang-format package), and other versions may
# lay out a few constructs differently.
#   bash scripts/ci/check-format.sh [FILE...]     (default: git ls-files '*.cc' '*.h')
set -euo pipefail
cd "$(dirname "$0")/../.."
cf=${CLANG_FORMAT:-clang-format}
command -v "$cf" >/dev/null || { echo "check-format: $cf not found (apt-get install clang-format)" >&2; exit 1; }

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cc' '*.h')
fi
[ ${#files[@]} -gt 0 ] || { echo "check-format: no C++ files" >&2; exit 1; }

report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
"$cf" --style=file --dry-run --Werror "${files[@]}" 2>"$report" || status=$?
# One line per file with the lines that differ, then the first places in
# full (clang-format shows each line with a caret where it would change it).
differing=$(grep -oE '^[^ :]+:[0-9]+:[0-9]+: error' "$report" | cut -d: -f1,2 | uniq |
            awk -F: '{ if (!($1 in at)) order[n++] = $1; at[$1] = at[$1] (at[$1] ? "," : "") $2 }
                     END { for (i = 0; i < n; i++) print order[i] ": lines " at[order[i]] }' || true)
if [ -n "$differing" ]; then
  echo "$differing"
  echo "-- the first places:"
  head -n 60 "$report"
  echo "check-format: $(wc -l <<<"$differing") of ${#files[@]} files differ from .clang-format" \
       "($("$cf" --version | head -n1)); clang-format -i FILE... rewrites them"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  cat "$report" >&2
  echo "check-format: $cf failed (status $status)" >&2
  exit "$status"
fi
echo "check-format: ${#files[@]} files match .clang-format ($("$cf" --version | head -n1))"
