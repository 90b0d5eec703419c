// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

/* Floor for the notifier: the least C code that makes the same system calls
 * as "dmt_notify <message>" -- role chosen by the invocation name, message
 * checked, socket, connect to the abstract name with the same length, send,
 * close, and the same lines on a line-buffered standard output.
 * Built with the settings header of the program it is compared with
 * (gcc -include .../dmt_settings.h), so both address the same socket. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    char *name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    char *dot = strchr(name, '.');
    if (dot)
        *dot = '\0';
    if (strcmp(name, "dmt_notify") != 0)
        return 1;
    if (argc != 2) {
        puts("Usage: dmt_notify <message>");
        return 255;
    }
    if (strcmp(argv[1], "container_stop") != 0 && strcmp(argv[1], "quit") != 0) {
        printf("unknown message: '%s'\n", argv[1]);
        return 255;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        puts("failed to socket().");
        puts("failed to create_client_socket().");
        return 0;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, DMT_SOCKET_NAME, strlen(DMT_SOCKET_NAME));
    socklen_t length = offsetof(struct sockaddr_un, sun_path) + 1 + strlen(DMT_SOCKET_NAME);
    if (connect(fd, (struct sockaddr *)&addr, length) < 0) {
        close(fd);
        puts("failed to connect().");
        puts("failed to create_client_socket().");
        return 0;
    }
    size_t size = strlen(argv[1]);
    if (send(fd, argv[1], size, 0) != (ssize_t)size)
        puts("failed to sock_send().");
    close(fd);
    return 0;
}
