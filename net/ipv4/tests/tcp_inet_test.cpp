// TCP in the inet family on the host's IPv4 layer: the protocol and
// socket-type registration, and the socket calls that need no peer
// (bind, listen, the level-6 options through the socket layer, close).
#include <gtest/gtest.h>

#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/net/snmp.h>
#include <kavro/net.h>
#include <kavro/net/inet_hashtables.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_cong.h>
#include <kavro/sock.h>
#include <uapi/kavro/in.h>
#include <uapi/kavro/socket.h>
#include <uapi/kavro/tcp.h>

#include <kavro/net/checksum.h>
#include <kavro/net/dst.h>
#include <kavro/net/ip.h>
#include <kavro/net/ipv4_glue.h>
#include <kavro/net/route.h>
#include <kavro/net/udp.h>

#include <kavro/page.h>
#include <kavro/seq_file.h>

#include <string>
#include <vector>

#include "../ipv4_internal.h"
#include "ipv4_test_env.h"

namespace {

// Drives TCP and its IPv4 neighbours through the socket layer without a remote peer: sockets are
// made, bound, set listening and released while the tests look at socket state, the bind table and
// the listener lookup. Suite set-up brings up the IPv4 environment before it registers TCP. The
// tests share the first name space, so they use different ports and release what they bind. Later
// tests build datagrams by hand and pass them to the IPsec, UDP and routing code, where the return
// value or a handler settles who frees the buffer.
class TcpInet : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ipv4_test_setup();
        // The function-local static registers TCP once per process. If the suite is set up again,
        // only the saved result is checked.
        static int once = tcp_v4_init();
        ASSERT_EQ(once, 0);
    }
    socket *make()
    {
        socket *s = nullptr;
        // An ASSERT can't be used in a function that returns a value, so a failure is only
        // recorded here and callers that need the socket assert on the pointer themselves.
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
    // 200 is accepted but reads back as 120 below: a value that is too long is limited, not
    // refused.
    v = 200;
    ASSERT_EQ(sock_setsockopt(s, IPPROTO_TCP, TCP_LINGER2, &v, sizeof v), 0);
    int got = 0, len = sizeof got;
    ASSERT_EQ(sock_getsockopt(s, IPPROTO_TCP, TCP_LINGER2, &got, &len), 0);
    EXPECT_EQ(got, 120);
    char name[16] = {};
    // The length is both input and output, so it has to be set to the new buffer's size before the
    // next read.
    len = sizeof name;
    ASSERT_EQ(sock_getsockopt(s, IPPROTO_TCP, TCP_CONGESTION, name, &len), 0);
    EXPECT_STREQ(name, "cubic");
    // The length of 4 leaves out the terminating zero, so the name must be taken by its length.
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
    // A successful lookup returns the socket with a reference held, which is dropped below. The
    // null check is there because EXPECT lets the test go on after a miss.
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
    // Release has to take the socket out of the listener table too, or the lookup would hand out a
    // closed socket.
    EXPECT_EQ(tcp_v4_lookup_listener(&init_net, a.sin_addr.s_addr, a.sin_port), nullptr) << "closed";
}

sockaddr_in loopback_addr(u16 port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = cpu_to_be16(port);
    a.sin_addr.s_addr = cpu_to_be32(0x7f000001);
    return a;
}

// Called before bind, because bind weighs the flags of the sockets sharing a port. A failed ASSERT
// in here leaves only this helper, not the test that called it.
void set_flag(socket *s, int opt)
{
    int one = 1;
    ASSERT_EQ(sock_setsockopt(s, SOL_SOCKET, opt, &one, sizeof one), 0);
}

TEST_F(TcpInet, AddressReuseLetsBoundSocketsShareAPortButNotBesideAListener)
{
    sockaddr_in a = loopback_addr(8090);
    socket *s1 = make(), *s2 = make(), *s3 = make();
    set_flag(s1, SO_REUSEADDR);
    set_flag(s2, SO_REUSEADDR);
    set_flag(s3, SO_REUSEADDR);
    ASSERT_EQ(s1->ops->bind(s1, &a, sizeof a), 0);
    ASSERT_EQ(s2->ops->bind(s2, &a, sizeof a), 0) << "both asked for address reuse";
    // Both sockets hang on one bucket for the port, hence two owners. The count is -1, not 0, once
    // the bucket itself is gone.
    EXPECT_EQ(inet_bind_owners(&init_net, 8090), 2);
    ASSERT_EQ(s1->ops->listen(s1, 4), 0);
    // Sharing a bound port doesn't carry over to listening: s2 keeps its binding but can't become
    // a second listener on the same address.
    EXPECT_EQ(s2->ops->listen(s2, 4), -EADDRINUSE) << "one listener per address";
    EXPECT_EQ(s3->ops->bind(s3, &a, sizeof a), -EADDRINUSE) << "not beside a listener";
    sock_release(s1);
    sock_release(s2);
    EXPECT_EQ(inet_bind_owners(&init_net, 8090), -1) << "the bucket goes with its last owner";
    // The refused bind above must have left s3 unbound, since the same socket now binds the same
    // address once the port is free.
    EXPECT_EQ(s3->ops->bind(s3, &a, sizeof a), 0);
    sock_release(s3);
}

TEST_F(TcpInet, PortReuseGroupOfOneUserSpreadsConnections)
{
    sockaddr_in a = loopback_addr(8091);
    socket *l1 = make(), *l2 = make(), *other = make(), *plain = make();
    for (socket *s : {l1, l2, other})
        set_flag(s, SO_REUSEPORT);
    // The owner is read from the socket's inode, so a different uid there makes this socket
    // another user's. It has port reuse set like l1 and l2, which leaves the uid as the only
    // reason for its refusal.
    SOCK_INODE(other)->i_uid = SOCK_INODE(l1)->i_uid + 1;
    ASSERT_EQ(l1->ops->bind(l1, &a, sizeof a), 0);
    ASSERT_EQ(l1->ops->listen(l1, 8), 0);
    ASSERT_EQ(l2->ops->bind(l2, &a, sizeof a), 0) << "port reuse by the same user";
    ASSERT_EQ(l2->ops->listen(l2, 8), 0);
    EXPECT_EQ(other->ops->bind(other, &a, sizeof a), -EADDRINUSE) << "another user";
    EXPECT_EQ(plain->ops->bind(plain, &a, sizeof a), -EADDRINUSE) << "without port reuse";

    // Each four-tuple goes to one member, always the same one; many
    // client ports reach both.
    int hits[2] = {};
    // The client port is the only part of the four-tuple that changes, so over 64 lookups it alone
    // decides which member is chosen.
    for (u16 port = 40000; port < 40064; port++) {
        struct sock *l = __inet_lookup_listener(&init_net, a.sin_addr.s_addr, cpu_to_be16(port),
                                                a.sin_addr.s_addr, a.sin_port, 0);
        // Neither member is null, so this also stops the test before a missed lookup is used
        // below.
        ASSERT_TRUE(l == l1->sk || l == l2->sk);
        struct sock *again = __inet_lookup_listener(&init_net, a.sin_addr.s_addr, cpu_to_be16(port),
                                                    a.sin_addr.s_addr, a.sin_port, 0);
        EXPECT_EQ(again, l);
        // The comparison serves as index: 0 counts for l1 and 1 for l2.
        hits[l == l2->sk]++;
        // Both lookups took a reference, even though they returned the same socket, so two are
        // dropped.
        sock_put(l);
        sock_put(again);
    }
    // The split need not be even. It is enough that neither member is left without connections.
    EXPECT_GT(hits[0], 0);
    EXPECT_GT(hits[1], 0);
    // Releasing l1 must take it out of the group. Client port 40000 then has to reach l2,
    // whichever member served it before.
    sock_release(l1);
    struct sock *l = __inet_lookup_listener(&init_net, a.sin_addr.s_addr, cpu_to_be16(40000), a.sin_addr.s_addr,
                                            a.sin_port, 0);
    EXPECT_EQ(l, l2->sk) << "the group's last member takes everything";
    if (l)
        sock_put(l);
    for (socket *s : {l2, other, plain})
        sock_release(s);
}

TEST_F(TcpInet, PortZeroPicksAFreePortOfTheRange)
{
    socket *s = make(), *t = make();
    sockaddr_in a = loopback_addr(0);
    ASSERT_EQ(s->ops->bind(s, &a, sizeof a), 0);
    // inet_num holds the chosen port in host order, so it compares directly with the bounds of the
    // range.
    int p = inet_sk(s->sk)->inet_num;
    EXPECT_GE(p, 32768);
    EXPECT_LE(p, 60999);
    ASSERT_EQ(t->ops->bind(t, &a, sizeof a), 0);
    // Both sockets ask for the same address without any reuse flag, so the second search has to
    // pass over the first one's port.
    EXPECT_NE(inet_sk(t->sk)->inet_num, p);
    // A port picked by bind is entered in the bind table like one asked for by number.
    EXPECT_EQ(inet_bind_owners(&init_net, (unsigned short)p), 1);
    sock_release(s);
    sock_release(t);
}

TEST_F(TcpInet, CountersAndPortsBelongToTheNameSpace)
{
    net *other = copy_net_ns(CLONE_NEWNET, nullptr, &init_net);
    // Failure comes back as an error pointer and not as null, so a null check would miss it.
    ASSERT_FALSE(IS_ERR(other));
    unsigned long mine[__TCP_MIB_MAX], theirs[__TCP_MIB_MAX];
    // Earlier tests may have moved the first name space's counters, so a snapshot is taken to
    // compare with. The new one starts from zero and can be checked against absolute values.
    tcp_snmp_values(&init_net, mine);
    tcp_inc_stats(other, TCPMIB_ACTIVEOPENS);
    tcp_inc_stats(other, TCPMIB_ACTIVEOPENS);
    // This counter belongs to the extended table, which is read through tcp_netstat_values and not
    // with the basic TCP counters.
    tcp_inc_stats(other, TCPEXT_SYNCOOKIESSENT);
    tcp_snmp_values(other, theirs);
    EXPECT_EQ(theirs[TCP_MIB_ACTIVEOPENS], 2u);
    unsigned long now[__TCP_MIB_MAX];
    tcp_snmp_values(&init_net, now);
    EXPECT_EQ(now[TCP_MIB_ACTIVEOPENS], mine[TCP_MIB_ACTIVEOPENS]) << "the first name space saw nothing";
    unsigned long ext[__TCPEXT_MIB_MAX] = {}, ext0[__TCPEXT_MIB_MAX] = {};
    tcp_netstat_values(other, ext);
    tcp_netstat_values(&init_net, ext0);
    EXPECT_EQ(ext[TCPEXT_MIB_SYNCOOKIESSENT], 1u);
    EXPECT_NE(tcp_net(other), tcp_net(&init_net));

    // The same port in two name spaces: no conflict.
    socket *s = make(), *t = nullptr;
    ASSERT_EQ(sock_create_kern(other, AF_INET, SOCK_STREAM, 0, &t), 0);
    // The address stays at zero, the wildcard, which would conflict with any binding of the port
    // in the same name space.
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = cpu_to_be16(8095);
    ASSERT_EQ(s->ops->bind(s, &any, sizeof any), 0);
    EXPECT_EQ(t->ops->bind(t, &any, sizeof any), 0);
    EXPECT_EQ(inet_bind_owners(&init_net, 8095), 1);
    EXPECT_EQ(inet_bind_owners(other, 8095), 1);
    // Both sockets are released before the name space reference is dropped, as t lives in that
    // name space.
    sock_release(s);
    sock_release(t);
    put_net(other);
}

// An IPv4 datagram from 10.0.0.2 to 10.0.0.1 with `ip_proto` and the
// payload behind a UDP header (none when udp is false); data at the
// transport header, room for headers in front.
sk_buff *ip_packet(const std::vector<u8> &payload, bool udp = true, unsigned int headroom = 64,
                   u8 ip_proto = IPPROTO_UDP)
{
    // With UDP and 3 bytes of payload this is 11, and the IP total length below becomes 31.
    unsigned int tlen = (udp ? 8u : 0u) + (unsigned)payload.size();
    sk_buff *skb = alloc_skb(headroom + 20 + tlen, GFP_KERNEL);
    skb_reserve(skb, (int)headroom);
    iphdr *iph = (iphdr *)skb_put(skb, 20);
    memset(iph, 0, 20);
    iph->version = 4;
    iph->ihl = 5;
    iph->ttl = 64;
    iph->protocol = ip_proto;
    iph->tot_len = cpu_to_be16((u16)(20 + tlen));
    // Addresses are written as they lie in memory on a little-endian host: 0x0200000a is stored as
    // 0a 00 00 02, which is 10.0.0.2.
    iph->saddr = 0x0200000a;
    iph->daddr = 0x0100000a;
    // Comes after every header field is set, since the checksum covers them all. A caller that
    // changes a field has to redo it.
    ip_send_check(iph);
    skb_reset_network_header(skb);
    // The IP header leaves the data but stays in the buffer in front of it, where ip_hdr still
    // finds it. The transport header is then marked at the new start of data.
    skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    if (udp) {
        udphdr *uh = (udphdr *)skb_put(skb, 8);
        uh->source = uh->dest = cpu_to_be16(4500);
        uh->len = cpu_to_be16((u16)tlen);
        // In UDP over IPv4 a zero checksum means that none was computed, so the receiver has
        // nothing to verify.
        uh->check = 0;
    }
    memcpy(skb_put(skb, (unsigned)payload.size()), payload.data(), payload.size());
    return skb;
}

// The IPsec handler lists own protocol 50's entry of the IPv4 protocol
// table while they have a handler: the table's receive reaches them.
TEST_F(TcpInet, IpsecHandlersHoldTheProtocolEntry)
{
    // A lambda has to be free of captures to serve as a plain function pointer, so it counts in a
    // static. The reset keeps a repeated run from starting with the old count.
    static int got;
    got = 0;
    xfrm4_protocol esp = {};
    esp.handler = [](sk_buff *skb) {
        got++;
        kfree_skb(skb);
        return 0;
    };
    EXPECT_EQ(inet_protocol_get(IPPROTO_ESP), nullptr);
    ASSERT_EQ(xfrm4_protocol_register(&esp, IPPROTO_ESP), 0);
    const net_protocol *np = inet_protocol_get(IPPROTO_ESP);
    ASSERT_NE(np, nullptr);
    // The handler takes over the buffer and frees it, so the test must not touch the packet
    // afterwards.
    EXPECT_EQ(np->handler(ip_packet({1, 2, 3, 4, 5, 6, 7, 8}, false, 64, IPPROTO_ESP)), 0);
    EXPECT_EQ(got, 1);
    // The record is on this function's stack, so it must leave the handler list before the test
    // returns.
    ASSERT_EQ(xfrm4_protocol_deregister(&esp, IPPROTO_ESP), 0);
    EXPECT_EQ(inet_protocol_get(IPPROTO_ESP), nullptr);
}

// ESP in UDP: keep-alives are dropped, IKE and short datagrams stay UDP,
// ESP leaves its UDP header (and the non-IKE marker) behind and reaches
// IPsec input as protocol 50 with the IP length and checksum redone.
TEST_F(TcpInet, EspInUdpBecomesEspWithoutItsUdpHeader)
{
    static std::vector<u8> esp_seen;
    static int encap_seen;
    xfrm4_protocol esp = {};
    // Records nothing, so a packet that arrived here and not at the encapsulation handler would
    // leave esp_seen empty and fail its row.
    esp.handler = [](sk_buff *skb) {
        kfree_skb(skb);
        return 0;
    };
    esp.input_handler = [](sk_buff *skb, int, u32, int type) {
        const iphdr *iph = ip_hdr(skb);
        EXPECT_EQ(iph->protocol, IPPROTO_ESP);
        // The 17-byte body started as a datagram of 45 bytes, or 53 with the 8-byte marker. Either
        // way the total length must now read 37.
        EXPECT_EQ(be16_to_cpu(iph->tot_len), 20 + skb->len);
        // Summing a header together with its own correct checksum gives 0.
        EXPECT_EQ(ip_fast_csum(iph, 5), 0) << "the header checksum holds";
        EXPECT_EQ(skb_transport_header(skb), skb->data);
        // The IP header has moved forward over the removed bytes, 8 for UDP alone and 16 with the
        // marker, to leave no gap.
        EXPECT_EQ((u8 *)iph + 20, skb->data) << "the IP header sits right before ESP";
        EXPECT_EQ(iph->saddr, 0x0200000au);
        esp_seen.assign(skb->data, skb->data + skb->len);
        encap_seen = type;
        kfree_skb(skb);
        return 0;
    };
    ASSERT_EQ(xfrm4_protocol_register(&esp, IPPROTO_ESP), 0);
    // The first four bytes, the SPI, are not zero, which sets this apart from IKE behind its zero
    // marker. For the same reason the first eight bytes can't pass for the non-IKE marker.
    const std::vector<u8> body = {0, 0, 1, 0, 0, 0, 0, 7, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 1, 2, 3};
    std::vector<u8> marked(8, 0);
    marked.insert(marked.end(), body.begin(), body.end());
    // A return of 1 gives the datagram back for ordinary UDP delivery, and 0 means it was
    // consumed, either dropped or passed to IPsec.
    struct Case {
        const char *name;
        int type;
        std::vector<u8> payload;
        int ret;
        std::vector<u8> esp; // what IPsec input got (empty: nothing)
    } cases[] = {
        {"not encapsulating", 0, body, 1, {}},
        {"keep-alive", UDP_ENCAP_ESPINUDP, {0xff}, 0, {}},
        {"IKE behind the zero marker", UDP_ENCAP_ESPINUDP, {0, 0, 0, 0, 9, 9, 9, 9, 9}, 1, {}},
        {"ESP", UDP_ENCAP_ESPINUDP, body, 0, body},
        {"ESP behind the non-IKE marker", UDP_ENCAP_ESPINUDP_NON_IKE, marked, 0, body},
        {"non-IKE without the marker", UDP_ENCAP_ESPINUDP_NON_IKE, body, 1, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        esp_seen.clear();
        encap_seen = -1;
        sk_buff *skb = ip_packet(c.payload);
        // Taken before the call, because the buffer may be freed by the time it returns.
        unsigned int len = skb->len;
        int ret = xfrm4_udp_encap_rcv(c.type, skb);
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(esp_seen, c.esp);
        if (!c.esp.empty()) {
            EXPECT_EQ(encap_seen, c.type);
        }
        // Only in this case does the buffer still belong to the test, which therefore frees it
        // here.
        if (ret == 1) {
            EXPECT_EQ(skb->len, len) << "ordinary UDP delivery gets the datagram untouched";
            EXPECT_EQ(ip_hdr(skb)->protocol, IPPROTO_UDP);
            kfree_skb(skb);
        }
    }
    ASSERT_EQ(xfrm4_protocol_deregister(&esp, IPPROTO_ESP), 0);
}

// The UDP_ENCAP option (level SOL_UDP 17, option 100): none, ESP in UDP
// behind the non-IKE marker or plain; the socket's datagrams then pass
// the ESP-in-UDP receive before its queue.
TEST_F(TcpInet, UdpEncapOptionAndItsReceivePath)
{
    const int sol_udp = 17, udp_encap = 100;
    socket *s = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &s), 0);
    // The rows run in order on one socket. The third sets the option back to 0, so the refused
    // rows after it must still read 0, and the last is refused because 2 bytes are too short for
    // an int.
    struct Opt {
        int value;
        unsigned int len;
        int ret;
        int after; // what getsockopt reads then
    } opts[] = {
        {UDP_ENCAP_ESPINUDP, 4, 0, 2},
        {UDP_ENCAP_ESPINUDP_NON_IKE, 4, 0, 1},
        {0, 4, 0, 0},
        {3, 4, -ENOPROTOOPT, 0}, // a kind not handled here
        {-1, 4, -ENOPROTOOPT, 0},
        {UDP_ENCAP_ESPINUDP, 2, -EINVAL, 0},
    };
    for (const Opt &o : opts) {
        SCOPED_TRACE(o.value);
        EXPECT_EQ(sock_setsockopt(s, sol_udp, udp_encap, &o.value, o.len), o.ret);
        // Starts at a value no row expects, so a read that stored nothing would show.
        int got = -7, len = sizeof got;
        ASSERT_EQ(sock_getsockopt(s, sol_udp, udp_encap, &got, &len), 0);
        EXPECT_EQ(got, o.after);
        EXPECT_EQ(len, (int)sizeof got);
    }

    sockaddr_in a = {};
    a.sin_family = AF_INET;
    // The port has to match the destination that ip_packet writes, or the datagrams below would
    // not find this socket.
    a.sin_port = cpu_to_be16(4500);
    ASSERT_EQ(s->ops->bind(s, &a, sizeof a), 0);
    static int esp_got;
    esp_got = 0;
    xfrm4_protocol esp = {};
    esp.handler = [](sk_buff *skb) {
        kfree_skb(skb);
        return 0;
    };
    esp.input_handler = [](sk_buff *skb, int, u32, int) {
        esp_got++;
        kfree_skb(skb);
        return 0;
    };
    ASSERT_EQ(xfrm4_protocol_register(&esp, IPPROTO_ESP), 0);
    const std::vector<u8> body = {0, 0, 1, 0, 0, 0, 0, 7, 0xaa, 0xbb};
    // The handler returns 0 in all these rows, so the outcome is told apart by what lies on the
    // queue and by the count of packets IPsec got. A keep-alive leaves both at zero.
    struct Rx {
        const char *name;
        int type;
        std::vector<u8> payload;
        unsigned int queued; // datagrams on the socket's queue after it
        int esp;             // packets IPsec input got
    } rx[] = {
        {"not encapsulating", 0, body, 1, 0},
        {"ESP", UDP_ENCAP_ESPINUDP, body, 0, 1},
        {"keep-alive", UDP_ENCAP_ESPINUDP, {0xff}, 0, 0},
        {"IKE", UDP_ENCAP_ESPINUDP, {0, 0, 0, 0, 9, 9, 9, 9, 9}, 1, 0},
    };
    const net_protocol *udp = inet_protocol_get(IPPROTO_UDP);
    ASSERT_NE(udp, nullptr);
    for (const Rx &r : rx) {
        SCOPED_TRACE(r.name);
        esp_got = 0;
        // The kind is switched on the bound socket, so each change has to take effect for the very
        // next datagram.
        ASSERT_EQ(sock_setsockopt(s, sol_udp, udp_encap, &r.type, sizeof r.type), 0);
        sk_buff *skb = ip_packet(r.payload);
        // A packet built by hand has no receiving device, so it is given the test device before it
        // enters UDP.
        skb->dev = ipv4_test_dev();
        EXPECT_EQ(udp->handler(skb), 0);
        EXPECT_EQ(skb_queue_len(&s->sk->sk_receive_queue), r.queued);
        EXPECT_EQ(esp_got, r.esp);
        // Empties the queue so that the next row counts from zero.
        skb_queue_purge(&s->sk->sk_receive_queue);
    }
    ASSERT_EQ(xfrm4_protocol_deregister(&esp, IPPROTO_ESP), 0);
    sock_release(s);
}

// A filtered packet is routed again from its header: a reachable
// destination gets its route and device, the head grows when the device
// needs more room, and an unroutable one fails with the lookup's error.
TEST_F(TcpInet, RouteMeHarderRoutesFromTheHeader)
{
    // Asks for no headroom, so that once the IP header is back in the data there is no space left
    // in front of it.
    sk_buff *skb = ip_packet({1, 2, 3}, true, 0);
    iphdr *iph = ip_hdr(skb);
    iph->saddr = 0x0100000a; // 10.0.0.1, ours
    iph->daddr = 0x0500000a; // 10.0.0.5 on the first test device
    // The addresses have changed since ip_packet computed the checksum.
    ip_send_check(iph);
    // Puts the data start back on the IP header, from which the packet is routed. This uses up the
    // 20 bytes that the pull had left in front.
    skb_push(skb, 20);
    // 14 bytes is the length of an Ethernet header, so the head has to grow for the test to mean
    // anything.
    ASSERT_LT(skb_headroom(skb), 14u);
    ASSERT_EQ(ip_route_me_harder(&init_net, nullptr, skb, 0), 0);
    ASSERT_NE(skb_dst(skb), nullptr);
    EXPECT_EQ(skb_dst(skb)->dev, ipv4_test_dev());
    EXPECT_GE(skb_headroom(skb), (unsigned)ipv4_test_dev()->hard_header_len) << "room for the link header";
    EXPECT_EQ(ip_hdr(skb)->daddr, 0x0500000au);

    // Growing the head may have moved the buffer, so the old header pointer is no longer valid and
    // is fetched again.
    iph = ip_hdr(skb);
    iph->daddr = 0x050000c6; // 198.0.0.5: no route
    ip_send_check(iph);
    EXPECT_LT(ip_route_me_harder(&init_net, nullptr, skb, 0), 0);
    // A failed lookup leaves the packet with the caller.
    kfree_skb(skb);
}

// /proc/net/sockstat's TCP line shows the pages TCP's queues hold: a
// socket's charge moves it by whole pages, and they go back with it.
TEST_F(TcpInet, SockstatShowsTheTcpMemoryPages)
{
    auto tcp_mem_shown = [] {
        static char buf[4096];
        seq_file m = {};
        seq_init_buffer(&m, buf, sizeof buf);
        ipv4_sockstat_show(&m);
        std::string out(buf, m.count);
        size_t at = out.find("TCP: ");
        // The search starts at the TCP line, so a mem figure from an earlier line can't be taken.
        // The number begins 5 characters on, after the label and its spaces.
        size_t mem = out.find(" mem ", at);
        EXPECT_NE(mem, std::string::npos) << out;
        return mem == std::string::npos ? -1L : std::stol(out.substr(mem + 5));
    };
    // Other sockets may already hold pages, so the checks below are relative to this figure.
    long before = tcp_mem_shown();
    EXPECT_EQ(before, tcp_memory_allocated_get());
    socket *s = make();
    // One byte over three pages takes a whole fourth page, hence the rise of 4.
    tcp_mem_charge(s->sk, 3 * (int)PAGE_SIZE + 1);
    EXPECT_EQ(tcp_mem_shown(), before + 4);
    tcp_mem_uncharge(s->sk, 3 * (int)PAGE_SIZE + 1);
    // Uncharging gives the bytes back to the socket's own reserve, and the reclaim then returns
    // its whole pages to the shared count.
    tcp_mem_reclaim(s->sk);
    EXPECT_EQ(tcp_mem_shown(), before);
    sock_release(s);
}

} // namespace
