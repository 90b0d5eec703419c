# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Installation of the production executable and of the files that an
# integrator expects around it:
#
#   cmake --install <build>                        everything (honours DESTDIR)
#   cmake --install <build> --component <name>     one part of it
#
# The components:
#   program  the executable, the notifier's link and the configuration;
#   systemd  the systemd units (DMT_SYSTEMD_UNITS);
#   openrc   the OpenRC init script;
#   sysv     the init script for SysV-style init and BusyBox init (only with
#            DMT_INSTALL_SYSV=ON: it takes the OpenRC script's place);
#   doc      the manual pages and the examples (the commented configuration,
#            and the unit's example drop-in when the units are installed);
#   device-tools  with DMT_DEVICE_TOOLS=linux, the device tools for generic
#            Linux boards, their board map, example maps and manual pages.
# Image builders install the program and the one init system's files they
# boot with (Buildroot's init hooks do so).
#
# Only the production variant is installed: neither the sandbox variant nor
# any test. The prefix is /usr unless another is given. Files for /etc
# follow CMAKE_INSTALL_SYSCONFDIR (GNUInstallDirs: /etc for the prefix /usr).
# The Debian packages are made by debian/ (dpkg-buildpackage).

option(DMT_INSTALL_SYSTEMD "Install the systemd units" ON)
option(DMT_INSTALL_OPENRC "Install the OpenRC init script" ON)
set(DMT_SYSTEMD_UNIT_DIR "" CACHE STRING
    "Directory of the systemd units (absolute, or relative to the prefix); empty: systemd's own (pkg-config systemd) for the prefix /usr, else lib/systemd/system below the prefix")
set(DMT_OPENRC_INIT_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d" CACHE STRING
    "Directory of the OpenRC init script (absolute, or relative to the prefix)")
# Off by default: the script has the OpenRC script's name and directory.
option(DMT_INSTALL_SYSV "Install the init script for SysV-style init and BusyBox init" OFF)
set(DMT_SYSV_INIT_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d" CACHE STRING
    "Directory of the SysV/BusyBox init script (absolute, or relative to the prefix)")
set(DMT_SYSV_INIT_NAME "dormi-tools" CACHE STRING
    "File name of the SysV/BusyBox init script (BusyBox init of Buildroot runs /etc/init.d/S??*)")

# The systemd units, each made from packaging/systemd/<unit>.in.
set(DMT_SYSTEMD_UNITS dormi-tools.service dormi-tools.socket)

# The unit directory: the one set; else, for the prefix /usr, the one
# systemd's pkg-config file names (systemdsystemunitdir; a distribution's
# systemd knows where its units belong, /lib/systemd/system or
# /usr/lib/systemd/system); else lib/systemd/system below the prefix, so
# that an installation into another prefix (/usr/local, /opt/...) writes
# nothing outside it.
set(dmt_unit_dir "${DMT_SYSTEMD_UNIT_DIR}")
if(DMT_INSTALL_SYSTEMD AND NOT dmt_unit_dir AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    execute_process(COMMAND "${PKG_CONFIG_EXECUTABLE}" --variable=systemdsystemunitdir
                            "--define-variable=prefix=${CMAKE_INSTALL_PREFIX}" systemd
                    OUTPUT_VARIABLE dmt_unit_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE dmt_pc_rc ERROR_QUIET)
    if(NOT dmt_pc_rc EQUAL 0 OR NOT dmt_unit_dir MATCHES "^/")
      set(dmt_unit_dir "")
    endif()
    # A cross pkg-config may put the sysroot in front of the path.
    if(dmt_unit_dir AND DEFINED ENV{PKG_CONFIG_SYSROOT_DIR} AND
       NOT "$ENV{PKG_CONFIG_SYSROOT_DIR}" STREQUAL "" AND NOT "$ENV{PKG_CONFIG_SYSROOT_DIR}" STREQUAL "/")
      string(LENGTH "$ENV{PKG_CONFIG_SYSROOT_DIR}" dmt_sysroot_length)
      string(SUBSTRING "${dmt_unit_dir}" 0 ${dmt_sysroot_length} dmt_head)
      if(dmt_head STREQUAL "$ENV{PKG_CONFIG_SYSROOT_DIR}")
        string(SUBSTRING "${dmt_unit_dir}" ${dmt_sysroot_length} -1 dmt_unit_dir)
      endif()
    endif()
  endif()
  if(dmt_unit_dir)
    message(STATUS "systemd unit directory (pkg-config systemd): ${dmt_unit_dir}")
  endif()
endif()
if(NOT dmt_unit_dir)
  set(dmt_unit_dir "lib/systemd/system")
endif()

set(DMT_INSTALLED_EXECUTABLE "${CMAKE_INSTALL_FULL_SBINDIR}/dormi-tools")
set(dmt_packaging_out "${CMAKE_BINARY_DIR}/packaging")

# The executable, and dmt_notify as a relative symbolic link to it on the
# users' PATH.
install(TARGETS dormi-tools RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}" COMPONENT program)
# A relative symbolic link link_dir/name to the executable target_dir/file,
# made at install time under the prefix given then.
function(dmt_install_link component link_dir name target_dir file)
  install(CODE "set(DMT_LINK_DIR \"${link_dir}\")
set(DMT_LINK_TARGET_DIR \"${target_dir}\")
set(DMT_LINK_NAME \"${name}\")
set(DMT_LINK_FILE \"${file}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/DmtInstallLink.cmake\")" COMPONENT ${component})
endfunction()
dmt_install_link(program "${CMAKE_INSTALL_BINDIR}" dmt_notify "${CMAKE_INSTALL_SBINDIR}" dormi-tools)
# The updater's side of the install lock, for the updater's hooks.
install(TARGETS dmt-update-lock RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}" COMPONENT program)

# The configuration at the configuration path: a few lines (MODE 'NONE'),
# so that a later release rarely changes the file an administrator edits;
# the commented example that explains every key goes with the
# documentation.
set(DMT_EXAMPLE_CONFIG "${CMAKE_INSTALL_FULL_DOCDIR}/examples/dormi-tools.conf")
configure_file("${PROJECT_SOURCE_DIR}/packaging/dormi-tools.conf.in"
               "${dmt_packaging_out}/dormi-tools.conf" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/packaging/dormi-tools.conf.example.in"
               "${dmt_packaging_out}/examples/dormi-tools.conf" @ONLY)
get_filename_component(dmt_config_dir "${DMT_CONFIG_PATH}" DIRECTORY)
get_filename_component(dmt_config_name "${DMT_CONFIG_PATH}" NAME)
install(FILES "${dmt_packaging_out}/dormi-tools.conf"
        DESTINATION "${dmt_config_dir}" RENAME "${dmt_config_name}" COMPONENT program)
install(FILES "${dmt_packaging_out}/examples/dormi-tools.conf"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples" COMPONENT doc)

# The systemd units and the OpenRC init script name the installed
# executable; they are filled in when installing, so that they follow a
# prefix given to cmake --install too. dmt_install_service_files installs
# the files of one init system (kind: systemd or openrc, also the
# component's name: systemd, openrc or sysv) through DmtInstallServiceFiles.cmake, with the settings
# that both use and the set() lines of that kind's own.
function(dmt_install_service_files kind settings)
  install(CODE "set(DMT_SERVICE_FILES_SOURCE \"${PROJECT_SOURCE_DIR}/packaging\")
set(DMT_SERVICE_FILES_WORK \"${dmt_packaging_out}/installed\")
set(DMT_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
set(DMT_LOCK_DIR \"${DMT_LOCK_DIR}\")
set(DMT_SERVICE_FILES_KIND ${kind})
${settings}
include(\"${PROJECT_SOURCE_DIR}/cmake/DmtInstallServiceFiles.cmake\")" COMPONENT ${kind})
endfunction()
if(DMT_INSTALL_SYSTEMD)
  dmt_install_service_files(systemd "set(DMT_SOCKET_NAME \"${DMT_SOCKET_NAME}\")
set(DMT_SYSTEMD_UNITS \"${DMT_SYSTEMD_UNITS}\")
set(DMT_SYSTEMD_UNIT_DIR \"${dmt_unit_dir}\")")
  # An example drop-in with the restrictions that the unit can take where
  # the container start tool hands the container to a runtime service.
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/systemd/hardening.conf"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples/dormi-tools.service.d" COMPONENT doc)
endif()
# Both init scripts end the install-lock holder when the service stops.
set(dmt_lock_holder_settings "set(DMT_LOCK_PID_PATH \"${DMT_LOCK_PID_PATH}\")
set(DMT_UPDATER_UID \"${DMT_UPDATER_UID}\")")
if(DMT_INSTALL_OPENRC)
  dmt_install_service_files(openrc "${dmt_lock_holder_settings}
set(DMT_INIT_SCRIPT_DIR \"${DMT_OPENRC_INIT_DIR}\")
set(DMT_INIT_SCRIPT_NAME dormi-tools)")
endif()
if(DMT_INSTALL_SYSV)
  dmt_install_service_files(sysv "${dmt_lock_holder_settings}
set(DMT_INIT_SCRIPT_DIR \"${DMT_SYSV_INIT_DIR}\")
set(DMT_INIT_SCRIPT_NAME \"${DMT_SYSV_INIT_NAME}\")")
endif()

# The manual page, filled with this build's paths, compressed when gzip is
# there; dmt_notify(8) refers to it.
configure_file("${PROJECT_SOURCE_DIR}/docs/dormi-tools.8.in"
               "${dmt_packaging_out}/man/dormi-tools.8" @ONLY)
file(WRITE "${dmt_packaging_out}/man/dmt_notify.8" ".so man8/dormi-tools.8\n")
configure_file("${PROJECT_SOURCE_DIR}/docs/dmt-update-lock.8.in"
               "${dmt_packaging_out}/man/dmt-update-lock.8" @ONLY)
find_program(DMT_GZIP gzip)
# Installs the manual pages of section 8 given after the component,
# compressed when gzip is there.
function(dmt_install_man_pages component)
  set(pages ${ARGN})
  if(DMT_GZIP)
    set(compressed "")
    foreach(page ${pages})
      execute_process(COMMAND "${DMT_GZIP}" -9 -n -c "${page}" OUTPUT_FILE "${page}.gz")
      list(APPEND compressed "${page}.gz")
    endforeach()
    set(pages ${compressed})
  endif()
  install(FILES ${pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man8" COMPONENT ${component})
endfunction()
dmt_install_man_pages(doc "${dmt_packaging_out}/man/dormi-tools.8" "${dmt_packaging_out}/man/dmt_notify.8"
                      "${dmt_packaging_out}/man/dmt-update-lock.8")

# The device tools for generic Linux boards.
include("${PROJECT_SOURCE_DIR}/cmake/DmtInstallDeviceTools.cmake")
