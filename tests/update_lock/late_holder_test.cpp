// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// A lock holder that does not report in time, with the lock module built so
// that every holder is late: it waits for a missing owner file, or pauses
// after taking the lock, longer than the daemon waits for its report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "dmt_settings.h"
#include "support/lock_attempt.h"

namespace {

const std::string lock_dir = DMT_LOCK_DIR;

class LateHolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        remove_tree(DMT_TEST_SANDBOX_ROOT);
        make_dirs(lock_dir.substr(0, lock_dir.rfind('/')));
    }
};

TEST_F(LateHolder, IsKilledAndItsLockRemoved)
{
    // Still waiting for a missing owner file when the wait ends: it is
    // killed there, and the planted lock, which it never took, stays.
    make_dirs(lock_dir);
    attempt waiting = acquire(true);
    EXPECT_EQ(waiting.result, 0);
    EXPECT_FALSE(waiting.acquired);
    EXPECT_TRUE(swupdate_lock_state.error);
    EXPECT_EQ(waiting.out, "waiting child is timed out or failed.\n");
    EXPECT_LT(waiting.seconds, DMT_OWNER_FILE_WAIT_MS / 1000.0);
    EXPECT_TRUE(path_exists(lock_dir));
    EXPECT_EQ(lock_holder_pid(), 0);
    EXPECT_EQ(swupdate_lock_state.event_fd, 0);

    // Took the lock but reports too late: killed, and its lock removed.
    remove_tree(lock_dir);
    attempt late = acquire(true);
    EXPECT_EQ(late.result, 0);
    EXPECT_FALSE(late.acquired);
    EXPECT_EQ(late.out, "waiting child is timed out or failed.\n");
    EXPECT_LT(late.seconds, DMT_LOCK_HOLDER_PAUSE_MS / 1000.0);
    EXPECT_FALSE(path_exists(lock_dir));
    EXPECT_EQ(lock_holder_pid(), 0);

    // Nothing is left over: the next attempt starts a holder of its own.
    attempt next = acquire(true);
    EXPECT_EQ(next.result, 0);
    EXPECT_EQ(next.out, "waiting child is timed out or failed.\n");
    EXPECT_FALSE(path_exists(lock_dir));
}

// The stop sequence never acts on a failed attempt: it reports the failure
// once and tries again after a pause, for as long as it takes.
TEST_F(LateHolder, FailedAttemptsAreReportedOnceAndRetried)
{
    const std::string log = std::string(DMT_TEST_SANDBOX_ROOT) + "/take.log";
    pid_t pid = fork();
    if (pid == 0) {
        // Its own process group, so that its holders end with it; its
        // output line by line into the log, as the daemon's.
        setpgid(0, 0);
        if (freopen(log.c_str(), "w", stdout) == nullptr)
            _exit(2);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        take_install_lock();
        _exit(0);  // never reached without the lock
    }
    const std::string failed = "waiting child is timed out or failed.\n";
    std::string out;
    wait_until(
        [&] {
            out = read_file(log);
            return count_of(out, failed) >= 3 || waitpid(pid, nullptr, WNOHANG) == pid;
        },
        30000);
    bool ended_early = kill(pid, 0) != 0 || waitpid(pid, nullptr, WNOHANG) == pid;
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_FALSE(ended_early) << "take_install_lock returned without the lock";
    EXPECT_GE(count_of(out, failed), 3u);
    EXPECT_EQ(count_of(out, "fatal error; failed to acquire_swupdate_lock().\n"), 1u) << out;
    remove_tree(lock_dir);
}

}  // namespace
