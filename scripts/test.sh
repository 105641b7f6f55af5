#!/usr/bin/env bash
# Builds and runs every test: dependencies, release build and tests, the installed package's
# consumer, formatting, the sanitizer build's tests, the ThreadSanitizer build's tests of parallel
# code, the clang-19 build's tests, the fuzz smoke run and the benchmark smoke run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

echo "== release: build and test"
cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

echo "== install and build an out-of-tree consumer"
prefix=$(mktemp -d)
cmake --install build/release --prefix "$prefix" > /dev/null
cmake -S tests/consumer -B build/consumer -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER=g++ > /dev/null
cmake --build build/consumer
./build/consumer/consumer
rm -rf "$prefix"

echo "== formatting"
bash scripts/check-format.sh

echo "== asan: build and test"
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

echo "== tsan: the tests of parallel code"
# Only what runs in parallel: parallel_map and parallel_sort, lowering, validation, compaction, and
# the whole road (vekc) on 1, 2 and 4 threads.
cmake --preset tsan
cmake --build --preset tsan -j "$jobs" \
      --target vek_support_tests vek_compiler_tests vek_runtime_tests vekc
# A longer history lets TSan restore both stacks of a report, which the suppressions need.
export TSAN_OPTIONS="halt_on_error=1 history_size=7 suppressions=$PWD/scripts/tsan.supp"
build/tsan/src/vek/tests/vek_support_tests --gtest_filter='ParallelMap.*:ParallelSort.*'
build/tsan/src/vek/tests/vek_compiler_tests \
  --gtest_filter='ExchangeLowering.*:TileProgramLowering.*:ValidateAllocations.*:ValidateTransfers.*'
build/tsan/src/vek/tests/vek_runtime_tests \
  --gtest_filter='Compaction*.*:OfflinePackingStrategy.*:RelocationArenas.*:AllocationAddressPlan.*'
bash tools/vekc/determinism_test.sh build/tsan/tools/vekc/vekc
unset TSAN_OPTIONS

echo "== clang-19: build and test"
cmake --preset clang
cmake --build --preset clang -j "$jobs"
ctest --preset clang -j "$jobs" -E 'DefaultModel'

echo "== fuzz smoke: every target for 60 s on its corpus"
bash scripts/fuzz.sh 60

echo "== benchmark smoke"
cmake --build --preset release --target bench-smoke
