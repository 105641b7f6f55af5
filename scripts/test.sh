#!/usr/bin/env bash
# Builds and runs every test: dependencies, release build and tests, the installed package's
# consumer, formatting, the sanitizer build's tests, the clang-19 build's tests and the benchmark
# smoke run.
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

echo "== clang-19: build and test"
cmake --preset clang
cmake --build --preset clang -j "$jobs"
ctest --preset clang -j "$jobs" -E 'DefaultModel'

echo "== benchmark smoke"
cmake --build --preset release --target bench-smoke
