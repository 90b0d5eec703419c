# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Install step: dmt_notify as a relative symbolic link to the executable,
# which selects its role by the name it is invoked under.
# Set by the install rules before this script: DMT_LINK_DIR (where the link
# goes) and DMT_LINK_TARGET_DIR (where the executable is), each relative to
# the install prefix or absolute.
foreach(dir DMT_LINK_DIR DMT_LINK_TARGET_DIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
file(RELATIVE_PATH dmt_link_target "${DMT_LINK_DIR}" "${DMT_LINK_TARGET_DIR}/dormi-tools")
set(dmt_link "$ENV{DESTDIR}${DMT_LINK_DIR}/dmt_notify")
message(STATUS "Installing: ${dmt_link} -> ${dmt_link_target}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${DMT_LINK_DIR}")
file(REMOVE "${dmt_link}")
file(CREATE_LINK "${dmt_link_target}" "${dmt_link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${DMT_LINK_DIR}/dmt_notify")
