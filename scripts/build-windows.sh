#!/usr/bin/env bash
# Cross-builds the Windows console kwx.exe and its test executable into build-win/ (run as root).
#
# Everything comes from Debian: the mingw-w64 toolchain, its zlib, libbzip2 and liblzma built here
# from Debian's bzip2 and xz-utils source packages, and GoogleTest built here from the googletest package's sources.
# Everything is linked statically, so the executables need no DLL beyond the system's.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$repo/build-win
deps=$out/_deps
prefix=$deps/prefix
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
target=x86_64-w64-mingw32
jobs=$(nproc)

packages=(cmake make dpkg-dev g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# apt-get source needs source entries; a fresh machine has only binary ones, so add the
# source counterpart of each Debian entry once.
has_source_entries() {
  grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list ||
    grep -qsE '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources
}
add_source_entries() {
  local f made=
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -q 'debian' "$f" || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" > "/etc/apt/sources.list.d/kwx-src-$(basename "$f")"
    made=1
  done
  if [ -z "$made" ] && [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' /etc/apt/sources.list > /etc/apt/sources.list.d/kwx-src.list
  fi
}

# libbzip2 for the target, from Debian's own source package (patches applied by dpkg-source).
if [ ! -f "$prefix/lib/libbz2.a" ]; then
  if ! has_source_entries; then
    add_source_entries
    apt-get update -qq
  fi
  rm -rf "$deps/bzip2-src" "$deps/bzip2-obj"
  mkdir -p "$deps/bzip2-src" "$deps/bzip2-obj" "$prefix/lib" "$prefix/include"
  # A second try after an update, for source entries whose lists were never fetched.
  (cd "$deps/bzip2-src" && apt-get source bzip2 > ../bzip2-source.log 2>&1) ||
    (apt-get update -qq && cd "$deps/bzip2-src" && apt-get source bzip2 > ../bzip2-source.log 2>&1) ||
    { cat "$deps/bzip2-source.log" >&2; exit 1; }
  src=$(find "$deps/bzip2-src" -mindepth 2 -maxdepth 2 -name bzlib.c -printf '%h\n' | head -n 1)
  [ -n "$src" ] || { echo "apt-get source bzip2 gave no sources" >&2; exit 1; }
  for c in blocksort huffman crctable randtable compress decompress bzlib; do
    "$target-gcc-posix" -O2 -D_FILE_OFFSET_BITS=64 -c "$src/$c.c" -o "$deps/bzip2-obj/$c.o"
  done
  "$target-ar" rcs "$prefix/lib/libbz2.a" "$deps"/bzip2-obj/*.o
  cp "$src/bzlib.h" "$prefix/include/"
fi

# liblzma for the target, from Debian's xz-utils source package; only the library is built.
if [ ! -f "$prefix/lib/liblzma.a" ]; then
  if ! has_source_entries; then
    add_source_entries
    apt-get update -qq
  fi
  rm -rf "$deps/xz-src" "$deps/xz-obj"
  mkdir -p "$deps/xz-src" "$deps/xz-obj"
  (cd "$deps/xz-src" && apt-get source xz-utils > ../xz-source.log 2>&1) ||
    (apt-get update -qq && cd "$deps/xz-src" && apt-get source xz-utils > ../xz-source.log 2>&1) ||
    { cat "$deps/xz-source.log" >&2; exit 1; }
  src=$(find "$deps/xz-src" -mindepth 2 -maxdepth 2 -name configure -printf '%h\n' | head -n 1)
  [ -n "$src" ] || { echo "apt-get source xz-utils gave no sources" >&2; exit 1; }
  (cd "$deps/xz-obj" && "$src/configure" --host="$target" CC="$target-gcc-posix" --prefix="$prefix" \
      --enable-static --disable-shared --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
      --disable-lzma-links --disable-scripts --disable-doc --disable-nls --enable-threads=vista \
      > ../xz-build.log 2>&1 &&
    make -C src/liblzma -j"$jobs" >> ../xz-build.log 2>&1 &&
    make -C src/liblzma install >> ../xz-build.log 2>&1) ||
    { tail -n 30 "$deps/xz-build.log" >&2; exit 1; }
fi

# GoogleTest for the target, from the system's sources.
if [ ! -f "$prefix/lib/libgtest.a" ]; then
  cmake -S /usr/src/googletest -B "$deps/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON \
    -Dgtest_disable_pthreads=ON > "$deps/googletest.log"
  cmake --build "$deps/googletest" -j"$jobs" >> "$deps/googletest.log"
  cmake --install "$deps/googletest" >> "$deps/googletest.log"
fi

# zlib from libz-mingw-w64-dev, its static library: the program carries it instead of a DLL.
cmake -S "$repo" -B "$out" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKWX_TARGET_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DKWX_STATIC_ZLIB=ON
cmake --build "$out" -j"$jobs"

# Only the system's DLLs may be named in the imports.
status=0
for exe in "$out/kwx.exe" "$out/tests/kwx_tests.exe"; do
  [ -f "$exe" ] || continue
  dlls=$("$target-objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u | tr '\n' ' ')
  echo "$(basename "$exe") imports: $dlls"
  for dll in $dlls; do
    case "${dll,,}" in
      kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | shell32.dll | ws2_32.dll | ole32.dll) ;;
      *) echo "$(basename "$exe") needs $dll, which is not a system DLL" >&2; status=1 ;;
    esac
  done
done
exit $status
