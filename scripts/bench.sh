#!/usr/bin/env bash
# Builds and runs every benchmark, then rewrites bench/RESULTS.md with the figures and the
# machine they came from. Takes about 10 minutes on a 2-core machine once built.
#
#   bash scripts/bench.sh
#
# Environment: MIVO_BUILD_DIR (default: build), MIVO_JOBS (parallel build jobs, default: all
# cores), MIVO_BENCH_KEEP (a directory to keep the raw results in; default: a temporary one).
# The benchmarks that need the local cloud start it themselves (tests/support's LocalCloud);
# the start-up benchmark also runs under Xvfb, which this script starts when there is no DISPLAY.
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

targets=(bench_tokenbox bench_startup bench_relay bench_scale bench_e2e bench_outputbox bench_renewal)
bash scripts/build.sh --target "${targets[@]}"
build_dir=${MIVO_BUILD_DIR:-build}
bin="$build_dir/bench"
# The follow stream's own benchmark is reported too, when it builds.
follow_built=1
cmake --build "$build_dir" --parallel "${MIVO_JOBS:-$(nproc)}" --target bench_follow || follow_built=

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
  start_xvfb || echo "bench: Xvfb did not start; start-up runs offscreen only"
fi

load() { cut -d' ' -f1-3 /proc/loadavg; }
load_before=$(load)

# Each step: name, then the command. A failing step is noted and the others still run.
steps_json="["
step() {
  local name=$1; shift
  local t0 code=0
  t0=$(date +%s)
  echo "bench: $name: $*"
  "$@" || code=$?
  local secs=$(( $(date +%s) - t0 ))
  echo "bench: $name: exit code $code after $secs s"
  [ "$steps_json" = "[" ] || steps_json+=","
  steps_json+="{\"name\":\"$name\",\"code\":$code,\"seconds\":$secs}"
}

step tokenbox "$bin/bench_tokenbox" --benchmark_out="$results/tokenbox.json" --benchmark_out_format=json
step relay "$bin/bench_relay" --records 100000 --live 1000 --json "$results/relay.json"
step scale "$bin/bench_scale" --sizes 1000,10000,100000 --repeat 3 --json "$results/scale.json"
step e2e "$bin/bench_e2e" --records 300 --interval 20 --json "$results/e2e.json"
# Start-up with Mesa's shader cache on, in a directory of this run (a user's machine has its
# cache warm; the run that warms it is not counted).
step startup env -u MESA_SHADER_CACHE_DISABLE MESA_SHADER_CACHE_DIR="$runtime_dir/mesa" \
  "$bin/bench_startup" --runs 10 --json "$results/startup.json"
step outputbox env QT_QPA_PLATFORM=offscreen "$bin/bench_outputbox" --lines 100000 --budget 200 --json "$results/outputbox.json"
step renewal "$bin/bench_renewal" --records 10000 --renewals 5 --json "$results/renewal.json"
follow() { "$bin/bench_follow" 10000 20000 > "$results/follow.txt"; cat "$results/follow.txt"; }
if [ -n "$follow_built" ]; then step follow follow; fi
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
node bench/report.mjs "$results" bench/RESULTS.md
echo "bench: done in $(( $(date +%s) - started )) s; results in bench/RESULTS.md"
