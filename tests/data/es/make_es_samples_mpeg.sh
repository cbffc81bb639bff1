#!/bin/sh
# Regenerates the MPEG-4 Part 2, MPEG-2 video and FLV1 samples of the
# elementary-stream parser tests from ffmpeg's test pattern, with a reference
# file beside each sample: picture size, frame rate as ffprobe reports them,
# and one line per coded picture (byte position, picture type) in file order.
#
#   sh tests/data/es/make_es_samples_mpeg.sh     (from anywhere)
#
# Needs ffmpeg and ffprobe.  Every sample stays well under 20 KB.
set -eu
cd "$(dirname "$0")"

for tool in ffmpeg ffprobe; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "$tool is needed: apt-get install -y ffmpeg" >&2
        exit 1
    }
done

encode() {  # name size rate frames encoder-and-format-options...
    name=$1 size=$2 rate=$3 frames=$4
    shift 4
    ffmpeg -hide_banner -loglevel error -y -bitexact \
        -f lavfi -i "testsrc=size=$size:rate=$rate" -frames:v "$frames" -threads 1 "$@" "$name"
    {
        ffprobe -hide_banner -loglevel error -select_streams v:0 \
            -show_entries stream=width,height,r_frame_rate -of csv=p=0 "$name" |
            awk -F, 'NF >= 3 { print "size", $1, $2; print "rate", $3 }'
        ffprobe -hide_banner -loglevel error -select_streams v:0 \
            -show_entries frame=pkt_pos,pict_type -of csv "$name" |
            awk -F, '$1 == "frame" { print "picture", $2, $3 }' | sort -k2,2n
    } > "$name.expect"
}

# MPEG-4 Part 2 as a bare elementary stream: I, P and B pictures, and a
# second size at another rate (ffmpeg codes no fixed VOP rate).
encode mpeg4_176x144_25_ibbp.m4v 176x144 25 8 -c:v mpeg4 -bf 2 -g 6 -q:v 20 -f m4v
encode mpeg4_320x240_30.m4v 320x240 30 3 -c:v mpeg4 -bf 0 -g 3 -q:v 31 -f m4v

# MPEG-2 video: I, P and B pictures at 25 Hz, and 30000/1001 Hz.
encode mpeg2_352x288_25_ibbp.m2v 352x288 25 8 -c:v mpeg2video -bf 2 -g 6 -q:v 25 -f mpeg2video
encode mpeg2_176x144_2997.m2v 176x144 30000/1001 3 -c:v mpeg2video -bf 0 -g 3 -q:v 31 -f mpeg2video

# FLV1 (Sorenson H.263) in FLV tags: a size of the fixed table, and custom
# sizes coded in 8 and in 16 bits.
encode flv1_320x240.flv 320x240 25 5 -c:v flv -g 3 -q:v 25 -f flv
encode flv1_200x120.flv 200x120 25 4 -c:v flv -g 3 -q:v 31 -f flv
encode flv1_400x304.flv 400x304 25 4 -c:v flv -g 3 -q:v 31 -f flv
