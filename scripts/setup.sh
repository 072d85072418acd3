#!/usr/bin/env bash
# Installs what building and testing kwx needs on a fresh Debian machine (run as root).
set -euo pipefail
packages=(cmake g++ make zlib1g-dev libbz2-dev liblzma-dev libgtest-dev libgmock-dev libbenchmark-dev
          qpdf poppler-utils mupdf-tools bzip2 xz-utils time man-db bsdutils python3
          gzip busybox libdeflate-tools zopfli p7zip-full)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
