#!/usr/bin/env python3
"""Writes what ffprobe reads from a transport stream, in two plain lists
that the tests read:

FILE.packets  one line per packet in file order:
              "<stream index> <video|audio> <pts> <K|-> <size>"
FILE.streams  one line per stream:
              "<stream index> <program> <pid> <video|audio> <codec>
               <sample rate> <channels> <width> <height>"

    probe_list.py FILE.ts
"""
import json
import subprocess
import sys

path = sys.argv[1]
base = path[:-3]
probe = json.loads(subprocess.run(
    ["ffprobe", "-v", "error", "-show_packets", "-show_streams", "-show_programs", "-of", "json", path],
    check=True, capture_output=True).stdout)
program_of = {}
for program in probe.get("programs", []):
    for stream in program.get("streams", []):
        program_of[stream["index"]] = program["program_num"]
with open(base + ".streams", "w") as out:
    for stream in probe["streams"]:
        out.write("%d %d %d %s %s %s %s %s %s\n" % (
            stream["index"], program_of.get(stream["index"], 0), int(stream["id"], 16), stream.get("codec_type", "data"),
            stream.get("codec_name", "none"), stream.get("sample_rate", 0), stream.get("channels", 0),
            stream.get("width", 0), stream.get("height", 0)))
with open(base + ".packets", "w") as out:
    for packet in probe["packets"]:
        out.write("%d %s %s %s %s\n" % (
            packet["stream_index"], packet.get("codec_type", "data"), packet.get("pts", "none"),
            "K" if "K" in packet.get("flags", "") else "-", packet["size"]))
