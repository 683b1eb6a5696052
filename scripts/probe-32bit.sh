#!/usr/bin/env bash
# Tells whether this machine executes 32-bit x86 programs: some kernels are built without it, or
# run where it is not allowed, and then 32-bit Wine cannot start at all. It runs a 96-byte static
# i386 program that exits with 42.
# Prints "yes", "no" or "cannot tell: ..." and exits 0, 1 or 2. KESTRUNE_SKIP_WIN32=1 answers "no"
# without asking, for a quicker run of the 64-bit suites alone.
set -uo pipefail
if [ "${KESTRUNE_SKIP_WIN32:-0}" = 1 ]; then
  echo "no (KESTRUNE_SKIP_WIN32=1)"
  exit 1
fi
exec python3 - "$@" <<'PY'
import errno, os, struct, subprocess, sys, tempfile

base = 0x08048000
code = bytes.fromhex("b801000000" "bb2a000000" "cd80")  # exit(42) through int 0x80
header = (b"\x7fELF" + bytes([1, 1, 1, 0]) + bytes(8)
          + struct.pack("<HHIIIIIHHHHHH", 2, 3, 1, base + 84, 52, 0, 0, 52, 32, 1, 0, 0, 0))
size = 84 + len(code)
program = header + struct.pack("<IIIIIIII", 1, 0, base, base, size, size, 5, 0x1000) + code

answer = None
folders = [os.environ.get("TMPDIR", "/tmp"), os.path.dirname(os.path.abspath(sys.argv[0])), os.getcwd()]
for folder in folders:
    try:
        fd, path = tempfile.mkstemp(prefix="probe32-", dir=folder)
    except OSError:
        continue
    try:
        os.write(fd, program)
        os.close(fd)
        os.chmod(path, 0o700)
        code = subprocess.run([path], timeout=10).returncode
        answer = ("yes", 0) if code == 42 else ("cannot tell: the probe exited with %d" % code, 2)
    except OSError as e:
        if e.errno == errno.ENOEXEC:
            answer = ("no: Exec format error", 1)
        else:
            answer = ("cannot tell: %s in %s" % (e.strerror, folder), 2)
    except subprocess.TimeoutExpired:
        answer = ("cannot tell: the probe did not end", 2)
    finally:
        try:
            os.unlink(path)
        except OSError:
            pass
    if answer[1] != 2:
        break
if answer is None:
    answer = ("cannot tell: no folder to write the probe in", 2)
print(answer[0])
sys.exit(answer[1])
PY
