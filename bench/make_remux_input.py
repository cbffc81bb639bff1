#!/usr/bin/env python3
"""Packs a bare H.264 stream (with access unit delimiters) into KZAV frames,
one frame per picture at 25 per second, for bench/remux_speed.sh.

    make_remux_input.py IN.h264 OUT.kzav
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'data'))
from make_kzav_sample import access_units, frame, is_idr, packed_time  # noqa: E402

KIND_I, KIND_P = 0xFD, 0xFC
CODEC_H264, RATE = 2, 25


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, 'rb') as f:
        units = access_units(f.read())
    with open(target, 'wb') as out:
        for index, unit in enumerate(units):
            ms = index * 1000 // RATE
            seconds = ms // 1000
            time_word = packed_time(2026, 12, 23, 8 + seconds // 3600, seconds // 60 % 60, seconds % 60)
            if is_idr(unit):
                tags = bytes([0x82, 0, 0, 0]) + (1920).to_bytes(2, 'little') + (1080).to_bytes(2, 'little')
                tags += bytes([0x81, 0, CODEC_H264, RATE])
                out.write(frame(KIND_I, 0, index + 1, time_word, ms, tags, unit))
            else:
                out.write(frame(KIND_P, 0, index + 1, time_word, ms, b'', unit))


if __name__ == '__main__':
    main()
