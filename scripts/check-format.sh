#!/usr/bin/env bash
# Fails when a C++ source under src/ (and src/platform/), tests/unit/ or fuzz/ differs from what
# .clang-format gives; `clang-format -i` on the named files mends it.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
files=(src/*.cpp src/*.hpp src/platform/*.cpp src/platform/*.hpp tests/unit/*.cpp fuzz/*.cpp fuzz/*.hpp)
clang-format --dry-run --Werror "${files[@]}"
