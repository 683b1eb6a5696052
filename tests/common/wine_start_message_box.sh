#!/usr/bin/env bash
# Start.exe without Updater.exe under Wine: the "Auto Update" message box appears once and a
# player's Return (sent with xdotool) closes it; Start then ends with exit code 0.
# usage: wine_start_message_box.sh START_EXE WINE_RUN
# Exits 77 (skipped) without an X display.
set -u
start_exe=$1
wine_run=$2
[ -n "${DISPLAY:-}" ] || { echo "no X display (DISPLAY unset)"; exit 77; }
command -v xdotool >/dev/null || { echo "xdotool is not installed"; exit 77; }

game=$(mktemp -d)
trap 'kill -9 "$pid" 2>/dev/null; rm -rf "$game"' EXIT
cp "$start_exe" "$game/Start.exe"
cd /
"$wine_run" "$game/Start.exe" &
pid=$!

windows() { xdotool search --all --pid "$pid" --name '^Auto Update$' 2>/dev/null; }
window=""
for _ in $(seq 1 600); do
  window=$(windows | head -n 1)
  [ -n "$window" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$window" ] || { echo "FAIL: no window titled \"Auto Update\" appeared"; exit 1; }
echo "message box: window $window"

# Return until the box has gone: the first key may arrive before the box takes input.
for _ in $(seq 1 20); do
  xdotool windowfocus --sync "$window" key Return 2>/dev/null
  for _ in $(seq 1 10); do
    kill -0 "$pid" 2>/dev/null || break 2
    sleep 0.1
  done
done
if kill -0 "$pid" 2>/dev/null; then
  echo "FAIL: Start.exe is still running after Return"
  exit 1
fi
wait "$pid"
code=$?
[ "$code" -eq 0 ] || { echo "FAIL: Start.exe exited with $code"; exit 1; }
echo "PASS: message box closed, Start.exe exited with 0"
