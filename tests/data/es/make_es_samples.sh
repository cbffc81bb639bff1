#!/bin/sh
# Regenerates the H.264 and H.265 samples of this directory from ffmpeg's
# test source, and h26x_expected.txt with what ffprobe reads from each of them.
#
# Every sample is a short Annex B elementary stream with an access unit
# delimiter before each picture, so that a test can cut it into access units
# without a parser of its own.  The encoders are run single-threaded with
# fixed GOP settings, so the frame types come out the same on every run.
set -eu
cd "$(dirname "$0")"

for tool in ffmpeg ffprobe; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "$tool is needed: apt-get install -y ffmpeg" >&2
        exit 1
    }
done

# x264 out size rate frames pixfmt [encoder options...]
x264() {
    out=$1 size=$2 rate=$3 frames=$4 pixfmt=$5
    shift 5
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=$size:rate=$rate" \
        -frames:v "$frames" -pix_fmt "$pixfmt" -c:v libx264 -threads 1 "$@" \
        -bsf:v h264_metadata=aud=insert -f h264 "$out"
}

# x265 out size rate frames x265-params
x265() {
    out=$1 size=$2 rate=$3 frames=$4 params=$5
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=$size:rate=$rate" \
        -frames:v "$frames" -pix_fmt yuv420p -c:v libx265 -crf 45 \
        -x265-params "log-level=error:frame-threads=1:$params" \
        -bsf:v hevc_metadata=aud=insert -f hevc "$out"
}

fixed_gop=keyint=8:bframes=2:b-adapt=0:scenecut=0

# CIF at 25 fps: I P B B P B B P, three slices per picture.
x264 h264_cif_25.h264 352x288 25 8 yuv420p -crf 40 \
    -x264-params "$fixed_gop:b-pyramid=none:slices=3"
# 1080p: coded as 1088 lines, cropped by 8.
x264 h264_1080p_30.h264 1920x1080 30 2 yuv420p -crf 51
# 640x360 at 29.97 fps: coded as 368 lines, cropped by 8.
x264 h264_360p_2997.h264 640x360 30000/1001 4 yuv420p -crf 45 -x264-params "$fixed_gop"
# Interlaced PAL, top field first (x264 codes it as MBAFF frames).
x264 h264_576i_tff.h264 720x576 25 4 yuv420p -crf 45 -flags +ilme+ildct -x264opts tff=1
# 4:4:4 (High 4:4:4 Predictive profile, profile_idc 244) with a crop of 4 lines.
x264 h264_444_cif.h264 352x284 25 4 yuv444p -crf 45 -x264-params "$fixed_gop"

# CIF at 25 fps in four slice segments per picture: I P B B P B B P.
x265 h265_cif_slices.h265 352x288 25 8 "$fixed_gop:b-pyramid=0:slices=4"
x265 h265_1080p_30.h265 1920x1080 30 2 "keyint=8"
# 640x356 at 29.97 fps: coded as 360 lines with a conformance window.
x265 h265_356p_2997.h265 640x356 30000/1001 3 "$fixed_gop"

# h26x_expected.txt: name width height rate-numerator rate-denominator interlaced
# frame types in decoding order.  H.264 sizes are the cropped ones, H.265
# sizes the coded ones (the H.265 parser reports the coded luma size).
{
    echo "# written by make_es_samples.sh from ffprobe's reading of each sample"
    for file in *.h264 *.h265; do
        case "$file" in
            *.h264) size=width,height ;;
            *) size=coded_width,coded_height ;;
        esac
        dims=$(ffprobe -v error -select_streams v:0 -show_entries "stream=$size" -of csv=p=0 "$file" | tr ',' ' ')
        rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 "$file" | tr '/' ' ')
        order=$(ffprobe -v error -select_streams v:0 -show_entries stream=field_order -of csv=p=0 "$file")
        interlaced=0
        case "$order" in tt|bb|tb|bt) interlaced=1 ;; esac
        # Frames come out in display order; their packet positions give the
        # decoding order.
        types=$(ffprobe -v error -select_streams v:0 -show_entries frame=pkt_pos,pict_type -of csv=p=0 "$file" |
            cut -d, -f1,2 | sort -t, -k1,1n | cut -d, -f2 | tr -d '\n')
        echo "$file $dims $rate $interlaced $types"
    done
} > h26x_expected.txt
