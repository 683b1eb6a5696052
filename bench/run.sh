#!/usr/bin/env bash
# Measures a Linux build side by side with its peers, in one run on the same data, and prints a
# table, then one machine-readable line per figure: "<name> <value> <unit>". Takes a few minutes;
# not part of the tests. Builds nothing: build the programs and the bench targets first, e.g.
#   ninja -C build Updater update-server md5_bench crypto_bench bench_measure abort_bench delta_bench
# Usage: bench/run.sh [BUILD_FOLDER]   (default: build/ beside bench/)
#
# Figures and their goals:
#   md5_ratio             GetFileMd5 / openssl md5 on 1 GiB in the page cache (speed)   >= 1.0
#   sha256_md5_ratio      SHA-256 (libgcrypt) / our MD5 in memory (speed; the cost of signed releases)
#   signature_check_ms    one run's signed listing check (a 10 KiB listing)
#   noop_ratio            Updater run over a current 1 GiB game / md5sum -c (time)      <= 1.0
#   install_ratio         first install by the Updater / curl + md5sum -c (time)        <= 1.0
#   install_rss_mib       the Updater's peak memory during that install                  <= 16
#   server_listing_ratio  update-server / nginx, listing requests per second             >= 0.8
#   server_file_ratio     update-server / nginx, 64 MiB file throughput                  >= 0.9
#   server_flood_answered / server_slow_header_answered: a player's listing requests answered
#                         within 5 s under a flood of slow readers / the slow-header attack >= 0.9
#   net_install_ratio     first install of 200 files over a 50 ms round trip /
#                         curl --parallel --parallel-max 8 + md5sum -c (time)           <= 0.8
#   large_noop_ratio      Updater run over a current 20,000-file, 5 GiB game with its
#                         digest record / one md5sum -c pass (time)                     <= 0.02
#   resume_bytes_ratio    a 3 GiB file cut at 90% and resumed: bytes carried / its size <= 1.05
#   pack_install_curl_ratio / pack_install_floor_ratio: first install of 2,000 files of 4 KiB
#                         over that line / curl --parallel-max 8, and / the line's floor
#                         (bytes / bandwidth + 3 round trips)                  <= 0.1 / <= 1.5
#   wide_install_floor_ratio  200 files of 64 KiB / the line's floor                    <= 1.15
#   scattered_update_rtts 50 scattered small files changed: the time beyond their bytes'
#                         (round trips)                                                 <= 4
#   nginx_pack_install_curl_ratio / nginx_pack_install_floor_ratio: the 2,000-file install from
#                         nginx serving the export                             <= 0.1 / <= 1.5
#   abort_stop_ms         a transfer's return after Abort, worst per-phase median        <= 100
#   signed_install_ratio  first install signed and checked / the same unsigned (time)    ~ 1.0
#   sha256_install_share  SHA-256 of the whole game / the unsigned install (time)
#   listing_100k_rss_mib  the Updater's peak memory reading a 100,000-file listing      <= 32
#   listing_100k_noop_s   the same run with the digest record in place (seconds)
#   pack_100k_install_rss_mib  the Updater's peak memory installing those 100,000 files out of
#                         their pack (nginx, multi-range replies)                       <= 32
#   pack_100k_install_s   that first install (seconds)
#   updater_mib           the Linux Updater in bin/, stripped (MiB)                     <= 1
#   updater_exe_win32_mib / updater_exe_win64_mib: the Windows Updater.exe of build-win/ and
#                         build-win64/ beside the build, when built (MiB)               <= 2.5
#   delta_*               the delta step without the network, on 256 MiB of binaries: share of
#                         the file to fetch, requests, CPU against one SHA-256 pass, map build
#                         time, and an xdelta3 patch as the floor (bench/delta_figures.sh)
# Environment: KESTRUNE_BENCH_RUNS (client runs, default 5), KESTRUNE_BENCH_SERVER_RUNS (default 3),
# KESTRUNE_BENCH_WRK_SECONDS (default 10), KESTRUNE_BENCH_ONLY (md5, crypto, client, server,
# network, listing, size or delta: one group alone), TMPDIR (where the ~4 GiB of temporary data go; the network group needs
# ~6 GiB more), and the network group's own knobs (bench/network_figures.sh).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
bin="$build/bin"
bench_bin="$build/bench"

# The peers (command:package).
tools=("openssl:openssl" "curl:curl" "md5sum:coreutils" "nginx:nginx" "wrk:wrk")
missing=()
for entry in "${tools[@]}"; do
  command -v "${entry%%:*}" >/dev/null 2>&1 || missing+=("${entry#*:}")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
    || { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
fi

for program in "$bin/Updater" "$bin/update-server" "$bench_bin/md5_bench" "$bench_bin/crypto_bench" "$bench_bin/bench_measure"; do
  [ -x "$program" ] || { echo "$program is not built (ninja -C $build)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-bench.XXXXXX")
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

lines=()
failed=0
# figure TITLE COMMAND...: runs one figure program, shows its output and keeps its figure lines.
figure() {
  local title="$1" output status=0
  shift
  echo "== $title"
  output="$("$@")" || status=$?
  printf '%s\n' "$output"
  if [ "$status" -ne 0 ]; then
    echo "$title: failed" >&2
    failed=1
  fi
  local line found=0
  while read -r line; do
    lines+=("$line")
    found=1
  done < <(printf '%s\n' "$output" | grep -E '^[A-Za-z0-9_]+ [-+0-9.eE]+ [^ ]+$' || true)
  [ "$found" = 1 ] || { echo "$title: printed no figure line" >&2; failed=1; }
  echo
}

only="${KESTRUNE_BENCH_ONLY:-}"
wanted() { [ -z "$only" ] || [ "$only" = "$1" ]; }

wanted size && figure "The Updater players download" bash "$here/size_figures.sh" "$build"
wanted md5 && figure "MD5" env KESTRUNE_BENCH_DIR="$work/md5" "$bench_bin/md5_bench"
wanted client && figure "Abort in each phase of a transfer" "$bench_bin/abort_bench"
rm -rf "$work/md5"
wanted crypto && figure "SHA-256 and the signature check" "$bench_bin/crypto_bench"

if wanted client || wanted server; then
  echo "== generating the bench game (about 1 GiB) and starting update-server"
  # shellcheck source=bench/lib.sh
  source "$here/lib.sh"
  make_game
  start_update_server
  read_listing  # also makes update-server digest every file once, before anything is timed
  echo

  wanted client && figure "Updater against curl and md5sum" bash "$here/client_figures.sh" "$bin" "$bench_bin" "$work" "$server"
  wanted client && figure "Signed releases on the bench game" bash "$here/signed_figures.sh" "$bin" "$bench_bin" "$work" "$server"
  wanted server && figure "update-server against nginx" bash "$here/server_figures.sh" "$bin" "$work" "$server"
  kill "$server_pid" 2>/dev/null || true
  server_pid=""
  rm -rf "$work/pub"
fi
wanted network && figure "Updater over a line and on a large game" bash "$here/network_figures.sh" "$bin" "$bench_bin" "$work"
wanted network && figure "Many small files over a line" bash "$here/pack_figures.sh" "$bin" "$bench_bin" "$work"
wanted listing && figure "A 100,000-file listing" bash "$here/listing_figures.sh" "$bin" "$bench_bin" "$work"
wanted delta && figure "The delta step on 256 MiB of binaries" bash "$here/delta_figures.sh" "$bench_bin" "$work"

if [ "${#lines[@]}" -gt 0 ]; then
  printf '%-24s %12s  %s\n' "figure" "value" "unit"
  printf '%-24s %12s  %s\n' "------------------------" "------------" "----"
  for line in "${lines[@]}"; do
    read -r name value unit <<<"$line"
    printf '%-24s %12s  %s\n' "$name" "$value" "$unit"
  done
  echo
  printf '%s\n' "${lines[@]}"
fi
exit "$failed"
