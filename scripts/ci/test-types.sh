#!/usr/bin/env bash
# Type-checks test/types against the package's declarations: with the
# current TypeScript under the nodenext and bundler resolutions, and with
# TypeScript 5 under the node10 resolution that "module": "commonjs"
# projects get by default, from a project that has the package in its
# node_modules (node10 resolves no package by its own name).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
tsc=node_modules/typescript/bin/tsc
tsc5=node_modules/typescript-5/bin/tsc

node "$tsc" -p test/types
node "$tsc" -p test/types/tsconfig.bundler.json

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/node_modules"
ln -s "$root" "$tmp/node_modules/spanprof"
ln -s "$root/node_modules/@types" "$tmp/node_modules/@types"
ln -s "$root/node_modules/@opentelemetry" "$tmp/node_modules/@opentelemetry"
cp test/types/usage.ts test/types/rejected.ts test/types/http.ts test/types/continuous.ts "$tmp/"
cat > "$tmp/tsconfig.json" <<'JSON'
{
  "compilerOptions": {
    "strict": true,
    "noEmit": true,
    "module": "commonjs",
    "moduleResolution": "node10",
    "target": "es2022",
    "types": ["node"],
    "noUncheckedIndexedAccess": true,
    "exactOptionalPropertyTypes": true
  },
  "files": ["usage.ts", "rejected.ts", "http.ts", "continuous.ts"]
}
JSON
node "$tsc5" -p "$tmp"
