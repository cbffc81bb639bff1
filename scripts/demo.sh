#!/usr/bin/env bash
# Builds what is missing and shows what the KZAV sample holds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
if [ ! -f build/linux/build.ninja ]; then
  cmake --preset linux >/dev/null
fi
cmake --build --preset linux --target streamprobe >/dev/null
echo "\$ streamprobe tests/data/sample.kzav"
build/linux/tools/streamprobe/streamprobe tests/data/sample.kzav
echo
echo "\$ streamprobe --frames tests/data/sample.kzav | head"
build/linux/tools/streamprobe/streamprobe --frames tests/data/sample.kzav | head
