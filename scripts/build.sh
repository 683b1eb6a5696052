#!/usr/bin/env bash
# Configures and builds the three trees: build/ (Linux), build-win/ (Windows, MinGW-w64 i686) and
# build-win64/ (Windows, MinGW-w64 x86_64). Every tree is built on every machine, so the 32-bit
# build's compile errors and resources are checked even where it cannot run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"
for preset in windows windows64; do
  cmake --preset "$preset" -DKESTRUNE_HOST_BIN="$PWD/build/bin" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
