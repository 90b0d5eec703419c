// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The decimal reader (see decimal.h).
#include "common/decimal.h"

// Works on local copies and stores through the pointers only after the last digit, so a failure
// midway changes nothing.
int parse_decimal(const char **text, unsigned long long max, unsigned long long *value)
{
    const char *p = *text;
    if (!is_decimal_digit(*p))
        return -1;
    unsigned long long number = 0;
    for (; is_decimal_digit(*p); ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        // Checked before multiplying, so nothing wraps: with max 255 and number 25, digit 5 passes
        // (250 / 10 = 25), 6 fails (249 / 10 = 24).
        if (digit > max || number > (max - digit) / 10)
            return -1;
        number = number * 10 + digit;
    }
    *value = number;
    *text = p;
    return 0;
}
