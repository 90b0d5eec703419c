// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Role selection and the notifier role, run through the real executable.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "channel/channel.h"
#include "common/unique_fd.h"
#include "main/roles.h"
#include "support/sandbox.h"

namespace {

struct role_case {
    const char *argv0;
    dmt_role role;
};

TEST(SelectRole, ChoosesByLastPathComponentCutAtFirstDot)
{
    const role_case cases[] = {
        {"dmt_notify", ROLE_NOTIFIER},
        {"/usr/bin/dmt_notify", ROLE_NOTIFIER},
        {"./dmt_notify", ROLE_NOTIFIER},
        {"dmt_notify.sh", ROLE_NOTIFIER},
        {"/opt/x.y/dmt_notify.a.b", ROLE_NOTIFIER},
        {"dmt_notify.", ROLE_NOTIFIER},
        {"Dmt_notify", ROLE_DAEMON},
        {".dmt_notify", ROLE_DAEMON},
        {"xdmt_notify", ROLE_DAEMON},
        {"dmt_notifyx", ROLE_DAEMON},
        {"dmt_notify_", ROLE_DAEMON},
        {"/usr/bin/dmt_notify/dormi-tools", ROLE_DAEMON},
        {"dmt_notify/", ROLE_DAEMON},
        {"dormi-tools", ROLE_DAEMON},
        {"", ROLE_DAEMON},
    };
    for (const role_case &c : cases) {
        std::string copy = c.argv0;
        EXPECT_EQ(select_role(copy.data()), c.role) << c.argv0;
    }
    EXPECT_EQ(select_role(nullptr), ROLE_DAEMON);
}

TEST(SelectRole, CutsTheArgumentInPlace)
{
    char path[] = "/bin/dmt_notify.sh";
    select_role(path);
    EXPECT_STREQ(path, "/bin/dmt_notify");
}

// The notifier is installed as a second name of the executable.
class Notifier : public ::testing::Test {
protected:
    std::string dir;
    std::string notifier;

    void SetUp() override
    {
        reset_sandbox();
        dir = sandbox_root() + "/bin";
        make_dirs(dir);
        notifier = dir + "/dmt_notify";
        ASSERT_EQ(symlink(DMT_TEST_EXE, notifier.c_str()), 0);
    }

    run_result notify(const std::vector<std::string> &args, const std::string &name = "dmt_notify")
    {
        std::vector<std::string> argv = {name};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(notifier, argv);
    }
};

struct notifier_case {
    std::vector<std::string> args;
    const char *out;
    int status;
};

TEST_F(Notifier, RefusesBadCommandLinesWithoutDaemon)
{
    const notifier_case cases[] = {
        {{}, "Usage: dmt_notify <message>\n", 255},
        {{"quit", "extra"}, "Usage: dmt_notify <message>\n", 255},
        {{"Quit"}, "unknown message: 'Quit'\n", 255},
        {{"container_stop "}, "unknown message: 'container_stop '\n", 255},
        {{""}, "unknown message: ''\n", 255},
        {{"quit"}, "failed to connect().\nfailed to create_client_socket().\n", 0},
        {{"container_stop"}, "failed to connect().\nfailed to create_client_socket().\n", 0},
    };
    for (const notifier_case &c : cases) {
        run_result r = notify(c.args);
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    }
}

// Binds the sandbox name the way the daemon does, with the given length.
static unique_fd bind_receiver(socklen_t length)
{
    sockaddr_un addr;
    unique_fd fd(socket_address(&addr));
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), length) < 0)
        return unique_fd();
    return fd;
}

TEST_F(Notifier, SendsTheBareMessageToTheAbstractName)
{
    ASSERT_EQ(strlen(DMT_SOCKET_NAME), 18u);
    ASSERT_EQ(socket_address_length(), 21u);
    unique_fd receiver = bind_receiver(21);
    ASSERT_TRUE(receiver.valid());
    for (const char *message : {"container_stop", "quit"}) {
        // Invoked with a suffix after a dot, which still names the notifier.
        run_result r = notify({message}, "/somewhere/dmt_notify.sh");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        char buf[256];
        ssize_t n = recv(receiver.get(), buf, sizeof(buf), MSG_DONTWAIT);
        ASSERT_EQ(n, static_cast<ssize_t>(strlen(message)));
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), message);
    }
}

// A send that fails after the connect (here: the kernel refuses every
// send) is reported in a line of its own; the notifier still ends with 0.
TEST_F(Notifier, FailedSendIsReported)
{
    unique_fd receiver = bind_receiver(21);
    ASSERT_TRUE(receiver.valid());
    run_result r = run_program(notifier, {"dmt_notify", "quit"}, [] {
        // send() reaches the kernel as sendto, or as send where the
        // architecture has that call.
        if (!fail_system_calls({SYS_sendto, SYS_sendmsg,
#ifdef SYS_send
                                SYS_send,
#endif
                               },
                               ENOBUFS))
            _exit(126);
    });
    EXPECT_EQ(r.out, "failed to sock_send().\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    char buf[16];
    EXPECT_EQ(recv(receiver.get(), buf, sizeof(buf), MSG_DONTWAIT), -1) << "a datagram arrived";
}

TEST_F(Notifier, NameBoundWithAnotherLengthIsAnotherSocket)
{
    // A trailing zero counted in the length makes a different abstract name.
    unique_fd receiver = bind_receiver(22);
    ASSERT_TRUE(receiver.valid());
    run_result r = notify({"quit"});
    EXPECT_EQ(r.out, "failed to connect().\nfailed to create_client_socket().\n");
    EXPECT_EQ(r.status, 0);
}

TEST(DaemonRole, EmptyArgumentVectorRunsTheDaemon)
{
    reset_sandbox();
    run_result r;
    pid_t pid = fork();
    if (pid == 0) {
        // Stop it right after it is up, from a second process.
        char *empty_argv[] = {nullptr};
        char *empty_env[] = {nullptr};
        execve(DMT_TEST_EXE, empty_argv, empty_env);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    bool sent = wait_until([] { return send_datagram("quit") == 0; });
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(sent);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProductionExecutable, NeedsOnlyTheCLibrary)
{
#ifdef DMT_TEST_SANITIZED
    GTEST_SKIP() << "the sanitized executable links the sanitizer runtimes and the shared libstdc++";
#endif
    run_result r = run_program("/usr/bin/ldd", {"ldd", DMT_TEST_PROD_EXE});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string rest = r.out;
    size_t pos = 0;
    while ((pos = rest.find('\n')) != std::string::npos) {
        std::string line = rest.substr(0, pos);
        rest.erase(0, pos + 1);
        bool allowed = line.find("libc.so") != std::string::npos ||
                       line.find("ld-linux") != std::string::npos ||
                       line.find("linux-vdso") != std::string::npos ||
                       line.find("linux-gate") != std::string::npos;
        EXPECT_TRUE(allowed) << "unexpected dependency: " << line;
    }
}

}  // namespace
