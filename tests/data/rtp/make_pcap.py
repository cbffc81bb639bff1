#!/usr/bin/env python3
"""Writes a classic pcap capture (Ethernet link type) that carries the RTP
packets of two RFC 4571 captures: the first over UDP on IPv4 (port 5004),
the second over UDP on IPv6 (port 5006), interleaved in packet order, and a
TCP segment of RTSP-interleaved RTP ('$', channel 0, length) carrying the
first capture's first packet again under another SSRC, with the time stamps of a
20 ms pacing.

    make_pcap.py OUT.pcap FIRST.rtp SECOND.rtp
"""
import struct
import sys


def packets(path):
    data = open(path, "rb").read()
    pos = 0
    while pos + 2 <= len(data):
        length = struct.unpack(">H", data[pos:pos + 2])[0]
        yield data[pos + 2:pos + 2 + length]
        pos += 2 + length


def ipv4_udp(payload, port):
    udp = struct.pack(">HHHH", 40000, port, 8 + len(payload), 0) + payload
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                         bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
    checksum = 0
    for k in range(0, 20, 2):
        checksum += (header[k] << 8) | header[k + 1]
    checksum = (checksum & 0xFFFF) + (checksum >> 16)
    header = header[:10] + struct.pack(">H", ~checksum & 0xFFFF) + header[12:]
    return b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00" + header + udp


def ipv6_udp(payload, port):
    udp = struct.pack(">HHHH", 40002, port, 8 + len(payload), 0) + payload
    header = struct.pack(">IHBB16s16s", 0x60000000, len(udp), 17, 64, bytes(15) + b"\x01", bytes(15) + b"\x02")
    return b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" + b"\x86\xdd" + header + udp


def ipv4_tcp_interleaved(payload, channel):
    data = b"$" + bytes([channel]) + struct.pack(">H", len(payload)) + payload
    tcp = struct.pack(">HHIIBBHHH", 554, 40004, 1, 1, 5 << 4, 0x18, 65535, 0, 0) + data
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0x4000, 64, 6, 0,
                         bytes([10, 0, 0, 3]), bytes([10, 0, 0, 2]))
    return b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x03" + b"\x08\x00" + header + tcp


def main():
    out_path, first, second = sys.argv[1:4]
    a = list(packets(first))
    # The second stream gets an SSRC of its own, as two streams of one
    # session have.
    b = [p[:8] + bytes([0x99, 0xAA, 0xBB, 0xCC]) + p[12:] for p in packets(second)]
    frames = []
    for k in range(max(len(a), len(b))):
        if k < len(a):
            frames.append(ipv4_udp(a[k], 5004))
        if k < len(b):
            frames.append(ipv6_udp(b[k], 5006))
    # RTSP-interleaved over TCP: the first packet again, as a stream of its
    # own (another SSRC) on another flow.
    copy = bytearray(a[0])
    copy[8:12] = bytes([0x55, 0x66, 0x77, 0x88])
    frames.insert(1, ipv4_tcp_interleaved(bytes(copy), 0))
    with open(out_path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for n, frame in enumerate(frames):
            usec = n * 20000
            out.write(struct.pack("<IIII", 1700000000 + usec // 1000000, usec % 1000000, len(frame), len(frame)))
            out.write(frame)


main()
