#!/usr/bin/env bash
# Runs a Windows program of the cross-build under 32-bit Wine with the project's own prefix.
export WINEARCH=win32
export WINEPREFIX="${KESTRUNE_WINEPREFIX:-$HOME/.wine-kestrune}"
export WINEDEBUG="${WINEDEBUG:--all}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # Mono and Gecko are not wanted, and asking for them would wait for a click.
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
fi
exec wine "$@"
