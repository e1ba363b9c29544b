#!/usr/bin/env bash
# Builds the token box's frame decoder fuzzer with clang and runs it for a bounded time.
#   scripts/fuzz.sh [seconds]      (default 600)
# The build lives in build-fuzz/. The committed seeds in tests/tokenbox/fuzz/corpus are only
# read; the corpus the run grows goes to build-fuzz/fuzz-corpus, crashes to build-fuzz/fuzz-crashes.
# Exits non-zero when the fuzzer finds a failure.
set -euo pipefail

seconds="${1:-600}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
seeds="$root/tests/tokenbox/fuzz/corpus"
corpus="$build/fuzz-corpus/tokenbox"
crashes="$build/fuzz-crashes/tokenbox"

if [[ ! -f "$build/build.ninja" ]]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVO_BUILD_TESTS=ON -DMIVO_BUILD_FUZZERS=ON
fi
ninja -C "$build" -j2 tokenbox_frame_fuzzer

mkdir -p "$corpus" "$crashes"
# The decoder writes no log; keep Qt quiet all the same. Inputs over 64 KiB add nothing a frame
# of the token box can show; the limits keep a long run from eating the shared machine.
QT_LOGGING_RULES='*=false' "$build/tests/tokenbox/fuzz/tokenbox_frame_fuzzer" \
    -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$crashes/" -print_final_stats=1 \
    "$corpus" "$seeds"
