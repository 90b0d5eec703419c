#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Builds everything and runs the whole test suite.
# WERROR=1 turns compiler warnings into errors (CI sets it).
set -eu
cd "$(dirname "$0")/.."
. tests/system/lib.sh
werror=OFF
[ "${WERROR:-0}" = 1 ] && werror=ON
sh scripts/build.sh -DDMT_WERROR=$werror
# The fault tests check the daemon's memory with valgrind.
ensure_deps valgrind
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$(nproc)"
