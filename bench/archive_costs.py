#!/usr/bin/env python3
"""archive_costs.py - archival split and rebuild seconds of a few costly PDFs beside xz -9e.

    python3 bench/archive_costs.py [--kwx build/kwx] [--threads N] [PDF ...]

Without PDFs: the equal-rows image of tests/regression/pdfs and the two manuals of Debian's
gnubg-data package (allabout.pdf, gnubg.pdf), fetched once with `apt-get download` into
~/.cache/kwx-bench (nothing is installed). Prints per file its size, the seconds of xz -9e,
of the split and of the rebuild, each as a multiple of xz -9e, and the container's size; the
rebuilt file must be identical to the original. CPU seconds follow in brackets: on a busy
machine they compare better than the wall clock.
"""
import argparse
import glob
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def manuals():
    cache = os.path.join(os.path.expanduser("~"), ".cache", "kwx-bench")
    names = [os.path.join(cache, n) for n in ("allabout.pdf", "gnubg.pdf")]
    if all(os.path.exists(n) for n in names):
        return names
    os.makedirs(cache, exist_ok=True)
    subprocess.run(["apt-get", "download", "gnubg-data"], cwd=cache, check=True)
    deb = sorted(glob.glob(os.path.join(cache, "gnubg-data_*.deb")))[-1]
    unpacked = os.path.join(cache, "unpacked")
    subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
    for n in names:
        found = glob.glob(os.path.join(unpacked, "**", os.path.basename(n)), recursive=True)
        if not found:
            sys.exit("no %s in %s" % (os.path.basename(n), deb))
        shutil.copyfile(found[0], n)
    return names


def timed(args, **kw):
    """Wall seconds, and CPU seconds (user and system) of the program and its children."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(args, check=True, **kw)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kwx", default=os.path.join(SOURCE, "build", "kwx"))
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("pdfs", nargs="*")
    a = ap.parse_args()
    pdfs = a.pdfs or [os.path.join(SOURCE, "tests", "regression", "pdfs", "equal-rows-image.pdf")] + manuals()
    print("%-24s %10s %8s %16s %7s %16s %7s %10s" % ("file", "bytes", "xz-9e s", "split s [cpu]", "x xz", "rebuild s [cpu]",
                                                  "x xz", "container"))
    with tempfile.TemporaryDirectory() as tmp:
        for pdf in pdfs:
            container = os.path.join(tmp, "c.kwx")
            back = os.path.join(tmp, "back.pdf")
            with open(os.devnull, "wb") as null:
                xz, xz_cpu = timed(["xz", "-9e", "-c", pdf], stdout=null)
                split, split_cpu = timed([a.kwx, "-q", "-x", "-T", str(a.threads), pdf, container], stdout=null)
                rebuild, rebuild_cpu = timed([a.kwx, "-q", "-T", str(a.threads), container, back], stdout=null)
            with open(pdf, "rb") as f1, open(back, "rb") as f2:
                if f1.read() != f2.read():
                    sys.exit("%s: the rebuilt file differs" % pdf)
            print("%-24s %10d %8.2f %7.2f [%6.2f] %7.1f %7.2f [%6.2f] %7.1f %10d" % (
                os.path.basename(pdf)[:24], os.path.getsize(pdf), xz, split, split_cpu, split / xz, rebuild,
                rebuild_cpu, rebuild / xz, os.path.getsize(container)), flush=True)
            os.remove(container)
            os.remove(back)


if __name__ == "__main__":
    main()
