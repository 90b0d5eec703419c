#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Benchmarks: builds the program, the C floors of bench/ and the device's
# stand-in tool, then measures every figure side by side in one run with
# bench/bench.py and prints one table (figure | program | floor | ratio |
# goal | met). Exits 1 when a goal is missed. Takes about a minute after the
# build; BENCH_QUICK=1 gives a short smoke run with fewer samples.
#
# Everything runs against the sandbox variant: its files, lock and tools lie
# under $BUILD_DIR/sandbox and its socket name is the build tree's own, so a
# real system and a real daemon are never touched. The size figures are
# taken from the production executable.
set -eu
cd "$(dirname "$0")/.."
. tests/system/lib.sh
ensure_deps gcc g++ cmake make libgtest-dev binutils libc6-dev python3 hyperfine
BUILD_DIR=${BUILD_DIR:-build-bench}

cmake -S . -B "$BUILD_DIR" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target dormi-tools dormi-tools-sandbox dmt-device-tool \
  floor_notify floor_daemon >/dev/null

echo "machine: $(uname -m), $(nproc) processors, kernel $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg)"
exec /usr/bin/python3 bench/bench.py "$BUILD_DIR"
