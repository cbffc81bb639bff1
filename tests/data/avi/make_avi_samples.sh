#!/bin/sh
# Makes the AVI fixtures of this folder and, beside each, ffprobe's streams
# and packets (<name>.streams, <name>.packets: one CSV line each).  Needs
# ffmpeg, ffprobe, gst-launch-1.0 (plugins good, ugly, libav) and python3.
# The outputs are the same on every run: fixed test patterns, bit-exact
# ffmpeg flags, one thread.
set -e
cd "$(dirname "$0")"

FF="ffmpeg -hide_banner -loglevel error -y -threads 1"
VIDEO="-f lavfi -i testsrc=size=176x144:rate=25:duration=2"
AUDIO="-f lavfi -i sine=frequency=440:sample_rate=8000:duration=2"
AUDIO44="-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2"
EXACT="-fflags +bitexact -flags +bitexact -map_metadata -1"
X264="-c:v libx264 -preset veryfast -g 25 -bf 2 -x264-params threads=1:sliced-threads=0"

$FF $VIDEO $AUDIO $EXACT $X264 -c:a pcm_s16le h264_pcm.avi
$FF $VIDEO $AUDIO $EXACT -c:v mpeg4 -g 25 -c:a pcm_alaw mpeg4_alaw.avi
$FF $VIDEO $AUDIO $EXACT -c:v mpeg4 -vtag XVID -g 25 -bf 2 -c:a pcm_mulaw xvid_mulaw.avi
$FF $VIDEO $AUDIO44 $EXACT -c:v mpeg4 -vtag DIVX -g 25 -c:a libmp3lame -b:a 32k divx_mp3.avi
$FF $VIDEO $AUDIO44 $EXACT -c:v mjpeg -q:v 8 -c:a aac -b:a 32k mjpeg_aac.avi
# Written to a pipe: the sizes of the lists stay 0 and there is no idx1.
$FF $VIDEO $AUDIO $EXACT $X264 -c:a pcm_s16le -f avi - > pipe_h264.avi
# Frames 10 to 14 and 30 left out: the muxer writes empty chunks in their place.
$FF -f lavfi -i testsrc=size=176x144:rate=25:duration=2 $EXACT \
    -vf "select='not(between(n\,10\,14)+eq(n\,30))'" -fps_mode passthrough -r 25 \
    -c:v mpeg4 -g 25 dropped_mpeg4.avi
# GStreamer's muxer: H.264 with mu-law audio.
gst-launch-1.0 -q videotestsrc num-buffers=50 pattern=ball ! video/x-raw,width=176,height=144,framerate=25/1 \
    ! x264enc threads=1 key-int-max=25 speed-preset=veryfast ! avimux name=mux ! filesink location=gst_h264_mulaw.avi \
    audiotestsrc num-buffers=16 samplesperbuffer=1000 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! mux.
# OpenDML: a file over several RIFFs with super and standard indexes, by the
# project's own writer, from the frames of h264_pcm.avi.
python3 make_opendml.py h264_pcm.avi opendml_h264.avi

for f in *.avi; do
    name="${f%.avi}"
    ffprobe -v error -show_entries stream=index,codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels \
        -of csv=p=0 "$f" > "$name.streams"
    ffprobe -v error -show_entries packet=stream_index,pts,dts,pts_time,dts_time,size,pos,flags -of csv=p=0 "$f" \
        > "$name.packets"
done
