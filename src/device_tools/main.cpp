// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT
//
// Entry of the device tools: the build's sysfs root, board map and
// power-off command.
#include "device_tools/device_tools.h"
#include "dmt_settings.h"

int main(int argc, char **argv)
{
#if DMT_ROOT_AT_RUN_TIME
    if (load_sandbox_root() < 0)
        return 1;
#endif
    const tool_paths paths{DMT_SYSFS_ROOT, DMT_BOARD_MAP_PATH, DMT_POWEROFF_COMMAND};
    return device_tools_main(paths, argc, argv);
}
