#!/usr/bin/env bash
# Builds the program and its Debian package, and prints the package's path.
#
#   bash scripts/package.sh
#   sudo apt install ./build-package/mivo-server-interface_1.3.0_amd64.deb      (then, to remove it:
#   sudo apt remove mivo-server-interface)
#
# Environment: MIVO_BUILD_DIR (default: build-package, a Release build without the tests),
# MIVO_JOBS (parallel build jobs, default: all cores), MIVO_FIREBASE_API_KEY and
# MIVO_FIREBASE_PROJECT_ID (the cloud project built in; default: the local cloud's demo-api-key
# and demo-mivo, which reach a real project only by their names, so such a package is for trying
# it out against the local cloud).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build_dir=${MIVO_BUILD_DIR:-build-package}
options=(
  -DMIVO_FIREBASE_API_KEY="${MIVO_FIREBASE_API_KEY:-demo-api-key}"
  -DMIVO_FIREBASE_PROJECT_ID="${MIVO_FIREBASE_PROJECT_ID:-demo-mivo}"
  # CPack installs without building everything first: the program is built just below.
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
)
# A folder configured before keeps its build type and its tests.
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  options+=(-DCMAKE_BUILD_TYPE=Release -DMIVO_BUILD_TESTS=OFF)
fi
cmake -S . -B "$build_dir" -G Ninja "${options[@]}"
cmake --build "$build_dir" --parallel "${MIVO_JOBS:-$(nproc)}" --target mivo

rm -f "$build_dir"/mivo-server-interface_*.deb
(cd "$build_dir" && cpack -G DEB)
deb=$(ls "$build_dir"/mivo-server-interface_*.deb)
echo "package: $deb"
echo "package: install it with: sudo apt install ./$deb"
