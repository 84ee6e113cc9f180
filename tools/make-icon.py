#!/usr/bin/env python3
"""Draws the application icon (a flash chip with a lightning bolt) at 48, 32 and 16
pixels and writes app/icon128.cpp, the icon resource as XPM pictures.

Run it again after changing the drawing: python3 tools/make-icon.py > app/icon128.cpp

With --ico FILE it writes the same pictures as a Windows icon file instead (32-bit
images with their masks), which the Windows build makes and puts in its resources.
"""

import struct
import sys

PALETTE = {
    ".": "None",     # transparent
    "p": "#B8BCC4",  # pins
    "b": "#2B2F3A",  # chip body
    "e": "#4A5060",  # body edge highlight
    "n": "#D0D4DC",  # pin-1 notch
    "y": "#FFC928",  # bolt
    "o": "#E08A00",  # bolt shadow
}


def draw(size):
    grid = [["." for _ in range(size)] for _ in range(size)]
    s = size / 48.0

    def fill(x0, y0, x1, y1, c):
        for y in range(max(0, int(round(y0 * s))), min(size, int(round(y1 * s)))):
            for x in range(max(0, int(round(x0 * s))), min(size, int(round(x1 * s)))):
                grid[y][x] = c

    # Pins on both long sides.
    for i in range(6):
        y = 8 + i * 6
        fill(4, y, 10, y + 3, "p")
        fill(38, y, 44, y + 3, "p")
    # Body with a lighter rim and the pin-1 notch.
    fill(9, 4, 39, 44, "e")
    fill(10, 5, 38, 43, "b")
    fill(12, 7, 16, 11, "n")
    # Lightning bolt: a parallelogram down to the middle, then another to the foot.
    for y in range(size):
        fy = (y + 0.5) / s
        if 10 <= fy <= 25:
            x0 = 28 - (fy - 10) * 0.55
            fill(x0 - 5, fy - 0.5, x0 + 1, fy + 0.5, "y")
        if 23 <= fy <= 27:
            fill(17, fy - 0.5, 31, fy + 0.5, "y")
        if 25 <= fy <= 40:
            x0 = 26 - (fy - 25) * 0.55
            fill(x0 - 1, fy - 0.5, x0 + 4, fy + 0.5, "y")
            fill(x0 + 4, fy - 0.5, x0 + 5, fy + 0.5, "o")
    return ["".join(row) for row in grid]


def xpm(name, size):
    rows = draw(size)
    used = sorted({c for row in rows for c in row})
    lines = ['"%d %d %d 1",' % (size, size, len(used))]
    lines += ['"%s c %s",' % (c, PALETTE[c]) for c in used]
    lines += ['"%s",' % row for row in rows]
    body = "\n".join("    " + l for l in lines)
    return "const char* const %s[] = {\n%s};\n" % (name, body)


def rgba(c):
    value = PALETTE[c]
    if value == "None":
        return (0, 0, 0, 0)
    return (int(value[1:3], 16), int(value[3:5], 16), int(value[5:7], 16), 255)


def ico_image(size):
    """One image of an icon file: a bottom-up 32-bit bitmap and its 1-bit mask."""
    rows = draw(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b""
    mask = b""
    mask_stride = ((size + 31) // 32) * 4
    for row in reversed(rows):
        bits = 0
        line = bytearray(mask_stride)
        for x, c in enumerate(row):
            r, g, b, a = rgba(c)
            pixels += bytes((b, g, r, a))
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(line)
    return header + pixels + mask


def write_ico(path):
    sizes = (48, 32, 16)
    images = [ico_image(size) for size in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, image in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


if len(sys.argv) == 3 and sys.argv[1] == "--ico":
    write_ico(sys.argv[2])
    sys.exit(0)

print("// Icon 128: the application icon at 48, 32 and 16 pixels, as XPM pictures.")
print("// Written by tools/make-icon.py; edit the drawing there, not here.")
print('#include "app/resources.h"')
print()
print("namespace {")
print()
for size in (48, 32, 16):
    print(xpm("s_Icon%d" % size, size))
print("}  // namespace")
print()
print("const IconImage g_MainIcon[3] = {{48, s_Icon48}, {32, s_Icon32}, {16, s_Icon16}};")
