// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The service's waiter (see waiter.h).
#include "service/waiter.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>

#include "common/safe_calls.h"
#include "common/wait.h"
#include "dmt_settings.h"

namespace {

// The notifications kept during waits, in the order sent. Before an end
// only stops can be kept, so the stops' count and the end stand for the
// whole list.
struct kept_messages {
    uint32_t stops = 0;
    bool ended = false;
    message_kind end = MESSAGE_END;
};

kept_messages kept;

// The socket that the waits serve, -1 for none.
int served_fd = -1;

void keep_message(message_kind kind)
{
    if (kept.ended)
        return;  // after the end: never served
    switch (kind) {
    case MESSAGE_STOP:
        if (kept.stops < UINT32_MAX)
            ++kept.stops;
        break;
    case MESSAGE_QUIT:
    case MESSAGE_END:
        kept.ended = true;
        kept.end = kind;
        break;
    case MESSAGE_OTHER:
        break;
    }
}

// The strangers' share of one wait: the time that dropping their
// descriptor-carrying datagrams may have taken by now.
long long strangers_share(long long start, long long now)
{
    return dmt_waits.stranger_budget_ms + (now - start) / 4;
}

bool wait_serving_socket(int fd, int timeout_ms)
{
    const long long start = now_ms();
    const long long deadline = timeout_ms < 0 ? INT64_MAX : start + timeout_ms;
    long long spent_on_strangers = 0;
    // The socket is left alone for the rest of the wait once its receive
    // failed (the loop's own receive then tells), and until rest_until
    // while the strangers have had their share.
    bool serving = served_fd >= 0;
    long long rest_until = 0;
    for (;;) {
        const long long now = now_ms();
        long long left = timeout_ms < 0 ? -1 : deadline - now;
        if (timeout_ms >= 0 && left < 0)
            left = 0;
        const bool resting = now < rest_until;
        if (serving && resting && (left < 0 || rest_until - now < left))
            left = rest_until - now;
        const int socket_fd = serving && !resting ? served_fd : -1;
        if (socket_fd < 0 && fd < 0 && !(serving && resting)) {
            // Nothing to watch: the rest of the wait is a plain pause.
            if (left > 0)
                sleep_ms(static_cast<int>(left));
            return false;
        }
        // Slot 0 is the socket, slot 1 the awaited descriptor, so that a
        // pause polls the socket alone (poll passes over a negative one).
        pollfd watched[2] = {{socket_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        int ready = poll(watched, fd >= 0 ? 2 : 1, left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0 && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            return true;
        if (ready > 0 && watched[0].revents != 0) {
            const long long before = now_ms();
            message_kind kind = MESSAGE_OTHER;
            bool strangers = false;
            switch (take_queued_datagram(socket_fd, fd, deadline, &kind)) {
            case TAKE_TRUSTED:
                keep_message(kind);
                break;
            case TAKE_DROPPED:
                strangers = true;
                break;
            case TAKE_EMPTY:
                break;
            case TAKE_LEFT:
                // Its dropper gave way, or none could be started: the
                // socket rests for a while, then it is looked at again.
                rest_until = now_ms() + dmt_waits.datagram_drop_wait_ms;
                strangers = true;
                break;
            case TAKE_FAILED:
                serving = false;
                break;
            }
            const long long after = now_ms();
            if (strangers)
                spent_on_strangers += after - before;
            const long long over = spent_on_strangers - strangers_share(start, after);
            if (over > 0 && after + 4 * over > rest_until)
                rest_until = after + 4 * over;
            continue;  // the awaited event is looked at before the next one
        }
        if (timeout_ms >= 0 && now_ms() >= deadline)
            return false;
    }
}

}  // namespace

void serve_socket_in_waits(int fd)
{
    served_fd = fd;
    kept = {};
    install_event_waiter(fd >= 0 ? wait_serving_socket : nullptr);
}

bool take_kept_message(message_kind *kind)
{
    if (kept.stops > 0) {
        --kept.stops;
        *kind = MESSAGE_STOP;
        return true;
    }
    if (!kept.ended)
        return false;
    kept.ended = false;
    *kind = kept.end;
    return true;
}
