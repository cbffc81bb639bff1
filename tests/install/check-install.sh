#!/usr/bin/env bash
# Installs a build into a fresh prefix, builds the tiny C program beside this
# script against it with CMake (shared and static) and with pkg-config
# (shared), and runs each on a recording.
#
#   check-install.sh BUILD_DIR RECORDING
set -euo pipefail
build=$(cd "$1" && pwd)
recording=$2
here=$(cd "$(dirname "$0")" && pwd)
work="$build/install-check"
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
pc=$(dirname "$(find "$prefix" -name korzan-streamparser.pc | head -n 1)")
libdir=$(dirname "$pc")
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

run() {
  local name=$1
  shift
  local out
  if ! out=$("$@" "$recording"); then
    echo "check-install: $name failed: $out" >&2
    exit 1
  fi
  echo "check-install: $name: $out"
}

# CMake: find_package(Korzan).
cmake -S "$here" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
run "CMake, shared" "$work/cmake/consumer"
run "CMake, static" "$work/cmake/consumer_static"

# pkg-config.
export PKG_CONFIG_PATH="$pc"
# shellcheck disable=SC2046
cc -o "$work/consumer-pkgconfig" "$here/consumer.c" $(pkg-config --cflags --libs korzan-streamparser korzan-playadaptor)
run "pkg-config" "$work/consumer-pkgconfig"
