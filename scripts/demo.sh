#!/usr/bin/env bash
# Builds what is missing, shows what the KZAV sample holds, and plays it
# through the adaptor with the project's own player core, writing a JPEG
# and a BMP still into build/demo-stills.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
if [ ! -f build/linux/build.ninja ]; then
  cmake --preset linux >/dev/null
fi
cmake --build --preset linux --target streamprobe paplay >/dev/null
echo "\$ streamprobe tests/data/sample.kzav"
build/linux/tools/streamprobe/streamprobe tests/data/sample.kzav
echo
echo "\$ streamprobe --frames tests/data/sample.kzav | head"
build/linux/tools/streamprobe/streamprobe --frames tests/data/sample.kzav | head || true
echo
mkdir -p build/demo-stills
echo "\$ paplay --free-run --snapshot build/demo-stills/at-2s.jpg --at 2000 tests/data/sample.kzav"
build/linux/tools/paplay/paplay --free-run --snapshot build/demo-stills/at-2s.jpg --at 2000 tests/data/sample.kzav 2>/dev/null
echo "\$ paplay --free-run --snapshot build/demo-stills/at-5s.bmp --at 5000 --index tests/data/sample.kzav"
build/linux/tools/paplay/paplay --free-run --snapshot build/demo-stills/at-5s.bmp --at 5000 --index tests/data/sample.kzav 2>/dev/null
echo
echo "stills written:"
ls -l build/demo-stills
