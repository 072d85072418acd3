"""The kwx module: byte-identical to the program, errors that carry their code, paths, threads."""

import concurrent.futures
import glob
import os
import pathlib
import re
import subprocess
import sys

import pytest

import kwx

SOURCE = pathlib.Path(os.environ.get("KWX_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
KWX = os.environ.get("KWX_BINARY", "kwx")
CORPUS = os.environ.get("KWX_CORPUS_DIR", str(SOURCE.parent / "shared" / "corpus"))
SAMPLE = SOURCE / "samples" / "sample.pdf"
MODES = {"plain": [], "all": ["-a"], "archive": ["-x"]}


def cli(args, data):
    """What the program writes to standard output for data on standard input."""
    done = subprocess.run([KWX, "-q", *args, "-c", "-"], input=data, capture_output=True)
    return done.returncode, done.stdout


def corpus_pdfs():
    return sorted(glob.glob(os.path.join(CORPUS, "*.pdf")))


@pytest.mark.parametrize("mode", MODES)
def test_every_pdf_gives_the_programs_bytes_both_ways(mode):
    for path in [str(SAMPLE)] + corpus_pdfs():
        pdf = open(path, "rb").read()
        status, expected = cli(MODES[mode], pdf)
        if status != 0:
            # What the program refuses (an encrypted PDF in the plain formats), the module does.
            with pytest.raises(kwx.Error):
                kwx.compress(pdf, mode=mode)
            continue
        container = kwx.compress(pdf, mode=mode)
        assert container == expected, path
        status, rebuilt = cli([], container)
        assert status == 0 and kwx.rebuild(container) == rebuilt, path
        if mode == "archive":
            assert rebuilt == pdf, path


def test_failures_raise_errors_that_carry_their_code(tmp_path):
    pdf = SAMPLE.read_bytes()
    container = kwx.compress(pdf)
    cases = [
        (lambda: kwx.compress(b"neither a PDF nor a container"), kwx.ERR_NOT_PDF_OR_KWX, "not_pdf_or_kwx"),
        (lambda: kwx.compress(container), kwx.ERR_WRONG_KIND, "wrong_kind"),
        (lambda: kwx.rebuild(pdf), kwx.ERR_WRONG_KIND, "wrong_kind"),
        (lambda: kwx.rebuild(container[: len(container) // 2]), kwx.ERR_CORRUPTED, "corrupted"),
        (lambda: kwx.test_file(tmp_path / "missing.kwx"), kwx.ERR_OPEN_INPUT, "cannot_open"),
        (lambda: kwx.compress(pdf, temp_dir=tmp_path / "missing"), kwx.ERR_TEMP_FILES, "temp_files"),
    ]
    for call, code, name in cases:
        with pytest.raises(kwx.Error) as caught:
            call()
        assert (caught.value.code, caught.value.name) == (code, name)
    with pytest.raises(ValueError):
        kwx.compress(pdf, mode="best")


def test_paths_and_bytes_give_the_same_containers(tmp_path):
    pdf = SAMPLE.read_bytes()
    info = kwx.compress_file(SAMPLE, tmp_path / "s.kwx", mode="archive")
    assert (tmp_path / "s.kwx").read_bytes() == kwx.compress(bytearray(pdf), mode="archive")
    assert info["input_bytes"] == len(pdf) and info["output_bytes"] == (tmp_path / "s.kwx").stat().st_size
    assert kwx.rebuild_file(str(tmp_path / "s.kwx"), tmp_path / "s.pdf")["format"] == "archive"
    assert (tmp_path / "s.pdf").read_bytes() == pdf
    assert kwx.test_file(tmp_path / "s.kwx")["pdf_bytes"] == len(pdf)
    assert kwx.info_file(tmp_path / "s.kwx") == kwx.info(memoryview((tmp_path / "s.kwx").read_bytes()))
    assert [kwx.identify(b) for b in (pdf, (tmp_path / "s.kwx").read_bytes(), b"text")] == ["pdf", "archive", None]


def test_threads_of_one_process_give_the_same_bytes():
    pdf = SAMPLE.read_bytes()
    expected = kwx.compress(pdf, mode="archive")
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda _: kwx.compress(pdf, mode="archive", threads=1), range(8)))
    assert got == [expected] * 8


def test_the_pages_example_runs(tmp_path):
    page = (SOURCE / "doc" / "library.md").read_text()
    example = re.search(r"^```python\n(.*?)^```$", page, re.S | re.M).group(1)
    (tmp_path / "roundtrip.py").write_text(example)
    done = subprocess.run([sys.executable, str(tmp_path / "roundtrip.py"), str(SAMPLE)], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    assert "cut in half: The file is corrupted" in done.stdout
