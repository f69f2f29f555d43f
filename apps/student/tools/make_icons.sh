#!/usr/bin/env bash
# Renders the app's icons from icons/icon.svg. Run by hand after the logo changes;
# the PNG, ICO and ICNS files are kept in the repository (the build decodes 32x32.png; 64x64.png is the tray's logo, kept as bytes in src/tray_logo.cpp).
# Needs rsvg-convert (librsvg2-bin) and /usr/bin/python3.
set -euo pipefail
cd "$(dirname "$0")/../ui/app/icons"

rsvg-convert -w 32 -h 32 icon.svg -o 32x32.png
rsvg-convert -w 64 -h 64 icon.svg -o 64x64.png
/usr/bin/python3 ../../../tools/tray_logo.py
rsvg-convert -w 128 -h 128 icon.svg -o 128x128.png
rsvg-convert -w 256 -h 256 icon.svg -o 128x128@2x.png
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
for s in 16 48 64 512; do rsvg-convert -w "$s" -h "$s" icon.svg -o "$tmp/$s.png"; done

/usr/bin/python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
def read(p):
    with open(p, "rb") as f:
        return f.read()

# ICO with PNG-compressed images (allowed since Windows Vista).
images = [(16, read(f"{tmp}/16.png")), (32, read("32x32.png")), (48, read(f"{tmp}/48.png")),
          (64, read(f"{tmp}/64.png")), (128, read("128x128.png")), (256, read("128x128@2x.png"))]
head = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
entries, blobs = b"", b""
for size, data in images:
    dim = 0 if size >= 256 else size
    entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(blobs))
    blobs += data
with open("icon.ico", "wb") as f:
    f.write(head + entries + blobs)

# ICNS with PNG payloads.
chunks = [(b"icp4", read(f"{tmp}/16.png")), (b"icp5", read("32x32.png")), (b"icp6", read(f"{tmp}/64.png")),
          (b"ic07", read("128x128.png")), (b"ic08", read("128x128@2x.png")), (b"ic09", read(f"{tmp}/512.png"))]
body = b"".join(t + struct.pack(">I", 8 + len(d)) + d for t, d in chunks)
with open("icon.icns", "wb") as f:
    f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)
PY
echo "icons written to $(pwd)"
