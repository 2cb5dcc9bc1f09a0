#!/usr/bin/env bash
# Builds the libFuzzer targets of test/fuzz/native (the hash table and the
# arena, host-free) with clang++ and AddressSanitizer/UndefinedBehaviorSanitizer,
# and runs each for a bounded time.
#
#   FUZZ_NATIVE_TIME=30  seconds per target (default 30)
#   FUZZ_NATIVE_JOBS=1   parallel fuzzing processes per target
#   CLANGXX=clang++      the compiler (needs clang's fuzzer and sanitizer runtimes;
#                        Debian: clang and libclang-rt-dev, or clang-14 with its own)
#   extra arguments go to every libFuzzer run (e.g. -seed=1, or a crash file to replay)
set -euo pipefail
cd "$(dirname "$0")/../.."

cxx=${CLANGXX:-clang++}
time_each=${FUZZ_NATIVE_TIME:-30}
jobs=${FUZZ_NATIVE_JOBS:-1}
out=build-fuzz-native
src=src/native_ext
mkdir -p "$out"

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz-native: $cxx not found (set CLANGXX, or apt-get install clang)" >&2
  exit 1
fi

flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -Wall -Wextra -I "$src")
declare -A sources=(
  [hash_table_fuzz]="$src/util/mem.cc"
  [arena_fuzz]="$src/util/mem.cc $src/util/arena.cc"
)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for target in hash_table_fuzz arena_fuzz; do
  # shellcheck disable=SC2086
  "$cxx" "${flags[@]}" "test/fuzz/native/$target.cc" ${sources[$target]} -o "$out/$target"
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  log="$out/$target.log"
  args=(-max_total_time="$time_each" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$out/$target-")
  [ "$jobs" -gt 1 ] && args+=(-fork="$jobs")
  if [ $# -gt 0 ] && [ -f "${!#}" ]; then
    "$out/$target" "$@" && continue || { status=1; continue; }
  fi
  if "$out/$target" "${args[@]}" "$@" "$corpus" "test/fuzz/native/corpus/$target" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "fuzz-native: $target: ${runs:-?} inputs in ${time_each} s, ${cov:-cov: ?}, corpus $(ls "$corpus" | wc -l) files: ok"
  else
    status=1
    echo "fuzz-native: $target: FAILED (log $log)"
    grep -E 'ERROR|check failed|SUMMARY|Test unit written|runtime error' "$log" | head -20
  fi
done
exit $status
