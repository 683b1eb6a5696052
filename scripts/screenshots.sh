#!/usr/bin/env bash
# Refreshes the screenshots in docs/screenshots/: the progress window of the Linux Updater (GTK)
# and of Updater.exe (Win32 dialog, under Wine), each caught mid-download. A scripted server sends
# the third file, a large one with a long name, at 4 MB/s, so the window shows a realistic
# download with its figures, speed and time left.
# Builds nothing: uses build/ and build-win/ (or KESTRUNE_BIN / KESTRUNE_WIN_BIN).
#
#   screenshots.sh --dpi DIR   instead: the dialog of both Windows builds (build-win/, build-win64/)
#                              at 96 and 144 DPI, and their --help box, into DIR, to check by eye
#                              that every text fits. Wine runs in prefixes of its own for this
#                              (KESTRUNE_WINEPREFIX and KESTRUNE_WINEPREFIX64 with "-shots").
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
bin="${KESTRUNE_BIN:-$src/build/bin}"
winbin="${KESTRUNE_WIN_BIN:-$src/build-win/bin}"
out="$src/docs/screenshots"
dpi_mode=""
if [ "${1:-}" = "--dpi" ]; then
  dpi_mode=1
  out=$(realpath -m "${2:?--dpi needs a folder}")
  win64bin="${KESTRUNE_WIN64_BIN:-$src/build-win64/bin}"
  [ -x "$win64bin/Updater.exe" ] || { echo "missing $win64bin/Updater.exe: build it first" >&2; exit 1; }
  export KESTRUNE_WINEPREFIX="${KESTRUNE_WINEPREFIX:-$HOME/.wine-kestrune}-shots"
  export KESTRUNE_WINEPREFIX64="${KESTRUNE_WINEPREFIX64:-$HOME/.wine-kestrune64}-shots"
fi
for need in "$bin/Updater" "$winbin/Updater.exe"; do
  [ -x "$need" ] || { echo "missing $need: build both builds first (scripts/build.sh)" >&2; exit 1; }
done
for tool in Xvfb xdotool import python3 wine; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
mkdir -p "$out"

work=$(mktemp -d /tmp/kestrune-shots.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A private display, so nothing else on the machine shows up in the pictures.
for n in $(seq 150 199); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  disown $!  # killed at the end without a job notice
  export DISPLAY=":$n"
  break
done
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

md5() { md5sum "$1" | cut -d' ' -f1; }

# One game: two small files that arrive whole, then a large one with a long name, sent slowly.
files="$work/files"
mkdir -p "$files"
head -c 204800 /dev/urandom > "$files/level1.map"
head -c 153600 /dev/urandom > "$files/level2.map"
big="textures_chapter3_the_long_road_home_high_resolution.pak"  # listed last: all sizes known
truncate -s 160M "$files/$big"
rate=4000000

# shoot NAME UPDATER_FILE LAUNCH...: runs the Updater in a fresh game folder against the slow
# server, waits until the large file is on screen, saves the window as NAME.png and ends the run.
shoot() {
  local name=$1 updater=$2
  shift 2
  local game="$work/$name"
  mkdir -p "$game"
  cp "$updater" "$game/"
  # The GTK front end is a module the Linux Updater loads from its own folder.
  if [ -e "$(dirname "$updater")/libkestrune-gtk.so" ]; then cp "$(dirname "$updater")/libkestrune-gtk.so" "$game/"; fi
  printf 'game=Demo\ngame_exe=Game\n' > "$game/Settings.dat"
  printf 'installed' > "$game/Game"  # present, so there is no first-install notice
  printf 'dir:base,1\n%s,%s\ndir:data,3\nlevel1.map,%s\nlevel2.map,%s\n%s,%s\n' \
    "$(basename "$updater")" "$(md5 "$updater")" \
    "$(md5 "$files/level1.map")" "$(md5 "$files/level2.map")" "$big" "$(md5 "$files/$big")" > "$work/$name.listing"

  python3 "$src/tests/engine/game_peer.py" --listing "$work/$name.listing" --files "$files" \
    --rate $rate --log "$work/$name.requests" > "$work/$name.peer" 2>&1 &
  local peer=$!
  pids+=($peer)
  for _ in $(seq 100); do grep -q "listening on" "$work/$name.peer" && break; sleep 0.1; done
  local address
  address=$(sed -n 's|listening on http://||p' "$work/$name.peer")

  (cd "$game" && KESTRUNE_UPDATE_SERVER="$address" exec "$@" exec_update > "$work/$name.out" 2>&1) &
  local run=$!
  pids+=($run)

  local window=""
  for _ in $(seq 600); do
    window=$(xdotool search --onlyvisible --name 'Kestrune Auto Updater$' 2>/dev/null | head -1) || true
    [ -n "$window" ] && grep -q "$big" "$work/$name.requests" 2>/dev/null && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "$name: the progress window did not appear" >&2; cat "$work/$name.out" >&2; exit 1; }
  sleep 8  # some seconds into the large file, so the speed has settled

  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$window")"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/$name.png"
  echo "$out/$name.png (${WIDTH}x${HEIGHT})"

  # End the run as a player would, with Escape (Abort); kill it if that does not work.
  xdotool windowfocus --sync "$window" key Escape >/dev/null 2>&1 || true
  for _ in $(seq 100); do kill -0 "$run" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$run" "$peer" 2>/dev/null || true
  wait "$run" "$peer" 2>/dev/null || true
}

# shoot_help NAME UPDATER_FILE: Updater.exe --help under Wine; its message box as NAME.png.
shoot_help() {
  local name=$1 updater=$2
  "$src/scripts/wine-run.sh" "$updater" --help > "$work/$name.out" 2>&1 &
  local run=$!
  pids+=($run)
  local window=""
  for _ in $(seq 300); do
    window=$(xdotool search --onlyvisible --name '^Auto Update$' 2>/dev/null | head -1) || true
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "$name: the box did not appear" >&2; exit 1; }
  sleep 1
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$window")"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/$name.png"
  echo "$out/$name.png (${WIDTH}x${HEIGHT})"
  xdotool windowfocus --sync "$window" key Return >/dev/null 2>&1 || true
  for _ in $(seq 100); do kill -0 "$run" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$run" 2>/dev/null || true
  wait "$run" 2>/dev/null || true
}

# set_dpi UPDATER_FILE DPI: the screen's DPI in the Wine prefix of that program's architecture.
set_dpi() {
  (
    source "$src/scripts/wine-env.sh"
    arch=$(kestrune_pe_arch "$1") && kestrune_wine_use "$arch" && kestrune_wine_prefix
    "$WINELOADER" reg.exe add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$2" /f >/dev/null 2>&1
    "$(dirname "$WINELOADER")/wineserver" -w
  )
}

if [ -n "$dpi_mode" ]; then
  for build in win32:"$winbin" win64:"$win64bin"; do
    arch=${build%%:*}
    for dpi in 96 144; do
      set_dpi "${build#*:}/Updater.exe" "$dpi"
      shoot "dialog-$arch-$dpi" "${build#*:}/Updater.exe" "$src/scripts/wine-run.sh" ./Updater.exe
      shoot_help "help-$arch-$dpi" "${build#*:}/Updater.exe"
    done
  done
  exit 0
fi
shoot updater-gtk "$bin/Updater" env KESTRUNE_UPDATER_UI=gtk ./Updater
shoot updater-win32 "$winbin/Updater.exe" "$src/scripts/wine-run.sh" ./Updater.exe
