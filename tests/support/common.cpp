// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

#include "support/common.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

// Reads on until end of file or the first failed read, so an error gives the text read so far. The
// descriptor stays open and remains the caller's. On a pipe this returns only once every write end
// is closed.
std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// Waits for a child and gives its exit status, -1 when it did not exit.
static int exit_status(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A child ended by a signal has no exit status and gives -1 too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The hook in_child runs after the redirection and before the exec, so what it writes to
// descriptors 1 and 2 is captured as well. The program is found by path alone, with no PATH
// search, and argv supplies its own argv[0]. Status 127 can mean that the exec failed.
run_result run_captured(const std::string &path, const std::vector<std::string> &argv,
                        const std::function<void()> &in_child)
{
    run_result result;
    int out[2], err[2];
    if (pipe(out) < 0 || pipe(err) < 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        if (in_child)
            in_child();
        // The pointers borrow the strings in argv, which outlive the exec call; execv needs the
        // null pointer at the end.
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(path.c_str(), args.data());
        _exit(127);
    }
    // As long as the parent kept its write ends open, neither pipe could reach end of file and the
    // loop below would not finish.
    close(out[1]);
    close(err[1]);
    // Read both pipes without deadlocking on a full one.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a closed write end may be reported as POLLHUP
            // alone, and the read then returns 0. A descriptor set to -1 is skipped by poll and
            // has no events.
            if (fds[i].fd >= 0 && fds[i].revents) {
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof(buf));
                if (n > 0) {
                    texts[i]->append(buf, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
    }
    // The child is reaped only after both pipes have ended, so it can't be stuck writing to a full
    // pipe while the parent waits for it.
    result.status = exit_status(pid);
    return result;
}

// Builds a seccomp filter of one load, a pair of instructions for each number, and a final allow:
// two numbers make 1 + 2 * 2 + 1 = 6 instructions. The filter can't be taken off again and passes
// to children and executed programs, so it belongs in a process that is meant to end with it.
bool fail_system_calls(std::initializer_list<long> numbers, int error)
{
    // Programs started under the filter are of this machine's own
    // architecture, so the call numbers are compared without looking at it.
    std::vector<sock_filter> program;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (long number : numbers) {
        // A match goes on to the next instruction, which returns the error; a mismatch skips that
        // one and reaches the next number's test or the final allow.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    // Without root's rights the kernel accepts a filter only after no_new_privs is set, so that
    // call comes first.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Jump distances count from the instruction after the jump. The tests at indexes 1, 3 and 5 skip
// 5, 3 and 1 instructions on a mismatch, so each lands on the allow at index 7; only a call that
// passes all three reaches the error at index 6. An instruction added in between changes these
// distances.
bool fail_socket_option(int level, int name, int error)
{
    // setsockopt(fd, level, name, ...): the level and the name are the
    // call's second and third arguments (their low words).
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(SYS_setsockopt), 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(level), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(name), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter = {sizeof(program) / sizeof(program[0]), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Calls with this number wait in the kernel until whoever holds the returned listener descriptor
// answers them. The result is that descriptor, or -1 when the filter could not be installed.
int stall_system_call(long number)
{
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter = {sizeof(program) / sizeof(program[0]), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}

// A file that can't be opened and an empty file both give "". Reading to the end without asking
// for a size also suits /proc files, which report a size of 0.
std::string read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text = read_all(fd);
    close(fd);
    return text;
}

void make_dirs(const std::string &path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
}

void write_file(const std::string &path, const std::string &content, mode_t mode)
{
    // For a bare file name the parent path is empty; make_dirs then fails quietly and the file
    // goes into the current directory.
    make_dirs(fs::path(path).parent_path());
    {
        // The inner scope closes the stream, and so flushes the content, before the mode is set; a
        // mode without write permission therefore can't get in the way.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
    }
    // The mode is set explicitly because the umask limits it at creation, and a file that already
    // existed would keep its old one.
    chmod(path.c_str(), mode);
}

void remove_tree(const std::string &path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

bool make_dir_as_is(const std::string &path, mode_t mode)
{
    // mkdir applies the umask, chmod does not: with a umask of 022, a mode of 0777 first becomes
    // 0755 and then 0777. Parents are not created, and an existing path fails.
    return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0;
}

bool make_file_as_is(const std::string &path, const std::string &text)
{
    // O_EXCL makes an existing path fail, a symbolic link included, so success means that the
    // calling user created this file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the condition so that the descriptor is released even after a short or
    // failed write.
    return close(fd) == 0 && written;
}

bool path_exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow a final symbolic link, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

static void pause_ms(int ms)
{
    // For example, 1500 ms becomes 1 second and 500000000 nanoseconds, keeping the nanoseconds
    // below the one second that nanosleep accepts.
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Milliseconds on the monotonic clock.
static long long monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool wait_until(const std::function<bool()> &condition, int timeout_ms)
{
    // The deadline is on the clock, not a count of turns: the condition
    // itself may take long on a loaded machine.
    const long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        if (condition())
            return true;
        // The condition gets one last look after the deadline, in case it came true since the
        // check above. It is thus tested even with a timeout of 0.
        if (monotonic_ms() >= deadline)
            return condition();
        pause_ms(5);
    }
}

// The count starts here: opens before the watch is added are not seen. The non-blocking descriptor
// lets opens() stop when no event is left instead of waiting for one.
open_counter::open_counter(const std::string &path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path;
}

open_counter::~open_counter()
{
    close(fd_);
}

// Gives the running total since construction, not the number since the last call.
size_t open_counter::opens()
{
    alignas(inotify_event) char events[4096];
    ssize_t n;
    while ((n = read(fd_, events, sizeof(events))) > 0) {
        // Events vary in length: a fixed header, then len bytes of name, so the step to the next
        // one must include both.
        for (char *p = events; p < events + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(p)->len)
            ++count_;
    }
    return count_;
}

// Matches don't overlap: "aa" occurs once in "aaa". The search moves on by the length of what,
// which must therefore not be empty.
size_t count_of(const std::string &text, const std::string &what)
{
    size_t count = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++count;
    return count;
}

output_capture::output_capture()
{
    // Text still buffered belongs to the time before the capture; flushed later, it would end up
    // in the temporary files.
    fflush(stdout);
    fflush(stderr);
    out_file = tmpfile();
    err_file = tmpfile();
    saved_out = dup(STDOUT_FILENO);
    saved_err = dup(STDERR_FILENO);
    // Replacing the descriptors themselves, not just the stdio streams, also captures direct
    // writes and the output of child processes.
    dup2(fileno(out_file), STDOUT_FILENO);
    dup2(fileno(err_file), STDERR_FILENO);
}

// Also closes the file, which deletes it, so it can be called once for each capture.
static std::string contents(FILE *file)
{
    std::string text;
    rewind(file);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
        text.append(buf, n);
    fclose(file);
    return text;
}

run_result output_capture::finish()
{
    run_result r;
    // A negative saved_out marks a finished capture, so the destructor does nothing after an
    // explicit finish().
    if (saved_out < 0)
        return r;
    // The flush has to come before the descriptors are restored, or the last buffered text would
    // go to the real output and be missing from the result.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    saved_out = saved_err = -1;
    r.status = 0;
    r.out = contents(out_file);
    r.err = contents(err_file);
    return r;
}

output_capture::~output_capture()
{
    finish();
}

std::map<int, std::string> descriptors_of(pid_t pid)
{
    std::map<int, std::string> descriptors;
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_error;
        fs::path target = fs::read_symlink(entry.path(), link_error);
        // A descriptor closed between the listing and this read has no link any more and is left
        // out. A process that is gone gives an empty map.
        if (!link_error)
            descriptors[std::stoi(entry.path().filename())] = target.string();
    }
    return descriptors;
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_file(entry.path().string() + "/stat");
        // The fields after the parenthesised name: state, then the parent id.
        size_t close = stat.rfind(')');
        // A process that ended since the listing reads as an empty text and is skipped here.
        if (close == std::string::npos)
            continue;
        // The name may itself hold spaces and parentheses, hence the search for the last one: "12
        // (a) b) S 7" leaves " S 7", so the state is S and the parent 7.
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return children;
}

bool process_runs(pid_t pid)
{
    if (pid <= 0)
        return false;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t name_end = stat.rfind(')');
    // The state letter is two places after the closing parenthesis: in "12 (x) Z 1" they are at 7
    // and 5. A zombie has ended and only waits to be reaped, so it does not count as running.
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    // Reaping frees the id; until then the zombie would still hold it. It names no process until
    // the kernel hands it out again.
    waitpid(pid, nullptr, 0);
    return pid;
}

bool can_act_as_other_users()
{
    return geteuid() == 0;
}

bool become_user(uid_t uid)
{
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. Setting the real, effective and saved ids together leaves no way back, so callers do
    // this in a child.
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

// The body runs in a forked child, so only its true or false comes back; changes it makes to
// variables are lost to the caller. A failed change of user gives false as well.
bool as_user(uid_t uid, const std::function<bool()> &body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(become_user(uid) && body() ? 0 : 1);
    return exit_status(pid) == 0;
}

bool own_mounts()
{
    // Where "/" is a shared mount, later mounts would spread to the original namespace; making the
    // whole tree private prevents that.
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool can_own_mounts()
{
    // Tried once per process and remembered. The trial runs in a child, so its namespace and mount
    // vanish with it, and it includes a real mount because unshare alone does not prove that
    // mounting is allowed.
    static const bool answer = [] {
        temp_dir trial;
        pid_t pid = fork();
        if (pid == 0)
            _exit(own_mounts() && mount("tmpfs", trial.path().c_str(), "tmpfs", 0, "size=4k") == 0 ? 0 : 1);
        return pid > 0 && exit_status(pid) == 0;
    }();
    return answer;
}

bool in_mounts_of(pid_t pid, const std::function<bool()> &body)
{
    pid_t child = fork();
    if (child == 0) {
        // The namespace is opened through the present /proc before the switch; a child does the
        // switching so that the caller keeps its own mounts.
        int ns = open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        _exit(ns >= 0 && setns(ns, CLONE_NEWNS) == 0 && body() ? 0 : 1);
    }
    return exit_status(child) == 0;
}

// Returns once the work is done, while the child lives on so that what it set up stays in place.
// The caller must end and reap the child, even when the answer is false.
pid_t start_reporting_child(const std::function<bool()> &work, bool *answer)
{
    *answer = false;
    int report[2];
    if (pipe(report) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char byte = work() ? 1 : 0;
        if (write(report[1], &byte, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    // With the parent's write end closed, a child that dies before reporting gives end of file,
    // and so the answer false, instead of a wait without end.
    close(report[1]);
    char byte = 0;
    *answer = pid > 0 && read(report[0], &byte, 1) == 1 && byte == 1;
    close(report[0]);
    return pid;
}

// The updaters started and not yet ended by this process: the constructor adds to it and end()
// removes.
static std::set<pid_t> fake_updaters;

fake_updater::fake_updater(const char *name, uid_t uid)
{
    int ready[2];
    if (pipe(ready) < 0) {
        ADD_FAILURE() << "no pipe for a fake updater";
        return;
    }
    pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
        // A uid of -1 keeps the current user. The change comes before the death signal is
        // requested because the kernel clears that request when the effective ids change.
        if (uid != static_cast<uid_t>(-1) && !become_user(uid))
            _exit(1);
        // Ends with the test process, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the request above, no signal will come; a changed parent id
        // reveals that.
        if (getppid() != parent)
            _exit(1);
        prctl(PR_SET_NAME, name);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    // Renamed once the byte arrives.
    char byte;
    if (read(ready[0], &byte, 1) != 1)
        ADD_FAILURE() << "fake updater '" << name << "' did not start";
    close(ready[0]);
    fake_updaters.insert(pid);
}

void fake_updater::end()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        // Reaping makes the process disappear from /proc altogether; after the kill alone a zombie
        // would remain.
        waitpid(pid, nullptr, 0);
        fake_updaters.erase(pid);
        // Makes a second call, such as the destructor's after an explicit end(), do nothing.
        pid = 0;
    }
}

fake_updater::~fake_updater()
{
    end();
}

std::set<pid_t> live_fake_updaters()
{
    return fake_updaters;
}

temp_dir::temp_dir()
{
    char pattern[] = "/tmp/dmt-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array. On
    // failure path_ stays empty, and the destructor then removes nothing.
    if (mkdtemp(pattern) != nullptr)
        path_ = pattern;
    else
        ADD_FAILURE() << "no temporary directory";
}

temp_dir::~temp_dir()
{
    if (!path_.empty())
        remove_tree(path_);
}

std::string temp_dir::file(const std::string &name, const std::string &content, mode_t mode) const
{
    std::string path = path_ + "/" + name;
    write_file(path, content, mode);
    return path;
}

// Each line gets its newline, the last included: {"a", "b"} gives "a\nb\n", and no lines give "".
std::string join(const lines &l)
{
    std::string text;
    for (const std::string &line : l)
        text += line + "\n";
    return text;
}

lines concat(std::initializer_list<lines> parts)
{
    lines all;
    for (const lines &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The text handed to drop includes the line's newline, so a comparison with a whole line must
// allow for it. Pass a null dropped when the count is not wanted.
std::string without_lines(const std::string &text, const std::function<bool(const std::string &)> &drop,
                          size_t *dropped)
{
    std::string kept;
    size_t count = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        // End is one past the newline, or the end of the text for an unfinished last line: "a\nb"
        // splits into "a\n" (0 to 2) and "b" (2 to 3).
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        if (drop(line))
            ++count;
        else
            kept += line;
        start = end;
    }
    if (dropped != nullptr)
        *dropped = count;
    return kept;
}

// Writes zeros until a write fails, and leaves the file in place so that the space stays taken.
// True means that the file could be opened, whatever ended the writing.
bool fill_file_system(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    char block[4096] = {};
    while (write(fd, block, sizeof(block)) > 0) {
    }
    close(fd);
    return true;
}
