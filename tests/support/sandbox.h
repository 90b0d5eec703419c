// Test support: the sandbox variant's file tree, running the real
// executable, and a daemon under test.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "dmt_settings.h"

// Result of running a program to its end.
struct run_result {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs argv[0] with the given argument vector (argv0 is what the program
// sees as its name) and collects its output.
run_result run_program(const std::string &path, const std::vector<std::string> &argv);

// Reads a whole file; "" when it cannot be read.
std::string read_file(const std::string &path);
// Writes a file, creating its parent directories; mode applied afterwards.
void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
// Creates a directory and its parents.
void make_dirs(const std::string &path);
// Removes a path and everything below it.
void remove_tree(const std::string &path);
bool path_exists(const std::string &path);

// Empties the sandbox root (configuration, tools, lock, flags) so that each
// test starts from a clean device.
void reset_sandbox();

// A daemon of the sandbox variant, its output captured in a file.
struct daemon_under_test {
    pid_t pid = 0;
    std::string log_path;

    // Starts the daemon and waits until its socket accepts datagrams.
    // in_child, when given, runs in the daemon's process just before the
    // executable is started (to change its namespaces, limits and the like).
    // Returns false when it did not come up.
    bool start(const std::function<void()> &in_child = {});
    // Sends "quit" (if still running) and waits for the daemon to end;
    // returns its exit status.
    int stop();
    // Everything the daemon printed so far (stdout and stderr interleaved).
    std::string output() const;
    // Waits until output() contains text; false on time-out.
    bool wait_for_output(const std::string &text, int timeout_ms = 10000) const;
    // Waits until the daemon is blocked receiving the next datagram, so that
    // the notifications it has begun to serve are served completely.
    bool wait_idle(int timeout_ms = 20000) const;
    // Waits until the daemon sleeps between two looks at the updater or two
    // attempts at the lock.
    bool wait_pausing(int timeout_ms = 20000) const;
    ~daemon_under_test();
};

// Polls condition every few milliseconds until it holds or timeout_ms has
// passed; returns its last answer.
bool wait_until(const std::function<bool()> &condition, int timeout_ms = 20000);

// Sends raw bytes as one datagram to the sandbox daemon's socket, with the
// given address length (0: the correct one). Returns 0 on success.
int send_datagram(const std::string &bytes, size_t address_length = 0);

// Recording stand-ins for the device's power tools and the container start
// tool, installed at the sandbox's tool paths. Each run appends its name
// and arguments joined by blanks to calls_log_path(), the same arguments
// separated by '|' to argv_log_path() (to show argument boundaries), prints
// "+ <name> <args>" on standard output, and exits with the status that
// set_tool_status gave for that exact line (0 by default).
void install_fake_tools();
std::string calls_log_path();
std::string argv_log_path();
void set_tool_status(const std::string &line, int status);
// Shell code that every stand-in sources after it has recorded its call and
// before it exits; it sees the recorded text in $line and may set $status.
std::string tool_hook_path();
// The lines of calls_log_path(), in order.
std::vector<std::string> recorded_calls();

// Redirects standard output and standard error of this process into files
// for as long as it lives; finish() restores them and returns what was
// written.
struct output_capture {
    int saved_out = -1;
    int saved_err = -1;
    std::string out_path;
    std::string err_path;
    output_capture();
    run_result finish();
    ~output_capture();
};

// Processes whose parent is parent, zombies included.
std::vector<pid_t> children_of(pid_t parent);

// Lines of a transcript.
using lines = std::vector<std::string>;
// The lines, each followed by a newline.
std::string join(const lines &l);
// The parts one after another.
lines concat(std::initializer_list<lines> parts);

// A temporary directory for the fixture files of one test, removed with it.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    // Writes a file of that name into the directory; returns its path.
    std::string file(const std::string &name, const std::string &content) const;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// User id of a stranger: anyone who may write /tmp.
constexpr uid_t STRANGER_UID = 65534;
// True when this process may act as other users (chown, setuid).
bool can_act_as_other_users();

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
