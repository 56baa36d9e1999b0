#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the cross-built test programs of a Windows build directory under
# wine, two at a time. A program passes only if it exits with 0 and
# GoogleTest printed its closing "[  PASSED  ]" line without any
# "[  FAILED  ]" line, so a crash fails the run even where wine's exit code
# would not show it.
# Usage: scripts/run-windows-tests.sh [build-dir]   (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
source scripts/wine-env.sh "$build"

run_one() {
  local exe=$1 log=$2/$(basename "$1" .exe).log start rc=0
  start=$(date +%s)
  (cd "$(dirname "$exe")" && "$TAVRIX_WINE" "./$(basename "$exe")") > "$log" 2>&1 || rc=$?
  local verdict=passed
  if [ "$rc" -ne 0 ] || ! grep -q '^\[  PASSED  \] ' "$log" || grep -q '^\[  FAILED  \] ' "$log"; then
    verdict="FAILED (exit code $rc)"
  fi
  echo "$(basename "$exe"): $(grep -m1 -o '^\[  PASSED  \] [0-9]* tests\?' "$log" | sed 's/.*\] //') $verdict in $(( $(date +%s) - start )) s"
  if [ "$verdict" != passed ]; then tail -n 60 "$log"; return 1; fi
}
export -f run_one
mkdir -p "$build/wine-logs"
ls "$build"/*_test.exe | xargs -P 2 -I{} bash -c 'run_one "$0" "$1"' {} "$build/wine-logs"
