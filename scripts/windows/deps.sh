#!/usr/bin/env bash
# Cross-builds the program's Windows (x86_64, MinGW-w64) dependencies inside a Debian 13
# ("trixie") build root: Qt 6.8.2 (qtbase, qtdeclarative) from Debian 13's source tarballs, with
# that root's own Qt 6.8.2 as the host Qt (moc, qsb, qmlcachegen, ...), and zlib, OpenSSL 3.0,
# Abseil, Protobuf, RE2, c-ares and gRPC from Debian 12's source packages, the versions the Linux
# build uses. One compiler, the root's MinGW-w64 g++, builds everything the program links.
#
# Everything goes into a prefix outside the repository, $MIVO_WIN_DEPS (default
# /opt/mivo-win-deps): the build root in root/, the Windows libraries in bin/ lib/ include/ ...,
# sources in src/, build trees in build/, one log per step in logs/ and the steps' times in
# steps.log. The prefix is mounted into the root at its own path, so paths are the same inside
# and out. A step that succeeded leaves a stamp in stamps/ and is not done again; a step that was
# cut off keeps its build tree and goes on where it stopped when started again.
#
#   scripts/windows/deps.sh            all steps not yet done
#   scripts/windows/deps.sh qtbase     only the steps named (still skipped when stamped)
#   scripts/windows/deps.sh --list     the steps, and which are done
#   scripts/windows/deps.sh --unmount  releases the root's mounts (before removing the prefix)
#   rm $MIVO_WIN_DEPS/stamps/NAME.done to have a step done again; after changing a patch in
#   patches/, also rm stamps/src-COMPONENT.done and build/COMPONENT (the source is unpacked anew).
#
# Needs root (apt-get, debootstrap, chroot, mount). Builds run under nice with at most two jobs
# ($MIVO_WIN_JOBS, default 2).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PREFIX=${MIVO_WIN_DEPS:-/opt/mivo-win-deps}
export MIVO_WIN_DEPS=$PREFIX
# shellcheck source=root.sh
source "$HERE/root.sh"
SRC=$PREFIX/src
BUILD=$PREFIX/build
STAMPS=$PREFIX/stamps
LOGS=$PREFIX/logs
STEPLOG=$PREFIX/steps.log
JOBS=${MIVO_WIN_JOBS:-2}
((JOBS >= 1 && JOBS <= 2)) || JOBS=2
NICE=(nice -n 15)
# Inside the root, the scripts are the copy in the prefix (the repository is not mounted there).
SCRIPTS=$PREFIX/scripts
TOOLCHAIN=$SCRIPTS/mingw-toolchain.cmake
PATCHES=$SCRIPTS/patches
TRIPLE=x86_64-w64-mingw32
HOST_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
QT_VERSION=6.8.2

case "$PREFIX" in
    /*) ;;
    *) echo "deps.sh: MIVO_WIN_DEPS must be an absolute path" >&2; exit 2 ;;
esac

# Debian 12 source package, and the upstream version the Linux build uses (checked on fetching).
declare -A PKG=(
    [zlib]=zlib [openssl]=openssl [abseil]=abseil [protobuf]=protobuf
    [re2]=re2 [c-ares]=c-ares [grpc]=grpc
)
declare -A UPSTREAM=(
    [zlib]='1.2.13' [openssl]='3.0.' [abseil]='20220623' [protobuf]='3.21.12' [re2]=''
    [c-ares]='' [grpc]='1.51.1'
)
# Debian 13's Qt source packages; only their upstream tarballs are used.
declare -A QT_PKG=([qtbase]=qt6-base [qtdeclarative]=qt6-declarative)

STEPS=(apt-sources host-tools root sources zlib qtbase mingw-runtime openssl abseil protobuf re2
       c-ares grpc qtdeclarative)
# Steps that run inside the build root; the others run on this machine.
declare -A IN_ROOT=(
    [zlib]=1 [qtbase]=1 [mingw-runtime]=1 [openssl]=1 [abseil]=1 [protobuf]=1 [re2]=1
    [c-ares]=1 [grpc]=1 [qtdeclarative]=1
)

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
    if [[ -n ${IN_ROOT[$name]:-} ]]; then
        ( set -euo pipefail; root_mount; in_root bash "$SCRIPTS/deps.sh" --inside "$name" ) \
            >>"$LOGS/$name.log" 2>&1
    else
        ( set -euo pipefail; "$fn" ) >>"$LOGS/$name.log" 2>&1
    fi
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

# Unpacks Debian 12's source of component $1 (with Debian's patches applied) into $SRC/$1 and
# applies our patches (patches/$1-*.patch). The files are downloaded into $SRC/dl/$1 first;
# apt-get keeps those already there whose checksums match the .dsc. Stamped on its own.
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
    apply_patches "$comp" "$dir.tmp"
    echo "$version" >"$dir.tmp/.debian-version"
    mv "$dir.tmp" "$dir"
    date -u +%FT%TZ >"$STAMPS/src-$comp.done"
}

apply_patches() { # apply_patches COMPONENT DIR
    local p
    for p in "$HERE/patches/$1"-*.patch; do
        [[ -e $p ]] || continue
        echo "applying $(basename "$p")"
        patch -d "$2" -p1 --forward --batch <"$p"
    done
}

# Unpacks the upstream tarball of Debian 13's Qt source package for component $1 into $SRC/$1.
# The tarball's checksum comes from the root's (signed) source index: apt-get source --print-uris
# names it, apt-helper downloads and checks it. Only the tarball: Debian's own packaging (which
# the archive does not always serve for these) is for Linux.
fetch_qt_source() {
    local comp=$1 pkg=${QT_PKG[$1]} dir=$SRC/$1 dl=$SRC/dl/$1 line url file hash
    [[ -e $STAMPS/src-$comp.done ]] && return 0
    mkdir -p "$dl"
    line=$(in_root apt-get source -q --print-uris --only-source "$pkg" | grep "_$QT_VERSION[^ ]*\.orig\.tar\.xz'" | head -n 1)
    [[ -n $line ]] || { echo "$pkg: Debian 13's source index has no $QT_VERSION tarball" >&2; return 1; }
    read -r url file _ hash <<<"$line"
    url=${url//\'/}
    echo "$pkg: $url $hash"
    if [[ ! -s $dl/$file ]]; then
        in_root /usr/lib/apt/apt-helper download-file "$url" "$dl/$file.part" "$hash"
        mv "$dl/$file.part" "$dl/$file"
    fi
    rm -rf "$dir" "$dir.tmp"
    mkdir -p "$dir.tmp"
    tar -xJf "$dl/$file" -C "$dir.tmp" --strip-components=1
    apply_patches "$comp" "$dir.tmp"
    echo "$file" >"$dir.tmp/.debian-version"
    mv "$dir.tmp" "$dir"
    date -u +%FT%TZ >"$STAMPS/src-$comp.done"
}

# --- helpers (inside the root) ---------------------------------------------------------------

# Configures only once: a build cut off goes on from its tree when the step runs again.
cmake_cross() { # cmake_cross COMPONENT [SOURCE_SUBDIR] -- extra cmake arguments
    local comp=$1 sub=${2:-.}
    shift 2
    if [[ -e $BUILD/$comp/build.ninja && -e $BUILD/$comp/.configured ]]; then
        echo "$comp: configured before, building on"
        return 0
    fi
    rm -rf "$BUILD/$comp"
    mkdir -p "$BUILD/$comp"
    cmake -S "$SRC/$comp/$sub" -B "$BUILD/$comp" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" \
        -DCMAKE_PREFIX_PATH="$PREFIX" \
        "$@"
    touch "$BUILD/$comp/.configured"
}

build_install() { # build_install COMPONENT
    "${NICE[@]}" cmake --build "$BUILD/$1" --parallel "$JOBS"
    cmake --install "$BUILD/$1"
}

# --- steps on this machine -------------------------------------------------------------------

step_apt_sources() {
    # Debian 12's source packages, from the same archive as the binary ones, for the gRPC stack.
    # Not the security archive: its source files are not served here (404).
    local f=/etc/apt/sources.list.d/mivo-deb-src.sources
    local want
    want=$(cat <<'EOT'
# Debian's source packages, for the Windows cross build (scripts/windows/deps.sh).
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOT
)
    if [[ ! -e $f ]] || [[ "$(cat "$f")" != "$want" ]]; then
        printf '%s\n' "$want" >"$f"
    fi
    apt-get update -q
}

step_host_tools() {
    # What runs on this machine: debootstrap for the root, Wine to run what it builds, NSIS
    # for the installer, Xvfb and xdotool to drive the program's window, dpkg-dev for sources.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        debootstrap wine64 nsis xvfb xauth xdotool x11-utils imagemagick dpkg-dev patch xz-utils
    /usr/lib/wine/wine64 --version
    makensis -VERSION
}

ROOT_PACKAGES=(
    qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
    qt6-shadertools-dev qt6-shader-baker
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
    binutils-mingw-w64-x86-64
    cmake ninja-build make perl python3 patch xz-utils ca-certificates
    protobuf-compiler protobuf-compiler-grpc unicode-data python3-six
)

step_root() {
    if [[ ! -x $ROOT/usr/bin/apt-get ]]; then
        rm -rf "$ROOT.tmp"
        debootstrap --variant=minbase trixie "$ROOT.tmp" http://deb.debian.org/debian
        mv "$ROOT.tmp" "$ROOT"
    fi
    cat >"$ROOT/etc/apt/sources.list" <<'EOT'
deb http://deb.debian.org/debian trixie main
deb-src http://deb.debian.org/debian trixie main
EOT
    root_mount
    in_root apt-get update -q
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${ROOT_PACKAGES[@]}"
    in_root apt-get clean
    in_root x86_64-w64-mingw32-g++-posix --version | head -n 1
    in_root /usr/lib/qt6/libexec/moc --version
    in_root cmake --version | head -n 1
    in_root protoc --version
    du -shx --exclude="$ROOT$PREFIX" "$ROOT"
}

step_sources() {
    local c
    root_mount
    for c in zlib openssl abseil protobuf re2 c-ares grpc; do
        fetch_source "$c"
    done
    for c in qtbase qtdeclarative; do
        fetch_qt_source "$c"
    done
    du -sh "$SRC"/*
}

# --- steps inside the root -------------------------------------------------------------------

step_zlib() {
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
    cat >"$PREFIX/lib/pkgconfig/zlib.pc" <<EOT
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library
Version: $version
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOT
}

# Qt for the target; host tools (moc, rcc, qsb, qmlcachegen, ...) are the root's Qt 6.8.2.
QT_HOST=(
    -DQT_HOST_PATH=/usr
    -DQT_HOST_PATH_CMAKE_DIR="$HOST_CMAKE_DIR"
    -DQt6HostInfo_DIR="$HOST_CMAKE_DIR/Qt6HostInfo"
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
    -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF
    -DBUILD_SHARED_LIBS=ON
)

step_qtbase() {
    cmake_cross qtbase . "${QT_HOST[@]}" \
        -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
        -DFEATURE_widgets=OFF -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF \
        -DFEATURE_dbus=OFF -DFEATURE_concurrent=OFF \
        -DFEATURE_vulkan=OFF -DFEATURE_tabletevent=OFF \
        -DFEATURE_openssl=OFF -DFEATURE_schannel=ON \
        -DFEATURE_system_zlib=ON \
        -DFEATURE_testlib=ON -DFEATURE_network=ON -DFEATURE_gui=ON
    build_install qtbase
}

step_qtdeclarative() {
    # Qml, Quick, QuickControls2 with the Basic and Material styles only (Material falls back on
    # Basic), Quick Dialogs (the main screen's FileDialog) with the Layouts and folderlistmodel
    # its own screens import, and QuickTest for the tests. No QML debugging, no particles. Qt's
    # own toolchain file for the prefix chains to ours.
    cmake_cross qtdeclarative . "${QT_HOST[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$PREFIX/lib/cmake/Qt6/qt.toolchain.cmake" \
        -DFEATURE_qml_debug=OFF -DFEATURE_qml_profiler=OFF -DFEATURE_qml_preview=OFF \
        -DFEATURE_quick_particles=OFF \
        -DFEATURE_quickcontrols2_fusion=OFF -DFEATURE_quickcontrols2_imagine=OFF \
        -DFEATURE_quickcontrols2_universal=OFF -DFEATURE_quickcontrols2_windows=OFF \
        -DFEATURE_quickcontrols2_fluentwinui3=OFF \
        -DFEATURE_quickcontrols2_macos=OFF -DFEATURE_quickcontrols2_ios=OFF
    build_install qtdeclarative
}

step_mingw_runtime() {
    # The MinGW runtime DLLs that everything built here needs, beside Qt's DLLs.
    local gccdir
    gccdir=$(dirname "$($TRIPLE-g++-posix -print-file-name=libstdc++-6.dll)")
    install -d "$PREFIX/bin"
    install -m 644 "$gccdir/libstdc++-6.dll" "$gccdir/libgcc_s_seh-1.dll" \
        "/usr/$TRIPLE/lib/libwinpthread-1.dll" "$PREFIX/bin/"
    ls -l "$PREFIX/bin/"*.dll | head -n 40
}

step_openssl() {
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

# GCC 13 and later no longer include <cstdint> through other standard headers; Debian 12's
# sources of the gRPC stack were written before that.
CSTDINT_FLAGS="-include cstdint"

step_abseil() {
    cmake_cross abseil . \
        -DCMAKE_CXX_STANDARD=17 -DABSL_PROPAGATE_CXX_STD=ON \
        -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
        -DBUILD_TESTING=OFF -DABSL_BUILD_TESTING=OFF -DABSL_ENABLE_INSTALL=ON \
        -DCMAKE_CXX_FLAGS="$CSTDINT_FLAGS"
    build_install abseil
}

step_protobuf() {
    # The runtime library only (protoc is the root's, the same version). Without zlib: only its
    # gzip streams use it, and a static libprotobuf then needs nothing more at link time, also
    # when CMake's FindProtobuf (which the program uses) makes the target.
    cmake_cross protobuf . \
        -DBUILD_SHARED_LIBS=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF \
        -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_CONFORMANCE=OFF \
        -Dprotobuf_BUILD_EXAMPLES=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
        -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF \
        -Dprotobuf_MSVC_STATIC_RUNTIME=OFF -Dprotobuf_INSTALL=ON \
        -DCMAKE_CXX_FLAGS="$CSTDINT_FLAGS"
    build_install protobuf
}

step_re2() {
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
    cmake_cross re2 . -DBUILD_SHARED_LIBS=OFF -DRE2_BUILD_TESTING=OFF \
        -DCMAKE_CXX_FLAGS="$CSTDINT_FLAGS"
    build_install re2
}

step_c_ares() {
    cmake_cross c-ares . -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF \
        -DCARES_BUILD_TESTS=OFF -DCARES_INSTALL=ON
    build_install c-ares
}

step_grpc() {
    # Static libraries, to be linked into the program's Firestore module. No code generators for
    # the target: protoc and grpc_cpp_plugin are the root's. patches/grpc-01: no second
    # (unsecure) core. STRSAFE_NO_DEPRECATE: MinGW's strsafe.h would otherwise rename the C
    # string functions that gRPC uses after including it; -mbig-obj for its largest objects.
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
        -DCMAKE_CXX_FLAGS="-DSTRSAFE_NO_DEPRECATE -Wa,-mbig-obj $CSTDINT_FLAGS"
    build_install grpc
}

# What the prefix holds besides the root, sources, build trees, logs, Wine's prefix and the
# smoke checks.
installed_size() {
    local d dirs=()
    for d in "$PREFIX"/*; do
        case ${d##*/} in root | root.tmp | src | build | logs | stamps | wine | smoke | scripts) ;;
            *) dirs+=("$d") ;; esac
    done
    ((${#dirs[@]})) || { echo 0; return; }
    du -sch "${dirs[@]}" | tail -n 1 | cut -f1
}

# --- main ------------------------------------------------------------------------------------

# What each step needs done first; a step whose needs are not all done is left for a later run.
declare -A NEEDS=(
    [host-tools]=apt-sources [root]=host-tools [sources]="apt-sources root"
    [zlib]=sources [qtbase]=zlib [qtdeclarative]=qtbase [mingw-runtime]=root
    [openssl]=sources [abseil]=sources [protobuf]=zlib [re2]=sources [c-ares]=sources
    [grpc]="zlib openssl abseil protobuf re2 c-ares"
)

main() {
    case ${1:-} in
        --list)
            local s
            for s in "${STEPS[@]}"; do
                if [[ -e $STAMPS/$s.done ]]; then echo "$s done"; else echo "$s"; fi
            done
            return 0 ;;
        --inside)
            # One step, inside the root (run_step calls it so).
            cd /
            "step_${2//-/_}"
            return ;;
        --unmount)
            root_unmount
            return ;;
    esac
    ((EUID == 0)) || { echo "deps.sh: run as root (apt-get, debootstrap, chroot)" >&2; return 2; }
    case "$PREFIX" in
        "$(cd "$HERE/../.." && pwd)"/*)
            echo "deps.sh: the prefix must be outside the repository" >&2; return 2 ;;
    esac
    mkdir -p "$PREFIX" "$SRC" "$BUILD" "$STAMPS" "$LOGS"
    # One run at a time on a prefix.
    exec 9>"$PREFIX/.deps.lock"
    flock -n 9 || { echo "deps.sh: another run is using $PREFIX" >&2; return 2; }
    # The root runs the copy of these scripts in the prefix.
    rm -rf "$SCRIPTS.tmp"
    cp -a "$HERE" "$SCRIPTS.tmp"
    rm -rf "$SCRIPTS"
    mv "$SCRIPTS.tmp" "$SCRIPTS"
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
