// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The stop sequence, driven through the real executable and socket, with
// recording stand-ins for the power tools and the container start tool.
// Transcripts interleave the daemon's lines with the stand-ins' "+ ..." lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

// Plants a lock directory whose owner file names pid.
void plant_lock(pid_t pid)
{
    make_dirs(DMT_LOCK_DIR);
    write_file(DMT_LOCK_PID_PATH, std::to_string(pid) + "\n");
}

class StopSequence : public ::testing::Test {
protected:
    daemon_under_test daemon;

    void SetUp() override { fresh_device(); }

    void TearDown() override
    {
        daemon.stop();
        end_leftover_holder();
    }

    // An empty sandbox with the stand-in tools. The sleep and power-off
    // stand-ins record who owns the lock while they run.
    void fresh_device()
    {
        reset_sandbox();
        install_fake_tools();
        record_lock_owners("tavo-sleep*|tavo-alarm-poweroff*");
    }

    void configure(const std::string &text) { write_file(DMT_CONFIG_PATH, text); }

    // Starts the daemon with the lock owned by updater and sends a stop,
    // which the daemon has begun to serve when this returns.
    void stop_behind(const fake_updater &updater)
    {
        plant_lock(updater.pid);
        ASSERT_TRUE(daemon.start());
        ASSERT_EQ(send_datagram("container_stop"), 0);
        ASSERT_TRUE(daemon.wait_for_output("the container is stopped.\n"));
    }

    // Starts the daemon in shutdown mode and has it carry out one shutdown
    // sequence, after which its holder keeps the lock (the device did not
    // go down).
    void shut_down_once()
    {
        configure("MODE='SHUTDOWN'\n");
        ASSERT_TRUE(daemon.start());
        ASSERT_EQ(send_datagram("container_stop"), 0);
        ASSERT_TRUE(daemon.wait_for_output("+ tavo-alarm-poweroff +180\n"));
    }

    // Sends the notifications, then "quit", and returns everything the
    // daemon and the stand-ins printed once the daemon has ended.
    std::string serve(const lines &messages)
    {
        EXPECT_TRUE(daemon.pid > 0 || daemon.start());
        for (const std::string &m : messages)
            EXPECT_EQ(send_datagram(m), 0);
        EXPECT_EQ(send_datagram("quit"), 0);
        EXPECT_EQ(daemon.stop(), 0);
        return daemon.output();
    }

    // Each recorded lock owner: it is named "swupdate", is a child of the
    // daemon and is not the daemon itself.
    void expect_owned_by_holder(pid_t daemon_pid, size_t count)
    {
        std::vector<lock_record> records = lock_records();
        for (const lock_record &r : records) {
            EXPECT_EQ(r.name, "swupdate") << r.line;
            EXPECT_NE(r.owner, daemon_pid) << r.line;
            EXPECT_EQ(r.parent, daemon_pid) << r.line;
        }
        EXPECT_EQ(records.size(), count);
    }
};

TEST_F(StopSequence, SleepsWithItsCausesAndRestartsTheFirstContainer)
{
    configure("[power]\nMODE='SLEEP'\nWAKEUP='RTC:600', 'SW1'\nTARGET='app'\n");
    ASSERT_TRUE(daemon.start());
    pid_t daemon_pid = daemon.pid;
    std::string out = serve({"container_stop"});
    EXPECT_EQ(out, join(concat({SLEEP_START,
                                {"+ tavo-set-wake-trigger rtc enabled +600",
                                 "+ tavo-set-wake-trigger sw1 enabled", "+ tavo-sleep",
                                 "back from suspend.", "+ crateup app", "quit the service..."}})));
    expect_owned_by_holder(daemon_pid, 1);
    EXPECT_FALSE(path_exists(DMT_LOCK_DIR));
}

TEST_F(StopSequence, LeavesNoHolderNorDescriptorBehindAfterSleepSequences)
{
    configure("MODE='SLEEP'\n");
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.wait_idle());
    const std::map<int, std::string> before = descriptors_of(daemon.pid);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE("sequence " + std::to_string(i));
        ASSERT_TRUE(daemon.stop_and_wait());
        ASSERT_EQ(count_of(daemon.output(), "back from suspend.\n"), size_t(i));
        EXPECT_EQ(children_of(daemon.pid), std::vector<pid_t>{});
        EXPECT_FALSE(path_exists(DMT_LOCK_DIR));
    }
    // The holder's lock directory stays out of the daemon's table.
    EXPECT_EQ(descriptors_of(daemon.pid), before);
}

struct mode_case {
    const char *config;
    lines transcript;
};

TEST_F(StopSequence, ModesWithoutAPowerActionOnlyReport)
{
    const mode_case cases[] = {
        {"MODE='NONE'\nWAKEUP='SW1'\n", {"the container is stopped.", "quit the service..."}},
        {"WAKEUP='SW1'\nTARGET=app\n", {"the container is stopped.", "quit the service..."}},
        {"MODE=SLEEP\n",
         {"the container is stopped.", "unkown mode: SLEEP", "quit the service..."}},
        {"", {"the container is stopped.", "quit the service..."}},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.config);
        configure(c.config);
        // The daemon's own start-up load prints the same lines again.
        ASSERT_TRUE(daemon.start());
        std::string startup = daemon.output();
        EXPECT_EQ(serve({"container_stop"}), startup + join(c.transcript));
        EXPECT_EQ(recorded_calls(), lines{});
        EXPECT_FALSE(path_exists(DMT_LOCK_DIR));
    }
}

struct shutdown_case {
    const char *wakeup;
    const char *seconds;
};

TEST_F(StopSequence, ShutdownUsesTheFirstRtcCauseRaisedTo180AndKeepsTheLock)
{
    const shutdown_case cases[] = {
        {"WAKEUP='RTC:600'\n", "+600"},
        {"WAKEUP='RTC:100'\n", "+180"},
        {"WAKEUP='SW1','RTC:900','RTC:300'\n", "+900"},
        {"WAKEUP='SW1'\n", "+180"},
        {"", "+180"},
    };
    for (const shutdown_case &c : cases) {
        SCOPED_TRACE(c.wakeup);
        fresh_device();
        configure(std::string("MODE='SHUTDOWN'\nTARGET=app\n") + c.wakeup);
        ASSERT_TRUE(daemon.start());
        pid_t daemon_pid = daemon.pid;
        std::string out = serve({"container_stop"});
        std::string poweroff = std::string("+ tavo-alarm-poweroff ") + c.seconds;
        EXPECT_NE(out.find("the container is stopped.\n" + poweroff + "\nquit the service...\n"),
                  std::string::npos)
            << out;
        expect_owned_by_holder(daemon_pid, 1);
        // The holder outlives the daemon and keeps the lock.
        std::string owner = read_file(DMT_LOCK_PID_PATH);
        ASSERT_FALSE(owner.empty());
        pid_t holder = atoi(owner.c_str());
        // The holder writes its name without a newline; the kernel adds one
        // when the name file is read.
        EXPECT_EQ(read_file("/proc/" + std::to_string(holder) + "/comm"), "swupdate\n");
        // It does not keep the daemon's socket: a new daemon starts.
        daemon_under_test next;
        EXPECT_TRUE(next.start());
        EXPECT_EQ(next.stop(), 0);
        end_leftover_holder();
        EXPECT_FALSE(path_exists(DMT_LOCK_DIR));
    }
}

TEST_F(StopSequence, SleepAfterShutdownGoesOnUnderTheHeldLock)
{
    ASSERT_NO_FATAL_FAILURE(shut_down_once());
    // The device did not power off; the next stop asks for sleep.
    configure("MODE='SLEEP'\nTARGET=app\n");
    std::string out = serve({"container_stop"});
    EXPECT_EQ(out, join(concat({{"the container is stopped.", "+ tavo-alarm-poweroff +180"},
                                SLEEP_START,
                                {"+ tavo-sleep", "back from suspend.", "+ crateup app",
                                 "quit the service..."}})));
    EXPECT_FALSE(path_exists(DMT_LOCK_DIR));
}

TEST_F(StopSequence, RebootingFlagDropsTheNotificationAlsoUnderTheHeldLock)
{
    ASSERT_NO_FATAL_FAILURE(shut_down_once());
    std::string owner = read_file(DMT_LOCK_PID_PATH);
    write_file(DMT_SWUPDATE_REBOOTING_PATH, "");
    std::string out = serve({"container_stop"});
    EXPECT_EQ(out, join({"the container is stopped.", "+ tavo-alarm-poweroff +180", "the container is stopped.",
                         "rebooting after swupdate in progress, ignore stop notification.",
                         "quit the service..."}));
    EXPECT_EQ(read_file(DMT_LOCK_PID_PATH), owner);  // still the first holder's
}

TEST_F(StopSequence, HolderEndedFromOutsideIsReplacedByANewOne)
{
    ASSERT_NO_FATAL_FAILURE(shut_down_once());
    pid_t daemon_pid = daemon.pid;
    pid_t first = atoi(read_file(DMT_LOCK_PID_PATH).c_str());
    ASSERT_GT(first, 1);
    kill(first, SIGKILL);  // leaves its lock behind
    // Dead once it is a zombie, waiting for the daemon to collect it.
    ASSERT_TRUE(wait_until([&] {
        std::string stat = read_file("/proc/" + std::to_string(first) + "/stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
    }));
    configure("MODE='SLEEP'\n");
    std::string out = serve({"container_stop"});
    EXPECT_EQ(out, join(concat({{"the container is stopped.", "+ tavo-alarm-poweroff +180"}, SLEEP_START,
                                {"+ tavo-sleep", "back from suspend.", "quit the service..."}})));
    // Both sequences ran under a holder of the daemon's, the second under a new one.
    expect_owned_by_holder(daemon_pid, 2);
    std::vector<lock_record> records = lock_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[1].owner, first);
    EXPECT_FALSE(path_exists(DMT_LOCK_DIR));
}

TEST_F(StopSequence, AinAndSmsWithTwoTargetsStartsOnlyTheFirst)
{
    configure("MODE='SLEEP'\nWAKEUP='AIN','SMS'\nTARGET='first','second'\n");
    std::string out = serve({"container_stop"});
    EXPECT_EQ(out, join(concat({SLEEP_START,
                                {"+ tavo-set-wake-trigger ain enabled", "+ tavo-sleep sms",
                                 "back from suspend.", "+ crateup first", "quit the service..."}})));
    EXPECT_FALSE(path_exists(DMT_LOCK_DIR));
}

TEST_F(StopSequence, ConfigurationChangesTakeEffectAtTheNextNotification)
{
    configure("MODE='SLEEP'\nWAKEUP='SMS'\n");
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(send_datagram("container_stop"), 0);
    ASSERT_TRUE(daemon.wait_for_output("back from suspend.\n"));
    // SMS is gone from the second run; then the mode changes.
    configure("MODE='SLEEP'\nWAKEUP='GPIO'\n");
    ASSERT_EQ(send_datagram("container_stop"), 0);
    ASSERT_TRUE(daemon.wait_for_output("+ tavo-set-wake-trigger gpio enabled\n+ tavo-sleep\nback from suspend.\n"));
    configure("MODE='NONE'\n");
    std::string out = serve({"container_stop"});
    EXPECT_EQ(out, join(concat({SLEEP_START, {"+ tavo-sleep sms", "back from suspend."}, SLEEP_START,
                                {"+ tavo-set-wake-trigger gpio enabled", "+ tavo-sleep", "back from suspend.",
                                 "the container is stopped.", "quit the service..."}})));
}

TEST_F(StopSequence, NotificationsDuringASequenceAreServedAfterwardsInOrder)
{
    configure("MODE='SLEEP'\nTARGET=app\n");
    // A suspend that lasts a while, as on a device.
    write_file(tool_hook_path(), read_file(tool_hook_path()) + "[ \"$line\" = tavo-sleep ] && sleep 0.5\n");
    std::string out = serve({"container_stop", "hello", "container_stop"});
    lines one = concat({SLEEP_START, {"+ tavo-sleep", "back from suspend.", "+ crateup app"}});
    EXPECT_EQ(out, join(concat({one, one, {"quit the service..."}})));
}

struct target_case {
    const char *target;
    const char *argv_line;
};

TEST_F(StopSequence, TargetsReachTheStartToolWholeWithoutAShell)
{
    const std::string marker = sandbox_root() + "/ran";
    const target_case cases[] = {
        {"'app'", "crateup|app|"},
        {"app", "crateup|app|"},
        // Double quotes keep the semicolon from starting a comment.
        {"\"'app; touch SANDBOX/ran'\"", "crateup|app; touch SANDBOX/ran|"},
        {"\"app && touch SANDBOX/ran\"", "crateup|app && touch SANDBOX/ran|"},
        {"$(touch SANDBOX/ran)", "crateup|$(touch SANDBOX/ran)|"},
        {"'a b' `touch SANDBOX/ran`", "crateup|'a b' `touch SANDBOX/ran`|"},
        {"'", "crateup|'|"},
        // Blanks before the comma are no part of the name.
        {"'a' , 'b'", "crateup|a|"},
    };
    for (const target_case &c : cases) {
        auto fill = [&](std::string text) {
            for (size_t p; (p = text.find("SANDBOX")) != std::string::npos;)
                text.replace(p, 7, sandbox_root());
            return text;
        };
        SCOPED_TRACE(c.target);
        fresh_device();
        configure("MODE='SLEEP'\nTARGET=" + fill(c.target) + "\n");
        serve({"container_stop"});
        std::string argv_log = read_file(argv_log_path());
        std::string expected = fill(c.argv_line) + "\n";
        EXPECT_EQ(argv_log.substr(argv_log.size() >= expected.size() ? argv_log.size() - expected.size() : 0),
                  expected);
        EXPECT_FALSE(path_exists(marker));
    }
}

TEST_F(StopSequence, LongTargetIsPassedWhole)
{
    std::string name(400, 'n');
    configure("MODE='SLEEP'\nTARGET=" + name + "\n");
    serve({"container_stop"});
    EXPECT_NE(read_file(argv_log_path()).find("crateup|" + name + "|\n"), std::string::npos);
}

TEST_F(StopSequence, StartToolWithoutInterpreterLineRunsThroughTheShell)
{
    configure("MODE='SLEEP'\nTARGET=app\n");
    write_file(DMT_CONTAINER_START_TOOL, "printf 'script|%s|\\n' \"$1\" >> '" + argv_log_path() + "'\n", 0755);
    std::string out = serve({"container_stop"});
    EXPECT_NE(read_file(argv_log_path()).find("script|app|\n"), std::string::npos);
    EXPECT_EQ(out.find("failed to start_container()."), std::string::npos);
}

TEST_F(StopSequence, MissingStartToolIsReported)
{
    configure("MODE='SLEEP'\nTARGET=app\n");
    remove_tree(DMT_CONTAINER_START_TOOL);
    std::string out = serve({"container_stop"});
    EXPECT_EQ(out, join(concat({SLEEP_START, {"+ tavo-sleep", "back from suspend.",
                                              "failed to start_container().", "quit the service..."}})));
    EXPECT_FALSE(path_exists(DMT_LOCK_DIR));
}

// The updater gate.

// The updater's flags count by their existence: an empty file and a
// directory alike.
struct flag_kind {
    const char *name;
    void (*make)(const char *path);
};

const flag_kind flag_kinds[] = {
    {"file", [](const char *path) { write_file(path, ""); }},
    {"directory", [](const char *path) { make_dirs(path); }},
};

TEST_F(StopSequence, WaitingUpdaterThatKeepsTheLockIsRetriedUntilItEnds)
{
    for (const flag_kind &flag : flag_kinds) {
        SCOPED_TRACE(flag.name);
        fresh_device();
        configure("MODE='SLEEP'\n");
        fake_updater updater;
        stop_behind(updater);
        ASSERT_TRUE(daemon.wait_pausing());
        // Once the updater says it waits, each round of the gate and each
        // attempt at the lock reads the owner file: a few rounds have passed
        // when it has been opened a few times.
        open_counter owner_reads(DMT_LOCK_PID_PATH);
        flag.make(DMT_SWUPDATE_WAITING_PATH);
        ASSERT_TRUE(wait_until([&] { return owner_reads.opens() >= 6; }));
        // Between two attempts: out of the gate, but the lock is still the
        // updater's.
        ASSERT_TRUE(daemon.wait_pausing());
        EXPECT_EQ(recorded_calls(), lines{});
        EXPECT_EQ(read_file(DMT_LOCK_PID_PATH), std::to_string(updater.pid) + "\n");
        EXPECT_EQ(children_of(daemon.pid), std::vector<pid_t>{});  // one holder at a time, collected
        updater.end();
        std::string out = serve({});
        EXPECT_EQ(out, join(concat({SLEEP_START, {"+ tavo-sleep", "back from suspend.", "quit the service..."}})));
    }
}

TEST_F(StopSequence, RebootingUpdaterDropsTheNotification)
{
    for (const flag_kind &flag : flag_kinds) {
        SCOPED_TRACE(flag.name);
        fresh_device();
        configure("MODE='SHUTDOWN'\n");
        fake_updater other("not-an-updater");
        plant_lock(other.pid);
        flag.make(DMT_SWUPDATE_REBOOTING_PATH);
        std::string out = serve({"container_stop"});
        EXPECT_EQ(out, join({"the container is stopped.",
                             "rebooting after swupdate in progress, ignore stop notification.",
                             "quit the service..."}));
        EXPECT_EQ(recorded_calls(), lines{});
        EXPECT_EQ(read_file(DMT_LOCK_PID_PATH), std::to_string(other.pid) + "\n");
    }
}

TEST_F(StopSequence, StaleOwnerWithoutRebootingFlagIsCleared)
{
    configure("MODE='SHUTDOWN'\n");
    fake_updater other("not-an-updater");
    plant_lock(other.pid);
    std::string out = serve({"container_stop"});
    EXPECT_EQ(out, join({"the container is stopped.", "+ tavo-alarm-poweroff +180", "quit the service..."}));
    std::string owner = read_file(DMT_LOCK_PID_PATH);
    EXPECT_NE(owner, std::to_string(other.pid) + "\n");
}

}  // namespace
