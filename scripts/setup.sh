#!/usr/bin/env bash
# Installs what kwx needs on a fresh Debian machine (run as root): with --build-only, what the
# build alone needs; without, also the test suite's tools (GoogleTest, the PDF checkers and
# renderers, the benchmark, the other deflaters, file).
# usage: setup.sh [--build-only]
set -euo pipefail
build=(cmake g++ make zlib1g-dev libbz2-dev liblzma-dev)
tests=(libgtest-dev libgmock-dev libbenchmark-dev qpdf poppler-utils mupdf-tools bzip2 xz-utils time man-db
       bsdutils python3 file gzip busybox libdeflate-tools zopfli p7zip-full
       pkg-config python3-dev python3-pytest python3-distributed python3-setuptools python3-wheel python3-pip)
case ${1:-} in
  --build-only) packages=("${build[@]}") ;;
  "") packages=("${build[@]}" "${tests[@]}") ;;
  *) echo "usage: setup.sh [--build-only]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
