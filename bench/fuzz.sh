#!/usr/bin/env bash
# Runs fuzz targets for a given time each, from the committed seed corpus:
#   bench/fuzz.sh TARGET|all SECONDS
# Builds the "fuzz" preset (clang, libFuzzer, ASan + UBSan) if needed. The growing corpus and any
# crash inputs stay in build-fuzz/; a crash input worth keeping goes to tests/fuzz/corpus/TARGET/,
# where the normal test run replays it. Prints executions, coverage and findings per target.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(listing_parser settings query_encoding text md5 root_folder http_server signature_block digest_record
         partial_record content_range multipart_ranges chunk_map)
[[ $# -eq 2 ]] || { echo "usage: $0 TARGET|all SECONDS (targets: ${targets[*]})" >&2; exit 2; }
selection=$1
seconds=$2
if [[ $selection == all ]]; then selection=("${targets[@]}"); else selection=("$selection"); fi

if [[ ! -f build-fuzz/build.ninja ]]; then
  cmake --preset fuzz >/dev/null
fi
nice cmake --build --preset fuzz -j2 >/dev/null

for target in "${selection[@]}"; do
  program=build-fuzz/fuzz/fuzz_$target
  [[ -x $program ]] || { echo "no such target: $target" >&2; exit 2; }
  corpus=build-fuzz/corpus/$target
  artifacts=build-fuzz/artifacts/$target/
  mkdir -p "$corpus" "$artifacts"
  extra=()
  # Digests cross the 64-byte block, the file reader's and the streaming digest's buffers only
  # with long inputs.
  [[ $target == md5 ]] && extra+=(-max_len=600000)
  [[ $target == listing_parser ]] && extra+=(-max_len=12000)
  # libmicrohttpd logs every connection's socket options on a socket pair; keep them off the log
  # (libFuzzer and the sanitizers still report there).
  [[ $target == http_server ]] && extra+=(-close_fd_mask=2)
  log=build-fuzz/fuzz-$target.log
  status=0
  nice -n 10 "$program" "$corpus" "tests/fuzz/corpus/$target" -max_total_time="$seconds" \
    -artifact_prefix="$artifacts" -print_final_stats=1 "${extra[@]}" >"$log" 2>&1 || status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo "?")
  findings=$(find "$artifacts" -type f | wc -l)
  printf '%-16s %5ss  runs %-10s cov %-6s findings %s  exit %s  (log %s)\n' \
    "$target" "$seconds" "$runs" "$cov" "$findings" "$status" "$log"
done
