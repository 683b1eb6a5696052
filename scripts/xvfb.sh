#!/usr/bin/env bash
# Sourced: starts a private Xvfb display for GUI tests (GTK and Wine) unless DISPLAY works already.
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    KESTRUNE_XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    trap 'kill $KESTRUNE_XVFB_PID 2>/dev/null || true' EXIT
    break
  done
fi
