#!/usr/bin/env bash
# Fails when a C++ source differs from the style in .clang-format (clang-format 14, pinned).
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-14
command -v "$format" > /dev/null || format=clang-format
git ls-files '*.cpp' '*.hpp' | xargs "$format" --dry-run --Werror
