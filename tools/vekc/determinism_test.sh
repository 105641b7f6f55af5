#!/usr/bin/env bash
# The artefacts of `vekc compile` do not depend on the thread count (timings aside).
# Usage: determinism_test.sh VEKC
set -uo pipefail

vekc=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The full card, so that every parallel pass has many tiles to share out.
model=(--tiles 1472 --layers 1 --tokens 64 --hidden 256 --mlp 512 --heads 4 --profile step
  --invocations 2)
for threads in 1 2 4; do
  "$vekc" compile "${model[@]}" --threads "$threads" -o "$work/t$threads" >/dev/null 2>"$work/err" || {
    echo "FAIL: compile on $threads threads: $(head -c 300 "$work/err")" >&2
    failures=$((failures + 1))
  }
done
for threads in 2 4; do
  diff -r -x timings.json "$work/t1" "$work/t$threads" >&2 || {
    echo "FAIL: artefacts on $threads threads differ from those on 1" >&2
    failures=$((failures + 1))
  }
done

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "artefacts equal on 1, 2 and 4 threads"
