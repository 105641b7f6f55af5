#!/usr/bin/env bash
# Builds everything and runs the main job: vekc on the built-in default model.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
# With no arguments: compile the built-in default model.
if [ $# -eq 0 ]; then set -- compile; fi
./build/release/tools/vekc/vekc "$@"
