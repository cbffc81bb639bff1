#!/usr/bin/env bash
# Makes the bare elementary-stream fixtures of tests/data/raw from test
# patterns that ffmpeg generates, and the list of what each one holds
# (ffprobe's packet list: one line per coded picture, "K" for a key frame,
# and its size).  expected.txt beside them gives each file's stream type,
# codec, picture size and rate.
#
#   bash make_raw_samples.sh
set -euo pipefail
cd "$(dirname "$0")"

source="testsrc=size=320x240:rate=25:duration=2"
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }

# H.264 with B frames (x264 writes 00 00 00 01 before the first NAL unit of a
# picture and 00 00 01 before the others).
ff -f lavfi -i "$source" -c:v libx264 -preset veryfast -bf 2 -g 25 -crf 32 -pix_fmt yuv420p \
   -f h264 h264_bframes.h264
# H.264 with cropping: 400x300 is coded as 400x304.
ff -f lavfi -i "testsrc=size=400x300:rate=30:duration=1" -c:v libx264 -preset veryfast -bf 0 -g 10 -crf 36 \
   -pix_fmt yuv420p -f h264 h264_cropped.h264
# H.265 with four slices per picture.
ff -f lavfi -i "$source" -c:v libx265 -preset veryfast -x265-params "slices=4:bframes=2:keyint=25:log-level=error" \
   -crf 34 -pix_fmt yuv420p -f hevc h265_slices.h265
# MPEG-4 Part 2 and MPEG-2 video.  The MPEG-4 stream is written without the
# encoder's name in user data: recorders put their frame rate in the seventh
# byte of the user data, and the name would read as a rate there.
ff -f lavfi -i "$source" -c:v mpeg4 -bf 2 -g 25 -q:v 10 -flags +bitexact -f m4v mpeg4.m4v
ff -f lavfi -i "$source" -c:v mpeg2video -bf 2 -g 25 -q:v 10 -f mpeg2video mpeg2.m2v

for file in h264_bframes.h264 h264_cropped.h264 h265_slices.h265 mpeg4.m4v mpeg2.m2v; do
  ffprobe -v error -show_packets -show_entries packet=flags,size -of csv=p=0 "$file" \
    | awk -F, '{ print ($2 ~ /K/ ? "K" : "-"), $1 }' > "${file%.*}.packets"
done
ls -l
