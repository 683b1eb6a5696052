#!/usr/bin/env bash
# The player's side on a real line and on a large game, against curl and md5sum on the same data;
# run by bench/run.sh (group "network") with its own update-server and games:
#   net_install_ratio  first install of a 200-file game over a 50 ms round trip (bench/netem_proxy.py
#                      on loopback) / (curl --parallel --parallel-max 8 through the same proxy + md5sum -c)
#   large_noop_ratio   an Updater run over a current 20,000-file, 5 GiB game with its digest record in
#                      place / one md5sum -c pass over the game (page cache warm for both)
#   resume_bytes_ratio an install of one 3 GiB file whose connection is cut at 90%, which the Updater
#                      resumes: bytes the proxy carried towards the player / the file's size
# Every figure is the median of its runs; the two sides alternate.
# Usage: network_figures.sh BIN_FOLDER BENCH_BIN_FOLDER WORK_FOLDER
# Environment (defaults): KESTRUNE_BENCH_NET_RUNS (3), KESTRUNE_BENCH_NET_FILES (200),
# KESTRUNE_BENCH_NET_FILE_KIB (64), KESTRUNE_BENCH_NET_RTT_MS (50), KESTRUNE_BENCH_NET_MBIT (100,
# each direction; 0: no cap), KESTRUNE_BENCH_LARGE_FILES (20000), KESTRUNE_BENCH_LARGE_MIB (5120),
# KESTRUNE_BENCH_RESUME_MIB (3072).
set -euo pipefail
bin="$1" bench_bin="$2"
work="$3/network"
here="$(cd "$(dirname "$0")" && pwd)"
runs="${KESTRUNE_BENCH_NET_RUNS:-3}"
net_files="${KESTRUNE_BENCH_NET_FILES:-200}"
net_kib="${KESTRUNE_BENCH_NET_FILE_KIB:-64}"
rtt_ms="${KESTRUNE_BENCH_NET_RTT_MS:-50}"
mbit="${KESTRUNE_BENCH_NET_MBIT:-100}"
large_files="${KESTRUNE_BENCH_LARGE_FILES:-20000}"
large_mib="${KESTRUNE_BENCH_LARGE_MIB:-5120}"
resume_mib="${KESTRUNE_BENCH_RESUME_MIB:-3072}"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
measure="$bench_bin/bench_measure"

server_pid="" proxy_pid=""
cleanup() {
  [ -z "$proxy_pid" ] || kill "$proxy_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  # Both write into the folder until they have ended.
  wait 2>/dev/null || true
  rm -rf "$work" || true
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"


SECONDS=0
echo "generating a $net_files-file game ($net_kib KiB each) and a $large_files-file game ($large_mib MiB)"
wide=Wide large=Large
publish_base "$wide"
write_files "$work/pub/$wide/Linux/data" "$((net_files - 3))" "$((net_kib << 10))" 0
publish_base "$large"
write_files "$work/pub/$large/Linux/data" "$((large_files - 3))" "$(((large_mib << 20) / (large_files - 3)))" 1000
resumed=Resumed
publish_base "$resumed"
write_files "$work/pub/$resumed/Linux/data" 1 "$((resume_mib << 20))" 0
echo "generated in $SECONDS s"
start_update_server 600
echo "update-server listens after $SECONDS s"

# ---- first install over the line ----
game=$wide
read_listing
cp "$work/sums" "$work/wide.sums"
start_proxy "$server" --delay-ms "$(calc "$rtt_ms / 2")" --rate-mbit "$mbit"

curl_args=(--silent --no-progress-meter --show-error --fail --parallel --parallel-max 8
  -o listing.txt "http://$proxy/web/update.php?game=$wide&platform=Linux")
while read -r dir name; do
  case "$name" in Updater | Settings.dat) continue ;; esac
  curl_args+=(-o "$name" "http://$proxy/web/update.php?get=1&game=$wide&platform=Linux&dir=$dir&filename=$name")
done <"$work/files"

upd=() peer=() ctimes=() stimes=()
for ((run = 0; run < runs; run++)); do
  make_player_of "$wide" "$work/player"
  run_updater_in "$work/player" "$proxy"
  upd+=("$seconds")
  (cd "$work/player" && md5sum --quiet -c "$work/wide.sums") || { echo "the Updater's install does not match" >&2; exit 1; }

  make_player_of "$wide" "$work/peer"
  (cd "$work/peer" && "$measure" "$work/m.curl" curl "${curl_args[@]}")
  read -r code c_seconds _ <"$work/m.curl"
  [ "$code" = 0 ] || { echo "curl exited with $code" >&2; exit 1; }
  (cd "$work/peer" && "$measure" "$work/m.sum" md5sum --quiet -c "$work/wide.sums")
  read -r code s_seconds _ <"$work/m.sum"
  [ "$code" = 0 ] || { echo "md5sum -c found a file that does not match" >&2; exit 1; }
  peer+=("$(calc "$c_seconds + $s_seconds")") ctimes+=("$c_seconds") stimes+=("$s_seconds")
done
kill "$proxy_pid" 2>/dev/null || true
proxy_pid=""
rm -rf "$work/player" "$work/peer"
ui=$(median "${upd[@]}") pi=$(median "${peer[@]}") ct=$(median "${ctimes[@]}") st=$(median "${stimes[@]}")

# ---- no-op run over the large game ----
game=$large
# Its listing passes 10240 bytes: asked for as our clients ask, it comes whole.
listing_url() { echo "http://$server/web/update.php?game=$game&platform=Linux&listing=2"; }
read_listing  # update-server digests every file once here, before anything is timed
player="$work/large-player"
rm -rf "$player"
mkdir -p "$player"
# Hard links: the same bytes as the publisher's without a second copy on the disk.
cp -al "$work/pub/$large/Linux/data/." "$player/"
cp "$work/pub/$large/Linux/base/Updater" "$work/pub/$large/Linux/base/Settings.dat" "$work/pub/$large/Linux/base/Game" "$player/"
(cd "$player" && md5sum --quiet -c "$work/sums" >/dev/null)  # the page cache holds the game from here on
large_ok=1
first=""
if run_updater_in "$player" "$server"; then
  first=$seconds  # no record yet: every file is digested
else
  large_ok=0
  echo "the Updater cannot check the large game (see above); its no-op figure is missing" >&2
fi
un=() sn=()
for ((run = 0; run < runs; run++)); do
  if [ "$large_ok" = 1 ]; then
    run_updater_in "$player" "$server"
    un+=("$seconds")
  fi
  (cd "$player" && "$measure" "$work/m.sum" md5sum --quiet -c "$work/sums")
  read -r code s_seconds _ <"$work/m.sum"
  [ "$code" = 0 ] || { echo "md5sum -c found a file that does not match" >&2; exit 1; }
  sn+=("$s_seconds")
done
size_mib=$(du -sm --apparent-size "$player" | cut -f1)
count=$(wc -l <"$work/files")
lsn=$(median "${sn[@]}")

# ---- a cut download resumed ----
# The player has the Updater, its settings and the game program, so what crosses the line is the
# listing and the one large file: once up to the cut, then the rest after it.
game=$resumed
read_listing
resume_bytes=$(stat -c %s "$work/pub/$resumed/Linux/data/f000.bin")
start_proxy "$server" --delay-ms 0 --cut-after "$((resume_bytes * 9 / 10))" --stats "$work/resume.stats"
make_player_of "$resumed" "$work/resume-player"
cp "$work/pub/$resumed/Linux/base/Game" "$work/resume-player/"
resume_ok=1
run_updater_in "$work/resume-player" "$proxy" || resume_ok=0
resume_seconds=$seconds
kill "$proxy_pid" 2>/dev/null || true
wait "$proxy_pid" 2>/dev/null || true
proxy_pid=""
read -r _ resume_down _ _ _ _ _ resume_cuts <"$work/resume.stats"
if [ "$resume_ok" = 1 ]; then
  (cd "$work/resume-player" && md5sum --quiet -c "$work/sums") || { echo "the resumed file does not match" >&2; resume_ok=0; }
fi
rm -rf "$work/resume-player"

echo "First install of $net_files files of $net_kib KiB over ${rtt_ms} ms round trip, $mbit Mbit/s each way; median of $runs"
printf '  Updater %7.3f s   curl --parallel-max 8 %7.3f s + md5sum -c %7.3f s = %7.3f s\n' "$ui" "$ct" "$st" "$pi"
echo "No-op run over $count files, $size_mib MiB; median of $runs"
if [ "$large_ok" = 1 ]; then
  lun=$(median "${un[@]}")
  printf '  Updater %7.3f s with its record (%7.3f s without)   md5sum -c %7.3f s\n' "$lun" "$first" "$lsn"
fi
echo "One file of $resume_mib MiB, its connection cut at 90% ($resume_cuts cut), then resumed"
printf '  Updater %7.3f s, %s bytes carried for a file of %s bytes\n' "$resume_seconds" "$resume_down" "$resume_bytes"
echo "net_install_ratio $(calc "$ui / $pi") x"
if [ "$resume_ok" = 1 ]; then
  echo "resume_bytes_ratio $(calc "$resume_down / $resume_bytes") x"
else
  echo "the Updater did not finish the resumed install; its figure is missing" >&2
fi
if [ "$large_ok" = 1 ]; then
  echo "large_noop_ratio $(calc "$lun / $lsn") x"
else
  printf '  Updater failed   md5sum -c %7.3f s\n' "$lsn"
  exit 1
fi
