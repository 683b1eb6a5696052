#!/usr/bin/env bash
# The systemd unit of update-server, without a running systemd: it verifies (alone and with the
# documented signing drop-in), its exposure stays at 2.5 or lower, the capabilities it grants are
# enough to listen on a port below 1024 as an unprivileged user, and every system call the server
# makes while it serves, signs and reloads passes the unit's system call filter.
# Usage: service_unit_test.sh UNIT_FILE UPDATE_SERVER
set -uo pipefail
unit_file=$1 program=$2
unit=$(basename "$unit_file")
work=$(mktemp -d)
chmod 755 "$work"
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# A small published tree, readable by everyone.
mkdir -p "$work/root/Alpha/Linux/base"
printf 'game=Alpha\ngame_exe=alpha\n' >"$work/root/Alpha/Linux/base/Settings.dat"
head -c 200000 /dev/urandom >"$work/root/Alpha/Linux/base/Updater"
chmod -R a+rX "$work/root"

# start_server OUTPUT COMMAND...: runs it in the background until it says where it listens
# (or ends); sets $server_pid and $port.
start_server() {
  local output=$1
  shift
  : >"$output"
  "$@" >"$output" 2>&1 &
  server_pid=$!
  port=""
  while kill -0 "$server_pid" 2>/dev/null; do
    port=$(sed -n 's|^listening on http://.*:\([0-9]*\)$|\1|p' "$output")
    [ -z "$port" ] || return 0
    sleep 0.1
  done
  wait "$server_pid"
  server_pid=""
  return 1
}
stop_server() {
  kill -TERM "$server_pid" 2>/dev/null
  wait "$server_pid"
  server_pid=""
}

echo "== systemd-analyze verify"
# The unit as installed, but for the program's path; then with the signing drop-in's lines.
mkdir -p "$work/plain" "$work/signing"
sed "s|/usr/bin/update-server|$program|" "$unit_file" >"$work/plain/$unit"
sed -e "s|/usr/bin/update-server|$program|" \
    -e 's|^\[Service\]$|[Service]\nLoadCredential=signing-key:/etc/credstore/alpha.key\nLoadCredential=signing-key.release:/etc/credstore/alpha.key.release|' \
    "$unit_file" >"$work/signing/$unit"
for variant in plain signing; do
  output=$(systemd-analyze verify --man=no "$work/$variant/$unit" 2>&1) || fail "$variant: systemd-analyze verify failed"
  [ -z "$output" ] || fail "$variant: systemd-analyze verify says: $output"
done

echo "== systemd-analyze security"
systemd-analyze security --offline=yes "$unit_file" >"$work/security.txt" 2>&1
exposure=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "$work/security.txt")
grep -E '✗|Overall' "$work/security.txt"
if [ -z "$exposure" ]; then
  cat "$work/security.txt"
  fail "no exposure level"
elif ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }'; then
  fail "exposure $exposure is above 2.5"
fi

echo "== a port below 1024 with the unit's capabilities alone"
# As the service's unprivileged user would run: no new privileges, the unit's bounding set and
# ambient capabilities (setpriv), and only the state folder writable.
caps=$(sed -n 's/^AmbientCapabilities=//p' "$unit_file" | tr 'A-Z' 'a-z' | sed 's/\bcap_/+/g; s/ /,/g')
bounding=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit_file" | tr 'A-Z' 'a-z' | sed 's/\bcap_/+/g; s/ /,/g')
mkdir -p "$work/state"
chown 65534:65534 "$work/state"
as_service=(env STATE_DIRECTORY="$work/state" setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs
            --bounding-set="-all,$bounding")
listened=""
for attempt in 1 2 3 4 5; do
  low=$((600 + RANDOM % 400))
  if start_server "$work/low.txt" "${as_service[@]}" --inh-caps="$caps" --ambient-caps="$caps" \
       "$program" --root "$work/root" --listen "127.0.0.1:$low" --quiet; then
    listened=$low
    stop_server
    break
  fi
  grep -q 'in use' "$work/low.txt" || break
done
[ -n "$listened" ] || fail "could not listen below 1024 with $caps: $(cat "$work/low.txt")"
# The check can tell: without the capabilities, the same is refused.
if start_server "$work/refused.txt" "${as_service[@]}" "$program" --root "$work/root" --listen "127.0.0.1:${listened:-80}" --quiet; then
  stop_server
  fail "listened below 1024 without the capabilities"
fi
echo "listened on ${listened:-nothing} with $caps"

echo "== the system call filter"
if ! command -v strace >/dev/null; then
  fail "strace is not installed (scripts/setup.sh)"
  exit 1
fi
# Serving as the service does: key from the credentials folder, state in its folder, a signed
# listing (which raises the counter), a file, a reload, then SIGTERM.
mkdir -p "$work/credentials" "$work/state2"
"$program" keygen --out "$work/credentials/signing-key" >/dev/null 2>&1
if start_server "$work/traced.txt" env CREDENTIALS_DIRECTORY="$work/credentials" STATE_DIRECTORY="$work/state2" \
     strace -f -qq -o "$work/trace.txt" "$program" --root "$work/root" --listen 127.0.0.1:0; then
  base="http://127.0.0.1:$port/web/update.php?game=Alpha&platform=Linux"
  [[ "$(curl -sS --fail "$base&listing=2")" == signature:* ]] || fail "the listing is not signed"
  curl -sS --fail -o /dev/null "$base&get=1&dir=base&filename=Updater" || fail "no file"
  curl -sS --fail -o /dev/null "$base" || fail "no listing"
  server=$(pgrep -P "$server_pid" -x update-server || echo "$server_pid")
  kill -HUP "$server"
  curl -sS --fail -o /dev/null "$base&listing=2" || fail "no listing after SIGHUP"
  kill -TERM "$server"
  wait "$server_pid"
  server_pid=""
else
  fail "update-server did not start under strace: $(cat "$work/traced.txt")"
fi
[ -f "$work/state2/signing-key.release" ] || fail "no release counter in the state folder"
sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p; s/^[0-9]+ +<\.\.\. ([a-z0-9_]+) resumed>.*/\1/p' "$work/trace.txt" |
  sort -u >"$work/calls.txt"
# The unit's filter: the union of its allow-lists, less every deny-list (~), groups expanded.
python3 - "$unit_file" "$work/calls.txt" <<'PYTHON' || failed=1
import subprocess
import sys

groups, current = {}, None
for line in subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True).stdout.splitlines():
    word = line.strip()
    if not word or word.startswith("#"):
        continue
    if not line.startswith(" ") and word.startswith("@"):
        current = groups.setdefault(word, [])
    elif current is not None:
        current.append(word)


def expand(name):
    if not name.startswith("@"):
        return {name}
    return set().union(*(expand(member) for member in groups[name]))


allowed, denied = set(), set()
for line in open(sys.argv[1]):
    if line.startswith("SystemCallFilter="):
        value = line.split("=", 1)[1].strip()
        target = denied if value.startswith("~") else allowed
        for name in value.lstrip("~").split():
            target |= expand(name)
calls = set(open(sys.argv[2]).read().split())
blocked = sorted(calls - (allowed - denied))
print(f"{len(calls)} system calls, all allowed" if not blocked else f"FAIL: the filter refuses {' '.join(blocked)}")
sys.exit(1 if blocked or not calls or not allowed else 0)
PYTHON
exit "$failed"
