// The protocol-side socket record: allocation, default settings and
// wake-ups, memory accounting of buffers in true size, and the
// socket-level options.
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/poll.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/sock.h>
#include <kavro/string.h>

#ifndef CAP_NET_ADMIN
// Creates and frees protocol-side sockets, charges packet buffers to them and handles their
// socket-level options. sk_alloc makes the record, and sock_init_data must then set up queues,
// limits and callbacks before they are used. In sk_wmem_alloc one unit stands for the socket
// itself and the rest is the true size of its send buffers, so the record outlives sk_free until
// the last buffer goes. Senders wait in sock_alloc_send_pskb until that sum is below sk_sndbuf;
// sock_wfree lowers it and calls the write-space callback.
#define CAP_NET_ADMIN 12
#endif

// The record is zeroed and size bytes long, so a protocol can ask for a larger struct that begins
// with struct sock. sk_wmem_alloc starts at 1, the unit that sk_free later drops. Both pacing
// rates start at the top value, meaning no cap.
struct sock *sk_alloc(net *n, int family, gfp_t gfp, unsigned int size)
{
    struct sock *sk = (struct sock *)kzalloc(size, gfp);
    if (!sk)
        return nullptr;
    sk->sk_family = (unsigned short)family;
    sk->sk_net = n;
    sk->sk_refcnt = 1;
    sk->sk_wmem_alloc = 1;
    sk->sk_pacing_rate = ~0UL;
    sk->sk_max_pacing_rate = ~0UL;
    sk->sk_pacing_shift = 10;
    sk->obj_size = size;
    return sk;
}

namespace {
void sk_free_rcu(rcu_head *h) { kfree(container_of(h, struct sock, sk_rcu)); }
} // namespace

// Drops the socket's own unit of sk_wmem_alloc. While send buffers are still charged the sum stays
// above 0 and this returns; the last sock_wfree then calls it again. Only the call that reaches 0
// runs the destructor and lets go of credentials, namespace and record.
void sk_free(struct sock *sk)
{
    // The buffers still charged to the socket keep the record until they go.
    if (__atomic_sub_fetch(&sk->sk_wmem_alloc, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    if (sk->sk_destruct)
        sk->sk_destruct(sk);
    skb_queue_purge(&sk->sk_error_queue);
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    if (sk->sk_net_refcnt)
        put_net_async(sk->sk_net);
    if (sk->sk_rcu_free)
        call_rcu(&sk->sk_rcu, sk_free_rcu);
    else
        kfree(sk);
}

// The wake-up of the socket's queue. The queue lives in the socket, which
// a close frees while the protocol side may still be woken (a peer's send,
// a timer, a received segment): the pointer is read once, and the socket
// is freed only after a grace period, so the queue read here stays valid
// until the wake-up is through.
void sk_wake_up(struct sock *sk, int nr_exclusive, void *key)
{
    rcu_read_lock();
    socket_wq *wq = rcu_dereference(sk->sk_wq);
    if (wq)
        __wake_up(&wq->wait, TASK_INTERRUPTIBLE, nr_exclusive, key);
    rcu_read_unlock();
}

void sock_def_readable(struct sock *sk) { sk_wake_up(sk, 1, poll_to_key(POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND)); }

void sk_state_change_default(struct sock *sk) { sk_wake_up(sk, 0, nullptr); }

namespace {

void sock_def_write_space(struct sock *sk)
{
    if (sock_writeable(sk))
        sk_wake_up(sk, 1, poll_to_key(POLLOUT | POLLWRNORM | POLLWRBAND));
}

} // namespace

// Gives unlimited time-outs, a low-water mark of 1 and a peek offset of -1. sock may be null for a
// record without a user socket, which sock_graft can tie later. Callbacks of a protocol's own must
// be set after this call, which overwrites them.
void sock_init_data(socket *sock, struct sock *sk)
{
    skb_queue_head_init(&sk->sk_receive_queue);
    skb_queue_head_init(&sk->sk_error_queue);
    mutex_init(&sk->sk_lock);
    sk->sk_rcvbuf = sysctl_rmem_default;
    sk->sk_sndbuf = sysctl_wmem_default;
    sk->sk_state = TCP_CLOSE;
    sk->sk_rcvlowat = 1;
    sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
    sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
    sk->sk_peek_off = -1;
    sk->sk_peer_pid = 0;
    sk->sk_state_change = sk_state_change_default;
    sk->sk_data_ready = sock_def_readable;
    sk->sk_write_space = sock_def_write_space;
    if (sock) {
        sk->sk_type = (unsigned short)sock->type;
        rcu_assign_pointer(sk->sk_wq, &sock->wq);
        sock->sk = sk;
    }
    sk->sk_socket = sock;
}

// Cuts the record from its user socket. SOCK_DEAD keeps sock_wfree from calling sk_write_space,
// and the null queue pointer makes sk_wake_up do nothing, though a wake-up already under way may
// use the old queue until its read section ends.
void sock_orphan(struct sock *sk)
{
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    RCU_INIT_POINTER(sk->sk_wq, nullptr);
}

void sock_graft(struct sock *sk, socket *parent)
{
    rcu_assign_pointer(sk->sk_wq, &parent->wq);
    parent->sk = sk;
    sk->sk_socket = parent;
}

// Destructor of send buffers. All but one unit is given back first, so the callback sees the freed
// room while the last unit keeps the socket alive. With a truesize of 768 as the only charge the
// sum goes 769, 2, 1. If sk_free has already run it goes 768, 1, 0.
void sock_wfree(sk_buff *skb)
{
    struct sock *sk = skb->sk;
    unsigned int len = skb->truesize;
    // The write space wake-up runs while the record still counts this buffer.
    __atomic_sub_fetch(&sk->sk_wmem_alloc, (int)len - 1, __ATOMIC_ACQ_REL);
    if (!sock_flag(sk, SOCK_DEAD) && sk->sk_write_space)
        sk->sk_write_space(sk);
    if (__atomic_sub_fetch(&sk->sk_wmem_alloc, 1, __ATOMIC_ACQ_REL) == 0) {
        // sk_free begins by dropping one unit, so one is put back for it to take to 0 again.
        __atomic_add_fetch(&sk->sk_wmem_alloc, 1, __ATOMIC_RELAXED);
        sk_free(sk);
    }
}

// Charges the true size to the send side. truesize must then stay the same until sock_wfree gives
// that amount back, which is why pskb_expand_head leaves it alone when sk is set.
void skb_set_owner_w(sk_buff *skb, struct sock *sk)
{
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_wfree;
    __atomic_add_fetch(&sk->sk_wmem_alloc, (int)skb->truesize, __ATOMIC_RELAXED);
}

// Receive charges are plain accounting: sk_rmem_alloc does not keep the socket alive, so buffers
// charged this way must be gone before the record is freed.
void sock_rfree(sk_buff *skb)
{
    __atomic_sub_fetch(&skb->sk->sk_rmem_alloc, (int)skb->truesize, __ATOMIC_RELAXED);
}

void skb_set_owner_r(sk_buff *skb, struct sock *sk)
{
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rfree;
    __atomic_add_fetch(&sk->sk_rmem_alloc, (int)skb->truesize, __ATOMIC_RELAXED);
}

// Takes the pending error and clears it in one atomic step, so one failure is reported to one
// caller. The result is 0 or the negated sk_err.
int sock_error(struct sock *sk)
{
    int err = __atomic_exchange_n(&sk->sk_err, 0, __ATOMIC_ACQ_REL);
    return -err;
}

// Waits for room in the send budget, then builds a buffer with space for header_len linear bytes
// and with data_len paged bytes. Errors and shutdown are looked at before room, on each pass of
// the loop. Null means failure, with the reason in *errcode. The test only asks whether the charge
// is below sk_sndbuf, so one buffer can carry it past the limit.
sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock, int *errcode)
{
    long timeo = sock_sndtimeo(sk, noblock);
    for (;;) {
        int err = sock_error(sk);
        if (err) {
            *errcode = err;
            return nullptr;
        }
        if (sk->sk_shutdown & SEND_SHUTDOWN) {
            *errcode = -EPIPE;
            return nullptr;
        }
        if (sk_wmem_alloc_get(sk) < sk->sk_sndbuf)
            break;
        if (!timeo) {
            *errcode = -EAGAIN;
            return nullptr;
        }
        if (signal_pending(current)) {
            *errcode = sock_intr_errno(timeo);
            return nullptr;
        }
        timeo = wait_event_interruptible_timeout(
            *sk_sleep(sk), sk_wmem_alloc_get(sk) < sk->sk_sndbuf || sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN),
            timeo);
        if (timeo < 0) {
            *errcode = sock_intr_errno(MAX_SCHEDULE_TIMEOUT);
            return nullptr;
        }
        // Gives up at time-out only if there is still no room; room that came at the last moment
        // goes round the loop once more, where errors and shutdown are tested before it is used.
        if (timeo == 0 && !(sk_wmem_alloc_get(sk) < sk->sk_sndbuf)) {
            *errcode = -EAGAIN;
            return nullptr;
        }
    }
    sk_buff *skb = alloc_skb((unsigned int)header_len, GFP_KERNEL);
    if (!skb) {
        *errcode = -ENOBUFS;
        return nullptr;
    }
    // The paged part: whole pages, filled by the caller.
    unsigned int i = 0;
    while (data_len) {
        skb_page *p = skb_page_alloc(GFP_KERNEL);
        if (!p) {
            kfree_skb(skb);
            *errcode = -ENOBUFS;
            return nullptr;
        }
        unsigned int n = data_len < SKB_FRAG_PAGE_SIZE ? (unsigned int)data_len : SKB_FRAG_PAGE_SIZE;
        skb_fill_page_desc(skb, (int)i++, p, 0, n);
        // Each page is charged in full however little it holds. With 4096-byte pages, 5000 bytes
        // take two, holding 4096 and 904, and add 8192 to truesize.
        skb->data_len += n;
        skb->len += n;
        skb->truesize += SKB_FRAG_PAGE_SIZE;
        data_len -= n;
    }
    // Charged only once truesize is final. A buffer dropped on the failure path above was not yet
    // charged and has no destructor to run.
    skb_set_owner_w(skb, sk);
    return skb;
}

// ---------------------------------------------------------------------------
// Socket-level options.

namespace {

// A time-out from a user timeval (old 32-bit or new 64-bit form): 0 means
// none; negative seconds mean no wait at all.
int set_timeout(long *timeo, const void *val, unsigned int optlen, bool new_form)
{
    s64 sec, usec;
    if (new_form) {
        if (optlen < 16)
            return -EINVAL;
        s64 v[2];
        memcpy(v, val, 16);
        sec = v[0];
        usec = v[1];
    } else {
        if (optlen < 2 * sizeof(s32))
            return -EINVAL;
        s32 v[2];
        memcpy(v, val, sizeof v);
        sec = v[0];
        usec = v[1];
    }
    if (usec < 0 || usec >= 1000000)
        return -EDOM;
    if (sec < 0) {
        *timeo = 0;
        return 0;
    }
    if (sec == 0 && usec == 0) {
        *timeo = MAX_SCHEDULE_TIMEOUT;
        return 0;
    }
    // Part ticks round up, so a tiny wait does not become 0, which would mean no wait. At an HZ of
    // 100, 2 s and 5000 us give 200 + 1 = 201 ticks. The bound keeps sec * HZ from overflowing;
    // longer waits count as unlimited.
    if (sec < (MAX_SCHEDULE_TIMEOUT / HZ - 1))
        *timeo = (long)(sec * HZ + (usec + (1000000 / HZ - 1)) / (1000000 / HZ));
    else
        *timeo = MAX_SCHEDULE_TIMEOUT;
    return 0;
}

// Inverse of set_timeout except for its rounding: 201 ticks at an HZ of 100 read back as 2 s and
// 10000 us. An unlimited wait reads as 0 and 0. Returns the bytes written, 16 or 8.
unsigned int get_timeout(long timeo, void *val, bool new_form)
{
    s64 sec = 0, usec = 0;
    if (timeo != MAX_SCHEDULE_TIMEOUT) {
        sec = timeo / HZ;
        usec = (timeo % HZ) * (1000000 / HZ);
    }
    if (new_form) {
        s64 v[2] = {sec, usec};
        memcpy(val, v, sizeof v);
        return sizeof v;
    }
    s32 v[2] = {(s32)sec, (s32)usec};
    memcpy(val, v, sizeof v);
    return sizeof v;
}

// Caps a requested size, then doubles it. A negative val turns into a huge unsigned number and so
// ends at the cap; a negative cap means no configured limit. The 0x3fffffff bound keeps the
// doubled value within an int, at 0x7ffffffe.
int clamp_buf(int val, int cap)
{
    unsigned int v = (unsigned int)val;
    if (cap >= 0 && v > (unsigned int)cap)
        v = (unsigned int)cap;
    if (v > 0x3fffffffu)
        v = 0x3fffffffu;
    return (int)(v * 2);
}

} // namespace

// The device core, when it is built in: the socket code only reads
// device names and indexes, so it takes them when present and reports no
// device otherwise.
net_device *dev_get_by_name_rcu(net *n, const char *name) __attribute__((weak));
net_device *dev_get_by_index_rcu(net *n, int ifindex) __attribute__((weak));

namespace {

// Binds to a device index (0 unbinds); choosing the device a socket uses
// needs CAP_NET_RAW.
int sock_bindtoindex(struct sock *sk, int ifindex)
{
    if (!capable(CAP_NET_RAW))
        return -EPERM;
    if (ifindex < 0)
        return -EINVAL;
    lock_sock(sk);
    __atomic_store_n(&sk->sk_bound_dev_if, ifindex, __ATOMIC_RELAXED);
    release_sock(sk);
    return 0;
}

// SO_BINDTODEVICE: a device name of at most 15 bytes (a longer value is
// cut there); an empty name or a zero length unbinds.
int sock_setbindtodevice(struct sock *sk, const void *optval, unsigned int optlen)
{
    char devname[IFNAMSIZ] = {};
    if (optlen > IFNAMSIZ - 1)
        optlen = IFNAMSIZ - 1;
    memcpy(devname, optval, optlen);
    int index = 0;
    if (devname[0]) {
        rcu_read_lock();
        net_device *dev = dev_get_by_name_rcu ? dev_get_by_name_rcu(sk->sk_net, devname) : nullptr;
        if (dev)
            index = dev->ifindex;
        rcu_read_unlock();
        if (!dev)
            return -ENODEV;
    }
    return sock_bindtoindex(sk, index);
}

// The bound device's name: the buffer must hold IFNAMSIZ bytes; the length
// is 0 when the socket is not bound.
int sock_getbindtodevice(struct sock *sk, void *optval, unsigned int *len)
{
    if (*len < IFNAMSIZ)
        return -EINVAL;
    int index = __atomic_load_n(&sk->sk_bound_dev_if, __ATOMIC_RELAXED);
    if (!index) {
        *len = 0;
        return 0;
    }
    char devname[IFNAMSIZ] = {};
    rcu_read_lock();
    net_device *dev = dev_get_by_index_rcu ? dev_get_by_index_rcu(sk->sk_net, index) : nullptr;
    if (dev)
        memcpy(devname, dev->name, IFNAMSIZ - 1);
    rcu_read_unlock();
    if (!dev)
        return -ENODEV;
    *len = (unsigned int)strlen(devname) + 1;
    memcpy(optval, devname, *len);
    return 0;
}

} // namespace

// The two device options go first because sock_bindtoindex takes the socket lock itself, and a
// device name may be shorter than an int. The rest share one lock_sock, so a case must leave by
// break, not return, to reach release_sock. net_admin is the caller's privilege, decided
// beforehand.
int sock_setsockopt_value(struct sock *sk, int optname, const void *optval, unsigned int optlen, bool net_admin)
{
    if (optname == SO_BINDTODEVICE)
        return sock_setbindtodevice(sk, optval, optlen);
    if (optlen < sizeof(int))
        return -EINVAL;
    if (optname == SO_BINDTOIFINDEX) {
        int index;
        memcpy(&index, optval, sizeof index);
        return sock_bindtoindex(sk, index);
    }
    int val;
    memcpy(&val, optval, sizeof val);
    int valbool = val ? 1 : 0;
    int ret = 0;
    lock_sock(sk);
    switch (optname) {
    case SO_DEBUG:
        if (val && !net_admin)
            ret = -EACCES;
        else
            sock_valbool_flag(sk, SOCK_DBG, valbool);
        break;
    case SO_REUSEADDR:
        sock_valbool_flag(sk, SOCK_REUSEADDR, valbool);
        break;
    case SO_REUSEPORT:
        sock_valbool_flag(sk, SOCK_REUSEPORT, valbool);
        break;
    case SO_DONTROUTE:
        sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
        break;
    case SO_BROADCAST:
        sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
        break;
    case SO_OOBINLINE:
        sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
        break;
    case SO_NO_CHECK:
        sock_valbool_flag(sk, SOCK_NOCHECK, valbool);
        break;
    case SO_KEEPALIVE:
        sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
        break;
    case SO_SNDBUFFORCE:
    case SO_SNDBUF: {
        if (optname == SO_SNDBUFFORCE && !net_admin) {
            ret = -EPERM;
            break;
        }
        // SO_SNDBUF obeys the system limit; the FORCE form passes -1 and skips it. Either result
        // is doubled and raised to the minimum if smaller. The userlocks flag records that the
        // size was set by option.
        int v = clamp_buf(val, optname == SO_SNDBUF ? sysctl_wmem_max : -1);
        sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
        sk->sk_sndbuf = v < SOCK_MIN_SNDBUF ? SOCK_MIN_SNDBUF : v;
        if (sk->sk_write_space)
            sk->sk_write_space(sk);
        break;
    }
    case SO_RCVBUFFORCE:
    case SO_RCVBUF: {
        if (optname == SO_RCVBUFFORCE && !net_admin) {
            ret = -EPERM;
            break;
        }
        int v = clamp_buf(val, optname == SO_RCVBUF ? sysctl_rmem_max : -1);
        sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
        sk->sk_rcvbuf = v < SOCK_MIN_RCVBUF ? SOCK_MIN_RCVBUF : v;
        break;
    }
    case SO_MAX_PACING_RATE: {
        // An unsigned rate in bytes per second; ~0 takes the cap away.
        unsigned long rate = (u32)val == ~0u ? ~0UL : (unsigned long)(u32)val;
        sk->sk_max_pacing_rate = rate;
        // Pulls the current rate under the new cap; raising the cap leaves it as it is.
        if (sk->sk_pacing_rate > rate)
            sk->sk_pacing_rate = rate;
        break;
    }
    case SO_PRIORITY:
        if ((val >= 0 && val <= 6) || net_admin)
            sk->sk_priority = (u32)val;
        else
            ret = -EPERM;
        break;
    case SO_LINGER: {
        if (optlen < sizeof(linger)) {
            ret = -EINVAL;
            break;
        }
        linger ling;
        memcpy(&ling, optval, sizeof ling);
        if (!ling.l_onoff) {
            sock_reset_flag(sk, SOCK_LINGER);
        } else {
            // 21474836 s is the 32-bit tick limit: that or more is no limit.
            if ((unsigned int)ling.l_linger >= 0x147ae14u)
                sk->sk_lingertime = MAX_SCHEDULE_TIMEOUT;
            else
                sk->sk_lingertime = (unsigned int)ling.l_linger * HZ;
            sock_set_flag(sk, SOCK_LINGER);
        }
        break;
    }
    case SO_PASSCRED:
        sock_valbool_flag(sk, SOCK_PASSCRED, valbool);
        break;
    case SO_RCVLOWAT:
        // A negative value becomes the largest int. A protocol hook is handed 0 as it stands,
        // while without one 0 is stored as 1.
        if (val < 0)
            val = 0x7fffffff;
        if (sk->sk_socket && sk->sk_socket->ops->set_rcvlowat)
            ret = sk->sk_socket->ops->set_rcvlowat(sk, val);
        else
            sk->sk_rcvlowat = val ? val : 1;
        break;
    case SO_RCVTIMEO_OLD:
    case SO_RCVTIMEO_NEW:
        ret = set_timeout(&sk->sk_rcvtimeo, optval, optlen, optname == SO_RCVTIMEO_NEW);
        break;
    case SO_SNDTIMEO_OLD:
    case SO_SNDTIMEO_NEW:
        ret = set_timeout(&sk->sk_sndtimeo, optval, optlen, optname == SO_SNDTIMEO_NEW);
        break;
    case SO_MARK:
        if (!net_admin)
            ret = -EPERM;
        else
            sk->sk_mark = (u32)val;
        break;
    case SO_PEEK_OFF:
        if (sk->sk_socket && sk->sk_socket->ops->set_peek_off)
            ret = sk->sk_socket->ops->set_peek_off(sk, val);
        else
            ret = -EOPNOTSUPP;
        break;
    case SO_BUSY_POLL:
        if (val < 0)
            ret = -EINVAL;
        else if (val > 0 && !net_admin)
            ret = -EPERM;
        break;
    default:
        ret = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    return ret;
}

// Int results gather in v and larger ones in the union, with lv as the true size. An int is cut to
// a shorter *len, while a larger value needs its full size or fails with -EINVAL. On success *len
// is the count of bytes written.
int sock_getsockopt_value(struct sock *sk, int optname, void *optval, unsigned int *len)
{
    if (optname == SO_BINDTODEVICE)
        return sock_getbindtodevice(sk, optval, len);
    int v = 0;
    unsigned int lv = sizeof(int);
    union {
        int val;
        linger ling;
        ucred cr;
        s64 tm[2];
    } u = {};
    switch (optname) {
    case SO_DEBUG:
        v = sock_flag(sk, SOCK_DBG);
        break;
    case SO_REUSEADDR:
        v = sock_flag(sk, SOCK_REUSEADDR);
        break;
    case SO_REUSEPORT:
        v = sock_flag(sk, SOCK_REUSEPORT);
        break;
    case SO_DONTROUTE:
        v = sock_flag(sk, SOCK_LOCALROUTE);
        break;
    case SO_BROADCAST:
        v = sock_flag(sk, SOCK_BROADCAST);
        break;
    case SO_OOBINLINE:
        v = sock_flag(sk, SOCK_URGINLINE);
        break;
    case SO_NO_CHECK:
        v = sock_flag(sk, SOCK_NOCHECK);
        break;
    case SO_KEEPALIVE:
        v = sock_flag(sk, SOCK_KEEPOPEN);
        break;
    case SO_PASSCRED:
        v = sock_flag(sk, SOCK_PASSCRED);
        break;
    case SO_TYPE:
        v = sk->sk_type;
        break;
    case SO_PROTOCOL:
        v = sk->sk_protocol;
        break;
    case SO_DOMAIN:
        v = sk->sk_family;
        break;
    case SO_ERROR:
        // Reading consumes the error: sock_error clears sk_err, and its negative result is turned
        // positive. Only if there was none is sk_err_soft taken, and it is cleared too.
        v = -sock_error(sk);
        if (!v)
            v = __atomic_exchange_n(&sk->sk_err_soft, 0, __ATOMIC_ACQ_REL);
        break;
    case SO_SNDBUF:
        v = sk->sk_sndbuf;
        break;
    case SO_RCVBUF:
        v = sk->sk_rcvbuf;
        break;
    case SO_MAX_PACING_RATE:
        // A cap of 32 one bits or more reads as -1, the same value that takes the cap away when
        // set.
        v = sk->sk_max_pacing_rate >= ~0u ? -1 : (int)(u32)sk->sk_max_pacing_rate;
        break;
    case SO_PRIORITY:
        v = (int)sk->sk_priority;
        break;
    case SO_MARK:
        v = (int)sk->sk_mark;
        break;
    case SO_RCVLOWAT:
        v = sk->sk_rcvlowat;
        break;
    case SO_SNDLOWAT:
        v = 1;
        break;
    case SO_ACCEPTCONN:
        v = sk->sk_state == TCP_LISTEN;
        break;
    case SO_BINDTOIFINDEX:
        v = __atomic_load_n(&sk->sk_bound_dev_if, __ATOMIC_RELAXED);
        break;
    case SO_PEEK_OFF:
        if (!sk->sk_socket || !sk->sk_socket->ops->set_peek_off)
            return -EOPNOTSUPP;
        v = sk->sk_peek_off;
        break;
    case SO_LINGER:
        lv = sizeof(linger);
        u.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
        u.ling.l_linger = (int)(sk->sk_lingertime / HZ);
        break;
    case SO_PEERCRED:
        lv = sizeof(ucred);
        u.cr.pid = sk->sk_peer_pid;
        u.cr.uid = sk->sk_peer_cred ? sk->sk_peer_cred->euid : 65534;
        u.cr.gid = sk->sk_peer_cred ? sk->sk_peer_cred->egid : 65534;
        break;
    case SO_RCVTIMEO_OLD:
    case SO_RCVTIMEO_NEW:
        lv = get_timeout(sk->sk_rcvtimeo, u.tm, optname == SO_RCVTIMEO_NEW);
        break;
    case SO_SNDTIMEO_OLD:
    case SO_SNDTIMEO_NEW:
        lv = get_timeout(sk->sk_sndtimeo, u.tm, optname == SO_SNDTIMEO_NEW);
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (lv == sizeof(int) && optname != SO_LINGER && optname != SO_PEERCRED)
        u.val = v;
    if (*len < lv && lv != sizeof(int))
        return -EINVAL;
    if (*len > lv)
        *len = lv;
    memcpy(optval, &u, *len);
    return 0;
}
