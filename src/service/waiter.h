// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The service's waiter: the one wait of the daemon (common/wait.h), which
// serves the notification socket while the daemon waits for anything else
// (a tool's end, the lock holder's report, a pause), so that no notifier
// ever waits behind the daemon.
//
// In every wait, each datagram queued on the socket is taken off as it
// comes, one at a time, the awaited event looked at before each: a trusted
// sender's notification is kept, as its message kind, for the loop to serve
// afterwards in the order sent; anyone else's is dropped. Only stops can be
// kept before an end ("quit", or an empty datagram); the loop ends at the
// end, so what comes after it is taken off (notifiers never wait) and not
// kept. Dropping strangers' datagrams that carry descriptors (kernels that
// cannot refuse them) may take, in one wait, dmt_waits.stranger_budget_ms
// and a quarter of the wait's time beyond it; past that the socket rests
// until the share is back, so that strangers never take the daemon's time
// whatever their rate, and no such drop holds up the awaited event.
#pragma once

#include "channel/channel.h"

// Serves fd in every wait from now on, with nothing kept (-1: serves no
// socket, and the waits are plain ones).
void serve_socket_in_waits(int fd);

// The oldest kept notification, which is then no longer kept. False when
// none is kept.
bool take_kept_message(message_kind *kind);
