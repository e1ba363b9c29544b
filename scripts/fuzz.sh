#!/usr/bin/env bash
# Builds the token box's frame decoder fuzzer with clang and runs it for a bounded time.
#   scripts/fuzz.sh [seconds]      (default 600)
#   scripts/fuzz.sh --merge        the committed grown corpus, refreshed from the last runs
# The build lives in build-fuzz/. The committed inputs (the seeds made by hand in
# tests/tokenbox/fuzz/corpus, what earlier runs grew in tests/tokenbox/fuzz/grown) are only read;
# the corpus a run grows goes to build-fuzz/fuzz-corpus, crashes to build-fuzz/fuzz-crashes.
# --merge replaces tests/tokenbox/fuzz/grown by the smallest set of the grown inputs that keeps
# every feature the seeds do not already reach (libFuzzer's -merge=1); tst_fuzzreplay replays it.
# Exits non-zero when the fuzzer finds a failure.
set -euo pipefail

merge=
if [[ "${1:-}" == "--merge" ]]; then merge=1; shift; fi
seconds="${1:-600}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
seeds="$root/tests/tokenbox/fuzz/corpus"
grown="$root/tests/tokenbox/fuzz/grown"
corpus="$build/fuzz-corpus/tokenbox"
crashes="$build/fuzz-crashes/tokenbox"
fuzzer="$build/tests/tokenbox/fuzz/tokenbox_frame_fuzzer"

if [[ ! -f "$build/build.ninja" ]]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVO_BUILD_TESTS=ON -DMIVO_BUILD_FUZZERS=ON
fi
ninja -C "$build" -j2 tokenbox_frame_fuzzer

mkdir -p "$corpus" "$crashes" "$grown"
export QT_LOGGING_RULES='*=false'

if [[ -n "$merge" ]]; then
    # The seeds are there from the start, so that only what they do not reach is added.
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir "$work/merged"
    cp "$seeds"/* "$work/merged/"
    "$fuzzer" -merge=1 "$work/merged" "$grown" "$corpus" >/dev/null 2>"$work/log" ||
        { cat "$work/log" >&2; exit 1; }
    for seed in "$seeds"/*; do rm -f "$work/merged/$(basename "$seed")"; done
    rm -f "$grown"/*
    cp "$work/merged"/* "$grown/"
    echo "fuzz: $(ls "$grown" | wc -l) grown inputs in tests/tokenbox/fuzz/grown"
    exit 0
fi

# The decoder writes no log. Inputs over 64 KiB add nothing a frame of the token box can show;
# the limits keep a long run from eating the shared machine.
"$fuzzer" \
    -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$crashes/" -print_final_stats=1 \
    "$corpus" "$seeds" "$grown"
