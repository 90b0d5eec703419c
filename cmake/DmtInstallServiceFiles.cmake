# Install step: the systemd units (service and socket) and the OpenRC init
# script, filled in with the executable's path under the prefix of this
# installation.
# Set by the install rules before this script: DMT_SERVICE_FILES_SOURCE (the
# templates), DMT_SERVICE_FILES_WORK (where the filled-in files are written),
# DMT_SBINDIR, DMT_LOCK_DIR, DMT_LOCK_PID_PATH, DMT_SOCKET_NAME, and
# DMT_INSTALL_SYSTEMD, DMT_SYSTEMD_UNIT_DIR, DMT_INSTALL_OPENRC,
# DMT_OPENRC_INIT_DIR.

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

if(DMT_INSTALL_SYSTEMD)
  configure_file("${DMT_SERVICE_FILES_SOURCE}/systemd/dormi-tools.service.in"
                 "${DMT_SERVICE_FILES_WORK}/dormi-tools.service" @ONLY)
  # A % in a unit file starts a specifier.
  string(REPLACE "%" "%%" DMT_UNIT_SOCKET_NAME "${DMT_SOCKET_NAME}")
  configure_file("${DMT_SERVICE_FILES_SOURCE}/systemd/dormi-tools.socket.in"
                 "${DMT_SERVICE_FILES_WORK}/dormi-tools.socket" @ONLY)
  dmt_install_dir(dmt_unit_dir "${DMT_SYSTEMD_UNIT_DIR}")
  file(INSTALL DESTINATION "${dmt_unit_dir}" TYPE FILE
       FILES "${DMT_SERVICE_FILES_WORK}/dormi-tools.service"
             "${DMT_SERVICE_FILES_WORK}/dormi-tools.socket")
endif()

if(DMT_INSTALL_OPENRC)
  configure_file("${DMT_SERVICE_FILES_SOURCE}/openrc/dormi-tools.in"
                 "${DMT_SERVICE_FILES_WORK}/openrc/dormi-tools" @ONLY)
  dmt_install_dir(dmt_init_dir "${DMT_OPENRC_INIT_DIR}")
  file(INSTALL DESTINATION "${dmt_init_dir}" TYPE PROGRAM
       FILES "${DMT_SERVICE_FILES_WORK}/openrc/dormi-tools")
endif()
