#!/usr/bin/env bash
# Builds everything and runs every test suite: Linux, 32-bit Windows under
# Wine, the sanitizer builds, and a short run of every fuzz target
# (SP_FUZZ_SECONDS each, 30 by default).  Installs what is missing first.
# Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh

jobs=$(nproc)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="$root/build/wineprefix"
mkdir -p "$WINEPREFIX"

failed=()
run_preset() {
  local preset=$1
  shift
  local test_args=("$@")
  echo "=== $preset: configure and build"
  if ! cmake --preset "$preset" -DSP_WERROR=ON >"build/$preset.configure.log" 2>&1; then
    cat "build/$preset.configure.log"; failed+=("$preset (configure)"); return
  fi
  if ! cmake --build --preset "$preset" -j "$jobs"; then
    failed+=("$preset (build)"); return
  fi
  echo "=== $preset: tests"
  if ! ctest --preset "$preset" -j "$jobs" "${test_args[@]}"; then
    failed+=("$preset (tests)")
  fi
}

mkdir -p build
echo "=== format of the changed sources"
if ! scripts/check-format.sh; then
  failed+=("format")
fi
run_preset linux
# Start Wine's server once, so that the first test does not pay for the
# prefix set-up inside its time limit.
wineboot -i >/dev/null 2>&1 || true
run_preset windows
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_preset asan
# The suites that run threads, under ThreadSanitizer.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_preset tsan -R "HandleMgr|SPAes|PlayerCore|PlayAdaptor"

echo "=== fuzz: every target on its seed corpus"
if ! bash scripts/fuzz.sh "${SP_FUZZ_SECONDS:-30}"; then
  failed+=("fuzz")
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all presets passed"
