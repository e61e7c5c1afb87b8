#!/usr/bin/env bash
# Runs every fuzz target of a fuzzing build for the given number of seconds each, starting from a copy of
# its seed corpus; fails on the first crash, leak or sanitizer report. Crashing inputs are kept in
# <build-dir>/fuzz/artifacts.
# Usage: fuzz/run.sh <build-dir> <seconds>
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 <build-dir> <seconds>" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
source_dir=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/fuzz/artifacts"

shopt -s nullglob
targets=("$source_dir"/*_fuzz.cpp)
if [[ ${#targets[@]} -eq 0 ]]; then
    echo "no fuzz targets" >&2
    exit 1
fi
for source in "${targets[@]}"; do
    name=$(basename "$source" .cpp)
    binary="$build/fuzz/$name"
    if [[ ! -x $binary ]]; then
        echo "$name: $binary is not built (ninja -C $build $name)" >&2
        exit 1
    fi
    corpus="$work/$name"
    mkdir -p "$corpus" "$work/tmp-$name"
    if [[ -d $source_dir/corpus/$name ]]; then
        cp "$source_dir/corpus/$name"/* "$corpus"/
    fi
    echo "== $name: $seconds s"
    # spill files of the multipart reader go to a private directory that is removed afterwards
    if ! TMPDIR="$work/tmp-$name" "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/fuzz/artifacts/$name-" "$corpus" \
        >"$work/$name.log" 2>&1; then
        tail -n 60 "$work/$name.log" >&2
        echo "$name: FAILED (crashing input in $build/fuzz/artifacts)" >&2
        exit 1
    fi
    grep -E "^stat::(number_of_executed_units|peak_rss_mb)|^Done" "$work/$name.log" || true
done
echo "all fuzz targets ran clean"
