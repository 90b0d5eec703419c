#include "service/service.h"

#include <errno.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "channel/channel.h"
#include "common/unique_fd.h"
#include "config/config.h"
#include "dmt_settings.h"
#include "power/power.h"
#include "update_lock/update_lock.h"

extern char **environ;

// The daemon's one current configuration.
static dmt_config_ptr current_config;

// Shortest time the alarm power-off tool accepts, in seconds.
static constexpr uint32_t SHUTDOWN_MIN_SECONDS = 180;

// Room for the owner id read from the lock's owner file, terminator included.
static constexpr size_t OWNER_ID_SIZE = 21;

// Replaces the current configuration with a fresh load of the file; keeps
// the current one when loading fails.
static void reload_config()
{
    dmt_config *fresh = nullptr;
    if (dmt_config_load(DMT_CONFIG_PATH, &fresh) == 0)
        current_config.reset(fresh);
}

static bool file_exists(const char *path)
{
    return access(path, F_OK) == 0;
}

enum gate_result { GATE_PASS, GATE_DROP };

// Waits until the updater is in a state where the device may change its
// power state. GATE_DROP when the updater is about to reboot the device.
static gate_result swupdate_gate()
{
    char owner[OWNER_ID_SIZE];
    if (read_lock_owner(owner, sizeof(owner)) == 0)
        return GATE_PASS;
    // The daemon's own holder, left from a shutdown sequence, carries the
    // updater's name but is no updater: there is nothing to wait for.
    pid_t holder = lock_holder_pid();
    bool own_holder = holder != 0 && parse_pid_text(owner) == holder;
    while (!own_holder && is_swupdate_process(owner)) {
        if (file_exists(DMT_SWUPDATE_WAITING_PATH))
            return GATE_PASS;
        sleep(1);
    }
    if (file_exists(DMT_SWUPDATE_REBOOTING_PATH)) {
        puts("rebooting after swupdate in progress, ignore stop notification.");
        return GATE_DROP;
    }
    return GATE_PASS;
}

// Passes the gate and takes the install lock. Returns false when the
// notification is to be dropped.
static bool gate_and_lock()
{
    for (;;) {
        if (swupdate_gate() == GATE_DROP)
            return false;
        // A holder left from a shutdown sequence still holds the lock: go on
        // under it rather than start a second one.
        if (is_lock_holder_running())
            return true;
        bool acquired = false;
        if (acquire_swupdate_lock(&acquired) == 0) {
            puts("fatal error; failed to acquire_swupdate_lock().");
            return true;
        }
        if (acquired)
            return true;
        // A live updater holds the lock, or it cannot be created: try again
        // in a second rather than spin.
        sleep(1);
    }
}

// The container name as the tool expects it: one pair of enclosing single
// quotes, which configuration files use around names, is removed.
static std::string container_name(const char *target)
{
    size_t length = strlen(target);
    if (length >= 2 && target[0] == '\'' && target[length - 1] == '\'')
        return std::string(target + 1, length - 2);
    return std::string(target, length);
}

// Runs the container start tool with the name as its one argument, without
// a shell, and waits for it; its exit status is not examined. -1 when the
// tool could not be started.
static int start_container(const char *target)
{
    std::string name = container_name(target);
    char tool[] = DMT_CONTAINER_START_TOOL;
    char *argv[] = {tool, name.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, tool, nullptr, nullptr, argv, environ) != 0)
        return -1;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

static void shut_down()
{
    uint32_t seconds = SHUTDOWN_MIN_SECONDS;
    uint32_t rtc;
    if (dmt_config_find_wakeup(current_config.get(), WAKEUP_RTC, &rtc) == 0 && rtc > seconds)
        seconds = rtc;
    power_shutdown(seconds);
}

static void sleep_and_restart()
{
    const dmt_config *config = current_config.get();
    disable_wake_triggers();
    if (power_enable_wakeup_causes(config) < 0)
        puts("failed to power_enable_wakeup_causes().");
    else if (power_suspend() < 0)
        puts("failed to power_suspend().");
    else
        puts("back from suspend.");
    const char *target = dmt_config_first_target(config);
    if (target != nullptr && start_container(target) < 0)
        puts("failed to start_container().");
    release_swupdate_lock();
}

void handle_container_stop()
{
    puts("the container is stopped.");
    reload_config();
    power_mode mode = dmt_config_get_mode(current_config.get());
    if (mode != MODE_SHUTDOWN && mode != MODE_SLEEP)
        return;
    if (!gate_and_lock())
        return;
    if (mode == MODE_SHUTDOWN)
        shut_down();
    else
        sleep_and_restart();
}

bool serve_datagram(const char *message, ssize_t length)
{
    if (length <= 0)
        return false;
    if (strcmp(message, "container_stop") == 0) {
        handle_container_stop();
        return true;
    }
    if (strcmp(message, "quit") == 0) {
        puts("quit the service...");
        return false;
    }
    return true;
}

void service_loop(int fd)
{
    char message[DMT_MESSAGE_SIZE + 1];
    for (;;) {
        ssize_t n = sock_receive(fd, message, DMT_MESSAGE_SIZE);
        if (n > 0)
            message[n] = '\0';
        if (!serve_datagram(message, n))
            return;
    }
}

int service_main()
{
    dmt_config *loaded = nullptr;
    if (dmt_config_load(DMT_CONFIG_PATH, &loaded) < 0) {
        fputs("failed to dmt_config_load().\n", stderr);
        return -1;
    }
    current_config.reset(loaded);
    unique_fd fd(create_server_socket());
    if (!fd.valid()) {
        fputs("failed to create_server_socket().\n", stderr);
        current_config.reset();
        return -1;
    }
    service_loop(fd.get());
    fd.reset();
    current_config.reset();
    return 0;
}
