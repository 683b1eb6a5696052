#!/usr/bin/env bash
# Delta updates over a real line: the Updater (terminal front end) brings a player's old copy of a
# large file of binaries up to date through bench/netem_proxy.py (50 ms round trip, 100 Mbit/s),
# from update-server once its chunk map is ready, and from nginx serving update-server's export.
# Run by bench/delta_figures.sh on the files it made: <change>.old and <change>.new in FOLDER for
# each change (scattered, insertion, behind3). Figures:
#   delta_line_<change>_share        bytes towards the player / the file's size  goal <= 0.03
#                                     (scattered, aim 0.025), <= 0.005 (insertion), behind3 <= the
#                                     sum of its three changes
#   delta_line_<change>_requests     requests for the file (its ranges)         goal <= 60
#   delta_line_<change>_s            the Updater's run, seconds
#   delta_line_<change>_cpu_ratio    the Updater's user CPU for the whole run less one MD5 pass of
#                                     the old file (the check that found it outdated), over one
#                                     SHA-256 pass of the new file (openssl)     goal <= 2.5
#   delta_line_whole_s               the same update with no old copy: the whole file
#   delta_line_nginx_share / _s: the scattered change from nginx serving the export, whose maps
#                                     export writes with the release
# Each run's file is checked with md5sum.
# Usage: delta_line_figures.sh BIN_FOLDER FOLDER
# Environment (defaults): KESTRUNE_BENCH_NET_RTT_MS (50), KESTRUNE_BENCH_NET_MBIT (100).
set -euo pipefail
bin="$1" files="$2"
work="$files/line"
here="$(cd "$(dirname "$0")" && pwd)"
rtt_ms="${KESTRUNE_BENCH_NET_RTT_MS:-50}"
mbit="${KESTRUNE_BENCH_NET_MBIT:-100}"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
game=Delta

server_pid="" proxy_pid="" nginx_pid=""
stop_pid() { [ -z "$1" ] || { kill "$1" 2>/dev/null; wait "$1" 2>/dev/null; } || true; }
cleanup() {
  stop_pid "$proxy_pid"
  stop_pid "$nginx_pid"
  stop_pid "$server_pid"
  rm -rf "$work" || true
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"

# The exit code, user seconds and user + system seconds of one command and its children.
cpu_of() {
  python3 -c 'import resource, subprocess, sys
code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
used = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%d %.3f %.3f" % (code, used.ru_utime, used.ru_utime + used.ru_stime))' "$@"
}

# update RUN_LABEL SERVER OLD NEW: one Updater run in a player's folder holding OLD (none: "") as
# big.bin, through the proxy to SERVER; sets $seconds, $down, $cpu. The file must come out as NEW.
update() {
  local label="$1" at="$2" old="$3" new="$4" player="$work/player" code
  rm -rf "$player"
  mkdir -p "$player"
  cp "$work/pub/$game/Linux/base/"{Updater,Settings.dat,Game} "$player/"
  [ -z "$old" ] || cp "$old" "$player/big.bin"
  rm -f "$work/proxy.stats" "$work/run.log"
  start_proxy "$at" --delay-ms "$(calc "$rtt_ms / 2")" --rate-mbit "$mbit" --stats "$work/proxy.stats"
  local start=$SECONDS
  read -r code cpu cpu_all < <(cd "$player" && KESTRUNE_UPDATE_SERVER="$proxy" KESTRUNE_UPDATER_UI=text \
    KESTRUNE_LOG="$work/run.log" cpu_of ./Updater exec_update </dev/null)
  stop_proxy_now
  [ "$code" = 1 ] || { echo "$label: the Updater exited with $code; its log:" >&2; tail -n 20 "$work/run.log" >&2; exit 1; }
  cmp -s "$player/big.bin" "$new" || { echo "$label: big.bin is not the new file" >&2; exit 1; }
  down=$(awk '{ s += $2 } END { print s + 0 }' "$work/proxy.stats")
  grep "big.bin" "$work/run.log" | tail -n 3 | sed 's/^/  /'
}
stop_proxy_now() {
  stop_pid "$proxy_pid"
  proxy_pid=""
}
# seconds of one run, from the Updater's wall clock.
timed_update() {
  local t0 t1
  t0=$(date +%s.%N)
  update "$@"
  t1=$(date +%s.%N)
  seconds=$(calc "$t1 - $t0")
}
# Requests for big.bin in an access log of the combined format.
requests_in() { grep -c "filename=big.bin" "$1" || true; }
# User seconds of one pass of openssl's digest over a file, the least of three (libgcrypt's
# SHA-256, which the Updater uses, runs at about openssl's speed; our MD5 is slower than openssl's,
# so what is taken off for the check that found the file outdated is too little, never too much).
pass_cpu() {
  local _
  for _ in 1 2 3; do cpu_of openssl dgst "-$1" "$2" | cut -d' ' -f2; done | sort -g | head -n 1
}

publish() {
  rm -rf "$work/pub" "$work/state"
  mkdir -p "$work/pub/$game/Linux/base" "$work/state"
  cp "$bin/Updater" "$work/pub/$game/Linux/base/Updater"
  printf 'game=%s\ngame_exe=Game\n' "$game" >"$work/pub/$game/Linux/base/Settings.dat"
  printf '#!/bin/sh\nexit 0\n' >"$work/pub/$game/Linux/base/Game"
  chmod +x "$work/pub/$game/Linux/base/Game"
  cp "$1" "$work/pub/$game/Linux/base/big.bin"
}
serve() {
  stop_pid "$server_pid"
  rm -f "$work/access.log"
  "$bin/update-server" --root "$work/pub" --listen 127.0.0.1:0 --log "$work/access.log" \
    --digests "$work/state/digests" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  local _
  for _ in $(seq 600); do grep -q "listening on" "$work/server.out" 2>/dev/null && break; sleep 0.1; done
  server=$(sed -n 's|listening on http://||p' "$work/server.out")
  [ -n "$server" ] || { echo "update-server did not start: $(cat "$work/server.err")" >&2; exit 1; }
  # The map is built in the background once a listing asks for the file.
  for _ in $(seq 1200); do
    curl -sS "http://$server/web/update.php?game=$game&platform=Linux&listing=3" | grep -q "^big.bin,.*map=" && return
    sleep 0.1
  done
  echo "update-server built no map of big.bin in 120 s" >&2
  exit 1
}

for change in scattered insertion behind3; do
  old="$files/$change.old" new="$files/$change.new"
  size=$(stat -c %s "$new")
  publish "$new"
  serve
  echo "$change: $size bytes"
  timed_update "$change" "$server" "$old" "$new"
  sleep 0.5  # update-server writes its log a few times a second
  requests=$(requests_in "$work/access.log")
  md5=$(pass_cpu md5 "$old") sha=$(pass_cpu sha256 "$new")
  ratio=$(calc "($cpu - $md5) / $sha")
  printf '  %s bytes down, %s requests for it, %s s; Updater CPU %s s user, %s s with system (one MD5 pass of the old %s s, one SHA-256 pass of the new %s s, user)\n' \
    "$down" "$requests" "$seconds" "$cpu" "$cpu_all" "$md5" "$sha"
  echo "delta_line_${change}_share $(awk "BEGIN { printf \"%.4f\", $down / $size }") x"
  echo "delta_line_${change}_requests $requests n"
  echo "delta_line_${change}_s $seconds s"
  echo "delta_line_${change}_cpu_ratio $ratio x"
  if [ "$change" = scattered ]; then
    timed_update "whole" "$server" "" "$new"
    echo "  the whole file: $down bytes down, $seconds s"
    echo "delta_line_whole_s $seconds s"
  fi
done
stop_pid "$server_pid"
server_pid=""

# ---- the scattered change from nginx serving the export ----
if command -v nginx >/dev/null; then
  publish "$files/scattered.new"
  chmod a+x "$(dirname "$work")" "$files"
  start_exported_nginx "$work/pub" "$work/www" "$game" || exit 1
  curl -sS "http://$nginx/web/update.php?game=$game&platform=Linux&listing=3" | grep -q "^big.bin,.*map=" ||
    echo "  the export names no map of big.bin: the file comes whole"
  size=$(stat -c %s "$files/scattered.new")
  timed_update "nginx" "$nginx" "$files/scattered.old" "$files/scattered.new"
  echo "  from nginx: $down bytes down, $seconds s"
  echo "delta_line_nginx_share $(awk "BEGIN { printf \"%.4f\", $down / $size }") x"
  echo "delta_line_nginx_s $seconds s"
else
  echo "nginx is not installed (scripts/setup.sh installs it): no nginx leg" >&2
fi
