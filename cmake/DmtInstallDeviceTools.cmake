# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT
#
# Installation of the device tools for generic Linux boards (component
# device-tools), when the daemon is built to run them (DMT_DEVICE_TOOLS
# linux): the program as dmt-set-wake-trigger with dmt-sleep and
# dmt-alarm-poweroff as links to it, the board map (everything commented
# out), the example maps and the manual page.
if(NOT DMT_DEVICE_TOOLS STREQUAL "linux")
  return()
endif()

install(TARGETS dmt-set-wake-trigger RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}" COMPONENT device-tools)
foreach(dmt_tool_link dmt-sleep dmt-alarm-poweroff)
  dmt_install_link(device-tools "${CMAKE_INSTALL_SBINDIR}" ${dmt_tool_link}
                   "${CMAKE_INSTALL_SBINDIR}" dmt-set-wake-trigger)
endforeach()

get_filename_component(dmt_map_dir "${DMT_BOARD_MAP_PATH}" DIRECTORY)
get_filename_component(dmt_map_name "${DMT_BOARD_MAP_PATH}" NAME)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/board-maps/dormi-tools-board.conf"
        DESTINATION "${dmt_map_dir}" RENAME "${dmt_map_name}" COMPONENT device-tools)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/board-maps/qemu-virt.conf"
              "${PROJECT_SOURCE_DIR}/packaging/board-maps/qemu-pc.conf"
              "${PROJECT_SOURCE_DIR}/packaging/board-maps/beaglebone-black.conf"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples/board-maps" COMPONENT device-tools)

configure_file("${PROJECT_SOURCE_DIR}/docs/dmt-set-wake-trigger.8.in"
               "${dmt_packaging_out}/man/dmt-set-wake-trigger.8" @ONLY)
set(dmt_tool_pages "${dmt_packaging_out}/man/dmt-set-wake-trigger.8")
foreach(dmt_tool_link dmt-sleep dmt-alarm-poweroff)
  file(WRITE "${dmt_packaging_out}/man/${dmt_tool_link}.8" ".so man8/dmt-set-wake-trigger.8\n")
  list(APPEND dmt_tool_pages "${dmt_packaging_out}/man/${dmt_tool_link}.8")
endforeach()
dmt_install_man_pages(device-tools ${dmt_tool_pages})
