#!/usr/bin/env python3
"""Writes program streams the way a recorder does, and beside each the list
of records the parser must give (<file>.manifest).

  dev_h264_h265.mpg  one pack per frame; a program stream map before every
                     key frame with the Hik stream, device, video and audio
                     descriptors and the maker's KZES video descriptor (the
                     Hik audio descriptors come last, so the stream reads as
                     type 145); G.711
                     A-law audio (stream type 0x90) on 0xC0 and mu-law (0x91)
                     on 0xC1; half way the map turns the video from H.264
                     (0x1B) into H.265 (0x24).
  dev_fragments.mpg  the private encode type (stream type 0xB0) whose frames
                     are cut into several PES packets and delimited by the
                     fragment flags of the PES header.

The video comes from the raw fixtures in ../raw, cut into pictures by their
.packets lists.  Python standard library only; the output is deterministic.

Manifest lines: kind subtype encode stream payload_length time_stamp width
height rate sample_rate bits channels status year-month-day hour:minute:second.ms
payload_crc32, where subtype is I, n (not I) or a number.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
RAW = os.path.join(HERE, "..", "raw")


def pictures(name):
    data = open(os.path.join(RAW, name), "rb").read()
    sizes = [line.split() for line in open(os.path.join(RAW, os.path.splitext(name)[0] + ".packets"))]
    out = []
    at = 0
    for key, size in sizes:
        out.append([key == "K", bytearray(data[at:at + int(size)])])
        at += int(size)
    # A start code's leading zero belongs to the picture it begins.
    for k in range(len(out) - 1):
        if out[k][1].endswith(b"\0") and out[k + 1][1].startswith(b"\0\0\1"):
            out[k][1] = out[k][1][:-1]
            out[k + 1][1] = bytearray(b"\0") + out[k + 1][1]
    return [(key, bytes(payload)) for key, payload in out]


def pack_header(scr):
    base = scr & ((1 << 33) - 1)
    b = bytearray(b"\0\0\1\xba")
    b += bytes([0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 0x03), (base >> 20) & 0xFF,
                ((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 0x03), (base >> 5) & 0xFF,
                ((base << 3) & 0xF8) | 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8])
    return bytes(b)


def pts_bytes(pts):
    return bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, ((pts >> 14) & 0xFE) | 1, (pts >> 7) & 0xFF,
                  ((pts << 1) & 0xFE) | 1])


def pes(stream_id, payload, pts=None, flags=None):
    header = (pts_bytes(pts) if pts is not None else b"") + (bytes([flags]) if flags is not None else b"")
    length = 3 + len(header) + len(payload)
    assert length <= 0xFFFF
    return (b"\0\0\1" + bytes([stream_id]) + struct.pack(">H", length) +
            bytes([0x88, 0x80 if pts is not None else 0, len(header)]) + header + payload)


def descriptor(tag, body):
    return bytes([tag, len(body)]) + body


def hik_stream(year, month, day, hour, minute, second, ms):
    bits = (month << 36) | (day << 31) | (hour << 26) | (minute << 20) | (second << 14) | (ms << 3) | 1
    return descriptor(0x40, b"HK" + b"\0\0" + bytes([year - 2000]) + bits.to_bytes(5, "big"))


def hik_device():
    return descriptor(0x41, b"HK" + bytes(range(16)))


def hik_video(width, height, interval):
    return descriptor(0x42, b"\0\0\0\0" + struct.pack(">HH", width, height) + b"\x80\0\0" +
                      struct.pack(">H", interval >> 7) + bytes([(interval & 0x7F) << 1]))


def hik_audio(channels, rate, bitrate):
    return descriptor(0x43, b"\0\0" + bytes([channels]) + (rate << 2).to_bytes(3, "big") +
                      (bitrate << 2).to_bytes(3, "big"))


KZES_OFFSET = 0x1000


def kzes_video(width, height):
    return (b"KZES" + struct.pack(">HHHHHH", 1, 4, width + KZES_OFFSET, height + KZES_OFFSET, 25, 0) +
            b"\0\0\0\0")


def psm(entries, program=b""):
    es = b"".join(bytes([t, i]) + struct.pack(">H", len(d)) + d for t, i, d in entries)
    body = b"\xe0\xff" + struct.pack(">H", len(program)) + program + struct.pack(">H", len(es)) + es
    body += struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    return b"\0\0\1\xbc" + struct.pack(">H", len(body)) + body


class Manifest:
    def __init__(self):
        self.lines = []

    def add(self, kind, subtype, encode, stream, payload, stamp, width=0, height=0, rate=0, audio=(0, 0, 0),
            status=0, clock=(0, 0, 0, 0, 0, 0, 0)):
        self.lines.append("%d %s %d %d %d %d %d %d %d %d %d %d %d %04d-%02d-%02d %02d:%02d:%02d.%03d %08x" % (
            (kind, subtype, encode, stream, len(payload), stamp, width, height, rate) + audio + (status,) + clock +
            (zlib.crc32(payload) & 0xFFFFFFFF,)))

    def write(self, path):
        with open(path, "w") as out:
            out.write("# kind subtype encode stream length stamp width height rate sample_rate bits channels "
                      "status date time crc32\n")
            out.write("\n".join(self.lines) + "\n")


def device_stream():
    h264 = pictures("h264_cropped.h264")[:25]
    h265 = pictures("h265_slices.h265")[:25]
    out = bytearray()
    manifest = Manifest()
    width, height = 400, 300
    clock = [2025, 3, 14, 9, 26, 53, 500]
    pts = 90000
    audio_pts = 90000
    frame = 0
    tone = bytes((0xD5 + (i * 37) % 11) & 0xFF for i in range(320))
    for codec, stream_type, encode, frames in ((4, 0x1B, 4, h264), (12, 0x24, 12, h265)):
        if codec == 12:
            width, height = 320, 240
        for key, picture in frames:
            pack = bytearray(pack_header(pts - 3600))
            if key:
                program = hik_stream(*clock) + hik_device()
                pack += psm([(stream_type, 0xE0, hik_video(width, height, 3600) + kzes_video(width, height)),
                             (0x90, 0xC0, hik_audio(1, 8000, 64000)),
                             (0x91, 0xC1, hik_audio(1, 8000, 64000))], program)
            pack += pes(0xE0, picture, pts)
            manifest.add(1, "I" if key else "n", encode, 145, picture, pts // 90, width, height, 25,
                         clock=tuple(clock))
            # 40 ms of sound on each of the two audio streams.
            for stream_id, audio_encode in ((0xC0, 14), (0xC1, 22)):
                pack += pes(stream_id, tone, audio_pts)
                manifest.add(2, "0", audio_encode, 145, tone, audio_pts // 90, audio=(8000, 8, 1),
                             clock=tuple(clock))
            audio_pts += 3600
            out += pack
            pts += 3600
            frame += 1
            if frame % 25 == 0:
                clock[5] += 1
    # The last picture ends with the data: Flush delivers it.
    return bytes(out), manifest


def fragment_stream():
    out = bytearray()
    manifest = Manifest()
    pts = 90000
    out += pack_header(0) + psm([(0xB0, 0xE0, b"")])
    for index in range(12):
        size = 3000 + index * 701
        frame = bytes((index * 13 + i * 7) & 0xFF for i in range(size))
        pieces = [frame[i:i + 1400] for i in range(0, len(frame), 1400)]
        pack = bytearray(pack_header(pts)) if index else bytearray()
        for k, piece in enumerate(pieces):
            flags = 0x80 | (0x02 if k > 0 else 0) | (0x01 if k + 1 < len(pieces) else 0)
            pack += pes(0xE0, piece, pts if k == 0 else None, flags)
        out += pack
        # The first frame follows the map (sub type 0), the others are 1; the
        # rate comes from the PTS steps, from the second frame on.
        manifest.add(1, "0" if index == 0 else "1", 129, 7, frame, pts // 90, rate=0 if index == 0 else 25)
        pts += 3600
    return bytes(out), manifest


for name, build in (("dev_h264_h265.mpg", device_stream), ("dev_fragments.mpg", fragment_stream)):
    data, manifest = build()
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
    manifest.write(os.path.join(HERE, name + ".manifest"))
