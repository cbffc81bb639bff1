#!/usr/bin/env python3
"""Makes the vendor-format fixtures of tests/data/vendor and their manifests.

Each format is one row of FORMATS: how its file begins, how a video, audio
or information frame is wrapped, and what record each frame must give.  The
pictures are H.264 access units (MPEG-4 for the Dali MPEG-4 variant) made by
ffmpeg from a fixed test pattern, bit-exact on one thread; the sound is G.711
A-law of a fixed sine.

For every fixture NAME it writes NAME (the stream) and NAME.manifest: one
line per record the parser must give, in the column order of MANIFEST_HEADER
(offset: the frameLength of the records before it, added up, as streamprobe
counts; at: where the record's bytes begin in the file; fnv1a: the 32-bit
FNV-1a hash of its payload).  The video payloads of every fixture, joined,
are the access units of h264_source.h264 (dali_switch: those of
mpeg4_source.m4v, then h264_source.h264).

Damage knobs write a copy with one header field of one frame changed, for the
fuzz seeds and for trying a parser by hand:

    make_vendor_samples.py [--out DIR] [--damage FORMAT:FIELD=VALUE@FRAME ...]

e.g. --damage dvr:length=0xFFFFFFFF@3 writes DIR/dvr_length_3.dvr.  The
fields a format has are the keys of its row's "fields".
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

WIDTH, HEIGHT, RATE = 128, 96, 25
SECONDS = 1.6
FRAME_MS = 1000 // RATE
AUDIO_CHUNK = 320  # 40 ms of 8 kHz G.711
CALENDAR_BASE = 1767225600  # 2026-01-01 00:00:00 UTC
MAX_FRAME_LENGTH = 0x13FFFFF

MANIFEST_HEADER = ("# kind sub enc st stat length payload offset timestamp seq "
                   "date time width height rate deint srate bits ch fnv1a at")

FFMPEG = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"]
BITEXACT = ["-threads", "1", "-fflags", "+bitexact", "-flags", "+bitexact"]


def run_ffmpeg(args, suffix):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out" + suffix)
        subprocess.run(FFMPEG + args + [out], check=True)
        with open(out, "rb") as f:
            return f.read()


def h264_access_units(seconds=SECONDS):
    data = run_ffmpeg(["-f", "lavfi", "-i", f"testsrc2=size={WIDTH}x{HEIGHT}:rate={RATE}",
                       "-t", str(seconds), "-c:v", "libx264", "-preset", "veryfast",
                       "-profile:v", "baseline", "-bf", "0", "-g", "25",
                       "-x264-params", "aud=1", "-pix_fmt", "yuv420p"] + BITEXACT + ["-f", "h264"], ".h264")
    units = []
    marker = b"\x00\x00\x00\x01\x09"  # access unit delimiter
    starts = []
    at = data.find(marker)
    while at >= 0:
        starts.append(at)
        at = data.find(marker, at + 1)
    starts.append(len(data))
    for a, b in zip(starts, starts[1:]):
        unit = data[a:b]
        units.append((unit, b"\x00\x00\x01\x65" in unit or b"\x00\x00\x00\x01\x65" in unit))
    return units


def mpeg4_access_units(seconds=0.4):
    data = run_ffmpeg(["-f", "lavfi", "-i", f"testsrc2=size={WIDTH}x{HEIGHT}:rate={RATE}",
                       "-t", str(seconds), "-c:v", "mpeg4", "-bf", "0", "-g", "250"] + BITEXACT +
                      ["-f", "m4v"], ".m4v")
    vop = b"\x00\x00\x01\xb6"
    starts = []
    at = data.find(vop)
    while at >= 0:
        starts.append(at)
        at = data.find(vop, at + 1)
    starts[0] = 0  # the sequence headers travel with the first picture
    starts.append(len(data))
    units = []
    for a, b in zip(starts, starts[1:]):
        unit = data[a:b]
        coding = unit[unit.find(vop) + 4] >> 6
        units.append((unit, coding == 0))
    return units


def alaw_chunks(seconds=SECONDS):
    data = run_ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", str(seconds),
                       "-c:a", "pcm_alaw", "-fflags", "+bitexact", "-f", "alaw"], ".alaw")
    return [data[i:i + AUDIO_CHUNK] for i in range(0, len(data) - AUDIO_CHUNK + 1, AUDIO_CHUNK)]


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def le16(v):
    return struct.pack("<H", v & 0xFFFF)


def le32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def be16(v):
    return struct.pack(">H", v & 0xFFFF)


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


class Record:
    """The record a frame must give (the columns of the manifest)."""

    def __init__(self, **fields):
        self.kind = 0
        self.sub = 0
        self.enc = 0
        self.st = 0
        self.stat = 0
        self.length = 0
        self.payload = b""
        self.offset = 0  # frameLength of the records before, added up
        self.at = 0  # where the record's bytes begin in the file
        self.timestamp = 0
        self.seq = 0
        self.date = (0, 0, 0)
        self.time = (0, 0, 0, 0)
        self.width = 0
        self.height = 0
        self.rate = 0
        self.deint = 0
        self.srate = 0
        self.bits = 0
        self.ch = 0
        self.__dict__.update(fields)

    def line(self):
        d = "%04d-%02d-%02d" % self.date
        t = "%02d:%02d:%02d.%03d" % self.time
        return " ".join(str(x) for x in (
            self.kind, self.sub, self.enc, self.st, self.stat, self.length, len(self.payload), self.offset,
            self.timestamp, self.seq, d, t, self.width, self.height, self.rate, self.deint, self.srate,
            self.bits, self.ch, "%08x" % fnv1a(self.payload), self.at))


def utc_calendar(seconds):
    import datetime
    t = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return (t.year, t.month, t.day), (t.hour, t.minute, t.second, 0)


# ---------------------------------------------------------------------------
# The formats.  Each wrap function gets the frame's payload, its index among
# the frames of its kind, whether it is a key frame and the damage to apply
# ({field: value}), and returns (header bytes, header size).  Field names
# are those the damage knobs use.


def patch(fields, damage, name, value):
    return damage.get(name, value)


def wrap_hengyi_video(p, i, key, dmg):
    h = be32(0x000001C7) + bytes([patch(None, dmg, "type", 1 if key else 2)]) + bytes(9)
    h += le32(patch(None, dmg, "length", len(p) + 4)) + bytes(4)
    return h


def wrap_hengyi_audio(p, i, dmg):
    return be32(0x000001C7) + bytes([patch(None, dmg, "type", 8)]) + bytes(9) + \
        le32(patch(None, dmg, "length", len(p) + 4)) + bytes(4)


def hengyi_file_header():
    return be32(0x000001C6) + bytes(6) + le16(RATE) + le16(8000) + bytes(5)


def wrap_huanghe(p, i, key, dmg):
    h = be32(0x0000010B if key else 0x0000010E) + le32(patch(None, dmg, "length", len(p) + 32)) + bytes(4)
    h += le32(0x06070809) + bytes(6) + le16(WIDTH) + le16(HEIGHT) + bytes(2)
    h += le16(patch(None, dmg, "rate", RATE)) + bytes(6) + le32(i * FRAME_MS) + le32(0x0A0B0C0D)
    return h


def wrap_langchi_video(p, i, key, dmg):
    h = be32(0x000001B3) + le32(i * FRAME_MS) + bytes(4) + le32(1) + bytes(4)
    h += le32(patch(None, dmg, "length", len(p))) + le32(0)
    if key:
        ext = b"LAUNCHDIGITAL" + bytes(7) + b"H264" + bytes(4) + le16(WIDTH) + le16(HEIGHT)
        h += ext + bytes(60 - len(ext))
    return h


def wrap_langchi_audio(p, i, dmg):
    return be32(0x000001B3) + le32(i * FRAME_MS) + bytes(4) + le32(16) + bytes(4) + le32(0) + \
        le32(patch(None, dmg, "length", len(p)))


def wrap_tdwy_video(p, i, key, dmg):
    return be32(0x00000002) + bytes(8) + le32(i + 1) + le32(i * FRAME_MS) + \
        le32(patch(None, dmg, "length", len(p))) + bytes(8)


def wrap_dali_h264(p, i, key, dmg):
    return be32(0x55AAAA55) + bytes(10) + bytes([patch(None, dmg, "type", 0 if key else 1), (i * 4) & 0xFF]) + \
        be32(CALENDAR_BASE + i // RATE) + be32(patch(None, dmg, "length", len(p)))


def wrap_dali_mpeg4(p, i, key, dmg):
    return be32(0x55AAAA55) + bytes(9) + bytes([patch(None, dmg, "type", 0 if key else 1)]) + \
        be16(patch(None, dmg, "length", len(p)))


def wrap_lvff(p, i, key, dmg):
    return b"00dc" + le32(patch(None, dmg, "length", len(p) + 8)) + le32(i * FRAME_MS) + bytes(2) + \
        le16(patch(None, dmg, "rate", RATE))


def wrap_mdvrx(p, i, key, dmg):
    size = 168 if key else 64
    h = (b"00dc" if key else b"01dc") + b"H264"
    return h + bytes(size - len(h))


def wrap_pu8000_video(p, i, key, dmg):
    return le32(1) + le32(patch(None, dmg, "second", 1)) + bytes(8) + le32(patch(None, dmg, "length", len(p))) + \
        bytes([0, patch(None, dmg, "type", 5 if key else 8), 0, 0])


def wrap_pu8000_audio(p, i, dmg):
    return le32(1) + le32(1) + bytes(8) + le32(patch(None, dmg, "length", len(p))) + bytes([0, 0, 0, 0])


def wrap_dvr(p, i, key, dmg):
    return be32(0x10000902 if key else 0x90000902) + le32(patch(None, dmg, "length", len(p))) + bytes(8)


def wrap_zwsj(p, i, key, dmg):
    h = b"JVS" + bytes([1 if key else 2]) + le32(len(p))
    if "skip" in dmg:
        h = h[:4] + b"SKIP"
    return h


def wrap_sanli(p, i, key, dmg):
    return be32(0x000D5354) + le32(patch(None, dmg, "length", len(p))) + bytes(7) + \
        bytes([patch(None, dmg, "type", 1)]) + bytes(16)


def h264_video_record(st, enc=2):
    return dict(kind=1, enc=enc, st=st, width=WIDTH, height=HEIGHT, rate=RATE, deint=2)


# Each row: code, file name, file header, the frame plan and how each frame
# is wrapped and recorded.
FORMATS = {
    "hengyi": dict(code=129, ext="hy", header=hengyi_file_header, video=wrap_hengyi_video,
                   audio=wrap_hengyi_audio, audio_record=dict(kind=2, enc=0, srate=8000, bits=16, ch=1),
                   audio_counted=True, fields=("type", "length"), length_min=22, length_field=(14, 4)),
    "huanghe": dict(code=130, ext="hh", video=wrap_huanghe, video_ts=True, fields=("length", "rate"),
                    length_min=44, length_field=(4, 4)),
    "langchi": dict(code=131, ext="lc", video=wrap_langchi_video, video_ts=True, audio=wrap_langchi_audio,
                    audio_record=dict(kind=2), audio_counted=True, audio_ts=True, fields=("length",),
                    length_min=28, length_field=(20, 4)),
    "tdwy": dict(code=132, ext="tdwy", video=wrap_tdwy_video, video_ts=True, tdwy=True,
                 audio_record=dict(kind=2, enc=14, srate=8000, bits=16, ch=1), fields=("length",),
                 length_min=32, length_field=(20, 4)),
    "dali": dict(code=133, ext="dali", video=wrap_dali_h264, dali=True, fields=("type", "length"),
                 length_min=24, length_field=(20, 4)),
    "dali_switch": dict(code=133, ext="dali", video=wrap_dali_h264, dali=True, switch=True,
                        fields=("type", "length"), length_min=24, length_field=(20, 4)),
    "lvff": dict(code=134, ext="lvff", header=lambda: b"LVFF" + bytes(12) + b"lvf " + bytes(12), video=wrap_lvff,
                 video_ts=True, fields=("length", "rate"), length_min=16, length_field=(4, 4)),
    "mdvrx": dict(code=137, ext="mdvrx", header=lambda: b"MDVRX" + bytes(11), video=wrap_mdvrx, boundary=True,
                  mdvrx_audio=True, fields=()),
    # The same without the audio chunks, which no record covers: the
    # conformance series counts a record's place by the records before it.
    "mdvrx_video": dict(code=137, ext="mdvrx", header=lambda: b"MDVRX" + bytes(11), video=wrap_mdvrx, boundary=True,
                        fields=()),
    "pu8000": dict(code=138, ext="pu", video=wrap_pu8000_video, audio=wrap_pu8000_audio,
                   audio_record=dict(kind=2), fields=("second", "type", "length"), length_min=24,
                   length_field=(16, 4)),
    "dvr": dict(code=139, ext="dvr", video=wrap_dvr, fields=("length",), length_min=16, length_field=(4, 4)),
    "zwsj": dict(code=142, ext="zwsj", video=wrap_zwsj, boundary=True, fields=("skip",)),
    "sanli": dict(code=143, ext="sanli", video=wrap_sanli, fields=("type", "length"), length_min=32,
                  length_field=(4, 4)),
}


# Larger pictures, for detection: a block of a few kilobytes then holds only
# a few frames, and a frame's length may point past its end.
LARGE = {
    "zwsj_large": dict(base="zwsj", size=(320, 240), seconds=0.6),
    "dali_large": dict(base="dali", size=(320, 240), seconds=0.6),
    "sanli_large": dict(base="sanli", size=(640, 480), seconds=0.24),
    "tdwy_large": dict(base="tdwy", size=(640, 480), seconds=0.24),
}


def build(name, row, units, mp4_units, audio, damage=None, damage_frame=-1):
    """The stream and its records; damage (a dict) goes to frame damage_frame."""
    code = row["code"]
    out = bytearray()
    records = []
    video_out = bytearray()
    if "header" in row:
        out += row["header"]()
    if row.get("tdwy"):
        info = be32(0x00011600) + bytes(44)
        records.append(Record(kind=0, st=code, length=48, payload=b"", at=len(out)))
        out += info
    frame_index = 0
    audio_seq = 1
    video_seq = 1

    def dmg_for(index):
        return damage if (damage is not None and index == damage_frame) else {}

    plan = []
    if row.get("switch"):
        plan.append(("marker", b"DALIMP4"))
        for i, (unit, key) in enumerate(mp4_units):
            plan.append(("mpeg4", unit, key, i))
        plan.append(("marker", b"DALI264"))
    for i, (unit, key) in enumerate(units):
        plan.append(("video", unit, key, i))
        if i < len(audio) and ("audio" in row or row.get("tdwy") or row.get("mdvrx_audio")):
            plan.append(("audio", audio[i], False, i))
    key_record = None
    for item in plan:
        if item[0] == "marker":
            out += item[1]
            continue
        kind, payload, key, i = item
        dmg = dmg_for(frame_index)
        frame_index += 1
        if kind == "audio":
            if row.get("mdvrx_audio"):
                out += b"03wb" + le32(len(payload)) + payload
                continue
            if row.get("tdwy"):
                header = be32(0x0001A000)
            else:
                header = row["audio"](payload, i, dmg)
            rec = Record(st=code, length=len(header) + len(payload), payload=payload, at=len(out),
                         **row["audio_record"])
            if row.get("audio_counted"):
                rec.seq = audio_seq
                audio_seq += 1
            if row.get("audio_ts"):
                rec.timestamp = i * FRAME_MS
            records.append(rec)
            out += header + payload
            continue
        wrap = wrap_dali_mpeg4 if kind == "mpeg4" else row["video"]
        header = wrap(payload, i, key, dmg)
        if kind == "mpeg4":
            rec = Record(kind=1, enc=1, st=code, deint=2, sub=0 if key else 1)
            if key:
                rec.width, rec.height, rec.rate = WIDTH, HEIGHT, RATE
        else:
            rec = Record(**h264_video_record(code))
            rec.sub = 0 if key else 1
        rec.length = len(header) + len(payload)
        rec.payload = payload
        rec.at = len(out)
        rec.seq = video_seq
        video_seq += 1
        if row.get("video_ts"):
            rec.timestamp = i * FRAME_MS
        if row.get("tdwy"):
            rec.seq = i + 1
        if row.get("dali") and kind == "video":
            rec.timestamp = ((i * 4) & 0xFF) * 10
            rec.date, rec.time = utc_calendar(CALENDAR_BASE + i // RATE)
        # P frames take the key frame's codec, size, scan and rate.
        if rec.sub == 0:
            key_record = rec
        elif key_record is not None:
            rec.enc, rec.width, rec.height, rec.rate, rec.deint = (
                key_record.enc, key_record.width, key_record.height, key_record.rate, key_record.deint)
        records.append(rec)
        video_out += payload
        out += header + payload
    offset = 0
    for rec in records:
        rec.offset = offset
        offset += rec.length
    return bytes(out), records, bytes(video_out)


def check_boundaries(name, row, data, records):
    """A format that finds its frames by searching must not meet its codes
    inside a payload; the test pattern is changed if it ever does."""
    codes = {"mdvrx": [b"00dc", b"01dc", b"03wb"], "mdvrx_video": [b"00dc", b"01dc", b"03wb"],
             "zwsj": [b"JVS", b"SKIP"]}.get(name, [])
    for rec in records:
        for c in codes:
            assert c not in rec.payload, (name, c)


# ---------------------------------------------------------------------------
# The four framings that are not a header per frame.


class Bits:
    """Reads and writes the bits of an H.264 RBSP, for the Liyuan clip."""

    def __init__(self, data=b""):
        self.bits = "".join(f"{b:08b}" for b in data)
        self.pos = 0

    def u(self, n):
        v = int(self.bits[self.pos:self.pos + n], 2) if n else 0
        self.pos += n
        return v

    def ue(self):
        zeros = 0
        while self.bits[self.pos] == "0":
            zeros += 1
            self.pos += 1
        self.pos += 1
        return (1 << zeros) - 1 + self.u(zeros)

    def put(self, v, n):
        self.bits += f"{v:0{n}b}" if n else ""

    def put_ue(self, v):
        v += 1
        n = v.bit_length()
        self.bits += "0" * (n - 1) + f"{v:b}"


def unescape(nal):
    out, zeros = bytearray(), 0
    for b in nal:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        zeros = zeros + 1 if b == 0 else 0
        out.append(b)
    return bytes(out)


def escape(rbsp):
    out, zeros = bytearray(), 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        zeros = zeros + 1 if b == 0 else 0
        out.append(b)
    return bytes(out)


def sps_without_vui(nal):
    """The baseline sequence parameter set (NAL header first) without its
    video usability information, so that it fits the Liyuan frames' 16
    bytes; the slices do not depend on that part."""
    r = Bits(unescape(nal[1:]))
    w = Bits()
    w.put(r.u(24), 24)  # profile, constraints, level
    w.put_ue(r.ue())  # seq_parameter_set_id
    w.put_ue(r.ue())  # log2_max_frame_num_minus4
    poc = r.ue()
    w.put_ue(poc)
    assert poc in (0, 2), poc
    if poc == 0:
        w.put_ue(r.ue())
    w.put_ue(r.ue())  # max_num_ref_frames
    w.put(r.u(1), 1)  # gaps
    w.put_ue(r.ue())  # width in macroblocks - 1
    w.put_ue(r.ue())  # height in map units - 1
    frame_mbs_only = r.u(1)
    w.put(frame_mbs_only, 1)
    if not frame_mbs_only:
        w.put(r.u(1), 1)
    w.put(r.u(1), 1)  # direct_8x8_inference
    cropping = r.u(1)
    w.put(cropping, 1)
    if cropping:
        for _ in range(4):
            w.put_ue(r.ue())
    w.put(0, 1)  # no VUI
    w.bits += "1"
    w.bits += "0" * (-len(w.bits) % 8)
    rbsp = bytes(int(w.bits[i:i + 8], 2) for i in range(0, len(w.bits), 8))
    return nal[:1] + escape(rbsp)


def nal_units(unit):
    """The NAL units of an access unit, each with a 4-byte start code."""
    out = []
    at = 0
    starts = []
    while True:
        k = unit.find(b"\x00\x00\x01", at)
        if k < 0:
            break
        starts.append(k + 3)
        at = k + 3
    for a, b in zip(starts, starts[1:] + [len(unit) + 3]):
        body = unit[a:b - 3]
        while body.endswith(b"\x00"):
            body = body[:-1]
        out.append(body)
    return [b"\x00\x00\x00\x01" + n for n in out]


def liyuan_units(units):
    """Per access unit: its parameter sets and slices as the Liyuan frames
    carry them (no delimiter, no SEI; the SPS padded to 16 bytes)."""
    frames = []
    for unit, key in units:
        nals = []
        for nal in nal_units(unit):
            t = nal[4] & 0x1F
            if t == 7:
                nal = b"\x00\x00\x00\x01" + sps_without_vui(nal[4:])
                assert len(nal) <= 16, len(nal)
                nal += bytes(16 - len(nal))
            elif t not in (1, 5, 8):
                continue
            nals.append(nal)
        frames.append((nals, key))
    return frames


def liyuan_info(nal):
    """The 4 bytes before a unit's start code that give its length."""
    m = len(nal)
    t = nal[4] & 0x1F
    if t in (1, 5) and nal[5] <= 0x80:
        return bytes([0x11]) + le16(m - 1) + bytes([0x22])
    if t in (1, 5, 8):
        return le16(m) + bytes([0x11, 0x22])
    return bytes([0x11, 0x22, 0x33, 0x44])


def build_liyuan(units):
    code = 147
    out = bytearray()
    records = []
    video = bytearray()
    # A frame that is not video, passed on with its lengths alone.
    other = bytes(range(16))
    frame = b"NWJK" + le32(len(other)) + bytes(3) + b"#" + bytes(4) + other + b"nwjk"
    records.append(Record(st=code, length=len(frame), payload=other, at=len(out)))
    out += frame
    key_record = None
    for i, (nals, key) in enumerate(liyuan_units(units)):
        payload = nals[0] + b"".join(liyuan_info(n) + n for n in nals[1:])
        frame = b"NWJK" + le32(len(payload)) + bytes(3) + b"@" + liyuan_info(nals[0]) + payload + b"nwjk"
        cut = b"".join(nals)
        rec = Record(kind=1, enc=4, st=code, length=len(frame), payload=cut, at=len(out), seq=i + 1,
                     sub=0 if key else 1, width=WIDTH, height=HEIGHT, rate=RATE, deint=2)
        if key:
            key_record = rec
        records.append(rec)
        video += cut
        out += frame
    return bytes(out), records, bytes(video)


def qel_packet(kind, payload, last):
    return be32(0x57130000) + bytes(8) + bytes([0x80 if last else 0]) + bytes(4) + bytes([kind]) + \
        le16(len(payload)) + bytes(4) + payload


def build_qel(units, audio):
    code = 135
    out = bytearray()
    records = []
    video = bytearray()
    for i, (unit, key) in enumerate(units):
        pieces = [unit[k:k + 1000] for k in range(0, len(unit), 1000)]
        for k, piece in enumerate(pieces):
            out += qel_packet(6, piece, k == len(pieces) - 1)
        records.append(Record(seq=i + 1, payload=unit, length=len(unit), sub=0 if key else 1,
                              **h264_video_record(code)))
        video += unit
        if i == 3:
            out += qel_packet(3, b"neither audio nor video", False)  # dropped
        if i < len(audio):
            out += qel_packet(0, audio[i], False)
            records.append(Record(kind=2, st=code, length=len(audio[i]), payload=audio[i], seq=i + 1,
                                  srate=8000, bits=16, ch=1))
    return bytes(out), records, bytes(video)


def kaer_packet(number, hundredths, kind, body):
    return le16(number) + bytes(6) + bytes([hundredths, kind]) + le16(len(body) + 4) + be32(1) + body


def build_kaer(units, audio):
    code = 148
    out = bytearray(b"KAER" + bytes(28))
    records = []
    video = bytearray()
    number = 0
    key_record = None
    for i, (unit, key) in enumerate(units):
        hundredths = (i * FRAME_MS // 10) % 100
        at = len(out)
        pieces = [unit[k:k + 1000] for k in range(0, len(unit), 1000)]
        length = 0
        for k, piece in enumerate(pieces):
            # The first piece begins with the unit's own start code, carried
            # as the packet's marker; the others leave the marker out.
            packet = kaer_packet(number, hundredths, 0x00, piece[4:]) if k == 0 else \
                kaer_packet(number, hundredths, 0x80, piece)
            out += packet
            length += len(packet)
        rec = Record(kind=1, enc=4, st=code, length=length, payload=unit, at=at, seq=i + 1, timestamp=hundredths,
                     sub=0 if key else 1, width=WIDTH, height=HEIGHT, rate=RATE, deint=2)
        records.append(rec)
        video += unit
        number += 1
        if i < len(audio):
            packet = kaer_packet(number, hundredths, ord("P"), audio[i])
            records.append(Record(kind=2, enc=14, st=code, length=len(packet), payload=audio[i], at=len(out),
                                  seq=i + 1, timestamp=hundredths, srate=8000, bits=8, ch=1))
            out += packet
            number += 1
    return bytes(out), records, bytes(video)


IFV_GUID = bytes([0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65])


def write(out_dir, name, row, data, records, video):
    base = os.path.join(out_dir, f"{name}.{row['ext']}")
    with open(base, "wb") as f:
        f.write(data)
    with open(base + ".manifest", "w") as f:
        f.write(f"# {name}: the records of {os.path.basename(base)} (make_vendor_samples.py)\n")
        f.write(MANIFEST_HEADER + "\n")
        for rec in records:
            f.write(rec.line() + "\n")


def parse_damage(text):
    fmt, rest = text.split(":", 1)
    field, rest = rest.split("=", 1)
    value, frame = rest.split("@", 1)
    return fmt, field, int(value, 0), int(frame)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=HERE)
    ap.add_argument("--damage", action="append", default=[])
    args = ap.parse_args()
    units = h264_access_units()
    mp4_units = mpeg4_access_units()
    audio = alaw_chunks()
    if args.damage:
        for text in args.damage:
            fmt, field, value, frame = parse_damage(text)
            row = FORMATS[fmt]
            if field not in row["fields"]:
                sys.exit(f"{fmt} has no field {field} (fields: {', '.join(row['fields'])})")
            data, _, _ = build(fmt, row, units, mp4_units, audio, {field: value}, frame)
            path = os.path.join(args.out, f"{fmt}_{field}_{frame}.{row['ext']}")
            with open(path, "wb") as f:
                f.write(data)
        return
    with open(os.path.join(args.out, "h264_source.h264"), "wb") as f:
        f.write(b"".join(u for u, _ in units))
    with open(os.path.join(args.out, "mpeg4_source.m4v"), "wb") as f:
        f.write(b"".join(u for u, _ in mp4_units))
    for name, row in FORMATS.items():
        data, records, video = build(name, row, units, mp4_units, audio)
        expected = b"".join(u for u, _ in units)
        if row.get("switch"):
            expected = b"".join(u for u, _ in mp4_units) + expected
        assert video == expected, name
        check_boundaries(name, row, data, records)
        write(args.out, name, row, data, records, video)
    framings = {
        "qel": (build_qel(units, audio), "qel"),
        "liyuan": (build_liyuan(units), "ly"),
        "kaer": (build_kaer(units, audio), "kaer"),
    }
    for name, ((data, records, video), ext) in framings.items():
        offset = 0
        for rec in records:
            rec.offset = offset
            offset += rec.length
        write(args.out, name, dict(ext=ext), data, records, video)
    # Ifv: a file header, then the bare H.264 stream (its records are those
    # of the bare stream: no manifest).
    with open(os.path.join(args.out, "ifv.ifv"), "wb") as f:
        f.write(IFV_GUID + le32(32) + bytes(12) + b"".join(u for u, _ in units))
    global WIDTH, HEIGHT
    for name, large in LARGE.items():
        WIDTH, HEIGHT = large["size"]
        row = FORMATS[large["base"]]
        data, records, video = build(name, row, h264_access_units(large["seconds"]), [],
                                     alaw_chunks(large["seconds"]))
        check_boundaries(large["base"], row, data, records)
        write(args.out, name, row, data, records, video)


if __name__ == "__main__":
    main()
