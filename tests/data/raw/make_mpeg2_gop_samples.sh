#!/usr/bin/env bash
# Makes the MPEG-2 fixtures whose GOP headers are not preceded by a sequence
# header: ffmpeg's encoder repeats the sequence header (and its extension)
# before every GOP, so the copies after the first are dropped here, as many
# encoders write them.  mpeg2_gop_only.m2v ends after its last picture;
# mpeg2_gop_only_end.m2v is the same stream ending in a sequence-end code
# (00 00 01 B7).  Beside each, NAME.gops lists the byte position of every GOP
# header (00 00 01 B8): each I picture's record must start there.
#
#   bash make_mpeg2_gop_samples.sh
set -euo pipefail
cd "$(dirname "$0")"

ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=176x144:rate=25:duration=1" \
    -c:v mpeg2video -bf 2 -g 6 -q:v 12 -flags +bitexact -fflags +bitexact -threads 1 \
    -f mpeg2video mpeg2_gop_source.tmp

python3 - <<'PY'
data = open('mpeg2_gop_source.tmp', 'rb').read()

def start_codes(data):
    i = data.find(b'\x00\x00\x01')
    while i >= 0:
        yield i
        i = data.find(b'\x00\x00\x01', i + 3)

codes = list(start_codes(data))
out = bytearray()
seen_sequence = False
dropping = False
for n, pos in enumerate(codes):
    end = codes[n + 1] if n + 1 < len(codes) else len(data)
    if n == 0 and pos > 0:
        out += data[:pos]
    code = data[pos + 3]
    if code == 0xB3:
        dropping = seen_sequence
        seen_sequence = True
    elif code != 0xB5:  # an extension stays with what it extends
        dropping = False
    if not dropping:
        out += data[pos:end]

def write(name, stream):
    open(name, 'wb').write(stream)
    gops = [str(p) for p in start_codes(stream) if stream[p + 3] == 0xB8]
    open(name.replace('.m2v', '.gops'), 'w').write('\n'.join(gops) + '\n')
    assert stream.count(b'\x00\x00\x01\xb3') == 1 and len(gops) > 1

write('mpeg2_gop_only.m2v', bytes(out))
write('mpeg2_gop_only_end.m2v', bytes(out) + b'\x00\x00\x01\xb7')
PY
rm -f mpeg2_gop_source.tmp
ls -l mpeg2_gop_only*
