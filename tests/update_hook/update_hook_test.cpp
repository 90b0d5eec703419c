// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// dmt-update-lock, the updater's side of the install lock, run as the
// updater's hooks run it (the sandbox variant): the keeper that holds the
// lock for as long as the installation, the ends that release it or leave it
// to the daemon as stale, the wait for a live updater or the daemon, what a
// stranger plants, the flags, the command lines it refuses, and the
// daemon's stop waiting for an installation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/planted_locks.h"
#include "support/sandbox.h"
#include "update_lock/lock_checks.h"
#include "dmt_settings.h"

namespace {

const std::string lock_dir = DMT_LOCK_DIR;
const std::string waiting_flag = DMT_SWUPDATE_WAITING_PATH;
const std::string rebooting_flag = DMT_SWUPDATE_REBOOTING_PATH;

run_result run_lock(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"dmt-update-lock"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_captured(DMT_TEST_UPDATE_LOCK, argv);
}

std::string process_name(pid_t pid)
{
    std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

bool is_owned_by_live_updater()
{
    char owner[OWNER_ID_SIZE];
    return read_lock_owner(owner, sizeof(owner)) > 0 && is_live_updater(owner);
}

class UpdateLockCommand : public ::testing::Test {
protected:
    // The installation's process that the lock is taken for.
    fake_updater installer{"installer"};

    void SetUp() override { reset_sandbox(); }

    void TearDown() override
    {
        // A keeper left running by a failed case is not left to the next.
        pid_t owner = lock_owner();
        if (owner > 0 && process_name(owner) == "swupdate" && process_runs(owner))
            kill(owner, SIGKILL);
    }

    // Acquires the lock for the installer; the keeper's id.
    pid_t acquire_for_installer()
    {
        run_result r = run_lock({"acquire", "--anchor", std::to_string(installer.pid)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        pid_t keeper = lock_owner();
        EXPECT_GT(keeper, 0);
        return keeper;
    }
};

// The lock is held by a keeper that is no child of the hook, has no
// descriptor of it, is named as the updater and counts as a live updater
// for the daemon; the release removes the lock and ends the keeper, and a
// second release does nothing.
TEST_F(UpdateLockCommand, KeeperHoldsTheLockUntilTheRelease)
{
    pid_t keeper = acquire_for_installer();
    ASSERT_GT(keeper, 0);
    EXPECT_EQ(process_name(keeper), "swupdate");
    EXPECT_TRUE(is_owned_by_live_updater());
    EXPECT_EQ(getsid(keeper), keeper);
    std::map<int, std::string> fds = descriptors_of(keeper);
    for (int fd = 0; fd < 3; ++fd) {
        EXPECT_EQ(fds[fd], "/dev/null") << fd;
    }
    for (const auto &[fd, target] : fds) {
        if (fd > 2) {
            EXPECT_EQ(target, lock_dir) << fd;
        }
    }
    struct stat st;
    ASSERT_EQ(stat(DMT_LOCK_PID_PATH, &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(read_file(DMT_LOCK_PID_PATH), std::to_string(keeper) + "\n" + std::string(1, '\0'));

    run_result r = run_lock({"release", "--verbose"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dmt-update-lock: install lock of process " + std::to_string(keeper) + " released.\n");
    EXPECT_FALSE(path_exists(lock_dir));
    EXPECT_FALSE(process_runs(keeper));

    r = run_lock({"release", "--verbose"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dmt-update-lock: no install lock of this command is held.\n");
}

// How a keeper ends, and whether it leaves its lock: only a release always
// removes it; with the rebooting flag set, any other end leaves it with a
// dead owner (so the daemon drops stops while the device reboots); SIGKILL
// always leaves it, stale.
struct keeper_end {
    const char *name;
    bool rebooting;
    enum { RELEASE, ANCHOR_ENDS, SIGNAL } how;
    int signal_number;
    bool lock_stays;
};

const keeper_end keeper_ends[] = {
    {"Release", false, keeper_end::RELEASE, 0, false},
    {"ReleaseWhileRebooting", true, keeper_end::RELEASE, 0, false},
    {"AnchorEnds", false, keeper_end::ANCHOR_ENDS, 0, false},
    {"AnchorEndsWhileRebooting", true, keeper_end::ANCHOR_ENDS, 0, true},
    {"Sigterm", false, keeper_end::SIGNAL, SIGTERM, false},
    {"SigtermWhileRebooting", true, keeper_end::SIGNAL, SIGTERM, true},
    {"Sighup", false, keeper_end::SIGNAL, SIGHUP, false},
    {"Sigkill", false, keeper_end::SIGNAL, SIGKILL, true},
};

class KeeperEnd : public UpdateLockCommand, public ::testing::WithParamInterface<keeper_end> {};

TEST_P(KeeperEnd, RemovesTheLockOrLeavesItWithADeadOwner)
{
    const keeper_end &c = GetParam();
    pid_t keeper = acquire_for_installer();
    ASSERT_GT(keeper, 0);
    if (c.rebooting) {
        ASSERT_EQ(run_lock({"set", "rebooting"}).status, 0);
    }
    switch (c.how) {
    case keeper_end::RELEASE:
        EXPECT_EQ(run_lock({"release"}).status, 0);
        break;
    case keeper_end::ANCHOR_ENDS:
        installer.end();
        break;
    case keeper_end::SIGNAL:
        kill(keeper, c.signal_number);
        break;
    }
    EXPECT_TRUE(wait_until([&] { return !process_runs(keeper); }));
    EXPECT_EQ(path_exists(lock_dir), c.lock_stays);
    if (c.lock_stays) {
        EXPECT_EQ(lock_owner(), keeper);
    }
    // Dead, the owner is no live updater: the daemon's rules take the lock
    // as stale.
    EXPECT_FALSE(is_owned_by_live_updater());
    if (c.rebooting) {
        EXPECT_EQ(run_lock({"clear", "rebooting"}).status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, KeeperEnd, ::testing::ValuesIn(keeper_ends),
                         [](const ::testing::TestParamInfo<keeper_end> &info) { return info.param.name; });

// A live updater holds the lock: the command waits up to its bound and
// fails with one line, touching nothing; a lock whose owner ends during the
// wait is taken.
TEST_F(UpdateLockCommand, WaitsForALiveUpdaterThenGivesUp)
{
    fake_updater updater("swupdate");
    make_dirs(lock_dir);
    write_file(DMT_LOCK_PID_PATH, std::to_string(updater.pid) + "\n");
    run_result r = run_lock({"acquire", "--anchor", std::to_string(installer.pid), "--wait", "1", "--verbose"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dmt-update-lock: the install lock is still held by a live updater after 1 seconds.\n");
    EXPECT_EQ(lock_owner(), updater.pid);

    std::thread ender([&] { updater.end(); });
    r = run_lock({"acquire", "--anchor", std::to_string(installer.pid), "--wait", "60", "--verbose"});
    ender.join();
    EXPECT_EQ(r.status, 0) << r.err;
    pid_t keeper = lock_owner();
    EXPECT_NE(keeper, updater.pid);
    EXPECT_EQ(r.out, "dmt-update-lock: install lock held by process " + std::to_string(keeper) + ".\n");
    EXPECT_EQ(run_lock({"release"}).status, 0);
}

// An owner that has ended but was not collected yet (a zombie: init may
// take its time) is no live updater: its lock is stale.
TEST_F(UpdateLockCommand, AnOwnerThatHasEndedIsNoLiveUpdater)
{
    pid_t zombie = fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) {
        prctl(PR_SET_NAME, "swupdate", 0, 0, 0);
        _exit(0);
    }
    ASSERT_TRUE(wait_until([&] { return !process_runs(zombie); }));
    ASSERT_EQ(process_name(zombie), "swupdate");
    make_dirs(lock_dir);
    write_file(DMT_LOCK_PID_PATH, std::to_string(zombie) + "\n");
    EXPECT_FALSE(is_owned_by_live_updater());
    pid_t keeper = acquire_for_installer();
    EXPECT_NE(keeper, zombie);
    EXPECT_EQ(run_lock({"release"}).status, 0);
    waitpid(zombie, nullptr, 0);
}

// The anchor: the nearest caller of the given name, or the process given;
// nothing is done without one.
TEST_F(UpdateLockCommand, TakesTheLockOnlyForAnInstallationThatRuns)
{
    // The test process is the command's parent.
    const std::string own_name = process_name(getpid());
    run_result r = run_lock({"acquire", "--updater", own_name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(lock_owner(), 0);
    EXPECT_EQ(run_lock({"release"}).status, 0);

    r = run_lock({"acquire", "--updater", "no-such-updater"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dmt-update-lock: no process named no-such-updater among the callers.\n");
    pid_t gone = dead_pid();
    r = run_lock({"acquire", "--anchor", std::to_string(gone)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dmt-update-lock: process " + std::to_string(gone) +
                         " does not run, or not as a trusted user.\n");
    EXPECT_FALSE(path_exists(lock_dir));
}

// A lock the daemon holds (the holder that a shutdown-mode stop keeps) is
// never taken: the installation is refused.
TEST_F(UpdateLockCommand, IsRefusedWhileTheDaemonHoldsTheLock)
{
    install_fake_tools();
    write_file(DMT_CONFIG_PATH, "MODE='SHUTDOWN'\n");
    daemon_under_test daemon;
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.stop_and_wait());
    pid_t holder = lock_owner();
    ASSERT_GT(holder, 0);
    run_result r = run_lock({"acquire", "--anchor", std::to_string(installer.pid), "--wait", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dmt-update-lock: the install lock is still held by a live updater after 1 seconds.\n");
    EXPECT_EQ(lock_owner(), holder);
    // The release is the updater's: the daemon's holder is not touched.
    EXPECT_EQ(run_lock({"release"}).status, 0);
    EXPECT_EQ(lock_owner(), holder);
    daemon.stop();
    end_leftover_holder();
}

// A stop that comes while an installation holds the lock waits at the gate
// and runs no tool until the release; then the daemon takes the lock and
// acts.
TEST_F(UpdateLockCommand, TheDaemonsStopWaitsForTheInstallation)
{
    install_fake_tools();
    write_file(DMT_CONFIG_PATH, SLEEP_CONFIG);
    daemon_under_test daemon;
    ASSERT_TRUE(daemon.start());
    pid_t keeper = acquire_for_installer();
    ASSERT_GT(keeper, 0);
    ASSERT_EQ(send_datagram("container_stop"), 0);
    ASSERT_TRUE(daemon.wait_pausing());
    EXPECT_EQ(recorded_calls(), std::vector<std::string>{});
    EXPECT_EQ(lock_owner(), keeper);

    EXPECT_EQ(run_lock({"release"}).status, 0);
    ASSERT_TRUE(daemon.wait_for_output("+ crateup app"));
    ASSERT_TRUE(daemon.wait_idle());
    EXPECT_EQ(count_of(daemon.output(), "+ tavo-sleep"), 1u);
    EXPECT_FALSE(path_exists(lock_dir));
    EXPECT_EQ(daemon.stop(), 0);
}

// Every kind of planted lock and stale tree (support/planted_locks.h):
// the command takes the lock as the daemon's holder would, removes only an
// abandoned lock of root's and leaves the rest where it was moved.
class PlantedForCommand : public UpdateLockCommand, public ::testing::WithParamInterface<planted_lock> {};

TEST_P(PlantedForCommand, IsMovedAsideOrClearedAndTheLockTaken)
{
    const planted_lock &kind = GetParam();
    if (needs_stranger(kind) && !can_act_as_other_users())
        GTEST_SKIP() << "acting as another user needs root";
    planting_fixture planted(needs_stranger(kind));
    stranger_at_process_limit crowd;
    ASSERT_NO_FATAL_FAILURE(plant_lock(kind, planted.with, &crowd));
    pid_t keeper = acquire_for_installer();
    EXPECT_EQ(process_name(keeper), "swupdate");
    expect_planted_lock_dealt_with(kind, planted.with);
    EXPECT_EQ(run_lock({"release"}).status, 0);
    EXPECT_FALSE(path_exists(lock_dir));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedForCommand, ::testing::ValuesIn(planted_locks()),
                         [](const ::testing::TestParamInfo<planted_lock> &info) {
                             return name_of_planted_lock(info.param);
                         });

// The flags: set makes a file of the caller's that the daemon counts, clear
// removes only the caller's; another user's file stays and makes both fail.
struct flag_case {
    const char *name;
    const char *verb;
    enum { NOTHING, OURS, STRANGERS_FILE, STRANGERS_LINK } before;
    int status;
    bool flag_counts_after;  // as the daemon reads it
};

const flag_case flag_cases[] = {
    {"SetMakesIt", "set", flag_case::NOTHING, 0, true},
    {"SetKeepsOurs", "set", flag_case::OURS, 0, true},
    {"SetRefusesAStrangersFile", "set", flag_case::STRANGERS_FILE, 1, false},
    {"SetRefusesAStrangersLink", "set", flag_case::STRANGERS_LINK, 1, false},
    {"ClearRemovesOurs", "clear", flag_case::OURS, 0, false},
    {"ClearWithoutFlag", "clear", flag_case::NOTHING, 0, false},
    {"ClearLeavesAStrangersFile", "clear", flag_case::STRANGERS_FILE, 1, false},
};

class Flag : public UpdateLockCommand,
             public ::testing::WithParamInterface<std::tuple<flag_case, const char *>> {};

TEST_P(Flag, IsSetAndClearedOnlyAsTheCallersFile)
{
    const flag_case &c = std::get<0>(GetParam());
    const std::string which = std::get<1>(GetParam());
    const std::string path = which == "waiting" ? waiting_flag : rebooting_flag;
    const bool stranger = c.before == flag_case::STRANGERS_FILE || c.before == flag_case::STRANGERS_LINK;
    if (stranger && !can_act_as_other_users())
        GTEST_SKIP() << "acting as another user needs root";
    make_dirs(LOCK_PARENT);
    chmod(LOCK_PARENT.c_str(), 01777);
    const std::string target = LOCK_PARENT + "/roots-file";
    write_file(target, "");
    if (c.before == flag_case::OURS)
        write_file(path, "");
    if (c.before == flag_case::STRANGERS_FILE) {
        ASSERT_TRUE(as_user(STRANGER_UID, [&] { return make_file_as_is(path); }));
    }
    if (c.before == flag_case::STRANGERS_LINK) {
        ASSERT_TRUE(as_user(STRANGER_UID, [&] { return symlink(target.c_str(), path.c_str()) == 0; }));
    }

    run_result r = run_lock({c.verb, which});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.status == 0) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.err, "dmt-update-lock: " + path + " belongs to another user; it is left in place.\n");
    }
    EXPECT_EQ(is_updater_flag_set(path.c_str()), c.flag_counts_after);
    struct stat st;
    if (stranger) {
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << "a stranger's file is left in place";
    }
    EXPECT_TRUE(path_exists(target));
}

INSTANTIATE_TEST_SUITE_P(Cases, Flag,
                         ::testing::Combine(::testing::ValuesIn(flag_cases), ::testing::Values("waiting", "rebooting")),
                         [](const ::testing::TestParamInfo<std::tuple<flag_case, const char *>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

// Command lines it does not take: the usage line and status 2, nothing done.
TEST_F(UpdateLockCommand, RefusesCommandLinesItDoesNotTake)
{
    const std::string pid = std::to_string(installer.pid);
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"take"},
        {"acquire"},
        {"acquire", "--updater", "swupdate", "--anchor", pid},
        {"acquire", "--anchor", pid, "--wait"},
        {"acquire", "--anchor", pid, "--wait", "-1"},
        {"acquire", "--anchor", pid, "--wait", "604801"},
        {"acquire", "--anchor", "12x"},
        {"acquire", "--anchor", "0"},
        {"acquire", "--updater", "a/b"},
        {"acquire", "--updater", "a-name-of-16-chr"},
        {"acquire", "--anchor", pid, "--quiet"},
        {"release", "now"},
        {"set"},
        {"set", "done"},
        {"clear", "waiting", "rebooting"},
    };
    for (const std::vector<std::string> &args : refused) {
        run_result r = run_lock(args);
        std::string shown;
        for (const std::string &a : args)
            shown += " " + a;
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << shown;
        EXPECT_EQ(r.err.rfind("dmt-update-lock: usage: dmt-update-lock acquire ", 0), 0u) << shown;
    }
    EXPECT_FALSE(path_exists(lock_dir));
    EXPECT_FALSE(path_exists(waiting_flag));
}

}  // namespace
