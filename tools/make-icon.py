#!/usr/bin/env python3
"""Draws the application icon (a flash chip with a lightning bolt) at 48, 32 and 16
pixels and writes app/icon128.cpp, the icon resource as XPM pictures.

Run it again after changing the drawing: python3 tools/make-icon.py > app/icon128.cpp
"""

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
