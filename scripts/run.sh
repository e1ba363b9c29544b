#!/usr/bin/env bash
# Sets the machine up, builds the program and runs it against the local cloud with demo data: an
# operator account (printed below) and a few dozen timing records in session 1, written by the
# timing-service simulator (tools/seed-demo.mjs), which then keeps adding one every second or two.
# Closing the window stops the local cloud (and the Xvfb this script started, if any).
#
#   bash scripts/run.sh
#
# Environment: MIVO_BUILD_DIR (default: build), MIVO_JOBS (parallel build jobs, default: all
# cores), MIVO_DEMO_COUNT (records written at the start, default 36), MIVO_DEMO_LIVE_SECONDS
# (pause between the records added live: seconds or a range, default 1-2; 0 adds none).
set -euo pipefail
cd "$(dirname "$0")/.."

# Second half, run by tools/localcloud.mjs with the emulator variables set: seed, then the program.
if [ "${1:-}" = "--inside-local-cloud" ]; then
  program=$2
  added_log=$3
  node tools/seed-demo.mjs --session 1 --count "${MIVO_DEMO_COUNT:-36}"
  seeder=
  cleanup_inside() { if [ -n "$seeder" ]; then kill "$seeder" 2>/dev/null || true; wait "$seeder" 2>/dev/null || true; fi; }
  trap cleanup_inside EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  period=${MIVO_DEMO_LIVE_SECONDS:-1-2}
  if [ "$period" != 0 ]; then
    node tools/seed-demo.mjs --session 1 --count 0 --live "$period" >"$added_log" 2>&1 &
    seeder=$!
    echo "run: the timing service adds a record to session 1 every $period s (each one is listed in $added_log)"
  fi
  cat <<EOF
run: ----------------------------------------------------------------------------------------
run: In the window: sign in as demo@mivo.test with the password mivo-demo, type session 1, "Next"
run: ("No" keeps the records when asked whether to clear it), then "Start" to open the relay.
run: Watch the relay, as the timing application sees it, in another terminal:
run:     node $PWD/tools/relay-client.mjs
run: Each line is one time: arrival here, then "TN", bib, sequence number, channel, time of day
run: (hh:mm:ss with five decimals) and day count, ending in TAB CR LF (shown as \t\r\n).
run: ----------------------------------------------------------------------------------------
EOF
  echo "run: starting $program (FIRESTORE_EMULATOR_HOST=$FIRESTORE_EMULATOR_HOST FIREBASE_AUTH_EMULATOR_HOST=$FIREBASE_AUTH_EMULATOR_HOST)"
  status=0
  "$program" || status=$?
  exit "$status"
fi

bash scripts/build.sh --target mivo
build_dir=${MIVO_BUILD_DIR:-build}
program=$(realpath "$build_dir/src/mivo-server-interface")

xvfb_pid=
runtime_dir=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  if [ -n "$runtime_dir" ]; then rm -rf "$runtime_dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  runtime_dir=$(mktemp -d -t mivo-runtime-XXXXXX)
  chmod 0700 "$runtime_dir"
  export XDG_RUNTIME_DIR=$runtime_dir
fi
export MESA_SHADER_CACHE_DISABLE=true

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  source scripts/lib/xvfb.sh
  start_xvfb || { echo "run: Xvfb did not start" >&2; exit 1; }
  echo "run: no DISPLAY here, so the window opens on a virtual screen: started Xvfb on $DISPLAY"
  echo "run: look at it with: import -window root -display $DISPLAY screen.png; stop with Ctrl-C"
fi

status=0
node tools/localcloud.mjs -- bash scripts/run.sh --inside-local-cloud "$program" \
  "$(realpath "$build_dir")/demo-records.log" || status=$?
exit "$status"
