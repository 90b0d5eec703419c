// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The install lock under a hostile neighbour and ordinary faults, through the
// real executable: anyone may write /tmp, plant lock directories, owner
// files, flags and processes named "swupdate"; descriptors, signal
// dispositions and the output reader are whatever the starter left. Whatever
// happens, no power tool runs unless the daemon's own holder holds the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>

#include "support/daemon_fixture.h"
#include "support/planted_locks.h"
#include "support/sandbox.h"

namespace {

const std::string lock_dir = DMT_LOCK_DIR;

class Neighbour : public daemon_with_recording_tools {};

// How often process pid has given up the processor of its own accord (to
// sleep or wait), -1 when unknown.
long voluntary_switches(pid_t pid)
{
    const std::string key = "\nvoluntary_ctxt_switches:";
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(key);
    return at == std::string::npos ? -1 : atol(status.c_str() + at + key.size());
}

// Every kind of planted lock and stale tree (support/planted_locks.h), once
// against the daemon: none holds the sleep sequence up, which runs under
// the daemon's own lock; what is no abandoned lock of root's is moved aside
// and left whole, with one line for each. One kind a row, each from the
// fixture's fresh device.
class PlantedLockEndToEnd : public Neighbour, public ::testing::WithParamInterface<planted_lock> {};

TEST_P(PlantedLockEndToEnd, CountsForNothing)
{
    const planted_lock &kind = GetParam();
    if (needs_stranger(kind) && !can_act_as_other_users())
        GTEST_SKIP() << "acting as another user needs root";
    planting_fixture planted(needs_stranger(kind));
    stranger_at_process_limit crowd;
    ASSERT_NO_FATAL_FAILURE(plant_lock(kind, planted.with, &crowd));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.stop_and_wait());
    EXPECT_EQ(daemon.output(), join(with_moved_locks_left(SLEEP_SEQUENCE, kind.moved_left)));
    expect_every_tool_under_the_lock(5);
    expect_planted_lock_dealt_with(kind, planted.with);
    EXPECT_FALSE(path_exists(lock_dir));
    EXPECT_EQ(daemon.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedLockEndToEnd, ::testing::ValuesIn(planted_locks()),
                         [](const ::testing::TestParamInfo<planted_lock> &info) {
                             return name_of_planted_lock(info.param);
                         });

// A waiting flag of a stranger's does not let the daemon past a live updater
// of root's.
TEST_F(Neighbour, StrangersWaitingFlagDoesNotOpenTheGate)
{
    if (!can_act_as_other_users())
        GTEST_SKIP() << "acting as another user needs root";
    fake_updater updater;
    write_file(DMT_LOCK_PID_PATH, std::to_string(updater.pid) + "\n");
    ASSERT_TRUE(as_user(STRANGER_UID, [] { return make_file_as_is(DMT_SWUPDATE_WAITING_PATH); }));
    // The gate reads the owner file as it begins and each attempt at the
    // lock reads it again; the gate's looks at the updater do not.
    open_counter owner_reads(DMT_LOCK_PID_PATH);
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(send_datagram("container_stop"), 0);
    ASSERT_TRUE(daemon.wait_for_output("the container is stopped.\n"));
    ASSERT_TRUE(daemon.wait_pausing());
    const size_t opens = owner_reads.opens();
    // Each look at the updater ends in one sleep: ten rounds at least.
    const long switches = voluntary_switches(daemon.pid);
    ASSERT_GE(switches, 0);
    ASSERT_TRUE(wait_until([&] { return voluntary_switches(daemon.pid) >= switches + 10; }));
    EXPECT_EQ(owner_reads.opens(), opens) << "the lock was tried while the updater ran";
    EXPECT_EQ(recorded_calls(), lines{});
    updater.end();
    ASSERT_TRUE(daemon.wait_idle());
    EXPECT_EQ(daemon.output(), join(SLEEP_SEQUENCE));
    expect_every_tool_under_the_lock(5);
}

// An attempt at the lock that fails (here: the holder cannot rename itself,
// as /proc is hidden in the daemon's mount namespace) is reported once; the
// daemon tries again and acts only once it holds the lock.
TEST_F(Neighbour, FailedAttemptIsReportedOnceAndNothingRunsWithoutTheLock)
{
    // A stale lock, whose owner file the gate reads once a round: the
    // rounds show in its opens.
    make_dirs(lock_dir);
    write_file(DMT_LOCK_PID_PATH, std::to_string(dead_pid()) + "\n");
    open_counter owner_reads(DMT_LOCK_PID_PATH);
    if (!can_own_mounts())
        GTEST_SKIP() << "needs a mount namespace of its own";
    ASSERT_TRUE(daemon.start([] {
        if (!own_mounts() || mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") != 0)
            _exit(3);
    }));
    ASSERT_EQ(send_datagram("container_stop"), 0);
    ASSERT_TRUE(daemon.wait_for_output("fatal error; failed to acquire_swupdate_lock().\n"));
    // The owner file is read once at start-up and once as each round of
    // the gate and the lock begins (the holder fails before it reads it):
    // three opens, the start-up read and two rounds at least, show that the
    // daemon tried again after the failed attempt.
    ASSERT_TRUE(wait_until([&] { return owner_reads.opens() >= 3; }));
    EXPECT_EQ(recorded_calls(), lines{});
    ASSERT_TRUE(in_mounts_of(daemon.pid, [] { return umount2("/proc", MNT_DETACH) == 0; }));
    ASSERT_TRUE(daemon.wait_idle());
    // A sanitized daemon's runtime warns that it cannot read its own name
    // from the hidden /proc; those lines are the runtime's, not the daemon's.
    std::string out = without_lines(daemon.output(), [](const std::string &line) { return line.rfind("==", 0) == 0; });
    EXPECT_EQ(out, join(concat({{SLEEP_SEQUENCE[0], "fatal error; failed to acquire_swupdate_lock()."},
                                            lines(SLEEP_SEQUENCE.begin() + 1, SLEEP_SEQUENCE.end())})));
    expect_every_tool_under_the_lock(5);
    EXPECT_FALSE(path_exists(lock_dir));
}

// The updater's own user (not root here) is trusted as root is: the daemon
// waits for its updater and honours its rebooting flag.
TEST_F(Neighbour, TheUpdatersUserIsHonoured)
{
    if (!can_act_as_other_users())
        GTEST_SKIP() << "acting as another user needs root";
    const uid_t uid = DMT_UPDATER_UID;
    fake_updater updater("swupdate", uid);
    make_dirs(lock_dir);
    write_file(DMT_LOCK_PID_PATH, std::to_string(updater.pid) + "\n");
    ASSERT_EQ(chown(lock_dir.c_str(), uid, uid), 0);
    ASSERT_EQ(chown(DMT_LOCK_PID_PATH, uid, uid), 0);
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(send_datagram("container_stop"), 0);
    ASSERT_TRUE(daemon.wait_for_output("the container is stopped.\n"));
    // The gate looks at the updater again and again.
    ASSERT_TRUE(daemon.wait_pausing());
    EXPECT_EQ(recorded_calls(), lines{});
    // The updater says that it is about to reboot, and ends.
    write_file(DMT_SWUPDATE_REBOOTING_PATH, "");
    ASSERT_EQ(chown(DMT_SWUPDATE_REBOOTING_PATH, uid, uid), 0);
    updater.end();
    ASSERT_TRUE(daemon.wait_idle());
    EXPECT_EQ(daemon.output(), "the container is stopped.\n"
                               "rebooting after swupdate in progress, ignore stop notification.\n");
    EXPECT_EQ(recorded_calls(), lines{});
}

// Whatever process state the starter leaves, the daemon works.
struct inherited_case {
    const char *name;
    std::function<void()> in_child;  // runs in the daemon's process before exec
};

TEST_F(Neighbour, InheritedProcessStateLeavesAWorkingDaemon)
{
    const inherited_case cases[] = {
        {"standard input closed", [] { close(STDIN_FILENO); }},
        {"SIGCHLD ignored", [] { signal(SIGCHLD, SIG_IGN); }},
        {"SIGINT blocked", [] {
             sigset_t set;
             sigemptyset(&set);
             sigaddset(&set, SIGINT);
             sigprocmask(SIG_BLOCK, &set, nullptr);
         }},
    };
    for (const inherited_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_device();
        write_file(DMT_CONFIG_PATH, "MODE='SHUTDOWN'\n");
        ASSERT_TRUE(daemon.start(c.in_child));
        // A shutdown leaves the holder holding the lock; then the daemon is
        // killed. Its holder must not keep the name bound.
        ASSERT_TRUE(daemon.stop_and_wait());
        ASSERT_TRUE(path_exists(lock_dir));
        daemon.kill_now();
        // The next daemon comes up and ends the old holder; a sleep runs.
        write_file(DMT_CONFIG_PATH, SLEEP_CONFIG);
        ASSERT_TRUE(daemon.start(c.in_child));
        ASSERT_TRUE(wait_until([] { return !path_exists(DMT_LOCK_DIR); }));
        ASSERT_TRUE(daemon.stop_and_wait());
        EXPECT_EQ(daemon.output(), join(SLEEP_SEQUENCE));
        EXPECT_FALSE(path_exists(lock_dir));
        EXPECT_EQ(daemon.stop(), 0);
    }
}

// The reader of the daemon's output goes away: lines are lost, nothing
// else. The container is started again and the lock released.
TEST_F(Neighbour, VanishedOutputReaderLosesLinesOnly)
{
    ASSERT_TRUE(daemon.start([] {
        int out[2];
        if (pipe(out) != 0)
            _exit(3);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
    }));
    ASSERT_EQ(send_datagram("container_stop"), 0);
    ASSERT_TRUE(wait_until([] {
        lines calls = recorded_calls();
        return !calls.empty() && calls.back() == "crateup app";
    }));
    ASSERT_TRUE(daemon.wait_idle());
    EXPECT_FALSE(path_exists(lock_dir));
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
