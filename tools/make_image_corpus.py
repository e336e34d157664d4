#!/usr/bin/python3
# Writes the seed corpora of the image fuzz targets (fuzz/corpus/fuzz_bmp, fuzz_icon and
# fuzz_bmpfont): small images of each kind the readers take, made here byte by byte.
#   /usr/bin/python3 tools/make_image_corpus.py
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'fuzz', 'corpus')


def bmp(width, height, bits, pixels, compression=0, colours=0, palette=None):
    if palette is None:
        palette = b''.join(bytes([i * 37 & 255, i * 91 & 255, i * 13 & 255, 0]) for i in range(colours or (1 << bits if bits <= 8 else 0)))
    off = 14 + 40 + len(palette)
    info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, bits, compression, len(pixels), 2835, 2835, colours, 0)
    return b'BM' + struct.pack('<IHHI', off + len(pixels), 0, 0, off) + info + palette + pixels


def row(data, size):
    return data + bytes(size - len(data))


def icon(entries):
    out = struct.pack('<HHH', 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    images = b''
    for w, h, bits, palette, rows in entries:
        header = struct.pack('<IiiHHIIiiII', 40, w, 2 * h, 1, bits, 0, 0, 0, 0, len(palette) // 4, 0)
        image = header + palette + rows
        out += struct.pack('<BBBBHHII', w, h, 0, 0, 1, bits, len(image), offset + len(images))
        images += image
    return out + images


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def main():
    write('fuzz_bmp', 'rgb24', bmp(3, 2, 24, row(bytes(range(9)), 12) * 2))
    write('fuzz_bmp', 'argb32_topdown', bmp(2, -2, 32, bytes(range(16))))
    write('fuzz_bmp', 'rgb16', bmp(3, 1, 16, bytes([0xFF, 0x7F, 0, 0, 0x10, 0x42, 0, 0])))
    write('fuzz_bmp', 'pal8', bmp(4, 2, 8, bytes([0, 1, 2, 3, 3, 2, 1, 0]), colours=4))
    write('fuzz_bmp', 'pal4', bmp(3, 1, 4, bytes([0x12, 0x30, 0, 0])))
    write('fuzz_bmp', 'pal1', bmp(9, 1, 1, bytes([0xA5, 0x80, 0, 0])))
    write('fuzz_bmp', 'rle8', bmp(4, 2, 8, bytes([2, 1, 0, 3, 4, 5, 6, 0, 0, 0, 0, 2, 1, 0, 1, 7, 0, 1]), compression=1, colours=8))
    write('fuzz_bmp', 'rle4', bmp(5, 2, 4, bytes([6, 0x12, 0, 0, 0, 3, 0x45, 0x60, 0, 1]), compression=2))
    mask = row(b'\x80', 4)
    write('fuzz_icon', 'argb32', icon([(2, 2, 32, b'', bytes(range(16)) + mask * 2)]))
    write('fuzz_icon', 'pal4_and_24', icon([
        (3, 1, 4, bytes(range(64)), row(b'\x12\x30', 4) + mask),
        (2, 1, 24, b'', row(b'\x00\x00\xff\x01\x02\x03', 8) + mask),
        (0, 4, 8, b'', b''),
    ]))
    sheet = bmp(8, 4, 24, row(b'\xff' * 12, 24) * 4)
    info = b'3 1 2 3 1\n97 0 0 2 3 0 3 3 0\n98 2 0 3 4 0 3 4 0\n46 5 3 1 1 0 1 1 0\n97 98 -1\n'
    write('fuzz_bmpfont', 'small', info + b'\0' + sheet)
    write('fuzz_bmpfont', 'wrapped', b'1 1 1 1 0\n97 0 0 8 4 -2 1 9 -1\nab a.b aa\n' + b'\0' + sheet)


if __name__ == '__main__':
    main()
