#!/bin/sh
# Makes the FLV fixtures of this folder and, beside each, ffprobe's streams
# and packets (<name>.streams, <name>.packets: one CSV line each).  Needs
# ffmpeg, ffprobe and gst-launch-1.0 (plugins good, ugly, libav).  The
# outputs are the same on every run: fixed test patterns, bit-exact ffmpeg
# flags, one thread.
set -e
cd "$(dirname "$0")"

FF="ffmpeg -hide_banner -loglevel error -y -threads 1"
VIDEO="-f lavfi -i testsrc=size=176x144:rate=25:duration=2"
AUDIO11="-f lavfi -i sine=frequency=440:sample_rate=11025:duration=2"
AUDIO44="-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2"
AUDIO8="-f lavfi -i sine=frequency=440:sample_rate=8000:duration=2"
EXACT="-fflags +bitexact -flags +bitexact -map_metadata -1"
X264="-c:v libx264 -preset veryfast -g 25 -bf 2 -x264-params threads=1:sliced-threads=0"

$FF $VIDEO $AUDIO44 $EXACT $X264 -c:a aac -b:a 32k h264_aac.flv
$FF $VIDEO $AUDIO44 $EXACT -c:v flv -g 25 -c:a libmp3lame -b:a 32k flv1_mp3.flv
$FF $VIDEO $AUDIO11 $EXACT -c:v flv -g 25 -c:a pcm_s16le flv1_pcm.flv
$FF $VIDEO $AUDIO8 $EXACT -c:v flv -g 25 -c:a pcm_alaw flv1_alaw.flv
# GStreamer's muxer: H.264 without B frames and AAC.
gst-launch-1.0 -q videotestsrc num-buffers=50 pattern=ball ! video/x-raw,width=176,height=144,framerate=25/1 \
    ! x264enc threads=1 key-int-max=25 speed-preset=veryfast bframes=0 ! h264parse ! flvmux name=mux \
    ! filesink location=gst_h264_aac.flv \
    audiotestsrc num-buffers=20 samplesperbuffer=4410 ! audio/x-raw,rate=44100,channels=1 ! avenc_aac ! aacparse ! mux.
# The muxer writes the time of day into its metadata: a fixed one instead.
python3 - gst_h264_aac.flv <<'PY'
import re, sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.index(b"creationdate") + len(b"creationdate")
assert data[at] == 2  # a string value: 16-bit length, characters
length = int.from_bytes(data[at + 1:at + 3], "big")
data[at + 3:at + 3 + length] = b"2000-01-01T00:00:00Z".ljust(length)[:length]
open(sys.argv[1], "wb").write(data)
PY

for f in *.flv; do
    name="${f%.flv}"
    ffprobe -v error -show_entries stream=index,codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels \
        -of csv=p=0 "$f" > "$name.streams"
    ffprobe -v error -show_entries packet=stream_index,pts,dts,pts_time,dts_time,size,pos,flags -of csv=p=0 "$f" \
        > "$name.packets"
done
