#!/usr/bin/env bash
# Builds and runs every benchmark, then rewrites bench/RESULTS.md with the figures and the
# machine they came from. Takes about 10 minutes on a 2-core machine once built. A benchmark that
# does not build or fails is reported as failed, with its reason, in every target it judges; the
# script then exits non-zero, after writing the report.
#
#   bash scripts/bench.sh
#
# Environment: MIVO_BUILD_DIR (default: build), MIVO_JOBS (parallel build jobs, default: all
# cores), MIVO_BENCH_KEEP (a directory to keep the raw results in; default: a temporary one).
# The benchmarks that need the local cloud start it themselves (tests/support's LocalCloud);
# the start-up and quiet-screen benchmarks also run under Xvfb, which this script starts when there
# is no DISPLAY.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

# Google Benchmark is the one package the benchmarks need beyond the build's.
if ! dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "bench: installing libbenchmark-dev"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends libbenchmark-dev
fi

targets=(bench_tokenbox bench_startup bench_relay bench_scale bench_deletions bench_e2e bench_outputbox bench_idle bench_renewal bench_follow)
build_dir=${MIVO_BUILD_DIR:-build}
bin="$build_dir/bench"
# Everything at once; when that fails, each on its own, so that one that does not build costs
# only its own steps.
declare -A built=()
if bash scripts/build.sh --target "${targets[@]}"; then
  for t in "${targets[@]}"; do built[$t]=1; done
else
  for t in "${targets[@]}"; do
    cmake --build "$build_dir" --parallel "${MIVO_JOBS:-$(nproc)}" --target "$t" && built[$t]=1 || true
  done
fi

results=${MIVO_BENCH_KEEP:-}
xvfb_pid=
runtime_dir=$(mktemp -d -t mivo-runtime-XXXXXX)
chmod 0700 "$runtime_dir"
if [ -z "$results" ]; then results=$(mktemp -d -t mivo-bench-XXXXXX); own_results=1; else own_results=; fi
mkdir -p "$results"
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$runtime_dir"
  if [ -n "$own_results" ]; then rm -rf "$results"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export XDG_RUNTIME_DIR=$runtime_dir
export MESA_SHADER_CACHE_DISABLE=true
# The modules' debug lines (one per connection or listen) stay out of the output.
export QT_LOGGING_RULES="mivo.*.debug=false"

if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  source scripts/lib/xvfb.sh
  start_xvfb || echo "bench: Xvfb did not start; start-up's X11 runs will fail (no display)"
fi

load() { cut -d' ' -f1-3 /proc/loadavg; }
load_before=$(load)

# Each step: name, the benchmark program it needs, then the command. A failing step is noted
# (its exit code, or why it could not run) and the others still run.
steps_json="["
step() {
  local name=$1 program=$2; shift 2
  local t0 code=0 reason=
  t0=$(date +%s)
  if [ -z "${built[$program]:-}" ]; then
    code=127
    reason="$program did not build"
  else
    echo "bench: $name: $*"
    "$@" || code=$?
  fi
  local secs=$(( $(date +%s) - t0 ))
  echo "bench: $name: exit code $code after $secs s${reason:+ ($reason)}"
  [ "$steps_json" = "[" ] || steps_json+=","
  steps_json+="{\"name\":\"$name\",\"code\":$code,\"seconds\":$secs${reason:+,\"reason\":\"$reason\"}}"
}

step tokenbox bench_tokenbox "$bin/bench_tokenbox" --benchmark_out="$results/tokenbox.json" --benchmark_out_format=json
step relay bench_relay "$bin/bench_relay" --records 100000 --live 1000 --json "$results/relay.json"
step scale bench_scale "$bin/bench_scale" --sizes 1000,10000,100000,1000000 --repeat 3 --json "$results/scale.json"
step deletions bench_deletions "$bin/bench_deletions" --records 50000 --json "$results/deletions.json"
step e2e bench_e2e "$bin/bench_e2e" --records 300 --interval 20 --json "$results/e2e.json"
# Start-up with Mesa's shader cache on, in a directory of this run (a user's machine has its
# cache warm; the run that warms it is not counted).
step startup bench_startup env -u MESA_SHADER_CACHE_DISABLE MESA_SHADER_CACHE_DIR="$runtime_dir/mesa" \
  "$bin/bench_startup" --runs 10 --json "$results/startup.json"
step outputbox bench_outputbox env QT_QPA_PLATFORM=offscreen "$bin/bench_outputbox" --lines 100000 --budget 200 --json "$results/outputbox.json"
# The quiet main screen on X11: its CPU and frames while nothing happens, and frames per line.
step idle bench_idle "$bin/bench_idle" --sizes 0,2000,100000 --quiet 10 --json "$results/idle.json"
step renewal bench_renewal "$bin/bench_renewal" --records 10000 --renewals 5 --json "$results/renewal.json"
follow() { "$bin/bench_follow" 10000 20000 > "$results/follow.txt"; cat "$results/follow.txt"; }
step follow bench_follow follow
steps_json+="]"
echo "$steps_json" > "$results/steps.json"

# The machine, for the report.
version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "?"; }
json_string() { node -e 'process.stdout.write(JSON.stringify(process.argv[1]))' "$1"; }
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
mem=$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
build_type=$(grep -m1 '^CMAKE_BUILD_TYPE:' "$build_dir/CMakeCache.txt" | cut -d= -f2)
compiler=$(c++ --version | head -n1)
node_firestore=$(node -p 'require("./node_modules/@google-cloud/firestore/package.json").version' 2>/dev/null || echo "?")
cat > "$results/machine.json" <<EOF
{
  "date": $(json_string "$(date -u '+%Y-%m-%d %H:%M UTC')"),
  "cpu": $(json_string "$cpu"),
  "nproc": $(nproc),
  "memory": $(json_string "$mem"),
  "loadBefore": $(json_string "$load_before"),
  "loadAfter": $(json_string "$(load)"),
  "system": $(json_string "$(. /etc/os-release && echo "$PRETTY_NAME"), kernel $(uname -r)"),
  "buildType": $(json_string "$build_type"),
  "compiler": $(json_string "$compiler"),
  "qt": $(json_string "$(version qt6-base-dev)"),
  "grpc": $(json_string "$(version libgrpc++-dev)"),
  "protobuf": $(json_string "$(version libprotobuf-dev)"),
  "node": $(json_string "$(node --version)"),
  "nodeFirestore": $(json_string "$node_firestore"),
  "emulator": $(json_string "$(version google-cloud-cli-firestore-emulator)"),
  "seconds": $(( $(date +%s) - started ))
}
EOF
cp bench/NOTES.md "$results/NOTES.md" 2>/dev/null || true
status=0
node bench/report.mjs "$results" bench/RESULTS.md || status=$?
echo "bench: done in $(( $(date +%s) - started )) s; results in bench/RESULTS.md"
if [ "$status" -ne 0 ]; then echo "bench: a step failed (see the Targets table)" >&2; fi
exit "$status"
