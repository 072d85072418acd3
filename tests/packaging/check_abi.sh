#!/usr/bin/env bash
# Checks the shared library's interface: its SONAME, and the symbols it exports against the
# committed list, so that a symbol that leaks out or goes away fails here and not in a user's
# program. After a deliberate change to the API, regenerate the list with --update.
# usage: check_abi.sh LIBRARY SYMBOL_LIST [--update]
set -euo pipefail
library=$1
list=$2
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sed 's/@.*//' | sort)
if [ "${3:-}" = --update ]; then
  printf '%s\n' "$exported" > "$list"
  exit 0
fi
soname=$(objdump -p "$library" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libkwx.so.1 ] || { echo "SONAME is \"$soname\", not libkwx.so.1"; exit 1; }
foreign=$(grep -v -e '^kwx_' -e '^KWX_[0-9]*$' <<< "$exported" || true)
[ -z "$foreign" ] || { echo "exported beside the API:"; echo "$foreign"; exit 1; }
if ! diff -u "$list" - <<< "$exported"; then
  echo "the exported symbols differ from $list (+ exported now, - listed); run with --update if meant"
  exit 1
fi
echo "libkwx.so.1 exports the $(wc -l <<< "$exported") listed symbols and nothing else"
