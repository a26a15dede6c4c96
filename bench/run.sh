#!/usr/bin/env bash
# Builds what the benchmark needs (RelWithDebInfo) and measures the program against two
# floors, side by side in one run: a bare Qt window, and the job done with the least (the
# same window with its text, a socket for the address file, the opener; no libcurl).
# docs/performance.md shows the latest table.
#   bench/run.sh [BUILD_DIR] [--no-build] [--quick] [bench.py options]
#     BUILD_DIR   default: build-bench/ in the work tree
#     --no-build  use BUILD_DIR as it is built
#     --quick     5 runs each, no drag, no growth sweep, no idle phase for the least job,
#                 3 closes under load, and exit 1 when (2), (3), (4) or (5) under load
#                 miss their target by more than the noise measured
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

build="$root/build-bench"
if [ $# -gt 0 ] && [[ "$1" != -* ]]; then
    build=$(realpath -m "$1")
    shift
fi
do_build=1
extra=()
for arg in "$@"; do
    case "$arg" in
        --no-build) do_build=0 ;;
        --quick) extra+=(--runs 5 --no-drag --no-growth --no-least-idle --check) ;;
        *) extra+=("$arg") ;;
    esac
done

if [ $do_build -eq 1 ]; then
    "$root/tools/deps.sh" test
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target vashelo vashelo_baseline vashelo_least_job vashelo_bench_opener
fi

exec /usr/bin/python3 "$root/bench/bench.py" \
    --program "$build/app/vashelo" \
    --baseline "$build/bench/vashelo_baseline" \
    --least-job "$build/bench/vashelo_least_job" \
    --opener-dir "$build/bench/opener" \
    "${extra[@]}"
