#!/bin/sh
# Makes the program-stream fixtures of this directory and, beside each, what
# ffprobe says about its video (<file>.probe: one line per picture,
# "key pts size pos": key 1 for a key picture, pts in 90 kHz units, size in
# bytes, pos N/A when the PTS is not the file's own but one ffmpeg worked
# out; then "#" lines with the picture size and rate and the audio streams),
# and the MD5 of every picture ffmpeg decodes from it (<file>.md5).
#
# Needs ffmpeg/ffprobe with libx264, libx265, mpeg2video, mpeg4, mp2, ac3 and
# GStreamer with x264enc and mpegpsmux.  The device-style stream comes from
# make_device_ps.py (Python standard library only).
set -e
cd "$(dirname "$0")"
FF="ffmpeg -hide_banner -loglevel error -y -fflags +bitexact"
ENC="-flags +bitexact -threads 1"
SRC="-f lavfi -i testsrc=size=352x288:rate=25"
TONE="-f lavfi -i sine=frequency=440:sample_rate=48000"

# ffmpeg's program stream muxers: 2048-byte packs, frames not aligned to PES.
$FF $SRC $TONE -t 2 -c:v libx264 -preset veryfast -x264-params threads=1:bframes=2:keyint=25 -b:v 300k $ENC \
    -c:a mp2 -b:a 64k -f vob ff_h264_mp2.vob
$FF $SRC $TONE -t 2 -c:v mpeg2video -g 12 -bf 2 -b:v 600k $ENC -c:a ac3 -b:a 64k -f dvd ff_mpeg2_ac3.vob
$FF $SRC $TONE -t 2 -c:v libx265 -preset veryfast -x265-params pools=none:frame-threads=1:keyint=25:bframes=2:log-level=error \
    -b:v 200k $ENC -c:a mp2 -b:a 64k -f vob ff_h265_mp2.vob
$FF $SRC $TONE -t 2 -c:v mpeg4 -g 12 -bf 1 -b:v 400k $ENC -c:a mp2 -b:a 64k -f vob ff_mpeg4_mp2.vob
# An MPEG-1 system stream: recognised and refused.
$FF $SRC -t 1 -c:v mpeg1video -b:v 300k $ENC -f mpeg ff_mpeg1.mpg

# GStreamer's muxer: one frame per PES, large frames split over several PES,
# a real program stream map.
gst-launch-1.0 -q videotestsrc num-buffers=50 pattern=smpte ! video/x-raw,width=640,height=480,framerate=25/1 \
    ! x264enc threads=1 key-int-max=25 bframes=0 bitrate=2000 speed-preset=veryfast ! h264parse \
    ! mpegpsmux name=mux ! filesink location=gst_h264.mpg \
    audiotestsrc num-buffers=40 samplesperbuffer=1152 ! audio/x-raw,rate=48000,channels=1 ! avenc_mp2 ! mux.

python3 make_device_ps.py # and its manifests

for f in ff_h264_mp2.vob ff_mpeg2_ac3.vob ff_h265_mp2.vob ff_mpeg4_mp2.vob gst_h264.mpg; do
    ffprobe -v error -f mpeg -select_streams v:0 -show_entries packet=flags,pts,size,pos -of csv=p=0 "$f" \
        | awk -F, '{ print (index($4, "K") ? 1 : 0), $1, $2, $3 }' > "$f.probe"
    ffprobe -v error -f mpeg -select_streams v:0 -show_entries stream=width,height,r_frame_rate -of csv=p=0 "$f" \
        | sed 's/^/# video /' >> "$f.probe"
    ffprobe -v error -f mpeg -select_streams a -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 "$f" \
        | sed 's/^/# audio /' >> "$f.probe"
    # The pictures ffmpeg decodes from the file, for the extraction test.
    ffmpeg -v error -f mpeg -i "$f" -map 0:v:0 -fps_mode passthrough -f framemd5 - | grep -v '^#' | awk -F, '{ gsub(/ /, "", $6); print $6 }' > "$f.md5"
done
