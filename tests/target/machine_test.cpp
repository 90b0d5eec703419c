// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The checks of the production daemon that the virtual machines of
// tests/target/target-test.sh make, on a real kernel, with the daemon and
// the notifier installed at their real paths. The machine's /init
// (target-test-vm.sh) runs this program and reports; it is no ctest test,
// since it takes over the real paths of the system it runs on.
//
//   scenario.*  the daemon with recording stand-ins for the device's tools:
//               a stop in sleep mode, a stop while an updater holds the
//               lock, a stop in shutdown mode followed by quit and SIGINT to
//               the holder that stays
//   power.*     the daemon with the device tools for generic Linux boards,
//               on the kernel's real suspend (suspend-to-idle, or ACPI S3 on
//               the PC): woken by the RTC, the power key and a byte on the
//               serial line, a cause the board map does not name, the soak
//               (dmt_cycles=N on the kernel command line, 10 by default),
//               and the shutdown, whose power-off ends the machine
//
// The same program is the stand-ins: run under the name of a power tool or
// of the container start tool (a link to it at that tool's path), it
// records its call and checks the lock's holder as it runs; in the power
// scenario it hands over to the real device tool. Under the name
// "power-off" it is the board map's power-off command of the power
// scenario.
//
// Results go to standard output as the machine's runner reads them: one
// line "dmt-target: pass|FAIL|skip <suite> <case> (<seconds> s): ..." per
// case, with the case's notes indented below. Lines "dmt-power: ..." on the
// console tell the build machine when to press the power key or send a
// byte, and when a stop was sent; it checks the wake-up times on its clock.
#include <ctype.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dmt_settings.h"
#include "support/common.h"

namespace {

const std::string STATE = "/run/scenario";         // the records of the stand-ins
const std::string REAL_TOOLS = "/run/real-tools";  // the power scenario's device tools
const std::string POWER_OFF = STATE + "/power-off";
const std::string RTC = "/sys/class/rtc/rtc0";
const std::string STATS = "/sys/power/suspend_stats";
const std::string GPIO_KEYS_WAKEUP = "/sys/devices/platform/gpio-keys/power/wakeup";
constexpr const char RESULT[] = "dmt-target:";
// Seconds for every awaited event.
constexpr int DEADLINE_S = 60;

// ----------------------------------------------------------- small reads ---

std::string state_file(const std::string &name)
{
    return STATE + "/" + name;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// The pieces of text between separators (none after a final one).
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

std::vector<std::string> lines_of(const std::string &text)
{
    return split(text, '\n');
}

// Lines of the file equal to line.
size_t lines_equal(const std::string &path, const std::string &line)
{
    size_t count = 0;
    for (const std::string &l : lines_of(read_file(path)))
        count += l == line;
    return count;
}

long number_in(const std::string &path)
{
    return std::atol(read_file(path).c_str());
}

void append_line(const std::string &path, const std::string &line)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

// A line on the machine's console, where the build machine reads it as it
// comes.
void to_console(const std::string &line)
{
    append_line("/dev/console", line);
}

// Seconds since boot.
double uptime()
{
    return std::atof(read_file("/proc/uptime").c_str());
}

std::string seconds_text(double seconds)
{
    char text[32];
    snprintf(text, sizeof(text), "%.1f", seconds);
    return text;
}

std::string basename_of(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

std::string directory_of(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

// The fields of /proc/<pid>/stat after the name (state, parent, ...); the
// name may hold anything, newlines included.
std::vector<std::string> stat_fields(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(") ");
    if (end == std::string::npos)
        return {};
    return split(stat.substr(end + 2), ' ');
}

std::string process_name(pid_t pid)
{
    return first_line(read_file("/proc/" + std::to_string(pid) + "/comm"));
}

std::string link_target(const std::string &path)
{
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

// A field "Name:   value" of /proc/<pid>/status.
std::string status_field(pid_t pid, const std::string &name)
{
    for (const std::string &line : lines_of(read_file("/proc/" + std::to_string(pid) + "/status")))
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            size_t value = line.find_first_not_of(" \t", name.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    return "";
}

// A task is gone once it has no /proc entry left: a zombie still counts,
// since its parent has not collected it.
bool task_gone(pid_t pid)
{
    return !path_exists("/proc/" + std::to_string(pid));
}

// Ended: gone, or a zombie that its parent has yet to collect.
bool task_ended(pid_t pid)
{
    if (task_gone(pid))
        return true;
    std::vector<std::string> fields = stat_fields(pid);
    return !fields.empty() && fields[0] == "Z";
}

bool lock_gone()
{
    return !path_exists(DMT_LOCK_DIR);
}

// The daemon's abstract socket is bound (by anyone).
bool socket_bound()
{
    const std::string address = std::string(" @") + DMT_SOCKET_NAME;
    for (const std::string &line : lines_of(read_file("/proc/net/unix")))
        if (line.size() >= address.size() && line.compare(line.size() - address.size(), address.size(), address) == 0)
            return true;
    return false;
}

// Polls condition every tenth of a second (the power machines have one
// emulated processor, which the daemon needs more than the poll) until it
// holds or seconds have passed while the machine was awake. The time is
// counted in polls: on some kernels the clocks run on through a
// suspend-to-idle, which would use up a deadline on the clock while the
// machine sleeps.
bool await_event(const std::function<bool()> &condition, int seconds = DEADLINE_S)
{
    for (int polls = 0; !condition(); ++polls) {
        if (polls >= seconds * 10)
            return condition();
        usleep(100 * 1000);
    }
    return true;
}

// --------------------------------------------------------- the stand-ins ---

// The lock's holder as a tool that the daemon runs under the lock sees it:
// the owner must be a live task named "swupdate" with its own thread group,
// a child of the daemon, running the daemon's executable. "" when it is;
// otherwise what is wrong.
std::string holder_problem(pid_t *owner_out)
{
    pid_t daemon = static_cast<pid_t>(number_in(state_file("daemon.pid")));
    std::string owner_text = trimmed(read_file(DMT_LOCK_PID_PATH));
    pid_t owner = static_cast<pid_t>(std::atol(owner_text.c_str()));
    *owner_out = owner;
    if (!path_exists(DMT_LOCK_DIR))
        return "no lock directory";
    if (owner <= 0)
        return std::string("no owner in ") + DMT_LOCK_PID_PATH;
    const std::string who = "the owner " + std::to_string(owner);
    if (owner == daemon)
        return who + " is the daemon itself";
    if (task_gone(owner))
        return who + " does not exist";
    std::vector<std::string> fields = stat_fields(owner);
    std::string name = process_name(owner);
    std::string state = fields.empty() ? "?" : fields[0];
    std::string parent = fields.size() > 1 ? fields[1] : "?";
    std::string group = status_field(owner, "Tgid");
    std::string exe = link_target("/proc/" + std::to_string(owner) + "/exe");
    std::string daemon_exe = link_target("/proc/" + std::to_string(daemon) + "/exe");
    if (name != "swupdate")
        return who + " is named '" + name + "'";
    if (state == "Z" || state == "X")
        return who + " has ended (state " + state + ")";
    if (group != std::to_string(owner))
        return who + " is a thread of " + group;
    if (parent != std::to_string(daemon))
        return who + " is a child of " + parent + ", not of the daemon " + std::to_string(daemon);
    if (exe != daemon_exe)
        return who + " runs " + exe + ", not " + daemon_exe;
    return "";
}

// Appends "<tool> holder <pid> ok" or "<tool> holder bad: ..." to the checks.
void check_holder(const std::string &tool)
{
    pid_t owner = 0;
    std::string problem = holder_problem(&owner);
    append_line(state_file("checks"),
                tool + " holder " + (problem.empty() ? std::to_string(owner) + " ok" : "bad: " + problem));
}

// Runs the real device tool of that name with the arguments, as this
// process.
[[noreturn]] void exec_real_tool(const std::string &name, char **argv)
{
    std::string path = REAL_TOOLS + "/" + name;
    argv[0] = const_cast<char *>(path.c_str());
    execv(path.c_str(), argv);
    _exit(127);
}

// The sleep tool in the power scenario: the real one, once the holder is
// seen. Its line on what woke the board goes to the daemon's standard error,
// as on a board, and to the console; the RTC's alarm before and its time
// after are noted.
int run_real_sleep_tool(int argc, char **argv)
{
    std::string alarm = trimmed(read_file(RTC + "/wakealarm"));
    write_file(state_file("alarm"), alarm + "\n");
    to_console("dmt-power: the sleep tool starts; RTC alarm '" + alarm + "'");
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(i == 0 ? REAL_TOOLS + "/dmt-sleep" : argv[i]);
    run_result result = run_captured(REAL_TOOLS + "/dmt-sleep", args);
    write_file(state_file("resumed"), read_file(RTC + "/since_epoch"));
    write_file(state_file("sleep.err"), result.err);
    fputs(result.out.c_str(), stdout);
    fputs(result.err.c_str(), stderr);
    to_console(trimmed(result.err));
    return result.status;
}

int run_stand_in(const std::string &tool, int argc, char **argv)
{
    std::string call = tool;
    for (int i = 1; i < argc; ++i)
        call += std::string(" ") + argv[i];
    append_line(state_file("calls"), call);
    const bool power = path_exists(REAL_TOOLS + "/dmt-sleep");
    if (tool == basename_of(DMT_WAKE_TRIGGER_TOOL)) {
        if (!power)
            return 0;
        // The RTC's time when an alarm is set, then the real tool.
        if (argc > 3 && std::string(argv[1]) == "rtc" && std::string(argv[2]) == "enabled")
            write_file(state_file("rtc-set"),
                       trimmed(read_file(RTC + "/since_epoch")) + " " + (argv[3][0] == '+' ? argv[3] + 1 : argv[3]) + "\n");
        exec_real_tool(tool, argv);
    }
    if (tool == basename_of(DMT_SLEEP_TOOL)) {
        check_holder("sleep");
        if (power)
            return run_real_sleep_tool(argc, argv);
        // While the scenario's updater runs, the daemon must not act.
        if (path_exists(state_file("updater.pid")) && !path_exists(state_file("updater-done")))
            append_line(state_file("checks"), "sleep ran while the updater held the lock");
        return 0;
    }
    if (tool == basename_of(DMT_ALARM_POWEROFF_TOOL))
        check_holder("poweroff");
    return 0;
}

// The board map's power-off command in the power scenario, run by the alarm
// power-off tool under the daemon: notes the RTC's time, its alarm and the
// lock's holder for the shutdown case, waits until the runner has reported
// the whole run, and then runs the map's own power-off command.
int run_power_off()
{
    std::string now = trimmed(read_file(RTC + "/since_epoch"));
    std::string alarm = trimmed(read_file(RTC + "/wakealarm"));
    pid_t owner = 0;
    std::string problem = holder_problem(&owner);
    // Written whole, then renamed, so that the case never reads a part.
    write_file(state_file("power-off.part"), now + "\n" + alarm + "\n" + std::to_string(owner) + "\n" + problem + "\n");
    rename(state_file("power-off.part").c_str(), state_file("power-off.seen").c_str());
    await_event([] { return path_exists(state_file("power-off.go")); }, 600);
    sync();
    std::string command = trimmed(read_file(state_file("power-off.command")));
    execl(DMT_SHELL_PATH, "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    return 127;
}

// ------------------------------------------------------- the test cases ---

// The notes of the case that runs, printed under its result line.
std::vector<std::string> notes;

void note(const std::string &text)
{
    for (const std::string &line : lines_of(text))
        notes.push_back(line);
}

// The daemon at its real path, its output in a file of the state.
struct installed_daemon {
    pid_t pid = 0;
    std::string log = state_file("daemon.log");

    bool start()
    {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            execl(DMT_MACHINE_DAEMON, "dormi-tools", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fd);
        write_file(state_file("daemon.pid"), std::to_string(pid) + "\n");
        return pid > 0 && await_event(socket_bound);
    }
    std::string output() const { return read_file(log); }
    // Lines of its output equal to line.
    size_t said(const std::string &line) const { return lines_equal(log, line); }
    void kill_now()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = 0;
        }
    }
};

void configure(const std::string &mode, const std::string &wakeup)
{
    write_file(DMT_CONFIG_PATH, "TARGET = 'app'\nMODE = '" + mode + "'\nWAKEUP = " + wakeup + "\n");
}

// Sends a notification with the installed notifier.
void notify(const std::string &message)
{
    run_result result = run_captured(DMT_MACHINE_NOTIFIER, {"dmt_notify", message});
    EXPECT_EQ(result.status, 0) << "dmt_notify " << message << ": " << result.out << result.err;
}

size_t calls_of(const std::string &line)
{
    return lines_equal(state_file("calls"), line);
}

const std::string START_CALL = basename_of(DMT_CONTAINER_START_TOOL) + " app";

// The pid of the holder that the tool saw last, after that tool has checked
// it; 0 (and a failure) when the check did not pass.
pid_t holder_seen_by(const std::string &tool)
{
    const std::string prefix = tool + " holder ";
    std::string seen;
    bool checked = await_event([&] {
        for (const std::string &line : lines_of(read_file(state_file("checks"))))
            if (line.compare(0, prefix.size(), prefix) == 0)
                seen = line;
        return !seen.empty();
    });
    EXPECT_TRUE(checked) << "after " << DEADLINE_S << " s: the " << tool << " tool did not check the lock holder";
    if (seen.size() < 3 || seen.compare(seen.size() - 3, 3, " ok") != 0) {
        ADD_FAILURE() << (seen.empty() ? "no holder check" : seen);
        return 0;
    }
    return static_cast<pid_t>(std::atol(seen.c_str() + prefix.size()));
}

#define AWAIT(what, condition) \
    ASSERT_TRUE(await_event([&] { return condition; })) << "after " << DEADLINE_S << " s: " << what

// What every case leaves behind when it fails: the daemon's output, the
// tools' calls and the holder checks.
void note_records(const installed_daemon &daemon)
{
    note("-- daemon output:\n" + daemon.output());
    note("-- tool calls:\n" + read_file(state_file("calls")));
    note("-- holder checks:\n" + read_file(state_file("checks")));
}

// A fresh state, the lock and the updater's flags gone, empty records.
void clear_state()
{
    remove_tree(STATE);
    remove_tree(DMT_LOCK_DIR);
    remove_tree(REAL_TOOLS);
    unlink(DMT_SWUPDATE_WAITING_PATH);
    unlink(DMT_SWUPDATE_REBOOTING_PATH);
    make_dirs(STATE);
    make_dirs(directory_of(DMT_CONFIG_PATH));
    write_file(state_file("calls"), "");
    write_file(state_file("checks"), "");
}

// Puts a link to this program at path (a stand-in).
void link_stand_in(const std::string &path)
{
    make_dirs(directory_of(path));
    unlink(path.c_str());
    ASSERT_EQ(symlink(link_target("/proc/self/exe").c_str(), path.c_str()), 0) << path;
}

// ------------------------------------------------------------ scenario ---

class scenario : public ::testing::Test {
protected:
    installed_daemon daemon;
    pid_t holder = 0;

    void SetUp() override
    {
        clear_state();
        for (const char *tool : {DMT_WAKE_TRIGGER_TOOL, DMT_ALARM_POWEROFF_TOOL, DMT_SLEEP_TOOL,
                                 DMT_CONTAINER_START_TOOL})
            link_stand_in(tool);
    }
    void TearDown() override
    {
        if (HasFailure()) {
            note_records(daemon);
            if (holder > 0)
                note("-- the holder " + std::to_string(holder) +
                     (task_gone(holder) ? " has ended" : " still runs"));
        }
        daemon.kill_now();
    }
    // Starts a step; the holder checks of the stand-ins start afresh.
    void step(const std::string &title)
    {
        note("== " + title);
        write_file(state_file("checks"), "");
    }
};

TEST_F(scenario, with_recording_stand_ins)
{
    step(std::string("the daemon starts (") + DMT_MACHINE_DAEMON + ")");
    ASSERT_FALSE(socket_bound()) << "the socket @" << DMT_SOCKET_NAME << " is taken before the daemon starts";
    configure("NONE", "'RTC:600'");
    ASSERT_TRUE(daemon.start()) << "the daemon does not bind @" << DMT_SOCKET_NAME;
    note("   pid " + std::to_string(daemon.pid) + ", listening on @" + DMT_SOCKET_NAME);

    step("1. a stop in sleep mode");
    configure("SLEEP", "'RTC:600', 'SW1'");
    notify("container_stop");
    AWAIT("the container start tool runs", calls_of(START_CALL) >= 1);
    holder = holder_seen_by("sleep");
    ASSERT_GT(holder, 0);
    note(std::string("   while the sleep tool ran, ") + DMT_LOCK_DIR + " was held by pid " + std::to_string(holder) +
         ", named swupdate, a child of the daemon");
    AWAIT("the lock is released", lock_gone());
    AWAIT("the holder ends and is collected", task_gone(holder));
    EXPECT_GE(daemon.said("back from suspend."), 1u);
    note("   lock released, holder gone");

    step("2. a stop while an updater holds the lock");
    {
        fake_updater updater("swupdate");
        ASSERT_EQ(process_name(updater.pid), "swupdate");
        write_file(state_file("updater.pid"), std::to_string(updater.pid) + "\n");
        ASSERT_EQ(mkdir(DMT_LOCK_DIR, 0755), 0) << "cannot create the updater's lock";
        write_file(DMT_LOCK_PID_PATH, std::to_string(updater.pid) + "\n");
        configure("SLEEP", "'RTC:300'");
        notify("container_stop");
        AWAIT("the daemon takes the stop", daemon.said("the container is stopped.") >= 2);
        // The daemon looks at the updater about once a second, each look
        // ending in a sleep of its own: a few of them pass in which it must
        // wait (the sleep tool records it if it does not).
        const long switches = std::atol(status_field(daemon.pid, "voluntary_ctxt_switches").c_str());
        AWAIT("the daemon waits a few rounds for the updater",
              std::atol(status_field(daemon.pid, "voluntary_ctxt_switches").c_str()) >= switches + 3);
        write_file(state_file("updater-done"), "");
        remove_tree(DMT_LOCK_DIR);
        note("   the updater (pid " + std::to_string(updater.pid) + ") ended after the daemon waited for it, " +
             "and removed its lock");
        updater.end();
        AWAIT("the container start tool runs again", calls_of(START_CALL) >= 2);
        EXPECT_EQ(read_file(state_file("checks")).find("while the updater"), std::string::npos)
            << "the sleep tool ran while the updater held the lock";
        holder = holder_seen_by("sleep");
        ASSERT_GT(holder, 0);
        EXPECT_NE(holder, updater.pid) << "the sleep tool ran under the updater's lock";
    }
    AWAIT("the lock is released", lock_gone());
    AWAIT("the holder ends and is collected", task_gone(holder));
    note("   then the daemon's holder (pid " + std::to_string(holder) + ") took the lock; released, gone");

    step("3. a stop in shutdown mode, quit, SIGINT to the holder");
    configure("SHUTDOWN", "'RTC:3600'");
    notify("container_stop");
    holder = holder_seen_by("poweroff");
    ASSERT_GT(holder, 0);
    note("   the power-off tool ran under the lock of pid " + std::to_string(holder));
    notify("quit");
    AWAIT("the daemon ends", task_ended(daemon.pid));
    int status = 0;
    ASSERT_EQ(waitpid(daemon.pid, &status, 0), daemon.pid);
    daemon.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the daemon ended with status " << status;
    EXPECT_GE(daemon.said("quit the service..."), 1u);
    AWAIT("the socket is unbound once the daemon has ended", !socket_bound());
    ASSERT_FALSE(task_gone(holder)) << "the holder ended with the daemon";
    EXPECT_EQ(process_name(holder), "swupdate") << "the holder lost its name";
    EXPECT_EQ(trimmed(read_file(DMT_LOCK_PID_PATH)), std::to_string(holder)) << "after quit, the lock's owner";
    note("   after quit: the daemon has ended, the holder " + std::to_string(holder) + " still holds the lock");
    ASSERT_EQ(kill(holder, SIGINT), 0) << "cannot send SIGINT to the holder";
    AWAIT("SIGINT makes the holder remove the lock", lock_gone());
    AWAIT("the holder ends after SIGINT", task_gone(holder));
    note("   SIGINT: the holder removed the lock and ended");

    step("the daemon's output");
    note(daemon.output());
    for (const char *word : {"fail", "fatal", "timed out", "clone"})
        EXPECT_EQ(daemon.output().find(word), std::string::npos) << "the daemon reported an error: " << word;
    step("the tools it ran");
    note(read_file(state_file("calls")));
    note("scenario: clean");
}

// --------------------------------------------------------------- power ---

// The board: qemu's virt machine (arm, aarch64) in suspend-to-idle with the
// PL031 RTC, or the PC in deep sleep (ACPI S3) with the CMOS RTC.
struct board_kind {
    std::string map;       // the example board map of packaging/board-maps
    std::string rtc_irq;   // the RTC's name in /proc/interrupts
    bool deep = false;     // deep sleep: the firmware wakes the board
};

board_kind this_board()
{
    utsname name = {};
    uname(&name);
    if (std::string(name.machine) == "x86_64")
        return {"qemu-pc", "rtc0", true};
    return {"qemu-virt", "pl031", false};
}

// Power cycles of the soak: dmt_cycles=N on the kernel command line.
int soak_cycles()
{
    std::string cmdline = read_file("/proc/cmdline");
    size_t at = cmdline.find("dmt_cycles=");
    int cycles = at == std::string::npos ? 0 : std::atoi(cmdline.c_str() + at + 11);
    return cycles > 0 ? cycles : 10;
}

// The interrupt number of the device whose /proc/interrupts line names it.
std::string irq_of(const std::string &device)
{
    for (const std::string &line : lines_of(read_file("/proc/interrupts"))) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || line.find(device) == std::string::npos)
            continue;
        std::string number = line.substr(0, colon);
        number.erase(0, number.find_first_not_of(' '));
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
            return number;
    }
    return "";
}

// The kernel's log buffer.
std::string kernel_log()
{
    int size = klogctl(10, nullptr, 0);  // SYSLOG_ACTION_SIZE_BUFFER
    if (size <= 0)
        return "";
    std::string log(static_cast<size_t>(size), '\0');
    int n = klogctl(3, log.data(), size);  // SYSLOG_ACTION_READ_ALL
    log.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return log;
}

// The interrupt of the last wake-up that the kernel logged.
std::string last_wake_irq()
{
    const std::string marker = "Triggering wakeup from IRQ ";
    std::string irq;
    for (const std::string &line : lines_of(kernel_log())) {
        size_t at = line.find(marker);
        if (at != std::string::npos)
            irq = std::to_string(std::atol(line.c_str() + at + marker.size()));
    }
    return irq;
}

bool kernel_said(const std::string &text)
{
    return kernel_log().find(text) != std::string::npos;
}

// The sleep tool's line on what woke the board names the interrupt ("IRQ
// <irq>" as a whole number) or the source ("(<source>").
bool names_wake_source(const std::string &sleep_err, const std::string &irq, const std::string &source)
{
    if (sleep_err.compare(0, 19, "dmt-sleep: woken by") != 0)
        return false;
    if (sleep_err.find("(" + source) != std::string::npos)
        return true;
    const std::string wanted = "IRQ " + irq;
    for (size_t at = sleep_err.find(wanted); !irq.empty() && at != std::string::npos;
         at = sleep_err.find(wanted, at + 1)) {
        size_t next = at + wanted.size();
        if (next == sleep_err.size() || (!isalnum(static_cast<unsigned char>(sleep_err[next])) && sleep_err[next] != '_'))
            return true;
    }
    return false;
}

class power : public ::testing::Test {
protected:
    static board_kind board;
    static installed_daemon daemon;
    static bool broken;  // a step failed: the machine's state is unknown
    static std::string setup_problem;  // why the daemon is not ready, once
    pid_t holder = 0;

    static void SetUpTestSuite()
    {
        setup_problem = "the tools could not be put in place";
        board = this_board();
        clear_state();
        make_dirs(REAL_TOOLS);
        make_dirs(directory_of(DMT_BOARD_MAP_PATH));
        // The machine's example map, whose power-off command is this
        // program's, which ends in the map's own.
        std::string map;
        for (const std::string &line : lines_of(read_file(std::string(DMT_MACHINE_BOARD_MAPS) + "/" + board.map + ".conf"))) {
            if (line.compare(0, 11, "poweroff = ") == 0) {
                write_file(state_file("power-off.command"), line.substr(11) + "\n");
                map += "poweroff = " + POWER_OFF + "\n";
            } else {
                map += line + "\n";
            }
        }
        write_file(DMT_BOARD_MAP_PATH, map);
        // The container start tool records its calls; the wake-trigger and
        // sleep tools are the real program, reached through stand-ins that
        // note the RTC's time at setting and check the lock's holder first;
        // the alarm power-off tool is the real program under its own name.
        broken = true;
        std::error_code ec;
        std::filesystem::copy_file(DMT_WAKE_TRIGGER_TOOL, REAL_TOOLS + "/program", ec);
        if (ec)
            return;
        for (const char *tool : {DMT_WAKE_TRIGGER_TOOL, DMT_SLEEP_TOOL, DMT_ALARM_POWEROFF_TOOL}) {
            if (symlink("program", (REAL_TOOLS + "/" + basename_of(tool)).c_str()) != 0)
                return;
            unlink(tool);
        }
        if (symlink((REAL_TOOLS + "/" + basename_of(DMT_ALARM_POWEROFF_TOOL)).c_str(), DMT_ALARM_POWEROFF_TOOL) != 0)
            return;
        std::string self = link_target("/proc/self/exe");
        for (const std::string &path : {std::string(DMT_WAKE_TRIGGER_TOOL), std::string(DMT_SLEEP_TOOL),
                                        std::string(DMT_CONTAINER_START_TOOL), POWER_OFF}) {
            make_dirs(directory_of(path));
            unlink(path.c_str());
            if (symlink(self.c_str(), path.c_str()) != 0)
                return;
        }
        std::string shown;
        for (const std::string &line : lines_of(map))
            if (!line.empty() && line[0] != ';')
                shown += line + " ";
        printf("%s board map: %s\n", RESULT, shown.c_str());
        std::string wake_switch = trimmed(read_file(GPIO_KEYS_WAKEUP));
        printf("%s %d power cycles; mem_sleep: %s; gpio-keys wake switch: %s\n", RESULT, soak_cycles(),
               trimmed(read_file("/sys/power/mem_sleep")).c_str(), wake_switch.empty() ? "none" : wake_switch.c_str());
        fflush(stdout);
        configure("NONE", "'RTC:600'");
        broken = !daemon.start();
        setup_problem = broken ? std::string("the daemon did not bind @") + DMT_SOCKET_NAME + ": " + daemon.output()
                               : "";
    }
    static void TearDownTestSuite()
    {
        // The shutdown leaves the daemon to the power-off; after a failure
        // it goes with the machine's forced power-off.
    }

    void SetUp() override
    {
        if (!setup_problem.empty()) {
            std::string problem = setup_problem;
            setup_problem.clear();
            FAIL() << problem;
        }
        if (broken)
            GTEST_SKIP() << "an earlier step failed";
    }
    void TearDown() override
    {
        if (HasFailure()) {
            broken = true;
            note_records(daemon);
        }
    }

    // One stop in sleep mode with the given causes: the container is started
    // again, the sleep tool ran under the daemon's holder, the lock is
    // released and the holder gone; suspends more suspends and "back from
    // suspend." lines than before (0: none, for a refused set-up). The
    // caller checks the rest.
    void sleep_cycle(int suspends, const std::string &causes, const std::string &marker)
    {
        const long before = number_in(STATS + "/success");
        const size_t starts = calls_of(START_CALL);
        const size_t backs = daemon.said("back from suspend.");
        write_file(state_file("checks"), "");
        for (const char *name : {"sleep.err", "rtc-set", "alarm", "resumed"})
            unlink(state_file(name).c_str());
        configure("SLEEP", causes);
        to_console("dmt-power: " + marker);
        notify("container_stop");
        AWAIT("the container start tool runs", calls_of(START_CALL) >= starts + 1);
        if (suspends > 0) {
            holder = holder_seen_by("sleep");
            ASSERT_GT(holder, 0);
            AWAIT("the lock is released", lock_gone());
            AWAIT("the holder ends and is collected", task_gone(holder));
        } else {
            AWAIT("the lock is released", lock_gone());
        }
        const long after = number_in(STATS + "/success");
        ASSERT_EQ(after, before + suspends) << "suspends by the kernel (the sleep tool did not suspend?)";
        if (suspends > 0) {
            ASSERT_EQ(read_file(state_file("sleep.err")).compare(0, 16, "dmt-sleep: woken"), 0)
                << "the sleep tool did not say what woke the board: " << read_file(state_file("sleep.err"));
        }
        ASSERT_EQ(daemon.said("back from suspend."), backs + suspends);
        ASSERT_EQ(daemon.output().find("failed to power_suspend"), std::string::npos)
            << "the daemon reports a failed suspend";
    }

    // A stop with one cause; cause_device: its name in the sleep tool's line.
    void woken_by(const std::string &cause, const std::string &what, const std::string &marker,
                  const std::string &irq_name, const std::string &cause_device)
    {
        ASSERT_NO_FATAL_FAILURE(sleep_cycle(1, "'" + cause + "'", marker));
        std::string woke = last_wake_irq();
        ASSERT_EQ(woke, irq_of(irq_name)) << "not woken by " << what;
        std::string err = trimmed(read_file(state_file("sleep.err")));
        EXPECT_TRUE(names_wake_source(err, woke, cause_device)) << "the sleep tool does not name " << what << ": " << err;
        std::string alarm = trimmed(read_file(RTC + "/wakealarm"));
        EXPECT_EQ(alarm, "") << "the RTC alarm is set";
        note("suspended under holder " + std::to_string(holder) + ", woken by " + what + " (IRQ " + woke +
             "), RTC alarm clear; " + err);
    }
};

board_kind power::board;
installed_daemon power::daemon;
bool power::broken = true;
std::string power::setup_problem;

// 'RTC:5': the daemon's configuration takes no alarm below 60 s; it warns
// and sets 60. The alarm must read the RTC's time when it was set plus 60 s
// (the time may tick once between the two reads), and the board must wake
// by the RTC no earlier than that alarm and at most 5 s later, on the RTC's
// own clock.
TEST_F(power, rtc)
{
    const std::string warning = "rtc wakeup time must greater than 60";
    const size_t warnings = count_of(daemon.output(), warning);
    ASSERT_NO_FATAL_FAILURE(sleep_cycle(1, "'RTC:5'", "stop: RTC:5"));
    std::string rtc_set = read_file(state_file("rtc-set"));
    ASSERT_NE(rtc_set, "") << "the RTC alarm was not set through the wake-trigger tool";
    long set_at = std::atol(rtc_set.c_str());
    long seconds = std::atol(rtc_set.c_str() + rtc_set.find(' ') + 1);
    long alarm = number_in(state_file("alarm"));
    long resumed = number_in(state_file("resumed"));
    EXPECT_EQ(seconds, 60) << "the alarm was set to +" << seconds << " s";
    long ahead = alarm - set_at;
    EXPECT_TRUE(ahead >= 60 && ahead <= 61) << "the alarm " << alarm << " is " << ahead
                                            << " s after the RTC's time at setting " << set_at;
    long late = resumed - alarm;
    EXPECT_TRUE(late >= 0 && late <= 5) << "resumed at the RTC's time " << resumed << ", " << late
                                        << " s after the alarm " << alarm;
    std::string rtc_irq = irq_of(board.rtc_irq);
    if (board.deep) {
        // From deep sleep the firmware wakes the board: the kernel logs no
        // wake-up interrupt, and the suspend must have been deep.
        EXPECT_TRUE(kernel_said("Waking up from system sleep state S3")) << "no resume from S3 in the kernel's log";
    } else {
        EXPECT_EQ(last_wake_irq(), rtc_irq) << "not woken by the RTC's interrupt";
    }
    std::string err = trimmed(read_file(state_file("sleep.err")));
    EXPECT_TRUE(names_wake_source(err, rtc_irq, "rtc)")) << "the sleep tool does not name the RTC: " << err;
    EXPECT_GT(count_of(daemon.output(), warning), warnings) << "no warning about the alarm below 60 s";
    note("suspended under holder " + std::to_string(holder) + ", alarm set at RTC time " + std::to_string(set_at) +
         " to " + std::to_string(alarm) + " (+" + std::to_string(ahead) + " s), woken by the RTC " +
         std::to_string(late) + " s after it (" + err + "), container started, lock released");
}

TEST_F(power, sw1)
{
    if (!path_exists(GPIO_KEYS_WAKEUP))
        GTEST_SKIP() << "the power key of this machine cannot wake it (no wakeup-source)";
    woken_by("SW1", "the power key", "press SW1", "GPIO Key Poweroff", "sw1");
}

TEST_F(power, uart)
{
    if (board.deep)
        GTEST_SKIP() << "a byte does not wake the PC from deep sleep (the cycles wake it by the monitor)";
    woken_by("UART", "a byte on the serial line", "send a byte", "pl011", "uart3");
}

// A cause that the board map does not name: the wake-trigger tool fails,
// the daemon does not suspend and starts the container again.
TEST_F(power, unmapped)
{
    const long fails = number_in(STATS + "/fail");
    const std::string refusal = "failed to power_enable_wakeup_causes().";
    const size_t said_before = daemon.said(refusal);
    ASSERT_NO_FATAL_FAILURE(sleep_cycle(0, "'GPIO'", "stop: GPIO (not in the board map)"));
    EXPECT_EQ(daemon.said(refusal), said_before + 1);
    EXPECT_EQ(number_in(STATS + "/fail"), fails) << "a suspend was attempted";
    EXPECT_NE(daemon.output().find("names no device for gpio"), std::string::npos) << "the tool did not say why";
    note("failed to power_enable_wakeup_causes(), no suspend, container started, lock released");
}

std::vector<pid_t> swupdate_tasks()
{
    std::vector<pid_t> tasks;
    std::error_code ec;
    for (const std::filesystem::directory_entry &dir : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string entry = dir.path().filename();
        if (entry.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = static_cast<pid_t>(std::atol(entry.c_str()));
        if (process_name(pid) == "swupdate")
            tasks.push_back(pid);
    }
    return tasks;
}

// The daemon's memory: its address space and its anonymous resident memory
// (heap and stacks).
std::string daemon_memory(pid_t pid)
{
    return "VmSize " + status_field(pid, "VmSize") + ", RssAnon " + status_field(pid, "RssAnon");
}

// The soak: stops in a row, each a whole stop, real suspend, wake-up by a
// byte (the RTC's shortest alarm, 60 s, would make each cycle a minute; the
// PC is woken by the build machine) and container start. After each cycle
// the lock must be gone, the holder ended and no task named swupdate left,
// and the daemon's descriptors and memory as before the first; the first
// cycle where one is not ends the soak.
TEST_F(power, cycles)
{
    const int cycles = soak_cycles();
    const std::map<int, std::string> descriptors = descriptors_of(daemon.pid);
    const std::string memory = daemon_memory(daemon.pid);
    const double started = uptime();
    for (int i = 1; i <= cycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i) + ", " + std::to_string(i - 1) + " cycles done");
        ASSERT_NO_FATAL_FAILURE(sleep_cycle(1, "'UART'", "send a byte (cycle " + std::to_string(i) + ")"));
        ASSERT_EQ(descriptors_of(daemon.pid), descriptors) << "the daemon's descriptors changed";
        ASSERT_EQ(swupdate_tasks(), std::vector<pid_t>{}) << "tasks named swupdate left";
        ASSERT_TRUE(lock_gone()) << "the lock is left";
        ASSERT_FALSE(task_gone(daemon.pid)) << "the daemon has ended";
        ASSERT_EQ(daemon_memory(daemon.pid), memory) << "the daemon's memory, against before the first cycle";
    }
    const double took = uptime() - started;
    char per_cycle[32];
    snprintf(per_cycle, sizeof(per_cycle), "%.2f", took / cycles);
    note(std::to_string(cycles) + " cycles done: " + std::to_string(cycles) + " suspends and resumes in " +
         seconds_text(took) + " s (" + per_cycle + " s a cycle); no holder, no lock left; the daemon's " +
         std::to_string(descriptors.size()) + " descriptors and memory (" + memory + ") unchanged");
}

// The shutdown: the daemon's holder runs the alarm power-off tool, which
// sets the alarm and runs the board map's power-off command (this program
// under the name power-off). When it runs, the RTC's alarm must read its
// time + 200 s (within 2 s) and the daemon's holder must hold the lock. The
// command powers the machine off once the runner has reported.
TEST_F(power, shutdown)
{
    configure("SHUTDOWN", "'RTC:200'");
    to_console("dmt-power: stop: shutdown RTC:200");
    notify("container_stop");
    AWAIT("the board map's power-off command runs", path_exists(state_file("power-off.seen")));
    // The RTC's time, its alarm, the lock's owner, what is wrong with the
    // owner ("" when nothing), as the command saw them.
    std::vector<std::string> seen = lines_of(read_file(state_file("power-off.seen")));
    ASSERT_EQ(seen.size(), 4u) << read_file(state_file("power-off.seen"));
    long now = std::atol(seen[0].c_str());
    const std::string &alarm = seen[1];
    const std::string &owner = seen[2];
    EXPECT_EQ(seen[3], "") << "the lock's holder as the power-off command saw it";
    long ahead = std::atol(alarm.c_str()) - now;
    EXPECT_TRUE(ahead >= 198 && ahead <= 202) << "the alarm reads '" << alarm << "', " << ahead
                                              << " s after the power-off time " << now;
    note("at " + std::to_string(now) + " the alarm reads " + alarm + " (+" + std::to_string(ahead) +
         " s), the lock held by " + owner + "; powering off");
}

// ------------------------------------------------------------- results ---

// One result line for each case as the machine's runner reads it, its notes
// (and on a failure its failed checks) indented below.
class result_lines : public ::testing::EmptyTestEventListener {
    double started_ = 0;
    std::vector<std::string> failures_;

    void OnTestStart(const ::testing::TestInfo &) override
    {
        started_ = uptime();
        notes.clear();
        failures_.clear();
    }
    void OnTestPartResult(const ::testing::TestPartResult &result) override
    {
        if (result.failed())
            failures_.push_back(std::string(result.file_name() ? basename_of(result.file_name()) : "?") + ":" +
                                std::to_string(result.line_number()) + ": " + result.message());
    }
    void OnTestEnd(const ::testing::TestInfo &info) override
    {
        std::string label = std::string(info.test_suite_name()) + " " + info.name();
        for (char &c : label)
            if (c == '_')
                c = ' ';
        const std::string took = seconds_text(uptime() - started_);
        const ::testing::TestResult &result = *info.result();
        if (result.Skipped()) {
            std::string why;
            for (int i = 0; i < result.total_part_count(); ++i)
                if (result.GetTestPartResult(i).skipped())
                    why = result.GetTestPartResult(i).message();
            printf("%s skip %s: %s\n", RESULT, label.c_str(), why.c_str());
        } else if (result.Passed()) {
            std::string summary = notes.empty() ? "" : ": " + notes.back();
            printf("%s pass %s (%s s)%s\n", RESULT, label.c_str(), took.c_str(), summary.c_str());
            if (notes.size() > 1)
                for (size_t i = 0; i + 1 < notes.size(); ++i)
                    printf("    | %s\n", notes[i].c_str());
        } else {
            printf("%s FAIL %s (%s s); its output:\n", RESULT, label.c_str(), took.c_str());
            for (const std::string &failure : failures_)
                for (const std::string &line : lines_of(failure))
                    printf("    | %s\n", line.c_str());
            for (const std::string &line : notes)
                printf("    | %s\n", line.c_str());
        }
        fflush(stdout);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    const std::string name = argc > 0 ? basename_of(argv[0]) : "";
    for (const char *tool : {DMT_WAKE_TRIGGER_TOOL, DMT_SLEEP_TOOL, DMT_ALARM_POWEROFF_TOOL, DMT_CONTAINER_START_TOOL})
        if (name == basename_of(tool))
            return run_stand_in(name, argc, argv);
    if (name == basename_of(POWER_OFF))
        return run_power_off();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::TestEventListeners &listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new result_lines);
    return RUN_ALL_TESTS();
}
