#!/usr/bin/env python3
"""Writes an icon file of 16-colour images from a character drawing.

    make_icon.py DRAWING ICON

The drawing holds one "size N" line per image followed by N rows of N
characters: 0-9 and A-F pick a colour of the 16-colour palette, '.' leaves the
pixel transparent. Lines that begin with '#' and empty lines are comments.

Each image goes into the icon as a 4-bit bitmap without compression: the
bitmap header (its height counts the colour rows and the mask rows), the
palette, the colour rows bottom row first, then the transparency mask rows, a
set bit for each transparent pixel. Every row is padded to 4 bytes.
"""

import struct
import sys

# The 16 colours of the standard VGA palette, as red, green, blue.
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]

TRANSPARENT = "."


class DrawingError(Exception):
    pass


def read_drawing(path):
    """Returns [(size, rows)] in the order of the drawing."""
    images = []
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\r\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("size "):
                try:
                    size = int(line[5:])
                except ValueError:
                    raise DrawingError(f"{path}:{number}: bad size line")
                if size <= 0 or size > 256:
                    raise DrawingError(f"{path}:{number}: size {size} out of range")
                images.append((size, []))
                continue
            if not images:
                raise DrawingError(f"{path}:{number}: a row before the first size line")
            size, rows = images[-1]
            if len(rows) == size:
                raise DrawingError(f"{path}:{number}: more than {size} rows")
            if len(line) != size:
                raise DrawingError(f"{path}:{number}: row of {len(line)} pixels, not {size}")
            for ch in line:
                if ch != TRANSPARENT and ch not in "0123456789ABCDEF":
                    raise DrawingError(f"{path}:{number}: unknown pixel {ch!r}")
            rows.append(line)
    if not images:
        raise DrawingError(f"{path}: no image")
    for size, rows in images:
        if len(rows) != size:
            raise DrawingError(f"{path}: image of size {size} has {len(rows)} rows")
    return images


def padded(row_bytes):
    return row_bytes + b"\0" * (-len(row_bytes) % 4)


def image_bytes(size, rows):
    header = struct.pack(
        "<IiiHHIIiiII",
        40,           # header size
        size,         # width
        size * 2,     # height: colour rows and mask rows
        1,            # planes
        4,            # bits per pixel
        0,            # no compression
        0,            # image size, may be 0 without compression
        0, 0,         # pixels per metre
        0, 0)         # all 16 colours used and important
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    colour = b""
    mask = b""
    for row in reversed(rows):
        indices = [0 if ch == TRANSPARENT else int(ch, 16) for ch in row]
        if len(indices) % 2:
            indices.append(0)
        colour += padded(bytes((indices[i] << 4) | indices[i + 1]
                               for i in range(0, len(indices), 2)))
        bits = [1 if ch == TRANSPARENT else 0 for ch in row]
        bits += [0] * (-len(bits) % 8)
        mask += padded(bytes(sum(bit << (7 - j) for j, bit in enumerate(bits[i:i + 8]))
                             for i in range(0, len(bits), 8)))
    return header + palette + colour + mask


def icon_bytes(images):
    bodies = [image_bytes(size, rows) for size, rows in images]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for (size, _), body in zip(images, bodies):
        out += struct.pack(
            "<BBBBHHII",
            size % 256,   # width, 0 for 256
            size % 256,   # height
            16,           # colours
            0,            # reserved
            1,            # planes
            4,            # bits per pixel
            len(body),
            offset)
        offset += len(body)
    return out + b"".join(bodies)


def main(argv):
    if len(argv) != 3:
        print("usage: make_icon.py DRAWING ICON", file=sys.stderr)
        return 2
    try:
        images = read_drawing(argv[1])
    except (OSError, DrawingError) as error:
        print(f"make_icon.py: {error}", file=sys.stderr)
        return 1
    data = icon_bytes(images)
    with open(argv[2], "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
