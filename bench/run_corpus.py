#!/usr/bin/env python3
"""Corpus benchmark: kwx splitting and rebuilding against bzip2 -9 and xz -9e, and the floor.

Each file is also split with `kwx -a` (every Flate and LZW stream recoded) and that container
rebuilt by the plain kwx: its size and both times are reported beside the plain ones.

And with `kwx -x` (the archival container): its size beside xz -9e and plain kwx, split (also
with -T 1) and rebuild times against xz -9e, peak memory, and whether the rebuilt PDF has the
original's SHA-256.

The floor of a file is what its container's two bzip2 sections cost alone: `bzip2 -7` of the
plain text and decoded sections, and `bunzip2` of the results. Every command runs once per
round, the rounds interleaved so that drift of the machine spreads over all of them, and the
median of the rounds is reported. The peak resident memory of kwx is taken per file and for
the corpus joined into one large input. Everything is written in a scratch directory under the
system temp dir, removed at the end; the PDFs are only read. The exit status is 1 when a
container or rebuilt PDF changes between rounds or does not add up.

    bench/run_corpus.py [PDF_FOLDER] [--kwx PATH] [--recode-cost PATH] [--runs N] [--big-mb MB]
"""

import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER_SIZE = 27
OP_END, OP_TEXT, OP_RAW, OP_RECODE = 0, 1, 2, 3
FLATE_FIRST_SETTING = 11

# Targets of the archival container.
X_RATIO_MAX = 0.62
X_SPLIT_VS_XZ_MAX = 1.0
X_REBUILD_VS_XZ_MAX = 0.3
X_SPLIT_RSS_MAX_MB = 1024.0
X_REBUILD_RSS_MAX_MB = 256.0

# Targets of the speed work, printed beside the figures.
SPLIT_VS_XZ_MAX = 0.5
SPLIT_VS_FLOOR_MAX = 1.2
REBUILD_VS_FLOOR_MAX = 1.2
PEAK_RSS_MAX_MB = 16.0
GNU_TIME = "/usr/bin/time"


def find_binary(explicit, candidates):
    if explicit:
        return os.path.abspath(explicit)
    for c in candidates:
        path = os.path.join(REPO, c)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


class Run:
    """One finished child process: wall time, peak resident memory, exit status, stdout."""

    def __init__(self, seconds, peak_kb, status, output):
        self.seconds = seconds
        self.peak_kb = peak_kb
        self.status = status
        self.output = output


def run(argv, cwd, stdout_path):
    """Runs argv with its standard output going to a file, and times it."""
    with open(stdout_path, "wb") as out:
        start = time.perf_counter()
        status = subprocess.call(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
    return Run(seconds, 0, status, None)


def run_kwx(kwx, src, dst, cwd, measure_memory=False, options=()):
    """kwx refuses an existing output, so the previous round's is removed first.

    A child started from here inherits this interpreter's peak resident size through fork and
    exec, so memory is measured in a separate run under GNU time, whose own size is small;
    the timed runs stay unwrapped so that every tool pays the same start-up.
    """
    if os.path.exists(dst):
        os.remove(dst)
    log = os.path.join(cwd, "kwx.log")
    memory_log = os.path.join(cwd, "kwx.mem")
    argv = [kwx] + list(options) + [src, dst]
    if measure_memory and os.access(GNU_TIME, os.X_OK):
        argv = [GNU_TIME, "-f", "%M", "-o", memory_log] + argv
    r = run(argv, cwd, log)
    with open(log, "rb") as f:
        r.output = f.read().decode("latin-1").strip()
    if argv[0] == GNU_TIME:
        with open(memory_log) as f:
            r.peak_kb = int(f.read().split()[-1])
    return r


def read_packed_length(data, pos):
    b = data[pos]
    if b & 0x80:
        return ((b & 0x7F) << 24) | (data[pos + 1] << 16) | (data[pos + 2] << 8) | data[pos + 3], pos + 4
    return (b << 8) | data[pos + 1], pos + 2


def parse_commands(data):
    """Counts the records of a command section and sums their lengths."""
    stats = {"text_records": 0, "raw_records": 0, "recoded": 0, "recoded_flate": 0, "recoded_lzw": 0,
             "text_bytes": 0, "raw_bytes": 0, "stored_bytes": 0, "decoded_bytes": 0, "trials": 0}
    pos = 0
    while pos < len(data):
        kind = data[pos]
        pos += 1
        if kind == OP_END:
            break
        n, pos = read_packed_length(data, pos)
        op = kind & 7
        if op == OP_TEXT:
            stats["text_records"] += 1
            stats["text_bytes"] += n
        elif op == OP_RAW:
            stats["raw_records"] += 1
            stats["raw_bytes"] += n
        elif op == OP_RECODE:
            decoded, pos = read_packed_length(data, pos)
            setting = min(kind >> 3, 26)
            stats["recoded"] += 1
            stats["stored_bytes"] += n
            stats["decoded_bytes"] += decoded
            if setting >= FLATE_FIRST_SETTING:
                stats["recoded_flate"] += 1
                stats["trials"] += setting - FLATE_FIRST_SETTING + 1
            else:
                stats["recoded_lzw"] += 1
                stats["trials"] += setting + 1
    return stats


def unpack_container(path, scratch, stem):
    """Writes the container's sections as plain files; returns their paths and the header sizes."""
    with open(path, "rb") as f:
        data = f.read()
    sizes = [struct.unpack_from("<I", data, 5 * n + 3)[0] for n in (1, 2, 3, 4)]
    size1, size2, size3, size4 = sizes
    text_at = HEADER_SIZE
    decoded_at = text_at + size1
    raw_at = decoded_at + size3
    cmd_at = raw_at + size2
    sections = {}
    for name, start, size in (("text", text_at, size1), ("decoded", decoded_at, size3)):
        packed = os.path.join(scratch, "%s.%s.bz2" % (stem, name))
        plain = os.path.join(scratch, "%s.%s" % (stem, name))
        with open(packed, "wb") as f:
            f.write(data[start:start + size])
        r = run(["bunzip2", "-c", packed], scratch, plain)
        os.remove(packed)
        if r.status != 0:
            raise RuntimeError("%s: the %s section is no bzip2 stream" % (stem, name))
        sections[name] = plain
    commands = data[cmd_at:cmd_at + size4]
    sections["commands"] = os.path.join(scratch, stem + ".commands")
    with open(sections["commands"], "wb") as f:
        f.write(commands)
    return sections, sizes, commands


def recode_cost(helper, sections, scratch):
    if not helper:
        return {}
    log = os.path.join(scratch, "recode.log")
    r = run([helper, sections["decoded"], sections["commands"], "3"], scratch, log)
    with open(log) as f:
        values = dict(line.strip().split("=", 1) for line in f if "=" in line)
    if r.status != 0:
        return {}
    return values


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def ratio(a, b):
    return a / b if b > 0 else float("nan")


class FileBench:
    def __init__(self, pdf):
        self.pdf = pdf
        self.name = os.path.basename(pdf)
        self.stem = ""
        self.pdf_size = os.path.getsize(pdf)
        self.ok = False
        self.message = ""
        self.times = {}
        self.peak_kb = {"split": 0, "rebuild": 0}
        self.sizes = {}
        self.stats = {}
        self.cost = {}
        self.problems = []
        self.a_ok = False
        self.x_ok = False
        self.x_identical = False
        self.x_peak_kb = {"split": 0, "rebuild": 0}


def prepare_x(fb, kwx, scratch):
    """The archival container of a file, whatever the plain kwx made of it."""
    fb.x_kwx_path = os.path.join(scratch, fb.stem + ".x.kwx")
    fb.x_rebuilt_path = os.path.join(scratch, fb.stem + ".x.rebuilt.pdf")
    r = run_kwx(kwx, fb.pdf, fb.x_kwx_path, scratch, measure_memory=True, options=["-x"])
    fb.x_peak_kb["split"] = r.peak_kb
    fb.x_ok = r.output == "OK" and os.path.exists(fb.x_kwx_path)
    if not fb.x_ok:
        fb.problems.append("kwx -x made no container: %s" % r.output)
    else:
        fb.x_hash = sha256(fb.x_kwx_path)
        fb.sizes["kwx_x"] = os.path.getsize(fb.x_kwx_path)
        r = run_kwx(kwx, fb.x_kwx_path, fb.x_rebuilt_path, scratch, measure_memory=True)
        fb.x_peak_kb["rebuild"] = r.peak_kb
        fb.x_identical = r.output == "OK" and sha256(fb.x_rebuilt_path) == sha256(fb.pdf)
        if not fb.x_identical:
            fb.problems.append("the -x container does not rebuild the PDF byte for byte (%s)" % r.output)


def prepare(fb, index, kwx, helper, scratch):
    """One split outside the timed rounds: the container to unpack, and the sizes."""
    fb.stem = "f%03d" % index
    fb.kwx_path = os.path.join(scratch, fb.stem + ".kwx")
    fb.rebuilt_path = os.path.join(scratch, fb.stem + ".rebuilt.pdf")
    r = run_kwx(kwx, fb.pdf, fb.kwx_path, scratch, measure_memory=True)
    fb.peak_kb["split"] = r.peak_kb
    fb.message = r.output.splitlines()[0] if r.output else "exit status %d" % r.status
    fb.ok = r.output == "OK" and os.path.exists(fb.kwx_path)
    prepare_x(fb, kwx, scratch)
    if not fb.ok:
        return
    fb.peak_kb["rebuild"] = run_kwx(kwx, fb.kwx_path, fb.rebuilt_path, scratch, measure_memory=True).peak_kb
    fb.kwx_hash = sha256(fb.kwx_path)
    fb.sizes["kwx"] = os.path.getsize(fb.kwx_path)
    fb.sections, fb.header_sizes, commands = unpack_container(fb.kwx_path, scratch, fb.stem)
    fb.stats = parse_commands(commands)
    fb.sizes["text"] = os.path.getsize(fb.sections["text"])
    fb.sizes["decoded"] = os.path.getsize(fb.sections["decoded"])
    if fb.stats["text_bytes"] != fb.sizes["text"] or fb.stats["decoded_bytes"] != fb.sizes["decoded"]:
        fb.problems.append("command lengths disagree with the sections")
    if fb.stats["text_bytes"] + fb.stats["raw_bytes"] + fb.stats["stored_bytes"] != fb.pdf_size:
        fb.problems.append("command lengths do not add up to the PDF size")
    fb.a_kwx_path = os.path.join(scratch, fb.stem + ".a.kwx")
    fb.a_rebuilt_path = os.path.join(scratch, fb.stem + ".a.rebuilt.pdf")
    r = run_kwx(kwx, fb.pdf, fb.a_kwx_path, scratch, options=["-a"])
    fb.a_ok = r.output == "OK" and os.path.exists(fb.a_kwx_path)
    if not fb.a_ok:
        fb.problems.append("kwx -a made no container: %s" % r.output)
    else:
        fb.a_hash = sha256(fb.a_kwx_path)
        fb.sizes["kwx_a"] = os.path.getsize(fb.a_kwx_path)
    fb.cost = recode_cost(helper, fb.sections, scratch)
    if fb.cost.get("misfits", "0") != "0":
        fb.problems.append("%s recoded streams stop elsewhere in a fresh search" % fb.cost["misfits"])


def timed_round(fb, kwx, scratch, round_no):
    """Runs every command of one file once and records the times."""
    def record(key, seconds):
        fb.times.setdefault(key, []).append(seconds)

    s = fb.stem
    out = lambda suffix: os.path.join(scratch, s + suffix)
    r = run_kwx(kwx, fb.pdf, fb.kwx_path, scratch)
    record("split", r.seconds)
    if fb.ok:
        if r.output != "OK" or sha256(fb.kwx_path) != fb.kwx_hash:
            fb.problems.append("round %d: the container differs from the first one" % round_no)
        r = run_kwx(kwx, fb.kwx_path, fb.rebuilt_path, scratch)
        record("rebuild", r.seconds)
        if r.output != "OK" or os.path.getsize(fb.rebuilt_path) != fb.pdf_size:
            fb.problems.append("round %d: rebuild failed or changed the length (%s)" % (round_no, r.output))
        elif round_no == 0:
            fb.rebuilt_hash = sha256(fb.rebuilt_path)
        elif sha256(fb.rebuilt_path) != fb.rebuilt_hash:
            fb.problems.append("round %d: the rebuilt PDF differs from the first one" % round_no)
    if fb.a_ok:
        r = run_kwx(kwx, fb.pdf, fb.a_kwx_path, scratch, options=["-a"])
        record("split_a", r.seconds)
        if r.output != "OK" or sha256(fb.a_kwx_path) != fb.a_hash:
            fb.problems.append("round %d: the -a container differs from the first one" % round_no)
        r = run_kwx(kwx, fb.a_kwx_path, fb.a_rebuilt_path, scratch)
        record("rebuild_a", r.seconds)
        if r.output != "OK" or os.path.getsize(fb.a_rebuilt_path) != fb.pdf_size:
            fb.problems.append("round %d: rebuilding the -a container failed or changed the length (%s)"
                               % (round_no, r.output))

    if fb.x_ok:
        for key, options in (("split_x", ["-x"]), ("split_x1", ["-x", "-T", "1"])):
            r = run_kwx(kwx, fb.pdf, fb.x_kwx_path, scratch, options=options)
            record(key, r.seconds)
            if r.output != "OK" or sha256(fb.x_kwx_path) != fb.x_hash:
                fb.problems.append("round %d: the %s container differs from the first one"
                                   % (round_no, " ".join(options)))
        r = run_kwx(kwx, fb.x_kwx_path, fb.x_rebuilt_path, scratch)
        record("rebuild_x", r.seconds)
        if r.output != "OK" or os.path.getsize(fb.x_rebuilt_path) != fb.pdf_size:
            fb.problems.append("round %d: rebuilding the -x container failed (%s)" % (round_no, r.output))

    record("bzip2", run(["bzip2", "-9", "-c", fb.pdf], scratch, out(".bz2")).seconds)
    record("xz", run(["xz", "-9e", "-c", fb.pdf], scratch, out(".xz")).seconds)
    record("bunzip2", run(["bunzip2", "-c", out(".bz2")], scratch, out(".bz2.out")).seconds)
    fb.sizes["bzip2"] = os.path.getsize(out(".bz2"))
    fb.sizes["xz"] = os.path.getsize(out(".xz"))
    os.remove(out(".bz2.out"))

    if fb.ok:
        floor_c = floor_d = 0.0
        for name in ("text", "decoded"):
            plain = fb.sections[name]
            packed = plain + ".bz7"
            c = run(["bzip2", "-7", "-c", plain], scratch, packed).seconds
            d = run(["bunzip2", "-c", packed], scratch, plain + ".out").seconds
            record("bzip2_" + name, c)
            floor_c += c
            floor_d += d
            fb.sizes["floor_" + name] = os.path.getsize(packed)
            os.remove(plain + ".out")
        record("floor_bzip2", floor_c)
        record("floor_bunzip2", floor_d)


def memory_scaling(files, kwx, scratch, sizes_mb):
    """Splits and rebuilds the corpus PDFs written end to end (whole files) up to each size: the
    peak resident size must not grow with the input."""
    sources = [fb.pdf for fb in files if fb.ok]
    if not sources or not sizes_mb:
        return
    print("\nPeak resident memory against input size (the corpus PDFs end to end, one run each):")
    peaks = []
    for mb in sizes_mb:
        pdf = os.path.join(scratch, "joined.pdf")
        container = os.path.join(scratch, "joined.kwx")
        rebuilt = os.path.join(scratch, "joined.rebuilt.pdf")
        target = int(mb * 1e6)
        written = 0
        with open(pdf, "wb") as out:
            while written < target:
                for src in sources:
                    with open(src, "rb") as f:
                        data = f.read()
                    out.write(data)
                    written += len(data)
                    if written >= target:
                        break
        split = run_kwx(kwx, pdf, container, scratch, measure_memory=True)
        if split.output != "OK":
            print("  %7.1f MB: kwx: %s" % (written / 1e6, split.output))
            continue
        rebuild = run_kwx(kwx, container, rebuilt, scratch, measure_memory=True)
        same_length = rebuild.output == "OK" and os.path.getsize(rebuilt) == written
        print("  %7.1f MB: container %.1f MB; split %.2f s, peak %.1f MB; rebuild %.2f s, peak %.1f MB%s"
              % (written / 1e6, os.path.getsize(container) / 1e6, split.seconds, split.peak_kb / 1024.0,
                 rebuild.seconds, rebuild.peak_kb / 1024.0, "" if same_length else "; REBUILD FAILED"))
        peaks.append(max(split.peak_kb, rebuild.peak_kb) / 1024.0)
        for path in (container, rebuilt):
            if os.path.exists(path):
                os.remove(path)
        split_x = run_kwx(kwx, pdf, container, scratch, measure_memory=True, options=["-x"])
        if split_x.output == "OK":
            rebuild_x = run_kwx(kwx, container, rebuilt, scratch, measure_memory=True)
            same = rebuild_x.output == "OK" and sha256(rebuilt) == sha256(pdf)
            print("  %7.1f MB with -x: container %.1f MB; split %.2f s, peak %.1f MB; rebuild %.2f s, peak %.1f MB; %s"
                  % (written / 1e6, os.path.getsize(container) / 1e6, split_x.seconds, split_x.peak_kb / 1024.0,
                     rebuild_x.seconds, rebuild_x.peak_kb / 1024.0, "identical" if same else "NOT IDENTICAL"))
        else:
            print("  %7.1f MB with -x: kwx: %s" % (written / 1e6, split_x.output))
        for path in (pdf, container, rebuilt):
            if os.path.exists(path):
                os.remove(path)
    if len(peaks) == len(sizes_mb) and len(peaks) > 1:
        # A few hundred kB of slack: page-granular accounting and allocator noise.
        flat = peaks[-1] <= peaks[0] + 0.5
        print("  peak %.1f MB for the largest input against %.1f MB for the smallest: %s; <= %g MB: %s"
              % (peaks[-1], peaks[0], "flat" if flat else "GROWS", PEAK_RSS_MAX_MB,
                 "met" if max(peaks) <= PEAK_RSS_MAX_MB else "NOT met"))


def med(fb, key):
    return median(fb.times[key]) if key in fb.times else float("nan")


def one_encode(fb):
    return float(fb.cost.get("one_encode_s", "nan"))


def full_search(fb):
    return float(fb.cost.get("search_s", "nan"))


def print_tables(files, rounds):
    ok = [fb for fb in files if fb.ok]
    w = max([len(fb.name) for fb in files] + [len("TOTAL (%d files)" % len(files))])

    def line(cells, widths):
        return "  ".join(str(c).rjust(n) if i else str(c).ljust(n) for i, (c, n) in enumerate(zip(cells, widths)))

    print("\nSizes in bytes; kwx% = container / PDF, kwx-a: the container of kwx -a. Streams: recoded (Flate+LZW), "
          "trials the search makes for them.")
    widths = [w, 9, 9, 9, 9, 9, 6, 6, 9, 9, 10, 9, 7]
    print(line(["file", "pdf", "kwx", "kwx-a", "bzip2-9", "xz-9e", "kwx%", "kwx-a%", "text", "decoded", "recoded",
                "F+L", "trials"], widths))
    tot = {k: 0 for k in ("pdf", "kwx", "kwx_a", "bzip2", "xz", "text", "decoded", "recoded", "flate", "lzw",
                          "trials")}
    for fb in files:
        if not fb.ok:
            print(line([fb.name, fb.pdf_size, "-", "-", fb.sizes.get("bzip2", "-"), fb.sizes.get("xz", "-"), "-",
                        "-", "-", "-", "-", "-", "-"], widths) + "  kwx: " + fb.message)
            continue
        st = fb.stats
        size_a = fb.sizes.get("kwx_a", 0)
        print(line([fb.name, fb.pdf_size, fb.sizes["kwx"], size_a or "-", fb.sizes["bzip2"], fb.sizes["xz"],
                    "%.1f" % (100.0 * fb.sizes["kwx"] / fb.pdf_size), "%.1f" % (100.0 * size_a / fb.pdf_size),
                    fb.sizes["text"], fb.sizes["decoded"], st["recoded"],
                    "%d+%d" % (st["recoded_flate"], st["recoded_lzw"]), st["trials"]], widths))
        for k, v in (("pdf", fb.pdf_size), ("kwx", fb.sizes["kwx"]), ("kwx_a", size_a), ("bzip2", fb.sizes["bzip2"]),
                     ("xz", fb.sizes["xz"]), ("text", fb.sizes["text"]), ("decoded", fb.sizes["decoded"]),
                     ("recoded", st["recoded"]), ("flate", st["recoded_flate"]), ("lzw", st["recoded_lzw"]),
                     ("trials", st["trials"])):
            tot[k] += v
    print(line(["TOTAL (%d files)" % len(ok), tot["pdf"], tot["kwx"], tot["kwx_a"], tot["bzip2"], tot["xz"],
                "%.1f" % (100.0 * ratio(tot["kwx"], tot["pdf"])), "%.1f" % (100.0 * ratio(tot["kwx_a"], tot["pdf"])),
                tot["text"], tot["decoded"], tot["recoded"], "%d+%d" % (tot["flate"], tot["lzw"]), tot["trials"]],
               widths))

    print("\nWall times in seconds, median of %d rounds. flr-bz7 = bzip2 -7 of the text and decoded sections "
          "(bz7-txt + bz7-dec), flr-bun = bunzip2 of both; 1enc = one encoding per recoded stream at its "
          "setting, search = the rebuilder's search for them (both in-process, no I/O); split-a, rb-a = kwx -a "
          "and the plain rebuild of its container." % rounds)
    widths = [w, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7]
    print(line(["file", "split", "rebuild", "split-a", "rb-a", "bzip2-9", "xz-9e", "bunzip2", "flr-bz7", "bz7-txt",
                "bz7-dec", "flr-bun", "1enc", "search"], widths))
    keys = ("split", "rebuild", "split_a", "rebuild_a", "bzip2", "xz", "bunzip2", "floor_bzip2", "bzip2_text",
            "bzip2_decoded", "floor_bunzip2")
    tsum = {k: 0.0 for k in keys}
    tsum["enc"] = tsum["search"] = 0.0
    for fb in files:
        cells = [fb.name] + ["%.3f" % med(fb, k) if k in fb.times else "-" for k in keys]
        cells.append("%.3f" % one_encode(fb) if fb.ok and fb.cost else "-")
        cells.append("%.3f" % full_search(fb) if fb.ok and fb.cost else "-")
        print(line(cells, widths))
        if fb.ok:
            for k in keys:
                tsum[k] += med(fb, k)
            tsum["enc"] += one_encode(fb) if fb.cost else 0.0
            tsum["search"] += full_search(fb) if fb.cost else 0.0
    print(line(["TOTAL (%d files)" % len(ok)] + ["%.3f" % tsum[k] for k in keys] +
               ["%.3f" % tsum["enc"], "%.3f" % tsum["search"]], widths))

    print("\nRatios (targets: split/xz <= %.1f, split/floor <= %.1f, rebuild/(floor bunzip2 + 1enc) <= %.1f on "
          "the total) and peak resident memory of kwx in MB (target <= %g on every file)."
          % (SPLIT_VS_XZ_MAX, SPLIT_VS_FLOOR_MAX, REBUILD_VS_FLOOR_MAX, PEAK_RSS_MAX_MB))
    widths = [w, 8, 11, 11, 13, 8, 8, 8]
    print(line(["file", "split/xz", "split/floor", "rb/flr-bun", "rb/(bun+1enc)", "recoded", "RSS-spl", "RSS-reb"],
               widths))
    worst_rss = 0.0
    for fb in ok:
        allowed = med(fb, "floor_bunzip2") + (one_encode(fb) if fb.cost else 0.0)
        rss_s, rss_r = fb.peak_kb["split"] / 1024.0, fb.peak_kb["rebuild"] / 1024.0
        worst_rss = max(worst_rss, rss_s, rss_r)
        print(line([fb.name, "%.2f" % ratio(med(fb, "split"), med(fb, "xz")),
                    "%.2f" % ratio(med(fb, "split"), med(fb, "floor_bzip2")),
                    "%.2f" % ratio(med(fb, "rebuild"), med(fb, "floor_bunzip2")),
                    "%.2f" % ratio(med(fb, "rebuild"), allowed), fb.stats["recoded"],
                    "%.1f" % rss_s, "%.1f" % rss_r], widths))
    split_xz = ratio(tsum["split"], tsum["xz"])
    split_floor = ratio(tsum["split"], tsum["floor_bzip2"])
    rb_floor = ratio(tsum["rebuild"], tsum["floor_bunzip2"])
    rb_allowed = ratio(tsum["rebuild"], tsum["floor_bunzip2"] + tsum["enc"])
    print(line(["TOTAL (%d files)" % len(ok), "%.2f" % split_xz, "%.2f" % split_floor, "%.2f" % rb_floor,
                "%.2f" % rb_allowed, tot["recoded"], "", ""], widths))

    print("\nThe archival container (kwx -x): sizes in bytes and as a share of the PDF; wall times in seconds "
          "(median of %d rounds), split-T1 with -T 1; /xz = against xz -9e; RSS in MB; same = the rebuilt PDF has "
          "the original's SHA-256." % rounds)
    widths = [w, 9, 9, 9, 9, 6, 6, 6, 7, 8, 7, 7, 7, 7, 7, 7, 5]
    print(line(["file", "pdf", "xz-9e", "kwx", "kwx-x", "x%", "xz%", "kwx%", "split-x", "split-T1", "rb-x", "xz-9e",
                "spl/xz", "rb/xz", "RSS-s", "RSS-r", "same"], widths))
    xs = [fb for fb in files if fb.x_ok]
    xt = {k: 0.0 for k in ("pdf", "xz", "kwx", "kwx_x", "split_x", "split_x1", "rebuild_x", "xz_t")}
    x_rss_s = x_rss_r = 0.0
    for fb in xs:
        rs, rr = fb.x_peak_kb["split"] / 1024.0, fb.x_peak_kb["rebuild"] / 1024.0
        x_rss_s, x_rss_r = max(x_rss_s, rs), max(x_rss_r, rr)
        print(line([fb.name, fb.pdf_size, fb.sizes["xz"], fb.sizes.get("kwx", 0), fb.sizes["kwx_x"],
                    "%.3f" % ratio(fb.sizes["kwx_x"], fb.pdf_size), "%.3f" % ratio(fb.sizes["xz"], fb.pdf_size),
                    "%.3f" % ratio(fb.sizes.get("kwx", 0), fb.pdf_size), "%.3f" % med(fb, "split_x"),
                    "%.3f" % med(fb, "split_x1"), "%.3f" % med(fb, "rebuild_x"), "%.3f" % med(fb, "xz"),
                    "%.2f" % ratio(med(fb, "split_x"), med(fb, "xz")),
                    "%.2f" % ratio(med(fb, "rebuild_x"), med(fb, "xz")), "%.1f" % rs, "%.1f" % rr,
                    "yes" if fb.x_identical else "NO"], widths))
        for k, v in (("pdf", fb.pdf_size), ("xz", fb.sizes["xz"]), ("kwx", fb.sizes.get("kwx", 0)),
                     ("kwx_x", fb.sizes["kwx_x"]), ("split_x", med(fb, "split_x")),
                     ("split_x1", med(fb, "split_x1")), ("rebuild_x", med(fb, "rebuild_x")), ("xz_t", med(fb, "xz"))):
            xt[k] += v
    identical = sum(1 for fb in xs if fb.x_identical)
    print(line(["TOTAL (%d files)" % len(xs), int(xt["pdf"]), int(xt["xz"]), int(xt["kwx"]), int(xt["kwx_x"]),
                "%.3f" % ratio(xt["kwx_x"], xt["pdf"]), "%.3f" % ratio(xt["xz"], xt["pdf"]),
                "%.3f" % ratio(xt["kwx"], xt["pdf"]), "%.3f" % xt["split_x"], "%.3f" % xt["split_x1"],
                "%.3f" % xt["rebuild_x"], "%.3f" % xt["xz_t"], "%.2f" % ratio(xt["split_x"], xt["xz_t"]),
                "%.2f" % ratio(xt["rebuild_x"], xt["xz_t"]), "%.1f" % x_rss_s, "%.1f" % x_rss_r,
                "%d/%d" % (identical, len(files))], widths))

    print("\nTargets on the whole folder:")
    verdict_x = lambda good: "met" if good else "NOT met"
    print("  -x size / PDF           %.3f (<= %.2f)  %s" % (ratio(xt["kwx_x"], xt["pdf"]), X_RATIO_MAX,
                                                             verdict_x(ratio(xt["kwx_x"], xt["pdf"]) <= X_RATIO_MAX)))
    print("  -x rebuilds identical   %d of %d  %s" % (identical, len(files), verdict_x(identical == len(files))))
    print("  -x split / xz -9e       %.2f  (<= %.1f)  %s" % (ratio(xt["split_x"], xt["xz_t"]), X_SPLIT_VS_XZ_MAX,
                                                             verdict_x(ratio(xt["split_x"], xt["xz_t"]) <= X_SPLIT_VS_XZ_MAX)))
    print("  -x rebuild / xz -9e     %.2f  (<= %.1f)  %s" % (ratio(xt["rebuild_x"], xt["xz_t"]), X_REBUILD_VS_XZ_MAX,
                                                             verdict_x(ratio(xt["rebuild_x"], xt["xz_t"]) <= X_REBUILD_VS_XZ_MAX)))
    print("  -x peak RSS split %.1f MB (<= %g), rebuild %.1f MB (<= %g)  %s"
          % (x_rss_s, X_SPLIT_RSS_MAX_MB, x_rss_r, X_REBUILD_RSS_MAX_MB,
             verdict_x(x_rss_s <= X_SPLIT_RSS_MAX_MB and x_rss_r <= X_REBUILD_RSS_MAX_MB)))
    verdict = lambda good: "met" if good else "NOT met"
    print("  split / xz -9e          %.2f  (<= %.1f)  %s" % (split_xz, SPLIT_VS_XZ_MAX,
                                                             verdict(split_xz <= SPLIT_VS_XZ_MAX)))
    print("  split / floor bzip2     %.2f  (<= %.1f)  %s" % (split_floor, SPLIT_VS_FLOOR_MAX,
                                                             verdict(split_floor <= SPLIT_VS_FLOOR_MAX)))
    print("  rebuild / (floor bunzip2 + one encode per recoded stream)  %.2f  (<= %.1f)  %s"
          % (rb_allowed, REBUILD_VS_FLOOR_MAX, verdict(rb_allowed <= REBUILD_VS_FLOOR_MAX)))
    print("  peak RSS of kwx         %.1f MB (<= %g)  %s" % (worst_rss, PEAK_RSS_MAX_MB,
                                                             verdict(worst_rss <= PEAK_RSS_MAX_MB)))
    failed = [fb for fb in files if not fb.ok]
    if failed:
        print("Left out of the totals (kwx made no container): " +
              ", ".join("%s (%s)" % (fb.name, fb.message) for fb in failed))
    problems = [(fb.name, p) for fb in files for p in fb.problems]
    for name, p in problems:
        print("PROBLEM %s: %s" % (name, p))
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("folder", nargs="?", default=os.path.join(REPO, "..", "shared", "corpus"),
                        help="folder of PDFs (default: ../shared/corpus beside the repository)")
    parser.add_argument("--kwx", help="kwx binary (default: build-bench/kwx, else build/kwx)")
    parser.add_argument("--recode-cost", help="kwx_recode_cost helper (default: build-bench/bench/)")
    parser.add_argument("--runs", type=int, default=5, help="rounds to take the median of (default 5, at least 3)")
    parser.add_argument("--big-mb", type=float, default=200,
                        help="also split and rebuild the corpus joined up to 2 MB and to this many MB, for "
                             "the peak memory (default 200; 0 skips both)")
    args = parser.parse_args()

    kwx = find_binary(args.kwx, ["build-bench/kwx", "build/kwx"])
    if not kwx:
        sys.exit("no kwx binary: build with -DKWX_BENCHMARKS=ON into build-bench, or pass --kwx")
    helper = find_binary(args.recode_cost, ["build-bench/bench/kwx_recode_cost", "build/bench/kwx_recode_cost"])
    for tool in ("bzip2", "bunzip2", "xz"):
        if not shutil.which(tool):
            sys.exit("%s is not installed" % tool)
    folder = os.path.abspath(args.folder)
    pdfs = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.lower().endswith(".pdf"))
    if not pdfs:
        sys.exit("no PDF in " + folder)
    rounds = max(3, args.runs)

    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print("kwx corpus benchmark: %d PDFs, %.1f MB in %s" % (len(pdfs), sum(map(os.path.getsize, pdfs)) / 1e6,
                                                              folder))
    print("kwx: %s; helper: %s; cores available: %s (nproc); rounds: %d" % (kwx, helper or "none", cores, rounds))
    xz_version = subprocess.run(["xz", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    bzip2_banner = subprocess.run(["bzip2", "--help"], capture_output=True, text=True).stderr.splitlines()[0]
    print("tools: %s; %s" % (xz_version, bzip2_banner.split(", ", 1)[-1]))

    scratch = tempfile.mkdtemp(prefix="kwx-bench-")
    started = time.perf_counter()
    try:
        files = [FileBench(p) for p in pdfs]
        for i, fb in enumerate(files):
            prepare(fb, i, kwx, helper, scratch)
        for round_no in range(rounds):
            for fb in files:
                timed_round(fb, kwx, scratch, round_no)
            print("round %d of %d done after %.0f s" % (round_no + 1, rounds, time.perf_counter() - started),
                  flush=True)
        status = print_tables(files, rounds)
        memory_scaling(files, kwx, scratch, [2, args.big_mb] if args.big_mb > 0 else [])
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("\nwhole run: %.0f s" % (time.perf_counter() - started))
    return status


if __name__ == "__main__":
    sys.exit(main())
