# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Compiler and linker settings shared by every target of the project.
add_compile_options(-Wall -Wextra)
if(DMT_WERROR)
  add_compile_options(-Werror)
endif()

# The sanitizer build: every object and executable, tests included. The
# sanitizer runtimes are shared libraries that need the shared libstdc++, so
# the static runtime is turned off.
if(DMT_SANITIZE)
  set(DMT_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  add_compile_options(${DMT_SANITIZE_FLAGS})
  add_link_options(${DMT_SANITIZE_FLAGS})
  set(DMT_STATIC_RUNTIME OFF)
endif()

# Small code: the linker drops unused sections. The optimisation level is
# the build type's (-Os in MinSizeRel, the default), or the distribution's
# own flags with the build type None.
set(DMT_SIZE_FLAGS -ffunction-sections -fdata-sections)
# Without exceptions nothing unwinds the stack at run time, so the shipped
# code carries no unwind tables (a page of the executable's memory); with -g
# the compiler writes the frame information into the debugging data
# instead, where debuggers find it. Calls into the C library go through its
# resolved addresses instead of a procedure linkage table (another page of
# code): every one is bound at start, as a bindnow build does anyway. The
# sanitizer build keeps the tables for the stack traces of its reports.
if(NOT DMT_SANITIZE)
  list(APPEND DMT_SIZE_FLAGS -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-plt)
endif()
set(DMT_SIZE_LINK_FLAGS -Wl,--gc-sections -Wl,-O1 -Wl,--as-needed)
# In the size build that the project chose itself (no build type and no
# flags given), the compilers optimise harder for size where they can:
# -Oz (GCC 12 and later, clang), and the whole program at link time, which
# inlines and drops across files. Together they keep the executable's code
# within four pages. The objects carry their ordinary code too (fat), so
# that the tests, linked without link-time optimisation, run the same
# code as compiled. A build type or flags given by whoever builds keep
# their own level, and the sanitizer and fuzzing builds keep theirs.
if(NOT DMT_SANITIZE AND NOT DMT_FUZZ AND NOT CMAKE_CXX_FLAGS AND DEFINED CACHE{DMT_DEFAULT_BUILD_TYPE} AND
   CMAKE_BUILD_TYPE STREQUAL DMT_DEFAULT_BUILD_TYPE)
  include(CheckCCompilerFlag)
  include(CheckCXXCompilerFlag)
  check_c_compiler_flag(-Oz DMT_C_HAS_OZ)
  check_cxx_compiler_flag(-Oz DMT_CXX_HAS_OZ)
  if(DMT_C_HAS_OZ AND DMT_CXX_HAS_OZ)
    list(APPEND DMT_SIZE_FLAGS -Oz)
    list(APPEND DMT_SIZE_LINK_FLAGS -Oz)
  endif()
  set(dmt_lto_flags -flto=auto -ffat-lto-objects)
  set(CMAKE_REQUIRED_LINK_OPTIONS ${dmt_lto_flags})
  check_c_compiler_flag("${dmt_lto_flags}" DMT_C_HAS_LTO)
  check_cxx_compiler_flag("${dmt_lto_flags}" DMT_CXX_HAS_LTO)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(DMT_C_HAS_LTO AND DMT_CXX_HAS_LTO)
    list(APPEND DMT_SIZE_FLAGS ${dmt_lto_flags})
    list(APPEND DMT_SIZE_LINK_FLAGS -flto=auto)
  endif()
endif()

# The program's C++ code uses neither exceptions nor run-time type
# information: running out of memory is a result like any other failure. So
# the static C++ runtime brings no exception machinery and no unwinder into
# the executable. Tests keep both for GoogleTest; they link the core library
# built this way.
set(DMT_LEAN_CXX_FLAGS -fno-exceptions -fno-rtti)

# Applies the size flags and the runtime linkage to an executable that ships.
function(dmt_ship_executable target)
  target_compile_options(${target} PRIVATE ${DMT_SIZE_FLAGS} ${DMT_LEAN_CXX_FLAGS})
  target_link_options(${target} PRIVATE ${DMT_SIZE_LINK_FLAGS})
  if(DMT_STATIC_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
