// The daemon role: start-up, the notification loop and the stop sequence.
#pragma once

// Loads the configuration, binds the socket and serves notifications until
// told to quit. Returns 0, or -1 when start-up failed (line on stderr).
int service_main();

// Serves datagrams on fd until "quit", an empty datagram or a failed receive.
void service_loop(int fd);

// One "container_stop" notification: reload, gate, lock, power action.
void handle_container_stop();
