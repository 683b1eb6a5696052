#!/usr/bin/env bash
# What every player downloads once, and again with every self-update: the Updater as it lies in
# bin/, stripped, run by bench/run.sh (group "size"):
#   updater_mib            build/bin/Updater                        goal <= 1 MiB
#   updater_exe_win32_mib  build-win/bin/Updater.exe (32-bit)       goal <= 2.5 MiB
#   updater_exe_win64_mib  build-win64/bin/Updater.exe (64-bit)     goal <= 2.5 MiB
# The Windows figures come from the trees beside the Linux one, when they are built
# (scripts/build.sh). The debug information beside each program is not counted: it is never sent.
# Usage: size_figures.sh BUILD_FOLDER
set -euo pipefail
build="$1"
trees="$(dirname "$build")"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

mib() { calc "$(stat -c %s "$1") / 1048576"; }

figures=()
printf '%-36s %10s %12s  %s\n' program bytes "debug beside" goal
for entry in "updater_mib:$build/bin/Updater:1" \
             "updater_exe_win32_mib:$trees/build-win/bin/Updater.exe:2.5" \
             "updater_exe_win64_mib:$trees/build-win64/bin/Updater.exe:2.5"; do
  IFS=: read -r name program goal <<<"$entry"
  if [ ! -f "$program" ]; then
    echo "$program: not built, no $name" >&2
    continue
  fi
  debug=$([ -f "$program.debug" ] && stat -c %s "$program.debug" || echo none)
  printf '%-36s %10s %12s  <= %s MiB\n' "${program#"$trees"/}" "$(stat -c %s "$program")" "$debug" "$goal"
  figures+=("$name $(mib "$program") MiB")
done
printf '%s\n' "${figures[@]}"
