#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer in
# ./build-asan (or $ASAN_BUILD_DIR) and runs the whole test suite there: the
# unit tests and the integration tests, whose daemon is sanitized too.
#
# The lock holder, a task that shares the daemon's memory on a stack of its
# own, runs sanitized as well: the sanitizer runtime takes it for the
# daemon's main thread, which is harmless as long as the holder calls no
# function whose interceptor works on "the current thread's stack" (vfork
# does, and faults there); the holder starts no process at all, and the
# daemon starts its programs with clone on a stack of its own.
set -eu
cd "$(dirname "$0")/.."
. tests/system/lib.sh
build=${ASAN_BUILD_DIR:-build-asan}
ensure_deps g++ cmake make libgtest-dev
cmake -S . -B "$build" -DDMT_SANITIZE=ON -DDMT_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
# Every sanitized process, the daemons run by the tests and a holder task
# included, writes its reports into files below $reports; a report there
# fails the run even when the process that wrote it was not watched by a
# test (a holder that dies leaves the daemon running).
reports="$PWD/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}:log_path=$reports/asan \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}:log_path=$reports/ubsan \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports:"
  for report in "$reports"/*; do
    echo "== $report"
    cat "$report"
  done
  exit 1
fi
exit "$status"
