// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The daemon role: start-up, the notification loop and the stop sequence.
#pragma once

#include <sys/types.h>

// Loads the configuration, binds the socket and serves notifications until
// told to quit. Returns 0, or -1 when start-up failed (line on stderr).
int service_main();

// Serves datagrams on fd until "quit", an empty datagram or a failed receive.
void service_loop(int fd);

// Acts on one received datagram of length bytes (0 for an empty one, -1
// for a failed receive), zero-terminated after those bytes; the text is
// compared up to its first zero byte. Returns false when the service is to
// stop.
bool serve_datagram(const char *message, ssize_t length);

// One "container_stop" notification: reload, gate, lock, power action.
void handle_container_stop();
