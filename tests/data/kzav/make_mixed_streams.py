#!/usr/bin/env python3
"""Makes mixed.kzav and mixed.zlav, one of each twin with every kind of
record: good video, audio, data and picture frames, a frame with a damaged
header, a stray trailer, a sequence gap, a frame encrypted in part with AES
(key in mixed.key, 32 bytes), a payload check and a large frame.  They are
byte for byte the streams KZAVStreamTest builds in memory (a test there
checks that), so the conformance series covers them in every block size.

    python3 make_mixed_streams.py      (needs python3-cryptography)
"""
import os
import struct
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KIND_I, KIND_P, KIND_AUDIO, KIND_DATA = 0xFD, 0xFC, 0xF0, 0xF1
KEY = bytes(0xA0 + i for i in range(32))


def pattern(length, seed):
    return bytes((seed + i * 7 + (i >> 8)) & 0xFF for i in range(length))


def frame(zlav, kind, seq, tags, payload, sub_kind=0, checksum_delta=0):
    length = 24 + len(tags) + len(payload) + 8
    head = struct.pack('<4sBBHIIIHB', b'ZLAV' if zlav else b'KZAV', kind, sub_kind, 0, seq, length, 0, 0, len(tags))
    head += bytes([(sum(head) + checksum_delta) & 0xFF])
    return head + tags + payload + (b'zlav' if zlav else b'kzav') + struct.pack('<I', length)


def picture(kind, data):
    return kind + struct.pack('<II', zlib.crc32(data), len(data)) + data


def mixed(zlav):
    out = frame(zlav, KIND_I, 1, bytes([0x80, 0, 88, 72, 0x81, 0, 8, 25, 0xA0, 0, 0x10, 0x01]), pattern(300, 1))
    out += frame(zlav, KIND_P, 2, b'', pattern(1000, 2))
    out += frame(zlav, KIND_AUDIO, 0, bytes([0x83, 1, 14, 2]), pattern(160, 3))
    out += frame(zlav, KIND_P, 3, b'', pattern(90, 4), checksum_delta=1)
    out += b'zlav' if zlav else b'kzav'
    out += frame(zlav, KIND_P, 5, bytes([0x96, 0, 1, 0]), pattern(400, 5))
    out += frame(zlav, KIND_DATA, 0, b'', picture(b'JPEG', pattern(500, 6)), sub_kind=6)
    # 100 bytes from offset 8 are marked encrypted; AES works on whole
    # blocks, so 96 are, and the last 4 stay plain.
    plain = pattern(200, 7)
    encryptor = Cipher(algorithms.AES(KEY), modes.ECB()).encryptor()
    sent = plain[:8] + encryptor.update(plain[8:104]) + encryptor.finalize() + plain[104:]
    out += frame(zlav, KIND_P, 6, bytes([0x95, 0, 8, 0, 100, 0, 0, 0]), sent)
    out += frame(zlav, KIND_AUDIO, 0, bytes([0x88, 0x26, 0x39, 0xF4, 0xCB, 0, 0, 2]), b'123456789')
    out += frame(zlav, KIND_I, 7, bytes([0x82, 1, 0, 0, 0x80, 0x07, 0x38, 0x04, 0x81, 0, 12, 30]), pattern(30000, 8))
    out += frame(zlav, KIND_P, 8, bytes([0x9C, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3]), pattern(100, 9))
    return out


os.chdir(os.path.dirname(os.path.abspath(__file__)))
with open('mixed.key', 'wb') as f:
    f.write(KEY)
for name, zlav in (('mixed.kzav', False), ('mixed.zlav', True)):
    with open(name, 'wb') as f:
        f.write(mixed(zlav))
