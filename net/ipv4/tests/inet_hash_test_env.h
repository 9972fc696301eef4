// Connections for the tests of the connection tables: TCP sockets from
// LOCAL to REMOTE with the ports the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include <kavro/net/inet_hashtables.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_cong.h>

namespace inethash {

constexpr u32 LOCAL = 0x0100000a;  // 10.0.0.1, network order
constexpr u32 OTHER = 0x0200000a;  // 10.0.0.2
constexpr u32 REMOTE = 0x0900000a; // 10.0.0.9

inline struct sock *new_sock()
{
    static std::once_flag once;
    std::call_once(once, [] { tcp_cong_registry_init(); });
    struct sock *sk = tcp_sock_alloc(&init_net);
    EXPECT_NE(sk, nullptr);
    return sk;
}

// A connection from LOCAL:lport to REMOTE:rport.
inline void set_tuple(struct sock *sk, u16 lport, u16 rport)
{
    inet_sock *inet = inet_sk(sk);
    inet->inet_saddr = inet->inet_rcv_saddr = LOCAL;
    inet->inet_daddr = REMOTE;
    inet->inet_sport = cpu_to_be16(lport);
    inet->inet_dport = cpu_to_be16(rport);
}

// The established socket a segment from REMOTE:rport to LOCAL:lport finds.
inline struct sock *lookup(u16 lport, u16 rport)
{
    return __inet_lookup_established(&init_net, REMOTE, cpu_to_be16(rport), LOCAL, cpu_to_be16(lport));
}

// A listener on addr:port (0: any address), bound to device dev (0: none).
inline struct sock *listener_on(struct sock *sk, u32 addr, u16 port, int dev, bool reuseport = false)
{
    inet_sk(sk)->inet_rcv_saddr = inet_sk(sk)->inet_saddr = addr;
    inet_sk(sk)->inet_sport = cpu_to_be16(port);
    inet_sk(sk)->inet_num = port;
    sk->sk_bound_dev_if = dev;
    if (reuseport)
        sock_set_flag(sk, SOCK_REUSEPORT);
    sk->sk_state = TCP_LISTEN;
    __inet_hash(sk);
    return sk;
}
inline struct sock *listener(u32 addr, u16 port, int dev, bool reuseport = false)
{
    return listener_on(new_sock(), addr, port, dev, reuseport);
}

} // namespace inethash
