#!/usr/bin/env bash
# Runs a Windows program of the cross-builds under Wine, choosing the 32-bit or 64-bit loader and
# its prefix from the program's PE header.
#   wine-run.sh PROGRAM.exe [ARGS...]
#   wine-run.sh --winepath PROGRAM.exe PATH    prints PATH as that program sees it
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
if [ "${1:-}" = "--winepath" ]; then
  arch=$(kestrune_pe_arch "$2") && kestrune_wine_use "$arch" && kestrune_wine_prefix || exit 1
  exec "$WINELOADER" winepath.exe -w "$3" 2>/dev/null
fi
arch=$(kestrune_pe_arch "$1") && kestrune_wine_use "$arch" && kestrune_wine_prefix || exit 1
exec "$WINELOADER" "$@"
