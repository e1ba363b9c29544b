#!/usr/bin/env bash
# Builds the small programs in smoke/ against the dependencies that deps.sh built, with the same
# toolchain inside the same build root, and runs them under Wine (windows in Xvfb): a Qt Gui window that paints, a Qt Test
# class through moc, a Qt Quick window with a Material button (software rendering), and gRPC
# with generated code, a failing channel and a server on 127.0.0.1.
#
#   scripts/windows/smoke.sh                 every part whose dependencies are in the prefix
#   scripts/windows/smoke.sh gui test quick grpc  those parts
#
# Builds and screen grabs go to $MIVO_WIN_DEPS/smoke; Wine's prefix is $MIVO_WIN_DEPS/wine.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PREFIX=${MIVO_WIN_DEPS:-/opt/mivo-win-deps}
export MIVO_WIN_DEPS=$PREFIX
OUT=$PREFIX/smoke
HOST_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
WINE=/usr/lib/wine/wine64

parts=("$@")
if ((${#parts[@]} == 0)); then
    [[ -d $PREFIX/lib/cmake/Qt6Gui ]] && parts+=(gui)
    [[ -d $PREFIX/lib/cmake/Qt6Test ]] && parts+=(test)
    [[ -d $PREFIX/lib/cmake/Qt6QuickControls2 ]] && parts+=(quick)
    [[ -d $PREFIX/lib/cmake/grpc ]] && parts+=(grpc)
fi
((${#parts[@]})) || { echo "smoke.sh: nothing built yet in $PREFIX" >&2; exit 2; }

on() { [[ " ${parts[*]} " == *" $1 "* ]] && echo ON || echo OFF; }
mkdir -p "$OUT"
# Built inside the build root, with its compiler and its Qt host tools; run here, under Wine.
# shellcheck source=root.sh
source "$HERE/root.sh"
root_mount
root_bind_repo "$HERE"
in_root cmake -S "$HERE/smoke" -B "$OUT/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$HERE/mingw-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="$HOST_CMAKE_DIR" \
    -DSMOKE_GUI="$(on gui)" -DSMOKE_QUICK="$(on quick)" -DSMOKE_TEST="$(on test)" -DSMOKE_GRPC="$(on grpc)"
in_root nice -n 15 cmake --build "$OUT/build" --parallel 2

export WINEPREFIX=$PREFIX/wine WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
# The DLLs (Qt's, the MinGW runtime's, OpenSSL's, zlib's) are in the prefix's bin.
export WINEPATH="Z:${PREFIX//\//\\}\\bin"
# Wine keeps QT_* variables of the Unix environment from Windows programs; WINEQT_X=v reaches
# them as QT_X=v (as WINEPATH does for PATH).
[[ -d $WINEPREFIX ]] || "$WINE" wineboot -i >/dev/null 2>&1 || true

failed=()
run() { # run PART COMMAND...
    local part=$1 rc
    shift
    echo "== $part"
    set +e
    timeout 180 "$@" 2>&1 | tee "$OUT/$part.log"
    rc=${PIPESTATUS[0]}
    set -e
    ((rc == 0)) || failed+=("$part")
    echo "== $part: exit $rc"
}
XVFB=(xvfb-run -a -s "-screen 0 1024x768x24")

for part in "${parts[@]}"; do
    case $part in
        gui) run gui "${XVFB[@]}" "$WINE" "$OUT/build/smoke_gui.exe" "Z:$OUT/gui.png" ;;
        quick) WINEQT_QUICK_BACKEND=software run quick "${XVFB[@]}" "$WINE" "$OUT/build/smoke_quick.exe" "Z:$OUT/quick.png" ;;
        # Qt Test sends stdout to the debugger on Windows unless told to use the streams.
        test) WINEQT_FORCE_STDERR_LOGGING=1 run test "$WINE" "$OUT/build/smoke_qtest.exe" ;;
        grpc) run grpc "$WINE" "$OUT/build/smoke_grpc.exe" ;;
        *) echo "smoke.sh: no part $part" >&2; exit 2 ;;
    esac
done
/usr/lib/wine/wineserver -w || true
((${#failed[@]} == 0)) || { echo "smoke.sh: failed: ${failed[*]}"; exit 1; }
echo "smoke.sh: all passed (${parts[*]})"
