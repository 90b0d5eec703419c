// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The notification socket, and the daemon serving it end to end.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "channel/channel.h"
#include "common/unique_fd.h"
#include "support/sandbox.h"

namespace {

TEST(SockReceive, CutsLongDatagramsAndKeepsEmptyOnes)
{
    reset_sandbox();
    unique_fd server(create_server_socket());
    ASSERT_TRUE(server.valid());
    std::string long_message(200, 'x');
    for (size_t i = 0; i < long_message.size(); ++i)
        long_message[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(send_datagram(long_message), 0);
    ASSERT_EQ(send_datagram(""), 0);

    char buf[DMT_MESSAGE_SIZE + 1];
    ASSERT_EQ(sock_receive(server.get(), buf, DMT_MESSAGE_SIZE), 128);
    EXPECT_EQ(std::string(buf, 128), long_message.substr(0, 128));
    EXPECT_EQ(sock_receive(server.get(), buf, DMT_MESSAGE_SIZE), 0);
}

// The texts queued on fd now, in order.
std::vector<std::string> queued_texts(int fd)
{
    std::vector<std::string> texts;
    char buf[DMT_MESSAGE_SIZE];
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) >= 0;)
        texts.emplace_back(buf, static_cast<size_t>(n));
    return texts;
}

// From Linux 6.16 on, the daemon's socket refuses datagrams that carry
// descriptors, root's as well: the send fails.
TEST(ServerSocket, RefusesDescriptorsWhereTheKernelCan)
{
    utsname name;
    ASSERT_EQ(uname(&name), 0);
    int major = 0;
    int minor = 0;
    ASSERT_EQ(sscanf(name.release, "%d.%d", &major, &minor), 2);
    if (major < 6 || (major == 6 && minor < 16))
        GTEST_SKIP() << "the kernel cannot refuse descriptors before Linux 6.16";
    reset_sandbox();
    unique_fd server(create_server_socket());
    ASSERT_TRUE(server.valid());
    unique_fd out(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    unique_fd attached(open("/dev/null", O_RDONLY | O_CLOEXEC));
    errno = 0;
    EXPECT_EQ(send_with_descriptor(out.get(), attached.get(), true), -1);
    EXPECT_EQ(errno, EPERM);
    ASSERT_EQ(send_datagram("quit"), 0);
    EXPECT_EQ(queued_texts(server.get()), std::vector<std::string>{"quit"});
}

TEST(ServerSocket, IsCloseOnExec)
{
    reset_sandbox();
    unique_fd server(create_server_socket());
    ASSERT_TRUE(server.valid());
    EXPECT_TRUE(fcntl(server.get(), F_GETFD) & FD_CLOEXEC);
}

class Daemon : public ::testing::Test {
protected:
    daemon_under_test daemon;
    void SetUp() override
    {
        reset_sandbox();
        ASSERT_TRUE(daemon.start());
    }
};

TEST_F(Daemon, QuitEndsTheService)
{
    ASSERT_EQ(send_datagram("hello"), 0);  // ignored without output
    ASSERT_EQ(send_datagram("quit"), 0);
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(daemon.output(), "quit the service...\n");
}

TEST_F(Daemon, EmptyDatagramEndsTheServiceSilently)
{
    ASSERT_EQ(send_datagram(""), 0);
    int status = 0;
    ASSERT_EQ(waitpid(daemon.pid, &status, 0), daemon.pid);
    daemon.pid = 0;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(daemon.output(), "");
}

// A receive that fails (here: the kernel answers every receive with
// ENOMEM) ends the daemon as "quit" does, without its line and with
// status 0; it neither spins on the failure nor ends as a failed start.
TEST(FailedReceive, EndsTheDaemonSilentlyWithStatus0)
{
    reset_sandbox();
    temp_dir dir;
    const std::string log = dir.path() + "/daemon.log";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || !fail_system_calls({SYS_recvmsg}, ENOMEM))
            _exit(126);
        execl(DMT_TEST_EXE, "dormi-tools", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the daemon goes on after a failed receive";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(log), "");
}

TEST_F(Daemon, SecondDaemonFailsAtBind)
{
    run_result r = run_captured(DMT_TEST_EXE, {"dormi-tools"});
    EXPECT_EQ(r.out, "failed to bind().\n");
    EXPECT_EQ(r.err, "failed to create_server_socket().\n");
    EXPECT_EQ(r.status, 255);
}

TEST_F(Daemon, IgnoresDatagramsFromOtherUsers)
{
    if (!can_act_as_other_users())
        GTEST_SKIP() << "sending from another user id needs root";
    // Another user sends what would stop the service, then a stop request.
    ASSERT_TRUE(as_user(STRANGER_UID, [] {
        return (send_datagram("quit") | send_datagram("") | send_datagram("container_stop")) == 0;
    }));
    // A datagram from root after them is still served, so those were read
    // and dropped, not left waiting.
    ASSERT_EQ(send_datagram("quit"), 0);
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(daemon.output(), "quit the service...\n");
}

// A socket that a service manager bound and passed on: descriptor 3, with
// LISTEN_PID and LISTEN_FDS set, as systemd leaves them before the exec.

// Binds a socket of type to the daemon's name; extra bytes of the address
// are counted into its length (so 1 binds another name: a trailing zero).
int bind_daemon_name(int type, size_t extra = 0, bool credentials = true)
{
    sockaddr_un addr;
    int fd = socket_address(&addr);
    if (fd < 0)
        return -1;
    if (type != SOCK_DGRAM) {
        close(fd);
        fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    }
    int on = 1;
    if ((credentials && setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) < 0) ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), socket_address_length() + extra) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

enum passed_outcome { TAKEN, BOUND_ITSELF, BIND_FAILED };

struct passed_case {
    const char *what;
    int type;
    size_t extra;            // added to the bound address's length
    const char *listen_pid;  // "self": the process's own id; nullptr: unset
    const char *listen_fds;
    passed_outcome outcome;
    bool variables_removed;
    bool passed_closed;      // descriptor 3 closed when it was not taken
};

// What create_server_socket made of the passed socket, in a child process.
struct passed_result {
    passed_outcome outcome;
    bool variables_removed;
    bool passed_open;
    bool close_on_exec;
    bool credentials;
    bool other_setup_failed;
};

passed_result run_with_passed_socket(const passed_case &c)
{
    int pipe_fds[2];
    passed_result result = {};
    result.other_setup_failed = true;
    if (pipe2(pipe_fds, O_CLOEXEC) < 0)
        return result;
    pid_t child = fork();
    if (child == 0) {
        passed_result r = {};
        int passed = bind_daemon_name(c.type, c.extra);
        struct stat passed_st;
        if (passed < 0 || dup2(passed, 3) != 3 || fstat(3, &passed_st) < 0)
            r.other_setup_failed = true;
        if (passed != 3)
            close(passed);
        unsetenv("LISTEN_PID");
        if (c.listen_pid != nullptr)
            setenv("LISTEN_PID",
                   strcmp(c.listen_pid, "self") == 0 ? std::to_string(getpid()).c_str() : c.listen_pid, 1);
        setenv("LISTEN_FDS", c.listen_fds, 1);
        setenv("LISTEN_FDNAMES", "dormi-tools.socket", 1);
        int fd = create_server_socket();
        struct stat st;
        if (fd < 0)
            r.outcome = BIND_FAILED;
        else if (fstat(fd, &st) == 0 && st.st_ino == passed_st.st_ino && st.st_dev == passed_st.st_dev)
            r.outcome = TAKEN;
        else
            r.outcome = BOUND_ITSELF;
        r.variables_removed = !getenv("LISTEN_PID") && !getenv("LISTEN_FDS") && !getenv("LISTEN_FDNAMES");
        r.passed_open = r.outcome == TAKEN || (fstat(3, &st) == 0 && st.st_ino == passed_st.st_ino);
        if (fd >= 0) {
            r.close_on_exec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
            int on = 0;
            socklen_t length = sizeof(on);
            r.credentials = getsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, &length) == 0 && on;
        }
        _exit(write(pipe_fds[1], &r, sizeof(r)) == sizeof(r) ? 0 : 1);
    }
    close(pipe_fds[1]);
    if (child > 0 && read(pipe_fds[0], &result, sizeof(result)) != sizeof(result))
        result.other_setup_failed = true;
    close(pipe_fds[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return result;
}

TEST(PassedSocket, TakenOnlyWhenItIsTheDaemonsOwnAndMeantForThisProcess)
{
    const passed_case cases[] = {
        {"the daemon's socket, passed to this process", SOCK_DGRAM, 0, "self", "1", TAKEN, true, false},
        {"passed to another process", SOCK_DGRAM, 0, "1", "1", BIND_FAILED, false, false},
        {"no LISTEN_PID", SOCK_DGRAM, 0, nullptr, "1", BIND_FAILED, false, false},
        {"LISTEN_PID not a number", SOCK_DGRAM, 0, "self1", "1", BIND_FAILED, false, false},
        {"LISTEN_FDS not a number", SOCK_DGRAM, 0, "self", "1x", BIND_FAILED, true, false},
        {"two descriptors passed", SOCK_DGRAM, 0, "self", "2", BOUND_ITSELF, true, true},
        {"none passed", SOCK_DGRAM, 0, "self", "0", BIND_FAILED, true, false},
        {"bound with a trailing zero counted", SOCK_DGRAM, 1, "self", "1", BOUND_ITSELF, true, true},
        {"a stream socket", SOCK_STREAM, 0, "self", "1", BOUND_ITSELF, true, true},
    };
    for (const passed_case &c : cases) {
        reset_sandbox();
        passed_result r;
        capture_stdout([&] { r = run_with_passed_socket(c); });
        ASSERT_FALSE(r.other_setup_failed) << c.what;
        EXPECT_EQ(r.outcome, c.outcome) << c.what;
        EXPECT_EQ(r.variables_removed, c.variables_removed) << c.what;
        if (c.outcome != TAKEN) {
            EXPECT_EQ(r.passed_open, !c.passed_closed) << c.what;
        }
        if (c.outcome != BIND_FAILED) {
            EXPECT_TRUE(r.close_on_exec) << c.what;
            EXPECT_TRUE(r.credentials) << c.what;
        }
    }
}

// Notifications sent before the daemon runs wait in the passed socket. The
// kernel attaches the sender's credentials when a datagram is queued, so
// only a socket that asked for them already then lets the daemon serve
// what waited; otherwise those are dropped, with a warning, and later ones
// are served.
TEST(PassedSocket, DaemonServesWhatWaitedWhenTheSocketPassesCredentials)
{
    const std::string warning =
        "Warning; the socket passed on does not pass credentials: datagrams queued before start are "
        "dropped.\n";
    for (bool credentials : {true, false}) {
        reset_sandbox();
        int passed = bind_daemon_name(SOCK_DGRAM, 0, credentials);
        ASSERT_GE(passed, 0);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(send_datagram("container_stop"), 0);
        daemon_under_test daemon;
        ASSERT_TRUE(daemon.start([passed] { pass_on_as_listen_socket(passed); }));
        close(passed);
        if (credentials) {
            ASSERT_EQ(send_datagram("quit"), 0);
            EXPECT_EQ(daemon.stop(), 0);
            EXPECT_EQ(daemon.output(), "the container is stopped.\nthe container is stopped.\n"
                                       "the container is stopped.\nquit the service...\n");
        } else {
            ASSERT_TRUE(daemon.wait_for_output(warning));
            ASSERT_EQ(send_datagram("quit"), 0);
            EXPECT_EQ(daemon.stop(), 0);
            EXPECT_EQ(daemon.output(), warning + "quit the service...\n");
        }
    }
}

}  // namespace
