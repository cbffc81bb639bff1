#!/usr/bin/env python3
"""Writes an OpenDML AVI (several RIFFs, super indexes in the header list,
a standard index "ix##" at the end of each movie list, the legacy "idx1" in
the first RIFF only) from the streams of an ordinary AVI.  Real files pass
to the next RIFF near 1 GB; this writer does so every few video frames, so
that the fixture stays small.

usage: make_opendml.py input.avi output.avi [video frames per RIFF]
"""
import struct
import sys


def chunks(data, pos, end):
    while pos + 8 <= end:
        cid, size = struct.unpack_from("<4sI", data, pos)
        yield cid, pos, size
        pos += 8 + size + (size & 1)


def read_avi(path):
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"AVI "
    streams = []  # [strh, strf]
    frames = []  # (id, data, key)
    for cid, pos, size in chunks(data, 12, len(data)):
        if cid != b"LIST":
            continue
        kind = data[pos + 8:pos + 12]
        if kind == b"hdrl":
            for sid, spos, ssize in chunks(data, pos + 12, pos + 8 + size):
                if sid == b"avih":
                    avih = bytearray(data[spos + 8:spos + 8 + ssize])
                if sid == b"LIST" and data[spos + 8:spos + 12] == b"strl":
                    parts = {}
                    for tid, tpos, tsize in chunks(data, spos + 12, spos + 8 + ssize):
                        parts[tid] = data[tpos + 8:tpos + 8 + tsize]
                    streams.append((parts[b"strh"], parts[b"strf"]))
        elif kind == b"movi":
            for fid, fpos, fsize in chunks(data, pos + 12, pos + 8 + size):
                if fid[2:] in (b"dc", b"db", b"wb"):
                    frames.append((fid, data[fpos + 8:fpos + 8 + fsize]))
    # Key frames from the legacy index.
    keys = set()
    for cid, pos, size in chunks(data, 12, len(data)):
        if cid == b"idx1":
            n = 0
            for off in range(pos + 8, pos + 8 + size, 16):
                fid, flags = struct.unpack_from("<4sI", data, off)
                if flags & 0x10:
                    keys.add(n)
                n += 1
    frames = [(fid, body, i in keys) for i, (fid, body) in enumerate(frames)]
    return avih, streams, frames


def chunk(cid, body):
    return struct.pack("<4sI", cid, len(body)) + body + (b"\0" if len(body) & 1 else b"")


def write_opendml(avih, streams, frames, out, per_riff):
    # Split the frames into RIFFs at every per_riff-th video frame.
    groups, current, videos = [], [], 0
    for frame in frames:
        if frame[0][2:] in (b"dc", b"db"):
            if videos and videos % per_riff == 0:
                groups.append(current)
                current = []
            videos += 1
        current.append(frame)
    groups.append(current)
    nstreams = len(streams)
    super_size = 24 + 16 * len(groups)

    def header_list(super_entries):
        body = b"hdrl" + chunk(b"avih", bytes(avih))
        for s, (strh, strf) in enumerate(streams):
            sid = b"%02d" % s + (b"dc" if strh[:4] == b"vids" else b"wb")
            entries = super_entries[s] if super_entries else [(0, 0, 0)] * len(groups)
            indx = struct.pack("<HBBI4s12x", 4, 0, 0, len(groups), sid)
            for offset, size, duration in entries:
                indx += struct.pack("<QII", offset, size, duration)
            body += chunk(b"LIST", b"strl" + chunk(b"strh", strh) + chunk(b"strf", strf) + chunk(b"indx", indx))
        body += chunk(b"LIST", b"odml" + chunk(b"dmlh", struct.pack("<I", videos) + bytes(244)))
        return chunk(b"LIST", body)

    def build(super_entries):
        outdata = bytearray()
        entries = [[] for _ in streams]
        legacy = b""
        for g, group in enumerate(groups):
            riff_start = len(outdata)
            outdata += b"RIFF\0\0\0\0" + (b"AVI " if g == 0 else b"AVIX")
            if g == 0:
                outdata += header_list(super_entries)
            movi_start = len(outdata)
            outdata += b"LIST\0\0\0\0movi"
            placed = [[] for _ in streams]
            for fid, body, key in group:
                s = int(fid[:2])
                placed[s].append((len(outdata) + 8, len(body), key))
                if g == 0:
                    legacy += struct.pack("<4sIII", fid, 0x10 if key else 0, len(outdata) - movi_start - 8, len(body))
                outdata += chunk(fid, body)
            for s in range(nstreams):
                sid = bytes(group[0][0][:0]) + (b"%02d" % s)
                kind = b"dc" if streams[s][0][:4] == b"vids" else b"wb"
                base = movi_start
                ix = struct.pack("<HBBI4sQI", 2, 0, 1, len(placed[s]), sid + kind, base, 0)
                for offset, size, key in placed[s]:
                    ix += struct.pack("<II", offset - base, size | (0 if key else 0x80000000))
                entries[s].append((len(outdata), len(ix) + 8, len(placed[s])))
                outdata += chunk(b"ix" + sid, ix)
            struct.pack_into("<I", outdata, movi_start + 4, len(outdata) - movi_start - 8)
            if g == 0:
                outdata += chunk(b"idx1", legacy)
            struct.pack_into("<I", outdata, riff_start + 4, len(outdata) - riff_start - 8)
        return outdata, entries

    _, entries = build(None)
    data, entries2 = build(entries)
    assert entries == entries2
    open(out, "wb").write(data)


def main():
    avih, streams, frames = read_avi(sys.argv[1])
    per_riff = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    write_opendml(avih, streams, frames, sys.argv[2], per_riff)


if __name__ == "__main__":
    main()
