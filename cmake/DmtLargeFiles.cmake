# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT
#
# 64-bit file offsets and time on every target. On a 32-bit target the C
# library's default may be 32-bit off_t, ino_t and time_t: stat and open
# then fail with EOVERFLOW on large files or inode numbers, and the time
# ends in 2038, within the life of a device installed today. glibc offers
# _FILE_OFFSET_BITS=64 and, from 2.34 on, _TIME_BITS=64 (which needs the
# former); musl's types are 64 bits wide always. Where the default types
# are wide already (64-bit targets, musl) nothing is defined: glibc's
# headers would still rename some calls (fcntl to fcntl64), for nothing.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

set(dmt_wide_types_check "
#include <sys/types.h>
#include <time.h>
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, \"32-bit file offsets\");
static_assert(sizeof(time_t) == 8, \"32-bit time\");
int main() { return 0; }")

cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles("${dmt_wide_types_check}" DMT_WIDE_TYPES_BY_DEFAULT)
set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
check_cxx_source_compiles("${dmt_wide_types_check}" DMT_WIDE_TYPES_WITH_DEFINES)
cmake_pop_check_state()

if(DMT_WIDE_TYPES_BY_DEFAULT)
  # Nothing to do.
elseif(DMT_WIDE_TYPES_WITH_DEFINES)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
else()
  # A C library with 64-bit offsets but no 64-bit time (glibc before 2.34):
  # the offsets at least.
  add_compile_definitions(_FILE_OFFSET_BITS=64)
  message(WARNING "the C library of this target has no 64-bit time_t: times end in 2038")
endif()
