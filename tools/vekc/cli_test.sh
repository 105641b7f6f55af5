#!/usr/bin/env bash
# The vekc binary from the outside: a small model end to end, the JSON round trip, the artefact
# folder, profiled builds and traces, a table of bad inputs with their exact messages, and exit
# codes. Usage: cli_test.sh VEKC EXAMPLE_GRAPH_JSON
set -uo pipefail

vekc=$1
example=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect STATUS STDERR_TEXT -- ARGS...: runs vekc, compares the exit status and that stderr
# contains the text (empty text: anything).
expect() {
  local status=$1 text=$2
  shift 3
  "$vekc" "$@" >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" -ne "$status" ]; then
    fail "vekc $* exited $got, expected $status; stderr: $(head -c 400 "$work/err")"
  elif [ -n "$text" ] && ! grep -qF -- "$text" "$work/err"; then
    fail "vekc $* printed '$(head -c 400 "$work/err")', expected '$text'"
  fi
}

small=(--tiles 16 --layers 2)

# A small model end to end, with artefacts.
expect 0 "" -- compile "${small[@]}" -o "$work/direct"
grep -qE '^  tiles +16$' "$work/out" || fail "summary lacks the tile count: $(cat "$work/out")"
for f in .vekc-output summary.json timings.json memory.html memory-profile.json \
  code/placements.json code/tile-0000.bin code/tile-0015.bin static/areas.json \
  static/tile-0000.bin static/tile-0015.bin; do
  [ -f "$work/direct/$f" ] || fail "artefact $f missing"
done
[ -e "$work/direct/code/tile-0016.bin" ] && fail "artefact for a tile the model does not have"
ls -a "$work" | grep -q '\.tmp' && fail "temporary folder left behind"

# Structured events on request.
expect 0 "INFO vek_compiler: lowered exchange schedule phases=" -- compile "${small[@]}" --log-level info

# The built-in model as JSON compiles to the same artefacts.
expect 0 "" -- dump-model "${small[@]}" -o "$work/graph.json"
expect 0 "" -- compile "$work/graph.json" -o "$work/from-json"
diff -r -x timings.json "$work/direct" "$work/from-json" >/dev/null ||
  fail "compiling the dumped model gives different artefacts"

# Recompiling into a previous output replaces it; a foreign folder is refused and left alone.
expect 0 "" -- compile "${small[@]}" -o "$work/direct"
mkdir "$work/foreign" && echo keep >"$work/foreign/notes.txt"
expect 1 "foreign" -- compile "${small[@]}" -o "$work/foreign"
[ "$(cat "$work/foreign/notes.txt")" = keep ] && [ "$(ls -A "$work/foreign")" = notes.txt ] ||
  fail "a refused output folder was changed"

# A profiled build writes its profile layout; a sample buffer becomes a trace.
expect 0 "" -- compile "${small[@]}" --profile step --invocations 2 -o "$work/profiled"
[ -f "$work/profiled/profile-layout.json" ] || fail "profile-layout.json missing"
head -c 1048576 /dev/zero >"$work/samples.bin"
expect 0 "" -- profile-trace --layout "$work/profiled/profile-layout.json" \
  --samples "$work/samples.bin" --clock-hz 1850000000 -o "$work/trace.json"
grep -q '"traceEvents"' "$work/trace.json" || fail "trace lacks its events"
head -c 16 /dev/zero >"$work/short.bin"
expect 1 "profile tile range exceeds host result" -- profile-trace \
  --layout "$work/profiled/profile-layout.json" --samples "$work/short.bin" --clock-hz 1 \
  -o "$work/trace2.json"
[ -e "$work/trace2.json" ] && fail "a failed trace left a file"

# Bad input: exit 1 with the exact message.
bad() { # NAME SED_EXPRESSION EXPECTED_MESSAGE
  sed -e "$2" "$example" >"$work/$1.json"
  cmp -s "$example" "$work/$1.json" && fail "case $1 did not change the document"
  expect 1 "$3" -- compile "$work/$1.json"
  grep -qF "vekc: error: $work/$1.json: " "$work/err" || fail "case $1 does not name the file"
}
bad tile-70000 's/"source": 0,/"source": 70000,/' \
  "/graph/schedule/phases/0/transfers/0/source: expected a u16 (an integer from 0 to 65535), found 70000"
bad address-2-32 's/\[0, 0, 311296, 64, 0, null, "home"\]/[0, 0, 4294967296, 64, 0, null, "home"]/' \
  "/graph/schedule/allocations/0/2: expected a u32"
bad undefined-tensor 's/"inputs": \[0, 1\]/"inputs": [0, 9]/' \
  "/graph/schedule/phases/1/commands/0/inputs/1: undefined tensor 9"
bad malformed 's/"version": 1,/"version": 1/' "malformed JSON at line"
bad wrong-type 's/"tile_count": 2,/"tile_count": "2",/' \
  "/graph/schedule/tile_count: expected a u16"
printf '' >"$work/empty.json"
expect 1 "vekc: error: $work/empty.json: " -- compile "$work/empty.json"
expect 1 "vekc: error: $work/missing.json: cannot open: No such file or directory" -- \
  compile "$work/missing.json"
expect 1 "is a directory" -- compile "$work"
# A model too large for its card fails in the model builder, with its own message.
expect 1 "vekc: error: " -- compile --tiles 16 --hidden 8192

# Usage errors: exit 2 with the usage.
expect 2 "" -- compile --no-such-option
expect 2 "" -- compile --tiles 0
expect 2 "" -- compile --profile sometimes
expect 2 "model options" -- compile "$work/graph.json" --layers 3
expect 2 "" -- dump-model
expect 2 "" --
expect 2 "" -- profile-trace --layout x.json
expect 0 "" -- --help

# --verify runs every placed tile in the emulator against its final lowering.
expect 0 "" -- compile "${small[@]}" --invocations 2 --cyclic --verify -o "$work/verified"
grep -qx 'verified 16 tiles' "$work/out" || fail "no verification line: $(tail -3 "$work/out")"
grep -qE '^    verification +[0-9.]+$' "$work/out" || fail "no verification stage timing"

# disasm of a placed tile: the prologue, a template call, a kernel and a plan call, named.
listing() { # PATTERN...: each must match a line of the last listing
  for pattern in "$@"; do
    grep -qE -- "$pattern" "$work/out" || fail "disasm listing lacks /$pattern/"
  done
}
expect 0 "" -- disasm "$work/verified/code/tile-0003.bin" \
  --placements "$work/verified/code/placements.json" --tile 3
head -1 "$work/out" | grep -qE '^[0-9a-f]{8} <main>:$' || fail "the listing does not open with main"
listing '^ +[0-9a-f]+:  19200001  setzi      m2, 0x1$' \
  '^ +[0-9a-f]+:  [0-9a-f]{8}  call       m9, 0x[0-9a-f]+ <vek_stack_static_host_run>$' \
  '^ +[0-9a-f]+:  438080a6  put        166, m8$' \
  '^ +[0-9a-f]+:  [0-9a-f]{8}  call       m9, 0x[0-9a-f]+ <template_body_0>$' \
  '^ +[0-9a-f]+:  [0-9a-f]{8}  call       m10, 0x[0-9a-f]+ <vek_stack_gemm_f16>$' \
  '^ +[0-9a-f]+:  41800003  sync       ; exchange entry$' \
  '^ +[0-9a-f]+:  [0-9a-f]{8}  call       m10, 0x[0-9a-f]+ <static_area\+0x[0-9a-f]+>$' \
  '^ +[0-9a-f]+:  [0-9a-f]{8}  setzi      m0, 0x[0-9a-f]+ <vek_stack_static_complete>$' \
  '^[0-9a-f]{8} <template_body_0>:$'
# A static area image from its base: plan programs, their exchange words and return words.
expect 0 "" -- disasm "$work/verified/static/tile-0003.bin" --base 0x58000
listing '^   58000:  [0-9a-f]{8}  ' '  41800003  sync       ; exchange entry$' \
  '  40c00000  sans       0$' '  41800001  sync       ; inactive row$' '  br         m10  ; return$' \
  '  (delay|sans|send|delay_pic|delay_xpic) +[0-9]'
# Words nothing decodes, and bytes past the last word, are listed rather than refused.
printf '\000\000\000\000\377' >"$work/odd.bin"
expect 0 "" -- disasm "$work/odd.bin"
listing '^       0:  00000000  \.word 0x00000000$' '^       4:            \.byte 0xff$'
expect 1 "no tile 99 in the placements" -- disasm "$work/verified/code/tile-0003.bin" \
  --placements "$work/verified/code/placements.json" --tile 99
expect 1 "tile 3: the objects cover" -- disasm "$work/verified/static/tile-0003.bin" \
  --placements "$work/verified/code/placements.json" --tile 3
expect 1 "vekc: error: $work/none.bin: cannot open" -- disasm "$work/none.bin"
expect 2 "" -- disasm "$work/odd.bin" --tile 3
expect 2 "" -- disasm "$work/odd.bin" --placements "$work/verified/code/placements.json"
expect 2 "" -- disasm "$work/verified/code/tile-0003.bin" --base 0x1000 \
  --placements "$work/verified/code/placements.json" --tile 3
expect 2 "" -- disasm

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all vekc command-line checks passed"
