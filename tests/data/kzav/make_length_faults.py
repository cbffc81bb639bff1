#!/usr/bin/env python3
"""Makes short_length.kzav and short_length.zlav: good frames around one whose
declared length (32) cannot hold its 24-byte header, its 8 extension bytes
and the 8-byte trailer, although the last 8 bytes it declares read as a
trailer ("kzav" or "zlav" and the length 32, lying inside the extension).
Such a frame must come back damaged (status 2), never with a payload length
of 2^32 - 8.

    python3 make_length_faults.py
"""
import os
import struct

KIND_I, KIND_P, KIND_AUDIO = 0xFD, 0xFC, 0xF0
# 2026-12-23 08:30:00 packed: 6 bits year - 2000, 4 month, 5 day, 5 hour, 6 minute, 6 second
PACKED_TIME = (26 << 26) | (12 << 22) | (23 << 17) | (8 << 12) | (30 << 6)


def frame(magic, trailer, kind, seq, tags, payload, length=None):
    natural = 24 + len(tags) + len(payload) + 8
    length = natural if length is None else length
    head = struct.pack('<4sBBHIIIHB', magic, kind, 0, 0, seq, length, PACKED_TIME, seq * 40, len(tags))
    head += bytes([sum(head) & 0xFF])
    return head + tags + payload + trailer + struct.pack('<I', length)


def pattern(length, seed):
    return bytes((seed + i * 7 + (i >> 8)) & 0xFF for i in range(length))


def stream(zlav):
    magic, trailer = (b'ZLAV', b'zlav') if zlav else (b'KZAV', b'kzav')
    size_tags = bytes([0x80, 0, 22, 18, 0x81, 0, 2, 25])  # 176x144 (in 8-pixel units), H.264 at 25 fps
    out = frame(magic, trailer, KIND_I, 1, size_tags, pattern(400, 1))
    out += frame(magic, trailer, KIND_P, 2, b'', pattern(120, 2))
    out += frame(magic, trailer, KIND_AUDIO, 0, bytes([0x83, 1, 14, 2]), pattern(160, 3))
    # The short frame: its extension is the trailer its length points at.
    out += frame(magic, trailer, KIND_P, 3, trailer + struct.pack('<I', 32), b'', length=32)[:32]
    out += frame(magic, trailer, KIND_P, 4, b'', pattern(90, 4))
    out += frame(magic, trailer, KIND_I, 5, size_tags, pattern(300, 5))
    return out


os.chdir(os.path.dirname(os.path.abspath(__file__)))
for name, zlav in (('short_length.kzav', False), ('short_length.zlav', True)):
    with open(name, 'wb') as f:
        f.write(stream(zlav))
