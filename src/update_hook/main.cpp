// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// dmt-update-lock: the updater's side of the install lock, run from the
// updater's hooks. Reads its command line, calls the lock module's updater
// side (update_lock/updater_side.h) and says what came of it: nothing on
// success unless --verbose asks for one line on standard output, one line
// on standard error and status 1 for every failure, status 2 for a command
// line it does not take.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/decimal.h"
#include "update_lock/updater_side.h"
#include "dmt_settings.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The longest wait for the lock that the command line takes, in seconds
// (a week).
constexpr unsigned long long max_wait_seconds = 7 * 24 * 3600;

const char usage_line[] =
    "usage: dmt-update-lock acquire (--updater NAME | --anchor PID) [--wait SECONDS] [--verbose]"
    " | release [--verbose] | set waiting|rebooting | clear waiting|rebooting";

// One line, with the command's name in front, at once on stream.
__attribute__((format(printf, 2, 3))) void say(FILE *stream, const char *format, ...)
{
    fputs("dmt-update-lock: ", stream);
    va_list args;
    va_start(args, format);
    vfprintf(stream, format, args);
    va_end(args);
    fputc('\n', stream);
    fflush(stream);
}

int usage()
{
    say(stderr, "%s", usage_line);
    return EXIT_USAGE;
}

// The whole of text as a decimal number of at most max. -1 otherwise.
int read_number(const char *text, unsigned long long max, unsigned long long *value)
{
    const char *p = text;
    return parse_decimal(&p, max, value) == 0 && *p == '\0' ? 0 : -1;
}

// A process name as the kernel keeps it: 1 to 15 characters, none of them
// a slash, a blank or a control character.
bool is_process_name(const char *text)
{
    size_t length = strlen(text);
    if (length == 0 || length > 15)
        return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c == '/' || c >= 0x7f)
            return false;
    }
    return true;
}

int acquire(int argc, char **argv)
{
    const char *updater = nullptr;
    const char *anchor_text = nullptr;
    unsigned long long wait_seconds = 0;
    bool verbose = false;
    for (int i = 2; i < argc; ++i) {
        const char *option = argv[i];
        if (strcmp(option, "--verbose") == 0) {
            verbose = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const char *value = argv[++i];
        if (strcmp(option, "--updater") == 0 && updater == nullptr && is_process_name(value))
            updater = value;
        else if (strcmp(option, "--anchor") == 0 && anchor_text == nullptr)
            anchor_text = value;
        else if (strcmp(option, "--wait") == 0 && read_number(value, max_wait_seconds, &wait_seconds) == 0)
            continue;
        else
            return usage();
    }
    if ((updater == nullptr) == (anchor_text == nullptr))
        return usage();

    process_mark anchor;
    if (updater != nullptr) {
        if (find_ancestor_named(updater, &anchor) < 0) {
            say(stderr, "no process named %s among the callers.", updater);
            return EXIT_FAILED;
        }
    } else {
        unsigned long long pid;
        if (read_number(anchor_text, 0x7fffffff, &pid) < 0 || pid == 0)
            return usage();
        if (mark_trusted_process(static_cast<pid_t>(pid), &anchor) < 0) {
            say(stderr, "process %llu does not run, or not as a trusted user.", pid);
            return EXIT_FAILED;
        }
    }

    pid_t keeper = 0;
    const unsigned seconds = static_cast<unsigned>(wait_seconds);
    switch (acquire_updater_lock(anchor, seconds, &keeper)) {
    case UPDATER_LOCK_HELD:
        if (verbose)
            say(stdout, "install lock held by process %d.", static_cast<int>(keeper));
        return 0;
    case UPDATER_LOCK_BUSY:
        say(stderr, "the install lock is still held by a live updater after %u seconds.", seconds);
        break;
    case UPDATER_LOCK_STUCK:
        say(stderr, "the install lock could not be taken within %u seconds.", seconds);
        break;
    case UPDATER_LOCK_ABSENT:
        say(stderr, "failed to create the install lock %s.", DMT_LOCK_DIR);
        break;
    case UPDATER_ANCHOR_GONE:
        say(stderr, "the updater ended before the install lock was taken.");
        break;
    case UPDATER_LOCK_FAILED:
        say(stderr, "failed to start the keeper of the install lock.");
        break;
    }
    return EXIT_FAILED;
}

int release(int argc, char **argv)
{
    bool verbose = false;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--verbose") != 0)
            return usage();
        verbose = true;
    }
    pid_t keeper = 0;
    switch (release_updater_lock(&keeper)) {
    case UPDATER_RELEASED:
        if (verbose)
            say(stdout, "install lock of process %d released.", static_cast<int>(keeper));
        return 0;
    case UPDATER_NOT_HELD:
        if (verbose)
            say(stdout, "no install lock of this command is held.");
        return 0;
    case UPDATER_KEEPER_STUCK:
        break;
    }
    say(stderr, "the keeper of the install lock, process %d, did not end.", static_cast<int>(keeper));
    return EXIT_FAILED;
}

int change_flag(int argc, char **argv, bool set)
{
    if (argc != 3)
        return usage();
    const char *path;
    if (strcmp(argv[2], "waiting") == 0)
        path = DMT_SWUPDATE_WAITING_PATH;
    else if (strcmp(argv[2], "rebooting") == 0)
        path = DMT_SWUPDATE_REBOOTING_PATH;
    else
        return usage();
    switch (set ? set_updater_flag(path) : clear_updater_flag(path)) {
    case UPDATER_FLAG_DONE:
        return 0;
    case UPDATER_FLAG_FOREIGN:
        say(stderr, "%s belongs to another user; it is left in place.", path);
        break;
    case UPDATER_FLAG_FAILED:
        say(stderr, set ? "failed to create %s." : "failed to remove %s.", path);
        break;
    }
    return EXIT_FAILED;
}

}  // namespace

int main(int argc, char **argv)
{
#if DMT_ROOT_AT_RUN_TIME
    if (load_sandbox_root() < 0)
        return EXIT_FAILED;
#endif
    if (argc < 2)
        return usage();
    const char *verb = argv[1];
    if (strcmp(verb, "acquire") == 0)
        return acquire(argc, argv);
    if (strcmp(verb, "release") == 0)
        return release(argc, argv);
    if (strcmp(verb, "set") == 0)
        return change_flag(argc, argv, true);
    if (strcmp(verb, "clear") == 0)
        return change_flag(argc, argv, false);
    return usage();
}
