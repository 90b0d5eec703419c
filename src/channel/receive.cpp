// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The daemon's receive (see channel.h): trusted senders' datagrams are
// taken, anyone else's are dropped, and never so that the daemon performs
// the last close of a descriptor that they carry.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "channel/channel.h"
#include "common/safe_calls.h"
#include "common/unique_fd.h"
#include "dmt_settings.h"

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

// Droppers that were killed and not yet collected. Each is killed as soon
// as it has taken its datagram, so it ends within moments.
static constexpr int MAX_STRAY_DROPPERS = 8;
static pid_t stray_droppers[MAX_STRAY_DROPPERS];

static void collect_stray_droppers()
{
    for (pid_t &pid : stray_droppers) {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) != 0)
            pid = 0;
    }
}

// Keeps a killed dropper to collect later. False when every slot is taken.
static bool keep_stray_dropper(pid_t pid)
{
    for (pid_t &slot : stray_droppers) {
        if (slot == 0) {
            slot = pid;
            return true;
        }
    }
    return false;
}

// True when a slot is free for one more dropper, after collecting those
// that have ended: the droppers, all killed, never number more than the
// slots, and none is waited for without a bound.
static bool has_room_for_dropper()
{
    collect_stray_droppers();
    for (pid_t slot : stray_droppers) {
        if (slot == 0)
            return true;
    }
    return false;
}

void end_datagram_droppers()
{
    // Killed, they end within moments; one that the kernel keeps longer is
    // left to init after a second.
    const long long deadline = now_ms() + 1000;
    for (;;) {
        collect_stray_droppers();
        bool any = false;
        for (pid_t pid : stray_droppers)
            any = any || pid > 0;
        if (!any || now_ms() >= deadline)
            return;
        sleep_ms(10);
    }
}

// The most descriptors one datagram can carry (the kernel's SCM_MAX_FD).
static constexpr size_t MAX_CARRIED_DESCRIPTORS = 253;

// How long the next dropper may take to say that it has its datagram:
// dmt_waits.datagram_drop_wait_ms, doubled after each dropper that did not
// say so in that time (a loaded machine may not even have run it yet), up
// to 16 times that, and back to it after one that did. 0 until the first.
static int drop_wait_ms;

// What the dropping of one datagram in a child came to.
enum drop_result { DROP_DONE, DROP_GAVE_WAY, DROP_NO_CHILD };

// Takes the datagram first in the queue off the socket in a child process
// that receives its descriptors into a table of its own, so that taking it
// closes nothing; the child then says so by closing its end of a pipe and
// is killed at once, and the last close of those descriptors is the killed
// child's, never the daemon's. The daemon waits for that word, up to
// drop_wait_ms but no longer than until awaited_fd (-1: none) becomes
// readable or deadline (monotonic ms) passes: then the child is killed and
// its datagram, if it was not taken, stays first in the queue for the next
// look.
static drop_result drop_datagram_in_child(int fd, int awaited_fd, long long deadline)
{
    if (!has_room_for_dropper())
        return DROP_NO_CHILD;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        return DROP_NO_CHILD;
    unique_fd taken(ends[0]);
    unique_fd not_yet(ends[1]);
    pid_t pid = fork();
    if (pid < 0)
        return DROP_NO_CHILD;
    if (pid == 0) {
        // The child keeps the socket and the pipe's write end only.
        close_descriptors_except(fd, not_yet.get());
        char byte;
        iovec iov = {&byte, sizeof(byte)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_CARRIED_DESCRIPTORS) + CMSG_SPACE(sizeof(ucred))];
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        close(not_yet.get());
        pause();
        _exit(0);
    }
    not_yet.reset();
    if (drop_wait_ms == 0)
        drop_wait_ms = dmt_waits.datagram_drop_wait_ms;
    long long until = now_ms() + drop_wait_ms;
    const bool own_wait = until <= deadline;
    if (!own_wait)
        until = deadline;
    drop_result result = DROP_GAVE_WAY;
    bool awaited_ready = false;
    for (;;) {
        long long left = until - now_ms();
        pollfd watched[2] = {{taken.get(), POLLIN, 0}, {awaited_fd, POLLIN, 0}};
        int ready = poll(watched, awaited_fd >= 0 ? 2 : 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0 && watched[0].revents != 0)
            result = DROP_DONE;
        else if (ready > 0)
            awaited_ready = true;
        break;
    }
    if (result == DROP_DONE)
        drop_wait_ms = dmt_waits.datagram_drop_wait_ms;
    else if (own_wait && !awaited_ready && drop_wait_ms < 16 * dmt_waits.datagram_drop_wait_ms)
        drop_wait_ms *= 2;
    kill(pid, SIGKILL);
    if (waitpid(pid, nullptr, WNOHANG) == 0)
        keep_stray_dropper(pid);  // a slot was free: checked before the fork
    return result;
}

// What the look at the datagram first in the queue did with it.
enum first_result { FIRST_TRUSTED, FIRST_DROPPED, FIRST_LEFT, FIRST_NONE };

// Takes the datagram first in the queue off the socket when it is another
// user's: in a child when it carries descriptors (giving way to awaited_fd
// and deadline, see drop_datagram_in_child), else here. FIRST_NONE when the
// queue is empty (MSG_DONTWAIT in flags) or the receive failed (errno
// tells).
static first_result drop_untrusted_first(int fd, int flags, int awaited_fd, long long deadline)
{
    char byte;
    datagram_look look = {};
    if (receive_with_credentials(fd, &byte, sizeof(byte), MSG_PEEK | flags, &look) < 0)
        return FIRST_NONE;
    if (look.trusted)
        return FIRST_TRUSTED;
    if (!look.carries_more) {
        // Nothing attached: dropping it here closes nothing.
        receive_with_credentials(fd, &byte, sizeof(byte), MSG_DONTWAIT, &look);
        return FIRST_DROPPED;
    }
    switch (drop_datagram_in_child(fd, awaited_fd, deadline)) {
    case DROP_DONE:
        return FIRST_DROPPED;
    case DROP_NO_CHILD:
        // No child could be started now: the datagram stays queued.
        errno = EAGAIN;
        return FIRST_LEFT;
    case DROP_GAVE_WAY:
        break;
    }
    return FIRST_LEFT;
}

ssize_t sock_receive(int fd, void *buffer, size_t size)
{
    for (;;) {
        first_result first = drop_untrusted_first(fd, 0, -1, INT64_MAX);
        if (first == FIRST_NONE)
            return -1;
        if (first == FIRST_LEFT) {
            // A dropper could not take it in time: try again after a pause,
            // in which nothing else is waited for.
            sleep_ms(dmt_waits.datagram_drop_wait_ms);
            continue;
        }
        if (first == FIRST_DROPPED)
            continue;
        // Only the daemon takes datagrams off the socket, so the one taken
        // is the one looked at.
        datagram_look look = {};
        ssize_t n = receive_with_credentials(fd, buffer, size, MSG_DONTWAIT, &look);
        if (n < 0 || look.trusted)
            return n;
    }
}

take_result take_queued_datagram(int fd, int awaited_fd, long long deadline, message_kind *kind)
{
    switch (drop_untrusted_first(fd, MSG_DONTWAIT, awaited_fd, deadline)) {
    case FIRST_NONE:
        return errno == EAGAIN || errno == EWOULDBLOCK ? TAKE_EMPTY : TAKE_FAILED;
    case FIRST_DROPPED:
        return TAKE_DROPPED;
    case FIRST_LEFT:
        return TAKE_LEFT;
    case FIRST_TRUSTED:
        break;
    }
    char message[DMT_MESSAGE_SIZE + 1];
    datagram_look look = {};
    ssize_t n = receive_with_credentials(fd, message, DMT_MESSAGE_SIZE, MSG_DONTWAIT, &look);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? TAKE_EMPTY : TAKE_FAILED;
    message[n] = '\0';
    *kind = classify_message(message, n);
    return TAKE_TRUSTED;
}
