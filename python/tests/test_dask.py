"""The Dask example: a tree of PDFs on a LocalCluster of worker processes, one failure among them."""

import os
import pathlib
import shutil
import sys

import pytest

import kwx

distributed = pytest.importorskip("distributed")
sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "examples"))
import dask_compress  # noqa: E402

SAMPLE = pathlib.Path(os.environ.get("KWX_SOURCE_DIR", pathlib.Path(__file__).parents[2])) / "samples" / "sample.pdf"


def test_a_tree_is_compressed_on_two_worker_processes_and_a_failure_stops_nothing(tmp_path):
    tree = tmp_path / "tree"
    for name in ["a.pdf", "sub/b.pdf", "sub/deeper/c.pdf"]:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(SAMPLE, tree / name)
    (tree / "sub" / "broken.pdf").write_bytes(b"not a PDF at all\n")
    out = tmp_path / "out"
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        summary = dask_compress.run(client, [str(tree)], mode="archive", output_dir=str(out))
    pdf = SAMPLE.read_bytes()
    assert summary["files"] == 4 and summary["converted"] == 3 and summary["failed"] == 1
    assert summary["failures"][0][:2] == (str(tree / "sub" / "broken.pdf"), "not_pdf_or_kwx")
    assert summary["bytes_in"] == 3 * len(pdf)
    containers = sorted(out.rglob("*.kwx"))
    assert [c.relative_to(out).as_posix() for c in containers] == ["a.kwx", "sub/b.kwx", "sub/deeper/c.kwx"]
    assert summary["bytes_out"] == sum(c.stat().st_size for c in containers)
    assert all(kwx.rebuild(c.read_bytes()) == pdf for c in containers)
