// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The notification channel (see channel.h): the daemon's abstract address,
// its socket (bound here or passed on by a service manager), the notifier's
// one datagram, the daemon's receive of trusted senders' datagrams (others'
// are dropped), and the waits that keep serving the socket while the daemon
// waits for something else.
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

// A datagram counts only when the kernel vouches for a sender that is root
// or runs under the daemon's own effective user id.
static bool is_trusted_sender(const msghdr &msg)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr *>(&msg), c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred;
            memcpy(&cred, CMSG_DATA(c), sizeof(cred));
            return cred.uid == 0 || cred.uid == geteuid();
        }
    }
    return false;
}

// What a look at the datagram first in the queue found.
struct datagram_look {
    bool trusted;
    bool carries_more;  // ancillary data beyond the credentials: descriptors
};

// Receives one datagram with its sender's credentials (flags: MSG_PEEK to
// leave it queued, MSG_DONTWAIT not to wait). The control room holds the
// credentials only, so descriptors that a sender attaches are never
// installed. A look (MSG_PEEK) at a datagram with descriptors never closes
// them last: the queued datagram still holds them. The byte count or -1.
static ssize_t receive_with_credentials(int fd, void *buffer, size_t size, int flags, datagram_look *look)
{
    sockaddr_un from;  // the sender's address is received and not used
    iovec iov = {buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
    if (n >= 0) {
        look->trusted = is_trusted_sender(msg);
        look->carries_more = (msg.msg_flags & MSG_CTRUNC) != 0;
    }
    return n;
}

// Killed droppers that had not ended yet, collected later.
static constexpr int MAX_STRAY_DROPPERS = 8;
static pid_t stray_droppers[MAX_STRAY_DROPPERS];

static void collect_stray_droppers()
{
    for (pid_t &pid : stray_droppers) {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) != 0)
            pid = 0;
    }
}

static void keep_stray_dropper(pid_t pid)
{
    for (pid_t &slot : stray_droppers) {
        if (slot == 0) {
            slot = pid;
            return;
        }
    }
    // No slot left: the oldest is given up on; the kernel keeps it as a
    // zombie until the daemon ends.
    memmove(stray_droppers, stray_droppers + 1, sizeof(stray_droppers) - sizeof(pid_t));
    stray_droppers[MAX_STRAY_DROPPERS - 1] = pid;
}

// Waits up to timeout_ms for the read end of a pipe whose write end only a
// child holds to show that the child has ended.
static bool wait_for_hangup(int fd, int timeout_ms)
{
    const long long deadline = now_ms() + timeout_ms;
    for (;;) {
        long long left = deadline - now_ms();
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready != -1 || errno != EINTR)
            return ready > 0;
    }
}

// Takes the datagram first in the queue off the socket in a child process,
// so that the last close of the descriptors it carries is the child's. The
// child is killed if it has not ended after
// dmt_waits.datagram_drop_wait_ms (a kill ends the waits of such a close);
// a child killed before it took the datagram leaves it first in the queue,
// and the next look finds it again.
// 0, or -1 when no child could be started.
static int drop_datagram_in_child(int fd)
{
    collect_stray_droppers();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        return -1;
    unique_fd ended(ends[0]);
    unique_fd alive(ends[1]);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The child keeps the socket and the pipe's write end only, so that
        // it holds nothing else of the daemon's should it be kept waiting.
        close_descriptors_except(fd, alive.get());
        char byte;
        recv(fd, &byte, sizeof(byte), MSG_DONTWAIT);
        _exit(0);
    }
    alive.reset();
    if (!wait_for_hangup(ended.get(), dmt_waits.datagram_drop_wait_ms)) {
        kill(pid, SIGKILL);
        wait_for_hangup(ended.get(), dmt_waits.datagram_drop_wait_ms);
    }
    if (waitpid(pid, nullptr, WNOHANG) == 0)
        keep_stray_dropper(pid);
    return 0;
}

// Takes the datagram first in the queue off the socket when it is another
// user's: in a child when it carries descriptors, else here. 1 when it was
// such a datagram, 0 when it is a trusted sender's (left queued), -1 when
// the queue is empty (MSG_DONTWAIT in flags) or the receive failed.
static int drop_untrusted_first(int fd, int flags)
{
    char byte;
    datagram_look look = {};
    if (receive_with_credentials(fd, &byte, sizeof(byte), MSG_PEEK | flags, &look) < 0)
        return -1;
    if (look.trusted)
        return 0;
    if (!look.carries_more) {
        // Nothing attached: dropping it here closes nothing.
        receive_with_credentials(fd, &byte, sizeof(byte), MSG_DONTWAIT, &look);
    } else if (drop_datagram_in_child(fd) < 0) {
        // No child could be started now: look again after a pause.
        sleep_ms(dmt_waits.datagram_drop_wait_ms);
    }
    return 1;
}

// Receives the next datagram of a trusted sender (flags: MSG_DONTWAIT not
// to wait for one), dropping every other one first. The byte count, or -1.
static ssize_t receive_trusted(int fd, void *buffer, size_t size, int flags)
{
    for (;;) {
        int first = drop_untrusted_first(fd, flags);
        if (first < 0)
            return -1;
        if (first == 1)
            continue;
        // Only the daemon takes datagrams off the socket, so the one taken
        // is the one looked at.
        datagram_look look = {};
        ssize_t n = receive_with_credentials(fd, buffer, size, MSG_DONTWAIT, &look);
        if (n < 0 || look.trusted)
            return n;
    }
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

// Trusted notifications taken off the socket while the daemon waited, not
// yet served: all that matters of them is how many stops come first and
// how the list ends, since the loop ends at a "quit" or an end.
static struct {
    uint32_t stops;
    bool ended;
    ssize_t end_length;  // of the end: 4 for "quit", 0 for an empty one
} kept;

ssize_t sock_receive(int fd, void *buffer, size_t size)
{
    if (kept.stops > 0 || kept.ended) {
        static const char stop[] = "container_stop";
        static const char quit[] = "quit";
        const char *text = kept.stops > 0 ? stop : kept.end_length > 0 ? quit : "";
        ssize_t length = kept.stops > 0 ? static_cast<ssize_t>(sizeof(stop) - 1) : kept.end_length;
        if (kept.stops > 0)
            --kept.stops;
        else
            kept.ended = false;
        if (length > static_cast<ssize_t>(size))
            length = static_cast<ssize_t>(size);
        if (length > 0)
            memcpy(buffer, text, static_cast<size_t>(length));
        return length;
    }
    return receive_trusted(fd, buffer, size, 0);
}

// Takes every datagram now queued off the socket: trusted ones are kept (or
// left queued once the kept ones end), others dropped. 0 when the queue is
// empty; 1 when a trusted datagram is left queued (the socket then stays
// readable until the loop takes it) or the receive failed (the loop's own
// receive then tells).
static int take_queued_datagrams(int fd)
{
    for (;;) {
        if (kept.ended) {
            int first = drop_untrusted_first(fd, MSG_DONTWAIT);
            if (first < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : 1;
            if (first == 0)
                return 1;
            continue;
        }
        char message[DMT_MESSAGE_SIZE + 1];
        ssize_t n = receive_trusted(fd, message, DMT_MESSAGE_SIZE, MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : 1;
        message[n] = '\0';
        switch (classify_message(message, n)) {
        case MESSAGE_STOP:
            if (kept.stops < UINT32_MAX)
                ++kept.stops;
            break;
        case MESSAGE_QUIT:
            kept.ended = true;
            kept.end_length = 4;
            break;
        case MESSAGE_END:
            kept.ended = true;
            kept.end_length = 0;
            break;
        case MESSAGE_OTHER:
            break;
        }
    }
}

// The socket the daemon watches while it waits.
static int watched_fd = -1;

void watch_datagrams_while_waiting(int fd)
{
    watched_fd = fd;
    kept.stops = 0;
    kept.ended = false;
}

bool wait_watching_datagrams(int extra_fd, int timeout_ms)
{
    if (watched_fd < 0 && extra_fd < 0) {
        sleep_ms(timeout_ms);
        return false;
    }
    const long long deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
    // Once a trusted datagram is left first in the queue, the socket is no
    // longer watched for the rest of this wait (it stays readable).
    int socket_fd = watched_fd;
    if (socket_fd >= 0 && take_queued_datagrams(socket_fd) != 0)
        socket_fd = -1;
    for (;;) {
        long long left = timeout_ms < 0 ? -1 : deadline - now_ms();
        if (timeout_ms >= 0 && left < 0)
            left = 0;
        // Slot 0 is the socket, slot 1 the awaited descriptor, so that a
        // pause waits on the socket alone (poll passes over a negative
        // descriptor).
        pollfd fds[2] = {{socket_fd, POLLIN, 0}, {extra_fd, POLLIN, 0}};
        int ready = poll(fds, extra_fd >= 0 ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0 && extra_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            return true;
        if (ready > 0 && socket_fd >= 0 && fds[0].revents != 0 && take_queued_datagrams(socket_fd) != 0)
            socket_fd = -1;
        if (left == 0)
            return false;
        if (socket_fd < 0 && extra_fd < 0) {
            // Nothing left to watch: the rest of the wait is a plain pause.
            if (left > 0)
                sleep_ms(static_cast<int>(left));
            return false;
        }
    }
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
