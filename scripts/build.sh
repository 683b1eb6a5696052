#!/usr/bin/env bash
# Configures and builds both presets: build/ (Linux) and build-win/ (Windows, MinGW-w64 i686).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"
cmake --preset windows -DKESTRUNE_HOST_BIN="$PWD/build/bin" >/dev/null
cmake --build --preset windows -j "$jobs"
