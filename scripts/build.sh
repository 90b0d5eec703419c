#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Configures and builds the project in ./build (or $BUILD_DIR), installing
# the build tools first when they are missing. Extra arguments go to cmake.
set -eu
cd "$(dirname "$0")/.."
. tests/system/lib.sh
ensure_deps g++ cmake make libgtest-dev
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
