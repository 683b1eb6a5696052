# Shared by the benchmark scripts (sourced): the bench game, update-server, and arithmetic.
# Expects $bin (the build's bin folder) and $work (the run's temp folder).

game=Kestrel

# Median of the numbers given as arguments.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# calc EXPRESSION: awk arithmetic, printed with 3 decimals.
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }

# The publisher's tree of the bench game, about 1 GiB in 151 files: the Updater itself, its
# settings and the game program in "base", and in "data" one 64 MiB archive plus textures,
# sounds and maps in sub-folders. Content is random, so nothing on the way compresses it.
make_game() {
  local pub="$work/pub/$game/Linux"
  mkdir -p "$pub/base" "$pub/data/textures" "$pub/data/sounds" "$pub/data/maps"
  cp "$bin/Updater" "$pub/base/Updater"
  printf 'game=%s\ngame_exe=Game\n' "$game" >"$pub/base/Settings.dat"
  # The game itself does nothing, so launching it costs the Updater nothing.
  printf '#!/bin/sh\nexit 0\n' >"$pub/base/Game"
  head -c $((64 << 20)) /dev/urandom >"$pub/data/archive.pak"
  local i
  for i in $(seq -w 1 40); do head -c $((12 << 20)) /dev/urandom >"$pub/data/textures/t$i.tex"; done
  for i in $(seq -w 1 60); do head -c $((6 << 20)) /dev/urandom >"$pub/data/sounds/s$i.ogg"; done
  # Maps of mixed sizes, 0.5 to 4.5 MiB, bringing the total to about 1 GiB.
  for i in $(seq -w 1 47); do head -c $(((512 + (10#$i % 9) * 512) << 10)) /dev/urandom >"$pub/data/maps/m$i.map"; done
}

# A player's folder before the first install: Updater, Settings.dat and the sub-folders the game
# needs, as the figures of the 1 GiB game have always been taken.
make_player() {
  local dir="$1"
  rm -rf "$dir"
  mkdir -p "$dir/textures" "$dir/sounds" "$dir/maps"
  cp "$work/pub/$game/Linux/base/Updater" "$work/pub/$game/Linux/base/Settings.dat" "$dir/"
}

# Starts update-server over the publisher's tree; sets $server_pid and $server (host:port). Waits
# up to SECONDS (default 10) for it: it digests every file before it listens.
start_update_server() {
  # --quiet: nginx is measured without its access log too.
  "$bin/update-server" --root "$work/pub" --listen 127.0.0.1:0 --quiet --digests "$work/server.digests" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  local _
  for _ in $(seq $((${1:-10} * 10))); do grep -q "listening on" "$work/server.out" 2>/dev/null && break; sleep 0.1; done
  server=$(sed -n 's|listening on http://||p' "$work/server.out")
  [ -n "$server" ] || { echo "update-server did not start: $(cat "$work/server.err")" >&2; return 1; }
}

# run_updater_in FOLDER SERVER [LOG]: one Updater run in FOLDER against SERVER (host:port), with the
# terminal front end, as a player's Start runs it, measured by $measure (bench_measure); sets
# $seconds and $rss (KiB). Its output goes to LOG (default $work/updater.log). Fails, showing the
# end of that output, unless the run says it succeeded (exit code 1, "update done").
run_updater_in() {
  local log="${3:-$work/updater.log}" code
  (cd "$1" && KESTRUNE_UPDATE_SERVER="$2" KESTRUNE_UPDATER_UI=text \
    "$measure" "$work/m.updater" ./Updater exec_update </dev/null >>"$log" 2>&1)
  read -r code seconds rss <"$work/m.updater"
  if [ "$code" != 1 ]; then
    echo "Updater exited with $code (1 means done); its output:" >&2
    tail -n 20 "$log" >&2
    return 1
  fi
}

listing_url() { echo "http://$server/web/update.php?game=$game&platform=Linux"; }
file_url() { echo "http://$server/web/update.php?get=1&game=$game&platform=Linux&dir=$1&filename=$2"; }

# From the listing: "$work/sums" (md5sum -c input, names as in the player's folder) and
# "$work/files" (one "dir name" per line).
read_listing() {
  curl -sS --fail "$(listing_url)" -o "$work/listing.txt"
  awk -F, '
    { sub(/\r$/, "") }
    tolower(substr($0, 1, 4)) == "dir:" { dir = substr($1, 5); next }
    NF >= 2 { print $2 "  " $1 > sums; print dir " " $1 > files }
  ' sums="$work/sums" files="$work/files" "$work/listing.txt"
}

# publish GAME DIR...: the Updater, its settings and the game program in "base" of GAME.
publish_base() {
  local pub="$work/pub/$1/Linux"
  mkdir -p "$pub/base"
  cp "$bin/Updater" "$pub/base/Updater"
  printf 'game=%s\ngame_exe=Game\n' "$1" >"$pub/base/Settings.dat"
  printf '#!/bin/sh\nexit 0\n' >"$pub/base/Game"
}

# write_files FOLDER COUNT BYTES PER_SUBFOLDER: COUNT files of BYTES each, each unlike the others,
# PER_SUBFOLDER to a sub-folder (0: none). One process writes them all; a process per file would
# take longer than the figures.
write_files() {
  python3 - "$@" <<'EOF'
import os, sys
folder, count, size, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
block = os.urandom(1 << 20)
for i in range(count):
    name = ("s%03d/f%05d.bin" % (i // per, i)) if per else ("f%03d.bin" % i)
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"%016d" % i)
        left, at = size - 16, (i * 4099) % len(block)
        while left > 0:
            piece = block[at:at + left]
            f.write(piece)
            left -= len(piece)
            at = 0
EOF
}

# A player's folder holding only the Updater and its settings for GAME.
make_player_of() {
  rm -rf "$2"
  mkdir -p "$2"
  cp "$work/pub/$1/Linux/base/Updater" "$work/pub/$1/Linux/base/Settings.dat" "$2/"
}

# start_proxy TARGET OPTION...: bench/netem_proxy.py in front of TARGET (host:port) with OPTIONs;
# sets $proxy_pid and $proxy (host:port). Expects $here (the bench folder).
start_proxy() {
  local target="$1" _
  shift
  python3 "$here/netem_proxy.py" --target "$target" --max-seconds 3600 "$@" >"$work/proxy.out" 2>"$work/proxy.err" &
  proxy_pid=$!
  # A busy machine may take seconds to start Python.
  for _ in $(seq 300); do grep -q "listening on" "$work/proxy.out" 2>/dev/null && break; sleep 0.1; done
  proxy=$(sed -n 's|listening on ||p' "$work/proxy.out")
  [ -n "$proxy" ] || { echo "the proxy did not start: $(cat "$work/proxy.err")" >&2; return 1; }
}

# start_exported_nginx ROOT WWW GAME: exports ROOT into WWW and serves it with nginx on a free
# loopback port, found by asking for GAME's listing; sets $nginx (host:port) and $nginx_pid.
# Expects $bin and $work.
start_exported_nginx() {
  local root="$1" www="$2" game_name="$3" port _
  nginx=""
  chmod -R a+rX "$work"  # nginx's workers may run as another user
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    "$bin/update-server" export --root "$root" --out "$www" --listen "127.0.0.1:$port" >"$work/export.out"
    chmod -R a+rX "$www"
    nginx -p "$www" -c "$www/nginx.conf" -g "daemon off;" 2>>"$work/nginx.err" &
    nginx_pid=$!
    for _ in $(seq 50); do
      if curl -sf -o /dev/null "http://127.0.0.1:$port/web/update.php?game=$game_name&platform=Linux"; then
        nginx="127.0.0.1:$port"
        return 0
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  done
  echo "nginx did not start: $(tail -n 3 "$work/nginx.err")" >&2
  return 1
}
