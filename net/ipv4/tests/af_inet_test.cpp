// The inet family on the host with test transports: the switch's rules and
// messages, socket creation and its rights, bind's errors, the IP socket
// options, control messages, the error queue, Router Alert, and corked
// datagrams cut to the MTU on a test device.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/netdevice.h>
#include <kavro/printk_ring.h>
#include <kavro/slab.h>
#include <uapi/kavro/socket.h>

#include "ipv4_test_env.h"

namespace {

u32 A(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

std::set<int> used_ports;

int t_get_port(sock *sk, unsigned short snum)
{
    if (!snum) {
        for (snum = 40000; used_ports.count(snum); snum++) {
        }
    } else if (used_ports.count(snum)) {
        return 1;
    }
    used_ports.insert(snum);
    inet_sk(sk)->inet_num = snum;
    return 0;
}
void t_unhash(sock *sk)
{
    if (inet_sk(sk)->inet_num)
        used_ports.erase(inet_sk(sk)->inet_num);
}
void t_close(sock *sk, long)
{
    t_unhash(sk);
    sk_common_release(sk);
}
int t_hash(sock *) { return 0; }

int t_sendmsg(sock *sk, msghdr_k *msg, size_t len)
{
    inet_sock *inet = inet_sk(sk);
    u32 daddr = inet->inet_daddr;
    u16 dport = inet->inet_dport;
    if (msg->msg_name) {
        sockaddr_in *to = (sockaddr_in *)msg->msg_name;
        daddr = to->sin_addr.s_addr;
        dport = to->sin_port;
    }
    ipcm_cookie ipc;
    ipcm_init_sk(&ipc, inet);
    if (msg->msg_controllen) {
        int err = ip_cmsg_send(sk, msg, &ipc, false);
        if (err)
            return err;
    }
    flowi4 fl4;
    rtable *rt = ip_route_output_ports(sock_net(sk), &fl4, sk, daddr, ipc.addr, dport, inet->inet_sport,
                                       (u8)sk->sk_protocol, inet->tos, ipc.oif);
    if (IS_ERR(rt)) {
        kfree(ipc.opt);
        return (int)PTR_ERR(rt);
    }
    lock_sock(sk);
    int err = ip_append_data(sk, &fl4, ip_generic_getfrag, msg, (int)len, 0, &ipc, &rt, msg->msg_flags);
    if (!err)
        err = ip_push_pending_frames(sk, &fl4);
    else
        ip_flush_pending_frames(sk);
    release_sock(sk);
    ip_rt_put(rt);
    kfree(ipc.opt);
    return err ? err : (int)len;
}

int t_recvmsg(sock *sk, msghdr_k *msg, size_t len, int flags, int *addr_len)
{
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, (int)len, addr_len);
    return -EAGAIN;
}

proto t_dgram = {};
proto t_stream = {};
proto t_raw = {};
inet_protosw sw_dgram = {};
inet_protosw sw_stream = {};
inet_protosw sw_raw = {};

void setup_proto(proto *p, const char *name)
{
    p->name = name;
    p->obj_size = sizeof(inet_sock);
    p->close = t_close;
    p->get_port = t_get_port;
    p->unhash = t_unhash;
    p->hash = t_hash;
    p->sendmsg = t_sendmsg;
    p->recvmsg = t_recvmsg;
    p->connect = ip4_datagram_connect;
}

class Inet : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ipv4_test_setup();
        static bool once = [] {
            setup_proto(&t_dgram, "TESTDG");
            setup_proto(&t_stream, "TESTST");
            setup_proto(&t_raw, "TESTRAW");
            proto_register(&t_dgram);
            sw_dgram = {{}, SOCK_DGRAM, 253, &t_dgram, &inet_dgram_ops, 0};
            sw_stream = {{}, SOCK_STREAM, 254, &t_stream, &inet_stream_ops, 0};
            sw_raw = {{}, SOCK_RAW, IPPROTO_IP, &t_raw, &inet_sockraw_ops, INET_PROTOSW_REUSE};
            inet_register_protosw(&sw_dgram);
            inet_register_protosw(&sw_stream);
            inet_register_protosw(&sw_raw);
            return true;
        }();
        (void)once;
    }
    void SetUp() override { log_mark = printk_next_seq(); }
    void TearDown() override
    {
        for (socket *s : socks)
            sock_release(s);
        socks.clear();
        override_creds_all(nullptr);
    }
    u64 log_mark = 0;
    std::vector<socket *> socks;
    std::string log_text()
    {
        std::string out;
        u64 seq = log_mark, found;
        log_record_info info;
        char text[1024];
        while (seq < printk_next_seq() && printk_read_record(seq, &found, &info, text, sizeof text)) {
            out += text;
            out += '\n';
            seq = found + 1;
        }
        return out;
    }
    socket *make(int type = SOCK_DGRAM, int proto = 253, int *err = nullptr)
    {
        socket *s = nullptr;
        int e = sock_create(AF_INET, type, proto, &s);
        if (err)
            *err = e;
        if (!e)
            socks.push_back(s);
        return e ? nullptr : s;
    }
    static int bind_to(socket *s, u32 addr, u16 port, u16 family = AF_INET, int len = sizeof(sockaddr_in))
    {
        sockaddr_in sin = {};
        sin.sin_family = family;
        sin.sin_port = cpu_to_be16(port);
        sin.sin_addr.s_addr = addr;
        return s->ops->bind(s, &sin, len);
    }
    static int set(socket *s, int opt, int val, unsigned int len = sizeof(int))
    {
        int buf[4] = {val, 0, 0, 0}; // room for the longer records
        return sock_setsockopt(s, SOL_IP, opt, buf, len);
    }
    static int get(socket *s, int opt, int *val, int len = sizeof(int))
    {
        *val = 0;
        int l = len;
        int err = sock_getsockopt(s, SOL_IP, opt, val, &l);
        return err ? err : l;
    }
    static void drop_caps()
    {
        static cred weak = init_cred;
        weak.cap_effective = 0;
        override_creds_all(&weak);
    }
};

TEST_F(Inet, SwitchRefusesBadTypesAndGuardsPermanentEntries)
{
    static proto p = {};
    setup_proto(&p, "PERM");
    static inet_protosw bad = {{}, SOCK_MAX, 1, &p, &inet_dgram_ops, 0};
    inet_register_protosw(&bad);
    EXPECT_NE(log_text().find("IPv4: Ignoring attempt to register invalid socket type 11"), std::string::npos);
    static inet_protosw perm = {{}, SOCK_SEQPACKET, 200, &p, &inet_dgram_ops, INET_PROTOSW_PERMANENT};
    static inet_protosw again = {{}, SOCK_SEQPACKET, 200, &p, &inet_dgram_ops, 0};
    inet_register_protosw(&perm);
    inet_register_protosw(&again);
    EXPECT_NE(log_text().find("IPv4: Attempt to override permanent protocol 200"), std::string::npos);
    inet_unregister_protosw(&perm);
    EXPECT_NE(log_text().find("IPv4: Attempt to unregister permanent protocol 200"), std::string::npos);
    socket *s = make(SOCK_SEQPACKET, 200);
    ASSERT_NE(s, nullptr) << "the permanent entry stays";
    EXPECT_EQ(sk_prot(s->sk), &p);
}

TEST_F(Inet, CreationFindsTheEntryAndChecksTheRawRight)
{
    int err = 0;
    EXPECT_EQ(make(SOCK_DGRAM, 250, &err), nullptr);
    EXPECT_EQ(err, -EPROTONOSUPPORT) << "no transport for the protocol";
    EXPECT_EQ(make(SOCK_RDM, 0, &err), nullptr);
    EXPECT_EQ(err, -ESOCKTNOSUPPORT);
    socket *s = make(SOCK_DGRAM, 0);
    ASSERT_NE(s, nullptr) << "protocol 0 takes the first entry of the type";
    EXPECT_EQ(s->sk->sk_protocol, IPPROTO_UDP) << "UDP's, permanent, before the test's";
    inet_sock *inet = inet_sk(s->sk);
    EXPECT_EQ(inet->uc_ttl, -1);
    EXPECT_EQ(inet->mc_ttl, 1);
    EXPECT_TRUE(inet->mc_loop);
    drop_caps();
    EXPECT_EQ(make(SOCK_RAW, 1, &err), nullptr);
    EXPECT_EQ(err, -EPERM) << "raw sockets need CAP_NET_RAW";
    override_creds_all(nullptr);
    socket *r = make(SOCK_RAW, IPPROTO_RAW);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(inet_sk(r->sk)->hdrincl) << "protocol 255 includes its header";
    EXPECT_EQ(inet_sk(r->sk)->inet_num, IPPROTO_RAW);
}

TEST_F(Inet, BindErrors)
{
    socket *s = make();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(bind_to(s, A(10, 0, 0, 1), 5000, AF_INET, 8), -EINVAL) << "short address";
    EXPECT_EQ(bind_to(s, A(10, 0, 0, 1), 5000, AF_UNIX), -EAFNOSUPPORT);
    EXPECT_EQ(bind_to(s, A(10, 9, 9, 9), 5000), -EADDRNOTAVAIL);
    drop_caps();
    EXPECT_EQ(bind_to(s, A(10, 0, 0, 1), 80), -EACCES) << "below ip_unprivileged_port_start";
    override_creds_all(nullptr);
    EXPECT_EQ(bind_to(s, A(10, 0, 0, 1), 5000), 0);
    EXPECT_EQ(bind_to(s, A(10, 0, 0, 1), 5001), -EINVAL) << "a second bind";
    sockaddr_in name = {};
    EXPECT_EQ(s->ops->getname(s, &name, 0), (int)sizeof name);
    EXPECT_EQ(name.sin_port, cpu_to_be16(5000));
    EXPECT_EQ(name.sin_addr.s_addr, A(10, 0, 0, 1));
    EXPECT_EQ(s->ops->getname(s, &name, 1), -ENOTCONN);

    socket *t = make();
    EXPECT_EQ(bind_to(t, 0, 5000), -EADDRINUSE);
    EXPECT_EQ(inet_sk(t->sk)->inet_rcv_saddr, 0u) << "addresses reset";
    EXPECT_EQ(bind_to(t, 0, 0, AF_UNSPEC), 0) << "AF_UNSPEC with the any-address";
    socket *u = make();
    ASSERT_EQ(set(u, IP_FREEBIND, 1), 0);
    EXPECT_EQ(bind_to(u, A(10, 9, 9, 9), 5002), 0) << "free bind";
    socket *v = make();
    net_ipv4(&init_net)->sysctl_ip_nonlocal_bind = 1;
    EXPECT_EQ(bind_to(v, A(10, 9, 9, 10), 5003), 0);
    net_ipv4(&init_net)->sysctl_ip_nonlocal_bind = 0;
    // Broadcast binds keep a zero source.
    socket *w = make();
    EXPECT_EQ(bind_to(w, A(10, 0, 0, 255), 5004), 0);
    EXPECT_EQ(inet_sk(w->sk)->inet_saddr, 0u);
    EXPECT_EQ(inet_sk(w->sk)->inet_rcv_saddr, A(10, 0, 0, 255));
}

TEST_F(Inet, IntegerOptionsFollowTheirRules)
{
    socket *s = make();
    ASSERT_NE(s, nullptr);
    struct Case {
        int opt;
        int val;
        unsigned int len;
        int err;
    };
    const std::vector<Case> cases = {
        {IP_TTL, 0, 4, -EINVAL},        {IP_TTL, 256, 4, -EINVAL},         {IP_TTL, 5, 0, -EINVAL},
        {IP_TTL, 255, 4, 0},            {IP_MTU_DISCOVER, 6, 4, -EINVAL},  {IP_MTU_DISCOVER, 5, 4, 0},
        {IP_HDRINCL, 1, 4, -ENOPROTOOPT}, {IP_NODEFRAG, 1, 4, -ENOPROTOOPT}, {IP_MINTTL, 256, 4, -EINVAL},
        {IP_UNICAST_IF, 0, 8, -EINVAL}, {IP_UNICAST_IF, (int)cpu_to_be32(999), 4, -EADDRNOTAVAIL},
        {IP_RECVERR_RFC4884, 2, 4, -EINVAL}, {IP_MULTICAST_ALL, 2, 4, -EINVAL}, {IP_MULTICAST_TTL, 256, 4, -EINVAL},
        {IP_PKTOPTIONS, 1, 4, -ENOPROTOOPT}, {IP_MTU, 1, 4, -ENOPROTOOPT},  {99, 1, 4, -ENOPROTOOPT},
        {IP_ROUTER_ALERT, 1, 4, -EINVAL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(set(s, c.opt, c.val, c.len), c.err) << "option " << c.opt << " value " << c.val;
    int v;
    EXPECT_EQ(set(s, IP_TTL, -1), 0);
    EXPECT_EQ(get(s, IP_TTL, &v), 4);
    EXPECT_EQ(v, 64) << "-1 restores ip_default_ttl";
    EXPECT_EQ(set(s, IP_MULTICAST_TTL, -1), 0);
    EXPECT_EQ(get(s, IP_MULTICAST_TTL, &v), 4);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(get(s, IP_MULTICAST_TTL, &v, 1), 1) << "a short buffer gets one byte";
    EXPECT_EQ(v & 0xff, 1);
    // A one-byte value is read as an unsigned byte.
    u8 byte = 200;
    EXPECT_EQ(sock_setsockopt(s, SOL_IP, IP_TTL, &byte, 1), 0);
    EXPECT_EQ(get(s, IP_TTL, &v), 4);
    EXPECT_EQ(v, 200);
    int idx = (int)cpu_to_be32((u32)ipv4_test_dev()->ifindex);
    EXPECT_EQ(set(s, IP_UNICAST_IF, idx), 0);
    EXPECT_EQ(get(s, IP_UNICAST_IF, &v), 4);
    EXPECT_EQ(v, idx);
    EXPECT_EQ(get(s, IP_MTU, &v), -ENOTCONN);
    EXPECT_EQ(get(s, IP_ROUTER_ALERT, &v), -ENOPROTOOPT);
    EXPECT_EQ(get(s, MCAST_JOIN_GROUP, &v), -ENOPROTOOPT);
    EXPECT_EQ(set(s, IP_TOS, 0x10), 0);
    EXPECT_EQ(s->sk->sk_priority, 6u);
    EXPECT_EQ(set(s, IP_TOS, 0x08), 0);
    EXPECT_EQ(s->sk->sk_priority, 2u);
    EXPECT_EQ(set(s, IP_ADD_MEMBERSHIP, 0, 4), -EINVAL) << "membership records are checked for length";
    drop_caps();
    EXPECT_EQ(set(s, IP_TRANSPARENT, 1), -EPERM);
    EXPECT_EQ(set(s, IP_IPSEC_POLICY, 1), -EPERM);
    EXPECT_EQ(set(s, IP_TRANSPARENT, 0), 0);
}

TEST_F(Inet, StreamTosKeepsTheEcnBits)
{
    socket *s = make(SOCK_STREAM, 254);
    ASSERT_NE(s, nullptr);
    inet_sk(s->sk)->tos = 0x02;
    EXPECT_EQ(set(s, IP_TOS, 0x10), 0);
    EXPECT_EQ(inet_sk(s->sk)->tos, 0x12);
    EXPECT_EQ(s->sk->sk_priority, 6u);
    EXPECT_EQ(set(s, IP_MULTICAST_TTL, 2), -EINVAL) << "not on stream sockets";
    int v;
    EXPECT_EQ(get(s, IP_PKTOPTIONS, &v), 0) << "stream sockets read no kept messages";
}

TEST_F(Inet, OptionsAndMulticastInterfaceRoundTrip)
{
    socket *s = make();
    u8 rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
    ASSERT_EQ(sock_setsockopt(s, SOL_IP, IP_OPTIONS, rr, sizeof rr), 0);
    u8 back[40] = {};
    int len = sizeof back;
    ASSERT_EQ(sock_getsockopt(s, SOL_IP, IP_OPTIONS, back, &len), 0);
    EXPECT_EQ(len, 8);
    // The record-route pointer is past the slot this host fills when it
    // sends.
    rr[2] = 8;
    EXPECT_EQ(memcmp(back, rr, 8), 0);
    u8 big[41] = {};
    EXPECT_EQ(sock_setsockopt(s, SOL_IP, IP_OPTIONS, big, sizeof big), -EINVAL);
    ASSERT_EQ(sock_setsockopt(s, SOL_IP, IP_OPTIONS, rr, 0), 0) << "empty clears";
    len = sizeof back;
    ASSERT_EQ(sock_getsockopt(s, SOL_IP, IP_OPTIONS, back, &len), 0);
    EXPECT_EQ(len, 0);

    u32 addr = A(10, 0, 1, 1);
    EXPECT_EQ(sock_setsockopt(s, SOL_IP, IP_MULTICAST_IF, &addr, 4), 0);
    EXPECT_EQ(inet_sk(s->sk)->mc_index, ipv4_test_dev2()->ifindex);
    u32 got = 0;
    len = 4;
    EXPECT_EQ(sock_getsockopt(s, SOL_IP, IP_MULTICAST_IF, &got, &len), 0);
    EXPECT_EQ(got, addr);
    u32 none = A(10, 9, 9, 9);
    EXPECT_EQ(sock_setsockopt(s, SOL_IP, IP_MULTICAST_IF, &none, 4), -EADDRNOTAVAIL);
    ip_mreqn mreqn = {{0}, {0}, 0};
    EXPECT_EQ(sock_setsockopt(s, SOL_IP, IP_MULTICAST_IF, &mreqn, sizeof mreqn), 0);
    EXPECT_EQ(inet_sk(s->sk)->mc_index, 0) << "index and address 0 clear the choice";
}

// recvmsg with a control buffer on the kernel side.
struct Received {
    int ret;
    std::vector<u8> control;
    unsigned int flags;
    sockaddr_in from;
};

Received recv_err(socket *s)
{
    Received r = {};
    u8 data[64];
    kvec kv = {data, sizeof data};
    msghdr_k m = {};
    sockaddr_in from = {};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    iov_iter_kvec(&m.msg_iter, 0, &kv, 1, sizeof data);
    static u8 ctl[256];
    memset(ctl, 0, sizeof ctl);
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    m.msg_control_is_user = false;
    r.ret = sock_recvmsg(s, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
    r.control.assign(ctl, ctl + (sizeof ctl - m.msg_controllen));
    r.flags = m.msg_flags;
    r.from = from;
    return r;
}

TEST_F(Inet, ErrorQueueGivesTheExtendedErrorAndOffender)
{
    socket *s = make();
    EXPECT_EQ(recv_err(s).ret, -EAGAIN) << "empty queue";
    ip_local_error(s->sk, EMSGSIZE, A(10, 0, 0, 7), cpu_to_be16(9), 1400);
    EXPECT_EQ(recv_err(s).ret, -EAGAIN) << "nothing queued without IP_RECVERR";
    ASSERT_EQ(set(s, IP_RECVERR, 1), 0);
    ip_local_error(s->sk, EMSGSIZE, A(10, 0, 0, 7), cpu_to_be16(9), 1400);
    EXPECT_EQ(s->sk->sk_err, EMSGSIZE);
    Received r = recv_err(s);
    EXPECT_EQ(r.ret, 0);
    EXPECT_TRUE(r.flags & MSG_ERRQUEUE);
    EXPECT_EQ(r.from.sin_addr.s_addr, A(10, 0, 0, 7));
    EXPECT_EQ(r.from.sin_port, cpu_to_be16(9));
    ASSERT_GE(r.control.size(), CMSG_LEN(32));
    cmsghdr c;
    memcpy(&c, r.control.data(), sizeof c);
    EXPECT_EQ(c.cmsg_level, SOL_IP);
    EXPECT_EQ(c.cmsg_type, IP_RECVERR);
    EXPECT_EQ(c.cmsg_len, CMSG_LEN(32)) << "extended error and the offender";
    sock_extended_err ee;
    memcpy(&ee, r.control.data() + CMSG_HDRLEN, sizeof ee);
    EXPECT_EQ(ee.ee_errno, (u32)EMSGSIZE);
    EXPECT_EQ(ee.ee_origin, SO_EE_ORIGIN_LOCAL);
    EXPECT_EQ(ee.ee_info, 1400u);
    EXPECT_EQ(s->sk->sk_err, 0);
    // Turning IP_RECVERR off empties the queue.
    ip_local_error(s->sk, EHOSTUNREACH, A(10, 0, 0, 7), 0, 0);
    ASSERT_EQ(set(s, IP_RECVERR, 0), 0);
    ASSERT_EQ(set(s, IP_RECVERR, 1), 0);
    EXPECT_EQ(recv_err(s).ret, -EAGAIN);
}

TEST_F(Inet, SendControlMessagesAreChecked)
{
    socket *s = make();
    auto send_with = [&](int type, const void *val, unsigned int vlen) {
        u8 ctl[64] = {};
        cmsghdr c = {(u32)CMSG_LEN(vlen), SOL_IP, type};
        memcpy(ctl, &c, sizeof c);
        memcpy(ctl + CMSG_HDRLEN, val, vlen);
        u8 payload[8] = {};
        kvec kv = {payload, sizeof payload};
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = A(10, 0, 0, 2);
        to.sin_port = cpu_to_be16(7);
        msghdr_k m = {};
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        iov_iter_kvec(&m.msg_iter, 1, &kv, 1, sizeof payload);
        m.msg_control = ctl;
        m.msg_controllen = CMSG_SPACE(vlen);
        return sock_sendmsg(s, &m);
    };
    int ttl0 = 0, ttl9 = 9, tos = 0x10;
    u8 tosb = 0x10;
    EXPECT_EQ(send_with(IP_TTL, &ttl0, 4), -EINVAL);
    EXPECT_EQ(send_with(IP_TTL, &ttl9, 4), 8);
    EXPECT_EQ(send_with(IP_TOS, &tos, 4), 8);
    EXPECT_EQ(send_with(IP_TOS, &tosb, 1), 8);
    EXPECT_EQ(send_with(IP_PKTINFO, &tos, 4), -EINVAL) << "packet info of the wrong length";
    EXPECT_EQ(send_with(77, &tos, 4), -EINVAL);
}

TEST_F(Inet, DatagramsAreCutToTheMtuUnlessDfForbidsIt)
{
    socket *s = make();
    net_device *dev = ipv4_test_dev();
    auto send = [&](size_t len) {
        std::vector<u8> payload(len, 0x5a);
        kvec kv = {payload.data(), len};
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = A(10, 0, 0, 2);
        to.sin_port = cpu_to_be16(7);
        msghdr_k m = {};
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        iov_iter_kvec(&m.msg_iter, 1, &kv, 1, len);
        return sock_sendmsg(s, &m);
    };
    netns_mib *mib = net_mib(&init_net);
    unsigned long creates = mib->ip[IPSTATS_MIB_FRAGCREATES], oks = mib->ip[IPSTATS_MIB_FRAGOKS];
    int sent = ipv4_test_sent(dev);
    EXPECT_EQ(send(100), 100);
    EXPECT_EQ(ipv4_test_sent(dev), sent + 1);
    // 4000 bytes in 1480-byte pieces: three fragments.
    ASSERT_EQ(set(s, IP_MTU_DISCOVER, IP_PMTUDISC_DONT), 0);
    EXPECT_EQ(send(4000), 4000);
    EXPECT_EQ(ipv4_test_sent(dev), sent + 4);
    EXPECT_EQ(mib->ip[IPSTATS_MIB_FRAGCREATES], creates + 3);
    EXPECT_EQ(mib->ip[IPSTATS_MIB_FRAGOKS], oks + 1);
    // With DF the datagram is refused and the socket told the MTU.
    ASSERT_EQ(set(s, IP_MTU_DISCOVER, IP_PMTUDISC_DO), 0);
    unsigned long fails = mib->ip[IPSTATS_MIB_FRAGFAILS];
    send(4000);
    EXPECT_EQ(ipv4_test_sent(dev), sent + 4);
    EXPECT_EQ(mib->ip[IPSTATS_MIB_FRAGFAILS], fails + 1);
    // Datagrams over 65535 bytes with their header are refused at once.
    EXPECT_EQ(send(65516), -EMSGSIZE);
    EXPECT_EQ(send(70000), -EMSGSIZE);
}

TEST_F(Inet, RouterAlertListTakesEachRawSocketOnce)
{
    socket *r = make(SOCK_RAW, 50);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(set(r, IP_ROUTER_ALERT, 1), 0);
    EXPECT_EQ(set(r, IP_ROUTER_ALERT, 1), -EADDRINUSE);
    EXPECT_EQ(set(r, IP_ROUTER_ALERT, 0), 0);
    EXPECT_EQ(set(r, IP_ROUTER_ALERT, 1), 0);
    EXPECT_EQ(set(r, IP_ROUTER_ALERT, 0), 0);
    socket *all = make(SOCK_RAW, IPPROTO_RAW);
    EXPECT_EQ(set(all, IP_ROUTER_ALERT, 1), -EINVAL) << "not for protocol 255";
    EXPECT_EQ(set(all, IP_HDRINCL, 0), 0);
}

} // namespace

namespace {

// The control messages of a received datagram, in their fixed order.
TEST_F(Inet, ReceiveControlMessagesComeInOrder)
{
    socket *s = make();
    ASSERT_NE(s, nullptr);
    for (int opt : {IP_PKTINFO, IP_RECVTTL, IP_RECVTOS, IP_RECVOPTS, IP_ORIGDSTADDR, IP_RECVFRAGSIZE})
        ASSERT_EQ(set(s, opt, 1), 0) << opt;
    // 20-byte header, 4 bytes of options (a no-op list), then ports 1234 -> 7.
    std::vector<u8> p(24 + 8, 0);
    p[0] = 0x46;
    p[1] = 0x2c;
    p[3] = (u8)p.size();
    p[8] = 33;
    p[9] = 253;
    u32 src = A(10, 0, 0, 9), dst = A(10, 0, 0, 1);
    memcpy(&p[12], &src, 4);
    memcpy(&p[16], &dst, 4);
    p[20] = p[21] = p[22] = 1;
    p[24] = 0x04;
    p[25] = 0xd2;
    p[27] = 7;
    sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    skb_put_data(skb, p.data(), (unsigned int)p.size());
    skb_reset_network_header(skb);
    skb->transport_header = (u16)(skb->network_header + 24);
    skb->dev = ipv4_test_dev();
    memset(IPCB(skb), 0, sizeof(inet_skb_parm));
    IPCB(skb)->iif = ipv4_test_dev()->ifindex;
    IPCB(skb)->opt.optlen = 4;
    IPCB(skb)->frag_max_size = 576;

    static u8 ctl[512];
    memset(ctl, 0, sizeof ctl);
    msghdr_k m = {};
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ip_cmsg_recv(&m, skb, s->sk);
    size_t used = sizeof ctl - m.msg_controllen;
    std::vector<int> types;
    for (size_t at = 0; at + sizeof(cmsghdr) <= used;) {
        cmsghdr c;
        memcpy(&c, ctl + at, sizeof c);
        EXPECT_EQ(c.cmsg_level, SOL_IP);
        types.push_back(c.cmsg_type);
        const u8 *d = ctl + at + CMSG_HDRLEN;
        if (c.cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, d, sizeof info);
            EXPECT_EQ(info.ipi_ifindex, ipv4_test_dev()->ifindex);
            EXPECT_EQ(info.ipi_addr.s_addr, dst);
        } else if (c.cmsg_type == IP_TTL) {
            int ttl;
            memcpy(&ttl, d, 4);
            EXPECT_EQ(ttl, 33);
        } else if (c.cmsg_type == IP_TOS) {
            EXPECT_EQ(c.cmsg_len, CMSG_LEN(1));
            EXPECT_EQ(d[0], 0x2c);
        } else if (c.cmsg_type == IP_RECVOPTS) {
            EXPECT_EQ(c.cmsg_len, CMSG_LEN(4));
        } else if (c.cmsg_type == IP_ORIGDSTADDR) {
            sockaddr_in sin;
            memcpy(&sin, d, sizeof sin);
            EXPECT_EQ(sin.sin_addr.s_addr, dst);
            EXPECT_EQ(sin.sin_port, cpu_to_be16(7));
        } else if (c.cmsg_type == IP_RECVFRAGSIZE) {
            int size;
            memcpy(&size, d, 4);
            EXPECT_EQ(size, 576);
        }
        at += CMSG_ALIGN(c.cmsg_len);
    }
    EXPECT_EQ(types, (std::vector<int>{IP_PKTINFO, IP_TTL, IP_TOS, IP_RECVOPTS, IP_ORIGDSTADDR, IP_RECVFRAGSIZE}));
    kfree_skb(skb);
}

} // namespace

// Raw and ping sockets bind to a local, broadcast or any address (the
// address check's answer is the address's type, not an error) and refuse
// one the host does not have.
TEST_F(Inet, RawAndPingSocketsBindToLocalAddresses)
{
    // The raw sockets of the raw transport, not the fixture's stand-in.
    inet_unregister_protosw(&sw_raw);
    netns_ipv4 *v = net_ipv4(&init_net);
    u32 saved[2] = {v->ping_group_range[0], v->ping_group_range[1]};
    v->ping_group_range[0] = 0;
    v->ping_group_range[1] = 0;
    struct Case {
        int type;
        const char *prot;
        u32 addr;
        int want;
    } cases[] = {
        {SOCK_RAW, "RAW", A(10, 0, 0, 1), 0},
        {SOCK_RAW, "RAW", 0, 0},
        {SOCK_RAW, "RAW", A(10, 0, 0, 255), 0},
        {SOCK_RAW, "RAW", A(10, 9, 9, 9), -EADDRNOTAVAIL},
        {SOCK_DGRAM, "PING", A(127, 0, 0, 1), 0},
        {SOCK_DGRAM, "PING", A(10, 0, 1, 1), 0},
        {SOCK_DGRAM, "PING", A(10, 9, 9, 9), -EADDRNOTAVAIL},
    };
    for (const Case &c : cases) {
        int err = 0;
        socket *s = make(c.type, IPPROTO_ICMP, &err);
        ASSERT_NE(s, nullptr) << c.prot << " " << err;
        EXPECT_STREQ(inet_sk(s->sk)->sk_prot->name, c.prot);
        EXPECT_EQ(bind_to(s, c.addr, 0), c.want) << c.prot << " " << std::hex << c.addr;
    }
    v->ping_group_range[0] = saved[0];
    v->ping_group_range[1] = saved[1];
    inet_register_protosw(&sw_raw);
}
