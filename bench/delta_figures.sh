#!/usr/bin/env bash
# The delta step without the network, run by bench/run.sh (group "delta"), on a 256 MiB file of
# the system's binaries (bench/delta_bench_posix.cpp), for three changes: 1% overwritten in
# scattered 4 KiB blocks plus 4 KiB inserted ("scattered"), the insertion alone ("insertion"), and
# a player three such releases behind ("behind3"). Figures per change:
#   delta_<change>_fetch_share     bytes to fetch / the file's size      goal <= 0.03 (scattered),
#                                                                          <= 0.005 (insertion)
#   delta_<change>_requests        multi-range requests of the plan       goal <= 60
#   delta_<change>_ranges          ranges they ask for
#   delta_<change>_cpu_ratio       client CPU of the step / one SHA-256 pass of the new file   <= 2.5
#   delta_<change>_map_build_s_per_gib  update-server's time to build the map, per GiB        <= 2
#   delta_<change>_xdelta3_share   an xdelta3 patch between the two files / the file's size (the floor)
# With BIN (the build's programs), the same files then go over a line (bench/delta_line_figures.sh).
# Usage: delta_figures.sh BENCH_BIN WORK [SIZE_MIB [BIN]]
set -euo pipefail
bench_bin="$1"
work="$2/delta"
size_mib="${3:-256}"
bin="${4:-}"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
"$bench_bin/delta_bench" "$work" --size-mib "$size_mib"
if [ -n "$bin" ]; then
  echo "over a line:"
  bash "$(dirname "$0")/delta_line_figures.sh" "$bin" "$work"
fi
command -v xdelta3 >/dev/null || { echo "xdelta3 is not installed (scripts/setup.sh): no xdelta3 floor" >&2; exit 0; }
for change in scattered insertion behind3; do
  # The whole old file as the source window, at the strongest compression: the floor.
  window=$(( ($(stat -c %s "$work/$change.old") / 1048576 + 1) * 1048576 ))
  xdelta3 -e -9 -f -B "$window" -s "$work/$change.old" "$work/$change.new" "$work/$change.xdelta"
  patch=$(stat -c %s "$work/$change.xdelta")
  echo "$change: xdelta3 patch of $patch bytes"
  echo "delta_${change}_xdelta3_share $(awk "BEGIN { printf \"%.4f\", $patch / $(stat -c %s "$work/$change.new") }") x"
done
