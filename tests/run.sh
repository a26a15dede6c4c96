#!/usr/bin/env bash
# Installs what the tests need, then builds and runs every test twice: in a normal build and
# in an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/tools/deps.sh" test

jobs=$(nproc)
status=0
for variant in release asan; do
    build="$root/build-tests-$variant"
    sanitize=OFF
    [ "$variant" = asan ] && sanitize=ON
    echo "== $variant build"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVASHELO_SANITIZE=$sanitize >/dev/null
    cmake --build "$build" -j "$jobs"
    echo "== $variant tests"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    LSAN_OPTIONS=suppressions="$root/tests/lsan.supp":print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 || status=1
done
exit $status
