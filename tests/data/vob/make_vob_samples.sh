#!/bin/sh
# Makes the VOB fixtures of this directory and, beside each, what ffprobe
# says about its video (<file>.probe: one line per picture, "key pts size
# pos": key 1 for a key picture, pts in 90 kHz units, pos N/A when the PTS
# is not the file's own; then "#" lines with the picture size and rate and
# the audio streams).
#
#   mpeg2_mp2.vob      ffmpeg -f vob: MPEG-2 video with B pictures, MP2 audio
#   mpeg2_ac3.vob      ffmpeg -f vob: MPEG-2 video, AC-3 in private stream 1
#   dvd_mpeg2_mp2.vob  ffmpeg -f dvd: navigation packs before every GOP and
#                      padding packs, MPEG-2 video, MP2 audio
set -e
cd "$(dirname "$0")"
FF="ffmpeg -hide_banner -loglevel error -y -fflags +bitexact"
ENC="-flags +bitexact -threads 1"
SRC="-f lavfi -i testsrc=size=352x288:rate=25"
TONE="-f lavfi -i sine=frequency=440:sample_rate=48000"

$FF $SRC $TONE -t 2 -c:v mpeg2video -g 12 -bf 2 -b:v 500k $ENC -c:a mp2 -b:a 64k -f vob mpeg2_mp2.vob
$FF $SRC $TONE -t 2 -c:v mpeg2video -g 15 -bf 2 -b:v 400k $ENC -c:a ac3 -b:a 64k -f vob mpeg2_ac3.vob
$FF $SRC $TONE -t 2 -c:v mpeg2video -g 12 -bf 2 -b:v 500k $ENC -c:a mp2 -b:a 64k -f dvd dvd_mpeg2_mp2.vob

for f in mpeg2_mp2.vob mpeg2_ac3.vob dvd_mpeg2_mp2.vob; do
    ffprobe -v error -f mpeg -select_streams v:0 -show_entries packet=flags,pts,size,pos -of csv=p=0 "$f" \
        | awk -F, '{ print (index($4, "K") ? 1 : 0), $1, $2, $3 }' > "$f.probe"
    ffprobe -v error -f mpeg -select_streams v:0 -show_entries stream=width,height,r_frame_rate -of csv=p=0 "$f" \
        | sed 's/^/# video /' >> "$f.probe"
    ffprobe -v error -f mpeg -select_streams a -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 "$f" \
        | sed 's/^/# audio /' >> "$f.probe"
    ffprobe -v error -f mpeg -select_streams a:0 -show_entries packet=pts -of csv=p=0 "$f" \
        | sed 's/^/# audio-pts /' >> "$f.probe"
done
