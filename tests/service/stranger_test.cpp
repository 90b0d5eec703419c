// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// What another local user can send the real daemon, or leave at the lock
// path, never holds up root's notifications, the power actions or the lock,
// and never gets root's rights used on its behalf:
// - a datagram that carries a descriptor whose last close waits as long as
//   the stranger likes never makes the daemon wait;
// - every notifier of root's returns at once, whatever strangers send and
//   however many of root's notifications wait, in every wait of the daemon;
// - files of root's and of other users inside a stranger's stale lock
//   survive the lock being moved out of the way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "channel/channel.h"
#include "common/unique_fd.h"
#include "support/daemon_fixture.h"
#include "support/sandbox.h"

namespace {

const std::string lock_dir = DMT_LOCK_DIR;

// TCP over loopback needs the loopback interface up, which a freshly booted
// test machine may not have done yet. True when it is up.
bool bring_loopback_up()
{
    unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request = {};
    strcpy(request.ifr_name, "lo");
    if (!s.valid() || ioctl(s.get(), SIOCGIFFLAGS, &request) < 0)
        return false;
    if (request.ifr_flags & IFF_UP)
        return true;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    return ioctl(s.get(), SIOCSIFFLAGS, &request) == 0;
}

// A TCP connection over loopback whose peer never reads: its send queue is
// full and SO_LINGER asks its last close to wait an hour for the queue to
// drain. The listener stays open in *listener, or the peer's end would be
// reset and the close done at once. The connection's descriptor, or -1.
int make_lingering_socket(int *listener)
{
    *listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(*listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(*listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0 || listen(*listener, 1) < 0 ||
        getsockname(*listener, reinterpret_cast<sockaddr *>(&address), &length) < 0)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0)
        return -1;
    char block[4096] = {};
    while (send(fd, block, sizeof(block), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    linger hold = {1, 3600};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &hold, sizeof(hold)) == 0 ? fd : -1;
}

// What the stranger wraps the lingering connection in.
enum descriptor_kind {
    LINGERING_TCP,       // the connection itself
    SOCKET_HOLDING_ONE,  // a local socket whose queue holds the connection
};

// The stranger, in a process of its own that lives until it is killed (so
// its listener stays open): makes a lingering connection, sends it, or a
// socket that holds it, to the daemon's name in a one-byte datagram, and
// closes its own copies. The sending socket is the stranger's own, or one
// that root made before the process became the stranger's (as a program
// that drops root's rights keeps it). The stranger's process once it has
// sent, or -1.
pid_t send_lingering_descriptor_as_stranger(descriptor_kind kind, bool socket_made_by_root = false)
{
    int ready[2];
    if (pipe(ready) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        sockaddr_un address;
        int out = socket_made_by_root ? socket_address(&address) : -1;
        if (!become_user(STRANGER_UID))
            _exit(1);
        if (out < 0)
            out = socket_address(&address);
        int listener = -1;
        int fd = make_lingering_socket(&listener);
        if (fd >= 0 && kind == SOCKET_HOLDING_ONE) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) < 0 || send_with_descriptor(pair[0], fd, false) < 0)
                _exit(1);
            close(fd);
            close(pair[0]);
            fd = pair[1];
        }
        if (fd < 0 || out < 0)
            _exit(1);
        // Where the kernel refuses the descriptor, or discards the datagram
        // in the stranger's own send, the send may fail, and the stranger's
        // own close below is the one that waits: either way the datagram is
        // sent as far as the stranger can.
        send_with_descriptor(out, fd, true);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(1);
        close(out);
        close(fd);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte = 0;
    bool sent = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!sent && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

struct stranger_process {
    pid_t pid = -1;
    ~stranger_process()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// When the stranger's datagram meets the daemon.
enum datagram_moment {
    WHILE_IDLE,          // the daemon waits for the next notification
    AT_THE_GATE,         // a stop waits for a live updater
    BEFORE_THE_DAEMON,   // queued on the socket a service manager passes on
};

struct descriptor_case {
    const char *name;
    descriptor_kind kind;
    datagram_moment moment;
    bool socket_made_by_root = false;
};

class Stranger : public daemon_with_recording_tools {};

// A datagram of the stranger's that carries a descriptor whose last close
// would wait an hour: root's stop is served whole under the lock, the lock
// is released, and root's "quit" ends the daemon, each within a deadline.
TEST_F(Stranger, DescriptorWhoseCloseWaitsNeverHoldsUpTheDaemon)
{
    if (!can_act_as_other_users())
        GTEST_SKIP() << "acting as another user needs root";
    ASSERT_TRUE(bring_loopback_up());
    const descriptor_case cases[] = {
        {"lingering connection, to the idle daemon", LINGERING_TCP, WHILE_IDLE},
        {"socket holding a lingering connection, to the idle daemon", SOCKET_HOLDING_ONE, WHILE_IDLE},
        {"lingering connection, from a socket that root made, to the idle daemon", LINGERING_TCP, WHILE_IDLE, true},
        {"lingering connection, while a stop waits at the gate", LINGERING_TCP, AT_THE_GATE},
        {"lingering connection, queued before the daemon started", LINGERING_TCP, BEFORE_THE_DAEMON},
        {"socket holding a lingering connection, queued before the daemon started", SOCKET_HOLDING_ONE,
         BEFORE_THE_DAEMON},
    };
    for (const descriptor_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_device();
        stranger_process stranger;
        if (c.moment == BEFORE_THE_DAEMON) {
            // Bound as a service manager binds it: with credentials asked
            // for, and nothing else.
            sockaddr_un address;
            int passed = socket_address(&address);
            int on = 1;
            ASSERT_EQ(setsockopt(passed, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
            ASSERT_EQ(bind(passed, reinterpret_cast<sockaddr *>(&address), socket_address_length()), 0);
            stranger.pid = send_lingering_descriptor_as_stranger(c.kind);
            ASSERT_GT(stranger.pid, 0);
            ASSERT_TRUE(daemon.start([passed] { pass_on_as_listen_socket(passed); }));
            close(passed);
            ASSERT_EQ(send_datagram("container_stop"), 0);
        } else if (c.moment == WHILE_IDLE) {
            ASSERT_TRUE(daemon.start());
            ASSERT_TRUE(daemon.wait_idle());
            stranger.pid = send_lingering_descriptor_as_stranger(c.kind, c.socket_made_by_root);
            ASSERT_GT(stranger.pid, 0);
            ASSERT_EQ(send_datagram("container_stop"), 0);
        } else {
            fake_updater updater;
            write_file(DMT_LOCK_PID_PATH, std::to_string(updater.pid) + "\n");
            ASSERT_TRUE(daemon.start());
            ASSERT_EQ(send_datagram("container_stop"), 0);
            ASSERT_TRUE(daemon.wait_for_output("the container is stopped.\n"));
            ASSERT_TRUE(daemon.wait_pausing());
            stranger.pid = send_lingering_descriptor_as_stranger(c.kind);
            ASSERT_GT(stranger.pid, 0);
            updater.end();
        }
        EXPECT_TRUE(daemon.wait_for_output(join(SLEEP_SEQUENCE))) << daemon.output();
        EXPECT_TRUE(wait_until([] { return !path_exists(DMT_LOCK_DIR); }));
        expect_every_tool_under_the_lock(5);
        ASSERT_EQ(send_datagram("quit"), 0);
        EXPECT_TRUE(daemon.wait_for_output("quit the service...\n"));
        EXPECT_EQ(daemon.stop(), 0);
    }
}

// Runs root's notifier as the system runs it; true when it handed over its
// message and ended with status 0 within the deadline (it is killed
// otherwise).
bool notify_as_root(const char *message, int deadline_ms)
{
    pid_t notifier = fork();
    if (notifier == 0) {
        execl(DMT_TEST_EXE, "dmt_notify", message, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = -1;
    if (!wait_until([&] { return waitpid(notifier, &status, WNOHANG) == notifier; }, deadline_ms)) {
        kill(notifier, SIGKILL);
        waitpid(notifier, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How many datagrams the kernel queues on a local datagram socket.
size_t datagram_queue_length()
{
    long length = atol(read_file("/proc/sys/net/unix/max_dgram_qlen").c_str());
    return length > 0 ? static_cast<size_t>(length) : 10;
}

// Where the daemon is busy while root's notifications arrive.
struct busy_case {
    const char *name;
    // Makes the daemon busy after root's first stop; returns what ends it.
    std::function<std::function<void()>(daemon_under_test &)> begin;
};

// While a stranger floods the socket and the daemon is busy with root's
// first stop, root sends more notifications than the socket's queue holds:
// each notifier returns within seconds; once the daemon is free it serves
// every one of them, whole and in the order sent, the last ("quit") last.
TEST_F(Stranger, RootsNotifiersReturnAtOnceWhateverWaits)
{
    if (!can_act_as_other_users())
        GTEST_SKIP() << "acting as another user needs root";
    const std::string resume = sandbox_root() + "/resume";
    const busy_case cases[] = {
        {"at the gate, behind a live updater",
         [](daemon_under_test &d) -> std::function<void()> {
             auto updater = std::make_shared<fake_updater>();
             write_file(DMT_LOCK_PID_PATH, std::to_string(updater->pid) + "\n");
             EXPECT_EQ(send_datagram("container_stop"), 0);
             EXPECT_TRUE(d.wait_for_output("the container is stopped.\n"));
             EXPECT_TRUE(d.wait_pausing());
             return [updater] { updater->end(); };
         }},
        {"while the sleep tool runs",
         [&](daemon_under_test &d) -> std::function<void()> {
             set_tool_block("tavo-sleep*", resume);
             EXPECT_EQ(send_datagram("container_stop"), 0);
             EXPECT_TRUE(d.wait_for_output("+ tavo-sleep\n"));
             return [&] { write_file(resume, ""); };
         }},
    };
    const size_t more = datagram_queue_length() + 5;
    for (const busy_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_device();
        ASSERT_TRUE(daemon.start());
        std::function<void()> end_busy = c.begin(daemon);

        std::atomic<long> *sent = shared_object<std::atomic<long>>();
        ASSERT_NE(sent, nullptr);
        stranger_process flood;
        flood.pid = start_stranger_flood(sent);
        EXPECT_TRUE(wait_until([&] { return sent->load() > 1000; }, 10000)) << sent->load() << " sent";

        for (size_t i = 0; i < more; ++i) {
            const char *message = i + 1 < more ? "container_stop" : "quit";
            EXPECT_TRUE(notify_as_root(message, 5000)) << "root's notifier " << i << " is still blocked";
        }
        // The flood has had its chance; the sequences then run at full speed.
        kill(flood.pid, SIGKILL);
        end_busy();
        // Each sequence ends within a minute of the one before (they take
        // seconds each on a loaded machine).
        for (size_t i = 1; i < more; ++i) {
            EXPECT_TRUE(wait_until([&] { return count_of(daemon.output(), "+ crateup app\n") >= i; }, 60000))
                << "sequence " << i;
        }
        EXPECT_TRUE(daemon.wait_for_output("quit the service...\n", 60000));
        EXPECT_EQ(daemon.stop(), 0);
        lines expected;
        for (size_t i = 0; i < more; ++i)
            expected = concat({expected, SLEEP_SEQUENCE});
        expected.push_back("quit the service...");
        EXPECT_EQ(daemon.output(), join(expected));
        munmap(sent, sizeof(std::atomic<long>));
        clear_tool_controls();
    }
}

// The kernel's SO_PASSRIGHTS where the C library does not name it (the
// numbering under which SO_PASSCRED is 16).
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

// In the daemon's process before it starts: the kernel seems not to know
// SO_PASSRIGHTS (as before Linux 6.16, the Arm targets' 6.1 among them), so
// its socket takes datagrams that carry descriptors.
void as_on_an_old_kernel()
{
    if (!fail_socket_option(SOL_SOCKET, SO_PASSRIGHTS, ENOPROTOOPT))
        _exit(126);
}

// The stranger streams one-byte datagrams, each carrying a new lingering
// connection (whose last close would wait an hour), about 20 a second, for
// as long as the process lives; *sent counts them (memory shared with the
// caller).
pid_t start_descriptor_stream(std::atomic<long> *sent)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!become_user(STRANGER_UID))
            _exit(1);
        sockaddr_un address;
        int out = socket_address(&address);
        for (;;) {
            // The listener stays open, or the connection would be reset.
            int listener = -1;
            int fd = make_lingering_socket(&listener);
            if (fd >= 0 && send_with_descriptor(out, fd, true) == 1)
                ++*sent;
            if (fd >= 0)
                close(fd);
            usleep(50000);
        }
    }
    return pid;
}

// On a kernel that cannot refuse descriptors, a steady stream of the
// stranger's datagrams that carry lingering connections delays no step of
// root's stop: the sequence is served whole, under the lock, and the lock
// released, within seconds, while the stream goes on.
TEST_F(Stranger, DescriptorStreamOnAnOldKernelDelaysNoStepOfRootsStop)
{
    if (!can_act_as_other_users())
        GTEST_SKIP() << "acting as another user needs root";
    ASSERT_TRUE(bring_loopback_up());
    ASSERT_TRUE(daemon.start(as_on_an_old_kernel));
    ASSERT_TRUE(daemon.wait_idle());
    std::atomic<long> *sent = shared_object<std::atomic<long>>();
    ASSERT_NE(sent, nullptr);
    stranger_process stream;
    stream.pid = start_descriptor_stream(sent);
    ASSERT_TRUE(wait_until([&] { return sent->load() >= 20; }, 60000)) << sent->load() << " sent";

    ASSERT_EQ(send_datagram("container_stop"), 0);
    // The sequence's own steps take a second or so here, more on a loaded
    // machine or under the sanitizers; a stream that each step had to wait
    // for would hold the sequence up for as long as the stream lasts, which
    // here is until the sequence has ended or a deadline far beyond the
    // steps' time has passed.
    EXPECT_TRUE(daemon.wait_for_output(join(SLEEP_SEQUENCE), 25000)) << daemon.output();
    EXPECT_TRUE(wait_until([] { return !path_exists(DMT_LOCK_DIR); }, 2000));
    expect_every_tool_under_the_lock(5);
    kill(stream.pid, SIGKILL);
    ASSERT_EQ(send_datagram("quit"), 0);
    EXPECT_EQ(daemon.stop(), 0);
    munmap(sent, sizeof(std::atomic<long>));
}

// Once root's "quit" is kept while a stop waits at the gate, root's later
// notifiers still return at once while two of the stranger's processes
// flood the socket; the stop is served once the updater ends, then the
// daemon quits, and what followed the quit is not served.
TEST_F(Stranger, RootsNotifiersReturnAfterAKeptQuit)
{
    if (!can_act_as_other_users())
        GTEST_SKIP() << "acting as another user needs root";
    fake_updater updater;
    write_file(DMT_LOCK_PID_PATH, std::to_string(updater.pid) + "\n");
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(send_datagram("container_stop"), 0);
    ASSERT_TRUE(daemon.wait_for_output("the container is stopped.\n"));
    ASSERT_TRUE(daemon.wait_pausing());
    EXPECT_TRUE(notify_as_root("quit", 5000));
    EXPECT_TRUE(notify_as_root("container_stop", 5000));

    std::atomic<long> *sent = shared_object<std::atomic<long>>();
    ASSERT_NE(sent, nullptr);
    stranger_process flood_a;
    stranger_process flood_b;
    flood_a.pid = start_stranger_flood(sent);
    flood_b.pid = start_stranger_flood(sent);
    EXPECT_TRUE(wait_until([&] { return sent->load() > 1000; }, 10000)) << sent->load() << " sent";
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(notify_as_root("container_stop", 5000)) << "root's notifier " << i << " is still blocked";
    kill(flood_a.pid, SIGKILL);
    kill(flood_b.pid, SIGKILL);

    updater.end();
    EXPECT_TRUE(daemon.wait_for_output("quit the service...\n", 60000));
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(daemon.output(), join(concat({SLEEP_SEQUENCE, {"quit the service..."}})));
    munmap(sent, sizeof(std::atomic<long>));
}

// A stranger's directory (mode 777) in which root and another user left
// directories and files of their own, which the stranger cannot remove,
// renamed by the stranger to the lock path: root's stop moves it out of the
// way and runs, and everything in it survives, where it was moved.
TEST_F(Stranger, OthersFilesInAStrangersStaleLockSurvive)
{
    if (!can_act_as_other_users())
        GTEST_SKIP() << "acting as another user needs root";
    const uid_t other_user = STRANGER_UID - 1;
    const std::string mine = LOCK_PARENT + "/mine";
    ASSERT_TRUE(as_user(STRANGER_UID, [&] { return make_dir_as_is(mine, 0777) && chmod(mine.c_str(), 0777) == 0; }));
    write_file(mine + "/roots/file", "root's\n");
    ASSERT_TRUE(as_user(other_user, [&] {
        return make_dir_as_is(mine + "/others") && make_file_as_is(mine + "/others/file", "another user's\n");
    }));
    // The stranger's own rights cannot remove them.
    ASSERT_FALSE(as_user(STRANGER_UID, [&] {
        return unlink((mine + "/roots/file").c_str()) == 0 || unlink((mine + "/others/file").c_str()) == 0;
    }));
    ASSERT_TRUE(as_user(STRANGER_UID, [&] { return rename(mine.c_str(), DMT_LOCK_DIR) == 0; }));

    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.stop_and_wait());
    EXPECT_EQ(daemon.output(), join(with_moved_locks_left(SLEEP_SEQUENCE)));
    expect_every_tool_under_the_lock(5);
    EXPECT_FALSE(path_exists(DMT_LOCK_DIR));
    std::vector<std::string> moved = moved_stale_locks();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(read_file(LOCK_PARENT + "/" + moved[0] + "/roots/file"), "root's\n");
    EXPECT_EQ(read_file(LOCK_PARENT + "/" + moved[0] + "/others/file"), "another user's\n");
    // Nothing the idle daemon does later removes them either.
    ASSERT_EQ(send_datagram("quit"), 0);
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(read_file(LOCK_PARENT + "/" + moved[0] + "/roots/file"), "root's\n");
    EXPECT_EQ(read_file(LOCK_PARENT + "/" + moved[0] + "/others/file"), "another user's\n");
}

}  // namespace
