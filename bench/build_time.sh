#!/usr/bin/env bash
# Build-time figures beside their aims, each from a fresh clone of this repository with the compiler cache off:
#   1. tools/example.sh on 8 cores (module built, first figure printed)      aim <= 150 s
#   2. .ci/run on 2 cores, tests included                                   aim <= 900 s
#   3. the slowest compile unit of the 2-core build (one job per core)      aim <= 20 s
# Usage: bash bench/build_time.sh [scratch dir, default /tmp/marivel-build-time]. Not part of CI (about 15 minutes).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
scratch=${1:-/tmp/marivel-build-time}
rm -rf "$scratch" && mkdir -p "$scratch"

# Runs a command in a directory with its output to a log; prints the seconds it took.
seconds() {
  local dir=$1 log=$2 s e
  shift 2
  s=$(date +%s.%N)
  (cd "$dir" && "$@") >"$log" 2>&1
  e=$(date +%s.%N)
  python3 -c "print(f'{$e - $s:.0f}')"
}

git clone -q "$repo" "$scratch/example"
example=$(seconds "$scratch/example" "$scratch/example.log" env CCACHE_DISABLE=1 taskset -c 0-7 bash tools/example.sh)
git clone -q "$repo" "$scratch/ci"
ci=$(seconds "$scratch/ci" "$scratch/ci.log" env CCACHE_DISABLE=1 taskset -c 0,1 bash .ci/run)
slowest=$(awk 'NR>1 && $4 ~ /\.o$/ {t=($2-$1)/1000; if (t>m) {m=t; n=$4}} END {printf "%.1f %s", m, n}' \
          "$scratch/ci/build/all/.ninja_log")
echo "example (8 cores):          ${example} s   aim <= 150 s"
echo ".ci/run (2 cores):          ${ci} s   aim <= 900 s"
echo "slowest unit (one core):    ${slowest}   aim <= 20 s"
