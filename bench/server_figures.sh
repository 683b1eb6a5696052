#!/usr/bin/env bash
# The publisher's side: update-server against nginx serving the same bytes as static files, both
# measured with wrk (2 threads, 64 connections, $duration each, loopback):
#   server_listing_ratio  listing requests per second, update-server / nginx
#   server_file_ratio     throughput of the 64 MiB archive, update-server / nginx
#   server_slow_attack_answered / nginx_slow_attack_answered
#                         share of a player's listing requests answered within 1 s while 1000
#                         connections from another address trickle header bytes (goal >= 0.95)
#   server_flood_answered share of a player's listing requests, once a second with a 5 s time-out
#                         for 20 s (KESTRUNE_BENCH_ATTACK_SECONDS), answered within 5 s while 64
#                         connections from each of 16 addresses of another /24 (127.0.1.2 to
#                         127.0.1.17) ask for a 3 MiB file and barely read it (goal >= 0.9)
#   server_slow_header_answered   the same share under the slow-header attack (goal >= 0.9)
#   server_cold_listing_ratio   first listing of the 1 GiB game after a start without kept
#                         digests, against one md5sum pass over its files (lower is better)
#   server_restart_listing_s    the same after a restart that finds its digests kept
# Each side is the median of $runs runs; the two alternate so that both see the same load.
# Usage: server_figures.sh BIN_FOLDER WORK_FOLDER SERVER(host:port)
set -euo pipefail
bin="$1" work="$2" server="$3"
runs="${KESTRUNE_BENCH_SERVER_RUNS:-3}"
duration="${KESTRUNE_BENCH_WRK_SECONDS:-10}s"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

# nginx as an ordinary static server: the Debian defaults that matter (worker per core, sendfile,
# tcp_nopush, keep-alive), no access log, everything else in the temp folder.
www="$work/nginx/www"
mkdir -p "$www/data"
cp "$work/listing.txt" "$www/listing.txt"
ln "$work/pub/$game/Linux/data/archive.pak" "$www/data/archive.pak" 2>/dev/null ||
  cp "$work/pub/$game/Linux/data/archive.pak" "$www/data/archive.pak"
chmod -R a+rX "$work"  # nginx's workers may run as another user

nginx_pid=""
stop_nginx() { [ -z "$nginx_pid" ] || { kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; nginx_pid=""; } || true; }
trap stop_nginx EXIT
trap 'exit 130' INT TERM

start_nginx() {
  local port attempt _
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  default_type text/plain;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $www;
  }
}
EOF
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx/error.log" &
    nginx_pid=$!
    for _ in $(seq 50); do
      if curl -s -o /dev/null --fail "http://127.0.0.1:$port/listing.txt"; then
        nginx="127.0.0.1:$port"
        return 0
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_nginx
  done
  echo "nginx did not start: $(tail -n 3 "$work/nginx/error.log")" >&2
  return 1
}

# wrk_once URL: prints "<requests/s> <MiB/s>"; fails on an empty run or any answer that is not 2xx.
wrk_once() {
  local out requests bytes seconds errors non2xx
  out=$(wrk -t2 -c64 -d"$duration" --timeout 30s -s "$here/wrk_summary.lua" "$1" | grep '^requests ')
  read -r _ requests _ bytes _ seconds _ errors _ non2xx <<<"$out"
  if [ "$requests" -eq 0 ] || [ "$non2xx" -ne 0 ]; then
    echo "wrk: $1 answered $requests requests, $non2xx not 2xx" >&2
    return 1
  fi
  [ "$errors" -eq 0 ] || echo "  (wrk: $errors socket errors on $1)" >&2
  echo "$(calc "$requests / $seconds") $(calc "$bytes / $seconds / 1048576")"
}

start_nginx
# Both servers must hand out the same bytes, or the comparison means nothing.
cmp -s <(curl -s "$(listing_url)") <(curl -s "http://$nginx/listing.txt") ||
  { echo "nginx's listing differs from update-server's" >&2; exit 1; }

ours_list=() theirs_list=() ours_file=() theirs_file=()
for ((run = 0; run < runs; run++)); do
  r=$(wrk_once "$(listing_url)")
  ours_list+=("${r% *}")
  r=$(wrk_once "http://$nginx/listing.txt")
  theirs_list+=("${r% *}")
done
for ((run = 0; run < runs; run++)); do
  r=$(wrk_once "$(file_url data archive.pak)")
  ours_file+=("${r#* }")
  r=$(wrk_once "http://$nginx/data/archive.pak")
  theirs_file+=("${r#* }")
done
# The slow-header attack, on each server in turn.
attack_seconds="${KESTRUNE_BENCH_ATTACK_SECONDS:-20}"
ours_attack=$(python3 "$here/slow_clients.py" slow "$(listing_url)" 1000 10 "$attack_seconds")
theirs_attack=$(python3 "$here/slow_clients.py" slow "http://$nginx/listing.txt" 1000 10 "$attack_seconds")
stop_nginx
# The flood, and the slow-header attack again, with a player's own patience: one try a second,
# 5 s each.
flood=$(python3 "$here/slow_clients.py" flood "$(listing_url)" "$(file_url data maps/m05.map)" 16 64 "$attack_seconds" 5 1)
slow_header=$(python3 "$here/slow_clients.py" slow "$(listing_url)" 1000 10 "$attack_seconds" 5 1)

# First answer after a start on the 1 GiB tree: without kept digests, then with them.
first_listing() {
  local digests="$1" out="$work/first.out" started port answer=""
  rm -f "$out"
  started=$(date +%s.%N)
  "$bin/update-server" --root "$work/pub" --listen 127.0.0.1:0 --quiet --digests "$digests" >"$out" 2>/dev/null &
  local pid=$!
  for _ in $(seq 200); do grep -q "listening on" "$out" 2>/dev/null && break; sleep 0.05; done
  port=$(sed -n 's|listening on http://127.0.0.1:||p' "$out")
  curl -s --fail -o /dev/null --max-time 120 "http://127.0.0.1:$port/web/update.php?game=$game&platform=Linux" &&
    answer=$(calc "$(date +%s.%N) - $started")
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$answer"
}
rm -f "$work/first.digests"
cold=$(first_listing "$work/first.digests")
restart=$(first_listing "$work/first.digests")
md5_started=$(date +%s.%N)
find "$work/pub/$game/Linux" -type f -exec md5sum {} + >/dev/null
md5_time=$(calc "$(date +%s.%N) - $md5_started")

ol=$(median "${ours_list[@]}") tl=$(median "${theirs_list[@]}")
of=$(median "${ours_file[@]}") tf=$(median "${theirs_file[@]}")
echo "wrk -t2 -c64 -d$duration on loopback, median of $runs runs"
printf '  listing (%d bytes)  update-server %10.0f req/s   nginx %10.0f req/s\n' \
  "$(stat -c %s "$www/listing.txt")" "$ol" "$tl"
printf '  64 MiB file         update-server %10.1f MiB/s   nginx %10.1f MiB/s\n' "$of" "$tf"
echo "server_listing_ratio $(calc "$ol / $tl") x"
echo "server_file_ratio $(calc "$of / $tf") x"
printf '  slow-header attack  update-server %s of %s answered in 1 s   nginx %s of %s\n' \
  "$(echo "$ours_attack" | cut -d' ' -f2)" "$(echo "$ours_attack" | cut -d' ' -f3)" \
  "$(echo "$theirs_attack" | cut -d' ' -f2)" "$(echo "$theirs_attack" | cut -d' ' -f3)"
printf '  flood of 1024 slow readers  %s of %s answered in 5 s; slow-header attack %s of %s\n' \
  "$(echo "$flood" | cut -d' ' -f2)" "$(echo "$flood" | cut -d' ' -f3)" \
  "$(echo "$slow_header" | cut -d' ' -f2)" "$(echo "$slow_header" | cut -d' ' -f3)"
printf '  first listing of 1 GiB: cold %ss, after a restart %ss; md5sum of the files %ss\n' "$cold" "$restart" "$md5_time"
echo "server_slow_attack_answered ${ours_attack%% *} share"
echo "nginx_slow_attack_answered ${theirs_attack%% *} share"
echo "server_flood_answered ${flood%% *} share"
echo "server_slow_header_answered ${slow_header%% *} share"
echo "server_cold_listing_ratio $(calc "$cold / $md5_time") x"
echo "server_restart_listing_s $restart s"
