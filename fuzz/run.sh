#!/usr/bin/env bash
# Builds the fuzz targets and runs each one from its seeds for a bounded time, and beside them
# the installed deflaters on random data (kwx_fuzz_deflaters); any crash, leak, timeout,
# sanitizer report or stream that does not come back fails the run.
#
#   fuzz/run.sh [seconds per target, default 60]
#
# Environment: KWX_FUZZ_BUILD (build directory, default build-fuzz), KWX_FUZZ_CORPUS (keep the
# grown corpora there instead of in a throw-away directory), KWX_FUZZ_PDF_CORPUS (PDFs to take
# seeds from, default ../shared/corpus when present), KWX_FUZZ_WORKERS (processes per target,
# default 1). The targets run side by side. Inputs that fail are kept in the build directory
# under fuzz-artifacts/<target>/.
set -euo pipefail

seconds=${1:-60}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${KWX_FUZZ_BUILD:-$repo/build-fuzz}
pdf_corpus=${KWX_FUZZ_PDF_CORPUS:-$repo/../shared/corpus}
workers=${KWX_FUZZ_WORKERS:-1}
targets=(split rebuild lzw_decode lzw_encode dict_scan flate_decode deflate_reconstruct flate_exact lzw_exact type1 archive_split archive_rebuild zlib_deflate jpeg cm_decode cm_section image_decode)

work=$(mktemp -d "${TMPDIR:-/tmp}/kwx_fuzz_run.XXXXXX")
trap 'rm -rf "$work"' EXIT
corpora=${KWX_FUZZ_CORPUS:-$work/corpus}
artifacts=$build/fuzz-artifacts
rm -rf "$artifacts"

cmake -S "$repo" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKWX_FUZZERS=ON -DKWX_SANITIZERS=ON -DKWX_TESTS=OFF -DKWX_SHARED_LIBRARY=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

seed_args=("$work/seeds")
[ -d "$pdf_corpus" ] && seed_args+=("$pdf_corpus")
"$build/fuzz/kwx_make_seeds" "${seed_args[@]}"

# Everything the targets and the drivers create goes below the work directory.
mkdir -p "$work/tmp"
export TMPDIR=$work/tmp
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

max_len() {
  case $1 in
    split|rebuild|archive_rebuild) echo 131072 ;;
    archive_split) echo 16384 ;;  # every input is split twice through the CM, JPEG and image coders, and rebuilt
    lzw_encode) echo 16384 ;;  # every input is encoded and decoded eleven times
    cm_decode) echo 16384 ;;  # every input is decoded, then encoded twice and decoded again
    *) echo 65536 ;;
  esac
}
# Seconds one input may take: the archival split runs every input through the data coders
# twice and rebuilds it, and the archival rebuild decodes what a damaged container declares,
# where a few KiB can decode to megabytes; the sanitizers make those coders tens of times
# slower than a release build. A hang still ends the run.
timeout_for() {
  case $1 in
    archive_split|archive_rebuild) echo 60 ;;
    *) echo 10 ;;
  esac
}
dict_for() {
  case $1 in
    split|dict_scan|archive_split) echo "-dict=$repo/fuzz/pdf.dict" ;;
    rebuild) echo "-dict=$repo/fuzz/container.dict" ;;
  esac
}

pids=()
logs=()
for t in "${targets[@]}"; do
  mkdir -p "$corpora/$t" "$artifacts/$t" "$work/seeds/$t"
  for ((w = 0; w < workers; w++)); do
    log=$work/$t.$w.log
    # shellcheck disable=SC2046
    "$build/fuzz/fuzz_$t" "$corpora/$t" "$work/seeds/$t" $(dict_for "$t") \
      -max_total_time="$seconds" -timeout="$(timeout_for "$t")" -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
      -artifact_prefix="$artifacts/$t/" -print_final_stats=1 >"$log" 2>&1 &
    pids+=($!)
    logs+=("$log")
  done
done

# The installed deflaters on random data, beside the targets for the same time.
mkdir -p "$artifacts/deflaters"
"$build/fuzz/kwx_fuzz_deflaters" "$seconds" "$artifacts/deflaters" >"$work/deflaters.log" 2>&1 &
pids+=($!)
logs+=("$work/deflaters.log")

failed=0
for i in "${!pids[@]}"; do
  log=${logs[$i]}
  name=$(basename "$log" .log)
  if wait "${pids[$i]}"; then
    if [ "$name" = deflaters ]; then
      echo "fuzz deflaters: ok, $(tail -n 1 "$log" | cut -c1-300)"
      continue
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1)
    echo "fuzz $name: ok, ${execs:-?} executions, ${cov:-no coverage line}"
  else
    failed=1
    echo "fuzz $name: FAILED; the end of its log:"
    tail -n 60 "$log"
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "failing inputs are in $artifacts"
  exit 1
fi
