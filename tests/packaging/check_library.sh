#!/usr/bin/env bash
# Installs a build into a scratch prefix and uses the library from there as its users would:
# the C example of doc/library.md compiled with pkg-config (shared and static) and through
# find_package(kwx), each of whose containers and rebuilt PDFs must be the installed kwx's
# bytes, in all three modes, for the sample and the corpus PDFs given.
# The static and find_package builds take the sample alone; the shared one every PDF.
# usage: check_library.sh BUILD_DIR SOURCE_DIR [PDF...]
set -euo pipefail
build=$1
source=$2
shift 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/p

cmake --install "$build" --prefix "$prefix" > /dev/null
pc=$(find "$prefix" -name kwx.pc)
[ -n "$pc" ] || { echo "not installed: kwx.pc"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
for f in "$prefix/include/kwx.h" "$libdir/libkwx.a" "$libdir/libkwx.so.1" "$libdir/cmake/kwx/kwxConfig.cmake"; do
  [ -e "$f" ] || { echo "not installed: $f"; exit 1; }
done
export PKG_CONFIG_PATH=$libdir/pkgconfig

# The example exactly as the page shows it.
awk '/^```c$/ {on = 1; next} /^```$/ {on = 0} on' "$source/doc/library.md" > "$scratch/roundtrip.c"
warn=(-std=c99 -Wall -Wextra -Werror)
# shellcheck disable=SC2046
cc "${warn[@]}" -o "$scratch/shared" "$scratch/roundtrip.c" $(pkg-config --cflags --libs kwx)
# shellcheck disable=SC2046
cc "${warn[@]}" -static -o "$scratch/static" "$scratch/roundtrip.c" $(pkg-config --static --cflags --libs kwx)
mkdir "$scratch/consumer"
cat > "$scratch/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(kwx 1 REQUIRED)
add_executable(roundtrip "$scratch/roundtrip.c")
target_link_libraries(roundtrip PRIVATE kwx::kwx)
CMAKE
cmake -S "$scratch/consumer" -B "$scratch/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$scratch/consumer/build" > /dev/null
cp "$scratch/consumer/build/roundtrip" "$scratch/packaged"

kwx=$prefix/bin/kwx
export LD_LIBRARY_PATH=$libdir
checked=0
for pdf in "$source/samples/sample.pdf" "$@"; do
  for mode in plain all archive; do
    case $mode in plain) opt=() ;; all) opt=(-a) ;; archive) opt=(-x) ;; esac
    programs=(shared)
    [ "$pdf" != "$source/samples/sample.pdf" ] || programs=(shared static packaged)
    if ! "$kwx" "${opt[@]}" -q -c "$pdf" > "$scratch/cli.kwx" 2> /dev/null; then
      # A PDF the program refuses (an encrypted one in the plain formats) the library refuses too.
      ! "$scratch/shared" "$mode" "$pdf" "$scratch/lib.kwx" "$scratch/lib.pdf" 2> /dev/null ||
        { echo "$mode $pdf: the program refuses it, the library does not"; exit 1; }
      continue
    fi
    "$kwx" -q -c "$scratch/cli.kwx" > "$scratch/cli.pdf" 2> /dev/null
    for program in "${programs[@]}"; do
      rm -f "$scratch/lib.kwx" "$scratch/lib.pdf"
      "$scratch/$program" "$mode" "$pdf" "$scratch/lib.kwx" "$scratch/lib.pdf" > /dev/null
      cmp -s "$scratch/cli.kwx" "$scratch/lib.kwx" || { echo "$program $mode $pdf: another container"; exit 1; }
      cmp -s "$scratch/cli.pdf" "$scratch/lib.pdf" || { echo "$program $mode $pdf: another rebuilt PDF"; exit 1; }
    done
    checked=$((checked + 1))
  done
done
# The Python module where cmake --install put it, when the build has one.
module=$(find "$prefix" -name 'kwx.cpython-*.so' | head -n 1)
if [ -n "$module" ]; then
  PYTHONPATH=$(dirname "$module") python3 - "$source/samples/sample.pdf" "$kwx" <<'PY'
import subprocess, sys
import kwx
pdf = open(sys.argv[1], "rb").read()
cli = subprocess.run([sys.argv[2], "-x", "-q", "-c", sys.argv[1]], capture_output=True, check=True).stdout
assert kwx.compress(pdf, mode="archive") == cli and kwx.rebuild(cli) == pdf
PY
fi
ldd "$scratch/shared" | grep -q "libkwx.so.1 => $libdir" || { echo "the example did not load the installed libkwx.so.1"; exit 1; }
echo "the installed library gives the program's bytes: $checked PDF and mode pairs, shared, static and find_package"
