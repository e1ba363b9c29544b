#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine, with the dependencies' DLLs on its path:
# CTest's emulator for the Windows tests, and a way to start the program by hand.
#
#   scripts/windows/wine-run.sh build-windows/src/mivo-server-interface.exe [arguments...]
#
# Environment: MIVO_WIN_DEPS (default /opt/mivo-win-deps); Wine's prefix is $MIVO_WIN_DEPS/wine
# unless WINEPREFIX is set.
set -euo pipefail
deps=${MIVO_WIN_DEPS:-/opt/mivo-win-deps}
export WINEPREFIX=${WINEPREFIX:-$deps/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
# Qt's, the MinGW runtime's, OpenSSL's and zlib's DLLs, then those beside the program.
export WINEPATH="Z:${deps//\//\\}\\bin"
wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=$(command -v wine64 || command -v wine)
[[ -d $WINEPREFIX ]] || "$wine" wineboot -i >/dev/null 2>&1 || true
exec "$wine" "$@"
