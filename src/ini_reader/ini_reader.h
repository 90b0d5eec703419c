// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// INI file reader: walks a file line by line inside one fixed buffer and
// hands every key with its section and cleaned value to a callback.
// Allocates nothing and keeps no state between calls.
#pragma once

#include <stddef.h>

// Size of the one working buffer of a walk, terminators included.
inline constexpr size_t INI_BUFFERSIZE = 512;

// How ini_strncpy copies: as is, or reducing "" and \" to one double quote.
enum ini_copy_option { INI_COPY_PLAIN, INI_COPY_DEQUOTE };

// Receives the section ("" before the first header), the key and the value,
// all valid only during the call; may rewrite value in place within its
// terminator. Returns nonzero to go on, 0 to stop the walk.
typedef int (*ini_callback)(const char *section, const char *key, char *value, void *user);

// Walks filename. Returns 0 when callback is absent or the file cannot be
// opened (callback not called), else 1 once the walk has ended.
int ini_walk(ini_callback callback, void *user, const char *filename);

// Position just after the last non-blank byte before end, never before start.
char *skiptrailing(char *end, char *start);

// Cuts trailing blanks off text in place; returns text.
char *striptrailing(char *text);

// Cuts a value at its comment and trailing blanks and removes one pair of
// enclosing double quotes. Returns the start of the cleaned value and sets
// *option to the copy option to use for it.
char *cleanstring(char *text, ini_copy_option *option);

// Copies source into destination (room maxlen > 0, terminator included)
// with the given option. Copies forward byte by byte, so destination may
// lie before source, at it, or beyond its terminator, but never inside it.
void ini_strncpy(char *destination, const char *source, size_t maxlen, ini_copy_option option);
