// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// One attempt at the install lock, with what it printed, how long it took
// and the holder it left. Header only: each test links the lock module of
// its own settings.
#pragma once

#include <chrono>
#include <string>

#include "support/common.h"
#include "update_lock/lock_internal.h"

struct attempt {
    lock_attempt outcome = LOCK_FAILED;
    std::string out;
    pid_t holder = 0;  // holder left running after the call
    double seconds = 0;
};

// acquire_swupdate_lock.
inline attempt acquire()
{
    attempt a;
    output_capture capture;
    auto start = std::chrono::steady_clock::now();
    a.outcome = acquire_swupdate_lock();
    a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    a.out = capture.finish().out;
    a.holder = lock_holder_pid();
    return a;
}
