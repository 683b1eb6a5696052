#!/usr/bin/env bash
# The programs of a build's bin/ are stripped: no debug sections and no symbol table. A debugger
# still finds their functions and source lines through the debug link to NAME.debug beside them,
# in the program and, for update-server, in the core file of a process stopped inside it.
# Usage: stripped_programs_test.sh OBJDUMP OBJCOPY PROGRAM:FUNCTION...
# (No `| grep -q`: under pipefail, the writer it cuts off fails the pipe.)
set -uo pipefail
objdump=$1 objcopy=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

for entry in "$@"; do
  program=${entry%%:*} function=${entry#*:}
  name=$(basename "$program")
  echo "== $name"
  if ! sections=$("$objdump" -h "$program"); then
    fail "$name: cannot be read"
    continue
  fi
  if grep -q ' \.debug_' <<<"$sections"; then fail "$name: carries debug sections"; fi
  if "$objdump" -t "$program" | awk '/SYMBOL TABLE:/ { table = 1; next } table && NF && !/no symbols/ { found = 1 }
                                     END { exit !found }'; then
    fail "$name: carries a symbol table"
  fi
  # The link is the file's name, a NUL, padding and a checksum.
  rm -f "$work/link"
  "$objcopy" --dump-section .gnu_debuglink="$work/link" "$program" "$work/copy" 2>/dev/null
  link=$(tr '\0' '\n' <"$work/link" 2>/dev/null | sed -n 1p)
  [ "$link" = "$name.debug" ] || fail "$name: its debug link names \"$link\", not $name.debug"
  "$objdump" -h "$program.debug" 2>/dev/null | grep ' \.debug_info' >/dev/null || fail "$name.debug: holds no debug information"
  found=$(gdb -batch -nx -ex "info line $function" "$program" 2>&1)
  grep -q '^Line [0-9]* of "' <<<"$found" || fail "$name: the debugger does not find $function: $found"
  echo "$found"

  # A crash report: the core of a process stopped in the middle of its work, read afterwards.
  if [ "$name" = update-server ]; then
    mkdir -p "$work/root"
    gdb -batch -nx -ex 'break LoadKeyFile' -ex run -ex "generate-core-file $work/core" -ex kill \
        --args "$program" sign --root "$work/root" --signing-key "$work/none" >"$work/live.txt" 2>&1
    trace=$(gdb -batch -nx -ex bt "$program" "$work/core" 2>&1)
    if ! grep -q 'LoadKeyFile (.*signing_key\.cpp:[0-9]' <<<"$trace" ||
       ! grep -q 'main (.*main\.cpp:[0-9]' <<<"$trace"; then
      fail "$name: the core's backtrace lacks functions or lines:"
      cat "$work/live.txt"
    fi
    echo "$trace"
  fi
done
exit "$failed"
