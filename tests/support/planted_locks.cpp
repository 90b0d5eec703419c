// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

#include "support/planted_locks.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dmt_settings.h"
#include "support/sandbox.h"

// Builds the states a test can find at the install lock's path, such as lock directories, flags,
// links, a FIFO and a huge tree, and checks what is left of them afterwards. A table pairs each
// state with the callback that makes it and the result expected. The fixture first starts the
// updaters and writes root's file whose ids and paths the callbacks use; plant_lock then runs one
// entry, as root or in a child with the stranger's ids. Once the lock code has run,
// expect_planted_lock_dealt_with compares the moved locks with the entry and reads root's file
// again.
static std::string lock_path(const std::string &name = "")
{
    return name.empty() ? std::string(DMT_LOCK_DIR) : std::string(DMT_LOCK_DIR) + "/" + name;
}

static std::string owner_path()
{
    return DMT_LOCK_PID_PATH;
}

static std::string pid_line(pid_t pid)
{
    return std::to_string(pid) + "\n";
}

// A lock directory of the stranger's, with an owner file naming owner.
static bool make_lock_naming(pid_t owner)
{
    // The directory must come first, and make_dir_as_is fails on an existing one, so anything left
    // at the lock path makes the planting fail instead of mixing with it.
    return make_dir_as_is(lock_path()) && make_file_as_is(owner_path(), pid_line(owner));
}

// The table is built on the first call and shared afterwards. Callbacks report by return value
// because many run in a forked child, where a failed gtest assertion would not reach the test
// process. After the name and the callback, an entry gives: planted as root, what root leaves
// first, how many moved locks must remain, a path kept in the moved one, and whether the stranger
// is at its process limit.
const std::vector<planted_lock> &planted_locks()
{
    static const std::vector<planted_lock> table = {
        // A stranger's locks and flags count for nothing.
        {"EmptyLockDirectory", [](const planting &) { return make_dir_as_is(lock_path()); }},
        {"LockNamingTheStrangersUpdaterWhichSaysItWaits",
         [](const planting &p) {
             return make_lock_naming(p.live_updater) && make_file_as_is(DMT_SWUPDATE_WAITING_PATH);
         },
         false, nullptr, 1, DMT_LOCK_PID_NAME},
        {"LockNamingADeadProcessAndARebootingFlag",
         [](const planting &p) { return make_lock_naming(p.dead) && make_file_as_is(DMT_SWUPDATE_REBOOTING_PATH); },
         false, nullptr, 1, DMT_LOCK_PID_NAME},
        {"LinkAtTheLockPathToADirectoryNamingTheUpdater",
         [](const planting &p) {
             std::string decoy = LOCK_PARENT + "/decoy";
             // The link is made last, so the lock path appears only once the directory behind it
             // is complete.
             return make_dir_as_is(decoy) && make_file_as_is(decoy + "/" DMT_LOCK_PID_NAME, pid_line(p.live_updater)) &&
                    symlink(decoy.c_str(), DMT_LOCK_DIR) == 0;
         }},
        {"LinkAsRebootingFlagToAFileOfRoots",
         [](const planting &p) {
             return make_lock_naming(p.dead) && symlink(p.roots_file.c_str(), DMT_SWUPDATE_REBOOTING_PATH) == 0;
         },
         false, nullptr, 1, DMT_LOCK_PID_NAME},
        // Beside an abandoned lock of root's (which goes), so that the gate
        // looks at the flag.
        {"RebootingFlagBesideAnAbandonedLockOfRoots",
         [](const planting &) { return make_file_as_is(DMT_SWUPDATE_REBOOTING_PATH); }, false,
         [](const planting &p) { write_file(owner_path(), pid_line(p.dead)); }, 0},
        {"LinkToAFileOfRootsAsRebootingFlagBesideAnAbandonedLockOfRoots",
         [](const planting &p) { return symlink(p.roots_file.c_str(), DMT_SWUPDATE_REBOOTING_PATH) == 0; }, false,
         [](const planting &p) { write_file(owner_path(), pid_line(p.dead)); }, 0},
        // Where the kernel lets anyone link others' files, a stranger could
        // give a file of root's the flag's name; root plants it here.
        {"SecondNameOfAFileOfRootsAsRebootingFlagBesideAnAbandonedLockOfRoots",
         [](const planting &p) { return link(p.roots_file.c_str(), DMT_SWUPDATE_REBOOTING_PATH) == 0; }, true,
         [](const planting &p) { write_file(owner_path(), pid_line(p.dead)); }, 0},
        // Stale trees of the stranger's that its own rights could not
        // remove, or that are large: moved aside whole.
        {"ModeZeroDirectoryHoldingAFile",
         [](const planting &) {
             // Mode 0 has to come last: without search permission on the directory the stranger
             // could no longer create the file in it.
             return make_dir_as_is(lock_path()) && make_file_as_is(owner_path()) && chmod(DMT_LOCK_DIR, 0) == 0;
         },
         false, nullptr, 1, DMT_LOCK_PID_NAME},
        {"ModeZeroSubdirectory",
         [](const planting &) {
             return make_dir_as_is(lock_path()) && make_dir_as_is(lock_path("sub")) &&
                    make_file_as_is(lock_path("sub/file")) && chmod(lock_path("sub").c_str(), 0) == 0;
         },
         false, nullptr, 1, "sub/file"},
        {"LockOfTheStrangerAtItsProcessLimit", [](const planting &) { return make_dir_as_is(lock_path()); }, false,
         nullptr, 1, ".", true},
        {"TreeOf100000Entries",
         [](const planting &) {
             if (!make_dir_as_is(lock_path()))
                 return false;
             for (int d = 0; d < 100; ++d) {
                 std::string dir = lock_path(std::to_string(d));
                 if (!make_dir_as_is(dir))
                     return false;
                 // Each of the 100 directories counts itself and 999 files, 100 * (1 + 999) =
                 // 100000 entries below the lock directory. The last file made is 99/998, the one
                 // the entry expects to find again.
                 for (int f = 0; f < 999; ++f) {
                     if (!make_file_as_is(dir + "/" + std::to_string(f)))
                         return false;
                 }
             }
             return true;
         },
         false, nullptr, 1, "99/998"},
        // Nothing beyond the tree's links is touched.
        {"LinksToADirectoryAndAFileOfRoots",
         [](const planting &p) {
             // A removal that followed dir-link would delete root's file behind it, which the
             // check after the test reads again.
             return make_dir_as_is(lock_path()) && symlink(p.roots_dir.c_str(), lock_path("dir-link").c_str()) == 0 &&
                    symlink(p.roots_file.c_str(), lock_path("file-link").c_str()) == 0;
         },
         false, nullptr, 1, "dir-link"},
        // Root's lock directory with something other than a regular owner
        // file in it is no abandoned lock: moved aside and left, without
        // hanging on a FIFO or following a link to a file naming an updater.
        {"RootsLockWhoseOwnerFileLinksToAFileNamingALiveUpdater",
         [](const planting &p) {
             return make_dir_as_is(lock_path()) && symlink(p.roots_file.c_str(), DMT_LOCK_PID_PATH) == 0;
         },
         true, nullptr, 1, DMT_LOCK_PID_NAME},
        {"RootsLockWhoseOwnerFileIsAFifo",
         [](const planting &) { return make_dir_as_is(lock_path()) && mkfifo(DMT_LOCK_PID_PATH, 0644) == 0; }, true,
         nullptr, 1, DMT_LOCK_PID_NAME},
    };
    return table;
}

std::string name_of_planted_lock(const planted_lock &kind)
{
    return kind.name;
}

// Either reason needs a process with the stranger's ids: planting as that user, or filling up its
// process limit.
bool needs_stranger(const planted_lock &kind)
{
    return !kind.as_root || kind.at_process_limit;
}

planting_fixture::planting_fixture(bool with_stranger)
{
    if (with_stranger)
        strangers_updater = std::make_unique<fake_updater>("swupdate", STRANGER_UID);
    // Without a stranger this stays 0, so only entries for which needs_stranger is true may use
    // live_updater.
    with.live_updater = strangers_updater ? strangers_updater->pid : 0;
    with.live_roots_updater = roots_updater.pid;
    with.dead = dead_pid();
    with.roots_dir = LOCK_PARENT + "/roots";
    with.roots_file = with.roots_dir + "/file";
    // Root's file names a live updater, so code that followed a planted link to it would read a
    // valid owner. Its known content also shows later whether it was touched.
    write_file(with.roots_file, pid_line(roots_updater.pid));
}

// A failed ASSERT only returns from this function, so callers have to check for a fatal failure
// themselves. crowd is used only for entries at the process limit and has to outlive the lock
// attempt, since its destructor ends the processes.
void plant_lock(const planted_lock &kind, const planting &with, stranger_at_process_limit *crowd)
{
    // Root's part goes first: write_file creates the lock directory along with the owner file, so
    // the directory is root's before the stranger adds its flag.
    if (kind.left_by_root) {
        ASSERT_NO_FATAL_FAILURE(kind.left_by_root(with));
    }
    if (kind.as_root) {
        ASSERT_TRUE(kind.plant(with));
    } else {
        ASSERT_TRUE(as_user(STRANGER_UID, [&] { return kind.plant(with); }));
    }
    if (kind.at_process_limit) {
        ASSERT_TRUE(crowd->start());
    }
}

void expect_planted_lock_dealt_with(const planted_lock &kind, const planting &with,
                                    std::vector<std::string> *moved_names)
{
    std::vector<std::string> moved = moved_stale_locks();
    EXPECT_EQ(moved.size(), kind.moved_left);
    // EXPECT_EQ does not stop the function, so moved[0] needs its own guard against an empty list.
    if (!moved.empty() && kind.moved_left > 0) {
        struct stat st;
        // lstat looks at the entry itself, so a kept link such as dir-link counts even though it
        // points elsewhere; a kept "." stands for the moved directory.
        EXPECT_EQ(lstat((LOCK_PARENT + "/" + moved[0] + "/" + kind.kept).c_str(), &st), 0) << kind.kept;
    }
    EXPECT_EQ(read_file(with.roots_file), pid_line(with.live_roots_updater));
    if (moved_names)
        *moved_names = moved;
}

// Fills the stranger's process limit from a child that leads the crowd, and returns true only when
// that child reports that a further fork was refused.
bool stranger_at_process_limit::start()
{
    bool at_limit = false;
    pid = start_reporting_child(
        [] {
            // The group is made before any fork so that every child inherits it and the destructor
            // can kill them all with one signal.
            setpgid(0, 0);
            rlimit limit = {64, 64};
            // The user changes first because the kernel does not hold root to RLIMIT_NPROC. The
            // limit counts all processes of the user, so the leader can add at most 63 children,
            // fewer when the stranger already runs others such as its updater.
            if (!become_user(STRANGER_UID) || setrlimit(RLIMIT_NPROC, &limit) != 0)
                return false;
            pid_t leader = getpid();
            for (;;) {
                pid_t child = fork();
                if (child < 0)
                    break;
                if (child == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    // The leader may have died before prctl took effect, and then no death signal
                    // would come; a changed parent id reveals that.
                    if (getppid() != leader)
                        _exit(0);
                    for (;;)
                        pause();
                }
            }
            // The limit is reached: not one more process of the stranger's.
            return errno == EAGAIN;
        },
        &at_limit);
    return pid > 0 && at_limit;
}

stranger_at_process_limit::~stranger_at_process_limit()
{
    // The negative id signals the whole group; the second kill reaches the leader even if it has
    // no group of its own. Only the leader is a child of this process, so only it is waited for.
    if (pid > 0) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}
