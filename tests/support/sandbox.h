// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Test support for the sandbox variant: its file tree, the simulated
// device's tools, a daemon under test, the install lock's owner, and the
// transcripts of the usual sequences.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "dmt_settings.h"
#include "support/common.h"

// The root of the sandbox: every test process of the sandbox variant has a
// directory of its own (see private_root.cpp), which the daemons and tools it
// starts take from DMT_SANDBOX_ROOT in their environment.
std::string sandbox_root();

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
    // Kills the daemon with SIGKILL and collects it.
    void kill_now();
    // Everything the daemon printed so far (stdout and stderr interleaved).
    std::string output() const;
    // Waits until output() contains text; false on time-out.
    bool wait_for_output(const std::string &text, int timeout_ms = 20000) const;
    // Waits until the daemon is blocked receiving the next datagram, so that
    // the notifications it has begun to serve are served completely.
    bool wait_idle(int timeout_ms = 20000) const;
    // Waits until the daemon sleeps between two looks at the updater or two
    // attempts at the lock.
    bool wait_pausing(int timeout_ms = 20000) const;
    // Sends a stop and waits until it has been served.
    bool stop_and_wait();
    ~daemon_under_test();
};

// Sends raw bytes as one datagram to the sandbox daemon's socket, with the
// given address length (0: the correct one). Returns 0 on success.
int send_datagram(const std::string &bytes, size_t address_length = 0);

// Sends one byte with fd attached (SCM_RIGHTS) on socket, to the daemon's
// address when to_daemon. The send's result, with errno.
ssize_t send_with_descriptor(int socket, int fd, bool to_daemon);

// In a process about to run the daemon: hands fd on as a service manager
// does (descriptor 3, kept across the exec, LISTEN_PID and LISTEN_FDS).
void pass_on_as_listen_socket(int fd);

// The simulated device's tools (sim/device_tool.c), installed at the
// sandbox's tool paths. Each run appends its name and arguments joined by
// blanks to calls_log_path(), the same arguments separated by '|' to
// argv_log_path() (to show argument boundaries), prints "+ <name> <args>"
// on standard output, and exits with the status that set_tool_status gave
// for that line (0 by default). An entry ending in '*' stands for every
// line that begins with the rest.
void install_fake_tools();
// Removes every control file of the tools: hook, status, delay, blocking.
void clear_tool_controls();
std::string calls_log_path();
std::string argv_log_path();
void set_tool_status(const std::string &line, int status);
// The tool waits until path exists before it ends.
void set_tool_block(const std::string &line, const std::string &path);
// Shell code that every stand-in sources before it exits; it sees the
// recorded text in $line and may set $status.
std::string tool_hook_path();
// The lines of calls_log_path(), in order.
std::vector<std::string> recorded_calls();

// Who owned the install lock while a tool ran.
struct lock_record {
    pid_t owner = 0;       // the id in the owner file
    std::string name;      // the owner's process name
    pid_t parent = 0;      // the owner's parent
    std::string dir_user;  // the user id that owns the lock directory
    std::string line;      // the tool's command line
};
// Makes the tools whose line matches the shell pattern record the lock's
// owner while they run.
void record_lock_owners(const std::string &pattern);
std::vector<lock_record> lock_records();

// Names of the stale locks moved out of the lock path that are still
// beside it.
std::vector<std::string> moved_stale_locks();

// The lines of a stop sequence that moved count locks aside and left them
// there: after the sequence's first line, one line for each moved lock
// beside the lock path (there must be count of them).
lines with_moved_locks_left(const lines &sequence, size_t count = 1);

// The id in the lock's owner file, 0 when there is none.
pid_t lock_owner();
// Starts a process that sends "container_stop" to the daemon's name as the
// stranger (STRANGER_UID), without pause, for as long as it lives, counting
// the datagrams sent in *sent (memory shared with the caller); it dies with
// the caller.
pid_t start_stranger_flood(std::atomic<long> *sent);

// Ends a lock holder left holding the lock by a daemon that is gone or
// broken: SIGINT lets it remove the lock and end; SIGKILL when it does not
// end in time.
void end_leftover_holder();

// The sleep sequence of SLEEP_CONFIG, as the daemon and the tools print it.
inline const char SLEEP_CONFIG[] = "MODE='SLEEP'\nWAKEUP='RTC:600','SW1'\nTARGET=app\n";
inline const lines SLEEP_START = {
    "the container is stopped.",
    "+ tavo-set-wake-trigger all disabled",
    "+ tavo-set-wake-trigger sw1 disabled",
};
inline const lines SLEEP_SEQUENCE = concat({SLEEP_START,
                                            {"+ tavo-set-wake-trigger rtc enabled +600",
                                             "+ tavo-set-wake-trigger sw1 enabled", "+ tavo-sleep",
                                             "back from suspend.", "+ crateup app"}});
// The directory that holds the install lock and the updater's flags (the
// sandbox's /tmp).
inline const std::string LOCK_PARENT =
    std::string(DMT_LOCK_DIR).substr(0, std::string(DMT_LOCK_DIR).rfind('/'));
// The wake-trigger tool's path, as the daemon names it in its errors.
inline const std::string WAKE_TOOL = DMT_WAKE_TRIGGER_TOOL;
