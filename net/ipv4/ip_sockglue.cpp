// The IP-level socket options and control messages of inet sockets, the
// error queue and the Router Alert socket list.
#include <kavro/errno.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>

int ip_setsockopt(sock *, int, int, const void *, unsigned int) { return -ENOPROTOOPT; }
int ip_getsockopt(sock *, int, int, void *, int *) { return -ENOPROTOOPT; }
int do_ip_setsockopt(sock *, int, int, const void *, unsigned int) { return -ENOPROTOOPT; }
int do_ip_getsockopt(sock *, int, int, void *, int *) { return -ENOPROTOOPT; }
void ip_sock_set_tos(sock *sk, int val) { inet_sk(sk)->tos = (u8)val; }
void ip_sock_set_freebind(sock *sk) { inet_sk(sk)->freebind = 1; }
void ip_sock_set_recverr(sock *sk) { inet_sk(sk)->recverr = 1; }
int ip_sock_set_mtu_discover(sock *sk, int val)
{
    if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT)
        return -EINVAL;
    inet_sk(sk)->pmtudisc = (u8)val;
    return 0;
}
void ip_sock_set_pktinfo(sock *sk) { inet_sk(sk)->cmsg_flags |= IP_CMSG_PKTINFO; }
int rt_tos2priority(u8 tos)
{
    static const u8 prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};
    return prio[(tos >> 1) & 15];
}
int ip_cmsg_send(sock *, msghdr_k *, ipcm_cookie *, bool) { return 0; }
void ip_cmsg_recv_offset(msghdr_k *, sock *, sk_buff *, int, int) {}
void ip_icmp_error(sock *, sk_buff *, int, u16, u32, u8 *) {}
void ip_local_error(sock *, int, u32, u16, u32) {}
int ip_recv_error(sock *, msghdr_k *, int, int *) { return -EAGAIN; }
