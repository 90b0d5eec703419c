// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The program's one reader of decimal numbers, with its overflow check.
// It keeps no state, writes no errno and calls nothing, so the lock
// holder's code uses it too (it is part of the holder's objects).
#pragma once

// Reads the decimal digits at *text, up to the first character that is no
// digit, as a number of at most max. 0 with the number in *value and *text
// moved past the digits; -1 when *text starts with no digit or the number
// is above max, with *text and *value unchanged. Signs and white space are
// the caller's: they are not digits.
int parse_decimal(const char **text, unsigned long long max, unsigned long long *value);

// True when c is a decimal digit.
inline bool is_decimal_digit(char c)
{
    return c >= '0' && c <= '9';
}
