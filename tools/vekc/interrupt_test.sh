#!/usr/bin/env bash
# `vekc compile -o DIR` interrupted: killed at a spread of moments while it runs, and stopped by a
# write that fails (file size limit). Afterwards DIR is the previous complete output or absent,
# never partial; a sibling left by a kill goes with the next run; a failed write exits 1 naming
# the file and the system's reason. Usage: interrupt_test.sh VEKC
set -uo pipefail

vekc=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The full card with a tiny model: about a second and 60 MB of artefacts, long enough to kill
# mid-write.
model=(--tiles 1472 --layers 1 --tokens 64 --hidden 256 --mlp 512 --heads 4 --profile step)
"$vekc" compile "${model[@]}" -o "$work/reference" >/dev/null 2>&1 || fail "reference compile failed"

# DIR is complete (equal to the reference but for timings) or absent.
whole_or_absent() { # DIR WHAT
  [ -e "$1" ] || return 0
  diff -r -x timings.json "$work/reference" "$1" >/dev/null || fail "$2: $1 is partial or changed"
}
siblings() { # DIR
  find "$(dirname "$1")" -maxdepth 1 -name ".$(basename "$1").*" | wc -l
}

# Kills at delays up to past the compile's whole run: before, during and after the writing.
# The shorter of two runs: other tests share the machine, and a run timed while it was busy would
# put most kills after the end.
run_ms=
for _ in 1 2; do
  start=$(date +%s%N)
  "$vekc" compile "${model[@]}" -o "$work/timed" >/dev/null 2>&1
  ms=$((($(date +%s%N) - start) / 1000000))
  [ -z "$run_ms" ] || [ "$ms" -lt "$run_ms" ] && run_ms=$ms
done
killed=0
for percent in 5 30 60 75 85 90 95 98 100 110; do
  cp -r "$work/reference" "$work/out"
  "$vekc" compile "${model[@]}" -o "$work/out" >/dev/null 2>&1 &
  pid=$!
  sleep "$(awk -v ms="$run_ms" -v p="$percent" 'BEGIN { printf "%.3f", ms * p / 100000 }')"
  kill -KILL "$pid" 2>/dev/null && killed=$((killed + 1))
  wait "$pid" 2>/dev/null
  whole_or_absent "$work/out" "killed at $percent%"
  # The next run takes the place of whatever the kill left, siblings included.
  "$vekc" compile "${model[@]}" -o "$work/out" >/dev/null 2>"$work/err" ||
    fail "compile after a kill at $percent% failed: $(head -c 300 "$work/err")"
  whole_or_absent "$work/out" "recompiled after a kill at $percent%"
  [ -d "$work/out" ] || fail "no output after recompiling (kill at $percent%)"
  [ "$(siblings "$work/out")" -eq 0 ] || fail "siblings left after a kill at $percent%: $(ls -a "$work")"
  rm -rf "$work/out"
done
[ "$killed" -ge 3 ] || fail "only $killed runs were still going when killed"

# Siblings that are not ours stay: an unmarked folder, and a marked one of a live process.
cp -r "$work/reference" "$work/out"
mkdir "$work/.out.tmp-1-0" && echo keep >"$work/.out.tmp-1-0/notes.txt"
mkdir "$work/.out.tmp-$$-0" && touch "$work/.out.tmp-$$-0/.vekc-output"
"$vekc" compile "${model[@]}" -o "$work/out" >/dev/null 2>&1 || fail "compile beside foreign siblings failed"
[ -f "$work/.out.tmp-1-0/notes.txt" ] || fail "an unmarked sibling was removed"
[ -d "$work/.out.tmp-$$-0" ] || fail "the sibling of a live process was removed"
rm -rf "$work/out" "$work"/.out.*

# A write that fails: exit 1 naming the file and the reason; the previous output stays.
cp -r "$work/reference" "$work/out"
(
  trap '' XFSZ
  ulimit -f 64
  exec "$vekc" compile "${model[@]}" -o "$work/out"
) >/dev/null 2>"$work/err"
status=$?
[ "$status" -eq 1 ] || fail "a failed write exited $status: $(head -c 300 "$work/err")"
grep -qE "^vekc: error: cannot write $work/\.out\.tmp-[0-9]+-0/[^ ]+: File too large$" "$work/err" ||
  fail "a failed write printed '$(head -c 300 "$work/err")'"
whole_or_absent "$work/out" "failed write"
[ -d "$work/out" ] || fail "a failed write removed the previous output"
[ "$(siblings "$work/out")" -eq 0 ] || fail "a failed write left a sibling: $(ls -a "$work")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all interruption checks passed"
