// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The notification socket, and the daemon serving it end to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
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

TEST(SockReceive, FailsOnABadDescriptor)
{
    char buf[8];
    EXPECT_EQ(sock_receive(-1, buf, sizeof(buf)), -1);
}

TEST(SockSend, ReportsFailureOnAnUnconnectedSocket)
{
    unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(sock_send(fd.get(), "quit", 4), -1);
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
