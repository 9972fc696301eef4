// TCP in the inet family on the host's IPv4 layer: the protocol and
// socket-type registration, and the socket calls that need no peer
// (bind, listen, the level-6 options through the socket layer, close).
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/net.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_cong.h>
#include <kavro/sock.h>
#include <uapi/kavro/in.h>
#include <uapi/kavro/socket.h>
#include <uapi/kavro/tcp.h>

#include "ipv4_test_env.h"

namespace {

class TcpInet : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ipv4_test_setup();
        static int once = tcp_v4_init();
        ASSERT_EQ(once, 0);
    }
    socket *make()
    {
        socket *s = nullptr;
        EXPECT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &s), 0);
        return s;
    }
};

TEST_F(TcpInet, ProtocolSixAndStreamSocketsAreTcp)
{
    const net_protocol *np = inet_protocol_get(IPPROTO_TCP);
    ASSERT_NE(np, nullptr);
    EXPECT_EQ(np->handler, tcp_v4_rcv);
    socket *s = make();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(inet_sk(s->sk)->sk_prot, &tcp_prot);
    EXPECT_EQ(s->sk->sk_state, TCP_CLOSE);
    EXPECT_NE(inet_csk(s->sk)->icsk_af_ops, nullptr) << "segments leave through the IPv4 operations";
    EXPECT_STREQ(inet_csk(s->sk)->icsk_ca_ops->name, "cubic") << "the default after start-up";
    sock_release(s);
}

TEST_F(TcpInet, OptionsThroughTheSocketLayer)
{
    socket *s = make();
    ASSERT_NE(s, nullptr);
    int v = 80;
    EXPECT_EQ(sock_setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &v, sizeof v), -EINVAL);
    v = 200;
    ASSERT_EQ(sock_setsockopt(s, IPPROTO_TCP, TCP_LINGER2, &v, sizeof v), 0);
    int got = 0, len = sizeof got;
    ASSERT_EQ(sock_getsockopt(s, IPPROTO_TCP, TCP_LINGER2, &got, &len), 0);
    EXPECT_EQ(got, 120);
    char name[16] = {};
    len = sizeof name;
    ASSERT_EQ(sock_getsockopt(s, IPPROTO_TCP, TCP_CONGESTION, name, &len), 0);
    EXPECT_STREQ(name, "cubic");
    EXPECT_EQ(sock_setsockopt(s, IPPROTO_TCP, TCP_CONGESTION, "reno", 4), 0);
    EXPECT_STREQ(inet_csk(s->sk)->icsk_ca_ops->name, "reno");
    v = 1;
    EXPECT_EQ(sock_setsockopt(s, IPPROTO_TCP, 99, &v, sizeof v), -ENOPROTOOPT);
    // Other levels go to the IP options.
    v = 0x10;
    EXPECT_EQ(sock_setsockopt(s, SOL_IP, IP_TOS, &v, sizeof v), 0);
    EXPECT_EQ(inet_sk(s->sk)->tos, 0x10);
    sock_release(s);
}

TEST_F(TcpInet, BindListenAndClose)
{
    socket *s = make();
    ASSERT_NE(s, nullptr);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = cpu_to_be16(8081);
    a.sin_addr.s_addr = cpu_to_be32(0x7f000001);
    ASSERT_EQ(s->ops->bind(s, &a, sizeof a), 0);
    ASSERT_EQ(s->ops->listen(s, 8), 0);
    EXPECT_EQ(s->sk->sk_state, TCP_LISTEN);
    struct sock *l = tcp_v4_lookup_listener(&init_net, a.sin_addr.s_addr, a.sin_port);
    EXPECT_EQ(l, s->sk);
    if (l)
        sock_put(l);
    // The port is taken for a second listener.
    socket *t = make();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ops->bind(t, &a, sizeof a), -EADDRINUSE);
    sock_release(t);
    sock_release(s);
    EXPECT_EQ(tcp_v4_lookup_listener(&init_net, a.sin_addr.s_addr, a.sin_port), nullptr) << "closed";
}

} // namespace
