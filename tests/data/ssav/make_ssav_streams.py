#!/usr/bin/env python3
"""Writes "SSAV" packet streams that carry Hik streams, and beside each the
records the parser must give (<file>.manifest, in the columns of the Hik
manifests of ../hik/make_hik_streams.py: the relayed frames are the inner
stream's).

  ssav_ps.ssav       a packet of type 0 (dropped) whose payload holds a false
                     "SSAV" packet, then the Hik program stream of
                     ../hik/hik_ps_h264.mpg: a packet of type 1 beginning
                     with its "IMKH" media header (system 2; the video codec
                     word after it is not 0), then packets of type 2 of
                     various sizes, one empty, and one of type 1 with a
                     payload under 40 bytes (it names no stream).
  ssav_private.ssav  the Hik private stream of ../hik/hik_private_a.hik
                     behind an "IMKH" media header of system 1, in packets.

Python standard library only; the output is deterministic.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "hik"))
sys.dont_write_bytecode = True
import make_hik_streams as hik  # noqa: E402

JUNK = 0x5A
SIZES = [900, 1300, 0, 700, 1500, 30, 1100]


def packet(kind, payload):
    return b"SSAV" + bytes([kind]) + bytes([JUNK] * 16) + struct.pack("<I", len(payload)) + payload


def packets(inner, first):
    """The inner stream in packets: the first `first` bytes in a packet of
    type 1, then packets of type 2 of the sizes above (the 30-byte one of
    type 1)."""
    out = bytearray(packet(1, inner[:first]))
    at = first
    k = 0
    while at < len(inner):
        size = SIZES[k % len(SIZES)]
        k += 1
        piece = inner[at:at + size]
        at += len(piece)
        out += packet(1 if size == 30 else 2, piece)
    return bytes(out)


def ssav_ps():
    inner, manifest = hik.hik_ps()
    # Dropped before the relaying starts; a scan that resumed inside it would
    # find the false packet at its tenth byte.
    false_packet = bytes([JUNK] * 10) + b"SSAV\x02" + bytes(16) + struct.pack("<I", 4) + b"\0\0\1\xba"
    return packet(0, false_packet) + packets(inner, 600), manifest


def ssav_private():
    data, manifest = hik.hik_private("a")
    header = hik.media_header(1, 0x7111, 1, 16, 8000, 64000)
    # The media header is one more header that the first record stands for.
    first = manifest.lines[0].split(" ")
    first[4] = str(int(first[4]) + len(header))
    manifest.lines[0] = " ".join(first)
    return packets(header + data, 40), manifest


def main():
    for name, build in (("ssav_ps.ssav", ssav_ps), ("ssav_private.ssav", ssav_private)):
        data, manifest = build()
        assert len(data) < 1 << 20, name
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
        manifest.write(os.path.join(HERE, name + ".manifest"))


if __name__ == "__main__":
    main()
