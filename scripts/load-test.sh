#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# The whole suite on a loaded machine: ROUNDS rounds (10 unless given), each
# running the plain suite and the sanitizer suite side by side (ctest -j2
# each) while a scratch build of the project runs in a loop. Builds both
# suites first (scripts/test.sh, scripts/sanitize.sh). Fails on the first
# round that fails, naming the logs in build-load/.
set -eu
cd "$(dirname "$0")/.."
rounds=${1:-10}
sh scripts/test.sh >/dev/null
sh scripts/sanitize.sh >/dev/null
logs=build-load
mkdir -p "$logs"
rm -f "$logs/stop"
(while [ ! -e "$logs/stop" ]; do
   rm -rf "$logs/scratch"
   cmake -S . -B "$logs/scratch" >/dev/null 2>&1 && cmake --build "$logs/scratch" -j2 >/dev/null 2>&1 || true
 done) &
builder=$!
trap 'touch "$logs/stop"; wait "$builder" 2>/dev/null || true' EXIT
reports="$PWD/build-asan/sanitizer-reports"
i=1
while [ "$i" -le "$rounds" ]; do
  start=$(date +%s)
  ctest --test-dir build -j2 --output-on-failure >"$logs/plain-$i.log" 2>&1 &
  plain=$!
  rm -rf "$reports"
  mkdir -p "$reports"
  asan=0
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:log_path=$reports/asan \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan \
    ctest --test-dir build-asan -j2 --output-on-failure >"$logs/asan-$i.log" 2>&1 || asan=$?
  status=0
  wait "$plain" || status=$?
  found=$(ls -A "$reports" | wc -l)
  echo "round $i: plain $status, sanitizer $asan, sanitizer reports $found," \
       "load $(cut -d' ' -f1-3 /proc/loadavg), $(($(date +%s) - start)) s"
  if [ "$status" -ne 0 ] || [ "$asan" -ne 0 ] || [ "$found" -ne 0 ]; then
    echo "load-test: round $i failed: $logs/plain-$i.log, $logs/asan-$i.log"
    exit 1
  fi
  i=$((i + 1))
done
echo "load-test: $rounds rounds passed"
