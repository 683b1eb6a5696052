#!/usr/bin/env bash
# Starts the real update-server (Linux build, from KESTRUNE_HOST_BIN or KESTRUNE_BIN) and the
# scripted peer on loopback, names them in the environment and runs the given test command, which
# may be a Windows program under scripts/wine-run.sh. Both servers are stopped on the way out.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
host_bin="${KESTRUNE_HOST_BIN:-${KESTRUNE_BIN:-}}"
server="$host_bin/update-server"
if [ ! -x "$server" ]; then
  echo "run_with_servers: no update-server at '$server' (build the Linux tree first)" >&2
  exit 1
fi

work="$(mktemp -d)"
server_pid=""
peer_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The content the tests download: the same files for both platform names.
root="$work/root"
for platform in WinXP Win64 Linux; do
  dir="$root/kestrune-test/$platform/data"
  mkdir -p "$dir"
  printf 'hello from the update server\n' >"$dir/small.txt"
  : >"$dir/empty.bin"
  python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 13 + 5) % 256 for i in range(25000)))' >"$dir/exact.bin"
  python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 31 + 1) % 256 for i in range(300000)))' >"$dir/blob.bin"
done

# Starts a server and waits for its "listening on http://ADDR" line.
wait_for_line() {  # file pattern
  for _ in $(seq 1 100); do
    if grep -q "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "run_with_servers: no '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}

"$server" --root "$root" --listen 127.0.0.1:0 --digests "$work/digests" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
python3 "$here/peer.py" --lifetime 900 >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!
wait_for_line "$work/server.out" "listening on http://" || { cat "$work/server.err" >&2; exit 1; }
wait_for_line "$work/peer.out" "^unanswered "

KESTRUNE_TEST_SERVER="$(sed -n 's#.*listening on http://\([^ ]*\).*#\1#p' "$work/server.out" | head -n1)"
KESTRUNE_TEST_PEER="$(sed -n 's#.*listening on http://\([^ ]*\).*#\1#p' "$work/peer.out" | head -n1)"
KESTRUNE_TEST_REFUSED="$(sed -n 's#^refused \(.*\)#\1#p' "$work/peer.out" | head -n1)"
KESTRUNE_TEST_UNANSWERED="$(sed -n 's#^unanswered \(.*\)#\1#p' "$work/peer.out" | head -n1)"
KESTRUNE_TEST_SERVER_ROOT="$root"
KESTRUNE_TEST_BIG="${KESTRUNE_TEST_BIG:-0}"  # the 2 GiB download, Linux only
case "${1:-}" in
  *wine-run.sh)
    # The Windows program sees the folder through Wine's drive mapping.
    KESTRUNE_TEST_SERVER_ROOT="$("$1" --winepath "$2" "$root")"
    if [ -z "$KESTRUNE_TEST_SERVER_ROOT" ]; then
      echo "run_with_servers: Wine could not map $root for $2" >&2
      exit 1
    fi
    KESTRUNE_TEST_BIG=0
    ;;
esac
export KESTRUNE_TEST_SERVER KESTRUNE_TEST_PEER KESTRUNE_TEST_REFUSED KESTRUNE_TEST_UNANSWERED KESTRUNE_TEST_SERVER_ROOT KESTRUNE_TEST_BIG
# Proxies of the calling environment must not catch loopback test traffic.
export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"

"$@"
