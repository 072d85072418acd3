#!/usr/bin/env python3
"""Compresses every PDF under a folder on a Dask cluster, one task per PDF.

    dask_compress.py [--scheduler ADDRESS | --workers N] [--mode plain|all|archive]
                     [-O OUTPUT_DIR] [--threads N] FOLDER...

Each task converts one PDF with the kwx module and writes its container beside it (NAME.kwx)
or, with -O, under OUTPUT_DIR at the same relative path. A PDF that fails is reported with
its error's name and the others go on. Prints one line per failure and a summary; exits 1
when any PDF failed. Without --scheduler, a LocalCluster of --workers processes runs here.
"""

import argparse
import os
import sys


def find_pdfs(folder):
    """Every *.pdf under folder (case as it comes), depth first, in the order of the names."""
    found = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        found += [os.path.join(root, f) for f in sorted(files) if f.lower().endswith(".pdf")]
    return found


def output_path(pdf, folder, output_dir):
    """NAME.kwx beside the PDF, or at its relative path under output_dir."""
    stem = os.path.splitext(pdf)[0] + ".kwx"
    if output_dir is None:
        return stem
    return os.path.join(output_dir, os.path.relpath(stem, folder))


def compress_one(pdf, destination, mode, threads):
    """One task: the PDF into its container. A dict of what happened, never an exception,
    so that one failure costs that file alone."""
    import kwx  # on the worker

    result = {"name": pdf, "input_bytes": 0, "output_bytes": 0, "error": None, "message": None}
    try:
        os.makedirs(os.path.dirname(destination) or ".", exist_ok=True)
        info = kwx.compress_file(pdf, destination, mode=mode, threads=threads)
        result["input_bytes"] = info["input_bytes"]
        result["output_bytes"] = info["output_bytes"]
    except kwx.Error as e:
        result["error"], result["message"] = e.name, str(e)
    except OSError as e:
        result["error"], result["message"] = "os_error", str(e)
    return result


def summarise(results):
    """Files, bytes in and out, and the failures, over the tasks' results."""
    failed = [r for r in results if r["error"]]
    done = [r for r in results if not r["error"]]
    return {
        "files": len(results),
        "converted": len(done),
        "failed": len(failed),
        "bytes_in": sum(r["input_bytes"] for r in done),
        "bytes_out": sum(r["output_bytes"] for r in done),
        "failures": [(r["name"], r["error"], r["message"]) for r in failed],
    }


def run(client, folders, mode="plain", output_dir=None, threads=1):
    """Submits one task per PDF under the folders to the Dask client and gathers them all."""
    futures = []
    for folder in folders:
        for pdf in find_pdfs(folder):
            destination = output_path(pdf, folder, output_dir)
            # pure=False: a task per file even when two have the same name and options.
            futures.append(client.submit(compress_one, pdf, destination, mode, threads, pure=False))
    return summarise(client.gather(futures))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folders", nargs="+", metavar="FOLDER")
    parser.add_argument("--scheduler", help="address of a running scheduler, e.g. tcp://host:8786")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1, help="local worker processes")
    parser.add_argument("--mode", default="plain", choices=["plain", "all", "archive"])
    parser.add_argument("-O", "--output-dir", help="write the containers here, mirroring each folder")
    parser.add_argument("--threads", type=int, default=1, help="threads per conversion (default 1)")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster

    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True)
        client = Client(cluster)
    try:
        summary = run(client, args.folders, args.mode, args.output_dir, args.threads)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    for name, error, message in summary["failures"]:
        print(f"{name}: {error}: {message}", file=sys.stderr)
    ratio = 100.0 * summary["bytes_out"] / summary["bytes_in"] if summary["bytes_in"] else 0.0
    print(f"{summary['files']} files, {summary['converted']} converted, {summary['failed']} failed; "
          f"{summary['bytes_in']} -> {summary['bytes_out']} bytes ({ratio:.1f}%)")
    return 1 if summary["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
