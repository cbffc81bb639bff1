#!/bin/sh
# Makes the WAV fixtures of this folder and, beside each, ffprobe's streams
# and packets (<name>.streams, <name>.packets: one CSV line each).  Needs
# ffmpeg and ffprobe.  The outputs are the same on every run.
set -e
cd "$(dirname "$0")"

FF="ffmpeg -hide_banner -loglevel error -y -threads 1"
MONO="-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1"
STEREO="-f lavfi -i sine=frequency=440:sample_rate=22050:duration=1 -ac 2"
EXACT="-fflags +bitexact -flags +bitexact"

$FF $STEREO $EXACT -map_metadata -1 -c:a pcm_s16le pcm_stereo.wav
$FF $MONO $EXACT -map_metadata -1 -c:a pcm_alaw alaw.wav
$FF $MONO $EXACT -map_metadata -1 -c:a pcm_mulaw mulaw.wav
$FF $MONO $EXACT -map_metadata -1 -c:a adpcm_ima_wav ima_adpcm.wav
# A JUNK chunk (room for a ds64) before "fmt ".
$FF $MONO $EXACT -map_metadata -1 -c:a pcm_s16le -rf64 auto junk_first.wav
# The word "data" inside the LIST chunk before the samples.
$FF $MONO $EXACT -c:a pcm_u8 -metadata title=data list_data.wav
# Written to a pipe: the sizes are left unknown.
$FF $MONO $EXACT -map_metadata -1 -c:a pcm_s16le -f wav - > pipe.wav

for f in *.wav; do
    name="${f%.wav}"
    ffprobe -v error -show_entries stream=index,codec_type,codec_name,sample_rate,channels,bits_per_sample,block_align \
        -of csv=p=0 "$f" > "$name.streams"
    ffprobe -v error -show_entries packet=stream_index,pts,pts_time,size,pos -of csv=p=0 "$f" > "$name.packets"
done
