#!/usr/bin/env python3
"""What kwx says of plain containers damaged by someone who also recomputes the container CRC.

Each PDF of the folder is made into a plain container (and, with --recode-all, an `-a` one).
In each section (text, decoded, raw, commands) and in the trailer's own fields, single bits
are flipped at random places; the container CRC of the trailer is then recomputed as the
trailer's form defines it, so that only the structure and the PDF's CRCs can show the
damage. Each damaged container goes through `kwx -q -t`, and the messages are counted per
region: OK (a flip that changes nothing the rebuild uses), "is corrupted", "was made with
another zlib release", and anything else. Everything is written in a scratch directory,
removed at the end; the PDFs are only read.

    bench/damage_messages.py [PDF_FOLDER] [--kwx PATH] [--make-kwx PATH] [--flips N] [--seed S] [--jobs J] [--recode-all]

--make-kwx makes the containers with another kwx (an earlier version's, say) than the one
that tests them.
"""

import argparse
import collections
import concurrent.futures
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER_SIZE = 27
# Trailer forms by length: the bytes its container CRC covers beyond the body, and where it lies.
TRAILER_FORMS = {20: (0, 16)}


def layout(c):
    size = [struct.unpack_from("<I", c, 5 * e + 3)[0] for e in range(1, 5)]  # text, raw, decoded, commands
    text_at = HEADER_SIZE
    decoded_at = text_at + size[0]
    raw_at = decoded_at + size[2]
    commands_at = raw_at + size[1]
    body_end = commands_at + size[3]
    return {"text": (text_at, decoded_at), "decoded": (decoded_at, raw_at), "raw": (raw_at, commands_at),
            "commands": (commands_at, body_end)}, body_end


def reseal(c, body_end):
    """Recomputes the container CRC of the trailer in place; False for a container without one."""
    form = TRAILER_FORMS.get(len(c) - body_end)
    if form is None:
        return False
    covered, crc_at = form
    crc = zlib.crc32(bytes(c[:body_end + covered])) & 0xFFFFFFFF
    struct.pack_into("<I", c, body_end + crc_at, crc)
    return True


def classify(out):
    if out == "OK\n":
        return "OK"
    if out.endswith("is corrupted.\n"):
        return "corrupted"
    if out.endswith("was made with another zlib release.\n"):
        return "other zlib"
    return "other: " + out.strip()


def test_one(kwx, path):
    r = subprocess.run([kwx, "-q", "-T", "1", "-t", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       timeout=600)
    return classify(r.stdout.decode("utf-8", "replace"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("folder", nargs="?", default=os.path.join(REPO, "..", "..", "shared", "corpus"))
    ap.add_argument("--kwx", default=os.path.join(REPO, "build", "kwx"))
    ap.add_argument("--make-kwx", help="the kwx that makes the containers (default: --kwx)")
    ap.add_argument("--flips", type=int, default=12, help="flips per region and container")
    ap.add_argument("--seed", type=int, default=21)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--recode-all", action="store_true", help="also damage the -a containers")
    args = ap.parse_args()
    if not os.path.isdir(args.folder):
        args.folder = "/work/shared/corpus"
    pdfs = sorted(f for f in os.listdir(args.folder) if f.endswith(".pdf"))
    rng = random.Random(args.seed)
    counts = collections.defaultdict(collections.Counter)
    forms = collections.Counter()
    with tempfile.TemporaryDirectory(prefix="kwx_damage_") as scratch:
        jobs = []
        for name in pdfs:
            for mode in (["plain", "-a"] if args.recode_all else ["plain"]):
                kwx_path = os.path.join(scratch, name + (".a" if mode == "-a" else "") + ".kwx")
                cmd = [args.make_kwx or args.kwx, "-q"] + (["-a"] if mode == "-a" else []) + [os.path.join(args.folder, name), kwx_path]
                if subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
                    continue
                with open(kwx_path, "rb") as f:
                    base = bytearray(f.read())
                regions, body_end = layout(base)
                forms[len(base) - body_end] += 1
                if len(base) - body_end in TRAILER_FORMS:
                    covered, crc_at = TRAILER_FORMS[len(base) - body_end]
                    # The trailer's fields other than the container CRC.
                    regions["trailer fields"] = (body_end + 4, body_end + (crc_at if covered else 16))
                for region, (lo, hi) in regions.items():
                    if hi <= lo:
                        continue
                    for k in range(args.flips):
                        c = bytearray(base)
                        at = rng.randrange(lo, hi)
                        c[at] ^= 1 << rng.randrange(8)
                        reseal(c, body_end)
                        path = os.path.join(scratch, "%s.%s.%s.%d.kwx" % (name, mode, region.replace(" ", "_"), k))
                        with open(path, "wb") as f:
                            f.write(c)
                        jobs.append((region, path))
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for region, verdict in zip([j[0] for j in jobs], pool.map(lambda j: test_one(args.kwx, j[1]), jobs)):
                counts[region][verdict] += 1
    print("containers by trailer length: " + ", ".join("%d bytes: %d" % kv for kv in sorted(forms.items())))
    verdicts = ["OK", "corrupted", "other zlib"]
    others = sorted({v for c in counts.values() for v in c if v not in verdicts})
    print("%-16s %7s %10s %11s %7s" % ("region", "OK", "corrupted", "other zlib", "other"))
    total = collections.Counter()
    for region in ["text", "decoded", "raw", "commands", "trailer fields"]:
        c = counts.get(region)
        if not c:
            continue
        total.update(c)
        print("%-16s %7d %10d %11d %7d" % (region, c["OK"], c["corrupted"], c["other zlib"],
                                            sum(c[v] for v in others)))
    print("%-16s %7d %10d %11d %7d" % ("all", total["OK"], total["corrupted"], total["other zlib"],
                                        sum(total[v] for v in others)))
    for v in others:
        print("  " + v)
    return 0


if __name__ == "__main__":
    sys.exit(main())
