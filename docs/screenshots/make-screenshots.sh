#!/usr/bin/env bash
# Makes the pictures of the screens in this folder: the real program against the local cloud,
# driven through login, session selection, the clearing question and the main screen with the
# relay started and a client connected, under Xvfb with the OpenGL renderer (the offscreen
# platform draws the Material style without its bars and buttons).
#
#   docs/screenshots/make-screenshots.sh [BUILD_DIRECTORY]     (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}

export QT_QPA_PLATFORM=xcb QSG_RHI_BACKEND=opengl MESA_SHADER_CACHE_DISABLE=true
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
fi

ninja -C "$build" mivo_screenshots
xvfb-run -a -s "-screen 0 1024x768x24" "$build/tests/app/mivo_screenshots" "$here"
