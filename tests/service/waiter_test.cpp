// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The service's waiter: what a wait takes off the socket is kept as message
// kinds and comes back in the order sent, up to the end; what follows the
// end is taken off too and never kept; the awaited descriptor ends the wait.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "channel/channel.h"
#include "common/unique_fd.h"
#include "common/wait.h"
#include "service/waiter.h"
#include "support/sandbox.h"

namespace {

// The kinds kept, oldest first, taking them.
std::vector<message_kind> kept_kinds()
{
    std::vector<message_kind> kinds;
    message_kind kind;
    while (take_kept_message(&kind))
        kinds.push_back(kind);
    return kinds;
}

size_t queued_count(int fd)
{
    size_t count = 0;
    char buf[DMT_MESSAGE_SIZE];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0)
        ++count;
    return count;
}

TEST(Waiter, KeepsKindsInOrderUpToTheEndAndTakesOffTheRest)
{
    struct kept_case {
        const char *name;
        std::vector<std::string> sent;
        std::vector<message_kind> kept;
    };
    const kept_case cases[] = {
        {"stops and a quit", {"container_stop", "junk", "container_stop", "quit", "container_stop", "quit"},
         {MESSAGE_STOP, MESSAGE_STOP, MESSAGE_QUIT}},
        {"an empty datagram ends them", {"container_stop", "", "quit"}, {MESSAGE_STOP, MESSAGE_END}},
        {"a stop with bytes after a zero byte counts", {std::string("container_stop\0x", 16)}, {MESSAGE_STOP}},
        {"nothing but ignored texts", {"junk", "container_stopped"}, {}},
    };
    for (const kept_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_sandbox();
        unique_fd server(create_server_socket());
        ASSERT_TRUE(server.valid());
        for (const std::string &text : c.sent)
            ASSERT_EQ(send_datagram(text), 0);
        serve_socket_in_waits(server.get());
        EXPECT_FALSE(wait_for_event(-1, 100));
        EXPECT_EQ(kept_kinds(), c.kept);
        serve_socket_in_waits(-1);
        EXPECT_EQ(queued_count(server.get()), 0u);
    }
}

// The awaited descriptor ends the wait at once, with what came before it
// kept; without it, the wait lasts its time.
TEST(Waiter, EndsWhenTheAwaitedDescriptorIsReady)
{
    reset_sandbox();
    unique_fd server(create_server_socket());
    ASSERT_TRUE(server.valid());
    unique_fd event(eventfd(1, EFD_CLOEXEC));
    ASSERT_EQ(send_datagram("container_stop"), 0);
    serve_socket_in_waits(server.get());
    EXPECT_TRUE(wait_for_event(event.get(), 60000));
    unique_fd idle(eventfd(0, EFD_CLOEXEC));
    EXPECT_FALSE(wait_for_event(idle.get(), 50));
    EXPECT_EQ(kept_kinds(), std::vector<message_kind>{MESSAGE_STOP});
    serve_socket_in_waits(-1);
}

}  // namespace
