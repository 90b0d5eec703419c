# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Install step of one init system's files, filled in with the executable's
# path under the prefix of this installation.
# Set by the install rules before this script: DMT_SERVICE_FILES_KIND
# (systemd, openrc or sysv), DMT_SERVICE_FILES_SOURCE (the templates),
# DMT_SERVICE_FILES_WORK (where the filled-in files are written),
# DMT_SBINDIR, DMT_LOCK_DIR; for systemd DMT_SOCKET_NAME, DMT_SYSTEMD_UNITS
# (the units' file names) and DMT_SYSTEMD_UNIT_DIR; for the init scripts
# (openrc, sysv) DMT_LOCK_PID_PATH, DMT_UPDATER_UID, DMT_INIT_SCRIPT_DIR and
# DMT_INIT_SCRIPT_NAME.

# A directory relative to the prefix, or absolute.
function(dmt_install_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

dmt_install_dir(dmt_sbin "${DMT_SBINDIR}")
set(DMT_INSTALLED_EXECUTABLE "${dmt_sbin}/dormi-tools")

if(DMT_SERVICE_FILES_KIND STREQUAL "systemd")
  # Each unit from its template <unit>.in. A % in a unit file starts a
  # specifier.
  string(REPLACE "%" "%%" DMT_UNIT_SOCKET_NAME "${DMT_SOCKET_NAME}")
  set(dmt_units "")
  foreach(unit IN LISTS DMT_SYSTEMD_UNITS)
    configure_file("${DMT_SERVICE_FILES_SOURCE}/systemd/${unit}.in" "${DMT_SERVICE_FILES_WORK}/systemd/${unit}" @ONLY)
    list(APPEND dmt_units "${DMT_SERVICE_FILES_WORK}/systemd/${unit}")
  endforeach()
  dmt_install_dir(dmt_unit_dir "${DMT_SYSTEMD_UNIT_DIR}")
  file(INSTALL DESTINATION "${dmt_unit_dir}" TYPE FILE FILES ${dmt_units})
elseif(DMT_SERVICE_FILES_KIND STREQUAL "openrc" OR DMT_SERVICE_FILES_KIND STREQUAL "sysv")
  # The script from its template, with the functions that end the lock
  # holder (lock-holder.sh.in) in place of @DMT_LOCK_HOLDER_FUNCTIONS@.
  dmt_install_dir(dmt_init_dir "${DMT_INIT_SCRIPT_DIR}")
  set(DMT_SYSV_SCRIPT "${dmt_init_dir}/${DMT_INIT_SCRIPT_NAME}")
  file(READ "${DMT_SERVICE_FILES_SOURCE}/lock-holder.sh.in" dmt_functions)
  # Without the file's own header: the licence lines and the paragraph
  # after them, each ended by a blank line.
  foreach(dmt_paragraph 1 2)
    string(FIND "${dmt_functions}" "\n\n" dmt_end)
    math(EXPR dmt_end "${dmt_end} + 2")
    string(SUBSTRING "${dmt_functions}" ${dmt_end} -1 dmt_functions)
  endforeach()
  string(CONFIGURE "${dmt_functions}" DMT_LOCK_HOLDER_FUNCTIONS @ONLY)
  string(REGEX REPLACE "\n$" "" DMT_LOCK_HOLDER_FUNCTIONS "${DMT_LOCK_HOLDER_FUNCTIONS}")
  set(dmt_script "${DMT_SERVICE_FILES_WORK}/${DMT_SERVICE_FILES_KIND}/${DMT_INIT_SCRIPT_NAME}")
  configure_file("${DMT_SERVICE_FILES_SOURCE}/${DMT_SERVICE_FILES_KIND}/dormi-tools.in" "${dmt_script}" @ONLY)
  file(INSTALL DESTINATION "${dmt_init_dir}" TYPE PROGRAM FILES "${dmt_script}")
else()
  message(FATAL_ERROR "DMT_SERVICE_FILES_KIND is '${DMT_SERVICE_FILES_KIND}', not systemd, openrc or sysv")
endif()
