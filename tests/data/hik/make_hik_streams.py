#!/usr/bin/env python3
"""Writes Hik program streams and Hik private streams as the devices do, and
beside each the list of records the parsers must give (<file>.manifest).

  hik_ps_h264.mpg     the 40-byte "IMKH" media header (G.711 A-law, 8000 Hz,
                      16 bits, 1 channel), then packs of 20 bytes that carry
                      the frame number, a program stream map before every key
                      frame with the Hik stream, device, video, audio and
                      video clip descriptors (0x40 to 0x44), H.264 frames cut
                      into PES packets marked with the fragment flags, G.711
                      audio after every picture.
  hik_ps_baddesc.mpg  the same with a wrong descriptor length in the map of
                      the second key frame (damage knob; no manifest).
  hik_private_a.hik   a private stream whose file header reads "4HKH" in file
                      order, version 0x20020302 (the picture size comes from
                      the file header's resolution code 0x1001, PAL:
                      352x288); groups of type 0x1001 (audio and data blocks)
                      and 0x1000 (a video block and audio blocks).
  hik_private_b.hik   the file header's magic in the other byte order
                      ("HKH4"), an "IMKH" media header (mu-law), groups with
                      the picture size packed in word 5, I, P and B blocks,
                      deinterlace bits, data blocks of types 0x2001, 0x2002
                      and 0x3001-0x3003.
  hik_private_damaged.hik  hik_private_a.hik with a false group, a negative
                      block length and a truncated block (damage knobs).

The video comes from the raw fixtures in ../raw (ffmpeg, bitexact, one
thread), cut into access units by their .packets lists.  Python standard
library only; the output is deterministic.

PS manifest lines: kind subtype encode stream payload_length time_stamp width
height rate sample_rate bits channels status year-month-day
hour:minute:second.ms payload_crc32 (subtype I or n for video), as for
../ps/make_device_ps.py.

Private manifest lines: kind subtype encode stream frame_length
payload_length seq width height rate sample_rate bits channels deinterlace
status year-month-day hour:minute:second payload_crc32.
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
    for k in range(len(out) - 1):
        if out[k][1].endswith(b"\0") and out[k + 1][1].startswith(b"\0\0\1"):
            out[k][1] = out[k][1][:-1]
            out[k + 1][1] = bytearray(b"\0") + out[k + 1][1]
    return [(key, bytes(payload)) for key, payload in out]


def slice_type(au):
    """The slice_type of the first slice of an H.264 access unit: 0 P, 1 B, 2 I."""
    at = 0
    while True:
        at = au.find(b"\0\0\1", at)
        if at < 0:
            return 2
        nal = au[at + 3]
        if nal & 0x1F in (1, 5):
            bits = "".join("{:08b}".format(b) for b in au[at + 4:at + 12])
            pos = 0
            values = []
            for _ in range(2):
                zeros = 0
                while bits[pos] == "0":
                    zeros += 1
                    pos += 1
                values.append(int(bits[pos:pos + zeros + 1], 2) - 1)
                pos += zeros + 1
            return values[1] % 5 if values[1] % 5 in (0, 1, 2) else 2
        at += 3


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


# ---------------------------------------------------------------------------
# Program stream

def media_header(system, audio_codec, channels, bits, rate, bitrate, video_codec=0x100):
    h = bytearray(40)
    h[0:4] = b"IMKH"
    # 4-7 a version word, 8-9 the system (1 private, 2 program stream),
    # 10-11 video codec, 12-13 audio codec, 14 channels, 15 bits, 16-19 rate,
    # 20-23 bit rate.
    struct.pack_into("<IHHHBBII", h, 4, 0x0102, system, video_codec, audio_codec, channels, bits, rate, bitrate)
    return bytes(h)


def pack_header(scr, frame_number):
    base = scr & ((1 << 33) - 1)
    b = bytearray(b"\0\0\1\xba")
    b += bytes([0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 0x03), (base >> 20) & 0xFF,
                ((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 0x03), (base >> 5) & 0xFF,
                ((base << 3) & 0xF8) | 0x04, 0x01, 0x01, 0x89, 0xC3, 0xFE])
    b += b"\xff\xff" + struct.pack(">I", frame_number)
    return bytes(b)


def pts_bytes(pts):
    return bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, ((pts >> 14) & 0xFE) | 1, (pts >> 7) & 0xFF,
                  ((pts << 1) & 0xFE) | 1])


def pes(stream_id, payload, pts=None, fragment=None, priority=True):
    header = pts_bytes(pts) if pts is not None else b""
    if fragment is not None:
        header += b"\xff\xff" + bytes([0xFC | fragment])
    length = 3 + len(header) + len(payload)
    assert length <= 0xFFFF
    return (b"\0\0\1" + bytes([stream_id]) + struct.pack(">H", length) +
            bytes([0x80 | (0x08 if priority else 0), 0x80 if pts is not None else 0, len(header)]) + header + payload)


def descriptor(tag, body):
    return bytes([tag, len(body)]) + body


def hik_stream(year, month, day, hour, minute, second, ms):
    bits = (month << 36) | (day << 31) | (hour << 26) | (minute << 20) | (second << 14) | (ms << 3) | 1
    return descriptor(0x40, b"HK" + b"\0\0" + bytes([year - 2000]) + bits.to_bytes(5, "big"))


def hik_device():
    return descriptor(0x41, b"HK" + bytes(range(1, 17)))


def hik_video(width, height, interval, year=2025, month=6, day=30, interlaced=False, b_frames=0):
    date = ((year - 2000) << 9) | (month << 5) | day
    flags = (0x80 if interlaced else 0) | (b_frames << 5)
    return descriptor(0x42, b"\0\x01" + struct.pack(">HHH", date, width, height) + bytes([flags, 0, 0]) +
                      struct.pack(">H", interval >> 7) + bytes([(interval & 0x7F) << 1]))


def hik_audio(channels, rate, bitrate):
    return descriptor(0x43, b"\0\x02" + bytes([channels]) + (rate << 2).to_bytes(3, "big") +
                      (bitrate << 2).to_bytes(3, "big"))


def hik_clip(width, height):
    return descriptor(0x44, b"\0\x03" + b"\0\0" + struct.pack(">HH", width, height))


def psm(entries, program=b""):
    es = b"".join(bytes([t, i]) + struct.pack(">H", len(d)) + d for t, i, d in entries)
    body = b"\xe0\xff" + struct.pack(">H", len(program)) + program + struct.pack(">H", len(es)) + es
    body += struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    return b"\0\0\1\xbc" + struct.pack(">H", len(body)) + body


class PsManifest:
    def __init__(self):
        self.lines = []

    def add(self, kind, subtype, encode, payload, stamp, width=0, height=0, rate=0, audio=(0, 0, 0), status=0,
            clock=(0, 0, 0, 0, 0, 0, 0)):
        self.lines.append("%d %s %d %d %d %d %d %d %d %d %d %d %d %04d-%02d-%02d %02d:%02d:%02d.%03d %08x" % (
            (kind, subtype, encode, 145, len(payload), stamp, width, height, rate) + audio + (status,) + clock +
            (crc(payload),)))

    def write(self, path):
        with open(path, "w") as out:
            out.write("# kind subtype encode stream length stamp width height rate sample_rate bits channels "
                      "status date time crc32\n")
            out.write("\n".join(self.lines) + "\n")


def hik_ps(bad_descriptor=False):
    frames = pictures("h264_cropped.h264")
    out = bytearray(media_header(2, 0x7111, 1, 16, 8000, 64000))
    manifest = PsManifest()
    width, height = 400, 300
    clock = [2025, 6, 30, 23, 59, 58, 250]
    pts = 90000
    tone = bytes((0xD5 + (i * 37) % 11) & 0xFF for i in range(320))
    keys = 0
    for number, (key, picture) in enumerate(frames):
        pack = bytearray(pack_header(pts - 3600, 1000 + number))
        if key:
            keys += 1
            program = hik_stream(*clock) + hik_device()
            video = hik_video(width, height, 3600) + hik_clip(width, height)
            if bad_descriptor and keys == 2:
                video = video[:1] + bytes([video[1] + 9]) + video[2:]
            pack += psm([(0x1B, 0xE0, video), (0x90, 0xC0, hik_audio(1, 8000, 64000))], program)
        pieces = [picture[i:i + 1000] for i in range(0, len(picture), 1000)]
        for k, piece in enumerate(pieces):
            fragment = (0x02 if k > 0 else 0) | (0x01 if k + 1 < len(pieces) else 0)
            pack += pes(0xE0, piece, pts if k == 0 else None, fragment)
        manifest.add(1, "I" if key else "n", 4, picture, pts // 90, width, height, 25, clock=tuple(clock))
        pack += pes(0xC0, tone, pts)
        manifest.add(2, "0", 14, tone, pts // 90, audio=(8000, 16, 1), clock=tuple(clock))
        out += pack
        pts += 3600
    return bytes(out), manifest


# ---------------------------------------------------------------------------
# Private stream

def file_header(magic, version, standard, channels, bits, rate, resolution, audio_codec):
    h = bytearray(40)
    h[0:4] = magic
    struct.pack_into("<I", h, 8, version)
    struct.pack_into("<HHHI", h, 18, standard, channels + 0x1000, bits, rate)
    struct.pack_into("<IH", h, 28, resolution, audio_codec)
    return bytes(h)


def packed_time(year, month, day, hour, minute, second):
    return ((year - 2000) << 26) | (month << 22) | (day << 17) | (hour << 12) | (minute << 6) | second


def group_header(first_frame, group_type, blocks, resolution, rate, time):
    words = [1, first_frame, 0, group_type, blocks + 0x1000, resolution, 0x1001, rate + 0x1000, 0, 0, 0, time]
    return struct.pack("<12I", *words)


def block(block_type, data, deinterlace_bit=False, declared=None):
    h = bytearray(20)
    struct.pack_into("<H", h, 0, block_type)
    h[8] = 0x20 if deinterlace_bit else 0
    struct.pack_into("<I", h, 16, (len(data) if declared is None else declared) & 0xFFFFFFFF)
    return bytes(h) + data


class PrivateManifest:
    def __init__(self):
        self.lines = []
        self.pending = 0  # container bytes the next record stands for as well

    def add(self, kind, subtype, encode, frame_bytes, payload, seq, width=0, height=0, rate=0, audio=(0, 0, 0),
            deinterlace=2, status=0, clock=(0, 0, 0, 0, 0, 0)):
        self.lines.append("%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %04d-%02d-%02d %02d:%02d:%02d %08x" % (
            (kind, subtype, encode, 144, self.pending + frame_bytes, len(payload), seq, width, height, rate) + audio +
            (deinterlace, status) + clock + (crc(payload),)))
        self.pending = 0

    def damaged(self, length):
        self.lines.append("0 0 0 144 %d 0 0 0 0 0 0 0 0 0 2 0000-00-00 00:00:00 00000000" % (self.pending + length))
        self.pending = 0

    def write(self, path):
        with open(path, "w") as out:
            out.write("# kind subtype encode stream frame_length payload_length seq width height rate sample_rate "
                      "bits channels deinterlace status date time crc32\n")
            out.write("\n".join(self.lines) + "\n")


def hik_private(variant):
    damaged = variant == "damaged"
    b_variant = variant == "b"
    frames = pictures("h264_bframes.h264" if b_variant else "h264_cropped.h264")
    manifest = PrivateManifest()
    if b_variant:
        header = file_header(b"HKH4", 0x20010101, 0x1002, 1, 8, 8000, 0, 0x7110)
        header += media_header(1, 0x7110, 1, 8, 8000, 64000)
        width, height, resolution = 320, 240, 320 | (240 << 16)
        audio = (22, 8000, 8, 1)
    else:
        header = file_header(b"4HKH", 0x20020302, 0x1001, 1, 16, 8000, 0x1001, 0x7111)
        width, height, resolution = 352, 288, 0x1003  # the file header's code wins
        audio = (14, 8000, 16, 1)
    out = bytearray(header)
    manifest.pending = len(header)
    clock = [2024, 2, 29, 23, 59, 58]
    tone = bytes((0x55 + (i * 29) % 13) & 0xFF for i in range(320))
    video_seq = audio_seq = 0
    # The size a record carries is the last one a group of type 0x1000 gave.
    size = [0, 0]
    data_types = [0x2001, 0x2002, 0x3001, 0x3002, 0x3003]
    for number, (key, picture) in enumerate(frames):
        time = tuple(clock)
        if number % 5 == 0:
            # An audio group of type 0x1001: audio blocks and a data block.
            data = bytes(range(number, number + 64))
            blocks = [(0x1001, tone), (data_types[(number // 5) % 5], data), (0x1002, tone)]
            out += group_header(number, 0x1001, len(blocks), resolution, 25, packed_time(*time))
            manifest.pending += 48
            for block_type, body in blocks:
                out += block(block_type, body)
                if block_type in (0x1001, 0x1002):
                    audio_seq += 1
                    manifest.add(2, 0, audio[0], 20 + len(body), body, audio_seq, size[0], size[1], 25, audio[1:],
                                 clock=time)
                else:
                    manifest.pending += 20 + len(body)
        if damaged and number == 7:
            # A false group: a group header whose blocks are not there.
            junk = group_header(99, 0x1000, 2, resolution, 25, 0) + bytes(range(40))
            out += junk
            manifest.damaged(len(junk))
        if damaged and number == 12:
            # A group whose second block has a negative length.
            bad = group_header(number, 0x1000, 2, resolution, 25, packed_time(*time)) + block(0x1001, tone)
            bad += block(0x1001, tone, declared=-16)
            out += bad
            manifest.damaged(len(bad))
        stype = slice_type(picture)
        block_type = 0x1003 if key or stype == 2 else (0x1005 if stype == 1 else 0x1004)
        subtype = {0x1003: 0, 0x1004: 1, 0x1005: 2}[block_type]
        deinterlace_bit = b_variant and number % 2 == 1
        video_block = block(block_type, picture, deinterlace_bit)
        if damaged and number == 18:
            # A truncated block: it declares 100 bytes more than it holds.
            video_block = block(block_type, picture, declared=len(picture) + 100)
            out += group_header(number, 0x1000, 1, resolution, 25, packed_time(*time)) + video_block
            manifest.damaged(48 + len(video_block))
        else:
            out += group_header(number, 0x1000, 2, resolution, 25, packed_time(*time))
            manifest.pending += 48
            size = [width, height]
            out += video_block
            video_seq += 1
            # A picture that does not begin with a four-byte start code is
            # handed on with its block header.
            payload = picture if picture.startswith(b"\0\0\0\1") else video_block
            manifest.add(1, subtype, 129, len(video_block), payload, video_seq, width, height, 25,
                         deinterlace=0 if deinterlace_bit else 2, clock=time)
            out += block(0x1001, tone)
            audio_seq += 1
            manifest.add(2, 0, audio[0], 20 + len(tone), tone, audio_seq, width, height, 25, audio[1:], clock=time)
        if number % 25 == 24:
            clock[5] += 1
            if clock[5] == 60:
                clock[3:6] = [0, 0, 0]
                clock[1:3] = [3, 1]
    return bytes(out), manifest


def main():
    for name, build in (("hik_ps_h264.mpg", lambda: hik_ps()), ("hik_ps_baddesc.mpg", lambda: hik_ps(True)),
                        ("hik_private_a.hik", lambda: hik_private("a")),
                        ("hik_private_b.hik", lambda: hik_private("b")),
                        ("hik_private_damaged.hik", lambda: hik_private("damaged"))):
        data, manifest = build()
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
        if "baddesc" not in name:
            manifest.write(os.path.join(HERE, name + ".manifest"))


# The Star and SSAV generators use the builders above.
if __name__ == "__main__":
    main()
