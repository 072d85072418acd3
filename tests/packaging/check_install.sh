#!/usr/bin/env bash
# Installs a build into a scratch prefix and checks what lands there: the program, a man page
# that man renders without a warning and that describes every option of --help, short and long,
# and a bash completion that offers those same options, and only before the names.
# usage: check_install.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/p

cmake --install "$build" --prefix "$prefix" > /dev/null
for f in bin/kwx share/man/man1/kwx.1 share/bash-completion/completions/kwx; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
kwx=$prefix/bin/kwx
[ "$("$kwx" --version | head -n 1)" = "kwx $version" ] || { echo "--version does not say kwx $version"; exit 1; }

page=$prefix/share/man/man1/kwx.1
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)
[ -z "$warnings" ] || { echo "man warns: $warnings"; exit 1; }
rendered=$(MANWIDTH=80 man -l "$page" 2> /dev/null)
grep -q "kwx $version" <<< "$rendered" || { echo "the man page does not name version $version"; exit 1; }
for section in SYNOPSIS OPTIONS "EXIT STATUS" "JSON OUTPUT" MESSAGES "TEMPORARY FILES" ENVIRONMENT ZLIB EXAMPLES \
    "REPORTING BUGS"; do
  grep -q "^$section" <<< "$rendered" || { echo "the man page has no $section"; exit 1; }
done
# Every option of the help text has its own entry in the man page, and its long forms are there.
help=$("$kwx" --help)
options=$(sed -n 's/^ *\(--*[A-Za-z][a-z-]*\)\( N\| DIR\)\{0,1\}:.*/\1/p' <<< "$help")
long_forms=$(grep -o -- '--[a-z][a-z-]*=\{0,1\}' <<< "$help" | sort -u)
[ "$(wc -w <<< "$options")" -ge 15 ] || { echo "too few options read from --help: $options"; exit 1; }
for opt in $options; do
  grep -qE -- "^       $opt( |,|$)" <<< "$rendered" || { echo "the man page has no entry for $opt"; exit 1; }
done
for opt in $long_forms; do
  grep -qF -- "$opt" <<< "$rendered" || { echo "the man page does not name $opt"; exit 1; }
done

# shellcheck source=/dev/null
source "$prefix/share/bash-completion/completions/kwx"
cd "$scratch"
touch a.pdf b.kwx c.txt
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kwx
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
offered=" $(complete_words kwx -m -) "
for opt in $options $long_forms; do
  [[ $offered == *" $opt "* ]] || { echo "the completion does not offer $opt: $offered"; exit 1; }
done
[ "$(complete_words kwx a.pdf -)" = " " ] || { echo "options offered after a name: $(complete_words kwx a.pdf -)"; exit 1; }
[ "$(complete_words kwx -- '')" = "a.pdf b.kwx p " ] || { echo "names offered: $(complete_words kwx -- '')"; exit 1; }
[ "$(complete_words kwx -O '')" = "p " ] || { echo "-O offers: $(complete_words kwx -O '')"; exit 1; }
echo "installed and checked: bin/kwx, the man page, the completion"
