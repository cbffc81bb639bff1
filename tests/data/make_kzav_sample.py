#!/usr/bin/env python3
"""Makes tests/data/sample.kzav: H.264 video with I and P frames, G.711
A-law audio, a data frame and a JPEG picture frame, packed as KZAV frames.

Every source is generated here with ffmpeg (a test pattern and a tone), so
the sample can be remade on any machine:  python3 make_kzav_sample.py
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

WIDTH, HEIGHT, RATE, SECONDS = 352, 288, 25, 8
AUDIO_BYTES_PER_FRAME = 320          # 40 ms of 8 kHz A-law
START = (2026, 12, 23, 8, 30, 0)     # wall-clock time of the first frame

KIND_I, KIND_P, KIND_AUDIO, KIND_DATA = 0xFD, 0xFC, 0xF0, 0xF1
CODEC_H264 = 2                        # KZAV video codec byte for H.264
AUDIO_G711A = 14                      # audio codec byte, passed on as the encode type
RATE_INDEX_8000 = 2


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def packed_time(year, month, day, hour, minute, second):
    return ((year - 2000) << 26) | (month << 22) | (day << 17) | (hour << 12) | (minute << 6) | second


def frame(kind, sub_kind, seq, time_word, stamp, tags, payload):
    length = 24 + len(tags) + len(payload) + 8
    head = struct.pack('<4sBBHIIIHB', b'KZAV', kind, sub_kind, 0, seq, length, time_word, stamp & 0xFFFF, len(tags))
    head += bytes([sum(head) & 0xFF])
    return head + tags + payload + b'kzav' + struct.pack('<I', length)


def access_units(stream):
    """Splits an Annex B H.264 stream at its access unit delimiters."""
    units, start = [], None
    i = 0
    while True:
        i = stream.find(b'\x00\x00\x01', i)
        if i < 0:
            break
        begin = i - 1 if i > 0 and stream[i - 1] == 0 else i
        if stream[i + 3] & 0x1F == 9:
            if start is not None:
                units.append(stream[start:begin])
            start = begin
        i += 3
    if start is not None:
        units.append(stream[start:])
    return units


def is_idr(unit):
    i = 0
    while True:
        i = unit.find(b'\x00\x00\x01', i)
        if i < 0:
            return False
        if unit[i + 3] & 0x1F == 5:
            return True
        i += 3


def main():
    out_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'sample.kzav')
    with tempfile.TemporaryDirectory() as work:
        h264 = os.path.join(work, 'video.h264')
        alaw = os.path.join(work, 'audio.alaw')
        jpeg = os.path.join(work, 'still.jpg')
        run('ffmpeg', '-y', '-f', 'lavfi', '-i', f'testsrc=size={WIDTH}x{HEIGHT}:rate={RATE}:duration={SECONDS}',
            '-c:v', 'libx264', '-profile:v', 'main', '-bf', '0', '-g', '25', '-crf', '34', '-pix_fmt', 'yuv420p',
            '-bsf:v', 'h264_metadata=aud=insert', '-f', 'h264', h264)
        run('ffmpeg', '-y', '-f', 'lavfi', '-i', f'sine=frequency=440:sample_rate=8000:duration={SECONDS}',
            '-c:a', 'pcm_alaw', '-f', 'alaw', alaw)
        run('ffmpeg', '-y', '-f', 'lavfi', '-i', f'testsrc=size=160x120:rate=1:duration=1', '-frames:v', '1',
            '-q:v', '8', jpeg)
        video = access_units(open(h264, 'rb').read())
        audio = open(alaw, 'rb').read()
        still = open(jpeg, 'rb').read()

    year, month, day, hour, minute, second = START
    out = bytearray()
    video_seq = audio_seq = data_seq = 1
    for index, unit in enumerate(video):
        ms = index * 1000 // RATE
        elapsed = second + ms // 1000
        time_word = packed_time(year, month, day, hour, minute + elapsed // 60, elapsed % 60)
        if is_idr(unit):
            # 0x82: scan 0 (progressive), exact width and height; 0x81: codec and rate.
            tags = bytes([0x82, 0x00, 0, 0]) + struct.pack('<HH', WIDTH, HEIGHT)
            tags += bytes([0x81, 0x00, CODEC_H264, RATE])
            out += frame(KIND_I, 0, video_seq, time_word, ms, tags, unit)
        else:
            out += frame(KIND_P, 0, video_seq, time_word, ms, b'', unit)
        video_seq += 1
        chunk = audio[index * AUDIO_BYTES_PER_FRAME:(index + 1) * AUDIO_BYTES_PER_FRAME]
        if chunk:
            tags = bytes([0x83, 1, AUDIO_G711A, RATE_INDEX_8000])
            out += frame(KIND_AUDIO, 0, audio_seq, time_word, ms, tags, chunk)
            audio_seq += 1
        if index == 30:
            out += frame(KIND_DATA, 1, data_seq, time_word, ms, b'', b'motion zone 3; alarm input 1 closed\x00')
            data_seq += 1
        if index == 60:
            head = b'JPEG' + struct.pack('<II', zlib.crc32(still) & 0xFFFFFFFF, len(still))
            out += frame(KIND_DATA, 6, data_seq, time_word, ms, b'', head + still)
            data_seq += 1
    with open(out_path, 'wb') as f:
        f.write(out)
    print(f'{out_path}: {len(out)} bytes, {len(video)} video frames', file=sys.stderr)


if __name__ == '__main__':
    main()
