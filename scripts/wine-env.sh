#!/usr/bin/env bash
# Sourced: picks Wine for a program of one of the Windows builds. The 32-bit build runs under the
# 32-bit loader, the 64-bit build under the 64-bit one; each has a prefix of its own, made once.
# Debian's `wine` wrapper prefers the 32-bit loader whenever it is installed, even on a machine
# that cannot execute it, so the loaders are called by path.

# kestrune_pe_arch FILE: "win32" or "win64" from the PE header's machine field.
kestrune_pe_arch() {
  local offset machine
  offset=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
  [ -n "$offset" ] || { echo "wine: cannot read $1" >&2; return 1; }
  machine=$(od -An -tx2 -j$((offset + 4)) -N2 "$1" | tr -d ' ')
  case "$machine" in
    014c) echo win32 ;;
    8664) echo win64 ;;
    *) echo "wine: $1 is not a 32-bit or 64-bit x86 Windows program (machine $machine)" >&2; return 1 ;;
  esac
}

# kestrune_wine_use ARCH: exports the loader, prefix and server of that architecture.
kestrune_wine_use() {
  case "$1" in
    win32)
      export WINEARCH=win32 WINEPREFIX="${KESTRUNE_WINEPREFIX:-$HOME/.wine-kestrune}"
      export WINELOADER=/usr/lib/wine/wine ;;
    win64)
      export WINEARCH=win64 WINEPREFIX="${KESTRUNE_WINEPREFIX64:-$HOME/.wine-kestrune64}"
      export WINELOADER=/usr/lib/wine/wine64 ;;
    *) echo "wine: unknown architecture '$1'" >&2; return 1 ;;
  esac
  export WINEDEBUG="${WINEDEBUG:--all}"
  [ -x "$WINELOADER" ] || { echo "wine: $WINELOADER is missing (scripts/setup.sh installs it)" >&2; return 1; }
}

# kestrune_wine_prefix: makes the current prefix once; a failure is reported with Wine's words.
kestrune_wine_prefix() {
  [ -f "$WINEPREFIX/system.reg" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] && exit 0
    # Mono and Gecko are not wanted, and asking for them would wait for a click.
    log=$(WINEDLLOVERRIDES="mscoree,mshtml=" "$WINELOADER" wineboot.exe -i 2>&1 </dev/null)
    status=$?
    "$(dirname "$WINELOADER")/wineserver" -w >/dev/null 2>&1 </dev/null
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "wine: could not make the $WINEARCH prefix $WINEPREFIX (wineboot exit $status):" >&2
      printf '%s\n' "$log" | tail -n 5 >&2
      exit 1
    fi
  ) 9>"$WINEPREFIX.lock"
}

# kestrune_wine_start ARCH / kestrune_wine_stop ARCH: one persistent wineserver with Wine's
# services per prefix for a whole test run, their output kept away from the tests' pipes.
kestrune_wine_start() {
  kestrune_wine_use "$1" && kestrune_wine_prefix || return 1
  "$(dirname "$WINELOADER")/wineserver" -p >/dev/null 2>&1 </dev/null
  "$WINELOADER" wineboot.exe >/dev/null 2>&1 </dev/null
}
kestrune_wine_stop() {
  ( kestrune_wine_use "$1" 2>/dev/null && "$(dirname "$WINELOADER")/wineserver" -k >/dev/null 2>&1 </dev/null ) || true
}
