#!/usr/bin/env bash
# Runs the Windows build under wine: its test suite, then every PDF of a folder through kwx.exe
# beside the native kwx. Their containers must be identical byte for byte, and each build must
# rebuild the other's container to the same PDF.
#
# usage: test-windows.sh [FOLDER]
#   FOLDER       PDFs to compare (default: ../shared/corpus beside the repository; skipped when absent)
#   $KWX_NATIVE  the native kwx (default: build/kwx; when absent it is built in build-native-cmp/)
# Needs scripts/build-windows.sh to have run. Works in a scratch directory under the system's
# temporary directory, wine's prefix included. Ends with a "windows: N passed, N failed, N skipped"
# line; exits 1 when anything failed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exe=$repo/build-win/kwx.exe
tests=$repo/build-win/tests/kwx_tests.exe
corpus=${1:-$repo/../shared/corpus}
limit=${KWX_CHECK_TIMEOUT:-300}  # seconds for one run of kwx: a hang fails, it does not stall CI

for f in "$exe" "$tests"; do
  [ -f "$f" ] || { echo "missing $f: run scripts/build-windows.sh first" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kwx-win.XXXXXX")
# wineserver keeps its socket directory under TMPDIR: in the scratch directory it goes with it.
mkdir "$scratch/tmp"
export TMPDIR=$scratch/tmp
export WINEPREFIX=$scratch/prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installer: console programs need neither, and nothing may be downloaded.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
wineboot -i > "$scratch/wineboot.log" 2>&1 || { cat "$scratch/wineboot.log" >&2; exit 1; }

passed=0 failed=0 skipped=0

# The test suite, started from a directory on wine's drive Z: so that the build's absolute
# paths resolve as they stand.
mkdir -p "$scratch/suite"
suite_rc=0
(cd "$scratch/suite" && timeout 1800 wine "$tests" --gtest_brief=1) > "$scratch/suite.log" 2>&1 || suite_rc=$?
tr -d '\r' < "$scratch/suite.log"
count() { sed -n "s/^\[  $1 *\] \([0-9]*\) tests\{0,1\}[.,].*/\1/p" "$scratch/suite.log" | tr -d '\r' | head -n 1; }
suite_passed=$(count PASSED) suite_failed=$(count FAILED) suite_skipped=$(count SKIPPED)
passed=$((passed + ${suite_passed:-0}))
failed=$((failed + ${suite_failed:-0}))
skipped=$((skipped + ${suite_skipped:-0}))
if [ "$suite_rc" -ne 0 ] && [ "${suite_failed:-0}" -eq 0 ]; then
  echo "kwx_tests.exe ended with status $suite_rc" >&2
  failed=$((failed + 1))
fi

if [ ! -d "$corpus" ]; then
  echo "no folder $corpus: the comparison with the native build is skipped"
else
  corpus=$(cd "$corpus" && pwd)
  native=${KWX_NATIVE:-$repo/build/kwx}
  if [ ! -x "$native" ]; then
    native=$repo/build-native-cmp/kwx
    cmake -S "$repo" -B "$repo/build-native-cmp" -DKWX_TESTS=OFF > "$scratch/native.log" 2>&1
    cmake --build "$repo/build-native-cmp" --target kwx -j"$(nproc)" >> "$scratch/native.log" 2>&1 ||
      { cat "$scratch/native.log" >&2; exit 1; }
  fi

  # One run in the current directory: "status|standard output|standard error", with wine's
  # "\r\n" as "\n". The two streams are kept apart: how they interleave is the terminal's affair.
  run_native() {
    local o e rc=0 ef
    ef=$(mktemp "$scratch/err.XXXXXX")  # one per run: the checks run side by side
    o=$(timeout "$limit" "$native" "$@" 2> "$ef") || rc=$?
    e=$(cat "$ef")
    rm -f "$ef"
    printf '%s|%s|%s' "$rc" "$o" "$e"
  }
  # kwx never fails without a message: a failure with no output is wine not starting it (seen on
  # loaded machines), so such a run is started again, up to three times in all.
  run_wine() {
    local o e rc try ef
    ef=$(mktemp "$scratch/err.XXXXXX")
    for try in 1 2 3; do
      rc=0
      o=$(timeout "$limit" wine "$exe" "$@" 2> "$ef") || rc=$?
      # wine's own chatter on standard error is not kwx's.
      e=$(grep -v -E '^[0-9a-f]{4}:(fixme|err|warn):' "$ef" || true)
      { [ "$rc" -ne 0 ] && [ -z "$o$e" ]; } || break
      echo "wine gave no output and status $rc (try $try): $*" >&2
    done
    rm -f "$ef"
    printf '%s|%s|%s' "$rc" "${o//$'\r'/}" "${e//$'\r'/}"
  }

  # One PDF, plainly or with the options in $3 (-x: the archival container, which must also
  # rebuild byte for byte); prints its verdict line and returns 1 when a check fails.
  check_one() {
    local pdf=$1 w=$2 n w_ n_ why=
    local -a opts=()
    [ -n "${3:-}" ] && opts=("$3")
    mkdir -p "$w" && cd "$w"
    n_=$(run_native "${opts[@]}" "$pdf" n.kwx)
    w_=$(run_wine "${opts[@]}" "$pdf" w.kwx)
    if [ "$n_" != "$w_" ]; then
      why="compressing: native said [${n_//$'\n'/ }], Windows said [${w_//$'\n'/ }]"
    elif [ "${n_%%|*}" != 0 ]; then
      # Refused by both alike (an encrypted PDF): neither may leave a file.
      if [ -z "$(ls -A)" ]; then
        n_=${n_#*|}
        echo "same  $(basename "$pdf"): refused alike: ${n_//$'\n'/ }"
        return 0
      fi
      why="refused, but left $(ls -A | tr '\n' ' ')"
    elif ! cmp -s n.kwx w.kwx; then
      why="containers differ: $(cmp n.kwx w.kwx 2>&1 | head -n 1)"
    else
      n_=$(run_native n.kwx nn.pdf)
      [ "$n_" = "0|OK|" ] || why="native rebuild of its own container: ${n_//$'\n'/ }"
      n_=$(run_native w.kwx nw.pdf)
      [ -n "$why" ] || [ "$n_" = "0|OK|" ] || why="native rebuild of the Windows container: ${n_//$'\n'/ }"
      w_=$(run_wine n.kwx wn.pdf)
      [ -n "$why" ] || [ "$w_" = "0|OK|" ] || why="Windows rebuild of the native container: ${w_//$'\n'/ }"
      if [ -z "$why" ]; then
        if ! cmp -s nn.pdf nw.pdf; then why="native rebuilds differ: $(cmp nn.pdf nw.pdf 2>&1)"
        elif ! cmp -s nn.pdf wn.pdf; then why="Windows rebuild differs: $(cmp nn.pdf wn.pdf 2>&1)"
        elif [ "$(stat -c %s wn.pdf)" != "$(stat -c %s "$pdf")" ]; then why="rebuilt length differs from the PDF's"
        elif [ ${#opts[@]} -gt 0 ] && ! cmp -s wn.pdf "$pdf"; then why="the archive does not rebuild the PDF itself"
        elif [ "$(ls -A | tr '\n' ' ')" != "n.kwx nn.pdf nw.pdf w.kwx wn.pdf " ]; then
          why="files left behind: $(ls -A | tr '\n' ' ')"
        fi
      fi
    fi
    if [ -n "$why" ]; then
      echo "FAIL  $(basename "$pdf"): $why"
      return 1
    fi
    echo "same  $(basename "$pdf") ${opts[*]}: $(stat -c %s "$pdf") -> $(stat -c %s w.kwx) bytes"
  }

  echo "kwx.exe beside $native on $corpus:"
  shopt -s nullglob
  mkdir -p "$scratch/corpus"
  i=0
  for pdf in "$corpus"/*.pdf; do
    for mode in "" -x; do
      i=$((i + 1))
      pdf=$(cd "$(dirname "$pdf")" && pwd)/$(basename "$pdf")
      # Side by side in the background; each leaves its verdict and status in its own folder.
      (check_one "$pdf" "$scratch/corpus/$i" "$mode" > "$scratch/corpus/$i.out" 2>&1 && echo 0 > "$scratch/corpus/$i.rc" ||
        echo 1 > "$scratch/corpus/$i.rc") &
      while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
    done
  done
  wait
  for ((k = 1; k <= i; k++)); do
    cat "$scratch/corpus/$k.out"
    if [ "$(cat "$scratch/corpus/$k.rc")" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  done
fi

echo "windows: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
