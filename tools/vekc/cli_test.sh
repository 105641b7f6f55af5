#!/usr/bin/env bash
# The vekc binary from the outside: a small model end to end, the JSON round trip, the artefact
# folder, profiled builds and traces, a table of bad inputs with their exact messages, exit
# codes and the version. Usage: cli_test.sh VEKC EXAMPLE_GRAPH_JSON PROJECT_VERSION
set -uo pipefail

vekc=$1
example=$2
version=$3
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

# The documented example compiles, and its placed code runs its lowering.
expect 0 "" -- compile "$example" --verify
grep -qx 'verified 2 tiles' "$work/out" || fail "the documented example did not verify"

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
sed -e 's/"tiles": 2}/"tiles": 3}/' "$example" >"$work/larger-card.json"
expect 1 "vekc: error: the schedule has 2 tiles but the topology has 3" -- \
  compile "$work/larger-card.json"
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
expect 0 "" -- --version
[ "$(cat "$work/out")" = "vekc $version" ] || fail "--version printed '$(cat "$work/out")'"

# Out of tile memory: the error line as before, then a report of the failing tile, exactly; with
# -o DIR the tile's marked memory map goes to DIR.failure.html and DIR is not created. One graph
# per kind of failure (TESTDATA/KIND-failure.json).
testdata=$(dirname "$0")/testdata
memory_failure() { # KIND ERROR_TEXT
  local kind=$1
  expect 1 "$2" -- compile "$testdata/$kind-failure.json" -o "$work/$kind"
  sed -n '/^vekc: note: /,$p' "$work/err" >"$work/$kind.note"
  diff -u "$work/$kind.expected" "$work/$kind.note" >&2 || fail "$kind: report differs"
  [ -e "$work/$kind" ] && fail "$kind: a failed compile created its output folder"
  grep -q '"marks":' "$work/$kind.failure.html" || fail "$kind: failure page missing or unmarked"
  expect 1 "" -- compile "$testdata/$kind-failure.json"
  grep -q "written to" "$work/err" && fail "$kind: a page was written without -o"
}

cat >"$work/overlap.expected" <<NOTE
vekc: note: tile 1: transient arena 0x88000..0xe7bb0 (392112 bytes); peak 34304 bytes live at phase 3
  request: 1024 bytes for t90 "layers.0.qkv.weight" home, phases [3, 6) at 0x8a400; 1 allocation stands in the way
  largest live allocations at phase 3:
        8192  t1 "layers.0.down.weight" home  phases [0, end)
        4096  t2 "layers.0.qkv.weight" home  phases [0, end)  (in the way)
        4096  t3 "layers.0.qkv.weight" home  phases [0, end)
        4096  t4 "layers.0.qkv.weight" home  phases [0, end)
        4096  t5 "layers.0.out.weight" home  phases [0, end)
        4096  t6 "layers.0.up.weight" home  phases [0, end)
        4096  t7 "layers.0.up.weight" home  phases [0, end)
        1024  t90 "layers.0.qkv.weight" home  phases [3, 6)
         256  t8 "layers.0.ln1" home  phases [0, end)
         256  t9 "layers.0.ln2" home  phases [0, end)
vekc: note: memory map of tile 1 written to $work/overlap.failure.html
NOTE
memory_failure overlap \
  "vekc: error: SRAM allocation failed: live tensors 90 (Home; ) and 2 (Home; ) overlap on tile 1: "

cat >"$work/compaction.expected" <<NOTE
vekc: note: tile 1: transient arena 0x58000..0x5a000 (8192 bytes); peak 8192 bytes live at phase 4
  request: 4096 bytes for t90 "tensor 90 home" home, phases [3, 6) at 0x58000; 0 allocations stand in the way
  kept free there: 0x58000..0x5a000 (8192 bytes)
  largest live allocations at phase 4:
        4096  t90 "tensor 90 home" home  phases [3, 6)
        4096  t91 "tensor 91 home" home  phases [4, 8)
vekc: note: memory map of tile 1 written to $work/compaction.failure.html
NOTE
memory_failure compaction "ResidentLifetimeFirst: cannot compact tensor 90 on tile 1 for placement road static area: "

cat >"$work/relocation.expected" <<NOTE
vekc: note: tile 1: transient arena 0x60000..0x61000 (4096 bytes); peak 4096 bytes live at phase 3
  request: 4096 bytes for t90 "tensor 90 home" home, phases [3, 6) at 0x60000; 0 allocations stand in the way
  kept free there: 0x60000..0x61000 (4096 bytes)
  largest live allocations at phase 3:
        4096  t90 "tensor 90 home" home  phases [3, 6)
vekc: note: memory map of tile 1 written to $work/relocation.failure.html
NOTE
memory_failure relocation "ResidentLifetimeFirst: cannot compact tensor 90 on tile 1 for measured executable placement: "

cat >"$work/placement.expected" <<NOTE
vekc: note: tile 1: executable memory 0x60000..0x80000 (131072 bytes); peak 131072 bytes live at phase 0
  request: 8824 bytes of code; 1 allocation stands in the way
  largest live allocations at phase 0:
      131072  t90 "tensor 90 home" home  phases [0, end)  (in the way)
vekc: note: memory map of tile 1 written to $work/placement.failure.html
NOTE
memory_failure placement \
  "vekc: error: no tile-memory gap can hold a 400-byte static executable object on tile 1: "

# Model sizes: sizes not given shrink to fit the card and layer count; sizes that cannot fit
# name the largest that does; a card below the smallest is a usage error naming the minimum.
expect 0 "" -- dump-model --tiles 8 --layers 7 -o "$work/eight.json"
expect 1 "short by 1 tiles; at most 15 layers fit 16 tiles" -- compile --tiles 16 --layers 16
expect 1 "short by 40960 bytes; at most hidden 1856 fits 64 tiles with 1 layer" -- \
  dump-model --tiles 64 --layers 1 --hidden 2048 -o "$work/wide.json"
[ -e "$work/wide.json" ] && fail "a model that does not fit was written"
expect 2 "not in range 2 to 1472" -- compile --tiles 1

# --verify runs every placed tile in the emulator against its final lowering.
expect 0 "" -- compile "${small[@]}" --invocations 2 --cyclic --verify -o "$work/verified"
# More than one invocation restores the templates' first records even without --cyclic.
expect 0 "" -- compile "${small[@]}" --invocations 3 --verify
grep -qx 'verified 16 tiles' "$work/out" || fail "no verification line: $(tail -3 "$work/out")"
grep -qE '^    verification +[0-9.]+$' "$work/out" || fail "no verification stage timing"

# disasm of a placed tile: the prologue, a template call, a kernel call and the template exchange
# routine, named.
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
  '^ +[0-9a-f]+:  [0-9a-f]{8}  call       m9, 0x[0-9a-f]+ <template_exchange>$' \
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
