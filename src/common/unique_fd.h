// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The program's one owning file descriptor: closes on scope exit, so no
// path forgets it. It closes with safe_close, so the lock holder's code
// uses it too.
#pragma once

#include "common/safe_calls.h"

struct unique_fd {
    int fd = -1;

    unique_fd() = default;
    explicit unique_fd(int f) : fd(f) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    // Gives up ownership without closing.
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
    void reset(int f = -1)
    {
        if (fd >= 0)
            safe_close(fd);
        fd = f;
    }
};
