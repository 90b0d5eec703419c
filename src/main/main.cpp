// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Process entry: one executable, two roles chosen by the invocation name.
#include "dmt_settings.h"
#include "main/roles.h"

int main(int argc, char **argv)
{
#if DMT_ROOT_AT_RUN_TIME
    if (load_sandbox_root() < 0)
        return 1;
#endif
    return dmt_main(argc, argv);
}
