#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine (Debian 12's wine64, on this machine),
# with the dependencies' DLLs on its path: CTest's emulator for the Windows tests, and a way to
# start the program by hand.
#
#   scripts/windows/wine-run.sh build-windows/src/mivo-server-interface.exe [arguments...]
#
# Environment: MIVO_WIN_DEPS (default /opt/mivo-win-deps); Wine's prefix is $MIVO_WIN_DEPS/wine
# unless WINEPREFIX is set. QT_* variables reach the program (Wine would keep them from it: they
# are passed as WINEQT_*, which Wine hands on as QT_*), and Qt Test reports on stderr.
set -euo pipefail
deps=${MIVO_WIN_DEPS:-/opt/mivo-win-deps}
export WINEPREFIX=${WINEPREFIX:-$deps/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
# Qt's, the MinGW runtime's, OpenSSL's and zlib's DLLs, then those beside the program.
export WINEPATH="Z:${deps//\//\\}\\bin"
while IFS='=' read -r name _; do
    [[ $name == QT_* ]] && export "WINE$name=${!name}"
done < <(env)
# Without a console Qt Test writes its report to the debugger.
export WINEQT_FORCE_STDERR_LOGGING=${WINEQT_FORCE_STDERR_LOGGING:-1}
wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=$(command -v wine64 || command -v wine)
if [[ ! -d $WINEPREFIX ]]; then
    # One first start at a time makes the prefix.
    mkdir -p "$(dirname "$WINEPREFIX")"
    (flock 9; [[ -d $WINEPREFIX ]] || "$wine" wineboot -i >/dev/null 2>&1 || true) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"
