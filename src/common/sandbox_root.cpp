// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The sandbox variant's root, taken from the environment at start (see
// common/sandbox_root.h). Built into the sandbox variant only.
#include "dmt_settings.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "journal/journal.h"

// The compiled-in root's paths, as constants: in place before any code runs.
struct sandbox_path_record sandbox_paths = {
    DMT_DEFAULT_ROOT,
#define DMT_PATH_VALUE(field, below) DMT_DEFAULT_ROOT below,
    DMT_PATHS_BELOW_ROOT(DMT_PATH_VALUE)
#undef DMT_PATH_VALUE
    DMT_DEFAULT_SOCKET_NAME,
    sizeof(DMT_DEFAULT_LOCK_DIR) - 1,
};

// strchr also finds the terminating zero of its list, so '\0' would pass as literal;
// is_usable_root stops at length and never asks about it.
static bool is_literal_in_shell(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("_./+@%:,=-", c) != nullptr;
}

// Needs length to be strlen(root) and above 0, since the last character is read at length - 1. The
// root "/" alone is refused, because its last character is a slash.
static bool is_usable_root(const char *root, size_t length)
{
    if (root[0] != '/' || length >= DMT_ROOT_SIZE || root[length - 1] == '/')
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (!is_literal_in_shell(root[i]))
            return false;
    }
    return true;
}

// FNV-1a, 64 bits: different roots get different names.
static uint64_t hash_text(const char *text)
{
    uint64_t hash = 14695981039346656037u;
    for (; *text != '\0'; ++text) {
        // The cast keeps the result the same whether char is signed or not; the multiplication
        // wraps modulo 2^64, as the hash expects.
        hash ^= static_cast<unsigned char>(*text);
        hash *= 1099511628211u;
    }
    return hash;
}

// The root is checked before the first write, so a refused one leaves the compiled-in paths whole.
int load_sandbox_root(void)
{
    const char *root = getenv("DMT_SANDBOX_ROOT");
    if (root == nullptr || root[0] == '\0')
        return 0;
    size_t length = strlen(root);
    if (!is_usable_root(root, length)) {
        report_line(stderr, LINE_FAILURE,
                    "DMT_SANDBOX_ROOT '%.*s' is refused: the sandbox's root must be an absolute path "
                    "of at most %d letters, digits and _ . / + @ %% : , = - that does not end in '/'.",
                    DMT_ROOT_SIZE, root, DMT_ROOT_SIZE - 1);
        return -1;
    }
    memcpy(sandbox_paths.root, root, length + 1);
// The root is copied without its terminator and sizeof(below) brings the final one. The longest
// root, DMT_ROOT_SIZE - 1 characters, then fills the field exactly.
#define DMT_PATH_SET(field, below)                                     \
    memcpy(sandbox_paths.field, root, length);                         \
    memcpy(sandbox_paths.field + length, below, sizeof(below));
    DMT_PATHS_BELOW_ROOT(DMT_PATH_SET)
#undef DMT_PATH_SET
    sandbox_paths.lock_dir_length = strlen(sandbox_paths.lock_dir);
    // Padding to 16 digits gives names of one length, which with the '-' take up the 17 extra
    // bytes of socket_name.
    snprintf(sandbox_paths.socket_name, sizeof(sandbox_paths.socket_name), "%s-%016llx",
             DMT_DEFAULT_SOCKET_NAME, static_cast<unsigned long long>(hash_text(root)));
    return 0;
}
