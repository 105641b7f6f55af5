#!/usr/bin/env bash
# Traces as a real viewer loads them: step and phase traces of a 16-tile build, from synthetic
# result buffers, parsed by the DevTools trace engine (npm @paulirish/trace_engine, installed
# under ENGINE_DIR on first use); every slice must land in its tile's slice tree.
# Usage: trace_engine_test.sh VEKC ENGINE_DIR
set -euo pipefail

vekc=$1
engine=$2
here=$(cd "$(dirname "$0")" && pwd)
check=$here/testdata/trace_engine_check.mjs
version=0.0.67
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

command -v node >/dev/null && command -v npm >/dev/null ||
  { echo "FAIL: node and npm are needed (scripts/install-deps.sh installs them)" >&2; exit 1; }
installed=$engine/node_modules/@paulirish/trace_engine/package.json
if ! grep -qs "\"version\": \"$version\"" "$installed"; then
  npm install --prefix "$engine" --no-audit --no-fund --no-save "@paulirish/trace_engine@$version" ||
    { echo "FAIL: could not install @paulirish/trace_engine@$version from npm" >&2; exit 1; }
fi

for profile in step phase; do
  "$vekc" compile --tiles 16 --layers 2 --profile "$profile" -o "$work/$profile" >/dev/null
  node "$check" samples "$work/$profile/profile-layout.json" "$work/$profile.bin" 7
  for clock in 1000000000 1850000000; do
    "$vekc" profile-trace --layout "$work/$profile/profile-layout.json" \
      --samples "$work/$profile.bin" --clock-hz "$clock" -o "$work/$profile-$clock.json"
    node "$check" check "$engine" "$work/$profile-$clock.json"
  done
done
echo "trace engine: step and phase traces load whole"
