#!/usr/bin/env bash
# A listing of 100,000 files, read by the Updater from the real update-server; run by bench/run.sh
# (group "listing") with its own update-server and game:
#   listing_100k_rss_mib   the Updater's (terminal front end) peak memory over a run that reads the
#                          100,000-file listing and finds every file current (each one digested)
#   listing_100k_noop_s    the same run again with the digest record in place (seconds)
# Usage: listing_figures.sh BIN_FOLDER BENCH_BIN_FOLDER WORK_FOLDER
# Environment (defaults): KESTRUNE_BENCH_LISTING_FILES (100000).
set -euo pipefail
bin="$1" bench_bin="$2"
work="$3/listing"
here="$(cd "$(dirname "$0")" && pwd)"
files="${KESTRUNE_BENCH_LISTING_FILES:-100000}"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
measure="$bench_bin/bench_measure"
game=Many

server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true  # it may still be writing its digests beside the tree
  fi
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"

SECONDS=0
pub="$work/pub/$game/Linux"
mkdir -p "$pub/base"
cp "$bin/Updater" "$pub/base/Updater"
printf 'game=%s\ngame_exe=Game\n' "$game" >"$pub/base/Settings.dat"
printf '#!/bin/sh\nexit 0\n' >"$pub/base/Game"
# Small files, 1,000 to a folder, names as long as a real game's ("textures/s012/f01234.bin").
python3 - "$pub/data/textures" "$((files - 3))" <<'EOF'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    path = os.path.join(folder, "s%03d" % (i // 1000), "f%05d.bin" % i)
    if i % 1000 == 0:
        os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"%016d" % i)
EOF
echo "generated $files files in $SECONDS s"
start_update_server 600
curl -sS --fail "$(listing_url)&listing=2" -o "$work/listing.txt"
listed=$(grep -vc '^dir:' "$work/listing.txt")
echo "listing: $(wc -c <"$work/listing.txt") bytes, $listed files, served after $SECONDS s"

# The player has every file, current: the run reads the whole listing and digests each file.
player="$work/player"
mkdir -p "$player"
cp -a "$pub/base/." "$pub/data/." "$player/"
run_updater_in "$player" "$server"
first_seconds=$seconds first_rss=$rss
run_updater_in "$player" "$server"
echo "first run (digests every file): $first_seconds s, peak $(calc "$first_rss / 1024") MiB"
echo "with the digest record:         $seconds s, peak $(calc "$rss / 1024") MiB"
echo "listing_100k_noop_s $seconds s"
echo "listing_100k_rss_mib $(calc "$first_rss / 1024") MiB"
