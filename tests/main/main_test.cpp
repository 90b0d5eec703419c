// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Role selection and the notifier role, run through the real executable.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <utility>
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
        return run_captured(notifier, argv);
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
    // The name without a terminating zero: two bytes of family, the zero
    // that makes it abstract, the name.
    ASSERT_EQ(socket_address_length(), 3 + strlen(DMT_SOCKET_NAME));
    unique_fd receiver = bind_receiver(socket_address_length());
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
    unique_fd receiver = bind_receiver(socket_address_length());
    ASSERT_TRUE(receiver.valid());
    run_result r = run_captured(notifier, {"dmt_notify", "quit"}, [] {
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
    unique_fd receiver = bind_receiver(socket_address_length() + 1);
    ASSERT_TRUE(receiver.valid());
    run_result r = notify({"quit"});
    EXPECT_EQ(r.out, "failed to connect().\nfailed to create_client_socket().\n");
    EXPECT_EQ(r.status, 0);
}

TEST(DaemonRole, EmptyArgumentVectorRunsTheDaemon)
{
    reset_sandbox();
    std::string root_setting = "DMT_SANDBOX_ROOT=" + sandbox_root();
    run_result r;
    pid_t pid = fork();
    if (pid == 0) {
        // Stop it right after it is up, from a second process.
        // Its environment holds nothing but the sandbox's root.
        char *empty_argv[] = {nullptr};
        char *env[] = {root_setting.data(), nullptr};
        execve(DMT_TEST_EXE, empty_argv, env);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    bool sent = wait_until([] { return send_datagram("quit") == 0; });
    if (!sent)
        kill(pid, SIGKILL);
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
    run_result r = run_captured("/usr/bin/ldd", {"ldd", DMT_TEST_PROD_EXE});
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

// Only the sandbox build reads the variable that moves its root; the
// production build keeps its compiled-in paths and has no trace of it.
TEST(SandboxRoot, OnlyTheSandboxBuildReadsTheVariable)
{
    const std::pair<const char *, bool> cases[] = {
        {DMT_TEST_PROD_EXE, false},
        {DMT_TEST_PROD_TOOLS, false},
        {DMT_TEST_EXE, true},
        {DMT_TEST_SANDBOX_TOOLS, true},
    };
    for (const auto &[path, reads] : cases) {
        std::string contents = read_file(path);
        ASSERT_FALSE(contents.empty()) << path;
        EXPECT_EQ(contents.find("DMT_SANDBOX_ROOT") != std::string::npos, reads) << path;
    }
}

// A root that does not fit or that the shell would not take literally is
// refused at start, before the program does anything else.
TEST(SandboxRoot, UnusableRootIsRefusedAtStart)
{
    const std::string longest = "/" + std::string(DMT_ROOT_SIZE - 2, 'a');
    const std::string too_long = longest + "a";
    const char *const cases[] = {
        "relative/root", "/ends/in/", "/", "/a b", "/quo'te", "/dollar$HOME", "/semi;colon", "/star*",
        too_long.c_str(),
    };
    for (const char *root : cases) {
        SCOPED_TRACE(root);
        for (const char *exe : {DMT_TEST_EXE, DMT_TEST_SANDBOX_TOOLS}) {
            // A program that took the root would run on: the alarm ends it.
            run_result r = run_captured(exe, {"dormi-tools"}, [&] {
                setenv("DMT_SANDBOX_ROOT", root, 1);
                alarm(20);
            });
            EXPECT_EQ(r.status, 1) << exe;
            EXPECT_EQ(r.out, "") << exe;
            EXPECT_EQ(r.err, "DMT_SANDBOX_ROOT '" + std::string(root) +
                                 "' is refused: the sandbox's root must be an absolute path of at most " +
                                 std::to_string(DMT_ROOT_SIZE - 1) +
                                 " letters, digits and _ . / + @ % : , = - that does not end in '/'.\n")
                << exe;
        }
    }
    // The longest root that fits is taken (checked in this process, where
    // the paths can be put back).
    const sandbox_path_record saved = sandbox_paths;
    ASSERT_EQ(setenv("DMT_SANDBOX_ROOT", longest.c_str(), 1), 0);
    EXPECT_EQ(load_sandbox_root(), 0);
    EXPECT_EQ(std::string(DMT_WAKE_TRIGGER_TOOL), longest + "/usr/bin/tavo-set-wake-trigger");
    sandbox_paths = saved;
    setenv("DMT_SANDBOX_ROOT", sandbox_paths.root, 1);
}

// Every path follows the root, and each root has a socket name of its own,
// so that daemons of two roots never answer each other.
TEST(SandboxRoot, PathsAndSocketNameFollowTheRoot)
{
    const sandbox_path_record saved = sandbox_paths;
    std::vector<std::string> names;
    for (const char *root : {"/srv/one", "/srv/two", "/srv/one2"}) {
        SCOPED_TRACE(root);
        ASSERT_EQ(setenv("DMT_SANDBOX_ROOT", root, 1), 0);
        ASSERT_EQ(load_sandbox_root(), 0);
        const std::string r = root;
        EXPECT_EQ(std::string(sandbox_paths.root), r);
        EXPECT_EQ(std::string(DMT_CONFIG_PATH), r + "/etc/korvel/dormi-tools.conf");
        EXPECT_EQ(std::string(DMT_CONTAINER_START_TOOL), r + "/usr/bin/crateup");
        EXPECT_EQ(std::string(DMT_LOCK_DIR), r + "/tmp/.swupdate_lock");
        EXPECT_EQ(DMT_LOCK_DIR_LENGTH, r.size() + strlen("/tmp/.swupdate_lock"));
        EXPECT_EQ(std::string(DMT_LOCK_PID_PATH), r + "/tmp/.swupdate_lock/" DMT_LOCK_PID_NAME);
        EXPECT_EQ(std::string(DMT_SWUPDATE_REBOOTING_PATH), r + "/tmp/.swupdate_rebooting");
        EXPECT_EQ(std::string(DMT_SYSFS_ROOT), r + "/sys");
        const std::string name = DMT_SOCKET_NAME;
        EXPECT_EQ(name.substr(0, sizeof(DMT_DEFAULT_SOCKET_NAME)), DMT_DEFAULT_SOCKET_NAME "-");
        EXPECT_EQ(name.size(), sizeof(DMT_DEFAULT_SOCKET_NAME) + 16);
        names.push_back(name);
    }
    EXPECT_NE(names[0], names[1]);
    EXPECT_NE(names[0], names[2]);
    EXPECT_NE(names[1], names[2]);
    sandbox_paths = saved;
    setenv("DMT_SANDBOX_ROOT", sandbox_paths.root, 1);
}

}  // namespace
