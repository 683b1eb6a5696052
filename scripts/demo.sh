#!/usr/bin/env bash
# The player's experience end to end on this machine: a publisher serves a small game with
# update-server on loopback, and a player with only Start, Updater (with its GTK module) and
# Settings.dat in a fresh folder installs it by running Start, then runs it again and finds
# everything current.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${KESTRUNE_BIN:-$PWD/build/bin}"
work=$(mktemp -d /tmp/kestrune-demo.XXXXXX)
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; true; }
trap cleanup EXIT

# The publisher's side: DIR/<game>/<platform>/<dir>/<files>.
pub="$work/publisher/Demo/Linux"
mkdir -p "$pub/base" "$pub/data/levels"
cp "$bin/Updater" "$pub/base/Updater"
printf 'game=Demo\ngame_exe=Game\n' > "$pub/base/Settings.dat"
cat > "$pub/base/Game" <<'GAME'
#!/bin/sh
# The demo game: says how it was started and leaves a note for the demo script.
echo "  [game] started with \"$*\" in $(pwd)"
echo "$*" > game-was-started
GAME
head -c 3000000 /dev/urandom > "$pub/data/music.ogg"
for i in 1 2 3; do head -c 200000 /dev/urandom > "$pub/data/levels/level$i.map"; done

"$bin/update-server" --root "$work/publisher" --listen 127.0.0.1:0 --digests "$work/digests" > "$work/server.out" &
server_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/server.out" 2>/dev/null && break; sleep 0.1; done
address=$(sed -n 's|listening on http://||p' "$work/server.out")
echo "publisher: update-server serves the game 'Demo' at $address"

# The player's side: what an installer leaves behind.
player="$work/player"
mkdir -p "$player/levels"  # the installer makes the folders; the Updater never creates one
cp "$bin/Start" "$bin/Updater" "$bin/libkestrune-gtk.so" "$player/"
printf 'game=Demo\ngame_exe=Game\n' > "$player/Settings.dat"

export KESTRUNE_UPDATE_SERVER="$address" KESTRUNE_UPDATER_UI=text
for attempt in first second; do
  echo
  echo "player: runs Start ($attempt time)"
  rm -f "$player/game-was-started"
  (cd /tmp && "$player/Start" < /dev/null)
  for _ in $(seq 100); do [ -f "$player/game-was-started" ] && break; sleep 0.1; done
  if [ "$(cat "$player/game-was-started" 2>/dev/null)" != "exec_runfull" ]; then
    echo "the game was not started with exec_runfull" >&2
    exit 1
  fi
done
echo
echo "player's folder after the install:"
(cd "$player" && find . -type f ! -name game-was-started | sort | sed 's/^/  /')
