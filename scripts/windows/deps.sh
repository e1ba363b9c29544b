#!/usr/bin/env bash
# Cross-builds the program's Windows (x86_64, MinGW-w64) dependencies on Debian 12, from
# Debian's own source packages, the versions the Linux build uses: zlib, Qt 6.4.2 (qtbase,
# qtshadertools, qtdeclarative), OpenSSL 3.0, Abseil, Protobuf, RE2, c-ares and gRPC.
#
# Everything goes into a prefix outside the repository: $MIVO_WIN_DEPS (default
# /opt/mivo-win-deps), with the sources in $MIVO_WIN_DEPS/src, the build trees in
# $MIVO_WIN_DEPS/build, one log per step in $MIVO_WIN_DEPS/logs and the steps' times in
# $MIVO_WIN_DEPS/steps.log. A step that succeeded leaves a stamp in $MIVO_WIN_DEPS/stamps and is
# not done again, so a run that was cut off goes on where it stopped when started again.
#
#   scripts/windows/deps.sh            all steps not yet done
#   scripts/windows/deps.sh qtbase     only the steps named (still skipped when stamped)
#   scripts/windows/deps.sh --list     the steps, and which are done
#   rm $MIVO_WIN_DEPS/stamps/NAME.done to have a step done again; after changing a patch in
#   patches/, also rm stamps/src-COMPONENT.done and build/COMPONENT (the source is unpacked anew).
#
# Needs root (apt-get). Builds run under nice with at most two jobs ($MIVO_WIN_JOBS, default 2).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PREFIX=${MIVO_WIN_DEPS:-/opt/mivo-win-deps}
export MIVO_WIN_DEPS=$PREFIX
SRC=$PREFIX/src
BUILD=$PREFIX/build
STAMPS=$PREFIX/stamps
LOGS=$PREFIX/logs
STEPLOG=$PREFIX/steps.log
JOBS=${MIVO_WIN_JOBS:-2}
((JOBS >= 1 && JOBS <= 2)) || JOBS=2
NICE=(nice -n 15)
TOOLCHAIN=$HERE/mingw-toolchain.cmake
PATCHES=$HERE/patches
TRIPLE=x86_64-w64-mingw32
HOST_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake

case "$PREFIX" in
    "$(cd "$HERE/../.." && pwd)"/*) echo "deps.sh: the prefix must be outside the repository" >&2; exit 2 ;;
esac

# Debian source package, and the upstream version the Linux build uses (checked on fetching).
declare -A PKG=(
    [zlib]=zlib [qtbase]=qt6-base [qtshadertools]=qt6-shadertools
    [qtdeclarative]=qt6-declarative [openssl]=openssl [abseil]=abseil [protobuf]=protobuf
    [re2]=re2 [c-ares]=c-ares [grpc]=grpc
)
declare -A UPSTREAM=(
    [zlib]='1.2.13' [qtbase]='6.4.2' [qtshadertools]='6.4.2' [qtdeclarative]='6.4.2'
    [openssl]='3.0.' [abseil]='20220623' [protobuf]='3.21.12' [re2]='' [c-ares]=''
    [grpc]='1.51.1'
)
STEPS=(apt-sources toolchain zlib qtbase mingw-runtime openssl abseil protobuf re2 c-ares grpc
       qtshadertools qtdeclarative)

log() { printf '%s\n' "$*"; }

# Runs step NAME (function step_NAME) unless stamped: output to logs/NAME.log, time to steps.log.
run_step() {
    local name=$1 fn=step_${1//-/_} start end rc
    if [[ -e $STAMPS/$name.done ]]; then
        log "== $name: done already ($(cat "$STAMPS/$name.done"))"
        return 0
    fi
    mkdir -p "$STAMPS" "$LOGS"
    start=$(date +%s)
    log "== $name: started $(date -u +%FT%TZ), log $LOGS/$name.log"
    # The caller has errexit off (and not by an || list), so that it holds in here.
    ( set -euo pipefail; "$fn" ) >"$LOGS/$name.log" 2>&1
    rc=$?
    end=$(date +%s)
    if ((rc != 0)); then
        printf '%-15s FAILED   %6ss  %s (exit %s)\n' "$name" $((end - start)) "$(date -u +%FT%TZ)" "$rc" >>"$STEPLOG"
        log "== $name: FAILED after $((end - start))s (exit $rc); the end of $LOGS/$name.log:"
        tail -n 40 "$LOGS/$name.log" | sed 's/^/   /'
        return "$rc"
    fi
    printf '%-15s ok       %6ss  %s\n' "$name" $((end - start)) "$(date -u +%FT%TZ)" >>"$STEPLOG"
    date -u +%FT%TZ >"$STAMPS/$name.done"
    log "== $name: done in $((end - start))s"
}

# --- sources ---------------------------------------------------------------------------------

# Unpacks Debian's source of component $1 (with Debian's patches applied) into $SRC/$1 and applies
# our patches (patches/$1-*.patch). The files are downloaded into $SRC/dl/$1 first; apt-get
# keeps those already there whose checksums match the .dsc, so a source the archive does not
# serve can be put there by hand (the .dsc, which apt checks against the archive's signed index,
# still checks it). Stamped on its own.
fetch_source() {
    local comp=$1 pkg=${PKG[$1]} want=${UPSTREAM[$1]} dir=$SRC/$1 dl=$SRC/dl/$1 p dsc version
    [[ -e $STAMPS/src-$comp.done ]] && return 0
    mkdir -p "$dl"
    if ! (cd "$dl" && apt-get source -q --download-only --only-source "$pkg"); then
        echo "$pkg: apt-get source could not download it; the files the .dsc names can be put" \
             "in $dl by hand, then run this step again" >&2
        ls -l "$dl" >&2
        return 1
    fi
    dsc=$(ls -t "$dl"/*.dsc | head -n 1)
    version=$(sed -n 's/^Version: //p' "$dsc")
    echo "$pkg $version"
    if [[ -n $want && $version != *"$want"* ]]; then
        echo "$pkg: Debian serves $version, the Linux build uses $want" >&2
        return 1
    fi
    rm -rf "$dir" "$dir.tmp"
    dpkg-source -x "$dsc" "$dir.tmp"
    for p in "$PATCHES/$comp"-*.patch; do
        [[ -e $p ]] || continue
        echo "applying $(basename "$p")"
        patch -d "$dir.tmp" -p1 --forward --batch <"$p"
    done
    echo "$version" >"$dir.tmp/.debian-version"
    mv "$dir.tmp" "$dir"
    date -u +%FT%TZ >"$STAMPS/src-$comp.done"
}

# --- helpers ---------------------------------------------------------------------------------

cmake_cross() { # cmake_cross COMPONENT [SOURCE_SUBDIR] -- extra cmake arguments
    local comp=$1 sub=${2:-.}
    shift 2
    mkdir -p "$BUILD/$comp"
    cmake -S "$SRC/$comp/$sub" -B "$BUILD/$comp" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" \
        -DCMAKE_PREFIX_PATH="$PREFIX" \
        "$@"
}

build_install() { # build_install COMPONENT
    "${NICE[@]}" cmake --build "$BUILD/$1" --parallel "$JOBS"
    cmake --install "$BUILD/$1"
}

# --- steps -----------------------------------------------------------------------------------

step_apt_sources() {
    # Debian's source packages, from the same archive as the binary ones. Not the security
    # archive: its source files are not served here (404), while its index would make apt-get
    # source ask for them; the point releases in bookworm-updates carry the same fixes later.
    local f=/etc/apt/sources.list.d/mivo-deb-src.sources
    local want
    want=$(cat <<'EOF'
# Debian's source packages, for the Windows cross build (scripts/windows/deps.sh).
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
)
    if [[ ! -e $f ]] || [[ "$(cat "$f")" != "$want" ]]; then
        printf '%s\n' "$want" >"$f"
    fi
    apt-get update -q
}

step_toolchain() {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
        binutils-mingw-w64-x86-64 wine64 nsis xvfb xauth \
        cmake ninja-build perl python3 dpkg-dev patch \
        qt6-base-dev qt6-base-dev-tools qt6-base-private-dev \
        qt6-declarative-dev qt6-declarative-dev-tools qt6-declarative-private-dev \
        qt6-shadertools-dev qt6-shader-baker \
        protobuf-compiler protobuf-compiler-grpc \
        unicode-data python3-six
    $TRIPLE-g++-posix --version | head -n 1
    /usr/lib/wine/wine64 --version
}

step_sources() {
    local c
    for c in zlib qtbase qtshadertools qtdeclarative openssl abseil protobuf re2 c-ares grpc; do
        fetch_source "$c"
    done
    du -sh "$SRC"/*
}

step_zlib() {
    fetch_source zlib
    # Debian's zlib source leaves out win32/ (its MinGW makefile and the DLL's resource file,
    # which zlib's CMakeLists also needs for MinGW), so the fifteen files are built here:
    # zlib1.dll with its import library libz.dll.a, and libz.a.
    rm -rf "$BUILD/zlib"
    mkdir -p "$BUILD/zlib"
    cd "$BUILD/zlib"
    local f objs=()
    for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast \
             inflate inftrees trees uncompr zutil; do
        "${NICE[@]}" $TRIPLE-gcc-posix -O2 -DNDEBUG -D_LARGEFILE64_SOURCE=1 -I"$SRC/zlib" \
            -c "$SRC/zlib/$f.c" -o "$f.o"
        objs+=("$f.o")
    done
    rm -f libz.a
    $TRIPLE-ar rcs libz.a "${objs[@]}"
    $TRIPLE-gcc-posix -shared -o zlib1.dll "${objs[@]}" -Wl,--out-implib,libz.dll.a \
        -Wl,--enable-auto-image-base -s
    install -d "$PREFIX/bin" "$PREFIX/lib/pkgconfig" "$PREFIX/include"
    install -m 644 zlib1.dll "$PREFIX/bin/"
    install -m 644 libz.a libz.dll.a "$PREFIX/lib/"
    install -m 644 "$SRC/zlib/zlib.h" "$SRC/zlib/zconf.h" "$PREFIX/include/"
    local version
    version=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$SRC/zlib/zlib.h")
    cat >"$PREFIX/lib/pkgconfig/zlib.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library
Version: $version
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
}

# Qt for the target; host tools (moc, rcc, qsb, qmlcachegen, ...) are Debian's own Qt 6.4.2.
QT_HOST=(
    -DQT_HOST_PATH=/usr
    -DQT_HOST_PATH_CMAKE_DIR="$HOST_CMAKE_DIR"
    -DQt6HostInfo_DIR="$HOST_CMAKE_DIR/Qt6HostInfo"
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
    -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF
    -DBUILD_SHARED_LIBS=ON
)

step_qtbase() {
    fetch_source qtbase
    cmake_cross qtbase . "${QT_HOST[@]}" \
        -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
        -DFEATURE_widgets=OFF -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF \
        -DFEATURE_dbus=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
        -DFEATURE_vulkan=OFF -DFEATURE_tabletevent=OFF \
        -DFEATURE_openssl=OFF -DFEATURE_schannel=ON \
        -DFEATURE_system_zlib=ON \
        -DFEATURE_testlib=ON -DFEATURE_network=ON -DFEATURE_gui=ON
    build_install qtbase
}

step_qtshadertools() {
    fetch_source qtshadertools
    cmake_cross qtshadertools . "${QT_HOST[@]}"
    build_install qtshadertools
}

step_qtdeclarative() {
    # Qml, Quick, QuickControls2 with the Basic and Material styles only (Material falls back on
    # Basic), Quick Dialogs (MainScreen's FileDialog) with the Layouts and folderlistmodel its
    # own screens import, and QuickTest for the tests. No QML debugging, no particles.
    fetch_source qtdeclarative
    cmake_cross qtdeclarative . "${QT_HOST[@]}" \
        -DFEATURE_qml_debug=OFF -DFEATURE_qml_profiler=OFF -DFEATURE_qml_preview=OFF \
        -DFEATURE_quick_particles=OFF \
        -DFEATURE_quickcontrols2_fusion=OFF -DFEATURE_quickcontrols2_imagine=OFF \
        -DFEATURE_quickcontrols2_universal=OFF -DFEATURE_quickcontrols2_windows=OFF \
        -DFEATURE_quickcontrols2_macos=OFF -DFEATURE_quickcontrols2_ios=OFF
    build_install qtdeclarative
}

step_mingw_runtime() {
    # The MinGW runtime DLLs that everything built here needs, beside Qt's DLLs.
    local gccdir
    gccdir=$(dirname "$($TRIPLE-g++-posix -print-file-name=libstdc++-6.dll)")
    install -m 644 "$gccdir/libstdc++-6.dll" "$gccdir/libgcc_s_seh-1.dll" \
        "/usr/$TRIPLE/lib/libwinpthread-1.dll" "$PREFIX/bin/"
    ls -l "$PREFIX/bin/"*.dll | head -n 40
}

step_openssl() {
    fetch_source openssl
    rm -rf "$BUILD/openssl"
    cp -a "$SRC/openssl" "$BUILD/openssl"
    cd "$BUILD/openssl"
    CC=$TRIPLE-gcc-posix AR=$TRIPLE-ar RANLIB=$TRIPLE-ranlib RC=$TRIPLE-windres \
        ./Configure mingw64 shared no-tests \
        --prefix="$PREFIX" --libdir=lib --openssldir="$PREFIX/ssl"
    # The libraries only: libcrypto-3-x64.dll and libssl-3-x64.dll with their import libraries.
    "${NICE[@]}" make -j"$JOBS" build_libs
    make install_dev install_runtime_libs
}

step_abseil() {
    fetch_source abseil
    cmake_cross abseil . \
        -DCMAKE_CXX_STANDARD=17 -DABSL_PROPAGATE_CXX_STD=ON \
        -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
        -DBUILD_TESTING=OFF -DABSL_BUILD_TESTING=OFF -DABSL_ENABLE_INSTALL=ON
    build_install abseil
}

step_protobuf() {
    fetch_source protobuf
    # The runtime library only (protoc is Debian's). Without zlib: only its gzip streams use it,
    # and a static libprotobuf then needs nothing more at link time, also when CMake's
    # FindProtobuf (which the program uses) makes the target.
    cmake_cross protobuf . \
        -DBUILD_SHARED_LIBS=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF \
        -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_CONFORMANCE=OFF \
        -Dprotobuf_BUILD_EXAMPLES=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
        -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF \
        -Dprotobuf_MSVC_STATIC_RUNTIME=OFF -Dprotobuf_INSTALL=ON
    build_install protobuf
}

step_re2() {
    fetch_source re2
    # Debian's source leaves out the generated tables; made as Debian's build makes them
    # (REBUILD_TABLES), from the unicode-data package.
    cd "$SRC/re2"
    [[ -s re2/perl_groups.cc ]] || { perl re2/make_perl_groups.pl >re2/perl_groups.cc.tmp \
        && mv re2/perl_groups.cc.tmp re2/perl_groups.cc; }
    local t
    for t in casefold groups; do
        [[ -s re2/unicode_$t.cc ]] && continue
        /usr/bin/python3 re2/make_unicode_$t.py >re2/unicode_$t.cc.tmp
        mv re2/unicode_$t.cc.tmp re2/unicode_$t.cc
    done
    cmake_cross re2 . -DBUILD_SHARED_LIBS=OFF -DRE2_BUILD_TESTING=OFF
    build_install re2
}

step_c_ares() {
    fetch_source c-ares
    cmake_cross c-ares . -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF \
        -DCARES_BUILD_TESTS=OFF -DCARES_INSTALL=ON
    build_install c-ares
}

step_grpc() {
    fetch_source grpc
    # Static libraries, to be linked into the program's Firestore module. No code generators for
    # the target: protoc and grpc_cpp_plugin are Debian's (protobuf-compiler,
    # protobuf-compiler-grpc), the same versions. patches/grpc-01: no second (unsecure) core.
    # STRSAFE_NO_DEPRECATE: MinGW's strsafe.h would otherwise rename the C string functions
    # that gRPC uses after including it; -mbig-obj for its largest objects.
    cmake_cross grpc . \
        -DBUILD_SHARED_LIBS=OFF -DgRPC_INSTALL=ON -DgRPC_BUILD_TESTS=OFF \
        -DgRPC_BUILD_CODEGEN=OFF -DgRPC_BUILD_CSHARP_EXT=OFF \
        -DgRPC_BUILD_GRPC_CPP_PLUGIN=OFF -DgRPC_BUILD_GRPC_CSHARP_PLUGIN=OFF \
        -DgRPC_BUILD_GRPC_NODE_PLUGIN=OFF -DgRPC_BUILD_GRPC_OBJECTIVE_C_PLUGIN=OFF \
        -DgRPC_BUILD_GRPC_PHP_PLUGIN=OFF -DgRPC_BUILD_GRPC_PYTHON_PLUGIN=OFF \
        -DgRPC_BUILD_GRPC_RUBY_PLUGIN=OFF \
        -DgRPC_ABSL_PROVIDER=package -DgRPC_CARES_PROVIDER=package \
        -DgRPC_PROTOBUF_PROVIDER=package -DgRPC_RE2_PROVIDER=package \
        -DgRPC_SSL_PROVIDER=package -DgRPC_ZLIB_PROVIDER=package \
        -DgRPC_PROTOBUF_PACKAGE_TYPE=CONFIG -DgRPC_BENCHMARK_PROVIDER=none \
        -DgRPC_BUILD_UNSECURE=OFF \
        -DCMAKE_CXX_STANDARD=17 \
        -DCMAKE_C_FLAGS="-DSTRSAFE_NO_DEPRECATE -Wa,-mbig-obj" \
        -DCMAKE_CXX_FLAGS="-DSTRSAFE_NO_DEPRECATE -Wa,-mbig-obj"
    build_install grpc
}

# What the prefix holds besides sources, build trees, logs, Wine's prefix and the smoke checks.
installed_size() {
    local d dirs=()
    for d in "$PREFIX"/*; do
        case ${d##*/} in src | build | logs | stamps | wine | smoke) ;; *) dirs+=("$d") ;; esac
    done
    ((${#dirs[@]})) || { echo 0; return; }
    du -sch "${dirs[@]}" | tail -n 1 | cut -f1
}

# --- main ------------------------------------------------------------------------------------

# What each step needs done first; a step whose needs are not all done is left for a later run.
declare -A NEEDS=(
    [toolchain]=apt-sources [zlib]=toolchain [qtbase]=zlib [qtshadertools]=qtbase
    [qtdeclarative]="qtbase qtshadertools" [mingw-runtime]=toolchain [openssl]=toolchain
    [abseil]=toolchain [protobuf]=zlib [re2]=toolchain [c-ares]=toolchain
    [grpc]="zlib openssl abseil protobuf re2 c-ares"
)

main() {
    if [[ ${1:-} == --list ]]; then
        local s
        for s in "${STEPS[@]}"; do
            if [[ -e $STAMPS/$s.done ]]; then echo "$s done"; else echo "$s"; fi
        done
        return 0
    fi
    ((EUID == 0)) || { echo "deps.sh: run as root (apt-get)" >&2; return 2; }
    mkdir -p "$PREFIX" "$SRC" "$BUILD" "$STAMPS" "$LOGS"
    # One run at a time on a prefix.
    exec 9>"$PREFIX/.deps.lock"
    flock -n 9 || { echo "deps.sh: another run is using $PREFIX" >&2; return 2; }
    local wanted=("$@") s n failed=() waiting=() total_start
    ((${#wanted[@]})) || wanted=("${STEPS[@]}")
    for s in "${wanted[@]}"; do
        declare -F "step_${s//-/_}" >/dev/null || { echo "deps.sh: no step $s" >&2; return 2; }
    done
    total_start=$(date +%s)
    for s in "${wanted[@]}"; do
        local missing=()
        for n in ${NEEDS[$s]:-}; do
            [[ -e $STAMPS/$n.done ]] || missing+=("$n")
        done
        if ((${#missing[@]})); then
            log "== $s: waits for ${missing[*]}"
            waiting+=("$s")
            continue
        fi
        # Not in an || list: bash would then ignore errexit inside the step too.
        set +e
        run_step "$s"
        (($? == 0)) || failed+=("$s")
        set -e
    done
    log "== $(($(date +%s) - total_start))s; prefix $PREFIX, $(installed_size) installed"
    ((${#waiting[@]} == 0)) || log "== not done, waiting for another step: ${waiting[*]}"
    ((${#failed[@]} == 0)) || { log "== failed: ${failed[*]}"; return 1; }
}

# One line, read whole before main runs: editing the script during a run is harmless.
main "$@"; exit $?
