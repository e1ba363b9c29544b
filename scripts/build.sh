#!/usr/bin/env bash
# Sets the machine up and builds for the local cloud (the demo key and project).
#
#   bash scripts/build.sh [cmake --build arguments...]      e.g. --target mivo
#
# Environment: MIVO_BUILD_DIR (default: build), MIVO_JOBS (parallel build jobs, default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build_dir=${MIVO_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMIVO_FIREBASE_API_KEY=demo-api-key \
  -DMIVO_FIREBASE_PROJECT_ID=demo-mivo
cmake --build "$build_dir" --parallel "${MIVO_JOBS:-$(nproc)}" "$@"
