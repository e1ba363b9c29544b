#!/usr/bin/env bash
# Cross-builds the program, its Firestore module and the tests for Windows (x86_64) inside the
# Debian 13 build root that scripts/windows/deps.sh made, with its MinGW-w64 and its Qt 6.8.2
# host tools, against the dependencies deps.sh built. The Linux build is not touched.
#
#   bash scripts/windows/build.sh [cmake --build arguments...]      e.g. --target mivo
#
# Where the prefix does not have everything yet, what it allows is built: without Qt Quick no
# program and no screens' tests, without gRPC also no Firestore client; the relay, the token
# box and their tests need Qt's base only.
#
# Environment: MIVO_WIN_DEPS (default /opt/mivo-win-deps), MIVO_WIN_BUILD_DIR (default
# build-windows, inside the repository), MIVO_JOBS (parallel jobs, default: all cores),
# MIVO_FIREBASE_API_KEY and MIVO_FIREBASE_PROJECT_ID (default: the local cloud's demo project).
# The tests run under Wine through CTest, on this machine: ctest --test-dir build-windows -L windows
# Needs root (chroot, mount).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
# shellcheck source=root.sh
source scripts/windows/root.sh
deps=$MIVO_WIN_DEPS
build_dir=$(win_build_dir "$repo")

[[ -d $deps/lib/cmake/Qt6Core && -d $deps/lib/cmake/Qt6Test ]] || {
    echo "build.sh: no Qt for Windows in $deps yet: run scripts/windows/deps.sh" >&2; exit 2; }
app=ON firestore=ON
[[ -d $deps/lib/cmake/Qt6QuickControls2 && -d $deps/lib/cmake/Qt6QuickTest ]] || app=OFF
[[ -d $deps/lib/cmake/grpc ]] || { firestore=OFF; app=OFF; }
[[ $app == ON ]] || echo "build.sh: Qt Quick or gRPC not in $deps yet: building without the program" \
    "(the Firestore client: $firestore)"

((EUID == 0)) || { echo "build.sh: run as root (the build root is entered with chroot)" >&2; exit 2; }
root_mount
root_bind_repo "$repo"

in_root cmake -S "$repo" -B "$build_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/scripts/windows/mingw-toolchain.cmake" \
    -DCMAKE_PROJECT_INCLUDE="$repo/scripts/windows/host-tools.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$deps" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$repo/scripts/windows/wine-run.sh" \
    -DMIVO_BUILD_BENCHMARKS=OFF -DMIVO_BUILD_APP=$app -DMIVO_BUILD_FIRESTORE=$firestore \
    -DMIVO_FIREBASE_API_KEY="${MIVO_FIREBASE_API_KEY:-demo-api-key}" \
    -DMIVO_FIREBASE_PROJECT_ID="${MIVO_FIREBASE_PROJECT_ID:-demo-mivo}"
in_root cmake --build "$build_dir" --parallel "${MIVO_JOBS:-$(nproc)}" "$@"
