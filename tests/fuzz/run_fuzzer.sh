#!/usr/bin/env bash
# Runs one fuzz target for a bounded time, starting from its committed corpus:
#   run_fuzzer.sh TARGET CORPUS SECONDS [libFuzzer options...]
# What the fuzzer learns on the way goes to a temporary folder that is removed afterwards, so
# the committed corpus stays as it is. An input that fails is kept in fuzz-artifacts/ of the
# working folder (the build folder under CTest) to be replayed with `TARGET FILE`.
set -euo pipefail
target=$1
corpus=$2
seconds=$3
shift 3

grown=$(mktemp -d "${TMPDIR:-/tmp}/vashelo-fuzz-XXXXXX")
trap 'rm -rf "$grown"' EXIT
artifacts="$PWD/fuzz-artifacts"
mkdir -p "$artifacts"

# The first folder is where libFuzzer writes new inputs; the corpus is only read.
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$(basename "$target")-" "$@" "$grown" "$corpus"
