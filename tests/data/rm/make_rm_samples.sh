#!/bin/sh
# Makes the RealMedia fixtures of this folder and, beside each, ffprobe's
# streams and packets (<name>.streams, <name>.packets: one CSV line each).
# Needs ffmpeg and ffprobe.  The outputs are the same on every run: fixed
# test patterns, bit-exact flags, one thread.
set -e
cd "$(dirname "$0")"

FF="ffmpeg -hide_banner -loglevel error -y -threads 1"
VIDEO="-f lavfi -i testsrc=size=176x144:rate=25:duration=2"
AUDIO="-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2"
EXACT="-fflags +bitexact -flags +bitexact -map_metadata -1"

$FF $VIDEO $AUDIO $EXACT -c:v rv10 -g 25 -b:v 200k -c:a ac3 -b:a 64k rv10_ac3.rm
$FF $VIDEO $AUDIO $EXACT -c:v rv20 -g 25 -b:v 200k -c:a ac3 -b:a 64k rv20_ac3.rm
# The audio stream first: stream 0 is the audio, 1 the video.
$FF $VIDEO $AUDIO $EXACT -map 1:a -map 0:v -c:v rv20 -g 25 -b:v 200k -c:a ac3 -b:a 64k audio_first.rm

for f in *.rm; do
    name="${f%.rm}"
    ffprobe -v error -show_entries stream=index,codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels \
        -of csv=p=0 "$f" > "$name.streams"
    ffprobe -v error -show_entries packet=stream_index,pts,dts,pts_time,dts_time,size,pos,flags -of csv=p=0 "$f" \
        > "$name.packets"
done
