#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Checks that the program calls nothing that only glibc has: every C-library
# symbol that the project's own objects (the production core library and
# the mains of the daemon and of the device tools) leave undefined must be defined by Debian's musl (libc.a of
# musl-dev).
#
#   sh tests/system/musl-check.sh
#
# Builds the production objects in build-musl-check/ (tests off), takes
# their undefined symbols (nm -u) less those that they define themselves,
# and leaves out:
#   - the C++ runtime's symbols (libstdc++ and libgcc, which a musl
#     toolchain brings along): _Z*, __cxa_*, __gxx_personality_*, _Unwind_*,
#     __dso_handle;
#   - symbols that glibc's own headers put in for macros and inline
#     functions, which musl's headers implement inline: __cmsg_nxthdr
#     (CMSG_NXTHDR);
#   - the linker's own: _GLOBAL_OFFSET_TABLE_ (calls made without a
#     procedure linkage table).
# Everything else must be a global symbol of musl's libc.a.
set -eu
cd "$(dirname "$0")/../.."
. tests/system/lib.sh
ensure_deps g++ cmake make binutils musl-dev
build="build-musl-check"
musl_libc=/usr/lib/$(gcc -dumpmachine | sed 's/-gnu$/-musl/')/libc.a
[ -f "$musl_libc" ] || musl_libc=$(dpkg -L musl-dev | grep '/libc\.a$' | head -n 1)
[ -f "$musl_libc" ] || { echo "musl-check.sh: no libc.a of musl-dev" >&2; exit 1; }

cmake -S . -B "$build" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target dormi-tools dmt-set-wake-trigger >/dev/null
objects="$build/src/libdmt_core_prod.a $build/src/CMakeFiles/dormi-tools.dir/main/main.cpp.o
  $build/src/CMakeFiles/dmt-set-wake-trigger.dir/device_tools/main.cpp.o"

# shellcheck disable=SC2086
nm -u $objects | awk 'NF == 2 && $1 == "U" { print $2 }' | LC_ALL=C sort -u >"$build/undefined"
# shellcheck disable=SC2086
nm --defined-only $objects | awk 'NF == 3 { print $3 }' | LC_ALL=C sort -u >"$build/own"
LC_ALL=C comm -23 "$build/undefined" "$build/own" >"$build/external"
grep -Ev '^(_Z|__cxa_|__gxx_personality_|_Unwind_|__dso_handle$)' "$build/external" |
  grep -Ev '^(__cmsg_nxthdr|_GLOBAL_OFFSET_TABLE_)$' >"$build/c_library" || true
nm -g --defined-only "$musl_libc" 2>/dev/null | awk 'NF == 3 { print $3 }' | LC_ALL=C sort -u \
  >"$build/musl"
missing=$(LC_ALL=C comm -23 "$build/c_library" "$build/musl")
if [ -n "$missing" ]; then
  echo "musl-check.sh: called by the program but not defined by musl ($musl_libc):" >&2
  echo "$missing" | sed 's/^/  /' >&2
  exit 1
fi
echo "musl check: all $(wc -l <"$build/c_library") C-library symbols that the program calls" \
     "are defined by $musl_libc"
echo "  left out (C++ runtime, glibc header macros, linker):" \
     "$(LC_ALL=C comm -23 "$build/external" "$build/c_library" | grep -v '^_Z' | tr '\n' ' ')"
