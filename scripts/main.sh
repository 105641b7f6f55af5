#!/usr/bin/env bash
# Builds the driver and runs the main job: vekc on the built-in default model.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
# The driver and its libraries only: tests and benchmarks wait for scripts/test.sh, so a fresh
# clone reaches its first run in under half the time of a full cold build.
cmake --build --preset release -j "$(nproc)" --target vekc
# With no arguments: compile the built-in default model.
if [ $# -eq 0 ]; then set -- compile; fi
./build/release/tools/vekc/vekc "$@"
