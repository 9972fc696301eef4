// Hooks of other subsystems into IPv4/TCP: the re-route key of a packet a
// filter changed, the socket-map operation variants of TCP and UDP
// sockets with their attach and detach, and the fields a
// congestion-control program may write.
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/net/ipv4_glue.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_fastopen.h>
#include <kavro/spinlock.h>

#include <stddef.h>

#ifndef AF_INET6
#define AF_INET6 10
#endif

void nf_ip_reroute_key(u32 daddr, u32 saddr, u8 hdr_tos, int addr_type, int sk_bound_dev, int l3mdev, u32 mark,
                       bool sk_transparent_or_hdrincl, nf_reroute_key *key)
{
    key->daddr = daddr;
    key->any_src = sk_transparent_or_hdrincl;
    // Keep the source only when it is one of ours or a unicast address.
    if (addr_type == RTN_LOCAL_K || addr_type == RTN_UNICAST_K) {
        key->saddr = saddr;
        key->any_src = true;
    } else {
        key->saddr = 0;
    }
    key->tos = hdr_tos & 0x1E;
    key->oif = sk_bound_dev ? sk_bound_dev : l3mdev;
    key->mark = mark;
}

int tcp_bpf_config(bool has_msg_parser, bool has_verdict)
{
    return (has_msg_parser ? TCP_BPF_TX : 0) | (has_verdict ? TCP_BPF_RX : 0);
}

namespace {

// The copies of the TCP and UDP operations that sockets in a socket map
// run: one per family and, for TCP, per set of programs. The socket-map
// layer puts its own receive, send and close into them; the rest is the
// base protocol's.
proto tcp_bpf_prots[TCP_BPF_NUM_PROTS][TCP_BPF_NUM_CFGS];
proto udp_bpf_prots[TCP_BPF_NUM_PROTS];
const proto *tcp_bpf_base[TCP_BPF_NUM_PROTS];
const proto *udp_bpf_base[TCP_BPF_NUM_PROTS];
// The copies made on first use (IPv6 TCP, UDP) are made under this lock;
// readers see them through the published base pointer.
DEFINE_SPINLOCK(bpf_v6_lock);

void build_tcp(int index, const proto *base)
{
    for (auto &p : tcp_bpf_prots[index])
        p = *base;
    __atomic_store_n(&tcp_bpf_base[index], base, __ATOMIC_RELEASE);
}

int family_index(const struct sock *sk)
{
    if (sk->sk_family == AF_INET)
        return TCP_BPF_IPV4;
    if (sk->sk_family == AF_INET6)
        return TCP_BPF_IPV6;
    return -1;
}

// The IPv6 TCP operations make variants only when they receive, send and
// close the way TCP does.
int tcp_bpf_check_v6(const proto *v6)
{
    const proto *v4 = __atomic_load_n(&tcp_bpf_base[TCP_BPF_IPV4], __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&tcp_bpf_base[TCP_BPF_IPV6], __ATOMIC_ACQUIRE) == v6)
        return 0;
    if (!v4 || v6->recvmsg != v4->recvmsg || v6->sendmsg != v4->sendmsg || v6->close != v4->close)
        return -EINVAL;
    spin_lock(&bpf_v6_lock);
    if (!tcp_bpf_base[TCP_BPF_IPV6])
        build_tcp(TCP_BPF_IPV6, v6);
    spin_unlock(&bpf_v6_lock);
    return tcp_bpf_base[TCP_BPF_IPV6] == v6 ? 0 : -EINVAL;
}

void psock_save(struct sock *sk, sk_psock_proto *psock)
{
    if (psock->saved_proto)
        return;
    psock->saved_proto = inet_sk(sk)->sk_prot;
    psock->saved_write_space = sk->sk_write_space;
}

// Back to what the socket had: its upper-layer protocol takes the pair
// when it has one (it sits between the socket and TCP's operations).
void psock_restore(struct sock *sk, sk_psock_proto *psock, bool tcp)
{
    const tcp_ulp_ops *ulp = tcp ? inet_csk(sk)->icsk_ulp_ops : nullptr;
    if (ulp && ulp->update) {
        ulp->update(sk, (void *)psock->saved_proto, psock->saved_write_space);
    } else {
        sk->sk_write_space = psock->saved_write_space;
        __atomic_store_n(&inet_sk(sk)->sk_prot, psock->saved_proto, __ATOMIC_RELEASE);
    }
}

} // namespace

void tcp_bpf_init(const proto *tcp_v4) { build_tcp(TCP_BPF_IPV4, tcp_v4); }

int tcp_bpf_update_proto(struct sock *sk, sk_psock_proto *psock, bool restore)
{
    if (restore) {
        if (psock->saved_proto)
            psock_restore(sk, psock, true);
        return 0;
    }
    int index = family_index(sk);
    if (index < 0)
        return -EINVAL;
    const proto *cur = psock->saved_proto ? psock->saved_proto : inet_sk(sk)->sk_prot;
    if (index == TCP_BPF_IPV6) {
        int err = tcp_bpf_check_v6(cur);
        if (err)
            return err;
    } else if (!__atomic_load_n(&tcp_bpf_base[TCP_BPF_IPV4], __ATOMIC_ACQUIRE)) {
        return -EINVAL;
    }
    psock_save(sk, psock);
    int config = tcp_bpf_config(psock->has_msg_parser, psock->has_verdict);
    __atomic_store_n(&inet_sk(sk)->sk_prot, (const proto *)&tcp_bpf_prots[index][config], __ATOMIC_RELEASE);
    return 0;
}

int udp_bpf_update_proto(struct sock *sk, sk_psock_proto *psock, bool restore)
{
    if (restore) {
        // UDP has no upper-layer protocol: the saved operations go back.
        if (psock->saved_proto) {
            sk->sk_write_space = psock->saved_write_space;
            __atomic_store_n(&inet_sk(sk)->sk_prot, psock->saved_proto, __ATOMIC_RELEASE);
        }
        return 0;
    }
    int index = family_index(sk);
    if (index < 0)
        return -EINVAL;
    // Each family's copy is made from its UDP operations on first use.
    if (!__atomic_load_n(&udp_bpf_base[index], __ATOMIC_ACQUIRE)) {
        const proto *base = psock->saved_proto ? psock->saved_proto : inet_sk(sk)->sk_prot;
        spin_lock(&bpf_v6_lock);
        if (!udp_bpf_base[index]) {
            udp_bpf_prots[index] = *base;
            __atomic_store_n(&udp_bpf_base[index], base, __ATOMIC_RELEASE);
        }
        spin_unlock(&bpf_v6_lock);
    }
    psock_save(sk, psock);
    __atomic_store_n(&inet_sk(sk)->sk_prot, (const proto *)&udp_bpf_prots[index], __ATOMIC_RELEASE);
    return 0;
}

const proto *tcp_bpf_variant(int family_index, int config)
{
    if (family_index < 0 || family_index >= TCP_BPF_NUM_PROTS || config < 0 || config >= TCP_BPF_NUM_CFGS ||
        !__atomic_load_n(&tcp_bpf_base[family_index], __ATOMIC_ACQUIRE))
        return nullptr;
    return &tcp_bpf_prots[family_index][config];
}

const proto *udp_bpf_variant(int family_index)
{
    if (family_index < 0 || family_index >= TCP_BPF_NUM_PROTS ||
        !__atomic_load_n(&udp_bpf_base[family_index], __ATOMIC_ACQUIRE))
        return nullptr;
    return &udp_bpf_prots[family_index];
}

int bpf_tcp_ca_btf_struct_access(const bpf_tcp_field *fields, unsigned int nfields, bool is_tcp_sock,
                                 unsigned int off, unsigned int size, char *msg, unsigned int msglen)
{
    if (!is_tcp_sock) {
        KAVRO_PRINTFN(snprintf)(msg, msglen, "only read is supported\n");
        return -EACCES;
    }
    for (unsigned int i = 0; i < nfields; i++) {
        const bpf_tcp_field *f = &fields[i];
        if (off < f->off || off >= f->off + f->size)
            continue;
        if (off + size > f->off + f->size) {
            KAVRO_PRINTFN(snprintf)(msg, msglen,
                                    "write access at off %d with size %d beyond the member of tcp_sock ended at %zu\n",
                                    (int)off, (int)size, (size_t)(f->off + f->size));
            return -EACCES;
        }
        return 0;
    }
    KAVRO_PRINTFN(snprintf)(msg, msglen, "no write support to tcp_sock at off %d\n", (int)off);
    return -EACCES;
}

unsigned int bpf_tcp_ca_writable_fields(bpf_tcp_field *out, unsigned int max)
{
    const bpf_tcp_field f[] = {
        {(unsigned)offsetof(tcp_sock, inet_conn.icsk_ca_priv), 104},
        {(unsigned)offsetof(tcp_sock, inet_conn.icsk_ack.pending), 1},
        {(unsigned)offsetof(tcp_sock, ecn_flags), 1},
        {(unsigned)offsetof(tcp_sock, snd_ssthresh), 4},
        {(unsigned)offsetof(tcp_sock, snd_cwnd), 4},
        {(unsigned)offsetof(tcp_sock, snd_cwnd_cnt), 4},
    };
    unsigned int n = 0;
    for (const auto &e : f)
        if (n < max)
            out[n++] = e;
    return n;
}
