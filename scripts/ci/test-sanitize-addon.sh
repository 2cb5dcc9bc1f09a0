#!/usr/bin/env bash
# The real add-on under AddressSanitizer and UndefinedBehaviorSanitizer: it
# is built into a copy of the package (build-sanitize-addon/package, with
# its own build/Release/metrics.node), and the JavaScript suite, and the fuzz
# run where the package has one, run against that copy in the ordinary
# `node` with the sanitizer runtime preloaded.  Only the add-on is
# instrumented; node and V8 are not.
#
# The compiler is g++ unless CXX names another (clang++ works too: its
# runtime is linked shared and preloaded the same way).
#
#   bash scripts/ci/test-sanitize-addon.sh [node --test arguments...]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
work=$root/build-sanitize-addon
pkg=$work/package

cxx=${CXX:-g++}
case "$("$cxx" --version | head -n1)" in
  *clang*)
    cc=${CC:-clang}
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -shared-libasan"
    runtime=$("$cxx" -print-file-name=libclang_rt.asan-x86_64.so)
    ;;
  *)
    cc=${CC:-gcc}
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
    runtime=$("$cxx" -print-file-name=libasan.so)
    ;;
esac
if [ ! -f "$runtime" ]; then
  echo "test-sanitize-addon: no AddressSanitizer runtime for $cxx (looked for $runtime);" \
       "Debian: g++ brings libasan, clang needs libclang-rt-dev." >&2
  exit 1
fi

start=$(date +%s)

# A copy of the package without its build output; the dependencies are
# shared with the work tree.
rm -rf "$pkg"
mkdir -p "$pkg"
tar -C "$root" --exclude='./build*' --exclude='./node_modules' --exclude='./.git' \
    --exclude='./.node-versions' --exclude='./prebuilds' -cf - . | tar -C "$pkg" -xf -
ln -s "$root/node_modules" "$pkg/node_modules"

echo "test-sanitize-addon: building with $cxx ($flags)"
(
  cd "$pkg"
  CC=$cc CXX=$cxx LINK=$cxx CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS="$flags" \
    node scripts/build.js >"$work/build.log" 2>&1
) || { cat "$work/build.log" >&2; exit 1; }
addon=$pkg/build/Release/metrics.node
# The symbol list is read whole first: `nm | grep -q` would end nm early
# with SIGPIPE, which pipefail reports as a failure.
symbols=$(nm -D "$addon")
if ! grep -q __asan_ <<<"$symbols"; then
  echo "test-sanitize-addon: $addon is not instrumented" >&2
  exit 1
fi

# node is not instrumented and exits with memory still held: no leak check
# (the suite needs nothing else).  SIGSEGV and SIGBUS stay with node and V8,
# which install their own handlers over the sanitizer's anyway (V8's
# WebAssembly trap handler): a wild access in the add-on ends the process
# with SIGSEGV, which every test checks, and every sanitizer report ends it
# with a non-zero exit code.
export ASAN_OPTIONS="detect_leaks=0:handle_segv=0:handle_sigbus=0:allow_user_segv_handler=1:abort_on_error=1:print_summary=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LD_PRELOAD="$runtime${LD_PRELOAD:+:$LD_PRELOAD}"
export SPANPROF_SANITIZED=1

cd "$pkg"
# The JavaScript suite of the copy, against its instrumented add-on.
if [ $# -gt 0 ]; then
  node --test --test-concurrency=1 "$@"
else
  node --test --test-concurrency=1 test/js/*.test.js
fi
tests_done=$(date +%s)

if node -e "process.exit(require('./package.json').scripts?.fuzz ? 0 : 1)"; then
  echo "test-sanitize-addon: fuzz run"
  npm run --silent fuzz
else
  echo "test-sanitize-addon: no fuzz script in package.json, fuzz run skipped"
fi
end=$(date +%s)
echo "test-sanitize-addon: clean; build+tests $((tests_done - start)) s, fuzz $((end - tests_done)) s"
