#!/usr/bin/env bash
# Makes the Windows installer, MivoServerInterface-<version>-setup.exe, with NSIS: the program
# and its Firestore module as scripts/windows/build.sh built them, the Qt DLLs, plugins and QML
# modules they load, the MinGW runtime and OpenSSL/zlib DLLs they need; a Start-menu entry and
# an uninstaller (Add or Remove Programs). Installs per machine in Program Files.
#
#   bash scripts/windows/package.sh          (after scripts/windows/build.sh)
#   wine build-windows/MivoServerInterface-1.3.0-setup.exe /S       installs silently
#
# What it holds is found, not listed: QML imports by qmlimportscanner over the program's QML,
# DLLs by following every executable's and plugin's imports (objdump) through the prefix.
# Environment: MIVO_WIN_DEPS (default /opt/mivo-win-deps), MIVO_WIN_BUILD_DIR (default
# build-windows).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
# shellcheck source=root.sh
source scripts/windows/root.sh
deps=$MIVO_WIN_DEPS
build_dir=$(win_build_dir "$repo")
exe=$build_dir/src/mivo-server-interface.exe
[[ -f $exe ]] || { echo "package.sh: no $exe: run scripts/windows/build.sh first" >&2; exit 2; }
version=$(sed -n 's/^project(MivoServerInterface VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "package.sh: no version in CMakeLists.txt" >&2; exit 2; }

stage=$build_dir/package/stage
rm -rf "$build_dir/package"
mkdir -p "$stage"

# The program and its module, as installed.
root_mount
root_bind_repo "$repo"
in_root cmake --install "$build_dir" --prefix "$stage/install"
cp "$stage/install/bin/"*.exe "$stage/install/bin/"*.dll "$stage/"
[[ -f $stage/mivo-firestore.dll ]] || { echo "package.sh: the Firestore module was not installed" >&2; exit 1; }
mkdir -p "$stage/doc"
cp -r "$stage/install/share/doc/." "$stage/doc/" 2>/dev/null || true
rm -rf "$stage/install"

# Plugins the program loads by name: the platform, TLS through Schannel, and what Qt Quick
# needs to draw (none beyond these: no images but PNG, which Qt Gui reads itself).
for p in platforms/qwindows.dll tls/qschannelbackend.dll tls/qcertonlybackend.dll; do
    [[ -f $deps/plugins/$p ]] || { echo "package.sh: $deps/plugins/$p is missing" >&2; exit 1; }
    install -D -m 644 "$deps/plugins/$p" "$stage/plugins/$p"
done
printf '[Paths]\nPlugins = plugins\nQmlImports = qml\n' >"$stage/qt.conf"

# QML modules the program's QML imports, whole (with their own imports).
in_root /usr/lib/qt6/libexec/qmlimportscanner -rootPath "$repo/src/app/qml" \
    -importPath "$deps/qml" >"$build_dir/package/imports.json"
python3 - "$build_dir/package/imports.json" "$deps/qml" "$stage/qml" <<'PY'
import json, os, shutil, sys
imports, source, target = sys.argv[1], sys.argv[2], sys.argv[3]
paths = set()
for entry in json.load(open(imports)):
    path = entry.get("path")
    if entry.get("type") == "module" and path and path.startswith(source):
        paths.add(os.path.relpath(path, source))
for rel in sorted(paths):
    # A module's folder holds its submodules' folders too; those come when imported.
    src, dst = os.path.join(source, rel), os.path.join(target, rel)
    os.makedirs(dst, exist_ok=True)
    for name in os.listdir(src):
        if os.path.isfile(os.path.join(src, name)) and not name.endswith((".a", ".prl")):
            shutil.copy2(os.path.join(src, name), dst)
    print("qml module", rel)
PY

# Every DLL that anything staged imports and the prefix holds, followed to the end. System
# DLLs (KERNEL32, WS2_32, ...) are not in the prefix and stay Windows' own.
declare -A have=()
queue=()
while IFS= read -r -d '' f; do queue+=("$f"); done < <(find "$stage" -iname '*.exe' -print0 -o -iname '*.dll' -print0)
for f in "${queue[@]}"; do have[$(basename "${f,,}")]=1; done
while ((${#queue[@]})); do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r dll; do
        key=${dll,,}
        [[ -n ${have[$key]:-} ]] && continue
        have[$key]=1
        found=$(find "$deps/bin" -maxdepth 1 -iname "$dll" -print -quit)
        [[ -n $found ]] || continue
        cp "$found" "$stage/"
        queue+=("$stage/$(basename "$found")")
    done < <(in_root x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p')
done
echo "package.sh: staged $(find "$stage" -type f | wc -l) files, $(du -sh "$stage" | cut -f1)"

# The installer.
setup=$build_dir/MivoServerInterface-$version-setup.exe
nsi=$build_dir/package/installer.nsi
sed -e "s|@VERSION@|$version|g" -e "s|@STAGE@|$stage|g" \
    -e "s|@OUTFILE@|$setup|g" scripts/windows/installer.nsi.in >"$nsi"
makensis -V2 -INPUTCHARSET UTF8 "$nsi"
ls -l "$setup"
