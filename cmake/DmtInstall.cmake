# Installation of the production executable and of the files that an
# integrator expects around it, and the Debian package made from the same
# rules:
#
#   cmake --install <build>                      (honours DESTDIR)
#   cpack --config <build>/CPackConfig.cmake     (a .deb in <build>/packages)
#
# Only the production variant is installed: neither the sandbox variant nor
# any test. A device image or a package uses the prefix /usr
# (-DCMAKE_INSTALL_PREFIX=/usr); the default is CMake's /usr/local.
include(GNUInstallDirs)

option(DMT_INSTALL_SYSTEMD "Install the systemd unit" ON)
option(DMT_INSTALL_OPENRC "Install the OpenRC init script" ON)
set(DMT_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory of the systemd unit (relative to the prefix, or absolute)")
set(DMT_OPENRC_INIT_DIR "/etc/init.d" CACHE STRING
    "Directory of the OpenRC init script (relative to the prefix, or absolute)")
set(DMT_PACKAGE_MAINTAINER "dormi-tools maintainers <maintainers@dormi-tools.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(DMT_INSTALLED_EXECUTABLE "${CMAKE_INSTALL_FULL_SBINDIR}/dormi-tools")
set(dmt_packaging_out "${CMAKE_BINARY_DIR}/packaging")

# The executable, and dmt_notify as a relative symbolic link to it on the
# users' PATH.
install(TARGETS dormi-tools RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
install(CODE "set(DMT_LINK_DIR \"${CMAKE_INSTALL_BINDIR}\")
set(DMT_LINK_TARGET_DIR \"${CMAKE_INSTALL_SBINDIR}\")")
install(SCRIPT "${PROJECT_SOURCE_DIR}/cmake/DmtInstallNotifierLink.cmake")

# The commented sample configuration, at the configuration path itself.
configure_file("${PROJECT_SOURCE_DIR}/packaging/dormi-tools.conf.in"
               "${dmt_packaging_out}/dormi-tools.conf" @ONLY)
get_filename_component(dmt_config_dir "${DMT_CONFIG_PATH}" DIRECTORY)
get_filename_component(dmt_config_name "${DMT_CONFIG_PATH}" NAME)
install(FILES "${dmt_packaging_out}/dormi-tools.conf"
        DESTINATION "${dmt_config_dir}" RENAME "${dmt_config_name}")
set(dmt_conffiles "${DMT_CONFIG_PATH}")

# The systemd unit and the OpenRC init script name the installed executable;
# they are filled in when installing, so that they follow a prefix given to
# cmake --install too.
install(CODE "set(DMT_SERVICE_FILES_SOURCE \"${PROJECT_SOURCE_DIR}/packaging\")
set(DMT_SERVICE_FILES_WORK \"${dmt_packaging_out}/installed\")
set(DMT_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
set(DMT_LOCK_DIR \"${DMT_LOCK_DIR}\")
set(DMT_LOCK_PID_PATH \"${DMT_LOCK_PID_PATH}\")
set(DMT_INSTALL_SYSTEMD ${DMT_INSTALL_SYSTEMD})
set(DMT_SYSTEMD_UNIT_DIR \"${DMT_SYSTEMD_UNIT_DIR}\")
set(DMT_INSTALL_OPENRC ${DMT_INSTALL_OPENRC})
set(DMT_OPENRC_INIT_DIR \"${DMT_OPENRC_INIT_DIR}\")")
install(SCRIPT "${PROJECT_SOURCE_DIR}/cmake/DmtInstallServiceFiles.cmake")
if(DMT_INSTALL_OPENRC AND DMT_OPENRC_INIT_DIR MATCHES "^/etc/")
  list(APPEND dmt_conffiles "${DMT_OPENRC_INIT_DIR}/dormi-tools")
endif()

# The manual page, filled with this build's paths, compressed when gzip is
# there; dmt_notify(8) refers to it.
configure_file("${PROJECT_SOURCE_DIR}/docs/dormi-tools.8.in"
               "${dmt_packaging_out}/man/dormi-tools.8" @ONLY)
file(WRITE "${dmt_packaging_out}/man/dmt_notify.8" ".so man8/dormi-tools.8\n")
find_program(DMT_GZIP gzip)
set(dmt_man_pages "${dmt_packaging_out}/man/dormi-tools.8" "${dmt_packaging_out}/man/dmt_notify.8")
if(DMT_GZIP)
  set(dmt_compressed "")
  foreach(page ${dmt_man_pages})
    execute_process(COMMAND "${DMT_GZIP}" -9 -n -c "${page}" OUTPUT_FILE "${page}.gz")
    list(APPEND dmt_compressed "${page}.gz")
  endforeach()
  set(dmt_man_pages ${dmt_compressed})
endif()
install(FILES ${dmt_man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")

# ---- Debian package ----
# Architecture name of the package: the target's, by its processor when
# cross-compiling, else the host's as dpkg names it.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(dmt_deb_arch arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(dmt_deb_arch armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
    set(dmt_deb_arch amd64)
  else()
    set(dmt_deb_arch "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE dmt_deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT dmt_deb_arch)
    set(dmt_deb_arch "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
endif()
set(DMT_DEB_ARCHITECTURE "${dmt_deb_arch}" CACHE STRING "Architecture of the Debian package")

# Files below /etc are the administrator's: dpkg keeps local changes.
list(JOIN dmt_conffiles "\n" dmt_conffiles_text)
file(WRITE "${dmt_packaging_out}/conffiles" "${dmt_conffiles_text}\n")

# The package's dependencies are read from the built executable when cpack
# runs (see packaging/cpack-project.cmake.in).
if(CMAKE_READELF)
  set(DMT_READELF "${CMAKE_READELF}")
else()
  find_program(DMT_READELF readelf)
endif()
file(GENERATE OUTPUT "${dmt_packaging_out}/executable.cmake"
     CONTENT "set(DMT_PACKAGE_EXECUTABLE \"$<TARGET_FILE:dormi-tools>\")\n")
configure_file("${PROJECT_SOURCE_DIR}/packaging/cpack-project.cmake.in"
               "${dmt_packaging_out}/cpack-project.cmake" @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dormi-tools)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "dormi-tools")
set(CPACK_PACKAGE_CONTACT "${DMT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "power-management daemon for embedded Linux devices")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "When the device's application container stops, the daemon shuts the
device down with an RTC power-on alarm, or suspends it with chosen wake-up
causes and starts the container again, while it holds the software
updater's install lock. dmt_notify sends it the notifications.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${DMT_DEB_ARCHITECTURE}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${dmt_packaging_out}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The same rules as cmake --install, with the same prefix, into a staging
# DESTDIR, so that the absolute paths below /etc land in the package too.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_PROJECT_CONFIG_FILE "${dmt_packaging_out}/cpack-project.cmake")
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
