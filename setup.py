"""pip install . : the kwx module, over libkwx.a built here with CMake (cmake, g++ and the
zlib, libbzip2 and liblzma headers needed, as for the program)."""

import os
import pathlib
import subprocess

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
(HERE / "build-python").mkdir(exist_ok=True)


def project_version():
    for line in (HERE / "CMakeLists.txt").read_text().splitlines():
        if line.startswith("project(kwx VERSION "):
            return line.split()[2]
    raise RuntimeError("no version in CMakeLists.txt")


class BuildWithLibrary(build_ext):
    """Builds the static library first, then links the module against it."""

    def run(self):
        build = pathlib.Path(self.build_temp).resolve() / "libkwx"
        subprocess.check_call(["cmake", "-S", str(HERE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                               "-DKWX_TESTS=OFF", "-DKWX_SHARED_LIBRARY=ON"])
        jobs = os.environ.get("KWX_BUILD_JOBS", "4")
        subprocess.check_call(["cmake", "--build", str(build), "--target", "kwx_static", "-j", jobs])
        for ext in self.extensions:
            ext.extra_objects = [str(build / "libkwx.a")]
        super().run()


setup(
    name="kwx",
    version=project_version(),
    description="PDFs made smaller without losing a byte, and turned back into PDFs",
    license="MIT",
    ext_modules=[
        Extension("kwx", sources=["python/kwxmodule.c"], include_dirs=["include"],
                  libraries=["bz2", "lzma", "z", "stdc++", "pthread"],
                  extra_link_args=["-Wl,--exclude-libs,ALL"]),
    ],
    cmdclass={"build_ext": BuildWithLibrary},
    # Beside the CMake build trees, never in one of them.
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}},
)
