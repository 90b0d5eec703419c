// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Faults injected around the real executable of the sandbox variant: power
// tools that fail, are missing or print garbage, a missing container start
// tool, a configuration file that turns into garbage, a directory or nothing,
// an unwritable /tmp, an updater that ends while the daemon waits for it, a
// flood of notifications, senders of another user id, a daemon killed in the
// middle of a sleep, and memory over many reloads.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "support/sandbox.h"
#include "update_lock/lock_holder.h"

namespace {

// Drops the lines that the shell prints about a command it cannot find
// ("sh: 1: <path>: not found"); their wording belongs to /bin/sh.
std::string without_shell_lines(const std::string &text, size_t *dropped = nullptr)
{
    return without_lines(
        text,
        [](const std::string &line) { return line.rfind("sh: ", 0) == 0 && line.find("not found") != std::string::npos; },
        dropped);
}

// True when every line appears in text as a whole line's end, in order.
// Used where a tool's garbage without a newline runs into the next line.
testing::AssertionResult has_in_order(const std::string &text, const lines &expected)
{
    size_t pos = 0;
    for (const std::string &line : expected) {
        size_t found = text.find(line + "\n", pos);
        if (found == std::string::npos)
            return testing::AssertionFailure() << "missing, or out of order: \"" << line << "\"";
        pos = found + line.size() + 1;
    }
    return testing::AssertionSuccess();
}

class Faults : public ::testing::Test {
protected:
    daemon_under_test daemon;

    void SetUp() override
    {
        reset_sandbox();
        install_fake_tools();
    }

    void TearDown() override
    {
        daemon.stop();
        end_leftover_holder();
    }

    void configure(const std::string &text) { write_file(DMT_CONFIG_PATH, text); }

    void stop_and_wait() { ASSERT_TRUE(daemon.stop_and_wait()); }

    // Sends "quit", waits for the end and returns all the output.
    std::string quit()
    {
        EXPECT_EQ(daemon.stop(), 0);
        return daemon.output();
    }
};

// The power tools.

enum tool_fault { FAILS, MISSING, GARBAGE };

// Makes the tool at path fail, vanish or print garbage:
// control bytes, a zero byte and 100000 bytes without a newline on standard
// output, and bytes that are no text on standard error, exiting with 0.
void inject(const std::string &path, tool_fault fault)
{
    std::string name = path.substr(path.rfind('/') + 1);
    switch (fault) {
    case FAILS:
        set_tool_status(name + "*", 1);
        break;
    case MISSING:
        remove_tree(path);
        break;
    case GARBAGE:
        write_file(tool_hook_path(), "case \"$line\" in " + name +
                                         "*) printf '\\000\\001\\377\\033[2J'; head -c 100000 /dev/zero | tr "
                                         "'\\000' x; printf '\\376\\001' >&2;; esac\n");
        break;
    }
}

struct tool_case {
    const char *tool;
    tool_fault fault;
    const char *config;
    lines faulty;  // what the daemon and the stand-ins print for the notification
    bool lock_kept;
};

TEST_F(Faults, PowerToolFailingMissingOrPrintingGarbage)
{
    const char *SHUTDOWN_CONFIG = "MODE='SHUTDOWN'\nWAKEUP='RTC:600'\n";
    const lines SHUTDOWN_SEQUENCE = {"the container is stopped.", "+ tavo-alarm-poweroff +600"};
    const tool_case cases[] = {
        // Every wake-trigger call fails: the disables are reported and passed
        // over, the first enable ends the set-up, the suspend is skipped, the
        // container is still restarted and the lock released.
        {DMT_WAKE_TRIGGER_TOOL, FAILS, SLEEP_CONFIG,
         {"the container is stopped.", "+ tavo-set-wake-trigger all disabled", WAKE_TOOL + " failed for all.",
          "+ tavo-set-wake-trigger sw1 disabled", WAKE_TOOL + " failed for sw1.",
          "+ tavo-set-wake-trigger rtc enabled +600", WAKE_TOOL + " failed for rtc.",
          "failed to power_enable_wakeup_causes().", "+ crateup app"},
         false},
        {DMT_WAKE_TRIGGER_TOOL, MISSING, SLEEP_CONFIG,
         {"the container is stopped.", WAKE_TOOL + " failed for all.", WAKE_TOOL + " failed for sw1.", WAKE_TOOL + " failed for rtc.",
          "failed to power_enable_wakeup_causes().", "+ crateup app"},
         false},
        {DMT_WAKE_TRIGGER_TOOL, GARBAGE, SLEEP_CONFIG, SLEEP_SEQUENCE, false},
        // A failing suspend is reported instead of the resume.
        {DMT_SLEEP_TOOL, FAILS, SLEEP_CONFIG,
         concat({SLEEP_START,
                 {"+ tavo-set-wake-trigger rtc enabled +600", "+ tavo-set-wake-trigger sw1 enabled", "+ tavo-sleep",
                  "failed to power_suspend().", "+ crateup app"}}),
         false},
        {DMT_SLEEP_TOOL, MISSING, SLEEP_CONFIG,
         concat({SLEEP_START,
                 {"+ tavo-set-wake-trigger rtc enabled +600", "+ tavo-set-wake-trigger sw1 enabled",
                  "failed to power_suspend().", "+ crateup app"}}),
         false},
        {DMT_SLEEP_TOOL, GARBAGE, SLEEP_CONFIG, SLEEP_SEQUENCE, false},
        // A failing power-off leaves the device running: it is reported and
        // the lock released, so that updates can go on. One that worked
        // keeps the lock, as after any shutdown, and the next notification
        // goes on under it.
        {DMT_ALARM_POWEROFF_TOOL, FAILS, SHUTDOWN_CONFIG,
         concat({SHUTDOWN_SEQUENCE, {"failed to power_shutdown()."}}), false},
        {DMT_ALARM_POWEROFF_TOOL, MISSING, SHUTDOWN_CONFIG,
         {"the container is stopped.", "failed to power_shutdown()."}, false},
        {DMT_ALARM_POWEROFF_TOOL, GARBAGE, SHUTDOWN_CONFIG, SHUTDOWN_SEQUENCE, true},
    };
    for (const tool_case &c : cases) {
        const char *fault_names[] = {"fails", "missing", "garbage"};
        SCOPED_TRACE(std::string(c.tool) + " " + fault_names[c.fault]);
        reset_sandbox();
        install_fake_tools();
        configure(c.config);
        ASSERT_TRUE(daemon.start());
        inject(c.tool, c.fault);
        stop_and_wait();
        EXPECT_EQ(path_exists(DMT_LOCK_DIR), c.lock_kept);
        // The tool works again: the same daemon carries out the next one.
        install_fake_tools();
        clear_tool_controls();
        stop_and_wait();
        std::string out = quit();
        bool shutdown = c.tool == std::string(DMT_ALARM_POWEROFF_TOOL);
        const lines &healthy = shutdown ? SHUTDOWN_SEQUENCE : SLEEP_SEQUENCE;
        lines expected = concat({c.faulty, healthy, {"quit the service..."}});
        if (c.fault == GARBAGE) {
            EXPECT_TRUE(has_in_order(out, expected)) << out.substr(0, 2000);
            EXPECT_NE(out.find(std::string(100000, 'x')), std::string::npos);
        } else {
            size_t shell_lines = 0;
            EXPECT_EQ(without_shell_lines(out, &shell_lines), join(expected));
            // The shell said why: the tool is not there (exit status 127).
            EXPECT_EQ(shell_lines > 0, c.fault == MISSING);
        }
        EXPECT_EQ(path_exists(DMT_LOCK_DIR), shutdown);
        end_leftover_holder();
        EXPECT_FALSE(path_exists(DMT_LOCK_DIR));
    }
}

struct start_tool_case {
    const char *name;
    std::function<void()> break_tool;
};

TEST_F(Faults, ContainerStartToolThatCannotRunIsReported)
{
    const std::string tool = DMT_CONTAINER_START_TOOL;
    const start_tool_case cases[] = {
        {"missing", [&] { remove_tree(tool); }},
        {"not executable", [&] { chmod(tool.c_str(), 0644); }},
        {"a directory", [&] {
             remove_tree(tool);
             make_dirs(tool);
         }},
    };
    for (const start_tool_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_sandbox();
        install_fake_tools();
        configure(SLEEP_CONFIG);
        ASSERT_TRUE(daemon.start());
        c.break_tool();
        stop_and_wait();
        remove_tree(tool);
        install_fake_tools();
        stop_and_wait();
        std::string out = quit();
        lines faulty(SLEEP_SEQUENCE.begin(), SLEEP_SEQUENCE.end() - 1);
        faulty.push_back("failed to start_container().");
        EXPECT_EQ(out, join(concat({faulty, SLEEP_SEQUENCE, {"quit the service..."}})));
        EXPECT_FALSE(path_exists(DMT_LOCK_DIR));
    }
}

// The configuration file.

TEST_F(Faults, ConfigurationTurningIntoGarbageADirectoryOrNothing)
{
    configure(SLEEP_CONFIG);
    ASSERT_TRUE(daemon.start());
    stop_and_wait();
    // A binary file with a half-written last line: it loads, names no mode,
    // so the notification is only reported.
    const char binary[] = "\x7f" "ELF\x02\x01\x01\0\0\0\n\xff\xfe\x01[\n";
    configure(std::string(binary, sizeof(binary) - 1) + std::string(2000, '\0') + "\nMODE='SLE");
    stop_and_wait();
    remove_tree(DMT_CONFIG_PATH);
    make_dirs(DMT_CONFIG_PATH);
    stop_and_wait();
    // A FIFO is not waited on.
    remove_tree(DMT_CONFIG_PATH);
    ASSERT_EQ(mkfifo(DMT_CONFIG_PATH, 0644), 0);
    stop_and_wait();
    remove_tree(DMT_CONFIG_PATH);
    stop_and_wait();
    configure(SLEEP_CONFIG);
    stop_and_wait();
    std::string out = quit();
    EXPECT_EQ(out, join(concat({SLEEP_SEQUENCE,
                                {"the container is stopped.", "unkown mode: 'SLE"},
                                {"the container is stopped."},
                                {"the container is stopped."},
                                {"the container is stopped."},
                                SLEEP_SEQUENCE,
                                {"quit the service..."}})));
    EXPECT_EQ(recorded_calls().size(), 2 * 6u);
    EXPECT_FALSE(path_exists(DMT_LOCK_DIR));
}

// A /tmp where the install lock cannot be created, or a stale lock cannot
// be moved away.

const std::string CREATE_FAILED = "Could not create install lock.";

struct unwritable_case {
    const char *name;
    bool stale_lock;  // a stale lock of root's is there from the start
    // Runs in the daemon's process before it starts, when given (a mount
    // namespace of its own); false when this way of breaking /tmp is not
    // available here.
    std::function<bool()> prepare_daemon;
    std::function<void(pid_t daemon)> break_tmp;
    std::function<void(pid_t daemon)> mend_tmp;
};

// Remounts the daemon's view of /tmp read-only or read-write again, from a
// child that enters the daemon's mount namespace.
void remount_tmp(pid_t daemon, bool read_only)
{
    unsigned long flags = MS_REMOUNT | MS_BIND | (read_only ? MS_RDONLY : 0);
    ASSERT_TRUE(in_mounts_of(daemon, [&] { return mount(nullptr, LOCK_PARENT.c_str(), nullptr, flags, nullptr) == 0; }))
        << "remount of " << LOCK_PARENT;
}

bool bind_tmp_in_own_mounts()
{
    return own_mounts() && mount(LOCK_PARENT.c_str(), LOCK_PARENT.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

std::string filler_path()
{
    return LOCK_PARENT + "/filler";
}

// A read-only bind mount in a mount namespace of the daemon's own (as root,
// permission bits would not stop the holder), /tmp replaced by a plain file,
// and a full /tmp (a small file system of the daemon's own).
const unwritable_case unwritable_cases[] = {
    {"ReadOnlyMount", false, bind_tmp_in_own_mounts, [](pid_t d) { remount_tmp(d, true); },
     [](pid_t d) { remount_tmp(d, false); }},
    {"AFileInItsPlace", false, {},
     [](pid_t) {
         remove_tree(LOCK_PARENT);
         write_file(LOCK_PARENT, "");
     },
     [](pid_t) {
         remove_tree(LOCK_PARENT);
         make_dirs(LOCK_PARENT);
     }},
    {"FullFileSystem", false,
     [] {
         return own_mounts() && mount("tmpfs", LOCK_PARENT.c_str(), "tmpfs", 0, "size=64k") == 0 &&
                fill_file_system(filler_path());
     },
     [](pid_t) {}, [](pid_t d) { ASSERT_TRUE(in_mounts_of(d, [] { return unlink(filler_path().c_str()) == 0; })); }},
    {"ReadOnlyMountOverAStaleLock", true, bind_tmp_in_own_mounts, [](pid_t d) { remount_tmp(d, true); },
     [](pid_t d) { remount_tmp(d, false); }},
};

// The holder cannot create the lock (it says so each time) or cannot move a
// stale lock away (it says nothing); the daemon tries again after a pause
// each time and runs no tool until /tmp works again, then carries out the
// waiting notification under its holder's lock. One case a row, each from
// the fixture's fresh sandbox.
class UnwritableTmp : public Faults, public ::testing::WithParamInterface<unwritable_case> {};

TEST_P(UnwritableTmp, MakesTheDaemonRetryUntilItIsWritable)
{
    const unwritable_case &c = GetParam();
    if (c.prepare_daemon && !can_own_mounts())
        GTEST_SKIP() << "needs a mount namespace of its own";
    configure(SLEEP_CONFIG);
    record_lock_owners("tavo-*");
    if (c.stale_lock) {
        make_dirs(DMT_LOCK_DIR);
        write_file(DMT_LOCK_PID_PATH, std::to_string(dead_pid()) + "\n");
    }
    // The gate and each attempt read a stale lock's owner file: its
    // opens count the rounds.
    std::unique_ptr<open_counter> owner_reads;
    if (c.stale_lock)
        owner_reads = std::make_unique<open_counter>(DMT_LOCK_PID_PATH);
    const auto &prepare = c.prepare_daemon;
    ASSERT_TRUE(daemon.start([&] {
        if (prepare && !prepare())
            _exit(3);
    })) << "the daemon did not start";
    c.break_tmp(daemon.pid);
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(send_datagram("container_stop"), 0);
    // Three rounds of the gate and the lock, at least. A round reads a
    // stale lock's owner file once at the gate and once before each of
    // the holder's tries to move the lock (LOCK_MOVED_MAX at most), and
    // the daemon reads it once at start-up: more opens than that and two
    // rounds can make (the count is a lower bound of them) mean that a
    // third began, after two pauses.
    const size_t most_reads_a_round = LOCK_MOVED_MAX + 2;
    ASSERT_TRUE(wait_until([&] {
        return c.stale_lock ? owner_reads->opens() > 2 * most_reads_a_round
                            : count_of(daemon.output(), CREATE_FAILED + "\n") >= 3;
    }));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_GE(seconds, 2 * dmt_timings().retry_pause_ms / 1000.0);
    EXPECT_EQ(recorded_calls(), lines{});
    // Mended: the waiting notification is carried out.
    c.mend_tmp(daemon.pid);
    ASSERT_TRUE(daemon.wait_idle());
    size_t failures = 0;
    std::string out =
        without_lines(quit(), [](const std::string &line) { return line.rfind(CREATE_FAILED, 0) == 0; }, &failures);
    EXPECT_EQ(out, join(concat({SLEEP_SEQUENCE, {"quit the service..."}})));
    EXPECT_EQ(failures > 0, !c.stale_lock);
    std::vector<lock_record> records = lock_records();
    EXPECT_EQ(records.size(), 5u);
    for (const lock_record &r : records)
        EXPECT_EQ(r.name, "swupdate") << r.line;
}

INSTANTIATE_TEST_SUITE_P(Rows, UnwritableTmp, ::testing::ValuesIn(unwritable_cases),
                         [](const ::testing::TestParamInfo<unwritable_case> &info) { return info.param.name; });

// The updater's state while the daemon waits for it in the gate.

struct updater_end_case {
    const char *name;
    std::function<void(fake_updater &)> end;
    lines after;     // printed once the updater has ended
    bool lock_left;  // the updater's lock is still there at the end
};

TEST_F(Faults, UpdaterEndingWhileTheGateWaits)
{
    const lines carried_out = {"+ tavo-set-wake-trigger all disabled", "+ tavo-set-wake-trigger sw1 disabled",
                               "+ tavo-set-wake-trigger rtc enabled +600", "+ tavo-set-wake-trigger sw1 enabled",
                               "+ tavo-sleep", "back from suspend.", "+ crateup app"};
    const updater_end_case cases[] = {
        // Its lock is stale then and is cleared by the holder.
        {"dies holding its lock", [](fake_updater &u) { u.end(); }, carried_out, false},
        {"removes its lock and ends",
         [](fake_updater &u) {
             remove_tree(DMT_LOCK_DIR);
             u.end();
         },
         carried_out, false},
        {"ends about to reboot the device",
         [](fake_updater &u) {
             write_file(DMT_SWUPDATE_REBOOTING_PATH, "");
             u.end();
         },
         {"rebooting after swupdate in progress, ignore stop notification."}, true},
    };
    for (const updater_end_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_sandbox();
        install_fake_tools();
        configure(SLEEP_CONFIG);
        fake_updater updater;
        make_dirs(DMT_LOCK_DIR);
        write_file(DMT_LOCK_PID_PATH, std::to_string(updater.pid) + "\n");
        ASSERT_TRUE(daemon.start());
        ASSERT_EQ(send_datagram("container_stop"), 0);
        ASSERT_TRUE(daemon.wait_for_output("the container is stopped.\n"));
        // Still waiting: the gate looks at the updater again and again.
        ASSERT_TRUE(daemon.wait_pausing());
        EXPECT_EQ(recorded_calls(), lines{});
        c.end(updater);
        ASSERT_TRUE(daemon.wait_idle());
        std::string out = quit();
        EXPECT_EQ(out, join(concat({{"the container is stopped."}, c.after, {"quit the service..."}})));
        // Carried out: the lock was taken and released. Dropped: the dead
        // updater's lock is left as it was.
        EXPECT_EQ(path_exists(DMT_LOCK_DIR), c.lock_left);
    }
}

// Many notifications at once.

TEST_F(Faults, FloodOfNotificationsIsServedInOrderWithoutLoss)
{
    configure("MODE='NONE'\n");
    ASSERT_TRUE(daemon.start());
    // Four senders at once, each with 75 stop notifications; datagrams the
    // daemon ignores, and one that counts as a stop because the daemon
    // compares up to the first zero byte, come in between. The receive
    // queue holds only a few datagrams, so the senders block in turn.
    const int senders = 4, per_sender = 75;
    std::vector<pid_t> children;
    for (int s = 0; s < senders; ++s) {
        pid_t pid = fork();
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < per_sender; ++i) {
                failures += send_datagram("container_stop") != 0;
                if (i % 25 == 0)
                    failures += send_datagram("hello") != 0;
                if (i % 25 == 1)
                    failures += send_datagram(std::string(300, 'c')) != 0;
            }
            failures += send_datagram(std::string("container_stop\0junk", 19)) != 0;
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // "quit" comes last, so it ends the daemon only after all of them.
    std::string out = quit();
    lines expected(senders * (per_sender + 1), "the container is stopped.");
    expected.push_back("quit the service...");
    EXPECT_EQ(out, join(expected));
    EXPECT_EQ(recorded_calls(), lines{});
}

TEST_F(Faults, FloodOfSleepSequencesRunsEachWholeAndInOrder)
{
    // Each sequence's container start names the next target, so the
    // transcript shows each notification served whole, one after another.
    configure("MODE='SLEEP'\nTARGET=app0\n");
    write_file(tool_hook_path(),
               "case \"$line\" in crateup*)\n"
               "  n=${line#crateup app}\n"
               "  printf \"MODE='SLEEP'\\nTARGET=app%d\\n\" $((n + 1)) > '" + std::string(DMT_CONFIG_PATH) + "'\n"
               "esac\n");
    ASSERT_TRUE(daemon.start());
    const int count = 100;
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(send_datagram("container_stop"), 0);
    // The daemon takes the notifications off its socket as they come and
    // serves them afterwards: the senders never wait, the sequences take
    // their time (minutes on an emulated or loaded machine). Each sequence
    // must end within a minute of the one before.
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(daemon.wait_for_output("+ crateup app" + std::to_string(i) + "\n", 60000)) << "sequence " << i;
    std::string out = quit();
    lines expected;
    for (int i = 0; i < count; ++i)
        expected = concat({expected, SLEEP_START,
                           {"+ tavo-sleep", "back from suspend.", "+ crateup app" + std::to_string(i)}});
    expected.push_back("quit the service...");
    EXPECT_EQ(out, join(expected));
    EXPECT_FALSE(path_exists(DMT_LOCK_DIR));
}

// Senders of another user id.

TEST_F(Faults, OtherUsersCannotPowerTheDeviceOffNorStopTheService)
{
    if (!can_act_as_other_users())
        GTEST_SKIP() << "sending from another user id needs root";
    configure("MODE='SHUTDOWN'\n");
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(as_user(STRANGER_UID, [] {
        int failures = 0;
        for (int i = 0; i < 20; ++i)
            failures += send_datagram("container_stop") != 0;
        failures += send_datagram("quit") != 0;
        // Claiming root in the credentials is refused by the kernel.
        sockaddr_un addr;
        int fd = socket_address(&addr);
        char text[] = "container_stop";
        iovec iov = {text, strlen(text)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
        msghdr msg = {};
        msg.msg_name = &addr;
        msg.msg_namelen = static_cast<socklen_t>(socket_address_length());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(ucred));
        ucred forged = {getpid(), 0, 0};
        memcpy(CMSG_DATA(c), &forged, sizeof(forged));
        bool refused = sendmsg(fd, &msg, 0) < 0 && errno == EPERM;
        return failures == 0 && refused;
    }));
    // Read and dropped, not left waiting: root's quit is served next.
    std::string out = quit();
    EXPECT_EQ(out, "quit the service...\n");
    EXPECT_EQ(recorded_calls(), lines{});
    EXPECT_FALSE(path_exists(DMT_LOCK_DIR));
}

// A daemon killed while the device sleeps.
//
// The sleep tool runs on; the holder task is a process of its own (it shares
// the daemon's memory, not its thread group), so it survives and keeps the
// install lock, and the container is restarted by nobody. The holder no
// longer shares the daemon's descriptors once it holds the lock, so a new
// daemon binds the name at once; owning the name, it ends the old holder
// (SIGINT, or SIGKILL when that does not make it let go), and its first
// stop is served at once.

struct killed_case {
    const char *name;
    bool holder_stuck;  // the leftover holder does not answer SIGINT
};

TEST_F(Faults, DaemonKilledDuringASleepSequence)
{
    const killed_case cases[] = {
        {"holder answers", false},
        {"holder stuck", true},
    };
    const std::string resume = sandbox_root() + "/resume";
    for (const killed_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_sandbox();
        install_fake_tools();
        configure(SLEEP_CONFIG);
        // The device sleeps until the test wakes it.
        set_tool_block("tavo-sleep*", resume);
        write_file(tool_hook_path(), "case \"$line\" in tavo-sleep*) echo 'device resumed';; esac\n");
        ASSERT_TRUE(daemon.start());
        ASSERT_EQ(send_datagram("container_stop"), 0);
        ASSERT_TRUE(daemon.wait_for_output("+ tavo-sleep\n"));
        pid_t holder = lock_owner();
        ASSERT_GT(holder, 1);
        daemon.kill_now();

        // What remains: the holder with the lock, named as an updater.
        EXPECT_TRUE(process_runs(holder));
        EXPECT_EQ(read_file("/proc/" + std::to_string(holder) + "/comm"), "swupdate\n");
        EXPECT_TRUE(path_exists(DMT_LOCK_DIR));
        if (c.holder_stuck)
            kill(holder, SIGSTOP);
        // The device wakes; nothing after the suspend runs any more.
        write_file(resume, "");
        ASSERT_TRUE(daemon.wait_for_output("device resumed\n"));
        std::string before = daemon.output();
        EXPECT_TRUE(has_in_order(before, lines(SLEEP_SEQUENCE.begin(), SLEEP_SEQUENCE.end() - 2)));

        // A new daemon starts at once and ends the old holder before it
        // serves anything: its stop runs the whole sequence.
        remove_tree(calls_log_path());
        ASSERT_TRUE(daemon.start());
        ASSERT_EQ(send_datagram("container_stop"), 0);
        std::string out = quit();
        EXPECT_EQ(without_shell_lines(out),
                  join(concat({SLEEP_START,
                               {"+ tavo-set-wake-trigger rtc enabled +600", "+ tavo-set-wake-trigger sw1 enabled",
                                "+ tavo-sleep", "device resumed", "back from suspend.", "+ crateup app",
                                "quit the service..."}})));
        EXPECT_FALSE(path_exists(DMT_LOCK_DIR));
        std::string stat = read_file("/proc/" + std::to_string(holder) + "/stat");
        EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << "old holder still runs: " << stat;
        // The old daemon's session left nothing after the suspend.
        EXPECT_EQ(before.find("back from suspend."), std::string::npos);
    }
}

// An upgrade replaces the executable while a holder of the old daemon keeps
// the lock (here after a shutdown sequence): the holder's executable then
// reads "<path> (deleted)". The new daemon at the same path still knows it
// for its predecessor's holder and ends it.
TEST_F(Faults, UpgradedDaemonEndsItsPredecessorsHolder)
{
    temp_dir bin;
    const std::string exe = bin.path() + "/dormi-tools";
    // As a package manager installs: a new file renamed over the old one.
    auto install = [&] {
        std::error_code error;
        std::filesystem::copy_file(DMT_TEST_EXE, exe + ".new", std::filesystem::copy_options::overwrite_existing,
                                   error);
        return !error && chmod((exe + ".new").c_str(), 0755) == 0 && rename((exe + ".new").c_str(), exe.c_str()) == 0;
    };
    auto run_installed = [&] {
        execl(exe.c_str(), "dormi-tools", static_cast<char *>(nullptr));
        _exit(127);
    };
    ASSERT_TRUE(install());
    configure("MODE='SHUTDOWN'\n");
    ASSERT_TRUE(daemon.start(run_installed));
    ASSERT_EQ(send_datagram("container_stop"), 0);
    ASSERT_TRUE(daemon.wait_for_output("+ tavo-alarm-poweroff +180\n"));
    ASSERT_TRUE(daemon.wait_idle());
    pid_t holder = lock_owner();
    ASSERT_GT(holder, 1);
    EXPECT_EQ(daemon.stop(), 0);
    ASSERT_TRUE(process_runs(holder));

    ASSERT_TRUE(install());
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(holder) + "/exe", error).string(),
              exe + " (deleted)");
    ASSERT_TRUE(daemon.start(run_installed));
    EXPECT_TRUE(wait_until([&] { return !process_runs(holder); })) << "the old holder still runs";
    EXPECT_TRUE(wait_until([] { return !path_exists(DMT_LOCK_DIR); }));
    EXPECT_EQ(daemon.stop(), 0);
}

// Memory over many reloads.

std::string config_with_everything()
{
    // Targets, causes, and lines that are warned about or refused, so that
    // each reload builds and throws away every kind of list.
    return "[power]\nMODE='NONE'\nMODE='SLEEP'\nTARGET='a', 'b', 'c', 'd'\nTARGET=again\n"
           "WAKEUP='RTC:10','SW1','AIN','BAD'\nWAKEUP='RTC:600','SW1','AIN','GPIO','USB','UART','SMS'\n" +
           std::string(300, ';') + "\n";
}

// Kilobytes in the daemon's status file for field ("VmRSS", "VmData").
long status_kib(pid_t pid, const std::string &field)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t pos = status.find(field + ":");
    return pos == std::string::npos ? -1 : atol(status.c_str() + pos + field.size() + 1);
}

bool serve_stops(const daemon_under_test &d, int count, int already)
{
    for (int i = 0; i < count; ++i) {
        if (send_datagram("container_stop") != 0)
            return false;
    }
    return wait_until(
        [&] { return count_of(d.output(), "the container is stopped.\n") == static_cast<size_t>(already + count); },
        60000);
}

TEST_F(Faults, MemoryStaysFlatOverAThousandReloads)
{
    // The first MODE wins, 'NONE': nothing but the reload runs. In the
    // sanitizer build LeakSanitizer checks the daemon's exit as well.
    configure(config_with_everything());
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(serve_stops(daemon, 100, 0));
    long rss_before = status_kib(daemon.pid, "VmRSS");
    long data_before = status_kib(daemon.pid, "VmData");
    ASSERT_TRUE(serve_stops(daemon, 1000, 100));
    long rss_after = status_kib(daemon.pid, "VmRSS");
    long data_after = status_kib(daemon.pid, "VmData");
#ifndef DMT_TEST_SANITIZED
    // AddressSanitizer keeps freed memory in quarantine, so only the plain
    // build's figures are compared. A page or two of slack.
    EXPECT_LE(rss_after - rss_before, 64) << rss_before << " KiB before, " << rss_after << " KiB after";
    EXPECT_EQ(data_after, data_before);
#else
    (void)rss_before, (void)rss_after, (void)data_before, (void)data_after;
#endif
    EXPECT_EQ(daemon.stop(), 0);  // under LeakSanitizer: no leak at the end
}

TEST_F(Faults, ValgrindFindsNoLeakOverAThousandReloads)
{
#ifdef DMT_TEST_SANITIZED
    GTEST_SKIP() << "valgrind does not run sanitized executables";
#endif
    const char *valgrind = "/usr/bin/valgrind";
    if (access(valgrind, X_OK) != 0)
        GTEST_SKIP() << "valgrind is not installed";
    configure(config_with_everything());
    std::string report = sandbox_root() + "/valgrind.log";
    // The daemon's process becomes valgrind running the daemon.
    ASSERT_TRUE(daemon.start([&] {
        execl(valgrind, "valgrind", "--leak-check=full", "--show-leak-kinds=all",
              "--errors-for-leak-kinds=definite,indirect,possible",
              "--error-exitcode=99", ("--log-file=" + report).c_str(), DMT_TEST_EXE, static_cast<char *>(nullptr));
    }));
    ASSERT_TRUE(serve_stops(daemon, 1000, 0));
    EXPECT_EQ(daemon.stop(), 0) << read_file(report);
    std::string text = read_file(report);
    EXPECT_NE(text.find("ERROR SUMMARY: 0 errors"), std::string::npos) << text;
    // Still in use at the end: only the C++ runtime's emergency pool for
    // exceptions, allocated once at start-up.
    EXPECT_EQ(count_of(text, "still reachable in loss record"), count_of(text, "eh_alloc")) << text;
}

}  // namespace
