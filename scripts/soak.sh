#!/usr/bin/env bash
# The race-day soak, long run: the relay against the local cloud through every fault for the
# given number of minutes of writing (default 10), then its table goes into bench/RESULTS.md
# (the section between the soak markers; the rest of the file is left alone).
#
#   bash scripts/soak.sh [minutes]
#
# Environment: MIVO_BUILD_DIR (default: build), MIVO_JOBS (parallel build jobs).
# Exits with the soak's code: 0 when it passed (see tests/soak/main.cpp for what that takes).
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-10}
if ! [[ "$minutes" =~ ^[0-9]+$ ]] || [ "$minutes" -lt 1 ]; then
  echo "usage: bash scripts/soak.sh [minutes]" >&2
  exit 2
fi

bash scripts/build.sh --target soak
build_dir=${MIVO_BUILD_DIR:-build}

runtime_dir=$(mktemp -d -t mivo-runtime-XXXXXX)
chmod 0700 "$runtime_dir"
table=$(mktemp -t mivo-soak-XXXXXX.md)
trap 'rm -rf "$runtime_dir" "$table"' EXIT

status=0
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$runtime_dir" MESA_SHADER_CACHE_DISABLE=true \
  "$build_dir/tests/soak/soak" --duration $((minutes * 60)) --report "$table" || status=$?
if [ "$status" -ge 2 ] || [ ! -s "$table" ]; then
  echo "soak: the run did not complete (exit code $status); bench/RESULTS.md is unchanged" >&2
  exit "$status"
fi

# The section between the markers is this script's; it is added at the end the first time.
results=bench/RESULTS.md
begin='<!-- soak:begin -->'
end='<!-- soak:end -->'
section=$(mktemp -t mivo-soak-section-XXXXXX.md)
trap 'rm -rf "$runtime_dir" "$table" "$section"' EXIT
{
  echo "$begin"
  echo "Last long run: \`bash scripts/soak.sh $minutes\`, $(date -u '+%Y-%m-%d %H:%M UTC')," \
       "commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)."
  echo
  cat "$table"
  echo "$end"
} > "$section"
if grep -qF "$begin" "$results" && grep -qF "$end" "$results"; then
  awk -v begin="$begin" -v end="$end" -v file="$section" '
    $0 == begin { while ((getline line < file) > 0) print line; skip = 1; next }
    $0 == end { skip = 0; next }
    !skip { print }
  ' "$results" > "$results.tmp"
  mv "$results.tmp" "$results"
else
  { echo; echo "## Race-day soak (\`tests/soak\`)"; echo; cat "$section"; } >> "$results"
fi
echo "soak: table written to $results"
exit "$status"
