// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The program's one wait. Every module that waits (for a started program's
// end, for the lock holder's report, for a pause to pass) waits here, and
// so never blocks anyone who talks to the program meanwhile: the daemon's
// service installs the waiter that serves its notification socket during
// every wait. Without an installed waiter (the other programs, and the
// daemon before its socket is bound) it is a plain wait.
#pragma once

// Waits up to timeout_ms (-1: without limit) for fd (-1: none) to become
// readable (or to hang up). True when fd became readable; false when the
// time passed, or the wait failed.
bool wait_for_event(int fd, int timeout_ms);

// A waiter: waits as wait_for_event says, doing its own work meanwhile.
using event_waiter = bool (*)(int fd, int timeout_ms);

// Makes waiter the one that wait_for_event calls (nullptr: the plain wait).
void install_event_waiter(event_waiter waiter);

// The plain wait: poll(2) on fd alone, or a sleep.
bool wait_plainly(int fd, int timeout_ms);
