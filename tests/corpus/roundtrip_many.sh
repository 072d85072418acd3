#!/usr/bin/env bash
# Plain and -a round trips of a large folder of real PDFs (fetch_debian_pdfs.sh makes one) with the
# checks of check_corpus.sh, one row per file, and a summary of what kwx refused and why.
#
# usage: roundtrip_many.sh [-j JOBS] [--info PATH] [--timeout S] [--render N] [-o TSV] [--refused TSV]
#                          KWX [FOLDER]
#   KWX        the kwx under test; its kwx_info is taken from tools/ beside it unless --info says
#   FOLDER     the PDFs, its top level only (default: /work/debpdfs/pdfs)
#   -j         files checked at once (default: 6)
#   --timeout  seconds for any one program run (default: 120); one file's checks get 10 times that
#   --render   compare page renderings on every Nth file only (default: 10; 0: never; 1: all)
#   -o         one row per file (default: results.tsv): file, producer (pdfinfo), bytes, plain result,
#              -a result, checks that failed ("-" when none)
#   --refused  the rows of the files refused plainly or with -a, with what the original looks like
#              and a class and likely cause (default: refused.tsv; see refusal_hints below)
# A result is "converted", "refused: corrupted|encrypted|not PDF|too large|other (MESSAGE)",
# "crash (exit N)", "timeout" or "failed" (the rebuild or kwx_info went wrong: see the checks).
# Exits 1 when a check failed on a converted file, or kwx crashed or hung.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=roundtrip_lib.sh
. "$here/roundtrip_lib.sh"

# What kwx made of the round trip that ended with status $1 (of round_trip, with $rc and $out).
verdict() {
  case $1 in
    0) echo converted ;;
    1) echo failed ;;
    2) echo "refused: encrypted" ;;
    *)
      if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
        echo timeout
      elif [ "$rc" -gt 2 ]; then
        echo "crash (exit $rc)"
      else
        case $out in
          *" is corrupted."*) echo "refused: corrupted$(printf '%s' "$out" | sed -n 's/.*Error at offset \([0-9]*\).*/ (at \1)/p')" ;;
          *" is encrypted."*) echo "refused: encrypted" ;;
          *" is neither PDF nor KWX.") echo "refused: not PDF" ;;
          *" is too large.") echo "refused: too large" ;;
          *) echo "refused: other ($(printf '%s' "$out" | tr '\t\n' '  '))" ;;
        esac
      fi ;;
  esac
}

# Facts about a refused original, tab-separated: qpdf --check's verdict, where "%PDF-" starts,
# whether "/Encrypt" occurs, whether "%%EOF" is in its last 4 KiB; its class; what refusal_cause.py
# finds in it.
refusal_hints() {
  local pdf=$1 plain=$2 all=$3 qpdf head enc eof class
  local qexit
  qexit=$(sed -n 's/^exit //p' o/check.txt)
  if grep -q '^R = ' o/check.txt && ! grep -q 'File is not encrypted' o/check.txt; then
    qpdf=encrypted
  elif [ "$qexit" = 0 ]; then
    qpdf=ok
  else
    # The first complaint says most; qpdf puts the file name before it.
    qpdf="exit $qexit: $(grep -v -E '^(checking|PDF Version|File is not|exit |No syntax|R = |P = )' o/check.txt |
      head -1 | sed 's/^WARNING: x.pdf[^:]*: //; s/^x.pdf[^:]*: //' | tr '\t' ' ' | cut -c1-160)"
  fi
  head=$(head -c 1024 -- "$pdf" | LC_ALL=C grep -a -b -o -m1 '%PDF-' | head -1 | cut -d: -f1)
  head=${head:-none}
  LC_ALL=C grep -a -q -F /Encrypt -- "$pdf" && enc=yes || enc=no
  tail -c 4096 -- "$pdf" | LC_ALL=C grep -a -q -F '%%EOF' && eof=yes || eof=no
  if [ "$qpdf" = encrypted ] || [[ $all == *encrypted* && $enc == yes ]]; then
    class=encrypted
  elif [ "$eof" = no ] && [ "$head" != none ] && [[ $qpdf == "exit 2"* ]]; then
    class=truncated
  elif [[ $qpdf == "exit 2"* ]]; then
    class="damaged, qpdf also complains"
  elif [ "$qpdf" != ok ]; then
    class="qpdf only warns: readable or damaged"
  else
    class="readable but refused"
  fi
  local at cause
  at=$(printf '%s %s' "$plain" "$all" | grep -o 'at [0-9]*' | head -1 | cut -c4-) || true
  cause=$(run python3 "$here/refusal_cause.py" "$pdf" ${at:+"$at"} 2>&1 | tr '\t\n' '  ' | sed 's/ *$//' | cut -c1-400)
  [[ $plain != converted ]] || cause="-a only; $cause"
  printf '%s\t%s\t%s\t%s\t%s\t%s' "$qpdf" "$head" "$enc" "$eof" "$class" "$cause"
}

# One PDF: both round trips, one row appended to $ROWS (and to $REFUSED when refused).
survey_one() {
  local i=$1 status plain all checks producer hints
  start_checks "$1" "$2" "$3"
  producer=$(run pdfinfo -- "$pdf" 2> /dev/null | sed -n 's/^Producer: *//p' | head -1 | tr '\t' ' ') || true
  round_trip k && status=0 || status=$?
  plain=$(verdict "$status")
  mode=-a
  round_trip a -a && status=0 || status=$?
  all=$(verdict "$status")
  checks=-
  [ -s fail ] && checks=$(sed "s|^$name: ||" fail | tr '\t\n' ' |' | sed 's/|$//')
  local row
  row=$(printf '%s\t%s\t%s\t%s\t%s\t%s' "$name" "${producer:--}" "$size_pdf" "$plain" "$all" "$checks")
  if [[ $plain != converted || $all != converted ]] && [[ $plain == refused* || $all == refused* ]]; then
    hints=$(refusal_hints "$pdf" "$plain" "$all")
    (flock 9 && printf '%s\t%s\n' "$row" "$hints" >> "$REFUSED") 9>> "$REFUSED"
  fi
  (flock 9 && printf '%s\n' "$row" >> "$ROWS") 9>> "$ROWS"
  cd "$SCRATCH" && rm -rf "$w"  # thousands of files: keep the scratch folder small
}

if [ "${1:-}" = --one ]; then
  set +e  # every failure is a finding to record, not a reason to stop
  survey_one "$2" "$3" "$4"
  exit 0
fi

usage() { sed -n '3,/^set /s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
jobs=6 info="" limit=120 every=10 tsv=results.tsv refused=refused.tsv dir=/work/debpdfs/pdfs
args=()
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    --info) info=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --render) every=$2; shift 2 ;;
    -o) tsv=$2; shift 2 ;;
    --refused) refused=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
[ ${#args[@]} -ge 1 ] && [ ${#args[@]} -le 2 ] || { usage >&2; exit 2; }
kwx=${args[0]}
[ ${#args[@]} -eq 2 ] && dir=${args[1]}
info=${info:-$(dirname "$kwx")/tools/kwx_info}
for prog in "$kwx" "$info"; do
  [ -x "$prog" ] || { echo "no program $prog"; exit 2; }
done
for tool in qpdf pdfinfo pdftoppm mutool timeout flock; do
  command -v $tool > /dev/null || { echo "$tool is missing (scripts/setup.sh installs it)"; exit 2; }
done
[ -d "$dir" ] || { echo "no folder $dir"; exit 2; }

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/kwx-many.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
trap 'exit 130' INT TERM HUP
KWX=$(realpath "$kwx") KWX_INFO=$(realpath "$info") dir=$(realpath "$dir")
ROWS=$(realpath -m "$tsv").part REFUSED=$(realpath -m "$refused").part
: > "$ROWS"
: > "$REFUSED"
export SCRATCH KWX KWX_INFO limit ROWS REFUSED

start=$(date +%s)
i=0
while IFS= read -r -d '' pdf; do
  i=$((i + 1))
  printf '%s\0%s\0%s\0%s\0' "$i" "$pdf" "${pdf##*/}" "$((every > 0 && i % every == 0))"
done < <(find "$dir" -maxdepth 1 -type f -iname '*.pdf' -print0 | LC_ALL=C sort -z) |
  xargs -0 -n 4 -P "$jobs" sh -c 'render=$4 timeout -k 10 "$((limit * 10))" bash "$0" --one "$1" "$2" "$3" ||
    printf "%s\t-\t-\ttimeout\ttimeout\twhole check over %ss\n" "$3" "$((limit * 10))" >> "$ROWS"' \
    "${BASH_SOURCE[0]}" || true
secs=$(($(date +%s) - start))

{
  printf 'file\tproducer\tbytes\tplain\t-a\tchecks\n'
  LC_ALL=C sort "$ROWS"
} > "$tsv"
{
  printf 'file\tproducer\tbytes\tplain\t-a\tchecks\tqpdf --check\theader at\t/Encrypt\t%%%%EOF at end\tclass\tlikely cause\n'
  LC_ALL=C sort "$REFUSED"
} > "$refused"
rm -f "$ROWS" "$REFUSED"

# Producers are grouped without their version numbers ("pdfTeX-1.40.24" counts as "pdfTeX").
awk -F '\t' -v secs="$secs" -v refused="$refused" '
  function family(p) {
    if (p == "-" || p == "") return "(none)"
    sub(/[ _\/-]*([vV](ersion)? ?)?[0-9].*$/, "", p); sub(/ *\(.*$/, "", p)
    return p == "" ? "(version only)" : p
  }
  function reason(r) { sub(/^refused: /, "", r); sub(/ \(.*$/, "", r); return r }
  NR == 1 { next }
  {
    n++; f = family($2); files[f]++
    if ($4 == "converted" && $5 == "converted") both++
    if ($4 != "converted") { plain[reason($4)]++; if ($4 ~ /^refused/) { rp[f]++ } }
    if ($5 != "converted") { dash_a[reason($5)]++; if ($5 ~ /^refused/) { ra[f]++ } }
    if ($4 == "converted" && $5 != "converted") aonly++
    if ($6 != "-" && ($4 == "converted" || $5 == "converted")) { bad++; badlist = badlist "  " $1 ": " $6 "\n" }
    if ($4 ~ /^(crash|timeout)/ || $5 ~ /^(crash|timeout)/) hung++
  }
  END {
    printf "%d PDFs in %d s: %d converted both ways", n, secs, both
    printf " (%d converted plainly only)\n", aonly
    printf "plain kwx, not converted:"; for (r in plain) printf "  %s %d", r, plain[r]; print ""
    printf "kwx -a, not converted:   "; for (r in dash_a) printf "  %s %d", r, dash_a[r]; print ""
    printf "converted with a failed check: %d\n%s", bad, badlist
    printf "crashes and timeouts: %d\n", hung
    printf "%d producers; the most frequent:", length(files)
    for (k = 0; k < 12; k++) {
      top = ""; for (f in files) if (!(f in shown) && (top == "" || files[f] > files[top])) top = f
      if (top == "") break
      shown[top] = 1; printf "%s %s %d", k ? "," : "", top, files[top]
    }
    print ""
    print "refusals by producer (files, refused plainly, refused with -a):"
    for (f in files) if (rp[f] || ra[f]) printf "  %-40s %6d %5d %5d\n", f, files[f], rp[f], ra[f]
    print "(the refused files, with what qpdf says of them: " refused ")"
    exit (bad || hung) ? 1 : 0
  }' "$tsv"
