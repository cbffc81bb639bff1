#!/usr/bin/env bash
# streamremux beside ffmpeg: a 100 MB bare H.264 stream and the same
# pictures packed as KZAV, each remuxed to MP4, against
# `ffmpeg -i SAME.h264 -c copy OUT.mp4` on the bare stream, in the same run.
# Prints the best of RUNS (3) wall-clock times, the speed and the ratio.
#
#   bash bench/remux_speed.sh [BUILD_DIR]      (default build/linux)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/linux}
remux="$build/tools/streamremux/streamremux"
runs=${RUNS:-3}
data="$build/bench-data"
mkdir -p "$data"
[ -x "$remux" ] || { echo "remux_speed: build streamremux first ($remux)" >&2; exit 1; }

h264="$data/remux-100mb.h264"
kzav="$data/remux-100mb.kzav"
if [ ! -s "$h264" ]; then
  # 1080p at 25 pictures a second, about 100 MB: a busy test pattern at a
  # high rate, a key frame every 2 seconds.
  echo "remux_speed: making $h264" >&2
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=43" \
    -vf "noise=alls=20:allf=t" -c:v libx264 -preset ultrafast -b:v 20M -maxrate 20M -bufsize 20M -g 50 -bf 0 \
    -bsf:v h264_metadata=aud=insert -threads 0 -f h264 "$h264"
fi
if [ ! -s "$kzav" ]; then
  echo "remux_speed: making $kzav" >&2
  python3 "$root/bench/make_remux_input.py" "$h264" "$kzav"
fi

# The best wall-clock time of the command, in seconds.
best() {
  local best_time=""
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    best_time=$(echo "$start $end ${best_time:-1e9}" | awk '{ t = $2 - $1; print (t < $3 ? t : $3) }')
  done
  echo "$best_time"
}

out="$data/out"
mkdir -p "$out"
mb() { stat -c %s "$1" | awk '{ print $1 / 1048576 }'; }
ffmpeg_time=$(best ffmpeg -hide_banner -loglevel error -y -i "$h264" -c copy "$out/ffmpeg.mp4")
bare_time=$(best "$remux" "$h264" "$out/bare.mp4")
kzav_time=$(best "$remux" "$kzav" "$out/kzav.mp4")

frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 \
  "$out/kzav.mp4")
printf '%-44s %8s %10s %8s\n' "remux to MP4 (best of $runs)" "seconds" "MB/s" "ratio"
row() {
  printf '%-44s %8.3f %10.1f %8.2f\n' "$1" "$2" "$(awk -v m="$(mb "$3")" -v t="$2" 'BEGIN { print m / t }')" \
    "$(awk -v t="$2" -v f="$ffmpeg_time" 'BEGIN { print t / f }')"
}
row "ffmpeg -i bare.h264 -c copy (the peer)" "$ffmpeg_time" "$h264"
row "streamremux bare.h264" "$bare_time" "$h264"
row "streamremux KZAV" "$kzav_time" "$kzav"
echo "($frames pictures; ratio: time over ffmpeg's, below 1 is faster)"
