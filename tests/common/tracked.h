// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT
//
// A list entry that stands for one owning a resource: it counts the live
// entries, so that an entry lost or destroyed twice by a list shows, and a
// moved-from entry holds -1.
#pragma once

struct tracked {
    static inline int live = 0;
    int value;

    explicit tracked(int v) : value(v) { ++live; }
    tracked(tracked &&other) noexcept : value(other.value)
    {
        other.value = -1;
        ++live;
    }
    tracked(const tracked &) = delete;
    tracked &operator=(const tracked &) = delete;
    ~tracked() { --live; }
};
