#!/usr/bin/env bash
# Sets up a fresh Debian machine (as root), builds both builds, and runs the main job: a player
# installing a game from update-server through Start and the Updater.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
bash scripts/demo.sh
