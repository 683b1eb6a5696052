#!/usr/bin/env bash
# Sets up a fresh Debian machine (as root), builds update-server and writes its Debian packages
# to build/packages/: kestrune-update-server and kestrune-update-server-dbgsym (its debug
# information).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target update-server -j "$(nproc)"
cpack --config build/CPackConfig.cmake -B build/packages
ls build/packages/*.deb
