// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

/* Floor for the daemon: the least C code that does the daemon's system work.
 *
 * Start-up: read the configuration file with fgets into a 512-byte line,
 * create the socket, ask for the sender's credentials, bind the abstract
 * name with the same length, then block in recvmsg with the same buffers.
 *
 * "container_stop": the sleep sequence that the benchmark configures
 * (MODE 'SLEEP', WAKEUP 'RTC:600' and 'SW1', TARGET app), with its command
 * lines written out here instead of computed: print the line, re-read the
 * file, look at the lock's owner file, make the lock directory and write the
 * owner file, run each power-tool line through the shell one after another,
 * start the container tool directly (the program does not use a shell for
 * it either), and remove the lock through the shell.
 *
 * "quit" prints the line and ends. Built with the settings header of the
 * program it is compared with (gcc -include .../dmt_settings.h). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static void read_config(void)
{
    FILE *file = fopen(DMT_CONFIG_PATH, "rb");
    if (file == NULL)
        return;
    char line[512];
    while (fgets(line, sizeof(line), file) != NULL) {
    }
    fclose(file);
}

static void run_sleep_sequence(void)
{
    static const char *const lines[] = {
        DMT_WAKE_TRIGGER_TOOL " all disabled",
        DMT_WAKE_TRIGGER_TOOL " sw1 disabled",
        DMT_WAKE_TRIGGER_TOOL " rtc enabled +600",
        DMT_WAKE_TRIGGER_TOOL " sw1 enabled",
        DMT_SLEEP_TOOL,
    };
    puts("the container is stopped.");
    read_config();
    int owner = open(DMT_LOCK_PID_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (owner >= 0)
        close(owner);
    mkdir(DMT_LOCK_DIR, 0755);
    int pid_file = open(DMT_LOCK_PID_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (pid_file >= 0) {
        char text[22];
        int length = snprintf(text, sizeof(text), "%d\n", getpid());
        if (write(pid_file, text, (size_t)length + 1) < 0)
            puts("failed to write().");
        close(pid_file);
    }
    for (size_t i = 0; i < sizeof(lines) / sizeof(lines[0]); ++i)
        system(lines[i]);
    puts("back from suspend.");
    char tool[] = DMT_CONTAINER_START_TOOL;
    char name[] = "app";
    char *argv[] = {tool, name, NULL};
    pid_t child;
    if (posix_spawn(&child, tool, NULL, NULL, argv, environ) == 0)
        waitpid(child, NULL, 0);
    system("rm -rf " DMT_LOCK_DIR);
}

int main(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    read_config();
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 255;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, DMT_SOCKET_NAME, strlen(DMT_SOCKET_NAME));
    socklen_t length = offsetof(struct sockaddr_un, sun_path) + 1 + strlen(DMT_SOCKET_NAME);
    if (bind(fd, (struct sockaddr *)&addr, length) < 0) {
        puts("failed to bind().");
        return 255;
    }
    for (;;) {
        char message[129];
        struct sockaddr_un from;
        struct iovec iov = {message, 128};
        char control[CMSG_SPACE(sizeof(struct ucred))];
        struct msghdr msg = {0};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n <= 0)
            break;
        message[n] = '\0';
        if (strcmp(message, "container_stop") == 0) {
            run_sleep_sequence();
        } else if (strcmp(message, "quit") == 0) {
            puts("quit the service...");
            break;
        }
    }
    close(fd);
    return 0;
}
