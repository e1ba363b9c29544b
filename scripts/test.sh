#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test (the CI entry point).
#
#   bash scripts/test.sh [ctest arguments...]      e.g. -L cloud, -R tst_localcloud
#
# Environment: MIVO_BUILD_DIR (default: build), MIVO_JOBS (parallel build jobs, default: all cores).
# Exits non-zero when anything fails, and when the arguments select no test (a mistyped label).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh
build_dir=${MIVO_BUILD_DIR:-build}

# Views run offscreen; Qt wants a private runtime directory, Mesa no shader cache on disk.
runtime_dir=$(mktemp -d -t mivo-runtime-XXXXXX)
chmod 0700 "$runtime_dir"
trap 'rm -rf "$runtime_dir"' EXIT

QT_QPA_PLATFORM=offscreen \
XDG_RUNTIME_DIR="$runtime_dir" \
MESA_SHADER_CACHE_DISABLE=true \
  ctest --test-dir "$build_dir" --output-on-failure --no-tests=error "$@"

# The Windows build's tests run under Wine where the cross-built dependencies are complete.
win_deps=${MIVO_WIN_DEPS:-/opt/mivo-win-deps}
if [[ -d $win_deps/lib/cmake/Qt6QuickControls2 && -d $win_deps/lib/cmake/grpc ]]; then
  bash scripts/windows/build.sh
  ctest --test-dir "${MIVO_WIN_BUILD_DIR:-build-windows}" --output-on-failure --no-tests=error \
    -L windows "$@"
else
  echo "test.sh: Windows tests skipped: no complete Windows dependency prefix at $win_deps" \
       "(Qt Quick and gRPC cross-built by scripts/windows/deps.sh)"
fi
