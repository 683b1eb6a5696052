#!/usr/bin/env bash
# Builds the Debian packages of update-server from this build tree with CPack, as
# scripts/package.sh does, and holds them to what a publisher installs: lintian without errors or
# warnings, a stripped program whose debug information is in the -dbgsym package, a manual page
# for every option, and maintainer scripts that, run by dpkg into a private root folder (never
# this machine's), take over from the old update-server package, leave the service disabled,
# disable it on removal and delete its state only on purge.
# Usage: debian_package_test.sh BUILD_FOLDER SOURCE_FOLDER
# (No `| grep -q` or `| head`: under pipefail, the writer they cut off fails the pipe.)
set -uo pipefail
build=$1 source=$2
package=kestrune-update-server
unit=$package.service
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

echo "== cpack"
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.txt" 2>&1; then
  cat "$work/cpack.txt"
  fail "cpack failed"
  exit 1
fi
deb=$(ls "$work"/out/${package}_*.deb)
dbgsym=$(ls "$work"/out/${package}-dbgsym_*.deb)
[ -f "$deb" ] && [ -f "$dbgsym" ] || { fail "expected $package and $package-dbgsym, got: $(ls "$work/out")"; exit 1; }

echo "== control"
members=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$deb" Package)" = "$package" ] || fail "package name: $(field "$deb" Package)"
[ "$(field "$deb" Conflicts)" = update-server ] || fail "Conflicts: $(field "$deb" Conflicts)"
[ "$(field "$deb" Replaces)" = update-server ] || fail "Replaces: $(field "$deb" Replaces)"
version=$(field "$deb" Version)
[ "$(field "$dbgsym" Depends)" = "$package (= $version)" ] || fail "dbgsym Depends: $(field "$dbgsym" Depends)"
grep -qx ' Description: publishes games to the Kestrune updater' <<<"$members" ||
  fail "synopsis: $(field "$deb" Description | sed -n 1p)"
[ "$(field "$deb" Description | wc -l)" -gt 3 ] || fail "no extended description"
for script in preinst postinst prerm postrm conffiles; do
  grep -q " $script" <<<"$members" || fail "no $script"
done
grep -E '^ (Package|Version|Depends|Conflicts|Replaces|Section):' <<<"$members"

echo "== contents"
dpkg-deb -x "$deb" "$work/files"
for file in usr/bin/update-server etc/default/$package lib/systemd/system/$unit \
            usr/share/man/man1/update-server.1.gz usr/share/doc/$package/copyright usr/share/doc/$package/changelog.gz; do
  [ -f "$work/files/$file" ] || [ -f "$work/files/usr/$file" ] || fail "$package lacks $file"
done
[ "$(dpkg-deb -c "$deb" | grep -c '\.debug')" = 0 ] || fail "$package carries debug files"
if objdump -h "$work/files/usr/bin/update-server" | grep ' \.debug_' >/dev/null; then fail "usr/bin/update-server is not stripped"; fi
# Both installed in one root: the debugger finds the debug information through the program's link.
dpkg-deb -x "$dbgsym" "$work/files"
found=$(gdb -batch -nx -iex "set sysroot $work/files" -iex "set debug-file-directory $work/files/usr/lib/debug" \
            -ex 'info line main' "$work/files/usr/bin/update-server" 2>&1)
grep -q '^Line [0-9]* of ".*server/main\.cpp"' <<<"$found" ||
  fail "the debugger does not find main through the -dbgsym package: $found"
latest=$(zcat "$work/files/usr/share/doc/$package/changelog.gz" | sed -n 1p)
[[ "$latest" == "$package ($version) "* ]] || fail "the changelog's latest entry is not $version: $latest"

echo "== lintian"
# lintian leaves its ELF caches in TMPDIR: they go with our own folder.
TMPDIR="$work" lintian --fail-on error,warning "$deb" "$dbgsym" >"$work/lintian.txt" 2>&1
status=$?
grep -v 'running with root privileges' "$work/lintian.txt"
[ "$status" = 0 ] && ! grep -q '^[EW]: ' "$work/lintian.txt" || fail "lintian reports errors or warnings"

echo "== manual page"
# Every option of the program is described (lintian has checked the page's form).
options=$("$work/files/usr/bin/update-server" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
for option in $options; do
  grep -qF -- "${option//-/\\-}" "$source/server/update-server.1" || fail "the manual page lacks $option"
done
echo "$(wc -w <<<"$options") options"

echo "== dpkg into a private root folder"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc/systemd/system/multi-user.target.wants"
touch "$root/var/lib/dpkg/status"
# Scripts run from this machine with DPKG_ROOT set; dependencies are this machine's business.
in_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" >>"$work/dpkg.txt" 2>&1; }
state_of() { dpkg-query --root="$root" -W -f='${db:Status-Status}' "$1" 2>/dev/null; }
wants=$root/etc/systemd/system/multi-user.target.wants

# The old package: no scripts, its service enabled.
old=$work/old
mkdir -p "$old/DEBIAN" "$old/usr/bin" "$old/usr/lib/systemd/system" "$old/etc/default"
printf 'Package: update-server\nVersion: 1.0.0.0\nArchitecture: %s\nMaintainer: Kestrune publishers <publishers@kestrune.invalid>\nDescription: old\n' \
  "$(dpkg --print-architecture)" >"$old/DEBIAN/control"
echo /etc/default/update-server >"$old/DEBIAN/conffiles"
printf '#!/bin/sh\n' >"$old/usr/bin/update-server"
chmod 755 "$old/usr/bin/update-server"
printf '[Unit]\nDescription=Kestrune update server\n[Service]\nExecStart=/usr/bin/update-server\n[Install]\nWantedBy=multi-user.target\n' \
  >"$old/usr/lib/systemd/system/update-server.service"
echo 'UPDATE_SERVER_ROOT=/srv/kestrune' >"$old/etc/default/update-server"
dpkg-deb --root-owner-group -b "$old" "$work/old.deb" >/dev/null
in_root -i "$work/old.deb"
ln -s /usr/lib/systemd/system/update-server.service "$wants/update-server.service"

in_root -i "$deb"
[ "$(state_of $package)" = installed ] || fail "$package is not installed: $(state_of $package)"
[ "$(state_of update-server)" != installed ] || fail "the old update-server package is still installed"
[ ! -e "$wants/update-server.service" ] && [ ! -L "$wants/update-server.service" ] || fail "the old service is still enabled"
cmp -s "$root/usr/bin/update-server" "$work/files/usr/bin/update-server" || fail "usr/bin/update-server is not the new program"
[ -d "$root/srv/kestrune" ] || fail "no /srv/kestrune"
[ ! -e "$wants/$unit" ] || fail "the service was enabled on install"

# The publisher enables it and it runs a while; then the package is removed.
ln -s /usr/lib/systemd/system/$unit "$wants/$unit"
mkdir -p "$root/var/lib/private/$package"
ln -s private/$package "$root/var/lib/$package"
echo 'release=3' >"$root/var/lib/private/$package/signing-key.release"
echo game >"$root/srv/kestrune/game.dat"
in_root -r $package
[ ! -L "$wants/$unit" ] || fail "removal left the service enabled"
[ -f "$root/var/lib/private/$package/signing-key.release" ] || fail "removal deleted the state"
[ -f "$root/etc/default/$package" ] || fail "removal deleted the settings"

in_root -P $package
[ ! -e "$root/var/lib/private/$package" ] && [ ! -L "$root/var/lib/$package" ] || fail "purge left the state"
[ ! -e "$root/etc/default/$package" ] || fail "purge left the settings"
[ -f "$root/srv/kestrune/game.dat" ] || fail "purge deleted the games"
[ "$failed" = 0 ] || cat "$work/dpkg.txt"
exit "$failed"
