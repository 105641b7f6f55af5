#!/usr/bin/env bash
# Digests of the artefacts of two reference compiles (the built-in default model, and a 16-tile
# build sampled per step), so that a change meant to keep every output byte-identical can prove
# it. timings.json is left out: it holds wall-clock figures.
#
#   artefact-digest.sh VEKC            prints the digests
#   artefact-digest.sh VEKC --check F  compares them with the stored ones in F (exit 1 on change)
set -euo pipefail

vekc=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

digest() {
  # One line per file (path and content hash), then one hash over those lines.
  (cd "$1" && find . -type f ! -name timings.json -print0 | LC_ALL=C sort -z |
    xargs -0 sha256sum) | sha256sum | cut -d' ' -f1
}

"$vekc" compile -o "$work/default" >/dev/null
"$vekc" compile --tiles 16 --layers 2 --profile step -o "$work/step16" >/dev/null
current=$(printf 'default %s\nstep16 %s\n' "$(digest "$work/default")" "$(digest "$work/step16")")

if [ "${1:-}" = --check ]; then
  if ! diff <(grep -v '^#' "$2") <(echo "$current"); then
    echo "artefacts differ from the stored digests in $2 (left: stored, right: now)" >&2
    exit 1
  fi
  echo "artefacts match the stored digests"
else
  echo "$current"
fi
