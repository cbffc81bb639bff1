#!/usr/bin/env python3
"""Makes the fixtures of the maker's older formats (tests/data/old) and of the
Star container (tests/data/star), with their manifests.

  old/audio0.kzo   old audio frames, 8-byte headers
  old/audio1.kzo   old audio frames, 16-byte headers
  old/new4.kzo     00 00 01 FA-FD frames, variant 4 (H.264, a data frame)
  old/new192.kzo   variant 192 (MPEG-4: I frames FA, P frames FB)
  old/new193.kzo   variant 193 (H.264, 20- and 12-byte headers)
  old/kzpt.kzo     "KZPT" MPEG-4 frames and audio frames
  old/hb.kzo       HB: 1040-byte MPEG-4 blocks numbered from 0, and audio
  star/star.star        Star: H.264 frames and audio, an entry without data
  star/star_kzav.star   Star: KZAV frames ("KZH4", some in lower case)
  star/star_recut.star  Star: "SVH4" frames whose units are re-cut
  star/star_hik.star    Star: "HKH4" frames, Hik private blocks behind
                        group headers and then Hik program stream frames
                        (relayed through the Hik PS demultiplexer)

The pictures and the sound are those of ../vendor/make_vendor_samples.py
(ffmpeg test pattern, bit-exact on one thread; G.711 A-law of a sine).  The
manifests have the columns of that script's MANIFEST_HEADER; for relayed
frames (HB) "at" is 0, since their bytes are gathered from several blocks.

Damage knobs write a copy with one field of one frame changed, for the fuzz
seeds and for trying a parser by hand:

    make_old_samples.py [--damage NAME:FIELD=VALUE@FRAME ...]

e.g. --damage kzpt:length=0xFFFFFFFF@2 writes old/kzpt_length_2.kzo.  The
fields: new4/new192/new193 length, kzpt length, hb seq and audiolength,
audio0/audio1 length, star/star_kzav/star_recut count (of header FRAME) and
size (of entry FRAME of the first header with entries).
"""

import argparse
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "vendor"))
sys.path.insert(0, os.path.join(HERE, "..", "hik"))
sys.dont_write_bytecode = True
import make_hik_streams as hik  # noqa: E402
import make_vendor_samples as mv  # noqa: E402

Record = mv.Record
le16, le32, be32 = mv.le16, mv.le32, mv.be32
WIDTH, HEIGHT, RATE = mv.WIDTH, mv.HEIGHT, mv.RATE
CODEC_G711A = 14
RATE_INDEX_8000 = 2
JUNK = 0x5A  # bytes the formats do not interpret
HB_TIME = 1767225600  # 2026-01-01 00:00:00 UTC


def le24(v):
    return struct.pack("<I", v)[:3]


def packed_time(year, month, day, hour, minute, second):
    return ((year - 2000) << 26) | (month << 22) | (day << 17) | (hour << 12) | (minute << 6) | second


def mpeg4_units(seconds=1.6):
    data = mv.run_ffmpeg(["-f", "lavfi", "-i", f"testsrc2=size={WIDTH}x{HEIGHT}:rate={RATE}",
                          "-t", str(seconds), "-c:v", "mpeg4", "-bf", "0", "-g", "25"] + mv.BITEXACT +
                         ["-f", "m4v"], ".m4v")
    # Each picture begins at its VOP, or at the sequence headers before it
    # (every I frame repeats them).
    vop = b"\x00\x00\x01\xb6"
    vos = b"\x00\x00\x01\xb0"
    starts = []
    at = data.find(vop)
    while at >= 0:
        previous = starts[-1] if starts else -1
        header = data.rfind(vos, previous + 1, at)
        starts.append(header if header >= 0 else at)
        at = data.find(vop, at + 1)
    starts[0] = 0
    starts.append(len(data))
    units = []
    for a, b in zip(starts, starts[1:]):
        unit = data[a:b]
        units.append((unit, unit[unit.find(vop) + 4] >> 6 == 0))
    return units


def gov_time(unit):
    """The time of day of the group-of-VOP header in a picture, if any."""
    at = unit.find(b"\x00\x00\x01\xb3")
    if at < 0 or at + 7 > len(unit):
        return (0, 0, 0, 0)
    b0, b1, b2 = unit[at + 4:at + 7]
    return (b0 >> 3, (b0 & 7) * 8 + (b1 >> 5), (b1 & 15) * 4 + (b2 >> 6), 0)


def old_audio(payload, long_header, dmg=None):
    n = (dmg or {}).get("length", len(payload))
    head = b"\x00\x00\x01\xf0" + bytes([CODEC_G711A, RATE_INDEX_8000]) + le16(n)
    if long_header:
        head += bytes([JUNK] * 8)
    return head + payload


def audio_record(st, frame, header, seq, at, date=(0, 0, 0), time=(0, 0, 0, 0)):
    return Record(kind=2, enc=CODEC_G711A, st=st, length=len(frame), payload=frame[header:], seq=seq, at=at,
                  srate=8000, bits=16, ch=1, date=date, time=time)


class Out:
    def __init__(self):
        self.data = bytearray()
        self.records = []

    def add(self, frame, record):
        if record is not None:
            record.at = len(self.data)
            self.records.append(record)
        self.data += frame


def build_audio(audio, long_header, damage):
    out = Out()
    header = 16 if long_header else 8
    st = 5 if long_header else 4
    for i, chunk in enumerate(audio):
        frame = old_audio(chunk, long_header, damage.get(i))
        out.add(frame, audio_record(st, frame, header, i + 1, 0))
    return out


def build_new(variant, units, audio, damage):
    """Variant 4 and 193: H.264 (I FD, P FC); 192: MPEG-4 (I FA, P FB)."""
    out = Out()
    h264 = variant != 192
    intra_code, inter_code = (0xFD, 0xFC) if h264 else (0xFA, 0xFB)
    intra_header = 20 if variant == 193 else 16
    inter_header = 12 if variant == 193 else 8
    # The short header's devices shifted the year: 2042 is reported as 2026.
    written_year = 2026 if variant == 193 else 2042
    date, video_seq, audio_seq, key = (0, 0, 0), 0, 0, None
    audio_at = 0
    for i, (unit, is_key) in enumerate(units):
        dmg = damage.get(i, {})
        n = dmg.get("length", len(unit))
        if is_key:
            second = i % 60 or 1
            head = (b"\x00\x00\x01" + bytes([intra_code, 1, RATE, WIDTH // 8, HEIGHT // 8]) +
                    le32(packed_time(written_year, 1, 2, 3, 4, second)) + le24(n) + bytes([JUNK]))
            if variant == 193:
                head += b"\x11\x22\x33\x44"
            date = ((2026, 1, 2), (3, 4, second, 0))
            header = intra_header
        else:
            head = b"\x00\x00\x01" + bytes([inter_code]) + le24(n) + bytes([JUNK])
            if variant == 193:
                head += b"\x11\x22\x33\x44"
            header = inter_header
        frame = head + unit
        video_seq += 1
        rec = Record(kind=1, sub=0 if is_key else 1, enc=4 if h264 else 1, st=4, length=len(frame),
                     payload=unit, seq=video_seq, width=WIDTH, height=HEIGHT, rate=RATE, deint=2,
                     date=date[0], time=date[1])
        out.add(frame, rec)
        if i == 0 and variant == 4:
            # A data frame: byte 4 = 5 gives a 16-byte header; it runs to the
            # next frame.
            body = bytes(range(40))
            data_frame = b"\x00\x00\x01\xf1" + bytes([5]) + bytes([JUNK] * 11) + body
            out.add(data_frame, Record(kind=3, st=4, length=len(data_frame), payload=body, seq=1))
        if i % 2 == 1 and audio_at < len(audio):
            frame = old_audio(audio[audio_at], False)
            audio_at += 1
            audio_seq += 1
            out.add(frame, audio_record(4, frame, 8, audio_seq, 0, date[0], date[1]))
    return out


def build_kzpt(units, audio, damage):
    out = Out()
    audio_at = 0
    for i, (unit, is_key) in enumerate(units):
        n = damage.get(i, {}).get("length", len(unit))
        frame = b"KZPT" + le32(n) + unit
        out.add(frame, Record(kind=1, sub=0 if is_key else 1, enc=1, st=3, length=len(frame), payload=unit,
                              seq=i + 1, width=WIDTH, height=HEIGHT, rate=RATE, deint=2,
                              time=gov_time(unit) if is_key else (0, 0, 0, 0)))
        # Audio after the second frame only: two "KZPT" frames in a row are
        # what the stream is recognised by.
        if i >= 1 and audio_at < len(audio):
            frame = old_audio(audio[audio_at], False)
            audio_at += 1
            out.add(frame, audio_record(6, frame, 8, audio_at, 0))
    return out


def build_hb(units, audio, damage):
    """The MPEG-4 stream in 1024-byte pieces, blocks numbered from 0; an
    audio frame after every fourth block.  The relayed frames are the
    access units (the last one with the zeros that fill the last block)."""
    out = Out()
    stream = b"".join(u for u, _ in units)
    pad = (-len(stream)) % 1024
    v = ((HEIGHT // 16) << 9) | ((WIDTH // 16) << 3)
    audio_records = []
    audio_at = 0
    blocks = [stream[k:k + 1024] + (bytes(pad) if k + 1024 > len(stream) else b"")
              for k in range(0, len(stream), 1024)]
    for b, body in enumerate(blocks):
        seq = damage.get(b, {}).get("seq", b)
        block = b"\x00\x00\x01\xf2" + bytes([0, RATE << 3]) + le16(v) + be32(HB_TIME + b // 25) + le32(seq) + body
        out.add(block, None)
        if b % 4 == 3 and audio_at < len(audio):
            n = damage.get(b, {}).get("audiolength", len(audio[audio_at]))
            frame = (b"\x00\x00\x01\xf0" + bytes([CODEC_G711A, RATE_INDEX_8000]) + le16(n) + bytes([JUNK] * 8) +
                     audio[audio_at])
            audio_at += 1
            rec = audio_record(5, frame, 16, audio_at, len(out.data))
            out.records.append(rec)
            audio_records.append(rec)
            out.data += frame
    # The relayed video frames: the audio of a block goes out as soon as the
    # block is cut; a video frame once the block holding its end has been
    # followed by the next one (the last frame at Flush).
    video = []
    for i, (unit, is_key) in enumerate(units):
        payload = unit + (bytes(pad) if i == len(units) - 1 else b"")
        video.append(Record(kind=1, sub=0 if is_key else 1, enc=1, st=5, length=len(payload), payload=payload,
                            seq=i + 1, width=WIDTH, height=HEIGHT, rate=RATE, deint=2, time=gov_time(unit)))
    return out, video, blocks, stream


def order_hb(out, video, stream):
    """Merges the relayed video records with the audio ones in the order the
    relay gives them: a frame is cut when the inner parser has seen the
    start code after it, i.e. when the block holding that start code has
    been parsed; the block is parsed when the code after it has arrived."""
    ends = []
    pos = 0
    for rec in video:
        pos += len(rec.payload)
        ends.append(pos)  # the frame's end = the next frame's start code
    records = []
    audio = [r for r in out.records]
    # Position of each audio frame among the blocks: the audio after block b
    # (0-based) is delivered when block b+1's start code follows it, i.e.
    # after block b has been relayed.
    audio_after = {}
    k = 0
    for b in range(0, (len(stream) + 1023) // 1024):
        if b % 4 == 3 and k < len(audio):
            audio_after[b] = audio[k]
            k += 1
    vi = 0
    nblocks = (len(stream) + 1023) // 1024
    for b in range(nblocks):
        fed = (b + 1) * 1024
        # Frames whose following start code (4 bytes) lies in the bytes fed.
        while vi < len(video) - 1 and ends[vi] + 4 <= fed:
            records.append(video[vi])
            vi += 1
        if b in audio_after:
            records.append(audio_after[b])
    while vi < len(video):
        records.append(video[vi])
        vi += 1
    return records


def star_header(time_base, entries):
    head = b"FGGF" + bytes([JUNK] * 4) + le32(time_base) + bytes([JUNK] * 4) + le16(len(entries)) + bytes([JUNK] * 2)
    return head + b"".join(entries)


def star_entry(size, time, fourcc, width, height, kind):
    return le32(size) + le32(time) + fourcc + bytes([JUNK] * 2) + le16(width) + le16(height) + le16(kind)


def kzav_frame(kind, seq, tags, payload):
    length = 24 + len(tags) + len(payload) + 8
    head = struct.pack("<4sBBHIIIHB", b"KZAV", kind, 0, 0, seq, length, 0, 0, len(tags))
    head += bytes([sum(head) & 0xFF])
    return head + tags + payload + b"kzav" + le32(length)


def build_star(kind, units, audio, damage):
    """Headers of five video frames and their audio; the first header (Star
    with KZAV frames) has no entries, so that the stream is recognised by
    its headers before a KZAV frame is met."""
    out = Out()
    time_base = 5000
    if kind == "kzav":
        out.add(star_header(0, []), None)
    groups = [list(range(k, min(k + 5, len(units)))) for k in range(0, len(units), 5)]
    video_seq = 0
    audio_at = 0
    rate = 0
    first_entries = True
    for g, group in enumerate(groups):
        entries, frames, records = [], [], []
        times = []
        for i in group:
            unit, is_key = units[i]
            # Index times count from 1000: a first time of 0 reads as unset.
            t = 1000 + i * 40
            if kind == "h264":
                frame, payload, fourcc = unit, unit, b"H264"
            elif kind == "kzav":
                tags = bytes([0x80, 0, WIDTH // 8, HEIGHT // 8, 0x81, 0, 8, RATE])
                frame = kzav_frame(0xFD if is_key else 0xFC, i, tags, unit)
                payload = unit
                fourcc = b"kzh4" if i % 2 else b"KZH4"
            else:
                nals = mv.liyuan_units([(unit, is_key)])[0][0]
                frame = mv.liyuan_info(nals[0]) + nals[0] + b"".join(mv.liyuan_info(n) + n for n in nals[1:])
                payload = b"".join(nals)
                fourcc = b"SVH4"
            video_seq += 1
            times.append(t)
            entries.append(star_entry(len(frame), t, fourcc, WIDTH, HEIGHT, 3 if is_key else 2))
            frames.append(frame)
            st = {"h264": 146, "kzav": 8, "recut": 147}[kind]
            rec = Record(kind=1, sub=0 if is_key else 1, enc=4, st=st, length=len(frame), payload=payload,
                         seq=video_seq, width=WIDTH, height=HEIGHT, deint=2, timestamp=time_base + t)
            records.append(rec)
            if i % 2 == 1 and audio_at < len(audio):
                chunk = audio[audio_at]
                audio_at += 1
                # Audio entries go out as they are, whatever the video's codec.
                frame = chunk
                rec = Record(kind=2, st=146, length=len(frame), payload=chunk)
                entries.append(star_entry(len(frame), t, b"G711", 0, 0, 1))
                frames.append(frame)
                records.append(rec)
        # One entry without a frame in the second header: a record without
        # data after that header's frames.
        if g == 1:
            entries.append(star_entry(0, 0, b"NONE", 0, 0, 1))
        if len(times) > 1 and times[-1] > times[0]:
            rate = (len(times) * 1000 - 1000) // (times[-1] - times[0])
        for rec in records:
            if rec.kind == 1:
                rec.rate = RATE if kind == "kzav" else rate
        dmg_count = damage.get(("count", g))
        dmg_size = damage.get(("size", 0)) if first_entries else None
        if dmg_size is not None:
            entries[0] = le32(dmg_size) + entries[0][4:]
        first_entries = False
        header = star_header(time_base, entries)
        if dmg_count is not None:
            header = header[:16] + le16(dmg_count) + header[18:]
        out.add(header, None)
        for frame, rec in zip(frames, records):
            out.add(frame, rec)
        if g == 1:
            out.records.append(Record(st=146, stat=2, at=len(out.data)))
        time_base += 10000
    return out


HIK_PS_FROM = 25  # the frames from the second key frame on are Hik program stream frames
HIK_CLOCK = (2025, 6, 30, 23, 59, 58, 250)
HIK_FRAME_TICKS = 3600  # 40 ms at 90 kHz


def hik_clock_after(ms):
    """The time of day of the key frame's stream descriptor, ms later (the
    frames of one second: no carry past the minute)."""
    total = HIK_CLOCK[5] * 1000 + HIK_CLOCK[6] + ms
    assert total < 60000
    return (HIK_CLOCK[3], HIK_CLOCK[4], total // 1000, total % 1000)


def hik_ps_frame(i, unit, is_key):
    """One picture as a Hik device writes it in a program stream: a pack
    header with the frame number, the stream map before a key frame, the
    picture in PES fragments."""
    pts = 90000 + i * HIK_FRAME_TICKS
    frame = bytearray(hik.pack_header(pts - HIK_FRAME_TICKS, 1000 + i))
    if is_key:
        program = hik.hik_stream(*HIK_CLOCK) + hik.hik_device()
        video = hik.hik_video(WIDTH, HEIGHT, HIK_FRAME_TICKS) + hik.hik_clip(WIDTH, HEIGHT)
        frame += hik.psm([(0x1B, 0xE0, video), (0x90, 0xC0, hik.hik_audio(1, 8000, 64000))], program)
    pieces = [unit[k:k + 1000] for k in range(0, len(unit), 1000)]
    for k, piece in enumerate(pieces):
        fragment = (0x02 if k > 0 else 0) | (0x01 if k + 1 < len(pieces) else 0)
        frame += hik.pes(0xE0, piece, pts if k == 0 else None, fragment)
    return bytes(frame)


def hik_private_frame(i, unit, is_key):
    """One picture as a Hik private group: a group header of one video block
    with the picture size packed in word 5, then the block."""
    group = hik.group_header(i, 0x1000, 1, WIDTH | (HEIGHT << 16), RATE, hik.packed_time(2024, 2, 29, 23, 59, 58))
    return group + hik.block(0x1003 if is_key else 0x1004, unit)


def build_star_hik(units, audio):
    """Star headers of five video frames and their audio; the frames are
    Hik frames ("HKH4"): private blocks first (a stream of program stream
    packs from the start would be taken for a Hik program stream), then
    program stream frames from a key frame on.  The first header has no
    entries, so that the stream is recognised by its headers before a Hik
    group header is met."""
    out = Out()
    out.add(star_header(0, []), None)
    time_base = 5000
    ps_seq = private_seq = 0
    audio_at = 0
    groups = [list(range(k, min(k + 5, len(units)))) for k in range(0, len(units), 5)]
    for group in groups:
        entries, frames, records = [], [], []
        for i in group:
            unit, is_key = units[i]
            t = 1000 + i * 40
            if i >= HIK_PS_FROM:
                frame = hik_ps_frame(i, unit, is_key)
                ps_seq += 1
                # The frame relayed: the Star frame whole, then the picture.
                rec = Record(kind=1, sub=0 if is_key else 1, enc=4, st=145, length=len(frame), payload=unit,
                             seq=ps_seq, width=WIDTH, height=HEIGHT, rate=RATE, deint=2,
                             timestamp=(90000 + i * HIK_FRAME_TICKS) // 90, date=HIK_CLOCK[:3],
                             time=hik_clock_after(40 * (i - HIK_PS_FROM)))
            else:
                frame = hik_private_frame(i, unit, is_key)
                private_seq += 1
                # The block, header included; the time is the Star index's.
                rec = Record(kind=1, sub=0 if is_key else 1, enc=129, st=144, length=len(frame), payload=frame[48:],
                             seq=private_seq, width=WIDTH, height=HEIGHT, rate=RATE, deint=2,
                             timestamp=time_base + t)
            entries.append(star_entry(len(frame), t, b"hkh4" if i % 3 == 1 else b"HKH4", WIDTH, HEIGHT,
                                      3 if is_key else 2))
            frames.append(frame)
            records.append(rec)
            if i % 2 == 1 and audio_at < len(audio):
                chunk = audio[audio_at]
                audio_at += 1
                entries.append(star_entry(len(chunk), t, b"G711", 0, 0, 1))
                frames.append(chunk)
                records.append(Record(kind=2, st=146, length=len(chunk), payload=chunk))
        out.add(star_header(time_base, entries), None)
        for frame, rec in zip(frames, records):
            out.add(frame, rec)
        time_base += 10000
    return out


def finish(records):
    offset = 0
    for rec in records:
        rec.offset = offset
        offset += rec.length
    return records


def write(path, data, records):
    with open(path, "wb") as f:
        f.write(data)
    with open(path + ".manifest", "w") as f:
        f.write(f"# {os.path.basename(path)}: its records (make_old_samples.py)\n")
        f.write(mv.MANIFEST_HEADER + "\n")
        for rec in finish(records):
            f.write(rec.line() + "\n")


def build_all(h264, mp4, audio, damage):
    """name -> (path, data, records); damage: {name: {frame: {field: value}}}."""
    d = lambda name: damage.get(name, {})  # noqa: E731
    result = {}
    for name, long_header in (("audio0", False), ("audio1", True)):
        out = build_audio(audio, long_header, d(name))
        result[name] = ("old/%s.kzo" % name, out.data, out.records)
    for name, variant, units in (("new4", 4, h264), ("new192", 192, mp4), ("new193", 193, h264)):
        out = build_new(variant, units, audio, d(name))
        result[name] = ("old/%s.kzo" % name, out.data, out.records)
    out = build_kzpt(mp4, audio, d("kzpt"))
    result["kzpt"] = ("old/kzpt.kzo", out.data, out.records)
    out, video, _, stream = build_hb(mp4, audio, d("hb"))
    result["hb"] = ("old/hb.kzo", out.data, order_hb(out, video, stream))
    for name, kind in (("star", "h264"), ("star_kzav", "kzav"), ("star_recut", "recut")):
        star_damage = {}
        for frame, fields in d(name).items():
            for field, value in fields.items():
                star_damage[(field, frame)] = value
        out = build_star(kind, h264, audio, star_damage)
        result[name] = ("star/%s.star" % name, out.data, out.records)
    out = build_star_hik(h264, audio)
    result["star_hik"] = ("star/star_hik.star", out.data, out.records)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--damage", action="append", default=[])
    args = ap.parse_args()
    h264 = mv.h264_access_units()
    mp4 = mpeg4_units()
    audio = mv.alaw_chunks()
    root = os.path.dirname(HERE)
    if args.damage:
        for text in args.damage:
            name, field, value, frame = mv.parse_damage(text)
            built = build_all(h264, mp4, audio, {name: {frame: {field: value}}})
            if name not in built:
                sys.exit(f"no fixture {name}")
            path, data, _ = built[name]
            stem, ext = os.path.splitext(path)
            with open(os.path.join(root, f"{stem}_{field}_{frame}{ext}"), "wb") as f:
                f.write(data)
        return
    for name, (path, data, records) in build_all(h264, mp4, audio, {}).items():
        assert len(data) < 1 << 20, name
        write(os.path.join(root, path), data, records)
    with open(os.path.join(root, "old", "mpeg4_source.m4v"), "wb") as f:
        f.write(b"".join(u for u, _ in mp4))


if __name__ == "__main__":
    main()
