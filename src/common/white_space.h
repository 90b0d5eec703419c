// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// White space as the C library's number conversions (atoi, atol) skip it in
// the "C" locale: space, tab, newline, vertical tab, form feed, carriage
// return. Independent of the locale and of errno, so also for code that
// runs in the daemon's memory without being the daemon.
#pragma once

inline bool is_white_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}
