# The round trip of one PDF through kwx and the checks made on it, shared by check_corpus.sh and
# roundtrip_many.sh (sourced, not run). The caller exports KWX, KWX_INFO (the programs), SCRATCH (a
# folder for the work), limit (seconds for any one program run) and render (0: no page renderings),
# then calls start_checks and round_trip. Checks that fail append "NAME: (CHECK[ -a]) what" to
# $w/fail; the letters are those of check_corpus.sh's header.

# The tools' verdicts on x.pdf in folder $1: qpdf --check, the qpdf --qdf rewrite, renderings.
judge() {
  (cd "$1" && { run qpdf --check x.pdf > check.txt 2>&1; echo "exit $?" >> check.txt; }
    { run qpdf --qdf --static-id --object-streams=disable --stream-data=uncompress x.pdf qdf.pdf \
        > qdf.txt 2>&1; echo "exit $?" >> qdf.txt; }
    [ "${render:-1}" != 0 ] || exit 0
    # Its syntax messages give offsets in a stream's encoded bytes, which recoding moves.
    { run pdftoppm -r 30 -f 1 -l 2 -png x.pdf p 2>&1 | sed -E 's/^(Syntax (Error|Warning)) \([0-9]+\)/\1/' > ppm.txt
      echo "exit ${PIPESTATUS[0]}" >> ppm.txt; }
    # mutool warns on stderr about its build; its exit status and images are what count.
    { run mutool draw -q -r 30 -o m%d.png x.pdf 1-2 > /dev/null 2>&1; echo "exit $?" > draw.txt; })
}

fail() { printf '%s: (%s%s) %s\n' "$name" "$1" "${mode:+ $mode}" "$2" >> "$w/fail"; }
run() { timeout "$limit" "$@"; }
files() { (cd "$1" && LC_ALL=C ls -A | tr '\n' ' '); }

# PDF number $1 at path $2, shown as $3: makes its scratch folder $w the current one and judges the
# original there (in folder o).
start_checks() {
  n=$1 pdf=$2 name=$3
  w=$SCRATCH/$n
  mode=""  # "-a" while the container of kwx -a is checked
  mkdir -p "$w" && cd "$w" || exit 1
  size_pdf=$(stat -c %s "$pdf")
  mkdir o && ln -s "$pdf" o/x.pdf
  judge o
}

# Compresses in.pdf in folder $1 (with the options after it), rebuilds it there as R.pdf with the
# plain kwx, and checks the result against the original. Status 0: converted (the checks that failed
# are in $w/fail); 2: refused as encrypted, leaving nothing behind, as it may be; 3: kwx did not
# convert it, with exit status $rc and message $out; 1: another failure, in $w/fail.
round_trip() {
  local k=$1 d
  shift
  local encrypted=$'File "in.pdf" is encrypted.\nCan\'t handle encrypted PDFs'
  mkdir "$k" && cp -- "$pdf" "$k/in.pdf"
  # Standard output holds the fixed messages; standard error only hints (kwx -x for a refused PDF).
  out=$(cd "$k" && run "$KWX" "$@" in.pdf 2> /dev/null) && rc=0 || rc=$?
  if [ "$rc" -ne 0 ] || [ "$out" != OK ]; then
    if [ "$rc" -eq 2 ] && [ "$out" = "$encrypted" ] && [ "$(files "$k")" = "in.pdf " ]; then
      return 2
    elif [ "$rc" -eq 2 ] && [ "$out" = "$encrypted" ]; then
      fail f "encrypted message, but left files behind: $(files "$k")"
      return 1
    fi
    return 3
  fi
  [ "$(files "$k")" = "in.kwx in.pdf " ] || fail t "after compressing: $(files "$k")"

  out=$(cd "$k" && run "$KWX" in.kwx R.pdf 2>&1) && rc=0 || rc=$?
  if [ "$rc" -ne 0 ] || [ "$out" != OK ]; then
    fail f "rebuild failed (exit $rc): $(printf '%s' "$out" | tr '\n' ' ')"
    return 1
  fi
  [ "$(files "$k")" = "R.pdf in.kwx in.pdf " ] || fail t "after rebuilding: $(files "$k")"

  if ! "$KWX_INFO" --ranges "$k/in.kwx" > "$k.info" 2> info.err; then
    fail f "kwx_info rejects the container: $(tr '\n' ' ' < info.err)"
    return 1
  fi
  [ "$(stat -c %s "$k/R.pdf")" = "$size_pdf" ] || fail a "rebuilt $(stat -c %s "$k/R.pdf") bytes, original $size_pdf"
  out=$("$KWX_INFO" --compare "$k/in.pdf" "$k/R.pdf" "$k/in.kwx" 2>&1) || fail b "$(printf '%s' "$out" | tr '\n' ' ')"

  # Both files under the same name, so that the tools' messages compare as they stand.
  d=$k.r
  mkdir "$d" && ln -s "../$k/R.pdf" "$d/x.pdf"
  judge "$d"
  cmp -s o/check.txt "$d/check.txt" ||
    fail c "qpdf --check differs: $(diff o/check.txt "$d/check.txt" | grep '^[<>]' | head -4 | tr '\n' ' ')"
  cmp -s o/qdf.txt "$d/qdf.txt" ||
    fail d "qpdf --qdf messages differ: $(diff o/qdf.txt "$d/qdf.txt" | grep '^[<>]' | head -4 | tr '\n' ' ')"
  if [ -e o/qdf.pdf ] || [ -e "$d/qdf.pdf" ]; then
    out=$(cmp o/qdf.pdf "$d/qdf.pdf" 2>&1) || fail d "qpdf --qdf rewrites differ: $out"
  fi
  if [ "${render:-1}" != 0 ]; then
    cmp -s o/ppm.txt "$d/ppm.txt" ||
      fail d "pdftoppm messages differ: $(diff o/ppm.txt "$d/ppm.txt" | grep '^[<>]' | head -4 | tr '\n' ' ')"
    cmp -s o/draw.txt "$d/draw.txt" || fail d "mutool draw exit status differs"
    local img
    [ "$(cd o && ls ./*.png 2>/dev/null)" = "$(cd "$d" && ls ./*.png 2>/dev/null)" ] || fail d "different pages rendered"
    for img in o/*.png; do
      [ -e "$img" ] || continue
      cmp -s "$img" "$d/${img#o/}" || fail d "rendering ${img#o/} differs"
    done
  fi

  mkdir "$k.e" && cp -- "$pdf" "$k.e/in.pdf"
  (cd "$k.e" && run "$KWX" "$@" in.pdf > /dev/null 2>&1 && run "$KWX" "../$k/in.kwx" R.pdf > /dev/null 2>&1) ||
    fail e "second run failed"
  cmp -s "$k.e/in.kwx" "$k/in.kwx" || fail e "compressing again gives another container"
  cmp -s "$k.e/R.pdf" "$k/R.pdf" || fail e "rebuilding again gives another PDF"
  return 0
}
