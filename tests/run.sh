#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the tests in four variants: a normal
# build, followed by a short benchmark of it, an AddressSanitizer + UndefinedBehaviorSanitizer
# build, a ThreadSanitizer build of the toolkit-free core and its tests, and the fuzz targets
# (tests/fuzz, built with clang), each fuzzed for a bounded time from its committed corpus.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/tools/deps.sh" test

jobs=$(nproc)
status=0
# A test that finds a tool or library missing fails instead of skipping (tests/e2e/harness/
# cases.py); deps.sh above has installed them all.
export VASHELO_REQUIRE_ALL=1
for variant in release asan tsan; do
    build="$root/build-tests-$variant"
    options=(-DVASHELO_SANITIZE=OFF -DVASHELO_TSAN=OFF -DVASHELO_CORE_ONLY=OFF)
    case $variant in
        asan) options=(-DVASHELO_SANITIZE=ON -DVASHELO_TSAN=OFF -DVASHELO_CORE_ONLY=OFF) ;;
        # Qt's own code is not instrumented, so ThreadSanitizer looks at the core alone.
        tsan) options=(-DVASHELO_SANITIZE=OFF -DVASHELO_TSAN=ON -DVASHELO_CORE_ONLY=ON) ;;
    esac
    echo "== $variant build"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "${options[@]}" >/dev/null
    cmake --build "$build" -j "$jobs"
    echo "== $variant tests"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    LSAN_OPTIONS=suppressions="$root/tests/lsan.supp":print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" --timeout 300 ||
        status=1
    if [ $variant = release ]; then
        # Alone on the machine, after the tests: the program against the bare Qt window. The
        # limits of (2) and (3) are what this program reaches with text on its window and
        # libcurl loaded (docs/performance.md), so that it fails when start-up or memory
        # regress beyond the noise it measured; idle CPU must stay at zero ticks.
        echo "== quick benchmark"
        "$root/bench/run.sh" "$build" --no-build --quick --opener-limit 2.0 --rss-limit 1.6 ||
            status=1
    fi
done

echo "== fuzz build"
build="$root/build-tests-fuzz"
cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs"
echo "== fuzz tests"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" || status=1
exit $status
