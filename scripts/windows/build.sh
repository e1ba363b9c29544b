#!/usr/bin/env bash
# Cross-builds the program, its Firestore module and the tests for Windows (x86_64) with
# Debian's MinGW-w64, against the dependencies that scripts/windows/deps.sh built. The Linux
# build is not touched.
#
#   bash scripts/windows/build.sh [cmake --build arguments...]      e.g. --target mivo
#
# Environment: MIVO_WIN_DEPS (default /opt/mivo-win-deps), MIVO_WIN_BUILD_DIR (default
# build-windows), MIVO_JOBS (parallel jobs, default: all cores), MIVO_FIREBASE_API_KEY and
# MIVO_FIREBASE_PROJECT_ID (default: the local cloud's demo project).
# The tests run under Wine through CTest: ctest --test-dir build-windows -L windows
set -euo pipefail
cd "$(dirname "$0")/../.."

deps=${MIVO_WIN_DEPS:-/opt/mivo-win-deps}
export MIVO_WIN_DEPS=$deps
build_dir=${MIVO_WIN_BUILD_DIR:-build-windows}

missing=()
[[ -d $deps/lib/cmake/Qt6QuickControls2 ]] || missing+=(qtdeclarative)
[[ -d $deps/lib/cmake/grpc ]] || missing+=(grpc)
if ((${#missing[@]})); then
    echo "build.sh: the dependencies in $deps lack ${missing[*]}: run scripts/windows/deps.sh" >&2
    exit 2
fi

cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/scripts/windows/mingw-toolchain.cmake" \
    -DCMAKE_PROJECT_INCLUDE="$PWD/scripts/windows/host-tools.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$deps" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$PWD/scripts/windows/wine-run.sh" \
    -DMIVO_BUILD_BENCHMARKS=OFF \
    -DMIVO_FIREBASE_API_KEY="${MIVO_FIREBASE_API_KEY:-demo-api-key}" \
    -DMIVO_FIREBASE_PROJECT_ID="${MIVO_FIREBASE_PROJECT_ID:-demo-mivo}"
cmake --build "$build_dir" --parallel "${MIVO_JOBS:-$(nproc)}" "$@"
