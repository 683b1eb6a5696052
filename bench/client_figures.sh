#!/usr/bin/env bash
# The player's side against its peers on the same data, run by bench/run.sh after it has started
# update-server on the bench game:
#   install_ratio    first install by the Updater / (one curl process fetching the same URLs + md5sum -c)
#   install_rss_mib  the Updater's peak memory during that install (curl's printed beside it)
#   noop_ratio       an Updater run over the installed, current game / md5sum -c over its files
# Every figure is the median of $runs runs; the two sides alternate so that both see the same load.
# Usage: client_figures.sh BIN_FOLDER BENCH_BIN_FOLDER WORK_FOLDER SERVER(host:port)
set -euo pipefail
bin="$1" bench_bin="$2" work="$3" server="$4"
runs="${KESTRUNE_BENCH_RUNS:-5}"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

measure="$bench_bin/bench_measure"
player="$work/player"
peer="$work/peer"

# The Updater in the player's folder; a figure counts only when the run succeeded and every file
# then matches.
run_updater() { run_updater_in "$player" "$server"; }

check_files() {
  (cd "$1" && md5sum --quiet -c "$work/sums") || { echo "files in $1 do not match the listing" >&2; return 1; }
}

# The curl command: the listing and every file the Updater downloads (all but the two it starts
# with), over one connection as curl does by default.
curl_args=(--silent --show-error --fail -o listing.txt "$(listing_url)")
while read -r dir name; do
  case "$name" in Updater | Settings.dat) continue ;; esac
  curl_args+=(-o "$name" "$(file_url "$dir" "$name")")
done <"$work/files"

upd_install=() peer_install=() upd_rss=() curl_rss=() curl_time=() sum_time=()
for ((run = 0; run < runs; run++)); do
  make_player "$player"
  sync
  run_updater
  upd_install+=("$seconds") upd_rss+=("$rss")
  check_files "$player"

  make_player "$peer"
  sync
  (cd "$peer" && "$measure" "$work/m.curl" curl "${curl_args[@]}")
  read -r code c_seconds c_rss <"$work/m.curl"
  [ "$code" = 0 ] || { echo "curl exited with $code" >&2; exit 1; }
  (cd "$peer" && "$measure" "$work/m.sum" md5sum --quiet -c "$work/sums")
  read -r code s_seconds _ <"$work/m.sum"
  [ "$code" = 0 ] || { echo "md5sum -c found a file that does not match" >&2; exit 1; }
  peer_install+=("$(calc "$c_seconds + $s_seconds")") curl_rss+=("$c_rss")
  curl_time+=("$c_seconds") sum_time+=("$s_seconds")
done
rm -rf "$peer"

# The player's folder now holds the current game: runs that find nothing to do.
upd_noop=() sum_noop=()
for ((run = 0; run < runs; run++)); do
  run_updater
  upd_noop+=("$seconds")
  (cd "$player" && "$measure" "$work/m.sum" md5sum --quiet -c "$work/sums")
  read -r code s_seconds _ <"$work/m.sum"
  [ "$code" = 0 ] || { echo "md5sum -c found a file that does not match" >&2; exit 1; }
  sum_noop+=("$s_seconds")
done

size_mib=$(du -sm --apparent-size "$player" | cut -f1)
files=$(wc -l <"$work/files")
ui=$(median "${upd_install[@]}") pi=$(median "${peer_install[@]}")
ct=$(median "${curl_time[@]}") st=$(median "${sum_time[@]}")
ur=$(calc "$(median "${upd_rss[@]}") / 1024") cr=$(calc "$(median "${curl_rss[@]}") / 1024")
un=$(median "${upd_noop[@]}") sn=$(median "${sum_noop[@]}")

echo "Game of $files files, $size_mib MiB; median of $runs runs (seconds of wall time)"
printf '  first install  Updater %7.3f s   curl %7.3f s + md5sum -c %7.3f s = %7.3f s\n' "$ui" "$ct" "$st" "$pi"
printf '                 %7.1f MiB/s        %7.1f MiB/s\n' "$(calc "$size_mib / $ui")" "$(calc "$size_mib / $pi")"
printf '  peak memory    Updater %7.1f MiB  curl %7.1f MiB\n' "$ur" "$cr"
printf '  nothing to do  Updater %7.3f s   md5sum -c %7.3f s\n' "$un" "$sn"
echo "noop_ratio $(calc "$un / $sn") x"
echo "install_ratio $(calc "$ui / $pi") x"
echo "install_rss_mib $ur MiB"
echo "install_curl_rss_mib $cr MiB"
