#!/usr/bin/env python3
"""Rewrites one stream_type in every PMT section of a transport stream and
recomputes the section's CRC_32, as recorders that label G.711 with their own
stream types (0x90 A-law, 0x91 mu-law) write it.

    patch_pmt_stream_type.py FILE FROM TO
"""
import sys


def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def main():
    path, old, new = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3], 0)
    data = bytearray(open(path, "rb").read())
    pmt_pids = set()
    patched = 0
    for pos in range(0, len(data) - 187, 188):
        packet = data[pos:pos + 188]
        pid = ((packet[1] & 0x1F) << 8) | packet[2]
        if not packet[1] & 0x40:
            continue
        offset = 4 + (1 + packet[4] if (packet[3] >> 4) & 3 == 3 else 0)
        offset += 1 + packet[offset]
        section = pos + offset
        table_id = data[section]
        length = ((data[section + 1] & 0x0F) << 8) | data[section + 2]
        if pid == 0 and table_id == 0:
            for entry in range(section + 8, section + 3 + length - 4, 4):
                pmt_pids.add(((data[entry + 2] & 0x1F) << 8) | data[entry + 3])
        elif pid in pmt_pids and table_id == 2:
            info_length = ((data[section + 10] & 0x0F) << 8) | data[section + 11]
            entry = section + 12 + info_length
            end = section + 3 + length - 4
            while entry + 5 <= end:
                if data[entry] == old:
                    data[entry] = new
                    patched += 1
                entry += 5 + (((data[entry + 3] & 0x0F) << 8) | data[entry + 4])
            crc = crc32_mpeg(data[section:end])
            data[end:end + 4] = crc.to_bytes(4, "big")
    if patched == 0:
        sys.exit("no stream_type 0x%02X found" % old)
    open(path, "wb").write(data)


main()
