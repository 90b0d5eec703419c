// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT
//
// The device tools on a fake sysfs below the sandbox: attributes are plain
// files, /dev/null (reads back empty) or /dev/full (refuses every write),
// and FIFOs served by a scripted kernel where the order of reads and writes
// matters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dmt_settings.h"
#include "support/common.h"

namespace {

// The constants below are built from this one during start-up, in the order they are written, so
// it has to stay first.
const std::string SYS = DMT_SYSFS_ROOT;
const std::string RTC = SYS + "/class/rtc/rtc0";
const std::string RTC1 = SYS + "/class/rtc/rtc1";
// The device paths leave out the sysfs root, so that one constant serves both sides: a board map
// names "/sys" + KEYS, as on a real board, while the test's file lies below SYS + KEYS.
const std::string KEYS = "/devices/platform/gpio-keys";
const std::string SERIAL_A = "/devices/platform/9000000.pl011/tty/ttyAMA0";
const std::string SERIAL_B = "/devices/platform/9040000.pl011/tty/ttyAMA1";
const std::string MODEM = "/devices/platform/modem";

// A map that names sw1, two devices for uart3 and the modem.
const std::string MAP =
    "[wakeup]\n"
    "sw1 = /sys" + KEYS + "\n"
    "uart3 = /sys" + SERIAL_A + "/\n"
    "uart3 = /sys" + SERIAL_B + "\n"
    "sms = /sys" + MODEM + "\n";

// Gives the switch's text exactly as stored. The tests and the tool both write it without a
// newline, so it compares with plain "enabled" or "disabled".
std::string wakeup_of(const std::string &device)
{
    return read_file(SYS + device + "/power/wakeup");
}

// One step of the kernel's side of a FIFO attribute: the tool writes text
// (which must match), or the tool reads text.
struct kernel_step {
    // Several steps may name the same path; they then share one FIFO and are told apart by their
    // order alone.
    std::string path;
    // The direction as the tool sees it: true when the tool writes and the fake kernel takes the
    // text, false when the tool reads what the kernel supplies.
    bool tool_writes;
    // Compared or supplied byte for byte. Reads end in a newline as sysfs gives them, "42\n",
    // while the tool is expected to write a bare "42".
    std::string text;
    // Run when the step begins, while the tool waits for it.
    std::function<void()> before = nullptr;
};

// Plays the steps in order on FIFOs at their paths while a tool runs.
// Anything out of order leaves the tool's open waiting: the kernel then
// records what it expected and lets every FIFO open until the tool has ended.
class fake_kernel {
public:
    // Creates all FIFOs before the thread starts, so that the tool, run after construction, finds
    // each attribute in place.
    explicit fake_kernel(std::vector<kernel_step> steps) : steps_(std::move(steps))
    {
        for (const kernel_step &step : steps_) {
            make_dirs(step.path.substr(0, step.path.rfind('/')));
            // Removes a plain file left at the path, or the FIFO that an earlier step with the
            // same path made; mkfifo fails on a name that exists.
            unlink(step.path.c_str());
            mkfifo(step.path.c_str(), 0600);
        }
        thread_ = std::thread([this] { play(); });
    }
    // Joins the thread if the test has not done so: destroying a std::thread that is still
    // joinable would end the whole test program.
    ~fake_kernel() { finish(); }
    // Call once the tool has ended; returns "" or what went wrong.
    std::string finish()
    {
        // Set before the join because it ends the waits in play(). Called while the tool still
        // runs, it would cut short a step that was yet to come and report it as missing. A second
        // call finds nothing to join and returns the same text.
        tool_done_ = true;
        if (thread_.joinable())
            thread_.join();
        return error_;
    }

private:
    // Serves one step at a time and stops at the first that goes wrong, so the error names the
    // earliest departure from the script.
    void play()
    {
        for (const kernel_step &step : steps_) {
            // The step before is complete by now and this step's FIFO has not been opened by the
            // kernel's side, so the tool cannot get past it and the hook sees a settled state.
            if (step.before)
                step.before();
            std::string got;
            bool ok = step.tool_writes ? take_write(step.path, &got) : give_read(step.path, step.text);
            std::string name = step.path.substr(step.path.rfind('/') + 1);
            if (!ok) {
                error_ = "the tool did not " + std::string(step.tool_writes ? "write " : "read ") + name +
                         " when expected";
                break;
            }
            if (step.tool_writes && got != step.text) {
                error_ = "the tool wrote '" + got + "' to " + name + ", expected '" + step.text + "'";
                break;
            }
        }
        // Unblock the tool whatever it waits for: each FIFO is held open
        // for a moment, in turn, until the tool has ended.
        while (!error_.empty() && !tool_done_) {
            for (const kernel_step &step : steps_) {
                // On Linux, opening a FIFO for both reading and writing never waits and counts as
                // both ends, so it frees a tool blocked in either kind of open. Closing it again
                // gives a blocked reader its end of file.
                int fd = open(step.path.c_str(), O_RDWR | O_NONBLOCK);
                if (fd >= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    close(fd);
                }
            }
        }
    }
    // Takes what the tool writes, up to its close. A non-blocking read
    // tells the cases apart: data, nothing yet from a writer that is there
    // (EAGAIN), or no writer (0: before the tool opened, or after it closed
    // once it has written).
    bool take_write(const std::string &path, std::string *got)
    {
        // A non-blocking open for reading succeeds with no writer there, and its presence is what
        // lets the tool's own blocking open for writing return.
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            return false;
        bool done = false;
        wait_until(
            [&] {
                char buf[256];
                ssize_t n;
                while ((n = read(fd, buf, sizeof(buf))) > 0)
                    got->append(buf, static_cast<size_t>(n));
                // End of file counts only once something has arrived; before that it merely means
                // that the tool has not opened the FIFO yet. Collecting up to the close also joins
                // a text written in several pieces.
                done = n == 0 && !got->empty();
                // An ended tool that has not written will not write.
                return done || tool_done_;
            },
            10000);
        close(fd);
        return done;
    }
    bool give_read(const std::string &path, const std::string &text)
    {
        // Opening the write end without blocking fails as long as nobody reads, so the retries end
        // when the tool has opened the FIFO for reading, or when it has ended without doing so.
        int fd = -1;
        wait_until([&] { return tool_done_ || (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10000);
        if (fd < 0)
            return false;
        bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // One pipe serves both directions: the text must be the tool's
        // before the next step may open the FIFO again.
        int left = 1;
        // Waits until the pipe holds no unread bytes. As left starts at 1, a failed write or a
        // failed query makes the step fail instead of passing for an emptied pipe.
        if (ok)
            wait_until([&] { return tool_done_ || ioctl(fd, FIONREAD, &left) < 0 || left == 0; }, 10000);
        // Closing the only write end gives the tool its end of file; without it a tool that reads
        // to the end would go on waiting.
        close(fd);
        return ok && left == 0;
    }

    // Filled before the thread starts and unchanged afterwards, so the thread reads it without a
    // lock.
    std::vector<kernel_step> steps_;
    // Written by the kernel's thread alone and read by the test after the join, which is why a
    // plain string is enough.
    std::string error_;
    // Set by the test's thread while the kernel's thread polls it, hence atomic.
    std::atomic<bool> tool_done_{false};
    std::thread thread_;
};

// Runs the real tool as a separate process on files the test has laid out, then checks its exit
// status, its output and what the files hold. The helpers are static and need no state of the
// fixture, as everything shared lies in the file system.
class DeviceTools : public ::testing::Test {
protected:
    void SetUp() override { fresh_device(); }

    // An empty sysfs, no board map and no power-off command: the state each
    // test, and each row of a table, begins with.
    static void fresh_device()
    {
        // SYS is a directory while the other two paths name single files; the same helper removes
        // either.
        remove_tree(SYS);
        remove_tree(DMT_BOARD_MAP_PATH);
        remove_tree(std::string(DMT_POWEROFF_COMMAND));
        make_dirs(SYS);
    }
    void TearDown() override { remove_tree(SYS); }

    static void map(const std::string &text) { write_file(DMT_BOARD_MAP_PATH, text); }
    // The clock's text gets a newline as sysfs prints it. An empty wakealarm stands for no alarm
    // being set.
    static void rtc(const std::string &since_epoch, const std::string &alarm = "")
    {
        write_file(RTC + "/since_epoch", since_epoch + "\n");
        write_file(RTC + "/wakealarm", alarm);
    }
    static void device(const std::string &path, const std::string &wakeup = "disabled")
    {
        write_file(SYS + path + "/power/wakeup", wakeup);
    }
    // An attribute that refuses every write, or reads back empty.
    static void refusing(const std::string &path) { link_to(path, "/dev/full"); }
    // Writes succeed but nothing can be read back, which is how an alarm that the clock did not
    // keep looks to the tool.
    static void forgetting(const std::string &path) { link_to(path, "/dev/null"); }
    static void link_to(const std::string &path, const char *target)
    {
        make_dirs(path.substr(0, path.rfind('/')));
        // A plain file or link from an earlier set-up may lie at the path, and symlink does not
        // replace an existing name.
        unlink(path.c_str());
        ASSERT_EQ(symlink(target, path.c_str()), 0);
    }
    static run_result tool(const std::string &name, const std::vector<std::string> &args)
    {
        // The same program is run for each tool, so the name at the end of argv[0] is what tells
        // it which one to be.
        std::vector<std::string> argv{"/usr/sbin/" + name};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_captured(DMT_TEST_DEVICE_TOOLS, argv);
    }
    // A tool that failed: status 1, nothing on standard output, one line on
    // standard error that holds err.
    static void expect_one_failure_line(const run_result &r, const std::string &err)
    {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Counting newlines checks two things at once: the message ends its line, and no second
        // message follows.
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
        EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
    }
};

TEST_F(DeviceTools, WakeTriggerSwitchesTheDevicesTheMapNames)
{
    struct switch_case {
        std::vector<std::string> args;
        // What each switch and the alarm must hold after the run, listed in full so that a change
        // to a device not asked for shows as well.
        std::string keys, serial_a, serial_b, modem, alarm;
    };
    // Before each case: every switch enabled except the keys', an alarm set.
    const switch_case cases[] = {
        {{"sw1", "enabled"}, "enabled", "enabled", "enabled", "enabled", "1700000600"},
        {{"uart3", "disabled"}, "disabled", "disabled", "disabled", "enabled", "1700000600"},
        {{"all", "disabled"}, "disabled", "disabled", "disabled", "disabled", "0"},
        {{"rtc", "disabled"}, "disabled", "enabled", "enabled", "enabled", "0"},
        // Nothing of a source the map does not name, nor a device without
        // the switch, can wake the board.
        {{"usb", "disabled"}, "disabled", "enabled", "enabled", "enabled", "1700000600"},
        {{"ain", "disabled"}, "disabled", "enabled", "enabled", "enabled", "1700000600"},
    };
    for (const switch_case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // The extra line still belongs to [wakeup], because that is the last section of MAP; a
        // section added behind it would change what this line means.
        map(MAP + "ain = /sys/devices/platform/adc\n");
        // The device exists but has no power/wakeup file, so disabling it has nothing to do and
        // succeeds.
        make_dirs(SYS + "/devices/platform/adc");
        rtc("1700000000", "1700000600");
        // Left at its default, disabled, so that the sw1 row shows a real change. The loop clears
        // nothing between rows; instead it rewrites each file that a row checks.
        device(KEYS);
        device(SERIAL_A, "enabled");
        device(SERIAL_B, "enabled");
        device(MODEM, "enabled");
        run_result r = tool("dmt-set-wake-trigger", c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(wakeup_of(KEYS), c.keys);
        EXPECT_EQ(wakeup_of(SERIAL_A), c.serial_a);
        EXPECT_EQ(wakeup_of(SERIAL_B), c.serial_b);
        EXPECT_EQ(wakeup_of(MODEM), c.modem);
        // Clearing writes "0", and a plain file simply keeps that text, so "0" here means that the
        // tool cleared the alarm.
        EXPECT_EQ(read_file(RTC + "/wakealarm"), c.alarm);
    }
}

TEST_F(DeviceTools, RtcAlarmIsClearedThenSetThenReadBack)
{
    struct rtc_case {
        const char *name;
        // The argument, the time the tool must write, and what the clock then reports. For "+5"
        // the tool adds 5 to the clock's 1700000000 and writes 1700000005.
        std::string seconds, wanted, read_back;
        int status;
        std::string err;
    };
    // The RTC reads 1700000000, 20 s into a minute.
    const rtc_case cases[] = {
        {"the alarm reads back", "+5", "1700000005", "1700000005\n", 0, ""},
        {"kept to the minute, rounded up", "+5", "1700000005", "1700000040\n", 0, ""},
        {"kept to the minute, rounded down", "+90", "1700000090", "1700000040\n", 0, ""},
        {"more than the bound later",
         "+5",
         "1700000005",
         "1700000066\n",
         1,
         "dmt-set-wake-trigger: the alarm of rtc0 reads '1700000066', not 1700000005 (nor after the RTC's time "
         "1700000000 and at most 60 s later)\n"},
        {"not after the RTC's time",
         "+5",
         "1700000005",
         "1700000000\n",
         1,
         "dmt-set-wake-trigger: the alarm of rtc0 reads '1700000000', not 1700000005 (nor after the RTC's time "
         "1700000000 and at most 60 s later)\n"},
    };
    for (const rtc_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_device();
        // The RTC device's wake switch, off until the alarm is set.
        write_file(RTC + "/device/power/wakeup", "disabled");
        // Three steps share the wakealarm FIFO, so the script fixes their order: clear with "0",
        // read the clock, write the new time, read it back. Clearing comes first because Linux
        // refuses a new alarm while another is pending.
        fake_kernel kernel({{RTC + "/wakealarm", true, "0"},
                            {RTC + "/since_epoch", false, "1700000000\n"},
                            {RTC + "/wakealarm", true, c.wanted},
                            {RTC + "/wakealarm", false, c.read_back}});
        run_result r = tool("dmt-set-wake-trigger", {"rtc", "enabled", c.seconds});
        // Checked before the tool's own results, since a step out of order explains whatever else
        // went wrong.
        EXPECT_EQ(kernel.finish(), "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // Expected in the failing rows too: a rejected read-back does not switch the clock's
        // wake-up off again.
        EXPECT_EQ(read_file(RTC + "/device/power/wakeup"), "enabled");
    }
}

TEST_F(DeviceTools, WakeTriggerFailuresGiveOneLineAndStatusOne)
{
    struct failure_case {
        const char *name;
        std::string map;
        std::vector<std::string> args;
        // Only a part of the line, looked up by substring; the tool's name in front is checked
        // separately.
        std::string err;  // what the one line says
    };
    const std::string missing = "[wakeup]\ngpio = /sys/devices/platform/none\n";
    // Enabling needs a device that can wake the board, so a source without one fails here although
    // disabling it succeeds. The rows for malformed maps mostly ask for "sw1 disabled", which
    // would succeed on a valid map that leaves sw1 out; their failure therefore comes from the map
    // being checked as a whole, whichever source is asked for.
    const failure_case cases[] = {
        {"a source the map does not name", MAP, {"gpio", "enabled"}, "names no device for gpio"},
        {"a device that does not exist", missing, {"gpio", "enabled"}, "no such device"},
        {"a device that cannot wake", "[wakeup]\nain = /sys/devices/platform/adc\n", {"ain", "enabled"},
         "cannot wake the board"},
        {"a switch the kernel refuses", "[wakeup]\nusb = /sys/devices/usb1\n", {"usb", "enabled"},
         "cannot set usb of /sys/devices/usb1 to enabled: No space left on device"},
        {"an alarm that cannot be set", MAP, {"rtc", "enabled", "+600"}, "reads '', not 1700000600"},
        {"no such RTC", "[board]\nrtc = rtc7\n", {"rtc", "enabled", "+600"}, "cannot clear the alarm of rtc7"},
        {"an RTC whose wake switch the kernel refuses", "[board]\nrtc = rtc1\n", {"rtc", "enabled", "+600"},
         "cannot enable the wake switch of rtc1 (" + RTC1 + "/device/power/wakeup): No space left on device"},
        {"a missing device among all", missing, {"all", "disabled"}, "no such device"},
        {"an unknown source in the map", "[wakeup]\nsw2 = /sys/devices/x\n", {"sw1", "disabled"},
         "[wakeup] sw2: not a wake source"},
        {"a path outside sysfs", "[wakeup]\nsw1 = /dev/input/event0\n", {"sw1", "enabled"},
         "not a device path below /sys/"},
        {"a path that climbs out", "[wakeup]\nsw1 = /sys/../etc\n", {"sw1", "enabled"},
         "not a device path below /sys/"},
        {"an unknown key", "[board]\nrtc0 = yes\n", {"sw1", "disabled"}, "[board] rtc0: unknown key"},
        {"an unknown section", "[wake]\nsw1 = /sys/x\n", {"sw1", "disabled"}, "[wake] sw1: unknown section"},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_device();
        map(c.map);
        rtc("1700000000");
        // The default clock forgets its alarm, which makes "+600" read back as '' where 1700000600
        // was wanted. Every row gets all these devices, and its map and arguments decide which of
        // them the tool meets.
        forgetting(RTC + "/wakealarm");
        make_dirs(SYS + "/devices/platform/adc");
        // A write to /dev/full fails with ENOSPC, which is where the "No space left on device" in
        // the expected lines comes from.
        refusing(SYS + "/devices/usb1/power/wakeup");
        write_file(RTC1 + "/since_epoch", "1700000000\n");
        write_file(RTC1 + "/wakealarm", "");
        refusing(RTC1 + "/device/power/wakeup");
        run_result r = tool("dmt-set-wake-trigger", c.args);
        expect_one_failure_line(r, c.err);
        // No alarm is set on an RTC that cannot wake the board.
        EXPECT_EQ(read_file(RTC1 + "/wakealarm"), "");
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // line begins with the tool's name.
        EXPECT_EQ(r.err.rfind("dmt-set-wake-trigger: ", 0), 0u) << r.err;
    }
}

TEST_F(DeviceTools, UsageErrorsChangeNothing)
{
    // Each row is the tool's name and its arguments. The offset must carry a plus sign, be above 0
    // and stay below 2^32, as 4294967296 is refused; it is required for "rtc enabled" and refused
    // for sw1. The source "all" can only be disabled, and sms cannot be enabled through this tool.
    const std::vector<std::vector<std::string>> cases = {
        {"dmt-set-wake-trigger"},
        {"dmt-set-wake-trigger", "sw1", "on"},
        {"dmt-set-wake-trigger", "sms", "enabled"},
        {"dmt-set-wake-trigger", "all", "enabled"},
        {"dmt-set-wake-trigger", "rtc", "enabled"},
        {"dmt-set-wake-trigger", "rtc", "enabled", "600"},
        {"dmt-set-wake-trigger", "rtc", "enabled", "+0"},
        {"dmt-set-wake-trigger", "rtc", "enabled", "+4294967296"},
        {"dmt-set-wake-trigger", "sw1", "enabled", "+5"},
        {"dmt-sleep", "now"},
        {"dmt-alarm-poweroff"},
        {"dmt-alarm-poweroff", "200"},
        {"dmt-power"},
    };
    // Laid out once for all rows, because none may change it; checking after each row shows which
    // one did.
    map(MAP);
    device(KEYS);
    rtc("1700000000", "1700000600");
    for (const std::vector<std::string> &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c));
        run_result r = tool(c[0], std::vector<std::string>(c.begin() + 1, c.end()));
        // Wrong usage gives 2, apart from the 1 that a valid request gives when it fails.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
        EXPECT_EQ(wakeup_of(KEYS), "disabled");
        EXPECT_EQ(read_file(RTC + "/wakealarm"), "1700000600");
    }
}

TEST_F(DeviceTools, SleepHandsTheWakeupCountBackThenWritesTheState)
{
    struct sleep_case {
        const char *name;
        // An empty map has no entries, and an empty mem_sleep means that the file is not created
        // at all.
        std::string map, mem_sleep;
        std::vector<std::string> args;
        std::string state;
        std::string selected;  // mem_sleep when the state is written
    };
    // Without a state in the map, mem is used when deep sleep is offered or the map names a mode,
    // and freeze otherwise; shallow on offer is not enough. A state of mem given by the map leaves
    // the kernel's selected mode alone, so "[s2idle] deep" stays as it is.
    const sleep_case cases[] = {
        {"deep sleep selected", "", "s2idle [deep]", {}, "mem", "s2idle [deep]"},
        {"deep sleep offered, not selected", "", "[s2idle] deep", {}, "mem", "deep"},
        {"no deep sleep", "", "[s2idle]", {}, "freeze", "[s2idle]"},
        {"shallow but no deep sleep", "", "[s2idle] shallow", {}, "freeze", "[s2idle] shallow"},
        {"no mem_sleep", "", "", {}, "freeze", ""},
        {"the map's state", "[board]\nsuspend_state = standby\n", "s2idle [deep]", {}, "standby", "s2idle [deep]"},
        {"the map's state mem, the kernel's mode", "[board]\nsuspend_state = mem\n", "[s2idle] deep", {}, "mem",
         "[s2idle] deep"},
        {"the map's mode", "[board]\nmem_sleep = shallow\n", "[s2idle] shallow deep", {}, "mem", "shallow"},
        {"the map's state and mode", "[board]\nsuspend_state = mem\nmem_sleep = s2idle\n", "s2idle [deep]", {},
         "mem", "s2idle"},
        {"with the modem", MAP, "[s2idle]", {"sms"}, "freeze", "[s2idle]"},
    };
    for (const sleep_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_device();
        map(c.map);
        if (!c.mem_sleep.empty())
            write_file(SYS + "/power/mem_sleep", c.mem_sleep + "\n");
        device(MODEM);
        // The modem's switch and mem_sleep as the kernel finds them when it
        // suspends.
        std::string modem_while_asleep;
        std::string selected;
        // Reading the count and writing the same number back is the kernel's guard against a lost
        // wake-up: the write fails if an event has come in between. The state may therefore be
        // written only after both steps.
        fake_kernel kernel({{SYS + "/power/wakeup_count", false, "42\n"},
                            {SYS + "/power/wakeup_count", true, "42"},
                            {SYS + "/power/state", true, c.state, [&] {
                                 // Runs on the kernel's thread and stores into the test's locals
                                 // by reference, so they must outlive the kernel and be read only
                                 // after finish() has joined it.
                                 modem_while_asleep = wakeup_of(MODEM);
                                 if (path_exists(SYS + "/power/mem_sleep"))
                                     selected = read_file(SYS + "/power/mem_sleep");
                             }}});
        run_result r = tool("dmt-sleep", c.args);
        EXPECT_EQ(kernel.finish(), "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "dmt-sleep: woken; the kernel does not tell by what\n");
        // A real kernel would move the brackets, but this plain file keeps what was last written.
        // A mode the tool selected thus reads as a bare "deep", while an untouched file still has
        // its brackets and its newline, which is why the newline is expected only when the two
        // texts are equal.
        EXPECT_EQ(selected, c.selected.empty() ? "" : c.selected + (c.selected == c.mem_sleep ? "\n" : ""));
        // Enabled for the sleep only when the modem is a wake-up cause.
        EXPECT_EQ(modem_while_asleep, c.args.empty() ? "disabled" : "enabled");
        // Holds for the "sms" row as well: the tool puts the modem's switch back after waking.
        EXPECT_EQ(wakeup_of(MODEM), "disabled");
    }
}

TEST_F(DeviceTools, SleepNamesWhatWokeTheBoard)
{
    // The kernel's wake-up sources: the RTC's device, the power key and the
    // serial port, each with the count of its wake-up events.
    struct source {
        // The directory below class/wakeup, the name it reports, and the device it links to; an
        // empty device means that there is no link.
        std::string entry, name, device;
    };
    const source sources[] = {
        {"wakeup0", "9010000.pl031", "/devices/platform/9010000.pl031"},
        {"wakeup1", "gpio-keys", KEYS},
        {"wakeup2", "ttyAMA0", SERIAL_A},
        {"wakeup3", "alarmtimer.0.auto", ""},
    };
    struct reason_case {
        const char *name;
        std::string irq, actions;  // pm_wakeup_irq and its handler's name ("": none)
        // An empty entry means that no count rises, so that only the IRQ, if there is one, can
        // name a cause.
        std::string rising;        // the entry whose count rises while asleep
        std::string err;
    };
    const reason_case cases[] = {
        {"the RTC", "44", "pl031", "wakeup0", "dmt-sleep: woken by IRQ 44 (pl031), wake-up source 9010000.pl031 (rtc)\n"},
        {"the key, no wake-up IRQ", "", "", "wakeup1", "dmt-sleep: woken by wake-up source gpio-keys (sw1)\n"},
        {"the serial line, named for two sources", "40", "", "wakeup2",
         "dmt-sleep: woken by IRQ 40, wake-up source ttyAMA0 (uart3, rs485)\n"},
        {"a source the map does not name", "", "", "wakeup3", "dmt-sleep: woken by wake-up source alarmtimer.0.auto\n"},
        {"an IRQ alone", "44", "pl031", "", "dmt-sleep: woken by IRQ 44 (pl031)\n"},
        {"nothing told", "", "", "", "dmt-sleep: woken; the kernel does not tell by what\n"},
    };
    for (const reason_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_device();
        // The map names the serial port by its class path while the wake-up source links to the
        // device path, so the two match only once links are resolved. Two sources name the same
        // port, and both must appear, as in "(uart3, rs485)".
        map("[wakeup]\nsw1 = /sys" + KEYS + "\nuart3 = /sys/class/tty/ttyAMA0\nrs485 = /sys/class/tty/ttyAMA0\n");
        make_dirs(SYS + "/devices/platform/9010000.pl031");
        // Gives the clock and wakeup0 the same device. That is how the source is reported as rtc
        // although the map does not mention the clock.
        link_to(RTC + "/device", (SYS + "/devices/platform/9010000.pl031").c_str());
        link_to(SYS + "/class/tty/ttyAMA0", (SYS + SERIAL_A).c_str());
        device(KEYS);
        device(SERIAL_A);
        for (const source &s : sources) {
            const std::string dir = SYS + "/class/wakeup/" + s.entry;
            write_file(dir + "/name", s.name + "\n");
            // Every count starts at 7. The source that woke the board is the one whose count
            // differs after the sleep.
            write_file(dir + "/wakeup_count", "7\n");
            if (!s.device.empty())
                link_to(dir + "/device", (SYS + s.device).c_str());
        }
        if (!c.irq.empty())
            write_file(SYS + "/power/pm_wakeup_irq", c.irq + "\n");
        // Only IRQ 44 gets a handler's name; IRQ 40 has none and is reported as a bare number.
        if (!c.actions.empty())
            write_file(SYS + "/kernel/irq/" + c.irq + "/actions", c.actions + "\n");
        fake_kernel kernel({{SYS + "/power/wakeup_count", false, "42\n"},
                            {SYS + "/power/wakeup_count", true, "42"},
                            {SYS + "/power/state", true, "freeze", [&] {
                                 // Raises one count from 7 to 8 while the tool waits to write the
                                 // state, which is after it has looked at the counts for the first
                                 // time and before it looks again.
                                 if (!c.rising.empty())
                                     write_file(SYS + "/class/wakeup/" + c.rising + "/wakeup_count", "8\n");
                             }}});
        run_result r = tool("dmt-sleep", {});
        EXPECT_EQ(kernel.finish(), "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(DeviceTools, SleepThatCannotSuspendFailsWithOneLine)
{
    struct refusal_case {
        const char *name;
        std::string map;
        std::vector<std::string> args;
        bool no_count;  // the kernel offers no wakeup_count
        bool state_refused;
        std::string err;
    };
    const refusal_case cases[] = {
        {"no wakeup count", "", {}, true, false, "cannot read"},
        {"the kernel refuses the state", "", {}, false, true, "the kernel refused to suspend (freeze"},
        {"no modem in the map", "", {"sms"}, false, false, "names no device for sms"},
        {"an unknown state in the map", "[board]\nsuspend_state = deep\n", {}, false, false,
         "[board] suspend_state: not freeze, standby or mem"},
        {"an unknown mode in the map", "[board]\nmem_sleep = s3\n", {}, false, false,
         "[board] mem_sleep: not s2idle, shallow or deep"},
        {"a mode of another state", "[board]\nmem_sleep = deep\nsuspend_state = freeze\n", {}, false, false,
         "[board] mem_sleep: a mode of suspend_state = mem"},
        {"the kernel refuses the mode", "[board]\nmem_sleep = deep\n", {}, false, false,
         "the kernel refused to select deep sleep (deep to " + SYS + "/power/mem_sleep): No space left on device"},
        {"a kernel without mem_sleep", "[board]\nmem_sleep = shallow\n", {}, false, false,
         "the kernel refused to select shallow sleep"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_device();
        map(c.map);
        // Plain files do here, as no row gets as far as a completed sleep and the order of access
        // is not under test.
        write_file(SYS + "/power/wakeup_count", "42\n");
        write_file(SYS + "/power/state", "");
        if (c.no_count)
            remove_tree(SYS + "/power/wakeup_count");
        if (c.state_refused)
            refusing(SYS + "/power/state");
        // Chosen by the map's text and true for two rows. For the one that also sets freeze, the
        // map itself is rejected first. The shallow row gets no mem_sleep file and so stands for a
        // kernel without one.
        if (c.map.find("mem_sleep = deep") != std::string::npos)
            refusing(SYS + "/power/mem_sleep");
        run_result r = tool("dmt-sleep", c.args);
        expect_one_failure_line(r, c.err);
        // An empty state shows that the tool gave up before asking for sleep. The refused row is
        // left out because its state links to /dev/full, which supplies zero bytes without end
        // when read.
        if (!c.state_refused) {
            EXPECT_EQ(read_file(SYS + "/power/state"), "");
        }
    }
}

TEST_F(DeviceTools, AlarmPowerOffSetsTheAlarmBeforePoweringOff)
{
    struct poweroff_case {
        const char *name;
        bool alarm_sticks;
        // Kept as text because it is pasted into the shell command of the map.
        const char *command_status;  // what the power-off command exits with
        int status;
        // Whether the command ran at all, not whether it succeeded: the row whose command exits
        // with 3 still leaves a record.
        bool powered_off;
    };
    const poweroff_case cases[] = {
        {"alarm set", true, "0", 0, true},
        {"the alarm does not stick", false, "0", 1, false},
        {"the power-off command fails", true, "3", 1, true},
    };
    temp_dir dir;
    const std::string record = dir.path() + "/powered-off";
    for (const poweroff_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_device();
        // The record lies outside the fake sysfs, so fresh_device() does not remove the one from
        // the row before.
        remove_tree(record);
        // The command records the alarm it finds.
        map("[board]\npoweroff = cat " + RTC + "/wakealarm >" + record + " && exit " + c.command_status + "\n");
        // The old alarm lies one second before the clock's time. Finding 1700000200 in the record,
        // 200 s after the clock, proves that the new alarm was in place when the command ran.
        rtc("1700000000", "1699999999");
        // The alarm cannot be read back, so the tool must not power off: nothing would wake the
        // board again.
        if (!c.alarm_sticks)
            forgetting(RTC + "/wakealarm");
        run_result r = tool("dmt-alarm-poweroff", {"+200"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(count_of(r.err, "\n"), c.status == 0 ? 0u : 1u) << r.err;
        EXPECT_EQ(path_exists(record), c.powered_off);
        if (c.powered_off) {
            EXPECT_EQ(read_file(record), "1700000200");
        }
    }
}

TEST_F(DeviceTools, AlarmPowerOffRunsTheBuildsCommandWithoutAMapEntry)
{
    temp_dir dir;
    const std::string record = dir.path() + "/ran";
    // Stands in for the command built into the tool and has to be executable. It records its
    // arguments, so that unexpected ones would show.
    write_file(DMT_POWEROFF_COMMAND, "#!/bin/sh\necho \"$@\" >" + record + "\n", 0755);
    rtc("1700000000");
    run_result r = tool("dmt-alarm-poweroff", {"+180"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A lone newline is what echo prints when it is given no words, so the command was run without
    // arguments.
    EXPECT_EQ(read_file(record), "\n");
    EXPECT_EQ(read_file(RTC + "/wakealarm"), "1700000180");
}

}  // namespace
