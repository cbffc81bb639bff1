#!/usr/bin/env bash
# Makes the RTP fixtures of tests/data/rtp with GStreamer's payloaders.  Each
# NAME.rtp is a capture in the RFC 4571 framing (a 2-byte big-endian length
# before each packet, as rtpstreampay writes it); beside it the elementary
# stream that was packetised (NAME.h264, NAME.aac as ADTS, NAME.alaw,
# NAME.mulaw, NAME.mjpeg as concatenated JPEG files) and NAME.txt, the
# manifest: payload type, encode type, clock rate, channels, and the
# first sequence number and timestamp (chosen so that both wrap inside the
# capture).  rtp_mixed.pcap is written by make_pcap.py from two of them.
#
#   bash make_rtp_fixtures.sh
set -euo pipefail
cd "$(dirname "$0")"

gst() { gst-launch-1.0 -q "$@"; }
wrap="seqnum-offset=65500 timestamp-offset=4294900000 ssrc=287454020"
video="videotestsrc num-buffers=50 pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1"
x264="x264enc bframes=0 key-int-max=25 threads=1 speed-preset=veryfast ! h264parse"
es="video/x-h264,stream-format=byte-stream,alignment=au"

# H.264: single NAL units and FU-A (a small MTU fragments the pictures).
gst $video ! $x264 ! $es ! tee name=t \
  t. ! queue ! filesink location=rtp_h264.h264 \
  t. ! queue ! rtph264pay pt=96 mtu=700 config-interval=0 $wrap ! rtpstreampay ! filesink location=rtp_h264.rtp
echo "96 4 90000 0 65500 4294900000" > rtp_h264.txt
# H.264 with SPS and PPS aggregated in STAP-A packets.
gst $video ! $x264 ! $es ! tee name=t \
  t. ! queue ! filesink location=rtp_h264_stapa.h264 \
  t. ! queue ! rtph264pay pt=96 mtu=700 config-interval=0 aggregate-mode=zero-latency $wrap \
  ! rtpstreampay ! filesink location=rtp_h264_stapa.rtp
echo "96 4 90000 0 65500 4294900000" > rtp_h264_stapa.txt
# AAC (RFC 3640, AAC-hbr) at 44.1 kHz stereo.
gst audiotestsrc num-buffers=40 samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=2 ! avenc_aac \
  ! aacparse ! tee name=t \
  t. ! queue ! aacparse ! audio/mpeg,stream-format=adts ! filesink location=rtp_aac.aac \
  t. ! queue ! rtpmp4gpay pt=97 $wrap ! rtpstreampay ! filesink location=rtp_aac.rtp
echo "97 26 44100 2 65500 4294900000" > rtp_aac.txt
# G.711 A-law (payload type 8) and mu-law (payload type 0, the type an
# audio-only stream must not lose to an unset video side).
gst audiotestsrc num-buffers=25 samplesperbuffer=320 ! audio/x-raw,rate=8000,channels=1 ! alawenc ! tee name=t \
  t. ! queue ! filesink location=rtp_pcma.alaw \
  t. ! queue ! rtppcmapay $wrap ! rtpstreampay ! filesink location=rtp_pcma.rtp
echo "8 14 8000 1 65500 4294900000" > rtp_pcma.txt
gst audiotestsrc num-buffers=25 samplesperbuffer=320 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! tee name=t \
  t. ! queue ! filesink location=rtp_pcmu.mulaw \
  t. ! queue ! rtppcmupay $wrap ! rtpstreampay ! filesink location=rtp_pcmu.rtp
echo "0 22 8000 1 65500 4294900000" > rtp_pcmu.txt
# JPEG (RFC 2435): the payloader strips the JPEG headers; the receiver
# rebuilds them.
gst videotestsrc num-buffers=10 pattern=smpte ! video/x-raw,width=320,height=240,framerate=10/1,format=I420 \
  ! jpegenc quality=60 ! tee name=t \
  t. ! queue ! filesink location=rtp_jpeg.mjpeg \
  t. ! queue ! rtpjpegpay pt=26 mtu=900 $wrap ! rtpstreampay ! filesink location=rtp_jpeg.rtp
echo "26 3 90000 0 65500 4294900000" > rtp_jpeg.txt

python3 make_pcap.py rtp_mixed.pcap rtp_h264_stapa.rtp rtp_pcma.rtp
ls -l
