// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The paths of the sandbox variant, below a root chosen when a program
// starts, so that several daemons (the tests', each in a directory of its
// own) run side by side. Included by the settings header of that variant
// only; the production variant has no such record.
#pragma once

#include <stddef.h>

// Every path of the variant below the current root, and the socket name that
// goes with it. Starts as the compiled-in root's; load_sandbox_root()
// replaces it before the program starts anything, so the lock holder and
// started programs' processes read it without calling anything.
struct sandbox_path_record {
    char root[DMT_ROOT_SIZE];
#define DMT_PATH_FIELD(field, below) char field[DMT_ROOT_SIZE + sizeof(below) - 1];
    DMT_PATHS_BELOW_ROOT(DMT_PATH_FIELD)
#undef DMT_PATH_FIELD
    // The compiled-in name, '-' and 16 hexadecimal digits.
    char socket_name[sizeof(DMT_DEFAULT_SOCKET_NAME) + 17];
    size_t lock_dir_length;
};
extern struct sandbox_path_record sandbox_paths;

// Takes the root from DMT_SANDBOX_ROOT when it is set and not empty: an
// absolute path of at most DMT_ROOT_SIZE - 1 of the characters that the
// shell takes literally (the paths go into command lines as they are), not
// ending in '/'. The socket name becomes the compiled-in one followed by a
// hash of the root. 0 on success (also when the variable is unset); -1, with
// a line on standard error that says why, when the root is refused.
int load_sandbox_root(void);
