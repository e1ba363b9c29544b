#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run the program.
# Idempotent and unattended: safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

EMULATOR=/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud_firestore_emulator

die() { echo "setup: $*" >&2; exit 1; }

DEB_PACKAGES=(
  build-essential cmake ninja-build pkg-config git clang clang-format
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-declarative-private-dev
  libqt6opengl6-dev qt6-qpa-plugins libgl-dev
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-dialogs
  qml6-module-qttest qml6-module-qtcore qml6-module-qt-labs-platform
  qml6-module-qt-labs-folderlistmodel
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  zlib1g-dev
  xvfb xauth libgl1-mesa-dri mesa-utils x11-utils imagemagick
  curl ca-certificates fonts-dejavu-core
)

# Node.js 20 comes with this kind of machine (firebase-tools needs 20 or later; Debian 12's own
# nodejs is 18, so it cannot stand in).
command -v node >/dev/null || die "Node.js 20 or later is missing (it comes with this kind of machine; firebase-tools needs it)."
command -v npm >/dev/null || die "npm is missing (it comes with Node.js 20 on this kind of machine)."
node_major=$(node -p 'process.versions.node.split(".")[0]')
[ "$node_major" -ge 20 ] || die "Node.js $(node --version) is too old; the Auth emulator (firebase-tools) needs 20 or later."

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

command -v java >/dev/null || die "Java is missing; the Firestore emulator needs Java 17 (preinstalled on this kind of machine)."
[ -x "$EMULATOR" ] || die "the Cloud Firestore emulator is missing at $EMULATOR (package google-cloud-cli-firestore-emulator, preinstalled on this kind of machine; it is not in the reachable package sources)."

# The Auth emulator and the independent test-data writer, pinned by package-lock.json.
# node_modules/.mivo-lock is the lock file of the last install that went through.
if [ ! -f node_modules/.package-lock.json ] || ! cmp -s package-lock.json node_modules/.mivo-lock; then
  echo "setup: installing npm packages (first time takes a few minutes)"
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.mivo-lock
fi
echo "setup: done"
