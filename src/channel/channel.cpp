// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The notification channel (see channel.h): the daemon's abstract address,
// its socket (bound here or passed on by a service manager), the notifier's
// one datagram and the messages' meaning. The daemon's receive is in
// receive.cpp.
#include "channel/channel.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/decimal.h"
#include "common/safe_calls.h"
#include "common/unique_fd.h"
#include "dmt_settings.h"
#include "journal/journal.h"

size_t socket_address_length()
{
    return offsetof(sockaddr_un, sun_path) + 1 + strlen(DMT_SOCKET_NAME);
}

// The daemon's abstract address; sun_path[0] stays 0: the name lives in the
// abstract namespace.
static void fill_socket_address(sockaddr_un *addr)
{
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    static_assert(sizeof(DMT_SOCKET_NAME) < sizeof(addr->sun_path), "socket name too long");
    memcpy(addr->sun_path + 1, DMT_SOCKET_NAME, strlen(DMT_SOCKET_NAME));
}

int socket_address(sockaddr_un *addr)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report_line(stdout, LINE_FAILURE, "failed to socket().");
        return -1;
    }
    fill_socket_address(addr);
    return fd;
}

// Without the sender's credentials any local user could stop the service or
// power the device off. A warning, when given, is printed once the request
// is made and before its failure is reported, so that a datagram sent after
// the warning was seen carries credentials.
static int ask_for_credentials(int fd, const char *warning = nullptr)
{
    int on = 1;
    int result = setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    if (warning != nullptr)
        report_line(stdout, LINE_WARNING, "%s", warning);
    if (result < 0) {
        report_line(stdout, LINE_FAILURE, "failed to setsockopt().");
        return -1;
    }
    return 0;
}

// The first descriptor a service manager passes on (sd_listen_fds(3)).
static constexpr int LISTEN_FDS_START = 3;

// A decimal number that is the whole of text; -1 when it is not one.
static long parse_listen_number(const char *text)
{
    unsigned long long value;
    if (text == nullptr || parse_decimal(&text, INT_MAX, &value) < 0 || *text != '\0')
        return -1;
    return static_cast<long>(value);
}

// True when fd is a local datagram socket bound to exactly the daemon's
// abstract name.
static bool is_daemon_socket(int fd)
{
    int type = 0;
    socklen_t type_length = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) < 0 || type != SOCK_DGRAM)
        return false;
    sockaddr_un bound;
    socklen_t bound_length = sizeof(bound);
    memset(&bound, 0, sizeof(bound));
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bound_length) < 0 ||
        bound_length != socket_address_length() || bound.sun_family != AF_UNIX)
        return false;
    sockaddr_un wanted;
    fill_socket_address(&wanted);
    return memcmp(bound.sun_path, wanted.sun_path, bound_length - offsetof(sockaddr_un, sun_path)) == 0;
}

// The socket that a service manager bound for this process and passed on
// (LISTEN_PID names this process, LISTEN_FDS the count of descriptors from
// 3 on). Only one descriptor that is the daemon's own socket is taken; the
// variables are then removed, so that no command the daemon runs sees them,
// and descriptors passed on but not taken are closed, so that no socket
// stays open that nobody serves. -1 when nothing was passed on or nothing
// fits: the daemon then binds the name itself.
static int take_passed_socket()
{
    long pid = parse_listen_number(getenv("LISTEN_PID"));
    if (pid <= 0 || pid != getpid())
        return -1;
    long count = parse_listen_number(getenv("LISTEN_FDS"));
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (count == 1 && is_daemon_socket(LISTEN_FDS_START) &&
        fcntl(LISTEN_FDS_START, F_SETFD, FD_CLOEXEC) == 0)
        return LISTEN_FDS_START;
    long limit = sysconf(_SC_OPEN_MAX);
    if (count > 0 && limit > LISTEN_FDS_START && count > limit - LISTEN_FDS_START)
        count = limit - LISTEN_FDS_START;
    for (long fd = LISTEN_FDS_START; fd < LISTEN_FDS_START + count; ++fd)
        close(static_cast<int>(fd));
    return -1;
}

// The kernel's SO_PASSRIGHTS (Linux 6.16), by the numbering that most
// architectures share (the one under which SO_PASSCRED is 16), where the C
// library does not know it yet.
#if !defined(SO_PASSRIGHTS) && SO_PASSCRED == 16
#define SO_PASSRIGHTS 83
#endif

// The socket refuses datagrams that carry descriptors: their sender's send
// fails. Kernels that do not know the option accept them, and the receive
// deals with them, never closing a stranger's descriptor last.
static void refuse_descriptors(int fd)
{
#ifdef SO_PASSRIGHTS
    int off = 0;
    setsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof(off));
#else
    (void)fd;
#endif
}

int create_server_socket()
{
    unique_fd passed(take_passed_socket());
    if (passed.valid()) {
        // Credentials are attached when a datagram is queued: those queued
        // before they were asked for come without and are dropped.
        int on = 0;
        socklen_t length = sizeof(on);
        refuse_descriptors(passed.get());
        if (getsockopt(passed.get(), SOL_SOCKET, SO_PASSCRED, &on, &length) == 0 && on)
            return passed.release();
        const char *warning =
            "Warning; the socket passed on does not pass credentials: datagrams queued before start are dropped.";
        return ask_for_credentials(passed.get(), warning) < 0 ? -1 : passed.release();
    }
    sockaddr_un addr;
    unique_fd fd(socket_address(&addr));
    if (!fd.valid())
        return -1;
    if (ask_for_credentials(fd.get()) < 0)
        return -1;
    // Set before the name is bound, so that no datagram escapes it.
    refuse_descriptors(fd.get());
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), socket_address_length()) < 0) {
        report_line(stdout, LINE_FAILURE, "failed to bind().");
        return -1;
    }
    return fd.release();
}

int create_client_socket()
{
    sockaddr_un addr;
    unique_fd fd(socket_address(&addr));
    if (!fd.valid())
        return -1;
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), socket_address_length()) < 0) {
        report_line(stdout, LINE_FAILURE, "failed to connect().");
        return -1;
    }
    return fd.release();
}

int sock_send(int fd, const void *data, size_t length)
{
    ssize_t sent = send(fd, data, length, 0);
    return sent >= 0 && static_cast<size_t>(sent) == length ? 0 : -1;
}

// Kept out of line: where a caller's buffer has a known size, the compiler
// would compare the texts word by word as immediates in the code, which a
// spelling check of the executable then reads as misspelt words.
__attribute__((noinline)) message_kind classify_message(const char *message, ssize_t length)
{
    if (length <= 0)
        return MESSAGE_END;
    if (strcmp(message, "container_stop") == 0)
        return MESSAGE_STOP;
    if (strcmp(message, "quit") == 0)
        return MESSAGE_QUIT;
    return MESSAGE_OTHER;
}

int notify_daemon(const char *message)
{
    unique_fd fd(create_client_socket());
    if (!fd.valid()) {
        report_line(stdout, LINE_FAILURE, "failed to create_client_socket().");
        return -1;
    }
    if (sock_send(fd.get(), message, strlen(message)) < 0) {
        report_line(stdout, LINE_FAILURE, "failed to sock_send().");
        return -1;
    }
    return 0;
}
