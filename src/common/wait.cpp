// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The program's one wait (see wait.h).
#include "common/wait.h"

#include <errno.h>
#include <poll.h>

#include "common/safe_calls.h"

static event_waiter installed_waiter;

void install_event_waiter(event_waiter waiter)
{
    installed_waiter = waiter;
}

bool wait_for_event(int fd, int timeout_ms)
{
    // An installed waiter that wants the plain wait must call wait_plainly; calling this function
    // would lead back to itself.
    return installed_waiter != nullptr ? installed_waiter(fd, timeout_ms) : wait_plainly(fd, timeout_ms);
}

bool wait_plainly(int fd, int timeout_ms)
{
    if (fd < 0) {
        if (timeout_ms > 0)
            sleep_ms(timeout_ms);
        return false;
    }
    // The end is fixed once, so signals don't stretch the wait: 1000 ms interrupted after 400
    // polls again for 600.
    const long long deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
    for (;;) {
        long long left = timeout_ms < 0 ? -1 : deadline - now_ms();
        // poll takes a negative timeout as no limit, so an overrun deadline must become 0.
        if (timeout_ms >= 0 && left < 0)
            left = 0;
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}
