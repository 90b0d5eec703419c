# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Fails when the lock holder's objects call a symbol that is neither defined
# among them nor listed in the allowed calls.
#   NM, OBJCOPY: the nm and objcopy of the toolchain that built the objects
#   OBJECTS:     the holder's object files, separated by ;
#   ALLOWED:     the list of allowed calls (one symbol and its reason a line)
#   WORK_DIR:    a directory for copies of the objects
foreach(var NM OBJCOPY OBJECTS ALLOWED WORK_DIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# Objects built for link-time optimisation carry the compiler's own
# representation beside the machine code, and nm then lists the symbols of
# that representation, which leaves out the library functions the compiler
# knows (strlen, printf, ...). The symbols of the machine code, which is
# what runs, are read from copies without it.
file(MAKE_DIRECTORY "${WORK_DIR}")
set(copies "")
set(index 0)
foreach(object ${OBJECTS})
  get_filename_component(name "${object}" NAME)
  set(copy "${WORK_DIR}/${index}-${name}")
  math(EXPR index "${index} + 1")
  execute_process(COMMAND ${OBJCOPY} -R ".gnu.lto_*" -R ".gnu.debuglto_*" "${object}" "${copy}"
                  RESULT_VARIABLE failed ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "${OBJCOPY} failed on ${object}: ${errors}")
  endif()
  list(APPEND copies "${copy}")
endforeach()

# "nm -P" prints "name type [value size]" a line, on every nm.
function(read_symbols out)
  execute_process(COMMAND ${NM} -P ${ARGN} ${copies}
                  OUTPUT_VARIABLE text RESULT_VARIABLE failed ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "${NM} failed: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  foreach(line ${lines})
    # Object names ("file.o:") and empty lines carry no symbol.
    if(NOT line MATCHES ":$" AND line MATCHES "^([^ ]+) ([A-Za-z])( |$)")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

read_symbols(called -u)
read_symbols(defined --defined-only)
if(NOT called)
  message(FATAL_ERROR "nm lists no call at all in ${OBJECTS}: the check would see nothing")
endif()

file(STRINGS "${ALLOWED}" allowed_lines)
set(allowed "")
foreach(line ${allowed_lines})
  if(line MATCHES "^([^# \t]+)")
    list(APPEND allowed "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(refused "")
foreach(name ${called})
  # ARM's ELF files mark code and data with local "$a"/"$d" symbols.
  if(name MATCHES "^\\$")
    continue()
  endif()
  list(FIND defined "${name}" own)
  list(FIND allowed "${name}" listed)
  if(own EQUAL -1 AND listed EQUAL -1)
    list(APPEND refused "${name}")
  endif()
endforeach()

if(refused)
  list(JOIN refused "\n  " text)
  message(FATAL_ERROR "the lock holder's code calls what ${ALLOWED} does not allow:\n  ${text}")
endif()
list(LENGTH called count)
message(STATUS "the lock holder's objects make ${count} calls, each its own or allowed")
