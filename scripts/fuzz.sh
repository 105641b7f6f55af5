#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19, ASan+UBSan) and runs each on its seed corpus for a
# bounded time, one after the other. New inputs go to a scratch corpus, so the seeds in the
# repository stay small; a crash, hang or sanitizer report fails the script and leaves the input
# in build/fuzz/findings/.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (default 60 s, every target)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
all=(graph_json profile_layout profile_decode template_patch compile_road)
targets=("${@:-${all[@]}}")

cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache > /dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p build/fuzz/findings
for target in "${targets[@]}"; do
  scratch=build/fuzz/corpus/$target
  mkdir -p "$scratch"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix=build/fuzz/findings/"$target"-)
  [ -f fuzz/"$target".dict ] && options+=(-dict=fuzz/"$target".dict)
  # The JSON seeds are a few kilobytes; mutations of the compile road's inputs stay short.
  case $target in
    graph_json | profile_layout) options+=(-max_len=8192) ;;
    *) options+=(-max_len=512) ;;
  esac
  echo "== fuzz $target for ${seconds}s"
  nice -n 10 build/fuzz/fuzz_"$target" "${options[@]}" "$scratch" fuzz/corpus/"$target" \
    2>build/fuzz/"$target".log || {
    tail -n 60 build/fuzz/"$target".log >&2
    echo "fuzz_$target failed; the input is in build/fuzz/findings/" >&2
    exit 1
  }
  grep -E '^stat::(number_of_executed_units|new_units_added)' build/fuzz/"$target".log |
    tr '\n' ' '
  echo "(corpus: $(ls "$scratch" | wc -l) inputs)"
done
