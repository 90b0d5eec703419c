#include "service/service.h"

#include <stdio.h>
#include <string.h>

#include "channel/channel.h"
#include "common/unique_fd.h"
#include "config/config.h"
#include "dmt_settings.h"

// The daemon's one current configuration.
static dmt_config_ptr current_config;

void handle_container_stop()
{
    puts("the container is stopped.");
}

void service_loop(int fd)
{
    char message[DMT_MESSAGE_SIZE + 1];
    for (;;) {
        ssize_t n = sock_receive(fd, message, DMT_MESSAGE_SIZE);
        if (n <= 0)
            return;
        message[n] = '\0';
        if (strcmp(message, "container_stop") == 0) {
            handle_container_stop();
        } else if (strcmp(message, "quit") == 0) {
            puts("quit the service...");
            return;
        }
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
