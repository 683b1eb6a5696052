#!/usr/bin/env bash
# Sets up a fresh Debian machine (as root), builds both builds and runs every test of both:
# the Linux suites natively and the Windows suites under 32-bit Wine, GUI tests in Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
source scripts/xvfb.sh
export WINEARCH=win32 WINEPREFIX="${KESTRUNE_WINEPREFIX:-$HOME/.wine-kestrune}" WINEDEBUG=-all
# A new prefix is made once; Mono and Gecko are not wanted, and asking for them would wait for a click.
[ -f "$WINEPREFIX/system.reg" ] || WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true

status=0
echo "== Linux build tests"
ctest --preset linux -j 2 || status=1
echo "== Windows build tests (Wine)"
ctest --preset windows -j 2 || status=1
wineserver -k 2>/dev/null || true
exit $status
