#!/usr/bin/env bash
# Installs everything both builds and their tests need on a fresh Debian machine (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

need=(build-essential cmake ninja-build pkg-config git
      libcurl4-openssl-dev libgtk-3-dev libmicrohttpd-dev libgcrypt20-dev libxxhash-dev
      libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      g++-mingw-w64-i686-posix binutils-mingw-w64-i686
      g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
      wine wine32:i386 wine64 xvfb xdotool xauth x11-utils icoutils imagemagick
      curl openssl tmux procps psmisc python3 nginx xdelta3
      clang-14 libclang-rt-14-dev
      file lintian gdb strace systemd nsis zip unzip)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  apt_updated=0
fi

missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
