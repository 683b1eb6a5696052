#!/usr/bin/env bash
# Sets up a fresh Debian machine (as root), builds all three trees and runs every test this
# machine can run: the Linux suites natively, the 64-bit Windows suites under 64-bit Wine, and
# the 32-bit Windows suites under 32-bit Wine unless the machine cannot execute 32-bit programs
# (then they are named as not run; KESTRUNE_REQUIRE_WIN32=1 makes that a failure). GUI tests run
# in a private Xvfb display.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
bash scripts/build.sh || exit 1

verdict=$(bash scripts/probe-32bit.sh)
case $? in
  0) run32=1 ;;
  1) run32=0 ;;
  *) run32=1; verdict="$verdict (the 32-bit suites run anyway)" ;;
esac
echo "== Executes 32-bit programs: $verdict"

source scripts/xvfb.sh
source scripts/wine-env.sh
wine_started=()
finish() {
  for arch in "${wine_started[@]}"; do kestrune_wine_stop "$arch"; done
  [ -n "${KESTRUNE_XVFB_PID:-}" ] && kill "$KESTRUNE_XVFB_PID" 2>/dev/null
  true
}
trap finish EXIT

status=0
passed=0
failed=0
# suite TITLE CTEST-ARGS...: runs one ctest invocation and adds its counts to the summary.
suite() {
  local title=$1 log started
  shift
  log=$(mktemp)
  started=$SECONDS
  echo "== $title"
  ctest "$@" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  # "100% tests passed, 0 tests failed out of 25"
  local counts
  counts=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' "$log" | tail -n 1)
  if [ -n "$counts" ]; then
    set -- $counts
    failed=$((failed + $1))
    passed=$((passed + $2 - $1))
  elif ! grep -q "No tests were found" "$log"; then
    status=1
  fi
  echo "   ($title: $((SECONDS - started)) s)"
  rm -f "$log"
}

for arch in win64 $([ "$run32" = 1 ] && echo win32); do
  if kestrune_wine_start "$arch"; then
    wine_started+=("$arch")
  else
    echo "Wine ($arch) could not be started; its suites will fail" >&2
    status=1
  fi
done

if [ "$run32" = 1 ]; then
  suite "Linux build, with the Linux-side drivers of both Windows builds" --preset linux -j 2
  suite "Windows 64-bit build (Wine)" --preset windows64 -j 2
  suite "Windows 32-bit build (Wine)" --preset windows -j 2
else
  suite "Linux build, with the Linux-side drivers of the 64-bit Windows build" --preset linux -j 2 -LE wine32
  suite "Windows 64-bit build (Wine)" --preset windows64 -j 2
  names() { ctest "$@" -N 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: *//p' | tr '\n' ' '; }
  win32_suites=$(names --preset windows)
  linux_side=$(names --preset linux -L wine32)
  echo "NOT RUN (this machine cannot execute 32-bit programs): the 32-bit build's suites" \
       "(${win32_suites% }) and its Linux-side drivers (${linux_side% })"
  if [ "${KESTRUNE_REQUIRE_WIN32:-0}" = 1 ]; then
    echo "KESTRUNE_REQUIRE_WIN32=1: the 32-bit suites were required" >&2
    status=1
  fi
fi

echo "Total: $passed passed, $failed failed"
exit $status
