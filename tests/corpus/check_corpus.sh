#!/usr/bin/env bash
# Round trip of every PDF in a folder through kwx, judged by PDF tools that nobody here wrote.
#
# usage: check_corpus.sh [--kwx PATH] [--info PATH] [-j JOBS] [FOLDER]
#   FOLDER   PDFs to check (default: ../shared/corpus beside the repository); exit 77 when absent
#   --kwx, --info (or $KWX, $KWX_INFO)   the programs under test (default: build/ of the repository)
#   -j (or $JOBS)   files checked at once (default: all processors)
# Prints one row per PDF and a total row; exits 1 naming the file and the check when any check fails.
# Checks: (a) same length; (b) same bytes outside the recoded streams; (c) qpdf --check says the same;
# (d) same qpdf --qdf rewrite, same pdftoppm and mutool renderings of the first pages;
# (e) compressing and rebuilding again give identical files; (f) only an encrypted PDF may be refused;
# (t) no temporary file stays behind. Every check is made again on the container of `kwx -a`, rebuilt
# by the plain `kwx` (its failures are marked "-a", as in "(d -a)").
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
limit=${KWX_CHECK_TIMEOUT:-300}  # seconds for any one program run: a hang fails, it does not stall CI

# shellcheck source=roundtrip_lib.sh
. "$repo/tests/corpus/roundtrip_lib.sh"
render=1

# round_trip, where any refusal but "encrypted" is a failure.
checked_trip() {
  local s
  round_trip "$@" && s=0 || s=$?
  if [ "$s" -eq 3 ]; then
    fail f "kwx refused it (exit $rc): $(printf '%s' "$out" | tr '\n' ' ')"
    s=1
  fi
  return "$s"
}

# One PDF: runs every check in its own folder, leaves "row" (tab-separated figures) and "fail" there.
check_one() {
  local status
  start_checks "$1" "$2" "$3"

  checked_trip k && status=0 || status=$?
  if [ "$status" -eq 2 ]; then
    # What the plain kwx refuses as encrypted, kwx -a must refuse alike.
    mode=-a
    checked_trip a -a && status=0 || status=$?
    [ "$status" -eq 2 ] || fail f "refused as encrypted only without -a"
    printf '%s\t%s\t-\t-\t-\t-\t-\t-\tencrypted, refused\n' "$name" "$size_pdf" > row
    return
  fi
  [ "$status" -eq 0 ] || return
  mode=-a
  checked_trip a -a && status=0 || status=$?
  [ "$status" -ne 2 ] || fail f "refused as encrypted only with -a"
  [ "$status" -eq 0 ] || return

  local settings
  settings=$(awk '$1 == "setting" { s = s (s ? "," : "") $2 ":" $3 } END { print s ? s : "-" }' k.info)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$size_pdf" "$(stat -c %s k/in.kwx)" \
    "$(awk '$1 == "recode_records" { print $2 }' k.info)" \
    "$(awk '$1 == "raw_records" { print $4 }' k.info)" \
    "$(stat -c %s a/in.kwx)" "$(awk '$1 == "recode_records" { print $2 }' a.info)" "$settings" > row
  rm -rf k a o k.* a.*  # keep the scratch folder small while the other files run
}

if [ "${1:-}" = --one ]; then
  set +e  # every failure is a finding to record, not a reason to stop
  check_one "$2" "$3" "$4"
  exit 0
fi

usage() { sed -n '3,/^set /s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
kwx=${KWX:-$repo/build/kwx}
info=${KWX_INFO:-$repo/build/tools/kwx_info}
jobs=${JOBS:-$(nproc)}
dir=
while [ $# -gt 0 ]; do
  case $1 in
    --kwx) kwx=$2; shift 2 ;;
    --info) info=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) dir=$1; shift ;;
  esac
done
dir=${dir:-$repo/../shared/corpus}
if [ ! -d "$dir" ]; then
  echo "no folder $dir: corpus check skipped"
  exit 77
fi
for tool in qpdf pdftoppm mutool timeout; do
  command -v $tool > /dev/null || { echo "$tool is missing (scripts/setup.sh installs it)"; exit 2; }
done
for prog in "$kwx" "$info"; do
  [ -x "$prog" ] || { echo "no program $prog (build it, or pass --kwx / --info)"; exit 2; }
done

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/kwx-corpus.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
trap 'exit 130' INT TERM HUP
KWX=$(realpath "$kwx") KWX_INFO=$(realpath "$info")
dir=$(realpath "$dir")
export SCRATCH KWX KWX_INFO limit

names=()
while IFS= read -r -d '' pdf; do names+=("${pdf#"$dir"/}"); done \
  < <(find "$dir" -type f -iname '*.pdf' -print0 | LC_ALL=C sort -z)
if [ ${#names[@]} -eq 0 ]; then
  echo "no PDF in $dir"
  exit 1
fi
for i in "${!names[@]}"; do printf '%s\0%s\0%s\0' "$i" "$dir/${names[$i]}" "${names[$i]}"; done |
  xargs -0 -n 3 -P "$jobs" bash "${BASH_SOURCE[0]}" --one || true  # a worker that died shows as unfinished

width=4
for name in "${names[@]}"; do [ ${#name} -gt "$width" ] && width=${#name}; done
row() { printf "%-${width}s %10s %10s %7s %8s %5s %10s %7s %10s  %s\n" "$@"; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f%%", b ? 100 * a / b : 0 }'; }
row file pdf kwx ratio recoded raw "kwx -a" "ratio" "recoded" settings
tot_pdf=0 tot_kwx=0 tot_rec=0 tot_raw=0 tot_kwx_a=0 tot_rec_a=0 failed=0
declare -A tot_set=()
for i in "${!names[@]}"; do
  if [ -s "$SCRATCH/$i/fail" ]; then
    failed=1
  elif [ ! -s "$SCRATCH/$i/row" ]; then
    echo "${names[$i]}: the check did not finish" >> "$SCRATCH/$i/fail"
    failed=1
  fi
  [ -s "$SCRATCH/$i/row" ] || continue
  IFS=$'\t' read -r name b_pdf b_kwx rec raw b_kwx_a rec_a settings note < "$SCRATCH/$i/row"
  if [ "$b_kwx" = - ]; then
    row "$name" "$b_pdf" - - - - - - - "${note:-}"
    continue
  fi
  row "$name" "$b_pdf" "$b_kwx" "$(pct "$b_kwx" "$b_pdf")" "$rec" "$raw" "$b_kwx_a" "$(pct "$b_kwx_a" "$b_pdf")" \
    "$rec_a" "$settings"
  tot_pdf=$((tot_pdf + b_pdf)) tot_kwx=$((tot_kwx + b_kwx)) tot_rec=$((tot_rec + rec)) tot_raw=$((tot_raw + raw))
  tot_kwx_a=$((tot_kwx_a + b_kwx_a)) tot_rec_a=$((tot_rec_a + rec_a))
  if [ "$settings" != - ]; then
    IFS=, read -r -a pairs <<< "$settings"
    for p in "${pairs[@]}"; do tot_set[${p%%:*}]=$(( ${tot_set[${p%%:*}]:-0} + ${p#*:} )); done
  fi
done
all=$(for s in "${!tot_set[@]}"; do echo "$s:${tot_set[$s]}"; done | sort -n | paste -sd, -)
row total "$tot_pdf" "$tot_kwx" "$(pct "$tot_kwx" "$tot_pdf")" "$tot_rec" "$tot_raw" "$tot_kwx_a" \
  "$(pct "$tot_kwx_a" "$tot_pdf")" "$tot_rec_a" "${all:--}"
echo "(ratio: container bytes per PDF byte; kwx -a: its container, rebuilt by the plain kwx; settings: of kwx;"
echo " totals over the files that converted)"

if [ $failed -ne 0 ]; then
  echo
  echo "FAILED:"
  for i in "${!names[@]}"; do [ -s "$SCRATCH/$i/fail" ] && cat "$SCRATCH/$i/fail"; done
  exit 1
fi
echo "all checks passed on ${#names[@]} PDFs"
