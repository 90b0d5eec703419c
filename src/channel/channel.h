// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The notification channel: one-way datagrams on an abstract Unix socket.
#pragma once

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

// Largest number of bytes the daemon reads from one datagram.
inline constexpr size_t DMT_MESSAGE_SIZE = 128;

// Length of the bound address: the family, the leading zero byte of the
// abstract namespace and the name without terminator (21 for the real name).
size_t socket_address_length();

// Creates a close-on-exec datagram socket and fills addr with the abstract
// address. Prints "failed to socket()." and returns -1 on failure.
int socket_address(sockaddr_un *addr);

// Daemon side: a socket bound to the address that asks the kernel for each
// sender's credentials. When a service manager bound the name for this
// process and passed the socket on (LISTEN_PID is this process, LISTEN_FDS
// is 1 and descriptor 3 is a datagram socket bound to exactly the address),
// that socket is taken, so that datagrams sent while the daemon was not yet
// running are served; otherwise the name is bound here. Returns the
// descriptor or -1 (line printed).
int create_server_socket();

// Notifier side: a socket connected to the daemon. Returns the descriptor or
// -1 (line printed).
int create_client_socket();

// Sends length bytes as one datagram. 0 when all were sent, else -1.
int sock_send(int fd, const void *data, size_t length);

// Receives the next datagram from a trusted sender (root or the daemon's own
// effective user) into buffer, at most size bytes. Datagrams from anyone
// else are dropped and the receive goes on. Returns the byte count (0 for an
// empty datagram) or -1.
ssize_t sock_receive(int fd, void *buffer, size_t size);

// Drops, without waiting, the datagrams of untrusted senders at the head of
// the queue, so that they cannot fill it while the daemon is busy and keep
// trusted notifiers waiting. The first datagram of a trusted sender stays
// queued, in its place, for sock_receive. 1 when such a datagram is
// waiting, 0 when the queue is empty, -1 on failure.
int sock_drain_untrusted(int fd);

// The notifier's exchange: connect, send message as one datagram, close.
int notify_daemon(const char *message);
