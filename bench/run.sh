#!/usr/bin/env bash
# Runs every benchmark figure of a Linux build and prints a table, then one machine-readable line
# per figure: "<name> <value> <unit>". Builds nothing: build the bench targets first, e.g.
#   ninja -C /work/main/build md5_bench
# Usage: bench/run.sh [BUILD_FOLDER]   (default /work/main/build)
set -euo pipefail

build="${1:-/work/main/build}"
bench_bin="$build/bench"

# Figures in the order they are run: the program in $bench_bin and its arguments. A new figure is a
# program added with kestrune_add_bench in bench/CMakeLists.txt whose last line is
# "<name> <value> <unit>", plus its entry here.
figures=(
  "md5_bench"
)

# Tools the figures compare against (command:package).
tools=("openssl:openssl")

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

lines=()
failed=0
for figure in "${figures[@]}"; do
  read -r program args <<<"$figure"
  if [ ! -x "$bench_bin/$program" ]; then
    echo "$program: not built in $bench_bin (ninja -C $build $program)" >&2
    failed=1
    continue
  fi
  echo "== $program $args"
  # shellcheck disable=SC2086
  if ! output="$("$bench_bin/$program" $args)"; then
    printf '%s\n' "$output"
    echo "$program: failed" >&2
    failed=1
    continue
  fi
  printf '%s\n' "$output"
  line="$(printf '%s\n' "$output" | grep -E '^[A-Za-z0-9_]+ [-+0-9.eE]+ [^ ]+$' | tail -n 1 || true)"
  if [ -z "$line" ]; then
    echo "$program: printed no figure line" >&2
    failed=1
    continue
  fi
  lines+=("$line")
done

if [ "${#lines[@]}" -gt 0 ]; then
  printf '\n%-24s %12s  %s\n' "figure" "value" "unit"
  printf '%-24s %12s  %s\n' "------------------------" "------------" "----"
  for line in "${lines[@]}"; do
    read -r name value unit <<<"$line"
    printf '%-24s %12s  %s\n' "$name" "$value" "$unit"
  done
  echo
  printf '%s\n' "${lines[@]}"
fi
exit "$failed"
