#!/usr/bin/env bash
# Compares two kwx builds on a folder of PDFs: every container (plain, -a, -x) must be the same
# bytes from both, and each build must rebuild every container of the other to the same PDF.
#
#   tests/corpus/compare_builds.sh OLD_KWX NEW_KWX [FOLDER]
#
# Prints one line per difference and the counts at the end; exit 1 when anything differed.
set -uo pipefail

old=$(realpath "$1")
new=$(realpath "$2")
folder=${3:-$(dirname "$0")/../../../shared/corpus}
work=$(mktemp -d "${TMPDIR:-/tmp}/kwx_compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

same=0
refused=0
differ=0
rebuilt=0
for pdf in "$folder"/*.pdf; do
  name=$(basename "$pdf" .pdf)
  for mode in plain a x; do
    opt=()
    [ "$mode" != plain ] && opt=("-$mode")
    "$old" -q "${opt[@]}" "$pdf" "$work/old.kwx" >/dev/null 2>&1
    old_rc=$?
    "$new" -q "${opt[@]}" "$pdf" "$work/new.kwx" >/dev/null 2>&1
    new_rc=$?
    if [ "$old_rc" = "$new_rc" ] && [ ! -e "$work/old.kwx" ] && [ ! -e "$work/new.kwx" ]; then
      refused=$((refused + 1))
    elif [ "$old_rc" != "$new_rc" ] || ! cmp -s "$work/old.kwx" "$work/new.kwx"; then
      echo "$name $mode: containers differ (exit $old_rc and $new_rc)"
      differ=$((differ + 1))
    else
      same=$((same + 1))
      for a in old new; do
        for b in old new; do
          "${!b}" -q "$work/$a.kwx" "$work/$a.$b.pdf" >/dev/null 2>&1
        done
        if ! cmp -s "$work/$a.old.pdf" "$work/$a.new.pdf"; then
          echo "$name $mode: the two builds rebuild the $a build's container differently"
          differ=$((differ + 1))
        else
          rebuilt=$((rebuilt + 1))
        fi
      done
    fi
    rm -f "$work"/*.kwx "$work"/*.pdf
  done
done
echo "identical containers: $same; refused by both: $refused; identical rebuilds by both builds: $rebuilt; differences: $differ"
[ "$differ" -eq 0 ]
