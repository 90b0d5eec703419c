// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Test support that needs no build-time settings: files, processes, output,
// waiting with a deadline, temporary directories and transcripts.
#pragma once

#include <stdio.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

// Result of running a program to its end.
struct run_result {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs argv[0] with the given argument vector (argv0 is what the program
// sees as its name) and collects its output. in_child, when given, runs in
// the child just before the program is started.
run_result run_captured(const std::string &path, const std::vector<std::string> &argv,
                        const std::function<void()> &in_child = {});

// Makes each of the system calls numbered in numbers fail with error, in
// this process and in every program it starts from then on (a seccomp
// filter; it needs no privilege once the process has given up gaining
// any). Meant for a child that is about to start a program, to show how
// that program copes with a kernel or a resource that fails it. false when
// the kernel refuses the filter.
bool fail_system_calls(std::initializer_list<long> numbers, int error);

// Makes setsockopt(2) of the option name at level fail with error, as
// fail_system_calls does for whole calls: in the test of a kernel that does
// not know the option (on little-endian machines, where the filter's
// argument words are the low halves).
bool fail_socket_option(int level, int name, int error);

// Makes every call of the system call number, in this process and in every
// task it starts from then on, wait for an answer that never comes (a
// seccomp filter whose notifications are read from the returned listener
// descriptor and never answered); a task waiting so still dies of SIGKILL.
// -1 when the kernel refuses (before Linux 5.0).
int stall_system_call(long number);

// Reads from fd until its end (or an error) and returns what came.
std::string read_all(int fd);
// Reads a whole file; "" when it cannot be read.
std::string read_file(const std::string &path);
// Writes a file, creating its parent directories; mode applied afterwards.
void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
// Creates a directory and its parents.
void make_dirs(const std::string &path);
// Removes a path and everything below it.
void remove_tree(const std::string &path);
// Makes one directory with exactly that mode (the umask left out); false
// when it exists or cannot be made. Returns its result rather than failing
// a test, so that it serves in the bodies of as_user.
bool make_dir_as_is(const std::string &path, mode_t mode = 0755);
// Makes a new file (mode 0644, the umask applied) holding text; false when
// the file exists or cannot be made or written. Serves in as_user bodies.
bool make_file_as_is(const std::string &path, const std::string &text = "");
bool path_exists(const std::string &path);

// Polls condition every few milliseconds until it holds or timeout_ms has
// passed on the monotonic clock; returns its last answer.
bool wait_until(const std::function<bool()> &condition, int timeout_ms = 20000);

// How often what occurs in text (without overlaps).
size_t count_of(const std::string &text, const std::string &what);

// Redirects standard output and standard error of this process (stdio and
// the descriptors alike) into files for as long as it lives; finish()
// restores them and returns what was written.
struct output_capture {
    int saved_out = -1;
    int saved_err = -1;
    FILE *out_file = nullptr;
    FILE *err_file = nullptr;
    output_capture();
    output_capture(const output_capture &) = delete;
    output_capture &operator=(const output_capture &) = delete;
    run_result finish();
    ~output_capture();
};

// Runs code and returns what it printed on standard output.
template <typename Code>
std::string capture_stdout(Code code)
{
    output_capture capture;
    code();
    return capture.finish().out;
}

// The descriptors open in process pid, each with what it refers to (its
// link in /proc/<pid>/fd); one that closes while they are read is left out.
std::map<int, std::string> descriptors_of(pid_t pid);

// Processes whose parent is parent, zombies included.
std::vector<pid_t> children_of(pid_t parent);
// True while process pid exists and has not ended (no zombie).
bool process_runs(pid_t pid);
// The id of a process that has just ended and been collected.
pid_t dead_pid();

// User id of a stranger: anyone who may write /tmp.
constexpr uid_t STRANGER_UID = 65534;
// True when this process may act as other users (chown, setuid).
bool can_act_as_other_users();
// Sets all user and group ids of this process to uid (no supplementary
// groups); true when it worked.
bool become_user(uid_t uid);
// Runs body in a child process with all user and group ids set to uid;
// true when it returned true.
bool as_user(uid_t uid, const std::function<bool()> &body);
// Gives the calling process a mount namespace of its own; false when this
// machine does not allow it.
bool own_mounts();
// True when a child process can take a mount namespace of its own and mount
// a file system in it; asked once, in a child that then ends.
bool can_own_mounts();
// Runs body in a child that has entered the mount namespace of process pid;
// true when it returned true.
bool in_mounts_of(pid_t pid, const std::function<bool()> &body);
// Writes zeros to a new file at path until its file system is full; false
// when the file cannot be made.
bool fill_file_system(const std::string &path);

// A default-made T in memory that the child processes forked from now on
// share with the caller (a counter of what a flood sent, say); nullptr when
// it cannot be mapped. Unmapped with munmap(p, sizeof(T)).
template <typename T> T *shared_object()
{
    void *memory = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : new (memory) T();
}

// Starts a child process that runs work, reports its answer to this process
// in one byte and then pauses until it is killed; it also dies with the
// test process (unless work changes its user). Returns the child's id, -1
// when none could be started; *answer is false when work returned false or
// the child ended without reporting.
pid_t start_reporting_child(const std::function<bool()> &work, bool *answer);

// A live child process with the given name (standing in for an updater, or
// any other process), running as user uid (-1: this process's user), killed
// and collected by end() or when it goes out of scope. It also dies with
// the test process.
struct fake_updater {
    pid_t pid = 0;
    explicit fake_updater(const char *name = "swupdate", uid_t uid = static_cast<uid_t>(-1));
    fake_updater(const fake_updater &) = delete;
    fake_updater &operator=(const fake_updater &) = delete;
    void end();
    ~fake_updater();
};
// The fake updaters alive at the moment.
std::set<pid_t> live_fake_updaters();

// Counts the opens of a file from the moment it is made on: an event
// counter of what a process does with the file. The kernel merges repeated
// opens that were not yet read, so the count is a lower bound of the opens.
class open_counter {
public:
    explicit open_counter(const std::string &path);
    ~open_counter();
    open_counter(const open_counter &) = delete;
    open_counter &operator=(const open_counter &) = delete;
    size_t opens();

private:
    int fd_;
    size_t count_ = 0;
};

// A temporary directory for the fixture files of one test, removed with it.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    // Writes a file of that name into the directory; returns its path.
    std::string file(const std::string &name, const std::string &content, mode_t mode = 0644) const;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Lines of a transcript.
using lines = std::vector<std::string>;
// The lines, each followed by a newline.
std::string join(const lines &l);
// The parts one after another.
lines concat(std::initializer_list<lines> parts);
// text without the lines for which drop is true; their count in *dropped.
std::string without_lines(const std::string &text, const std::function<bool(const std::string &)> &drop,
                          size_t *dropped = nullptr);
