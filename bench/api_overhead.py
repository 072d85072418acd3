#!/usr/bin/env python3
"""Per-call cost of the library against the command line: the same small PDFs compressed (and
the containers rebuilt) in this process through the kwx module, and by one kwx process each.

    bench/api_overhead.py [--folder DIR] [--count N] [--max-kb KB] [--kwx PATH] [--module-dir DIR]
                          [--modes plain,archive] [--threads N]

Takes the N smallest PDFs of the folder (by default the Debian set, else the corpus), read into
memory once. For each mode it prints the wall time of both ways, per file, and the difference:
what each call costs beyond the conversion itself. The containers of both ways must agree.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODE_OPTION = {"plain": [], "all": ["-a"], "archive": ["-x"]}


def smallest_pdfs(folder, count, max_bytes):
    sized = []
    for name in os.listdir(folder):
        if name.lower().endswith(".pdf"):
            path = os.path.join(folder, name)
            size = os.path.getsize(path)
            if size <= max_bytes:
                sized.append((size, path))
    return [p for _, p in sorted(sized)[:count]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_folder = "/work/debpdfs/pdfs" if os.path.isdir("/work/debpdfs/pdfs") else os.path.join(
        REPO, "..", "shared", "corpus")
    parser.add_argument("--folder", default=default_folder)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--max-kb", type=int, default=200)
    parser.add_argument("--kwx", default=os.path.join(REPO, "build", "kwx"))
    parser.add_argument("--module-dir", default=os.path.join(REPO, "build", "python"))
    parser.add_argument("--modes", default="plain,archive")
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    sys.path.insert(0, args.module_dir)
    import kwx

    paths = smallest_pdfs(args.folder, args.count, args.max_kb * 1024)
    pdfs = [open(p, "rb").read() for p in paths]
    print(f"{len(pdfs)} PDFs of {min(map(len, pdfs))} to {max(map(len, pdfs))} bytes, "
          f"{sum(map(len, pdfs)) / len(pdfs) / 1024:.1f} KB on average; {args.threads} thread(s) per call")
    threads = ["-T", str(args.threads)]
    with tempfile.TemporaryDirectory() as scratch:
        for mode in args.modes.split(","):
            started = time.perf_counter()
            in_process = []
            for pdf in pdfs:
                try:
                    in_process.append(kwx.compress(pdf, mode=mode, threads=args.threads))
                except kwx.Error:
                    in_process.append(None)
            api_split = time.perf_counter() - started
            started = time.perf_counter()
            for c in in_process:
                if c is not None:
                    kwx.rebuild(c, threads=args.threads)
            api_rebuild = time.perf_counter() - started

            containers = []
            started = time.perf_counter()
            for path in paths:
                done = subprocess.run([args.kwx, "-q", *threads, *MODE_OPTION[mode], "-c", path],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                containers.append(done.stdout if done.returncode == 0 else None)
            cli_split = time.perf_counter() - started
            if containers != in_process:
                print(f"{mode}: the containers of the two ways differ")
                return 1
            names = []
            for i, c in enumerate(containers):
                if c is not None:
                    names.append(os.path.join(scratch, f"{i}.kwx"))
                    with open(names[-1], "wb") as f:
                        f.write(c)
            started = time.perf_counter()
            for name in names:
                subprocess.run([args.kwx, "-q", *threads, "-c", name], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=True)
            cli_rebuild = time.perf_counter() - started
            for name in names:
                os.remove(name)
            n, m = len(pdfs), len(names)
            print(f"{mode:8s} split:   API {api_split:7.2f} s ({1000 * api_split / n:6.2f} ms/file), "
                  f"one process each {cli_split:7.2f} s ({1000 * cli_split / n:6.2f} ms/file): "
                  f"{1000 * (cli_split - api_split) / n:+.2f} ms per call")
            print(f"{mode:8s} rebuild: API {api_rebuild:7.2f} s ({1000 * api_rebuild / m:6.2f} ms/file), "
                  f"one process each {cli_rebuild:7.2f} s ({1000 * cli_rebuild / m:6.2f} ms/file): "
                  f"{1000 * (cli_rebuild - api_rebuild) / m:+.2f} ms per call")
    return 0


if __name__ == "__main__":
    sys.exit(main())
