#!/usr/bin/env python3
"""archive_bomb.py - writes a forged archival container that declares a huge PDF of zeros.

    python3 bench/archive_bomb.py [--size BYTES] [--forgery KIND] OUT.kwx

The literal section holds SIZE zero bytes as the splitter cuts them (one raw LZMA2 stream per
2 MiB chunk, every chunk compressed once and repeated), one END record takes them all, and the
header's CRC-32s are right. What is forged:

  crc64     only the PDF's CRC-64 (everything else adds up): the rebuild must decode it all
  section   also the literal section's stored CRC-32
  ratio     a data size beyond what the stored bytes can give under LZMA2
  sum       records that take one byte less than the literal section holds
  short     a literal section declared one chunk longer than its streams decode to
"""
import argparse
import lzma
import struct
import sys
import zlib

CHUNK = 2 << 20
MAGIC = b"\x7fKWXARC"
SECTIONS = 7


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def raw_lzma2(data, dict_size):
    filters = [{"id": lzma.FILTER_LZMA2, "preset": 9, "dict_size": dict_size, "lc": 3, "lp": 0, "pb": 0}]
    return lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)


def dict_for(size):
    d = 4096
    while d < size and d < CHUNK:
        d <<= 1
    return d


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=4 << 30, help="declared PDF bytes (default 4 GiB)")
    ap.add_argument("--forgery", choices=["crc64", "section", "ratio", "sum", "short"], default="crc64")
    ap.add_argument("out")
    a = ap.parse_args()

    size = a.size
    full, rest = divmod(size, CHUNK)
    literal_dict = dict_for(min(size, CHUNK))
    whole = raw_lzma2(bytes(CHUNK), literal_dict) if full else b""
    tail = raw_lzma2(bytes(rest), literal_dict) if rest or not full else b""
    literal_stored = len(whole) * full + len(tail)
    literal_crc = 0
    for _ in range(full):
        literal_crc = zlib.crc32(whole, literal_crc)
    literal_crc = zlib.crc32(tail, literal_crc)
    literal_data = size

    records = varint(size - (1 if a.forgery == "sum" else 0)) + b"\x00"
    records_stored = raw_lzma2(records, 4096)
    empty = raw_lzma2(b"", 4096)

    if a.forgery == "section":
        literal_crc ^= 1
    elif a.forgery == "ratio":
        literal_data = literal_stored * 100000
    elif a.forgery == "short":
        literal_data = size + CHUNK

    entries = []
    for kind in range(SECTIONS):
        if kind == 0:
            entries.append((4096, records_stored, len(records)))
        elif kind == 1:
            entries.append((literal_dict, None, literal_data))
        else:
            entries.append((4096, empty, 0))

    head = bytearray(MAGIC + b"\x01")
    head += struct.pack("<QQ", size, 0x0123456789ABCDEF)  # a CRC-64 that no PDF of zeros has
    for kind, (dict_size, stored, data) in enumerate(entries):
        if stored is None:
            head += struct.pack("<BIQQI", kind, dict_size, literal_stored, data, literal_crc)
        else:
            head += struct.pack("<BIQQI", kind, dict_size, len(stored), data, zlib.crc32(stored))
    head += struct.pack("<I", zlib.crc32(head))

    with open(a.out, "wb") as f:
        f.write(head)
        f.write(records_stored)
        for _ in range(full):
            f.write(whole)
        f.write(tail)
        for _ in range(SECTIONS - 2):
            f.write(empty)
    print(f"{a.out}: {len(head) + len(records_stored) + literal_stored + 5 * len(empty)} bytes declaring "
          f"{size} ({a.forgery})", file=sys.stderr)


if __name__ == "__main__":
    main()
