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
// running are served; otherwise the name is bound here. Either way the
// socket refuses datagrams that carry descriptors where the kernel can
// (SO_PASSRIGHTS off, Linux 6.16 and later). Returns the descriptor or -1
// (line printed).
int create_server_socket();

// Notifier side: a socket connected to the daemon. Returns the descriptor or
// -1 (line printed).
int create_client_socket();

// Sends length bytes as one datagram. 0 when all were sent, else -1.
int sock_send(int fd, const void *data, size_t length);

// What a message asks of the daemon: the message is the first length
// bytes (0 for an empty datagram, -1 for a failed receive), compared up to
// its first zero byte.
enum message_kind {
    MESSAGE_STOP,   // "container_stop"
    MESSAGE_QUIT,   // "quit"
    MESSAGE_OTHER,  // any other non-empty text: ignored
    MESSAGE_END,    // an empty datagram or a failed receive: the loop ends
};
message_kind classify_message(const char *message, ssize_t length);

// The daemon's receive: waits for the next datagram of a trusted sender
// (root or the daemon's own effective user) and takes it into buffer, at
// most size bytes. Datagrams of anyone else are dropped on the way, and
// never so that the daemon performs the last close of a descriptor they
// carry: such a datagram is taken off in a short-lived child process, which
// receives the descriptors into a table of its own, says that it has taken
// the datagram and is killed at once. Returns the byte count (0 for an
// empty datagram) or -1.
ssize_t sock_receive(int fd, void *buffer, size_t size);

// What take_queued_datagram did with the datagram first in the queue.
enum take_result {
    TAKE_TRUSTED,  // a trusted sender's: taken, *kind says what it asks
    TAKE_DROPPED,  // another user's: dropped
    TAKE_LEFT,     // another user's that carries descriptors, left queued:
                   // its dropper gave way to awaited_fd or the deadline, or
                   // none could be started
    TAKE_EMPTY,    // nothing is queued
    TAKE_FAILED,   // the receive failed
};

// Takes the datagram first in the queue, without waiting for one, as
// sock_receive takes it. A child that drops a stranger's descriptors is
// waited for at most dmt_waits.datagram_drop_wait_ms (up to 16 times that
// on a machine so loaded that such children were late), and not beyond the
// moment awaited_fd (-1: none) becomes readable or deadline (monotonic
// milliseconds, now_ms()) passes.
take_result take_queued_datagram(int fd, int awaited_fd, long long deadline, message_kind *kind);

// Collects every dropper that was killed and not yet collected, so that
// none is left behind when the daemon ends (waiting a second at most).
void end_datagram_droppers();

// The notifier's exchange: connect, send message as one datagram, close.
int notify_daemon(const char *message);
