#!/usr/bin/env bash
# Builds everything and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
if [ -x build/release/tools/vekc/vekc ]; then
  ./build/release/tools/vekc/vekc "$@"
else
  echo "built; the vekc driver is not part of the tree yet"
fi
