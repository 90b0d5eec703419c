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

// The daemon's receive: the next notification of a trusted sender (root or
// the daemon's own effective user) into buffer, at most size bytes. The
// notifications that the waits below took off the socket come first, in
// the order sent, as their canonical texts ("container_stop", "quit", or
// an empty one); then the socket's next datagram of a trusted sender.
// Datagrams of anyone else are dropped, and never so that the daemon
// performs the last close of a descriptor they carry (see the waits).
// Returns the byte count (0 for an empty datagram) or -1.
ssize_t sock_receive(int fd, void *buffer, size_t size);

// The socket that the waits below watch (-1: none). While the daemon waits
// for anything else, every datagram on it is taken off at once: those of
// trusted senders are kept, in order, for sock_receive (the texts that are
// ignored are dropped, and once a "quit" or an end is kept, the trusted
// datagrams after it are left queued); those of anyone else are dropped. A
// datagram of another user that carries descriptors is taken off in a
// short-lived child process, which is killed if it has not ended after
// dmt_waits.datagram_drop_wait_ms: the last close of those descriptors,
// which may wait as long as their owner likes, is never the daemon's own.
void watch_datagrams_while_waiting(int fd);

// Waits up to timeout_ms (-1: without limit) for extra_fd (-1: none) to
// become readable, serving the watched socket meanwhile as said above.
// True when extra_fd became readable.
bool wait_watching_datagrams(int extra_fd, int timeout_ms);

// The notifier's exchange: connect, send message as one datagram, close.
int notify_daemon(const char *message);
