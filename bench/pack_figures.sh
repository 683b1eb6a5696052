#!/usr/bin/env bash
# Many small files over a real line: the Updater through bench/netem_proxy.py (50 ms round trip,
# 100 Mbit/s each way), against curl --parallel --parallel-max 8 fetching the same files over kept
# HTTP/1.1 connections through the same proxy, and against the line's floor: the bytes that must
# cross it (the open form's listing and the files the player lacks) / the bandwidth + 3 round trips
# (connection, listing, the pack's ranges). Run by bench/run.sh (group "network"):
#   pack_install_curl_ratio     first install of 2,000 files of 4 KiB from update-server / curl
#   pack_install_floor_ratio    the same / the line's floor
#   wide_install_floor_ratio    first install of 200 files of 64 KiB / the line's floor
#   scattered_update_rtts       50 scattered files of 4 KiB changed in that 2,000-file game: the
#                               Updater's time less the bytes' time, in round trips (a player
#                               the Updater installed, its digest record in place)
#   nginx_pack_install_curl_ratio / nginx_pack_install_floor_ratio: the first install of the
#                               2,000-file game from nginx serving update-server's export
# Every figure is the median of its runs; the sides alternate. Each install is checked with md5sum.
# Usage: pack_figures.sh BIN_FOLDER BENCH_BIN_FOLDER WORK_FOLDER
# Environment (defaults): KESTRUNE_BENCH_NET_RUNS (3), KESTRUNE_BENCH_NET_RTT_MS (50),
# KESTRUNE_BENCH_NET_MBIT (100), KESTRUNE_BENCH_PACK_FILES (2000), KESTRUNE_BENCH_PACK_FILE_KIB (4),
# KESTRUNE_BENCH_PACK_CHANGED (50).
set -euo pipefail
bin="$1" bench_bin="$2"
work="$3/pack"
here="$(cd "$(dirname "$0")" && pwd)"
runs="${KESTRUNE_BENCH_NET_RUNS:-3}"
rtt_ms="${KESTRUNE_BENCH_NET_RTT_MS:-50}"
mbit="${KESTRUNE_BENCH_NET_MBIT:-100}"
small_files="${KESTRUNE_BENCH_PACK_FILES:-2000}"
small_kib="${KESTRUNE_BENCH_PACK_FILE_KIB:-4}"
changed="${KESTRUNE_BENCH_PACK_CHANGED:-50}"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
measure="$bench_bin/bench_measure"
command -v nginx >/dev/null || { echo "nginx is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

server_pid="" proxy_pid="" nginx_pid=""
stop_proxy() {
  [ -z "$proxy_pid" ] || { kill "$proxy_pid" 2>/dev/null; wait "$proxy_pid" 2>/dev/null; } || true
  proxy_pid=""
}
cleanup() {
  stop_proxy
  [ -z "$nginx_pid" ] || kill "$nginx_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  # Each writes into the folder until it has ended.
  wait 2>/dev/null || true
  rm -rf "$work" || true
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"

SECONDS=0
small=Small wide=Wide scattered=Scattered
echo "generating a $small_files-file game ($small_kib KiB each) and a 200-file game (64 KiB each)"
publish_base "$small"
write_files "$work/pub/$small/Linux/data" "$((small_files - 3))" "$((small_kib << 10))" 100
publish_base "$wide"
write_files "$work/pub/$wide/Linux/data" 197 $((64 << 10)) 0
# The same files under another name, changed once the player has them.
publish_base "$scattered"
cp -al "$work/pub/$small/Linux/data" "$work/pub/$scattered/Linux/data"
start_update_server 600
echo "generated in $SECONDS s"

# The floor of fetching LISTING_BYTES and FILE_BYTES: seconds.
floor_of() { calc "($1 + $2) * 8 / ($mbit * 1000000) + 3 * $rtt_ms / 1000"; }
# Bytes of the open form's listing of $game from $server.
open_listing_bytes() { curl -sS --fail "http://$server/web/update.php?game=$game&platform=Linux&listing=3" | wc -c; }
# Bytes of the files named in "$work/files" (as the listing names them) that FOLDER lacks or holds
# otherwise, from "$work/sums".
missing_bytes() {
  local folder="$1" total=0 sum name size
  while read -r sum name; do
    if [ -f "$folder/$name" ] && [ "$(md5sum <"$folder/$name" | cut -d' ' -f1)" = "$sum" ]; then continue; fi
    size=$(stat -c %s "$work/published/$name")
    total=$((total + size))
  done <"$work/sums"
  echo "$total"
}
# curl's arguments that fetch every file of "$work/files" that FOLDER lacks or holds otherwise, 8
# at a time over kept HTTP/1.1 connections through $proxy; sets curl_args.
curl_fetching() {
  local folder="$1" dir name sum
  curl_args=(--silent --no-progress-meter --show-error --fail --http1.1 --parallel --parallel-max 8 --create-dirs
    -o listing.txt "http://$proxy/web/update.php?game=$game&platform=Linux&listing=3")
  while read -r dir name && read -r sum _ <&3; do
    if [ -f "$folder/$name" ] && [ "$(md5sum <"$folder/$name" | cut -d' ' -f1)" = "$sum" ]; then continue; fi
    curl_args+=(-o "$name" "http://$proxy/web/update.php?get=1&game=$game&platform=Linux&dir=$dir&filename=$name")
  done <"$work/files" 3<"$work/sums"
}
# The listing of $game from $server as the extended form has it, with the published files in
# "$work/published" named as in a player's folder.
listing_url() { echo "http://$server/web/update.php?game=$game&platform=Linux&listing=2"; }
publish_view() {
  read_listing
  rm -rf "$work/published"
  mkdir -p "$work/published"
  local dir
  for dir in "$work/pub/$game/Linux"/*/; do cp -al "$dir." "$work/published/"; done
}

# first_install GAME SERVER LABEL: the Updater's and curl's medians, $upd and $cur, of a first
# install of GAME through a proxy in front of SERVER, and its floor, $floor.
first_install() {
  game="$1"
  local at="$2" label="$3" run code c_seconds
  local saved="$server"
  server="$at"
  publish_view
  make_player_of "$game" "$work/empty"
  local bytes listing
  bytes=$(missing_bytes "$work/empty")
  listing=$(open_listing_bytes)
  server="$saved"
  floor=$(floor_of "$listing" "$bytes")
  start_proxy "$at" --delay-ms "$(calc "$rtt_ms / 2")" --rate-mbit "$mbit"
  curl_fetching "$work/empty"
  local u=() c=()
  for ((run = 0; run < runs; run++)); do
    make_player_of "$game" "$work/player"
    run_updater_in "$work/player" "$proxy"
    u+=("$seconds")
    (cd "$work/player" && md5sum --quiet -c "$work/sums") || { echo "$label: the Updater's install does not match" >&2; exit 1; }
    make_player_of "$game" "$work/peer"
    (cd "$work/peer" && "$measure" "$work/m.curl" curl "${curl_args[@]}")
    read -r code c_seconds _ <"$work/m.curl"
    [ "$code" = 0 ] || { echo "$label: curl exited with $code" >&2; exit 1; }
    (cd "$work/peer" && md5sum --quiet -c "$work/sums") || { echo "$label: curl's files do not match" >&2; exit 1; }
    c+=("$c_seconds")
  done
  stop_proxy
  rm -rf "$work/player" "$work/peer" "$work/empty"
  upd=$(median "${u[@]}") cur=$(median "${c[@]}")
  echo "$label: $((bytes + listing)) bytes"
  printf '  Updater %7.3f s   curl --parallel-max 8 %7.3f s   floor %7.3f s\n' "$upd" "$cur" "$floor"
}

# ---- first installs from update-server ----
first_install "$small" "$server" "First install of $small_files files of $small_kib KiB from update-server"
small_upd=$upd small_cur=$cur small_floor=$floor
first_install "$wide" "$server" "First install of 200 files of 64 KiB from update-server"
wide_upd=$upd wide_floor=$floor

# ---- an update of scattered files ----
game=$scattered
publish_view
pristine="$work/scattered-player"
make_player_of "$game" "$pristine"
run_updater_in "$pristine" "$server"  # installed, with its digest record, before the release changes
(cd "$pristine" && md5sum --quiet -c "$work/sums")
# Every (count / changed)th file gets new bytes, moved in by a rename as publishers do.
python3 - "$work/pub/$scattered/Linux/data" "$changed" <<'EOF'
import os, sys
folder, changed = sys.argv[1], int(sys.argv[2])
names = sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, fs in os.walk(folder) for f in fs)
for name in names[len(names) // changed // 2::len(names) // changed][:changed]:
    path = os.path.join(folder, name)
    size = os.path.getsize(path)
    with open(path + ".new", "wb") as f:
        f.write(os.urandom(size))
    os.rename(path + ".new", path)
EOF
publish_view  # update-server digests the changed files here, before anything is timed
scattered_bytes=$(missing_bytes "$pristine")
scattered_listing=$(open_listing_bytes)
scattered_floor=$(floor_of "$scattered_listing" "$scattered_bytes")
start_proxy "$server" --delay-ms "$(calc "$rtt_ms / 2")" --rate-mbit "$mbit"
curl_fetching "$pristine"
u=() c=()
for ((run = 0; run < runs; run++)); do
  # The player as a real one is, installed by the Updater with its digest record in place: a copy
  # of a folder has new inodes and change times, and every file would be digested again. The
  # first release is still published whole as $small; only the settings name the game.
  make_player_of "$small" "$work/player"
  run_updater_in "$work/player" "$server" "$work/prepare.log"
  cp "$work/pub/$scattered/Linux/base/Settings.dat" "$work/player/Settings.dat"
  run_updater_in "$work/player" "$proxy"
  u+=("$seconds")
  (cd "$work/player" && md5sum --quiet -c "$work/sums") || { echo "the Updater's update does not match" >&2; exit 1; }
  rm -rf "$work/peer"
  cp -a "$pristine" "$work/peer"
  (cd "$work/peer" && "$measure" "$work/m.curl" curl "${curl_args[@]}")
  read -r code c_seconds _ <"$work/m.curl"
  [ "$code" = 0 ] || { echo "curl exited with $code" >&2; exit 1; }
  c+=("$c_seconds")
done
stop_proxy
rm -rf "$work/player" "$work/peer"
scattered_upd=$(median "${u[@]}") scattered_cur=$(median "${c[@]}")
echo "An update of $changed scattered files of $small_files: $((scattered_bytes + scattered_listing)) bytes"
printf '  Updater %7.3f s   curl --parallel-max 8 %7.3f s   floor %7.3f s\n' "$scattered_upd" "$scattered_cur" "$scattered_floor"

# ---- the first install from nginx serving the export ----
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""
chmod a+x "$(dirname "$work")"
start_exported_nginx "$work/pub" "$work/www" "$small" || exit 1
first_install "$small" "$nginx" "First install of $small_files files of $small_kib KiB from nginx serving the export"
nginx_upd=$upd nginx_cur=$cur nginx_floor=$floor

echo "pack_install_curl_ratio $(calc "$small_upd / $small_cur") x"
echo "pack_install_floor_ratio $(calc "$small_upd / $small_floor") x"
echo "wide_install_floor_ratio $(calc "$wide_upd / $wide_floor") x"
echo "scattered_update_rtts $(calc "($scattered_upd - ($scattered_floor - 3 * $rtt_ms / 1000)) * 1000 / $rtt_ms") round_trips"
echo "nginx_pack_install_curl_ratio $(calc "$nginx_upd / $nginx_cur") x"
echo "nginx_pack_install_floor_ratio $(calc "$nginx_upd / $nginx_floor") x"
