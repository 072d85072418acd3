#!/usr/bin/env bash
# Runs tests that skip themselves as root (root writes into read-only directories) as the user
# nobody, so that CI, which runs as root, runs them too. Exits 77 (skipped) when not root or
# when setpriv is missing; fails when the tests do not pass or are skipped all the same.
# usage: run_unprivileged.sh TEST_BINARY GTEST_FILTER
set -euo pipefail
binary=$1
filter=$2
[ "$(id -u)" -eq 0 ] || { echo "not root: the suite runs these tests itself"; exit 77; }
command -v setpriv > /dev/null || { echo "setpriv is missing"; exit 77; }
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- env HOME=/ TMPDIR=/tmp "$@"; }
as_nobody test -x "$binary" || { echo "nobody cannot run $binary (a private build directory)"; exit 77; }
out=$(as_nobody "$binary" --gtest_filter="$filter" 2>&1) && status=0 || status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] || exit 1
if grep -q '^\[  SKIPPED \]' <<< "$out" || ! grep -q '^\[  PASSED  \] [1-9]' <<< "$out"; then
  echo "the tests did not run as nobody"
  exit 1
fi
