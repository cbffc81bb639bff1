#!/usr/bin/env bash
# Makes the transport-stream fixtures of tests/data/ts from test patterns, and
# beside each FILE.ts its packet list FILE.packets as ffprobe reads it: one
# line per packet, and FILE.streams, one line per stream (probe_list.py says
# what the columns hold).
#
#   bash make_ts_fixtures.sh
set -euo pipefail
cd "$(dirname "$0")"

ff() { ffmpeg -hide_banner -loglevel error -y -fflags +bitexact -threads 1 "$@"; }
video="testsrc=size=320x240:rate=25:duration=2"
audio="sine=frequency=440:sample_rate=48000:duration=2"
x264=(-c:v libx264 -preset veryfast -bf 2 -g 25 -crf 34 -pix_fmt yuv420p -x264-params threads=1 -flags +bitexact)
out=(-flags +bitexact -f mpegts)

# H.264 + AAC, the muxer's defaults (several AAC frames per PES packet).
ff -f lavfi -i "$video" -f lavfi -i "$audio" "${x264[@]}" -c:a aac -b:a 64k "${out[@]}" h264_aac.ts
# The same with one AAC frame per PES packet.
ff -f lavfi -i "$video" -f lavfi -i "$audio" "${x264[@]}" -c:a aac -b:a 64k -pes_payload_size 0 "${out[@]}" \
   h264_aac_pes0.ts
# H.265 + AAC (44.1 kHz mono).
ff -f lavfi -i "$video" -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2" \
   -c:v libx265 -preset veryfast -x265-params "bframes=2:keyint=25:pools=none:frame-threads=1:log-level=error" \
   -crf 34 -pix_fmt yuv420p -ac 1 -c:a aac -b:a 48k "${out[@]}" h265_aac.ts
# MPEG-2 video + MPEG-1 layer II audio.
ff -f lavfi -i "$video" -f lavfi -i "$audio" -c:v mpeg2video -bf 2 -g 25 -q:v 8 -c:a mp2 -b:a 128k \
   "${out[@]}" mpeg2_mp2.ts
# MPEG-4 Part 2 video + AAC at 32 kHz.
ff -f lavfi -i "$video" -f lavfi -i "sine=frequency=440:sample_rate=32000:duration=2" \
   -c:v mpeg4 -bf 2 -g 25 -q:v 8 -c:a aac -b:a 48k "${out[@]}" mpeg4_aac.ts
# H.264 + G.711 A-law, then mu-law; ffmpeg labels them private data (0x06),
# recorders 0x90 and 0x91.  ffprobe knows the streams only as ffmpeg wrote
# them, so their lists are made before the patch.
ff -f lavfi -i "$video" -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=2" "${x264[@]}" \
   -c:a pcm_alaw "${out[@]}" g711a.ts
python3 probe_list.py g711a.ts
python3 patch_pmt_stream_type.py g711a.ts 0x06 0x90
ff -f lavfi -i "$video" -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=2" "${x264[@]}" \
   -c:a pcm_mulaw "${out[@]}" g711u.ts
python3 probe_list.py g711u.ts
python3 patch_pmt_stream_type.py g711u.ts 0x06 0x91
# Two programs, each with its own video and audio.
ff -f lavfi -i "$video" -f lavfi -i "$audio" -f lavfi -i "testsrc2=size=176x144:rate=25:duration=2" \
   -f lavfi -i "sine=frequency=880:sample_rate=44100:duration=2" \
   -map 0:v -map 1:a -map 2:v -map 3:a "${x264[@]}" -c:a aac -b:a 48k \
   -program program_num=1:st=0:st=1 -program program_num=2:st=2:st=3 "${out[@]}" two_programs.ts
# A constant mux rate: null packets and packets that carry only a PCR.
ff -f lavfi -i "$video" -f lavfi -i "$audio" "${x264[@]}" -c:a aac -b:a 64k -muxrate 1200k "${out[@]}" muxrate.ts
# PTS crossing 2^32 (about 1.5 s in) and 2^33, the PTS wrap (about 0.3 s in).
ff -f lavfi -i "$video" -f lavfi -i "$audio" "${x264[@]}" -c:a aac -b:a 64k -output_ts_offset 47719 \
   "${out[@]}" pts_2pow32.ts
ff -f lavfi -i "$video" -f lavfi -i "$audio" "${x264[@]}" -c:a aac -b:a 64k -output_ts_offset 95442 \
   "${out[@]}" pts_wrap.ts
# A PMT change: an H.264 file followed by an H.265 file on the same PIDs.
ff -f lavfi -i "testsrc=size=176x144:rate=25:duration=1" "${x264[@]}" -an "${out[@]}" part_h264.ts
ff -f lavfi -i "testsrc=size=176x144:rate=25:duration=1" -c:v libx265 -preset veryfast \
   -x265-params "bframes=0:keyint=25:pools=none:frame-threads=1:log-level=error" -crf 34 -pix_fmt yuv420p \
   -an "${out[@]}" part_h265.ts
cat part_h264.ts part_h265.ts > pmt_change.ts
rm part_h264.ts part_h265.ts
# GStreamer's muxer: H.264 + AAC.
gst-launch-1.0 -q videotestsrc num-buffers=50 pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 \
  ! x264enc bframes=0 key-int-max=25 threads=1 speed-preset=veryfast ! h264parse ! mux. \
  audiotestsrc num-buffers=94 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! aacparse \
  ! mux. mpegtsmux name=mux ! filesink location=gst_h264_aac.ts

for file in *.ts; do
  [[ $file == g711* ]] || python3 probe_list.py "$file"
done
ls -l
