// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT
//
// Stale install locks and the rest of the hostile neighbour's reach, through
// the real executable, with the hostile steps done as another user: stale
// locks that the stranger's own rights could not remove, a stranger looking
// for the daemon's descriptors and memory, descriptors that the daemon
// inherited, a service stop that interrupts the whole process group, a flood
// of datagrams, and a configuration that cannot be read.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <new>
#include <set>
#include <string>

#include "channel/channel.h"
#include "support/daemon_fixture.h"
#include "support/sandbox.h"

// Its number is the same on every architecture; older headers lack it.
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace {

const std::string lock_dir = DMT_LOCK_DIR;

class StaleLocks : public daemon_with_recording_tools {};

// Looks for processes of the stranger's that run the daemon's executable
// (which a task sharing the daemon's memory does) or hold one of the
// daemon's descriptors; writes one line per finding to out until it is
// killed. It looks as root: a task that became the stranger's without
// executing a program is not dumpable, so the stranger itself could not
// read its executable or descriptors, and the look would find nothing.
[[noreturn]] void look_for_the_daemons_things(const std::string &exe, const std::set<std::string> &daemon_fds,
                                              int out)
{
    pid_t self = getpid();
    for (;;) {
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
            std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            pid_t pid = atoi(name.c_str());
            if (pid == self)
                continue;
            std::string status = read_file("/proc/" + name + "/status");
            size_t uid_line = status.find("\nUid:");
            if (uid_line == std::string::npos ||
                static_cast<uid_t>(atol(status.c_str() + uid_line + 5)) != STRANGER_UID)
                continue;
            std::string finding;
            std::error_code link_error;
            if (std::filesystem::read_symlink("/proc/" + name + "/exe", link_error).string() == exe)
                finding += " runs the daemon's executable";
            for (const auto &[fd, target] : descriptors_of(pid)) {
                if (daemon_fds.count(target))
                    finding += " holds " + target;
            }
            if (!finding.empty()) {
                std::string line = name + finding + "\n";
                ssize_t written = write(out, line.data(), line.size());
                (void)written;
            }
        }
    }
}

// During a hundred stops that move the stranger's stale locks aside, no
// process of the stranger's ever runs the daemon's code or holds one of its
// descriptors.
TEST_F(StaleLocks, NoProcessOfTheStrangerEverHoldsTheDaemonsDescriptorsOrMemory)
{
    if (!can_act_as_other_users())
        GTEST_SKIP() << "acting as another user needs root";
    ASSERT_TRUE(daemon.start());
    std::set<std::string> daemon_fds;
    for (const auto &[fd, target] : descriptors_of(daemon.pid)) {
        // Only what is the daemon's alone: its socket, its output file.
        if (target.rfind("socket:", 0) == 0 || target == daemon.log_path)
            daemon_fds.insert(target);
    }
    ASSERT_EQ(daemon_fds.size(), 2u);
    std::error_code error;
    const std::string exe = std::filesystem::canonical(DMT_TEST_EXE, error).string();

    int findings[2];
    ASSERT_EQ(pipe(findings), 0);
    pid_t watcher = fork();
    if (watcher == 0) {
        close(findings[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        look_for_the_daemons_things(exe, daemon_fds, findings[1]);
    }
    close(findings[1]);

    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE("stop " + std::to_string(i));
        ASSERT_TRUE(as_user(STRANGER_UID, [] {
            return make_dir_as_is(lock_dir) && make_file_as_is(lock_dir + "/pid") && chmod(lock_dir.c_str(), 0) == 0;
        }));
        ASSERT_TRUE(daemon.stop_and_wait());
        ASSERT_EQ(moved_stale_locks().size(), static_cast<size_t>(i + 1));
    }
    EXPECT_EQ(count_of(daemon.output(), "back from suspend.\n"), 100u);
    kill(watcher, SIGKILL);
    waitpid(watcher, nullptr, 0);
    std::string found = read_all(findings[0]);
    close(findings[0]);
    EXPECT_EQ(found, "");
}

// Whatever descriptors the daemon inherited or opened, a tool it starts (a
// program run directly, and one run through the shell) has 0 to 2 only.
TEST_F(StaleLocks, ToolsSeeOnlyTheStandardStreams)
{
    const std::string listing_file = sandbox_root() + "/listing";
    auto lister = [&](const std::string &name) {
        // The shell's own descriptors, less the one through which it reads
        // the script and the one of the listing itself; nothing is started
        // or opened while it looks.
        return "#!/bin/sh\n"
               "fds=''\n"
               "for fd in /proc/$$/fd/*; do\n"
               // One that is gone by now was the listing's own.
               "  [ -e \"$fd\" ] && ! [ \"$fd\" -ef \"$0\" ] && fds=\"$fds ${fd##*/}\"\n"
               "done\n"
               "echo \"" + name + ":$fds\" >> '" + listing_file + "'\n";
    };
    // Also on a kernel without close_range (before Linux 5.9), where the
    // descriptors are closed one by one.
    for (bool without_close_range : {false, true}) {
        SCOPED_TRACE(without_close_range ? "without close_range" : "with close_range");
        fresh_device();
        write_file(DMT_CONTAINER_START_TOOL, lister("start"), 0755);
        write_file(DMT_SLEEP_TOOL, lister("sleep"), 0755);
        ASSERT_TRUE(daemon.start([&] {
            // Descriptors the starter left open, none of them close-on-exec.
            int extra = open(DMT_DEV_NULL, O_RDONLY);
            dup2(extra, 7);
            dup2(1, 9);
            dup2(extra, 200);
            if (without_close_range && !fail_system_calls({SYS_close_range}, ENOSYS))
                _exit(3);
        }));
        ASSERT_TRUE(daemon.stop_and_wait());
        EXPECT_EQ(read_file(listing_file), "sleep: 0 1 2\nstart: 0 1 2\n");
        EXPECT_EQ(daemon.stop(), 0);
    }
}

// A service stop interrupts the whole process group at once. The holder
// that keeps the lock after a shutdown sequence still removes it, every
// time, and releasing starts no program ("rm" would be found first in the
// daemon's PATH here and log its run).
TEST_F(StaleLocks, HolderInterruptedWithItsProcessGroupRemovesItsLockEveryTime)
{
    write_file(DMT_CONFIG_PATH, "MODE='SHUTDOWN'\n");
    temp_dir bin;
    const std::string runs = bin.path() + "/runs";
    for (const char *tool : {"rm", "sh"})
        bin.file(tool, std::string("#!/bin/sh\necho ") + tool + " >> '" + runs + "'\n", 0755);
    const std::string path = bin.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("stop " + std::to_string(i));
        ASSERT_TRUE(daemon.start([&] {
            setpgid(0, 0);
            setenv("PATH", path.c_str(), 1);
        }));
        ASSERT_TRUE(daemon.stop_and_wait());
        pid_t holder = lock_owner();
        ASSERT_GT(holder, 1);
        ASSERT_EQ(read_file("/proc/" + std::to_string(holder) + "/comm"), "swupdate\n");
        ASSERT_EQ(kill(-daemon.pid, SIGINT), 0);
        EXPECT_TRUE(wait_until([] { return !path_exists(DMT_LOCK_DIR); }, 10000));
        EXPECT_TRUE(wait_until([&] { return !process_runs(holder); }, 10000));
        int status = 0;
        ASSERT_EQ(waitpid(daemon.pid, &status, 0), daemon.pid);
        daemon.pid = 0;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    }
    EXPECT_EQ(read_file(runs), "");
    EXPECT_TRUE(moved_stale_locks().empty());
}

// A stranger floods the socket while the daemon waits at the gate: the
// daemon keeps dropping the stranger's datagrams, so root's notifier is not
// kept waiting, and its notification is served in turn.
TEST_F(StaleLocks, StrangersFloodAtTheGateDoesNotBlockRootsNotifier)
{
    if (!can_act_as_other_users())
        GTEST_SKIP() << "acting as another user needs root";
    fake_updater updater;
    write_file(DMT_LOCK_PID_PATH, std::to_string(updater.pid) + "\n");
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(send_datagram("container_stop"), 0);
    ASSERT_TRUE(daemon.wait_for_output("the container is stopped.\n"));
    ASSERT_TRUE(daemon.wait_pausing());

    std::atomic<long> *sent = shared_object<std::atomic<long>>();
    ASSERT_NE(sent, nullptr);
    pid_t flood = start_stranger_flood(sent);
    // Far more than the socket's queue holds: the daemon drops them.
    EXPECT_TRUE(wait_until([&] { return sent->load() > 1000; }, 10000)) << sent->load() << " sent";

    // Root's notifier, run as the system runs it, has handed over its
    // datagram within a second.
    pid_t notifier = fork();
    if (notifier == 0) {
        execl(DMT_TEST_EXE, "dmt_notify", "container_stop", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = -1;
    bool returned = wait_until([&] { return waitpid(notifier, &status, WNOHANG) == notifier; }, 1000);
    EXPECT_TRUE(returned) << "root's notifier is still blocked after a second";
    if (!returned) {
        kill(notifier, SIGKILL);
        waitpid(notifier, &status, 0);
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    kill(flood, SIGKILL);
    waitpid(flood, nullptr, 0);
    munmap(sent, sizeof(std::atomic<long>));
    EXPECT_EQ(recorded_calls(), lines{});
    updater.end();
    ASSERT_TRUE(wait_until([] { return recorded_calls().size() == 12; }));
    ASSERT_TRUE(daemon.wait_idle());
    EXPECT_EQ(daemon.output(), join(concat({SLEEP_SEQUENCE, SLEEP_SEQUENCE})));
}

// A configuration file that exists but cannot be opened (here: the daemon
// has no descriptor left) keeps the current configuration and says so; once
// it can be read again, it counts.
TEST_F(StaleLocks, ConfigurationThatCannotBeOpenedKeepsTheCurrentOne)
{
    write_file(DMT_CONFIG_PATH, "MODE='NONE'\n");
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.wait_idle());
    // Descriptors 0 to 2 and the socket: no room for the file.
    rlimit tight = {4, RLIM_INFINITY};
    ASSERT_EQ(prlimit(daemon.pid, RLIMIT_NOFILE, nullptr, &tight), 0);
    rlimit room = tight;
    tight.rlim_cur = 4;
    ASSERT_EQ(prlimit(daemon.pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    write_file(DMT_CONFIG_PATH, SLEEP_CONFIG);
    ASSERT_TRUE(daemon.stop_and_wait());
    EXPECT_EQ(daemon.output(), "the container is stopped.\nfailed to dmt_config_load().\n");
    EXPECT_EQ(recorded_calls(), lines{});

    ASSERT_EQ(prlimit(daemon.pid, RLIMIT_NOFILE, &room, nullptr), 0);
    ASSERT_TRUE(daemon.stop_and_wait());
    EXPECT_EQ(daemon.output(), join(concat({{"the container is stopped.", "failed to dmt_config_load()."},
                                            SLEEP_SEQUENCE})));
}

}  // namespace
