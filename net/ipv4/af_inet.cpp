// The inet socket family: the socket-type switch, the IP protocol table,
// the transport records, socket creation with its rights, the generic
// socket operations (bind, connect, listen, accept, names, shutdown,
// ioctl, release, send and receive through the transport) and the start-up
// order of the IPv4 stack.
#include <kavro/bug.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/gro.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/inetdevice.h>
#include <kavro/net/icmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/rtnetlink.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/if_ether.h>
#include <uapi/kavro/ioctls.h>
#include <uapi/kavro/socket.h>
#include <string.h>

#include "ipv4_internal.h"

namespace {

// The switch: one list per socket type, under its lock (readers walk it
// under RCU-like protection of the lock too: entries change rarely).
list_head inetsw[SOCK_MAX];
spinlock_t inetsw_lock;
bool inetsw_ready;

void inetsw_init_once()
{
    if (inetsw_ready)
        return;
    spin_lock_init(&inetsw_lock);
    for (int i = 0; i < SOCK_MAX; i++)
        INIT_LIST_HEAD(&inetsw[i]);
    inetsw_ready = true;
}

const net_protocol *inet_protos[MAX_INET_PROTOS];

list_head proto_list = LIST_HEAD_INIT(proto_list);
spinlock_t proto_list_lock;

} // namespace

// ---------------------------------------------------------------------------
// Registration.

void inet_register_protosw(inet_protosw *p)
{
    inetsw_init_once();
    if (p->type >= SOCK_MAX) {
        printk(KERN_ERR "IPv4: Ignoring attempt to register invalid socket type %d\n", p->type);
        return;
    }
    spin_lock(&inetsw_lock);
    // Entries of one type: the specific protocols first, then the
    // wildcard; a permanent holder of the same protocol wins.
    list_head *last_perm = &inetsw[p->type];
    inet_protosw *answer;
    list_for_each_entry(answer, &inetsw[p->type], list) {
        if (!(answer->flags & INET_PROTOSW_PERMANENT))
            break;
        if (p->protocol == answer->protocol) {
            spin_unlock(&inetsw_lock);
            printk(KERN_ERR "IPv4: Attempt to override permanent protocol %d\n", p->protocol);
            return;
        }
        last_perm = &answer->list;
    }
    list_add(&p->list, last_perm);
    spin_unlock(&inetsw_lock);
}

void inet_unregister_protosw(inet_protosw *p)
{
    if (p->flags & INET_PROTOSW_PERMANENT) {
        printk(KERN_ERR "IPv4: Attempt to unregister permanent protocol %d\n", p->protocol);
        return;
    }
    spin_lock(&inetsw_lock);
    list_del_init(&p->list);
    spin_unlock(&inetsw_lock);
    synchronize_rcu();
}

int inet_add_protocol(const net_protocol *prot, unsigned char num)
{
    const net_protocol *expected = nullptr;
    return __atomic_compare_exchange_n(&inet_protos[num], &expected, prot, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE)
               ? 0
               : -1;
}

int inet_del_protocol(const net_protocol *prot, unsigned char num)
{
    const net_protocol *expected = prot;
    bool ok = __atomic_compare_exchange_n(&inet_protos[num], &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE);
    if (ok)
        synchronize_rcu();
    return ok ? 0 : -1;
}

const net_protocol *inet_protocol_get(unsigned char num) { return __atomic_load_n(&inet_protos[num], __ATOMIC_ACQUIRE); }

int proto_register(proto *prot)
{
    static bool lock_ready;
    if (!lock_ready) {
        spin_lock_init(&proto_list_lock);
        lock_ready = true;
    }
    spin_lock(&proto_list_lock);
    list_add_tail(&prot->node, &proto_list);
    spin_unlock(&proto_list_lock);
    return 0;
}

void proto_unregister(proto *prot)
{
    spin_lock(&proto_list_lock);
    list_del_init(&prot->node);
    spin_unlock(&proto_list_lock);
}

void proto_for_each(void (*fn)(proto *prot, void *arg), void *arg)
{
    proto *p;
    list_for_each_entry(p, &proto_list, node)
        fn(p, arg);
}

// ---------------------------------------------------------------------------
// Route cache of a socket.

// Readers need no socket lock: the route code frees entries after a grace
// period, so one read under RCU can take its reference.
dst_entry *sk_dst_get(sock *sk)
{
    rcu_read_lock();
    dst_entry *dst = __atomic_load_n(&inet_sk(sk)->sk_dst_cache, __ATOMIC_ACQUIRE);
    if (dst)
        dst_hold(dst);
    rcu_read_unlock();
    return dst;
}

void sk_dst_set(sock *sk, dst_entry *dst)
{
    dst_entry *old = __atomic_exchange_n(&inet_sk(sk)->sk_dst_cache, dst, __ATOMIC_ACQ_REL);
    if (old)
        dst_release(old);
}

void sk_dst_reset(sock *sk) { sk_dst_set(sk, nullptr); }

dst_entry *__sk_dst_check(sock *sk, u32 cookie)
{
    dst_entry *dst = __sk_dst_get(sk);
    if (dst && dst->obsolete && !dst_check(dst, cookie)) {
        sk_dst_reset(sk);
        return nullptr;
    }
    return dst;
}

void sk_setup_caps(sock *sk, dst_entry *dst) { sk_dst_set(sk, dst); }

bool inet_can_nonlocal_bind(const net *n, const inet_sock *inet)
{
    netns_ipv4 *v = net_ipv4(n);
    return (v && v->sysctl_ip_nonlocal_bind) || inet->freebind || inet->transparent;
}

int ip_select_ttl(const inet_sock *inet, const dst_entry *dst)
{
    int ttl = inet->uc_ttl;
    if (ttl < 0) {
        ttl = dst ? (int)dst_metric(dst, RTAX_HOPLIMIT) : 0;
        if (!ttl)
            ttl = ip_default_ttl(dst && dst->dev ? dev_net(dst->dev) : sock_net(&inet->sk));
    }
    return ttl;
}

unsigned int ip_sk_mtu(const sock *sk, const dst_entry *dst)
{
    if (!ip_sk_use_pmtu(sk) && dst && dst->dev)
        return dst->dev->mtu;
    return dst ? dst_mtu(dst) : 576;
}

bool inet_port_requires_bind_service(net *n, unsigned short port)
{
    netns_ipv4 *v = net_ipv4(n);
    return port < (v ? v->sysctl_ip_prot_sock : 1024);
}

// ---------------------------------------------------------------------------
// Socket creation and release.

namespace {

void inet_sock_destruct(sock *sk)
{
    inet_sock *inet = inet_sk(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&inet->sk_write_queue);
    if (inet->inet_opt)
        kfree(inet->inet_opt);
    inet->inet_opt = nullptr;
    dst_entry *dst = inet->sk_dst_cache;
    inet->sk_dst_cache = nullptr;
    if (dst)
        dst_release(dst);
}

int inet_create(net *n, socket *sock, int protocol, int kern)
{
    if (protocol < 0 || protocol >= IPPROTO_MAX)
        return -EINVAL;
    sock->state = SS_UNCONNECTED;
    inetsw_init_once();
    if (sock->type < 0 || sock->type >= SOCK_MAX)
        return -ESOCKTNOSUPPORT;

    inet_protosw *answer = nullptr, *a;
    int err = -ESOCKTNOSUPPORT;
    spin_lock(&inetsw_lock);
    list_for_each_entry(a, &inetsw[sock->type], list) {
        err = 0;
        if (protocol == a->protocol) {
            if (protocol != IPPROTO_IP) {
                answer = a;
                break;
            }
        } else {
            if (protocol == IPPROTO_IP) {
                protocol = a->protocol;
                answer = a;
                break;
            }
            if (a->protocol == IPPROTO_IP) {
                answer = a;
                break;
            }
        }
        err = -EPROTONOSUPPORT;
    }
    spin_unlock(&inetsw_lock);
    // No module provides "net-pf-2-proto-%d-type-%d" in this kernel: a
    // missing transport stays missing.
    if (!answer)
        return err ? err : -EPROTONOSUPPORT;

    if (sock->type == SOCK_RAW && !kern && !capable(CAP_NET_RAW))
        return -EPERM;

    proto *prot = answer->prot;
    unsigned int size = prot->obj_size < sizeof(inet_sock) ? (unsigned int)sizeof(inet_sock) : prot->obj_size;
    sock->ops = answer->ops;
    unsigned char flags = answer->flags;

    struct sock *sk = sk_alloc(n, AF_INET, GFP_KERNEL, size);
    if (!sk)
        return -ENOBUFS;
    sk->sk_protocol = protocol;
    inet_sock *inet = inet_sk(sk);
    inet->sk_prot = prot;
    inet->sk_reuse = (flags & INET_PROTOSW_REUSE) ? 1 : 0;
    inet->is_icsk = (flags & INET_PROTOSW_ICSK) ? 1 : 0;
    inet->nodefrag = 0;
    if (sock->type == SOCK_RAW) {
        inet->inet_num = (u16)protocol;
        if (protocol == IPPROTO_RAW)
            inet->hdrincl = 1;
    }
    netns_ipv4 *v = net_ipv4(n);
    inet->pmtudisc = v && v->sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
    inet->inet_id = 0;
    sock_init_data(sock, sk);
    skb_queue_head_init(&inet->sk_write_queue);
    sk->sk_destruct = inet_sock_destruct;
    inet->uc_ttl = -1;
    inet->mc_loop = 1;
    inet->mc_ttl = 1;
    inet->mc_all = 1;
    inet->mc_index = 0;
    inet->mc_list = nullptr;
    inet->rcv_tos = 0;
    __atomic_add_fetch(&prot->inuse, 1, __ATOMIC_RELAXED);

    if (inet->inet_num && prot->hash) {
        // Raw sockets are reachable at once by their protocol number.
        inet->inet_sport = cpu_to_be16(inet->inet_num);
        err = prot->hash(sk);
        if (err) {
            __atomic_sub_fetch(&prot->inuse, 1, __ATOMIC_RELAXED);
            sock->sk = nullptr;
            sk_common_release(sk);
            return err;
        }
    }
    if (prot->init) {
        err = prot->init(sk);
        if (err) {
            __atomic_sub_fetch(&prot->inuse, 1, __ATOMIC_RELAXED);
            if (prot->destroy)
                prot->destroy(sk);
            sock->sk = nullptr;
            sk_common_release(sk);
            return err;
        }
    }
    return 0;
}

const proto_family_record inet_family_ops = {AF_INET, inet_create, nullptr};

} // namespace

void sk_common_release(sock *sk)
{
    sock_orphan(sk);
    sock_put(sk);
}

int inet_release(socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    const proto *prot = sk_prot(sk);
    long timeout = 0;
    if (sock_flag(sk, SOCK_LINGER))
        timeout = (long)sk->sk_lingertime;
    sock->sk = nullptr;
    __atomic_sub_fetch(&((proto *)prot)->inuse, 1, __ATOMIC_RELAXED);
    if (prot->close) {
        prot->close(sk, timeout);
    } else {
        if (prot->unhash)
            prot->unhash(sk);
        sk_common_release(sk);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Bind.

int inet_bind_address_check(sock *sk, u32 addr)
{
    net *n = sock_net(sk);
    inet_sock *inet = inet_sk(sk);
    net_device *dev = inet->sk.sk_bound_dev_if ? __dev_get_by_index(n, inet->sk.sk_bound_dev_if) : nullptr;
    unsigned int chk = dev ? inet_dev_addr_type(n, dev, addr) : inet_addr_type(n, addr);
    if (!inet_can_nonlocal_bind(n, inet) && addr != 0 && chk != RTN_LOCAL && chk != RTN_MULTICAST &&
        chk != RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    return (int)chk;
}

int __inet_bind(sock *sk, void *uaddr, int addr_len, u32 flags)
{
    sockaddr_in *addr = (sockaddr_in *)uaddr;
    inet_sock *inet = inet_sk(sk);
    net *n = sock_net(sk);
    int chk = inet_bind_address_check(sk, addr->sin_addr.s_addr);
    if (chk < 0)
        return chk;
    unsigned short snum = be16_to_cpu(addr->sin_port);
    if (snum && inet_port_requires_bind_service(n, snum) && !(flags & BIND_FROM_BPF) &&
        !capable(CAP_NET_BIND_SERVICE))
        return -EACCES;

    if (flags & BIND_WITH_LOCK)
        lock_sock(sk);
    int err = -EINVAL;
    if (sk->sk_state != TCP_CLOSE || inet->inet_num)
        goto out;
    inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
    if (chk == RTN_MULTICAST || chk == RTN_BROADCAST)
        inet->inet_saddr = 0; // sends take the device's address
    if (snum || !(inet->bind_address_no_port || (flags & BIND_FORCE_ADDRESS_NO_PORT))) {
        const proto *prot = sk_prot(sk);
        if (!prot->get_port || prot->get_port(sk, snum)) {
            inet->inet_saddr = inet->inet_rcv_saddr = 0;
            err = -EADDRINUSE;
            goto out;
        }
    }
    inet->sk_userlocks_addr = inet->inet_rcv_saddr ? 1 : 0;
    if (snum)
        inet->sk_userlocks_port = 1;
    inet->inet_sport = cpu_to_be16(inet->inet_num);
    inet->inet_daddr = 0;
    inet->inet_dport = 0;
    sk_dst_reset(sk);
    err = 0;
out:
    if (flags & BIND_WITH_LOCK)
        release_sock(sk);
    return err;
}

int inet_bind(socket *sock, void *uaddr, int addr_len)
{
    struct sock *sk = sock->sk;
    const proto *prot = sk_prot(sk);
    if (prot->bind)
        return prot->bind(sk, uaddr, addr_len);
    if (addr_len < (int)sizeof(sockaddr_in))
        return -EINVAL;
    sockaddr_in *addr = (sockaddr_in *)uaddr;
    if (addr->sin_family != AF_INET) {
        // AF_UNSPEC with the any-address is accepted for old programs.
        if (addr->sin_family != AF_UNSPEC || addr->sin_addr.s_addr != 0)
            return -EAFNOSUPPORT;
    }
    return __inet_bind(sk, uaddr, addr_len, BIND_WITH_LOCK);
}

int inet_autobind(sock *sk)
{
    inet_sock *inet = inet_sk(sk);
    lock_sock(sk);
    if (!inet->inet_num) {
        const proto *prot = sk_prot(sk);
        if (!prot->get_port || prot->get_port(sk, 0)) {
            release_sock(sk);
            return -EAGAIN;
        }
        inet->inet_sport = cpu_to_be16(inet->inet_num);
    }
    release_sock(sk);
    return 0;
}

// ---------------------------------------------------------------------------
// Connect, listen, accept.

int inet_dgram_connect(socket *sock, void *uaddr, int addr_len, int flags)
{
    struct sock *sk = sock->sk;
    const proto *prot = sk_prot(sk);
    if (addr_len < (int)sizeof(((sockaddr_in *)nullptr)->sin_family))
        return -EINVAL;
    sockaddr_in *addr = (sockaddr_in *)uaddr;
    if (addr->sin_family == AF_UNSPEC)
        return prot->disconnect ? prot->disconnect(sk, flags) : 0;
    if (prot->pre_connect) {
        int err = prot->pre_connect(sk, uaddr, addr_len);
        if (err)
            return err;
    }
    if (!inet_sk(sk)->inet_num && inet_autobind(sk))
        return -EAGAIN;
    return prot->connect ? prot->connect(sk, uaddr, addr_len) : -EOPNOTSUPP;
}

namespace {

// Lets a socket go that the user's call held: the transport first runs what
// arrived meanwhile (a connection's segments wait while it is held).
void inet_release_sock(struct sock *sk)
{
    const proto *prot = sk_prot(sk);
    if (prot->release_sock) {
        prot->release_sock(sk);
        return;
    }
    if (prot->release_cb)
        prot->release_cb(sk);
    release_sock(sk);
}

} // namespace

int inet_stream_connect(socket *sock, void *uaddr, int addr_len, int flags)
{
    struct sock *sk = sock->sk;
    const proto *prot = sk_prot(sk);
    if (addr_len < (int)sizeof(((sockaddr_in *)nullptr)->sin_family))
        return -EINVAL;
    sockaddr_in *addr = (sockaddr_in *)uaddr;
    lock_sock(sk);
    int err;
    if (addr->sin_family == AF_UNSPEC) {
        err = prot->disconnect ? prot->disconnect(sk, flags) : 0;
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        inet_release_sock(sk);
        return err;
    }
    switch (sock->state) {
    case SS_CONNECTED:
        err = -EISCONN;
        goto out;
    case SS_CONNECTING:
        err = sk->sk_state == TCP_SYN_SENT ? -EALREADY : -EISCONN;
        if (sk->sk_state != TCP_SYN_SENT && sk->sk_state != TCP_ESTABLISHED)
            err = -EINVAL;
        if (sk->sk_state == TCP_ESTABLISHED)
            sock->state = SS_CONNECTED;
        goto out;
    case SS_UNCONNECTED:
        err = -EISCONN;
        if (sk->sk_state != TCP_CLOSE)
            goto out;
        if (prot->pre_connect) {
            err = prot->pre_connect(sk, uaddr, addr_len);
            if (err)
                goto out;
        }
        err = prot->connect ? prot->connect(sk, uaddr, addr_len) : -EOPNOTSUPP;
        if (err < 0)
            goto out;
        if (err > 0) {
            // Deferred by the protocol (TCP Fast Open connect): the first
            // send opens the connection.
            sock->state = SS_CONNECTED;
            err = 0;
            goto out;
        }
        sock->state = SS_CONNECTING;
        break;
    default:
        err = -EINVAL;
        goto out;
    }
    {
        long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
        if (sk->sk_state == TCP_SYN_SENT) {
            err = -EINPROGRESS;
            if (!timeo)
                goto out;
            inet_release_sock(sk);
            long r = wait_event_interruptible_timeout(*sk_sleep(sk), sk->sk_state != TCP_SYN_SENT, timeo);
            lock_sock(sk);
            if (r < 0) {
                err = sock_intr_errno(timeo);
                goto out;
            }
            if (sk->sk_state == TCP_SYN_SENT) {
                err = -EINPROGRESS;
                goto out;
            }
        }
        if (sk->sk_state == TCP_CLOSE) {
            err = sock_error(sk);
            if (!err)
                err = -ECONNABORTED;
            sock->state = SS_UNCONNECTED;
            if (prot->disconnect)
                prot->disconnect(sk, flags);
            goto out;
        }
        sock->state = SS_CONNECTED;
        err = 0;
    }
out:
    inet_release_sock(sk);
    return err;
}

int inet_listen(socket *sock, int backlog)
{
    struct sock *sk = sock->sk;
    if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
        return -EINVAL;
    const proto *prot = sk_prot(sk);
    return prot->listen ? prot->listen(sk, backlog) : -EOPNOTSUPP;
}

int inet_accept(socket *sock, socket *newsock, int flags, bool kern)
{
    struct sock *sk1 = sock->sk;
    const proto *prot = sk_prot(sk1);
    if (!prot->accept)
        return -EOPNOTSUPP;
    int err = -EINVAL;
    struct sock *sk2 = prot->accept(sk1, flags, &err, kern);
    if (!sk2)
        return err;
    lock_sock(sk2);
    sock_graft(sk2, newsock);
    newsock->state = SS_CONNECTED;
    inet_release_sock(sk2);
    return 0;
}

int inet_getname(socket *sock, void *uaddr, int peer)
{
    struct sock *sk = sock->sk;
    inet_sock *inet = inet_sk(sk);
    sockaddr_in *sin = (sockaddr_in *)uaddr;
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    if (peer) {
        if (!inet->inet_dport || (((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_SYN_SENT))) && peer == 1))
            return -ENOTCONN;
        sin->sin_port = inet->inet_dport;
        sin->sin_addr.s_addr = inet->inet_daddr;
    } else {
        u32 addr = inet->inet_rcv_saddr;
        if (!addr)
            addr = inet->inet_saddr;
        sin->sin_port = inet->inet_sport;
        sin->sin_addr.s_addr = addr;
    }
    return (int)sizeof(*sin);
}

int inet_shutdown(socket *sock, int how)
{
    struct sock *sk = sock->sk;
    how++; // SHUT_RD 0 -> RCV_SHUTDOWN 1 ...
    if ((how & ~SHUTDOWN_MASK) || !how)
        return -EINVAL;
    lock_sock(sk);
    if (sock->state == SS_CONNECTING) {
        if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT)))
            sock->state = SS_DISCONNECTING;
        else
            sock->state = SS_CONNECTED;
    }
    int err = 0;
    const proto *prot = sk_prot(sk);
    switch (sk->sk_state) {
    case TCP_CLOSE:
        err = -ENOTCONN;
        // Datagram sockets still mark the direction closed.
        sk->sk_shutdown |= (unsigned char)how;
        break;
    case TCP_LISTEN:
        if (!(how & RCV_SHUTDOWN))
            break;
        [[fallthrough]];
    case TCP_SYN_SENT:
        err = prot->disconnect ? prot->disconnect(sk, O_NONBLOCK) : 0;
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        break;
    default:
        sk->sk_shutdown |= (unsigned char)how;
        if (prot->shutdown)
            prot->shutdown(sk, how);
        break;
    }
    sk->sk_state_change(sk);
    inet_release_sock(sk);
    return err;
}

int inet_ioctl(socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    const proto *prot = sk_prot(sk);
    if (prot->ioctl)
        return prot->ioctl(sk, (int)cmd, arg);
    return -ENOIOCTLCMD;
}

int inet_sendmsg(socket *sock, msghdr_k *msg, size_t size)
{
    struct sock *sk = sock->sk;
    const proto *prot = sk_prot(sk);
    if (!inet_sk(sk)->inet_num && !prot->listen && inet_autobind(sk))
        return -EAGAIN;
    return prot->sendmsg ? prot->sendmsg(sk, msg, size) : -EOPNOTSUPP;
}

int inet_recvmsg(socket *sock, msghdr_k *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    const proto *prot = sk_prot(sk);
    if (!prot->recvmsg)
        return -EOPNOTSUPP;
    int addr_len = 0;
    int err = prot->recvmsg(sk, msg, size, flags, &addr_len);
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}

unsigned int datagram_poll(file *f, socket *sock, poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    poll_wait(f, sk_sleep(sk), wait);
    unsigned int mask = 0;
    if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    if (sock_writeable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    return mask;
}

unsigned int inet_poll(file *f, socket *sock, poll_table_struct *wait)
{
    const proto *prot = sk_prot(sock->sk);
    if (prot->poll)
        return prot->poll(f, sock, wait);
    return datagram_poll(f, sock, wait);
}

int inet_setsockopt(socket *sock, int level, int optname, const void *uval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    const proto *prot = sk_prot(sk);
    if (prot->setsockopt)
        return prot->setsockopt(sk, level, optname, uval, optlen);
    return ip_setsockopt(sk, level, optname, uval, optlen);
}

int inet_getsockopt(socket *sock, int level, int optname, void *uval, int *ulen)
{
    struct sock *sk = sock->sk;
    const proto *prot = sk_prot(sk);
    if (prot->getsockopt)
        return prot->getsockopt(sk, level, optname, uval, ulen);
    return ip_getsockopt(sk, level, optname, uval, ulen);
}

// ---------------------------------------------------------------------------
// Datagram connect.

int __ip4_datagram_connect(sock *sk, void *uaddr, int addr_len)
{
    inet_sock *inet = inet_sk(sk);
    sockaddr_in *usin = (sockaddr_in *)uaddr;
    if (addr_len < (int)sizeof(*usin))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;
    sk_dst_reset(sk);
    int oif = inet->sk.sk_bound_dev_if;
    u32 saddr = inet->inet_saddr;
    if (ipv4_is_multicast(usin->sin_addr.s_addr)) {
        if (!oif || oif == inet->uc_index)
            oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
    } else if (!oif) {
        oif = inet->uc_index;
    }
    flowi4 *fl4 = &inet->cork.fl;
    rtable *rt = ip_route_output_ports(sock_net(sk), fl4, sk, usin->sin_addr.s_addr, saddr, usin->sin_port,
                                       inet->inet_sport, (u8)sk->sk_protocol, RT_TOS(inet->tos), oif);
    if (IS_ERR(rt)) {
        int err = (int)PTR_ERR(rt);
        if (err == -ENETUNREACH)
            IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
        ip_rt_put(rt);
        return -EACCES;
    }
    if (!inet->inet_saddr)
        inet->inet_saddr = fl4->saddr;
    if (!inet->inet_rcv_saddr)
        inet->inet_rcv_saddr = fl4->saddr;
    inet->inet_daddr = fl4->daddr;
    inet->inet_dport = usin->sin_port;
    sk->sk_state = TCP_ESTABLISHED;
    inet->inet_id = (u16)(jiffies ^ (unsigned long)inet);
    sk_dst_set(sk, &rt->dst);
    return 0;
}

int ip4_datagram_connect(sock *sk, void *uaddr, int addr_len)
{
    lock_sock(sk);
    int res = __ip4_datagram_connect(sk, uaddr, addr_len);
    release_sock(sk);
    return res;
}

int ip4_datagram_release_cb(sock *sk)
{
    (void)sk;
    return 0;
}

// ---------------------------------------------------------------------------
// Operation tables.

const socket_proto_ops_table inet_stream_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_stream_connect,
    .socketpair = nullptr,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = inet_poll,
    .ioctl = inet_ioctl,
    .gettstamp = nullptr,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = inet_setsockopt,
    .getsockopt = inet_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
};

const socket_proto_ops_table inet_dgram_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = nullptr,
    .accept = nullptr,
    .getname = inet_getname,
    .poll = inet_poll,
    .ioctl = inet_ioctl,
    .gettstamp = nullptr,
    .listen = nullptr,
    .shutdown = inet_shutdown,
    .setsockopt = inet_setsockopt,
    .getsockopt = inet_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
};

const socket_proto_ops_table inet_sockraw_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = nullptr,
    .accept = nullptr,
    .getname = inet_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .gettstamp = nullptr,
    .listen = nullptr,
    .shutdown = inet_shutdown,
    .setsockopt = inet_setsockopt,
    .getsockopt = inet_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
};

int inet_ctl_sock_create(sock **skp, unsigned short family, unsigned short type, unsigned char protocol, net *n)
{
    socket *sock;
    int err = sock_create_kern(n, family, type, protocol, &sock);
    if (err < 0)
        return err;
    *skp = sock->sk;
    (*skp)->sk_net = n;
    return 0;
}

// ---------------------------------------------------------------------------
// Start-up.

namespace {

packet_type_record ip_packet_type = {};
bool inet_started;

} // namespace

int inet_init(void)
{
    if (inet_started)
        return 0;
    inet_started = true;
    inetsw_init_once();
    // The family first; the transports register their records and switch
    // entries, and the receivers of ICMP (1), UDP (17), TCP (6) and IGMP
    // (2), from their own start-up, which runs after this one.
    int rc = sock_register(&inet_family_ops);
    if (rc)
        return rc;
    // The name-space state: settings, counters ("%s: Cannot init ipv4
    // mibs" is fatal), port range and TTL defaults.
    rc = ipv4_net_state_init();
    if (rc)
        panic("%s: Cannot init ipv4 mibs\n", __func__);
    ip_input_init();
    ipv4_proc_init();
    ipfrag_init();
    ipv4_offload_init();
    // The IPv4 packet type last: from here on received datagrams arrive.
    // Packets that hold a route hand it back when freed.
    skb_set_dst_release(dst_release);
    ip_packet_type.type = cpu_to_be16(ETH_P_IP);
    ip_packet_type.func = ip_rcv;
    ip_packet_type.list_func = ip_list_rcv;
    dev_add_pack(&ip_packet_type);
    return 0;
}

static int inet_initcall() { return inet_init(); }
fs_initcall(inet_initcall);
