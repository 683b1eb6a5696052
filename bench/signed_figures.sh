#!/usr/bin/env bash
# What signed releases cost the player, on the bench game, run by bench/run.sh (group "client")
# after it has started update-server on the game:
#   signed_install_ratio  first install from update-server --signing-key with the key in the
#                         player's Settings.dat / the same install unsigned (time; goal: 1 within noise)
#   sha256_install_share  SHA-256 of every byte of the game at libgcrypt's speed / the unsigned
#                         install's time: what checking each download's SHA-256 may add at most
# Usage: signed_figures.sh BIN_FOLDER BENCH_BIN_FOLDER WORK_FOLDER SERVER(host:port)
set -euo pipefail
bin="$1" bench_bin="$2" work="$3" server="$4"
runs="${KESTRUNE_BENCH_RUNS:-5}"
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
measure="$bench_bin/bench_measure"

signed_pid=""
cleanup() { [ -z "$signed_pid" ] || kill "$signed_pid" 2>/dev/null || true; }
trap cleanup EXIT

"$bin/update-server" keygen --out "$work/bench.key" >"$work/key.line"
"$bin/update-server" --root "$work/pub" --listen 127.0.0.1:0 --quiet --signing-key "$work/bench.key" \
  --digests "$work/signed.digests" >"$work/signed.out" 2>"$work/signed.err" &
signed_pid=$!
for _ in $(seq 600); do grep -q "listening on" "$work/signed.out" 2>/dev/null && break; sleep 0.1; done
signed=$(sed -n 's|listening on http://||p' "$work/signed.out")
[ -n "$signed" ] || { echo "update-server --signing-key did not start: $(cat "$work/signed.err")" >&2; exit 1; }
# The signed server digests every file once before anything is timed.
curl -sS --fail "http://$signed/web/update.php?game=$game&platform=Linux&listing=2" -o "$work/signed.txt"
head -c 10 "$work/signed.txt" | grep -q '^signature:' || { echo "the listing is not signed" >&2; exit 1; }

player="$work/signed-player"
install() {  # SERVER KEYED(0/1)
  make_player "$player"
  [ "$2" = 0 ] || cat "$work/key.line" >>"$player/Settings.dat"
  sync
  run_updater_in "$player" "$1" "$work/signed-updater.log"
  [ "$2" = 0 ] || [ -f "$player/release.dat" ] || { echo "no release recorded" >&2; exit 1; }
}
plain=() keyed=()
for ((run = 0; run < runs; run++)); do
  install "$server" 0
  plain+=("$seconds")
  install "$signed" 1
  keyed+=("$seconds")
done
rm -rf "$player"
p=$(median "${plain[@]}") k=$(median "${keyed[@]}")
size_mib=$(du -sm --apparent-size "$work/pub" | cut -f1)
sha=$("$bench_bin/crypto_bench" | sed -n 's/^SHA-256 (libgcrypt) *\([0-9.]*\) MiB\/s/\1/p')
echo "first install, median of $runs: unsigned $p s, signed and checked $k s"
echo "SHA-256 of the game's $size_mib MiB at $sha MiB/s: $(calc "$size_mib / $sha") s"
echo "sha256_install_share $(calc "($size_mib / $sha) / $p") x"
echo "signed_install_ratio $(calc "$k / $p") x"
