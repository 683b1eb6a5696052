#!/usr/bin/env bash
# A listing of 100,000 files, read by the Updater from the real update-server; run by bench/run.sh
# (group "listing") with its own update-server and game:
#   listing_100k_rss_mib   the Updater's (terminal front end) peak memory over a run that reads the
#                          100,000-file listing and finds every file current (each one digested)
#   listing_100k_noop_s    the same run again with the digest record in place (seconds)
#   pack_100k_install_rss_mib  the Updater's peak memory over a first install of those files out
#                          of a pack that nginx serves by multi-range replies (needs nginx)
#   pack_100k_install_s    that install's time (seconds)
# Usage: listing_figures.sh BIN_FOLDER BENCH_BIN_FOLDER WORK_FOLDER
# Environment (defaults): KESTRUNE_BENCH_LISTING_FILES (100000).
set -euo pipefail
bin="$1" bench_bin="$2"
work="$3/listing"
here="$(cd "$(dirname "$0")" && pwd)"
files="${KESTRUNE_BENCH_LISTING_FILES:-100000}"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
measure="$bench_bin/bench_measure"
game=Many

server_pid="" nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true  # it may still be writing its digests beside the tree
  fi
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"

SECONDS=0
pub="$work/pub/$game/Linux"
mkdir -p "$pub/base"
cp "$bin/Updater" "$pub/base/Updater"
printf 'game=%s\ngame_exe=Game\n' "$game" >"$pub/base/Settings.dat"
printf '#!/bin/sh\nexit 0\n' >"$pub/base/Game"
# Small files, 1,000 to a folder, names as long as a real game's ("textures/s012/f01234.bin").
python3 - "$pub/data/textures" "$((files - 3))" <<'EOF'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    path = os.path.join(folder, "s%03d" % (i // 1000), "f%05d.bin" % i)
    if i % 1000 == 0:
        os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"%016d" % i)
EOF
echo "generated $files files in $SECONDS s"
start_update_server 600
curl -sS --fail "$(listing_url)&listing=2" -o "$work/listing.txt"
listed=$(grep -vc '^dir:' "$work/listing.txt")
echo "listing: $(wc -c <"$work/listing.txt") bytes, $listed files, served after $SECONDS s"

# The player has every file, current: the run reads the whole listing and digests each file.
player="$work/player"
mkdir -p "$player"
cp -a "$pub/base/." "$pub/data/." "$player/"
run_updater_in "$player" "$server"
first_seconds=$seconds first_rss=$rss
run_updater_in "$player" "$server"
echo "first run (digests every file): $first_seconds s, peak $(calc "$first_rss / 1024") MiB"
echo "with the digest record:         $seconds s, peak $(calc "$rss / 1024") MiB"
echo "listing_100k_noop_s $seconds s"
echo "listing_100k_rss_mib $(calc "$first_rss / 1024") MiB"

# A first install of the same game out of a pack: nginx serves the open-form listing (the extended
# one with each file's pack offset and a pack line) and the pack as a static file, which it
# answers by multi-range replies. The player has only its Updater and settings.
if ! command -v nginx >/dev/null; then
  echo "nginx is not installed: no pack install figure"
  exit 0
fi
site="$work/site"
mkdir -p "$site/www"
python3 - "$work/listing.txt" "$pub" "$site/www" <<'EOF2'
import os, sys
listing, pub, www = sys.argv[1:]
threshold = 1 << 20
lines, offset, folder = [], 0, None
with open(os.path.join(www, "pack.bin"), "wb") as pack:
    for line in open(listing, encoding="latin-1").read().splitlines():
        if line.lower().startswith("dir:"):
            folder = line[4:].split(",")[0]
        elif folder is not None and line:
            name = line.split(",")[0]
            with open(os.path.join(pub, folder, name), "rb") as f:
                data = f.read()
            if len(data) < threshold:
                line += ",pack=%d" % offset
                pack.write(data)
                offset += len(data)
        lines.append(line)
with open(os.path.join(www, "listing.txt"), "w", encoding="latin-1") as out:
    out.write("pack:bench-100k,%d\n" % offset + "\n".join(lines) + "\n")
EOF2
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
temps=""
for kind in client_body proxy fastcgi uwsgi scgi; do temps+="  ${kind}_temp_path $site/$kind;"$'\n'; done
cat >"$site/nginx.conf" <<EOF2
daemon off;
master_process off;
pid $site/nginx.pid;
error_log stderr warn;
events { worker_connections 64; }
http {
  access_log off;
$temps  server {
    listen 127.0.0.1:$port;
    root $site/www;
    location = /web/update.php {
      if (\$arg_get = pack) { rewrite ^ /pack.bin last; }
      rewrite ^ /listing.txt last;
    }
  }
}
EOF2
nginx -p "$site" -c "$site/nginx.conf" 2>"$work/nginx.err" &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/web/update.php" && break; sleep 0.1; done
fresh="$work/fresh"
mkdir -p "$fresh"
cp "$pub/base/Updater" "$pub/base/Settings.dat" "$fresh/"
run_updater_in "$fresh" "127.0.0.1:$port" "$work/pack.log"
kill "$nginx_pid" 2>/dev/null || true
wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""
installed=$(find "$fresh/textures" -type f | wc -l)
[ "$installed" -eq "$((files - 3))" ] || { echo "the pack install left $installed of $((files - 3)) files" >&2; exit 1; }
echo "first install out of the pack ($(stat -c %s "$site/www/pack.bin") bytes): $seconds s, peak $(calc "$rss / 1024") MiB"
echo "pack_100k_install_s $seconds s"
echo "pack_100k_install_rss_mib $(calc "$rss / 1024") MiB"
