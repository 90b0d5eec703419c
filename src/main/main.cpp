// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Process entry: one executable, two roles chosen by the invocation name.
#include "main/roles.h"

int main(int argc, char **argv)
{
    return dmt_main(argc, argv);
}
