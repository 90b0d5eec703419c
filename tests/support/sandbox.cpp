// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

#include "support/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "channel/channel.h"

namespace fs = std::filesystem;

// The root is read anew on every call and kept nowhere else here, so each path built through
// in_sandbox follows what load_sandbox_root last put into sandbox_paths.
std::string sandbox_root()
{
    return sandbox_paths.root;
}

static std::string in_sandbox(const std::string &name)
{
    return sandbox_root() + "/" + name;
}

// The logs, the tools' control files and the lock records all lie under the root, so they go with
// it. Only parent directories come back: after this there is no configuration, no tool and no lock
// until the test makes them.
void reset_sandbox()
{
    remove_tree(sandbox_root());
    make_dirs(fs::path(DMT_CONFIG_PATH).parent_path());
    make_dirs(fs::path(DMT_WAKE_TRIGGER_TOOL).parent_path());
    make_dirs(fs::path(DMT_LOCK_DIR).parent_path());
    // Like /tmp: anyone may write there, and only remove what they own.
    chmod(fs::path(DMT_LOCK_DIR).parent_path().c_str(), 01777);
}

// Call it only while no daemon of this object runs, since pid is overwritten. The log is
// truncated, so output() then covers this run alone.
bool daemon_under_test::start(const std::function<void()> &in_child)
{
    log_path = in_sandbox("daemon.log");
    make_dirs(sandbox_root());
    // Close-on-exec ends this descriptor in the daemon at the exec; the copies that dup2 makes at
    // 1 and 2 do not inherit the flag and stay open.
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0)
        return false;
    pid = fork();
    if (pid == 0) {
        dup2(log, 1);
        dup2(log, 2);
        // Runs after the redirection, so what it prints lands in the daemon's log, and in the
        // forked child, so changes to limits or identity leave the test process alone.
        if (in_child)
            in_child();
        execl(DMT_TEST_EXE, "dormi-tools", static_cast<char *>(nullptr));
        // _exit rather than exit: the child is a copy of the test process and must not run its
        // exit handlers and static destructors.
        _exit(127);
    }
    close(log);
    // The daemon is up once a connect to its name succeeds.
    bool up = wait_until([&] {
        sockaddr_un addr;
        int fd = socket_address(&addr);
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), socket_address_length());
        close(fd);
        if (rc == 0)
            return true;
        int status;
        // A daemon that ended during start-up is collected here and pid cleared, which stops the
        // wait early and keeps later calls from signalling an id that may be reused.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = 0;
            return true;
        }
        return false;
    });
    // The wait also succeeds for a daemon that ended, so pid decides. After a time-out pid stays
    // set, and kill_now can still end the process.
    return up && pid > 0;
}

// Gives the exit status, or -1 when there is no daemon or a signal ended it, which includes the
// SIGKILL sent below after a time-out.
int daemon_under_test::stop()
{
    if (pid <= 0)
        return -1;
    int status = 0;
    // A daemon that has already ended is collected with its status and gets no "quit".
    if (waitpid(pid, &status, WNOHANG) != pid) {
        send_datagram("quit");
        if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void daemon_under_test::kill_now()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = 0;
    }
}

std::string daemon_under_test::output() const
{
    return read_file(log_path);
}

// Searches the whole log of this run, so text printed earlier satisfies it at once. To await a
// repeated line, count its occurrences as stop_and_wait does.
bool daemon_under_test::wait_for_output(const std::string &text, int timeout_ms) const
{
    return wait_until([&] { return output().find(text) != std::string::npos; }, timeout_ms);
}

// The system call the daemon's process is blocked in, -1 when unknown;
// its second argument in *second when asked for.
static long blocking_call(pid_t pid, unsigned long *second = nullptr)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/syscall");
    // The kernel writes "running" for a process that is not blocked, and a line starting with -1
    // for one blocked outside a system call; neither begins with a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return -1;
    if (second != nullptr) {
        // "number first second ..." with the arguments in hexadecimal.
        long number = 0;
        unsigned long first = 0;
        *second = 0;
        // For example, "7 0x7ffd10 0x1 0x3e8" gives number 7 and *second 1.
        if (sscanf(text.c_str(), "%ld %lx %lx", &number, &first, second) != 3)
            return -1;
    }
    return atol(text.c_str());
}

// This is a look at one moment: a datagram sent just before may still be unread while the daemon
// sits in the same receive. Await a visible effect of the datagram first.
bool daemon_under_test::wait_idle(int timeout_ms) const
{
    return wait_until([&] { return blocking_call(pid) == SYS_recvmsg; }, timeout_ms);
}

// True while the daemon sleeps between two looks at the updater or two
// attempts at the lock.
static bool is_pausing(pid_t pid)
{
    // A pause sleeps, or polls its socket alone (while it drops other
    // users' datagrams); the wait for the holder's report polls two
    // descriptors.
    unsigned long descriptors = 0;
    long call = blocking_call(pid, &descriptors);
#ifdef SYS_nanosleep
    if (call == SYS_nanosleep)
        return true;
#endif
#ifdef SYS_poll
    // The second argument of poll and ppoll is the number of descriptors. Some architectures,
    // aarch64 among them, have no poll call, hence the guard.
    if (call == SYS_poll)
        return descriptors == 1;
#endif
    if (call == SYS_ppoll)
        return descriptors == 1;
    return call == SYS_clock_nanosleep;
}

bool daemon_under_test::wait_pausing(int timeout_ms) const
{
    return wait_until([&] { return is_pausing(pid); }, timeout_ms);
}

bool daemon_under_test::stop_and_wait()
{
    // The daemon may still sit in the receive that the datagram ends: wait
    // for the stop's first line before waiting for the receive.
    const std::string stopped = "the container is stopped.\n";
    // Counted before sending, so earlier stops do not satisfy the wait: with one stop in the log,
    // it waits for the second.
    size_t stops = count_of(output(), stopped);
    return send_datagram("container_stop") == 0 &&
           wait_until([&] { return count_of(output(), stopped) > stops; }) && wait_idle();
}

// Does nothing after stop(), which clears pid; otherwise a test that leaves early still takes its
// daemon with it.
daemon_under_test::~daemon_under_test()
{
    kill_now();
}

int send_datagram(const std::string &bytes, size_t address_length)
{
    sockaddr_un addr;
    int fd = socket_address(&addr);
    if (fd < 0)
        return -1;
    // In an abstract socket address the length is part of the name, so another length addresses
    // another name.
    socklen_t len = address_length ? address_length : socket_address_length();
    ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&addr), len);
    close(fd);
    return n == static_cast<ssize_t>(bytes.size()) ? 0 : -1;
}

std::string calls_log_path()
{
    return in_sandbox("calls.log");
}

std::string argv_log_path()
{
    return in_sandbox("argv.log");
}

std::string tool_hook_path()
{
    return in_sandbox("tool-hook.sh");
}

void install_fake_tools()
{
    for (const char *path : {DMT_WAKE_TRIGGER_TOOL, DMT_ALARM_POWEROFF_TOOL, DMT_SLEEP_TOOL,
                             DMT_CONTAINER_START_TOOL}) {
        // A copy, not a link: tests take a tool away or change its mode.
        remove_tree(path);
        std::error_code ec;
        fs::copy_file(DMT_TEST_DEVICE_TOOL, path, ec);
        chmod(path, 0755);
    }
}

// The hook goes too, and with it what record_lock_owners installed. The call logs and the lock
// records already written stay.
void clear_tool_controls()
{
    for (const char *name : {"tool-hook.sh", "tool-status", "tool-delay", "tool-block"})
        remove_tree(in_sandbox(name));
}

// Rewrites the file with one entry added at its end: set_tool_status("tavo-sleep", 3) adds
// "tavo-sleep", a tab and "3". An earlier entry for the same line is kept.
static void add_control(const std::string &name, const std::string &line, const std::string &value)
{
    std::string path = in_sandbox(name);
    write_file(path, read_file(path) + line + "\t" + value + "\n");
}

void set_tool_status(const std::string &line, int status)
{
    add_control("tool-status", line, std::to_string(status));
}

void set_tool_block(const std::string &line, const std::string &path)
{
    add_control("tool-block", line, path);
}

std::vector<std::string> recorded_calls()
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(calls_log_path()));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

static std::string lock_records_path()
{
    return in_sandbox("lock-records");
}

// Replaces any hook installed before. The pattern goes unquoted into a shell case, so wildcards
// and '|' work, while blanks in it need quoting.
void record_lock_owners(const std::string &pattern)
{
    // For the parent, sed cuts the stat line through its last ") ", as a name may hold
    // parentheses: "512 (swupdate) S 498 ..." becomes "S 498 ...", whose second field is 498. A
    // value that cannot be read becomes "-", so the fields keep their places for lock_records.
    write_file(tool_hook_path(),
               "case \"$line\" in " + pattern + ")\n"
               "  owner=$(tr -d '\\000\\n' < '" + std::string(DMT_LOCK_PID_PATH) + "' 2>/dev/null)\n"
               "  name=$(tr -d '\\n' < /proc/$owner/comm 2>/dev/null)\n"
               "  parent=$(tr '\\n' ' ' < /proc/$owner/stat 2>/dev/null | sed 's/.*) //' | cut -d' ' -f2)\n"
               "  dir=$(stat -c %u '" + std::string(DMT_LOCK_DIR) + "' 2>/dev/null)\n"
               "  printf '%s %s %s %s %s\\n' \"${owner:--}\" \"${name:--}\" \"${parent:--}\" \"${dir:--}\" "
               "\"$line\" >> '" + lock_records_path() + "'\n"
               "esac\n");
}

std::vector<lock_record> lock_records()
{
    std::vector<lock_record> records;
    std::istringstream in(read_file(lock_records_path()));
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream fields(text);
        lock_record r;
        std::string owner, parent;
        fields >> owner >> r.name >> parent >> r.dir_user;
        // The "-" of a missing value becomes 0 here; in name and dir_user it stays "-".
        r.owner = atoi(owner.c_str());
        r.parent = atoi(parent.c_str());
        // The command line comes last in the record because it may hold blanks: the rest of the
        // text is taken whole.
        std::getline(fields >> std::ws, r.line);
        records.push_back(r);
    }
    return records;
}

pid_t lock_owner()
{
    return static_cast<pid_t>(atoi(read_file(DMT_LOCK_PID_PATH).c_str()));
}

std::vector<std::string> moved_stale_locks()
{
    const fs::path lock(DMT_LOCK_DIR);
    const std::string prefix = lock.filename().string() + ".stale-";
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception. The order of the names is unspecified.
    for (const auto &entry : fs::directory_iterator(lock.parent_path(), error)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            names.push_back(name);
    }
    return names;
}

// A sequence a, b, c with two moved locks becomes a, the two lock lines, b, c. A wrong count fails
// the test without ending it, and the result lists the locks really found.
lines with_moved_locks_left(const lines &sequence, size_t count)
{
    std::vector<std::string> moved = moved_stale_locks();
    EXPECT_EQ(moved.size(), count);
    lines result(sequence.begin(), sequence.begin() + (sequence.empty() ? 0 : 1));
    for (const std::string &name : moved)
        result.push_back("stale install lock " + LOCK_PARENT + "/" + name + " is left in place.");
    result.insert(result.end(), sequence.begin() + (sequence.empty() ? 0 : 1), sequence.end());
    return result;
}

ssize_t send_with_descriptor(int socket, int fd, bool to_daemon)
{
    sockaddr_un address;
    char byte = 'x';
    iovec iov = {&byte, 1};
    // Aligned because the buffer is accessed as a cmsghdr. CMSG_SPACE counts the padding after the
    // descriptor and CMSG_LEN below does not: typically 24 and 20 bytes on 64-bit Linux.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (to_daemon) {
        // Only the address is wanted; the socket that comes with it is closed at once.
        int scratch = socket_address(&address);
        close(scratch);
        msg.msg_name = &address;
        msg.msg_namelen = static_cast<socklen_t>(socket_address_length());
    }
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // test. The caller still owns fd.
    return sendmsg(socket, &msg, MSG_NOSIGNAL);
}

void pass_on_as_listen_socket(int fd)
{
    // dup2 of a descriptor onto itself changes nothing, so its close-on-exec flag must be cleared
    // by hand; a copy made by dup2 starts without the flag.
    if (fd == 3)
        fcntl(3, F_SETFD, 0);
    else
        dup2(fd, 3);
    // The id must be that of the process that calls exec, which keeps it; so this belongs in the
    // child, for instance in start's in_child.
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", "1", 1);
}

pid_t start_stranger_flood(std::atomic<long> *sent)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!become_user(STRANGER_UID))
            _exit(1);
        int fd = create_client_socket();
        if (fd < 0)
            _exit(1);
        for (;;) {
            // 14 is the length of the text without its final null. Failed sends are not counted
            // and are tried again at once.
            if (sock_send(fd, "container_stop", 14) == 0)
                ++*sent;
        }
    }
    return pid;
}

void end_leftover_holder()
{
    // Ids of 1 or below are never signalled: kill(0) would reach the whole
    // test run.
    pid_t holder = lock_owner();
    // The name is checked because the owner file may hold the id of some unrelated process. comm
    // ends in a newline, so the comparison includes it.
    if (holder <= 1 || read_file("/proc/" + std::to_string(holder) + "/comm") != "swupdate\n")
        return;
    kill(holder, SIGINT);
    // After SIGKILL the holder cannot remove its lock, so the directory may remain until
    // reset_sandbox.
    if (!wait_until([&] { return !process_runs(holder); }, 5000))
        kill(holder, SIGKILL);
}
