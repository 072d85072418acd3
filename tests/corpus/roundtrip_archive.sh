#!/usr/bin/env bash
# Archival (-x) round trips of a large folder of real PDFs (fetch_debian_pdfs.sh makes one): each
# file split with -x, rebuilt, and compared byte for byte with the original; one row per file and
# a summary with the container's share of the PDF bytes.
#
# usage: roundtrip_archive.sh [-j JOBS] [-T THREADS] [--timeout S] [-o TSV] KWX [FOLDER]
#   KWX        the kwx under test
#   FOLDER     the PDFs, its top level only (default: /work/debpdfs/pdfs)
#   -j         files converted at once (default: 4)
#   -T         threads of each conversion (default: 1)
#   --timeout  seconds for any one conversion (default: 600)
#   -o         one row per file (default: archive.tsv): file, bytes, result, container bytes,
#              split seconds, rebuild seconds
# A result is "identical", "refused (MESSAGE)", "differs", "rebuild failed (MESSAGE)",
# "crash (exit N)" or "timeout". Exits 1 when a rebuild differed or failed, or kwx crashed or hung.
set -euo pipefail

# What became of a kwx run that ended with status $1 and printed $2; empty when it went well.
outcome() {
  if [ "$1" -eq 124 ] || [ "$1" -eq 137 ]; then
    echo timeout
  elif [ "$1" -gt 1 ]; then
    echo "crash (exit $1)"
  elif [ "$1" -ne 0 ] || [ "$2" != OK ]; then
    printf '%s' "$2" | tr '\t\n' '  ' | sed 's/ *$//'
  fi
}

seconds() { printf '%.3f' "$(echo "$2 - $1" | bc)"; }

one() {
  local pdf=$1 name=$2 w out rc t0 t1 t2 result size_x=- split=- rebuild=-
  w=$(mktemp -d "$SCRATCH/f.XXXXXX")
  t0=$(date +%s.%N)
  out=$(timeout -k 10 "$limit" "$KWX" -x -T "$threads" -c -- "$pdf" 2>&1 > "$w/x.kwx") && rc=0 || rc=$?
  t1=$(date +%s.%N)
  result=$(outcome "$rc" "$out")
  if [ -n "$result" ]; then
    [ "$rc" -eq 1 ] && result="refused ($result)"
  else
    size_x=$(stat -c %s "$w/x.kwx")
    split=$(seconds "$t0" "$t1")
    out=$(timeout -k 10 "$limit" "$KWX" -d -c -- "$w/x.kwx" 2>&1 > "$w/r.pdf") && rc=0 || rc=$?
    t2=$(date +%s.%N)
    rebuild=$(seconds "$t1" "$t2")
    result=$(outcome "$rc" "$out")
    if [ -n "$result" ]; then
      [ "$rc" -le 1 ] && result="rebuild failed ($result)"
    elif cmp -s -- "$pdf" "$w/r.pdf"; then
      result=identical
    else
      result=differs
    fi
  fi
  rm -rf "$w"
  (flock 9 && printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$(stat -c %s -- "$pdf")" "$result" "$size_x" \
    "$split" "$rebuild" >> "$ROWS") 9>> "$ROWS"
}

if [ "${1:-}" = --one ]; then
  set +e
  one "$2" "$3"
  exit 0
fi

usage() { sed -n '3,/^set /s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" | sed '$d'; }
jobs=4 threads=1 limit=600 tsv=archive.tsv dir=/work/debpdfs/pdfs
args=()
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    -T) threads=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    -o) tsv=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
[ ${#args[@]} -ge 1 ] && [ ${#args[@]} -le 2 ] || { usage >&2; exit 2; }
kwx=${args[0]}
[ ${#args[@]} -eq 2 ] && dir=${args[1]}
[ -x "$kwx" ] || { echo "no program $kwx"; exit 2; }
[ -d "$dir" ] || { echo "no folder $dir"; exit 2; }
for tool in bc timeout flock cmp; do
  command -v $tool > /dev/null || { echo "$tool is missing"; exit 2; }
done

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/kwx-archive.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
trap 'exit 130' INT TERM HUP
KWX=$(realpath "$kwx") ROWS=$(realpath -m "$tsv").part
: > "$ROWS"
export SCRATCH KWX ROWS limit threads

start=$(date +%s)
find "$dir" -maxdepth 1 -type f -iname '*.pdf' -print0 | LC_ALL=C sort -z |
  xargs -0 -I{} -P "$jobs" sh -c 'bash "$0" --one "$1" "$(basename "$1")"' "${BASH_SOURCE[0]}" {} || true
secs=$(($(date +%s) - start))

{
  printf 'file\tbytes\tresult\tcontainer\tsplit s\trebuild s\n'
  LC_ALL=C sort "$ROWS"
} > "$tsv"
rm -f "$ROWS"

awk -F '\t' -v secs="$secs" '
  NR == 1 { next }
  {
    n++; r = $3; sub(/ \(.*$/, "", r); count[r]++
    if ($3 == "identical") { pdf += $2; kwx += $4; ts += $5; tr += $6 }
    else if (r != "refused") { bad++; badlist = badlist "  " $1 ": " $3 "\n" }
  }
  END {
    printf "%d PDFs in %d s:", n, secs; for (r in count) printf "  %s %d", r, count[r]; print ""
    if (pdf > 0)
      printf "identical ones: %.0f PDF bytes, containers %.4f of them; split %.1f s (%.2f MB/s), rebuild %.1f s\n",
        pdf, kwx / pdf, ts, pdf / 1e6 / ts, tr
    printf "rebuilds that differ or fail, crashes, timeouts: %d\n%s", bad, badlist
    exit bad > 0
  }' "$tsv"
