#!/usr/bin/env bash
# Downloads Debian packages (never installs them) and keeps every PDF in them, flat, in one folder:
# the large set of real PDFs that roundtrip_many.sh checks.
#
# usage: fetch_debian_pdfs.sh [--list FILE] [--debs DIR] [-j JOBS] [FOLDER]
#   --list   package names, one a line, '#' starts a comment (default: debian_pdf_packages.txt here)
#   FOLDER   where the PDFs go (default: /work/debpdfs/pdfs), each named PACKAGE__its__path.pdf
#            (a .pdf.gz is stored gunzipped); a PDF whose bytes are already there is skipped
#   --debs   where the downloaded .deb files stay (default: FOLDER/../debs); a package found there
#            is not downloaded again
#   -j       packages handled at once (default: 6)
# Appends name, package, path in the package and SHA-256 of each PDF kept to FOLDER/../manifest.tsv,
# and what went wrong with a package to FOLDER/../fetch.log.
set -euo pipefail

# One package: download, extract to a scratch folder, keep the PDFs not seen before.
fetch_one() {
  local pkg=$1 deb tmp
  tmp=$(mktemp -d "$DEBS/.tmp.XXXXXX")
  trap 'rm -rf "$tmp"' RETURN
  deb=$(find "$DEBS" -maxdepth 1 -name "${pkg}_*.deb" -print -quit)
  if [ -z "$deb" ]; then
    if ! (cd "$tmp" && apt-get download "$pkg" > dl.log 2>&1); then
      printf '%s: download failed: %s\n' "$pkg" "$(grep -v '^W:' "$tmp/dl.log" | tail -1)" >> "$LOG"
      return
    fi
    deb=$(find "$tmp" -maxdepth 1 -name '*.deb' -print -quit)
    mv -- "$deb" "$DEBS/" && deb=$DEBS/${deb##*/}
  fi
  if ! dpkg-deb -x "$deb" "$tmp/x" 2>> "$LOG"; then
    printf '%s: dpkg-deb cannot extract %s\n' "$pkg" "$deb" >> "$LOG"
    return
  fi
  local path rel name sum kept=0 seen=0 file
  while IFS= read -r -d '' path; do
    rel=${path#"$tmp/x/"}
    file=$path
    case $path in
      *.[gG][zZ])
        file=$tmp/unzipped.pdf
        gunzip -c -- "$path" > "$file" 2> /dev/null ||
          { printf '%s: %s does not gunzip\n' "$pkg" "$rel" >> "$LOG"; continue; }
        rel=${rel%.*} ;;
    esac
    sum=$(sha256sum < "$file" | cut -c1-64)
    # mkdir is atomic, so two packages holding the same PDF keep it once.
    if ! mkdir "$SEEN/$sum" 2> /dev/null; then
      seen=$((seen + 1))
      continue
    fi
    name=${pkg}__${rel//\//__}
    if [ ${#name} -gt 200 ]; then  # a file name holds 255 bytes
      name=${pkg}__${sum:0:12}__${rel##*/}
      name=${name:0:196}.pdf
    fi
    cp -- "$file" "$OUT/$name"
    printf '%s\t%s\t%s\t%s\n' "$name" "$pkg" "/$rel" "$sum" >> "$MANIFEST"
    kept=$((kept + 1))
  done < <(find "$tmp/x" -type f \( -iname '*.pdf' -o -iname '*.pdf.gz' \) -print0 | LC_ALL=C sort -z)
  printf '%-40s %5d PDFs kept, %5d already there\n' "$pkg" "$kept" "$seen"
}

if [ "${1:-}" = --one ]; then
  fetch_one "$2"
  exit 0
fi

usage() { sed -n '3,/^set /s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
list=$(dirname "${BASH_SOURCE[0]}")/debian_pdf_packages.txt
out=/work/debpdfs/pdfs
debs=
jobs=6
while [ $# -gt 0 ]; do
  case $1 in
    --list) list=$2; shift 2 ;;
    --debs) debs=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) out=$1; shift ;;
  esac
done
for tool in apt-get dpkg-deb gunzip sha256sum; do
  command -v $tool > /dev/null || { echo "$tool is missing"; exit 2; }
done
mkdir -p "$out"
OUT=$(realpath "$out")
DEBS=$(realpath -m "${debs:-$OUT/../debs}")
SEEN=$OUT/../.seen
MANIFEST=$OUT/../manifest.tsv
LOG=$OUT/../fetch.log
mkdir -p "$DEBS" "$SEEN"
touch "$MANIFEST" "$LOG"
export OUT DEBS SEEN MANIFEST LOG

pkgs=$(sed 's/#.*//' "$list" | tr -s ' \t' '\n' | grep -v '^$' | LC_ALL=C sort -u)
printf '%s\n' "$pkgs" | xargs -n 1 -P "$jobs" bash "${BASH_SOURCE[0]}" --one
echo "$(find "$OUT" -maxdepth 1 -type f -iname '*.pdf' | wc -l) PDFs in $OUT; problems, if any, in $LOG"
