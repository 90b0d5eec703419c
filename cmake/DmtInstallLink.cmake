# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Install step: a relative symbolic link to an installed executable, which
# selects its role by the name it is invoked under (dmt_notify, the device
# tools' names). Run at install time, so that it follows a prefix given to
# cmake --install too.
# Set by the install rules before this script: DMT_LINK_DIR (where the link
# goes) and DMT_LINK_TARGET_DIR (where the executable is), each relative to
# the install prefix or absolute; DMT_LINK_NAME (the link's name) and
# DMT_LINK_FILE (the executable's name).
foreach(dir DMT_LINK_DIR DMT_LINK_TARGET_DIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
file(RELATIVE_PATH dmt_link_target "${DMT_LINK_DIR}" "${DMT_LINK_TARGET_DIR}/${DMT_LINK_FILE}")
set(dmt_link "$ENV{DESTDIR}${DMT_LINK_DIR}/${DMT_LINK_NAME}")
message(STATUS "Installing: ${dmt_link} -> ${dmt_link_target}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${DMT_LINK_DIR}")
file(REMOVE "${dmt_link}")
file(CREATE_LINK "${dmt_link_target}" "${dmt_link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${DMT_LINK_DIR}/${DMT_LINK_NAME}")
