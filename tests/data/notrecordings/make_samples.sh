#!/bin/sh
# Files that are no recordings, for the detection tests: a photo-like JPEG, a
# PNG, a PDF with a compressed page and an embedded picture, and a gzip file.
# Deterministic: bit-exact ffmpeg, gzip without name and time, fixed content.
set -e
cd "$(dirname "$0")"
ff="ffmpeg -hide_banner -loglevel error -y -fflags +bitexact -threads 1"
$ff -f lavfi -i "mandelbrot=size=640x480:end_pts=1,format=yuv420p" -frames:v 1 -flags +bitexact -q:v 2 photo.jpg
$ff -f lavfi -i "testsrc2=size=320x240:rate=1,noise=alls=40:allf=t" -frames:v 1 -flags +bitexact picture.png
python3 - <<'PY'
import zlib
jpeg = open("photo.jpg", "rb").read()
page = b"".join(b"BT /F1 %d Tf %d %d Td (Line %d of a page that is not a recording) Tj ET\n" % (8 + i % 9, 40 + i % 7, 700 - 9 * i, i) for i in range(70))
objects = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /XObject << /Im1 5 0 R >> >> >>",
]
def stream(attributes, data):
    return b"<< " + attributes + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"
objects.append(stream(b"/Filter /FlateDecode", zlib.compress(page, 9)))
objects.append(stream(b"/Type /XObject /Subtype /Image /Width 640 /Height 480 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode", jpeg))
out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for number, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
for offset in offsets:
    out += b"%010d 00000 n \n" % offset
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open("document.pdf", "wb").write(out)
PY
# The PNG and the PDF together, compressed.
cat picture.png document.pdf | gzip -9 -n > archive.gz
