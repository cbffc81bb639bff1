#!/usr/bin/env bash
# Builds the fuzz targets and runs each on its seed corpus.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# The targets run side by side.  A crash, a leak, a timeout or running out
# of memory fails the run; the input that caused it is left in
# build/fuzz-findings/ (keep it as a regression case in tests/data/regressions/).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(FuzzApi FuzzForcedType FuzzDifferential FuzzEsParsers FuzzRtp)
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}" >/dev/null

# Limits: no input may take more than 64 MiB in one allocation, nor more
# than 3 s for its at most 256 KiB (about 12 ms a KiB under the sanitizers,
# a few ms natively); the sanitizers' own memory and the corpus held in
# memory are allowed for in the resident-set limit.
limits=(-malloc_limit_mb=64 -rss_limit_mb=1024 -timeout=3 -max_len=262144)

findings=build/fuzz-findings
mkdir -p "$findings"
pids=()
for target in "${targets[@]}"; do
  corpus=build/fuzz-corpus/$target
  mkdir -p "$corpus"
  # Seeds: the fixtures and every input that ever found a fault.
  find tests/data -type f \( -name '*.kzav' -o -name '*.h264' -o -name '*.h265' -o -name '*.m4v' -o -name '*.ssav' \
       -o -name '*.m2v' -o -name '*.flv' -o -name '*.avi' -o -name '*.wav' -o -name '*.rm' -o -name '*.ts' -o -name '*.vob' -o -name '*.mpg' -o -name '*.hik' -o -path '*/regressions/*' \
       -o \( -path '*/vendor/*' ! -name '*.manifest' ! -name '*.py' \) \
       -o \( \( -path '*/old/*' -o -path '*/star/*' \) ! -name '*.manifest' ! -name '*.py' \) \) -size -300k \
       -exec cp -n {} "$corpus"/ \;
  if [ "$target" = FuzzRtp ]; then
    # The RTP captures behind the key bytes that name their streams.
    rtp_seed() { { printf "$1"; cat "tests/data/rtp/$2"; } > "$corpus/seed-$2"; }
    rtp_seed '\x04\x60\x00\x00\x00\x00' rtp_h264.rtp
    rtp_seed '\x04\x60\x00\x00\x01\x00' rtp_h264_stapa.rtp
    rtp_seed '\x00\x00\x03\x61\x20\x02' rtp_aac.rtp
    rtp_seed '\x00\x00\x01\x08\x00\x00' rtp_pcma.rtp
    rtp_seed '\x00\x00\x02\x00\x00\x00' rtp_pcmu.rtp
    rtp_seed '\x03\x1a\x00\x00\x00\x00' rtp_jpeg.rtp
  fi
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    build/fuzz/fuzz/"$target" "${limits[@]}" -max_total_time="$seconds" -dict=fuzz/stream.dict \
    -artifact_prefix="$findings/$target-" -print_final_stats=1 "$corpus" >"build/fuzz-$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz: ${targets[$i]} found a fault:"
    grep -E "ERROR|SUMMARY|Test unit written|==[0-9]+==" "build/fuzz-${targets[$i]}.log" | head -20
    status=1
  else
    echo "fuzz: ${targets[$i]}: $(grep -E 'stat::number_of_executed_units' "build/fuzz-${targets[$i]}.log" | awk '{print $2}') runs, $(grep -oE 'cov: [0-9]+' "build/fuzz-${targets[$i]}.log" | tail -1)"
  fi
done
exit $status
