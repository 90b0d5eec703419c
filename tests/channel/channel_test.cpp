// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The notification socket, and the daemon serving it end to end.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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
    run_result r = run_program(DMT_TEST_EXE, {"dormi-tools"});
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

}  // namespace
