// The name space of accepted sockets: a user's socket holds its network
// name space, and so does one taken from a listener's queue, after the
// listener is gone.
#include <gtest/gtest.h>

#include <kavro/net_namespace.h>
#include <kavro/sock.h>

#include <cstring>

#include "sock_test_env.h"

#define L(x) ((long)(x))

namespace {

int users() { return __atomic_load_n(&init_net.ns_count, __ATOMIC_ACQUIRE); }

TEST(AcceptNetns, AcceptedSocketHoldsTheListenersNameSpace)
{
    sock_test_setup();
    int before = users();
    long l = sys_socket(AF_UNIX, SOCK_STREAM, 0, 0, 0, 0);
    long c = sys_socket(AF_UNIX, SOCK_STREAM, 0, 0, 0, 0);
    ASSERT_GE(l, 0);
    ASSERT_GE(c, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, "\0accept-netns", 13);
    int alen = 2 + 13;
    ASSERT_EQ(sys_bind(l, L(&a), alen, 0, 0, 0), 0);
    ASSERT_EQ(sys_listen(l, 4, 0, 0, 0, 0), 0);
    ASSERT_EQ(sys_connect(c, L(&a), alen, 0, 0, 0), 0);
    EXPECT_EQ(users(), before + 2);
    long s = sys_accept4(l, 0, 0, 0, 0, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(users(), before + 3);
    sys_close(l);
    // The connecting side and the accepted one remain (each keeps the
    // other's record while it is its peer).
    EXPECT_EQ(users(), before + 2) << "the accepted socket lost its reference with the listener";
    sys_close(c);
    sys_close(s);
    EXPECT_EQ(users(), before);
}

} // namespace
