#!/bin/sh
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer in
# ./build-asan (or $ASAN_BUILD_DIR) and runs the whole test suite there: the
# unit tests and the integration tests, whose daemon is sanitized too. Tests
# that start the lock holder are skipped in this build (see support/sandbox.h
# for why); the plain build of scripts/test.sh runs them.
set -eu
cd "$(dirname "$0")/.."
build=${ASAN_BUILD_DIR:-build-asan}
sh scripts/ensure-deps.sh g++ cmake make libgtest-dev
cmake -S . -B "$build" -DDMT_SANITIZE=ON -DDMT_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
# Any report ends the process with a failure; leaks are reported at exit.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
