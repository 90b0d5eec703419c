// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The daemon role (see service.h): start-up, the notification loop, and
// the stop sequence of a "container_stop" (reload the configuration, pass
// the updater gate and acquire the install lock, run the power actions,
// restart the container after a suspend, release the lock).
#include "service/service.h"

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "channel/channel.h"
#include "common/unique_fd.h"
#include "config/config.h"
#include "dmt_settings.h"
#include "ini_reader/ini_reader.h"
#include "journal/journal.h"
#include "power/power.h"
#include "process/process.h"
#include "service/waiter.h"
#include "update_lock/update_lock.h"

// The daemon's one current configuration.
static dmt_config_ptr current_config;

// Replaces the current configuration with a fresh load of the file; keeps
// the current one when loading fails (a file that exists but cannot be
// read, memory that runs out).
static void reload_config()
{
    dmt_config *fresh = nullptr;
    if (dmt_config_load(DMT_CONFIG_PATH, &fresh) == 0)
        current_config.reset(fresh);
    else
        report_line(stderr, LINE_FAILURE, "failed to dmt_config_load().");
}

// Room for a container name: a target is part of one configuration line.
static constexpr size_t CONTAINER_NAME_SIZE = INI_BUFFERSIZE;

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The container name as the tool expects it, into name: trailing blanks
// are dropped, then one pair of enclosing single quotes, which
// configuration files use around names, is removed.
static void copy_container_name(const char *target, char (&name)[CONTAINER_NAME_SIZE])
{
    size_t length = strnlen(target, CONTAINER_NAME_SIZE - 1);
    while (length > 0 && is_blank(target[length - 1]))
        --length;
    if (length >= 2 && target[0] == '\'' && target[length - 1] == '\'') {
        ++target;
        length -= 2;
    }
    memcpy(name, target, length);
    name[length] = '\0';
}

// Runs the container start tool with the name as its one argument, without
// a shell, and waits for it; its exit status is not examined. -1 when the
// tool could not be started.
static int start_container(const char *target)
{
    char name[CONTAINER_NAME_SIZE];
    copy_container_name(target, name);
    char tool[sizeof(DMT_CONTAINER_START_TOOL)];
    memcpy(tool, DMT_CONTAINER_START_TOOL, sizeof(tool));
    char *argv[] = {tool, name, nullptr};
    return run_program(tool, argv) == RUN_FAILED ? -1 : 0;
}

static void shut_down()
{
    uint32_t seconds = SHUTDOWN_MIN_SECONDS;
    uint32_t rtc;
    if (dmt_config_find_wakeup(current_config.get(), WAKEUP_RTC, &rtc) == 0 && rtc > seconds)
        seconds = rtc;
    // A power-off that failed leaves the device running: the lock must not
    // stay held, or no update could ever be installed.
    if (power_shutdown(seconds) < 0) {
        report_line(stdout, LINE_FAILURE, "failed to power_shutdown().");
        release_swupdate_lock();
    }
}

static void sleep_and_restart()
{
    const dmt_config *config = current_config.get();
    disable_wake_triggers();
    if (power_enable_wakeup_causes(config) < 0)
        report_line(stdout, LINE_FAILURE, "failed to power_enable_wakeup_causes().");
    else if (power_suspend() < 0)
        report_line(stdout, LINE_FAILURE, "failed to power_suspend().");
    else
        puts("back from suspend.");
    const char *target = dmt_config_first_target(config);
    if (target != nullptr && start_container(target) < 0)
        report_line(stdout, LINE_FAILURE, "failed to start_container().");
    release_swupdate_lock();
}

void handle_container_stop()
{
    puts("the container is stopped.");
    reload_config();
    power_mode mode = dmt_config_get_mode(current_config.get());
    if (mode != MODE_SHUTDOWN && mode != MODE_SLEEP)
        return;
    if (acquire_lock_for_stop() == STOP_DROPPED)
        return;
    if (mode == MODE_SHUTDOWN)
        shut_down();
    else
        sleep_and_restart();
}

// Acts on one notification of that kind. Returns false when the service
// is to stop.
static bool serve_message(message_kind kind)
{
    switch (kind) {
    case MESSAGE_STOP:
        handle_container_stop();
        return true;
    case MESSAGE_QUIT:
        puts("quit the service...");
        return false;
    case MESSAGE_END:
        return false;
    case MESSAGE_OTHER:
        break;
    }
    return true;
}

bool serve_datagram(const char *message, ssize_t length)
{
    return serve_message(classify_message(message, length));
}

void service_loop(int fd)
{
    char message[DMT_MESSAGE_SIZE + 1];
    for (;;) {
        // What the waits kept comes first, in the order sent.
        message_kind kind;
        if (!take_kept_message(&kind)) {
            ssize_t n = sock_receive(fd, message, DMT_MESSAGE_SIZE);
            if (n > 0)
                message[n] = '\0';
            kind = classify_message(message, n);
        }
        if (!serve_message(kind))
            return;
    }
}

// Makes the process state that the daemon relies on, whatever its starter
// left: descriptors 0 to 2 open (else the socket would become one of them,
// and a lock holder keeps those), children that can be waited for, and a
// write to a vanished output reader that fails instead of killing the
// daemon in the middle of a sequence.
static void prepare_process()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            int opened = open(DMT_DEV_NULL, O_RDWR);
            if (opened >= 0 && opened != fd) {
                dup2(opened, fd);
                close(opened);
            }
        }
    }
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
}

int service_main()
{
    prepare_process();
    dmt_config *loaded = nullptr;
    if (dmt_config_load(DMT_CONFIG_PATH, &loaded) < 0) {
        report_line(stderr, LINE_FAILURE, "failed to dmt_config_load().");
        return -1;
    }
    current_config.reset(loaded);
    unique_fd fd(create_server_socket());
    if (!fd.valid()) {
        report_line(stderr, LINE_FAILURE, "failed to create_server_socket().");
        current_config.reset();
        return -1;
    }
    // A holder left by a daemon that has ended can now be ended. The socket
    // may have been passed on by a service manager, which keeps the name
    // bound across restarts, so owning it proves nothing about other
    // daemons: a holder counts as left behind only once its own daemon is
    // gone.
    serve_socket_in_waits(fd.get());
    end_predecessor_holder();
    service_loop(fd.get());
    serve_socket_in_waits(-1);
    end_datagram_droppers();
    fd.reset();
    current_config.reset();
    return 0;
}
