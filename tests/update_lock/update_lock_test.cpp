// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The install lock and its holder task, run against the sandbox's lock
// directory, with forked processes standing in for a live updater.
#include "update_lock/lock_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "dmt_settings.h"
#include "support/lock_attempt.h"
#include "support/planted_locks.h"
#include "support/sandbox.h"

namespace {

const std::string lock_dir = DMT_LOCK_DIR;
const std::string owner_path = DMT_LOCK_PID_PATH;

std::string pid_line(pid_t pid)
{
    return std::to_string(pid) + "\n";
}

std::set<std::string> moved_locks()
{
    std::vector<std::string> names = moved_stale_locks();
    return std::set<std::string>(names.begin(), names.end());
}

// The line that says a moved lock stays where it was moved.
std::string left_in_place_line(const std::string &moved_name)
{
    return "stale install lock " + LOCK_PARENT + "/" + moved_name + " is left in place.\n";
}

// The descriptors open in this process.
std::set<int> open_descriptors()
{
    std::set<int> open;
    for (const auto &[fd, target] : descriptors_of(getpid())) {
        // Not the listing's own descriptor, gone by now.
        if (fcntl(fd, F_GETFD) >= 0)
            open.insert(fd);
    }
    return open;
}

// Every process whose parent is this test process, zombies included.
std::set<pid_t> child_processes()
{
    std::vector<pid_t> children = children_of(getpid());
    return std::set<pid_t>(children.begin(), children.end());
}

// A holder that never ends must fail the run, not stall it: the watchdog
// kills the holder (which would outlive the test process) and ends the run.
void expire_watchdog(int)
{
    pid_t holder = lock_holder_pid();
    if (holder > 0)
        kill(holder, SIGKILL);
    static const char line[] = "update_lock_test: watchdog expired, a call did not return\n";
    ssize_t written = write(STDERR_FILENO, line, sizeof(line) - 1);
    (void)written;
    _exit(3);
}

class UpdateLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGALRM, expire_watchdog);
        alarm(60);
        reset_sandbox();
        ASSERT_EQ(lock_holder_pid(), 0);
        initial_children = child_processes();
        initial_descriptors = open_descriptors();
    }
    void TearDown() override
    {
        release_swupdate_lock();
        dmt_waits = dmt_timings();
        alarm(0);
    }

    // No holder recorded and no process of ours left beyond the stand-ins and
    // those present at the start of the test (a holder that is not collected
    // stays a zombie).
    void expect_no_holder(const std::set<pid_t> &also_alive = {})
    {
        EXPECT_EQ(lock_holder_pid(), 0);
        // Nothing of the attempts is left open (the event counter included).
        EXPECT_EQ(open_descriptors(), initial_descriptors);
        std::set<pid_t> children = child_processes();
        for (pid_t pid : live_fake_updaters())
            children.erase(pid);
        for (pid_t pid : also_alive)
            children.erase(pid);
        EXPECT_EQ(children, initial_children);
    }

    // The attempt could not create the lock, said so, and left neither a
    // lock nor a holder behind.
    void expect_no_lock_created(const attempt &a)
    {
        EXPECT_EQ(a.outcome, LOCK_NOT_ACQUIRED);
        EXPECT_EQ(a.out, "Could not create install lock.\n");
        EXPECT_FALSE(path_exists(lock_dir));
        expect_no_holder();
    }

    // The lock is held by the running holder: directory, owner file with
    // its id, newline and zero byte, holder named exactly "swupdate" (the
    // kernel adds the one newline).
    void expect_held_by(pid_t holder)
    {
        ASSERT_GT(holder, 0);
        struct stat st;
        ASSERT_EQ(lstat(lock_dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        std::string owner = read_file(owner_path);
        EXPECT_EQ(owner, pid_line(holder) + std::string(1, '\0'));
        EXPECT_EQ(read_file("/proc/" + std::to_string(holder) + "/comm"), "swupdate\n");
        EXPECT_TRUE(is_swupdate_process(owner.c_str()));
    }

    std::set<pid_t> initial_children;
    std::set<int> initial_descriptors;
};

TEST(ParsePidText, ReadsLikeAtoiWithoutOverflow)
{
    // Ordinary texts give what atoi gives.
    const char *ordinary[] = {"123\n", "  42", "\t\n+7x", "-5", "abc", "", "-", "12 34",
                              "0009\n", "2147483647", "-2147483648"};
    for (const char *text : ordinary)
        EXPECT_EQ(parse_pid_text(text), atoi(text)) << "text '" << text << "'";

    // Long digit strings stop at the limits.
    struct {
        const char *text;
        pid_t expected;
    } saturating[] = {
        {"2147483648", INT_MAX},
        {"99999999999999999999\n", INT_MAX},
        {"00000000000000000000000000000012", 12},
        {"-2147483649", INT_MIN},
        {"-99999999999999999999", INT_MIN},
    };
    for (const auto &c : saturating)
        EXPECT_EQ(parse_pid_text(c.text), c.expected) << "text '" << c.text << "'";
}

TEST_F(UpdateLockTest, OwnerIsLiveUpdaterOnlyByItsName)
{
    struct {
        const char *name;
        bool expected;
    } names[] = {
        {"swupdate", true},
        {"swupdate\n", true},      // name file ends in two newlines
        {"swupdate\n\n", false},   // only two newlines are dropped
        {"swupdater", false},
        {"swupdat", false},
        {"", false},               // name file holds only a newline
        {"\n", false},
    };
    for (const auto &c : names) {
        fake_updater process(c.name);
        SCOPED_TRACE(std::string("name '") + c.name + "'");
        EXPECT_EQ(is_swupdate_process(pid_line(process.pid).c_str()), c.expected);
        EXPECT_EQ(is_swupdate_process(std::to_string(process.pid).c_str()), c.expected);
    }

    fake_updater updater("swupdate");
    EXPECT_TRUE(is_swupdate_process(("  " + pid_line(updater.pid) + '\0').c_str()));
    EXPECT_FALSE(is_swupdate_process(pid_line(dead_pid()).c_str()));
    EXPECT_FALSE(is_swupdate_process("abc\n"));
    EXPECT_FALSE(is_swupdate_process(""));
    EXPECT_FALSE(is_swupdate_process("99999999999999999999999"));
}

TEST_F(UpdateLockTest, TakesFreeLockAndReleasesIt)
{
    attempt first = acquire();
    EXPECT_EQ(first.outcome, LOCK_HELD);
    EXPECT_EQ(first.out, "");
    expect_held_by(first.holder);

    // A second attempt while the holder runs does nothing at all.
    attempt again = acquire();
    EXPECT_EQ(again.outcome, LOCK_FAILED);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.holder, first.holder);
    expect_held_by(first.holder);

    release_swupdate_lock();
    EXPECT_FALSE(path_exists(lock_dir));
    EXPECT_FALSE(path_exists("/proc/" + std::to_string(first.holder)));
    expect_no_holder();

    attempt second = acquire();
    EXPECT_EQ(second.outcome, LOCK_HELD);
    EXPECT_NE(second.holder, first.holder);
    expect_held_by(second.holder);

    release_swupdate_lock();
    EXPECT_FALSE(path_exists(lock_dir));
    expect_no_holder();

    // Releasing with no holder does nothing.
    release_swupdate_lock();
    expect_no_holder();
}

TEST_F(UpdateLockTest, ReleaseRightAfterTakingRemovesLock)
{
    // The release's SIGINT may reach the holder just after its report: it
    // must still wake it, not kill it nor be lost.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i));
        ASSERT_EQ(acquire_swupdate_lock(), LOCK_HELD);
        release_swupdate_lock();
        ASSERT_FALSE(path_exists(lock_dir));
    }
    expect_no_holder();
}

TEST_F(UpdateLockTest, ClearsStaleLockAndTakesIt)
{
    fake_updater updater("swupdate");
    const std::string decoy = LOCK_PARENT + "/decoy";
    const std::string decoy_dir = LOCK_PARENT + "/decoy-lock";
    // An updater as anyone may start one: named right, run by a stranger.
    std::unique_ptr<fake_updater> stranger;
    std::set<pid_t> stranger_pid;
    if (can_act_as_other_users()) {
        stranger = std::make_unique<fake_updater>("swupdate", STRANGER_UID);
        stranger_pid.insert(stranger->pid);
    }
    struct stale_case {
        const char *name;
        std::function<void()> plant;
        double min_seconds;  // the holder waits for a missing owner file
        std::function<void()> after = nullptr;
        bool needs_other_users = false;
        // An abandoned lock of root's (its directory with nothing but, at
        // most, a regular owner file of root's) is removed once moved;
        // anything else stays where it was moved, and a line says so.
        bool abandoned = false;
    };
    const stale_case cases[] = {
        {"dead owner", [] { write_file(owner_path, pid_line(dead_pid())); }, 0, nullptr, false, true},
        {"owner with another name", [] { write_file(owner_path, pid_line(getpid())); }, 0, nullptr, false, true},
        {"owner without digits", [] { write_file(owner_path, "abc\n"); }, 0, nullptr, false, true},
        {"empty owner file", [] { write_file(owner_path, ""); }, 0, nullptr, false, true},
        {"overlong owner id", [] { write_file(owner_path, "99999999999999999999\n"); }, 0, nullptr, false, true},
        {"no owner file", [] { make_dirs(lock_dir); }, dmt_waits.owner_file_wait_ms / 1000.0, nullptr,
         false, true},
        {"dead owner, and a file of root's beside the owner file",
         [] {
             write_file(owner_path, pid_line(dead_pid()));
             write_file(lock_dir + "/other", "root's\n");
         },
         0},
        {"owner file is a link to a live updater's id",
         [&] {
             write_file(decoy, pid_line(updater.pid));
             make_dirs(lock_dir);
             ASSERT_EQ(symlink(decoy.c_str(), owner_path.c_str()), 0);
         },
         0,
         // The link was removed, not what it pointed to.
         [&] { EXPECT_EQ(read_file(decoy), pid_line(updater.pid)); }},
        {"owner file is a FIFO",
         [] {
             make_dirs(lock_dir);
             ASSERT_EQ(mkfifo(owner_path.c_str(), 0666), 0);
         },
         0},
        {"lock path is a regular file", [] { write_file(lock_dir, pid_line(getpid())); }, 0},
        {"lock path is a link to a live updater's lock",
         [&] {
             write_file(decoy_dir + "/pid", pid_line(updater.pid));
             ASSERT_EQ(symlink(decoy_dir.c_str(), lock_dir.c_str()), 0);
         },
         0,
         // The link was removed, not what it pointed to.
         [&] { EXPECT_EQ(read_file(decoy_dir + "/pid"), pid_line(updater.pid)); }},
        // Only the updater's own artefacts count; a stranger's are stale.
        {"lock directory of a stranger",
         [&] {
             write_file(owner_path, pid_line(updater.pid));
             ASSERT_EQ(chown(lock_dir.c_str(), STRANGER_UID, STRANGER_UID), 0);
         },
         0, nullptr, true},
        {"owner file of a stranger",
         [&] {
             write_file(owner_path, pid_line(updater.pid));
             ASSERT_EQ(chown(owner_path.c_str(), STRANGER_UID, STRANGER_UID), 0);
         },
         0, nullptr, true},
        {"owner is an updater run by a stranger", [&] { write_file(owner_path, pid_line(stranger->pid)); }, 0,
         nullptr, true, true},
    };
    std::string skipped;
    for (const stale_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_other_users && !can_act_as_other_users()) {
            skipped += std::string(skipped.empty() ? "" : ", ") + c.name;
            continue;
        }
        reset_sandbox();
        c.plant();
        ASSERT_TRUE(path_exists(lock_dir));

        attempt a = acquire();
        EXPECT_EQ(a.outcome, LOCK_HELD);
        EXPECT_GE(a.seconds, c.min_seconds);
        expect_held_by(a.holder);
        if (c.abandoned) {
            EXPECT_EQ(a.out, "");
            EXPECT_EQ(moved_locks(), std::set<std::string>{});
        } else {
            ASSERT_EQ(moved_locks().size(), 1u);
            EXPECT_EQ(a.out, left_in_place_line(*moved_locks().begin()));
        }

        release_swupdate_lock();
        EXPECT_FALSE(path_exists(lock_dir));
        expect_no_holder(stranger_pid);
        if (c.after)
            c.after();
    }
    if (!skipped.empty())
        GTEST_SKIP() << "acting as another user needs root, for: " << skipped;
}

TEST_F(UpdateLockTest, LeavesLockOfLiveUpdater)
{
    // A holder that waited for an owner file here would miss its report.
    dmt_waits.owner_file_wait_ms = 60000;
    fake_updater updater("swupdate");
    // An updater's own owner file (no zero byte), and one written the way
    // this system's holder writes it.
    const std::string owners[] = {pid_line(updater.pid), pid_line(updater.pid) + std::string(1, '\0')};
    for (const std::string &owner : owners) {
        write_file(owner_path, owner);
        attempt a = acquire();
        EXPECT_EQ(a.outcome, LOCK_NOT_ACQUIRED);
        EXPECT_EQ(a.out, "");
        EXPECT_EQ(read_file(owner_path), owner);
        expect_no_holder();
    }

    // The updater's own user, when it is not root, is trusted as root is.
    if (!can_act_as_other_users())
        GTEST_SKIP() << "the updater's own user: acting as another user needs root";
    uid_t uid = DMT_UPDATER_UID;
    fake_updater own_user("swupdate", uid);
    write_file(owner_path, pid_line(own_user.pid));
    ASSERT_EQ(chown(lock_dir.c_str(), uid, uid), 0);
    ASSERT_EQ(chown(owner_path.c_str(), uid, uid), 0);
    attempt a = acquire();
    EXPECT_EQ(a.outcome, LOCK_NOT_ACQUIRED);
    EXPECT_EQ(read_file(owner_path), pid_line(own_user.pid));
    expect_no_holder({own_user.pid});
}

// The holder of this process that sleeps in its wait for an owner file, with
// the count of its sleeps so far; 0 when there is none.
pid_t holder_in_owner_file_wait(long *sleeps)
{
    for (pid_t child : children_of(getpid())) {
        const std::string proc = "/proc/" + std::to_string(child);
        if (read_file(proc + "/comm") != "swupdate\n")
            continue;
        long number = strtol(read_file(proc + "/syscall").c_str(), nullptr, 10);
        bool sleeping = number == SYS_clock_nanosleep;
#if defined(SYS_clock_nanosleep_time64)
        sleeping = sleeping || number == SYS_clock_nanosleep_time64;
#endif
        std::istringstream status(read_file(proc + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                *sleeps = strtol(line.c_str() + 24, nullptr, 10);
        }
        if (sleeping)
            return child;
    }
    return 0;
}

// An updater replaces a stale lock (here: one without an owner file) with
// its own while the holder waits for the stale one's owner file. The new
// lock, still without an owner file, is judged again with a wait of its
// own, not moved away as the stale one would have been: once its owner file
// names the live updater, the lock is the updater's.
TEST_F(UpdateLockTest, LockReplacedDuringTheOwnerFileWaitIsJudgedAgain)
{
    dmt_waits.owner_file_wait_ms = 300;
    dmt_waits.stale_lock_budget_ms = 2000;
    fake_updater updater("swupdate");
    const std::string stale_moved = LOCK_PARENT + "/replaced-lock";
    const std::string fresh = LOCK_PARENT + "/fresh-lock";
    make_dirs(lock_dir);
    make_dirs(fresh);
    std::thread replacing([&] {
        long sleeps = 0;
        pid_t holder = 0;
        if (!wait_until([&] { return (holder = holder_in_owner_file_wait(&sleeps)) > 0; }))
            return;
        // A distinct directory, not one made after the removal: its inode
        // number cannot be the stale one's.
        if (rename(lock_dir.c_str(), stale_moved.c_str()) != 0 || rename(fresh.c_str(), lock_dir.c_str()) != 0)
            return;
        // Its owner file only once the holder waits again; a holder that
        // moved the new lock instead has left a moved lock by then.
        const long sleeps_before = sleeps;
        wait_until([&] {
            long now = 0;
            return (holder_in_owner_file_wait(&now) == holder && now > sleeps_before) ||
                   !moved_stale_locks().empty();
        });
        write_file(owner_path, pid_line(updater.pid));
    });
    attempt a = acquire();
    replacing.join();
    EXPECT_EQ(a.outcome, LOCK_NOT_ACQUIRED);
    EXPECT_TRUE(moved_stale_locks().empty());
    EXPECT_EQ(read_file(owner_path), pid_line(updater.pid));
    expect_no_holder();
    remove_tree(stale_moved);
}

// Where the lock cannot be created, the attempt says so and leaves neither
// a lock (one without its owner file would look stale to an updater) nor a
// holder; once it can be created, it is taken. One case a row, each from
// the fixture's fresh sandbox.
struct uncreatable_case {
    const char *name;
    std::function<bool()> prevent;  // true when it worked
    std::function<void()> allow;
    bool needs_mounts = false;      // a mount namespace of this process's own
};

std::string filler_path()
{
    return LOCK_PARENT + "/filler";
}

const uncreatable_case uncreatable_cases[] = {
    {"ParentDirectoryMissing",
     [] {
         remove_tree(LOCK_PARENT);
         return true;
     },
     [] { make_dirs(LOCK_PARENT); }},
    {"RegularFileInPlaceOfTheParent",
     [] {
         remove_tree(LOCK_PARENT);
         write_file(LOCK_PARENT, "");
         return true;
     },
     [] {
         remove_tree(LOCK_PARENT);
         make_dirs(LOCK_PARENT);
     }},
    // The owner file cannot be written in full.
    {"FullFileSystem",
     [] {
         return own_mounts() && mount("tmpfs", LOCK_PARENT.c_str(), "tmpfs", 0, "size=64k") == 0 &&
                fill_file_system(filler_path());
     },
     [] { ASSERT_EQ(unlink(filler_path().c_str()), 0); }, true},
};

class UncreatableLock : public UpdateLockTest, public ::testing::WithParamInterface<uncreatable_case> {
protected:
    void TearDown() override
    {
        UpdateLockTest::TearDown();
        umount2(LOCK_PARENT.c_str(), MNT_DETACH);
    }
};

TEST_P(UncreatableLock, IsReportedAndLeavesNothing)
{
    const uncreatable_case &c = GetParam();
    if (c.needs_mounts && !can_own_mounts())
        GTEST_SKIP() << "needs a mount namespace of its own";
    ASSERT_TRUE(c.prevent());
    expect_no_lock_created(acquire());
    c.allow();
    attempt room = acquire();
    EXPECT_EQ(room.outcome, LOCK_HELD);
    expect_held_by(room.holder);
    release_swupdate_lock();
    EXPECT_FALSE(path_exists(lock_dir));
}

INSTANTIATE_TEST_SUITE_P(Rows, UncreatableLock, ::testing::ValuesIn(uncreatable_cases),
                         [](const ::testing::TestParamInfo<uncreatable_case> &info) { return info.param.name; });

TEST_F(UpdateLockTest, OwnerReaderTakesOnlyRegularFiles)
{
    fake_updater updater("swupdate");
    char text[21];

    // Missing, and no lock at all.
    EXPECT_EQ(read_lock_owner(text, sizeof(text)), 0u);
    EXPECT_STREQ(text, "");

    // A regular file is read up to the buffer's size and terminated.
    write_file(owner_path, "123456789012345678901234567890");
    EXPECT_EQ(read_lock_owner(text, sizeof(text)), 20u);
    EXPECT_STREQ(text, "12345678901234567890");

    write_file(owner_path, "");
    EXPECT_EQ(read_lock_owner(text, sizeof(text)), 0u);

    // A link to a file naming a live updater is not followed.
    const std::string decoy = LOCK_PARENT + "/decoy";
    write_file(decoy, pid_line(updater.pid));
    remove_tree(owner_path);
    ASSERT_EQ(symlink(decoy.c_str(), owner_path.c_str()), 0);
    EXPECT_EQ(read_lock_owner(text, sizeof(text)), 0u);
    EXPECT_STREQ(text, "");

    // A FIFO without a writer is neither waited on nor read.
    remove_tree(owner_path);
    ASSERT_EQ(mkfifo(owner_path.c_str(), 0666), 0);
    EXPECT_EQ(read_lock_owner(text, sizeof(text)), 0u);

    // Nor is a directory.
    remove_tree(owner_path);
    make_dirs(owner_path);
    EXPECT_EQ(read_lock_owner(text, sizeof(text)), 0u);

    // Nor a stranger's file, nor any file in a stranger's lock directory.
    if (!can_act_as_other_users())
        GTEST_SKIP() << "a stranger's files: acting as another user needs root";
    remove_tree(owner_path);
    write_file(owner_path, pid_line(updater.pid));
    ASSERT_EQ(read_lock_owner(text, sizeof(text)), pid_line(updater.pid).size());
    ASSERT_EQ(chown(owner_path.c_str(), STRANGER_UID, STRANGER_UID), 0);
    EXPECT_EQ(read_lock_owner(text, sizeof(text)), 0u);
    ASSERT_EQ(chown(owner_path.c_str(), 0, 0), 0);
    ASSERT_EQ(chown(lock_dir.c_str(), STRANGER_UID, STRANGER_UID), 0);
    EXPECT_EQ(read_lock_owner(text, sizeof(text)), 0u);
}

TEST_F(UpdateLockTest, ReportsEventCounterFailure)
{
    rlimit limits;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
    output_capture capture;
    // No descriptor below the limit is free.
    int lowest_free = fcntl(STDIN_FILENO, F_DUPFD, 0);
    close(lowest_free);
    rlimit tight = limits;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    lock_attempt outcome = acquire_swupdate_lock();
    setrlimit(RLIMIT_NOFILE, &limits);
    std::string out = capture.finish().out;

    EXPECT_EQ(outcome, LOCK_FAILED);
    EXPECT_EQ(out, "failed to eventfd().\n");
    EXPECT_FALSE(path_exists(lock_dir));
    expect_no_holder();
}

// On a read-only file system stale locks cannot be moved. The holder gives
// up after a few tries within its bound, so the attempt ends without the
// lock and without a time-out; once the file system is writable again the
// stale lock is moved, and removed, being an abandoned one.
TEST_F(UpdateLockTest, StaleLocksThatCannotGoAreGivenUpAndTakenLater)
{
    if (!can_own_mounts())
        GTEST_SKIP() << "needs a mount namespace of its own";
    ASSERT_TRUE(own_mounts());
    ASSERT_EQ(mount("tmpfs", LOCK_PARENT.c_str(), "tmpfs", 0, "size=1m,mode=1777"), 0);
    auto remount = [&](unsigned long read_only) {
        return mount(nullptr, LOCK_PARENT.c_str(), nullptr, MS_REMOUNT | MS_BIND | read_only, nullptr) == 0;
    };
    const std::string stale_owner = pid_line(dead_pid());
    write_file(owner_path, stale_owner);
    ASSERT_TRUE(remount(MS_RDONLY));

    attempt a = acquire();
    EXPECT_EQ(a.outcome, LOCK_NOT_ACQUIRED);
    EXPECT_EQ(a.out, "");
    expect_no_holder();
    EXPECT_EQ(read_file(owner_path), stale_owner);
    EXPECT_TRUE(path_exists(lock_dir));

    ASSERT_TRUE(remount(0));
    attempt b = acquire();
    EXPECT_EQ(b.outcome, LOCK_HELD);
    EXPECT_EQ(b.out, "");
    expect_held_by(b.holder);
    release_swupdate_lock();
    EXPECT_EQ(moved_locks(), std::set<std::string>{});
    umount2(LOCK_PARENT.c_str(), MNT_DETACH);
}

// Every kind of planted lock and stale tree (support/planted_locks.h), against
// the lock module: the attempt takes the lock, moves aside and leaves what
// is no abandoned lock of root's with one line for each, and touches
// nothing beyond the links. One kind a row, each from the fixture's fresh
// sandbox.
class PlantedLock : public UpdateLockTest, public ::testing::WithParamInterface<planted_lock> {};

TEST_P(PlantedLock, IsMovedAsideOrClearedAndTheLockTaken)
{
    const planted_lock &kind = GetParam();
    if (needs_stranger(kind) && !can_act_as_other_users())
        GTEST_SKIP() << "acting as another user needs root";
    planting_fixture planted(needs_stranger(kind));
    stranger_at_process_limit crowd;
    ASSERT_NO_FATAL_FAILURE(plant_lock(kind, planted.with, &crowd));
    // The watchdog guards the calls into the lock module, not the planting:
    // a tree of many entries takes a slow machine longer to make than a
    // call may take.
    alarm(60);

    attempt a = acquire();
    EXPECT_EQ(a.outcome, LOCK_HELD);
    expect_held_by(a.holder);
    std::vector<std::string> moved;
    expect_planted_lock_dealt_with(kind, planted.with, &moved);
    std::string said;
    for (const std::string &name : moved)
        said += left_in_place_line(name);
    EXPECT_EQ(a.out, said);
    release_swupdate_lock();
    EXPECT_FALSE(path_exists(lock_dir));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedLock, ::testing::ValuesIn(planted_locks()),
                         [](const ::testing::TestParamInfo<planted_lock> &info) {
                             return name_of_planted_lock(info.param);
                         });

// A new daemon ends the holder that a killed daemon of the same executable
// left holding the lock; the holder of a daemon that still runs, and an
// updater, are never touched.
TEST_F(UpdateLockTest, EndsAPredecessorsHolderButNoUpdater)
{
    // Holders orphaned below come back to this process, to be collected.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    // A daemon that took the lock and still runs (as under a service
    // manager that passed the same socket on to a second one).
    bool took_it = false;
    pid_t daemon = start_reporting_child(
        [] {
            return acquire_swupdate_lock() == LOCK_HELD;
        },
        &took_it);
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(took_it);
    pid_t holder = parse_pid_text(read_file(owner_path).c_str());
    ASSERT_TRUE(process_runs(holder));
    ASSERT_EQ(read_file("/proc/" + std::to_string(holder) + "/comm"), "swupdate\n");
    end_predecessor_holder();
    EXPECT_TRUE(process_runs(holder));
    EXPECT_EQ(read_file(owner_path), pid_line(holder) + std::string(1, '\0'));

    // Once that daemon is killed, its holder lives on, orphaned.
    kill(daemon, SIGKILL);
    ASSERT_EQ(waitpid(daemon, nullptr, 0), daemon);
    ASSERT_TRUE(process_runs(holder));

    end_predecessor_holder();
    // It removed its own lock on SIGINT and ended.
    EXPECT_FALSE(path_exists(lock_dir));
    EXPECT_EQ(waitpid(holder, nullptr, __WALL), holder);

    // One of this executable that does not let go when interrupted is
    // killed after a while, and its lock removed.
    pid_t stubborn = fork();
    if (stubborn == 0) {
        signal(SIGINT, SIG_IGN);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        prctl(PR_SET_NAME, "swupdate");
        for (;;)
            pause();
    }
    ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(stubborn) + "/comm") == "swupdate\n"; }));
    write_file(owner_path, pid_line(stubborn));
    auto start = std::chrono::steady_clock::now();
    end_predecessor_holder();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(path_exists(lock_dir));
    EXPECT_GE(seconds, dmt_waits.predecessor_wait_ms / 1000.0);
    int stubborn_status = 0;
    ASSERT_EQ(waitpid(stubborn, &stubborn_status, 0), stubborn);
    EXPECT_TRUE(WIFSIGNALED(stubborn_status) && WTERMSIG(stubborn_status) == SIGKILL);

    // An updater, another executable named "swupdate", keeps its lock.
    temp_dir bin;
    const std::string updater_exe = bin.path() + "/swupdate";
    std::filesystem::copy_file("/bin/sleep", updater_exe);
    chmod(updater_exe.c_str(), 0755);
    pid_t updater = fork();
    if (updater == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl(updater_exe.c_str(), "swupdate", "60", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(updater) + "/comm") == "swupdate\n"; }));
    write_file(owner_path, pid_line(updater));
    end_predecessor_holder();
    EXPECT_TRUE(process_runs(updater));
    EXPECT_EQ(read_file(owner_path), pid_line(updater));
    kill(updater, SIGKILL);
    waitpid(updater, nullptr, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A holder that has not reported when the daemon's wait ends is killed and
// collected; a lock it took goes with it, one it did not take stays.

// Still waiting for the owner file of a planted lock when the wait ends:
// killed there, and the planted lock, which it never took, stays.
TEST_F(UpdateLockTest, LateHolderWaitingForAnOwnerFileIsKilled)
{
    dmt_waits.report_wait_ms = 200;
    dmt_waits.owner_file_wait_ms = 60000;
    make_dirs(lock_dir);
    attempt waiting = acquire();
    EXPECT_EQ(waiting.outcome, LOCK_FAILED);
    EXPECT_EQ(waiting.out, "waiting child is timed out or failed.\n");
    EXPECT_TRUE(path_exists(lock_dir));
    EXPECT_FALSE(path_exists(owner_path));
    expect_no_holder();
    // Nothing is left over: the next attempt starts a holder of its own.
    attempt next = acquire();
    EXPECT_EQ(next.outcome, LOCK_FAILED);
    EXPECT_EQ(next.out, "waiting child is timed out or failed.\n");
    expect_no_holder();
}

// What a child that ran one attempt with a holder stalled after taking the
// lock saw; see HolderThatTookTheLockButIsLateIsKilledAndItsLockMoved.
struct stalled_attempt {
    bool filter = false;  // the stall could be set up
    int outcome = -1;
    bool held_while_stalled = false;  // the stalled holder owned the lock
    bool gone_after = false;          // no lock and no holder afterwards
    std::string out;
};

// Took the lock but is stopped before its report (here: its descriptor
// table's unsharing never returns, a call it makes only once it holds the
// lock): killed, collected, and its lock moved away and removed.
TEST_F(UpdateLockTest, HolderThatTookTheLockButIsLateIsKilledAndItsLockMoved)
{
    // In a child: the stall stays with the process that set it up.
    int result_pipe[2];
    ASSERT_EQ(pipe(result_pipe), 0);
    pid_t child = fork();
    if (child == 0) {
        close(result_pipe[0]);
        stalled_attempt seen;
        int listener = stall_system_call(SYS_unshare);
        seen.filter = listener >= 0;
        if (seen.filter) {
            // The stalled call's task, which the watcher learns from the
            // kernel's notification, names the lock's owner while it waits.
            std::thread watcher([&] {
                seccomp_notif notification;
                memset(&notification, 0, sizeof(notification));
                if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) == 0)
                    seen.held_while_stalled =
                        read_file(owner_path) == pid_line(static_cast<pid_t>(notification.pid)) + '\0' &&
                        is_swupdate_process(std::to_string(notification.pid).c_str());
            });
            dmt_waits.report_wait_ms = 2000;
            attempt a = acquire();
            watcher.join();
            seen.outcome = a.outcome;
            seen.out = a.out;
            seen.gone_after = !path_exists(lock_dir) && lock_holder_pid() == 0 && moved_stale_locks().empty();
        }
        std::string line = std::to_string(seen.filter) + " " + std::to_string(seen.outcome) + " " +
                           std::to_string(seen.held_while_stalled) + " " +
                           std::to_string(seen.gone_after) + " " + seen.out;
        ssize_t written = write(result_pipe[1], line.data(), line.size());
        _exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    close(result_pipe[1]);
    std::string line = read_all(result_pipe[0]);
    close(result_pipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
    if (line.rfind("0 ", 0) == 0)
        GTEST_SKIP() << "the kernel cannot stall a system call (before Linux 5.0)";
    // filter, outcome, held while stalled, gone after, output.
    EXPECT_EQ(line, "1 " + std::to_string(LOCK_FAILED) + " 1 1 waiting child is timed out or failed.\n");
    EXPECT_FALSE(path_exists(lock_dir));
}

// The stop sequence never acts on a failed attempt: it reports the failure
// once and tries again after a pause, for as long as it takes.
TEST_F(UpdateLockTest, FailedAttemptsAreReportedOnceAndRetried)
{
    make_dirs(lock_dir);  // no owner file, which each holder waits for
    const std::string log = sandbox_root() + "/take.log";
    pid_t pid = fork();
    if (pid == 0) {
        // Its own process group, so that its holders end with it; its
        // output line by line into the log, as the daemon's.
        setpgid(0, 0);
        if (freopen(log.c_str(), "w", stdout) == nullptr)
            _exit(2);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        dmt_waits.report_wait_ms = 100;
        dmt_waits.owner_file_wait_ms = 60000;
        acquire_lock_for_stop();
        _exit(0);  // never reached without the lock
    }
    const std::string failed = "waiting child is timed out or failed.\n";
    std::string out;
    bool ended = false;
    bool retried = wait_until([&] {
        out = read_file(log);
        ended = waitpid(pid, nullptr, WNOHANG) == pid;
        return count_of(out, failed) >= 3 || ended;
    });
    kill(-pid, SIGKILL);
    if (!ended)
        waitpid(pid, nullptr, 0);
    EXPECT_FALSE(ended) << "acquire_lock_for_stop returned without the lock";
    EXPECT_TRUE(retried);
    EXPECT_EQ(count_of(out, "fatal error; failed to acquire_swupdate_lock().\n"), 1u) << out;
    EXPECT_TRUE(path_exists(lock_dir));  // the planted lock, never taken
}

}  // namespace
