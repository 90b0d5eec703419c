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

#include <chrono>
#include <filesystem>
#include <string>

#include "dmt_settings.h"
#include "update_lock/update_lock.h"

namespace {

namespace fs = std::filesystem;

const std::string lock_dir = DMT_LOCK_DIR;

struct attempt {
    int result = -1;
    bool acquired = true;
    std::string out;
    double seconds = 0;
};

// acquire_swupdate_lock with what it printed and how long it took.
attempt acquire()
{
    attempt a;
    fflush(stdout);
    FILE *capture = tmpfile();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(capture), STDOUT_FILENO);
    auto start = std::chrono::steady_clock::now();
    a.result = acquire_swupdate_lock(&a.acquired);
    a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    rewind(capture);
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), capture)) > 0)
        a.out.append(buf, n);
    fclose(capture);
    return a;
}

class LateHolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::error_code ec;
        fs::remove_all(DMT_TEST_SANDBOX_ROOT, ec);
        fs::create_directories(fs::path(lock_dir).parent_path());
    }
};

TEST_F(LateHolder, IsKilledAndItsLockRemoved)
{
    // Still waiting for a missing owner file when the wait ends: it is
    // killed there, and the planted lock, which it never took, stays.
    fs::create_directories(lock_dir);
    attempt waiting = acquire();
    EXPECT_EQ(waiting.result, 0);
    EXPECT_FALSE(waiting.acquired);
    EXPECT_TRUE(swupdate_lock_state.error);
    EXPECT_EQ(waiting.out, "waiting child is timed out or failed.\n");
    EXPECT_LT(waiting.seconds, DMT_OWNER_FILE_WAIT_MS / 1000.0);
    EXPECT_TRUE(fs::exists(lock_dir));
    EXPECT_EQ(lock_holder_pid(), 0);
    EXPECT_EQ(swupdate_lock_state.event_fd, 0);

    // Took the lock but reports too late: killed, and its lock removed.
    fs::remove_all(lock_dir);
    attempt late = acquire();
    EXPECT_EQ(late.result, 0);
    EXPECT_FALSE(late.acquired);
    EXPECT_EQ(late.out, "waiting child is timed out or failed.\n");
    EXPECT_LT(late.seconds, DMT_LOCK_HOLDER_PAUSE_MS / 1000.0);
    EXPECT_FALSE(fs::exists(lock_dir));
    EXPECT_EQ(lock_holder_pid(), 0);

    // Nothing is left over: the next attempt starts a holder of its own.
    attempt next = acquire();
    EXPECT_EQ(next.result, 0);
    EXPECT_EQ(next.out, "waiting child is timed out or failed.\n");
    EXPECT_FALSE(fs::exists(lock_dir));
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
    auto output = [&] {
        std::string text;
        if (FILE *file = fopen(log.c_str(), "r")) {
            char buf[256];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
                text.append(buf, n);
            fclose(file);
        }
        return text;
    };
    auto count = [](const std::string &text, const std::string &line) {
        size_t found = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++found;
        return found;
    };
    std::string out;
    for (int waited = 0; waited < 30000; waited += 10) {
        out = output();
        if (count(out, "waiting child is timed out or failed.\n") >= 3)
            break;
        usleep(10000);
    }
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "take_install_lock returned without the lock";
    EXPECT_GE(count(out, "waiting child is timed out or failed.\n"), 3u);
    EXPECT_EQ(count(out, "fatal error; failed to acquire_swupdate_lock().\n"), 1u) << out;
    fs::remove_all(lock_dir);
}

}  // namespace
