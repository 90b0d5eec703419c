# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Generates the header of build-time settings for one variant.
#   variant: directory name below generated/ (prod, sandbox, ...)
#   root:    prefix put in front of every file-system path ("" for prod).
#            A variant with a root takes it at run time from DMT_SANDBOX_ROOT
#            in its environment (see dmt_settings.h.in); this one stands
#            when that is unset.
#   socket:  abstract socket name of that variant (with a root from the
#            environment, a name derived from it and from this one)
#   updater_uid: user id the software updater runs as, trusted besides root
#                and the daemon's own user
#   ARGN:    the variant's waits, as NAME=milliseconds for each name of
#            DMT_TIMING_NAMES (see dmt_settings.h.in for their meaning),
#            and SETTABLE when tests may set their own at run time (the
#            waits are constants otherwise)
set(DMT_TIMING_NAMES DMT_LOCK_REPORT_WAIT_MS DMT_GATE_POLL_MS
                     DMT_LOCK_RETRY_PAUSE_MS DMT_OWNER_FILE_WAIT_MS DMT_STALE_LOCK_BUDGET_MS
                     DMT_PREDECESSOR_WAIT_MS DMT_PREDECESSOR_POLL_MS DMT_DATAGRAM_DROP_WAIT_MS
                     DMT_STRANGER_BUDGET_MS)

# The device's waits.
set(DMT_PROD_TIMINGS DMT_LOCK_REPORT_WAIT_MS=5000 DMT_GATE_POLL_MS=1000
                     DMT_LOCK_RETRY_PAUSE_MS=1000 DMT_OWNER_FILE_WAIT_MS=1000
                     DMT_STALE_LOCK_BUDGET_MS=2500 DMT_PREDECESSOR_WAIT_MS=5000
                     DMT_PREDECESSOR_POLL_MS=10 DMT_DATAGRAM_DROP_WAIT_MS=100
                     DMT_STRANGER_BUDGET_MS=100)
# The sandbox's waits: short, so that the tests and the demo are quick, with
# the same order among them as on the device (the holder's work fits well
# within the report wait, also on a loaded machine). Tests set their own at
# run time where they need others.
set(DMT_SANDBOX_TIMINGS SETTABLE DMT_LOCK_REPORT_WAIT_MS=3000 DMT_GATE_POLL_MS=100
                        DMT_LOCK_RETRY_PAUSE_MS=100 DMT_OWNER_FILE_WAIT_MS=200
                        DMT_STALE_LOCK_BUDGET_MS=500 DMT_PREDECESSOR_WAIT_MS=2000
                        DMT_PREDECESSOR_POLL_MS=10 DMT_DATAGRAM_DROP_WAIT_MS=100
                        DMT_STRANGER_BUDGET_MS=100)

function(dmt_write_settings variant root socket updater_uid)
  foreach(name DMT_CONFIG_PATH DMT_WAKE_TRIGGER_TOOL DMT_ALARM_POWEROFF_TOOL
               DMT_SLEEP_TOOL DMT_CONTAINER_START_TOOL DMT_LOCK_DIR
               DMT_LOCK_PID_PATH DMT_SWUPDATE_WAITING_PATH
               DMT_SWUPDATE_REBOOTING_PATH DMT_BOARD_MAP_PATH DMT_SYSFS_ROOT
               DMT_POWEROFF_COMMAND)
    set(value "${root}${${name}}")
    # Paths are put into shell command lines as they are: only characters
    # that the shell takes literally are allowed.
    if(NOT value MATCHES "^/[A-Za-z0-9_./+@%:,=-]+$")
      message(FATAL_ERROR "${name} of the ${variant} variant is '${value}': it must be an "
        "absolute path of letters, digits and _ . / + @ % : , = - only (for the sandbox "
        "variant, set DMT_SANDBOX_ROOT to such a directory)")
    endif()
    set(VALUE_${name} "${value}")
    set(BELOW_ROOT_${name} "${${name}}")
  endforeach()
  # The owner file lies directly in the lock directory: the holder opens it
  # by its name there.
  string(LENGTH "${DMT_LOCK_DIR}/" lock_dir_length)
  string(SUBSTRING "${DMT_LOCK_PID_PATH}" 0 ${lock_dir_length} owner_dir)
  string(SUBSTRING "${DMT_LOCK_PID_PATH}" ${lock_dir_length} -1 owner_name)
  if(NOT owner_dir STREQUAL "${DMT_LOCK_DIR}/" OR owner_name STREQUAL "" OR owner_name MATCHES "/")
    message(FATAL_ERROR "DMT_LOCK_PID_PATH '${DMT_LOCK_PID_PATH}' must name a file directly in "
      "DMT_LOCK_DIR '${DMT_LOCK_DIR}'")
  endif()
  set(VALUE_DMT_LOCK_PID_NAME "${owner_name}")
  if(root STREQUAL "")
    set(VALUE_DMT_ROOT_AT_RUN_TIME 0)
  else()
    # Room for a root given at run time, terminator included; the default
    # root must fit in it too.
    set(VALUE_DMT_ROOT_SIZE 160)
    string(LENGTH "${root}" root_length)
    if(NOT root_length LESS VALUE_DMT_ROOT_SIZE OR root MATCHES "/$")
      message(FATAL_ERROR "the root '${root}' of the ${variant} variant must be shorter than "
        "${VALUE_DMT_ROOT_SIZE} characters and must not end in '/'")
    endif()
    set(VALUE_DMT_ROOT_AT_RUN_TIME 1)
    set(VALUE_DMT_ROOT "${root}")
  endif()
  string(LENGTH "${socket}" socket_length)
  # A name derived from a run-time root is 17 characters longer.
  set(socket_max 100)
  if(VALUE_DMT_ROOT_AT_RUN_TIME)
    set(socket_max 83)
  endif()
  if(NOT socket MATCHES "^[A-Za-z0-9_./+@%:,=-]+$" OR socket_length GREATER socket_max)
    message(FATAL_ERROR "the socket name '${socket}' must be at most ${socket_max} letters, digits "
      "and _ . / + @ % : , = -")
  endif()
  if(NOT updater_uid MATCHES "^[0-9]+$" OR updater_uid GREATER 4294967294)
    message(FATAL_ERROR "the updater's user id '${updater_uid}' must be a number below 4294967295")
  endif()
  set(VALUE_DMT_TIMINGS_KIND "constexpr ")
  set(VALUE_DMT_TIMINGS_NOTE "Constants of the build.")
  foreach(timing ${ARGN})
    if(timing STREQUAL "SETTABLE")
      set(VALUE_DMT_TIMINGS_KIND "")
      set(VALUE_DMT_TIMINGS_NOTE "Tests set their own at run time; this variant is never shipped.")
      continue()
    endif()
    if(NOT timing MATCHES "^([A-Z_]+)=([0-9]+)$")
      message(FATAL_ERROR "timing '${timing}' is not NAME=milliseconds")
    endif()
    set(VALUE_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endforeach()
  foreach(name ${DMT_TIMING_NAMES})
    if(NOT DEFINED VALUE_${name})
      message(FATAL_ERROR "the ${variant} variant sets no ${name}")
    endif()
  endforeach()
  # The waits depend on one another: the lock holder's own waits (for an
  # owner file, for moving stale locks) end before the daemon stops waiting
  # for its report; a poll is shorter than the wait it polls in; a drop of a
  # stranger's datagram fits in the strangers' budget.
  math(EXPR holder_waits "${VALUE_DMT_OWNER_FILE_WAIT_MS} + ${VALUE_DMT_STALE_LOCK_BUDGET_MS}")
  if(NOT holder_waits LESS VALUE_DMT_LOCK_REPORT_WAIT_MS)
    message(FATAL_ERROR "the ${variant} variant's holder waits DMT_OWNER_FILE_WAIT_MS + "
      "DMT_STALE_LOCK_BUDGET_MS (${holder_waits} ms) must end before DMT_LOCK_REPORT_WAIT_MS "
      "(${VALUE_DMT_LOCK_REPORT_WAIT_MS} ms)")
  endif()
  if(NOT VALUE_DMT_PREDECESSOR_POLL_MS LESS VALUE_DMT_PREDECESSOR_WAIT_MS)
    message(FATAL_ERROR "the ${variant} variant's DMT_PREDECESSOR_POLL_MS must be shorter than "
      "DMT_PREDECESSOR_WAIT_MS")
  endif()
  if(VALUE_DMT_DATAGRAM_DROP_WAIT_MS GREATER VALUE_DMT_STRANGER_BUDGET_MS)
    message(FATAL_ERROR "the ${variant} variant's DMT_DATAGRAM_DROP_WAIT_MS must not exceed "
      "DMT_STRANGER_BUDGET_MS")
  endif()
  set(VALUE_DMT_UPDATER_UID "${updater_uid}")
  set(VALUE_DMT_SOCKET_NAME "${socket}")
  set(VALUE_DMT_VARIANT "${variant}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/dmt_settings.h.in
                 ${CMAKE_BINARY_DIR}/generated/${variant}/dmt_settings.h @ONLY)
  set(DMT_SETTINGS_DIR_${variant} ${CMAKE_BINARY_DIR}/generated/${variant} PARENT_SCOPE)
endfunction()
