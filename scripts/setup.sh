#!/usr/bin/env bash
# Installs what the build and the tests need, if it is missing (Debian, as
# root or through sudo).  "setup.sh build" installs only what a native build
# of the tools needs.
set -euo pipefail

if [ "${1:-}" = "build" ]; then
  packages=(cmake ninja-build g++ libgtest-dev pkg-config libavcodec-dev libswscale-dev libavutil-dev libpcap-dev libavformat-dev)
  i386_packages=()
else
  packages=(cmake ninja-build g++ clang clang-format libclang-rt-14-dev libgtest-dev g++-mingw-w64-i686 ffmpeg
            pkg-config libavcodec-dev libswscale-dev libavutil-dev libjpeg-turbo-progs libpcap-dev
            libjpeg62-turbo-dev libavformat-dev)
  i386_packages=(wine32)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
need_i386=0
for package in "${i386_packages[@]}"; do
  dpkg -s "$package:i386" >/dev/null 2>&1 || { missing+=("$package:i386" wine); need_i386=1; }
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "setup: installing ${missing[*]}" >&2
if [ $need_i386 -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
