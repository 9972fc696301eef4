// Hooks of other subsystems into IPv4/TCP: the re-route key of a packet a
// filter changed, the socket-map operation variant of a socket and the
// fields a congestion-control program may write.
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/net/ipv4_glue.h>
#include <kavro/net/tcp.h>

#include <stddef.h>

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
