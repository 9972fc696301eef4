// Netlink sockets (family 16): port ids, groups, unicast to user sockets,
// delivery to the kernel socket of a protocol, broadcast, acknowledgements,
// and the uevent socket of the initial namespace.
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kobject.h>
#include <kavro/mutex.h>
#include <kavro/net_namespace.h>
#include <kavro/netlink.h>
#include <kavro/poll.h>
#include <kavro/proc_fs.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sock.h>
#include <kavro/uaccess.h>

#ifndef CAP_NET_ADMIN
#define CAP_NET_ADMIN 12
#endif

namespace {

// These are the bits of the socket's flags field. The kernel-socket bit is set once by
// netlink_alloc and steers delivery; the others are switched by netlink_setsockopt and read when
// messages, acknowledgements or dump results are made.
#define NETLINK_F_KERNEL_SOCKET 0x1
#define NETLINK_F_RECV_NO_ENOBUFS 0x8
#define NETLINK_F_CAP_ACK 0x20
#define NETLINK_F_EXT_ACK 0x40
#define NETLINK_F_STRICT_CHK 0x80

// One netlink socket, of a user or of the kernel. User sockets get their messages through the
// receive queue, while a kernel socket has its input function called directly by netlink_unicast.
// A socket runs at most one dump at a time, so the state of that dump is kept here and not with
// the protocol.
struct netlink_sock {
    // Must stay the first member: nlk_sk turns a sock pointer into a netlink_sock by a plain cast,
    // and netlink_alloc asks sk_alloc for the size of the whole record.
    sock sk;
    u32 portid;
    // Default destination, set by netlink_connect and used by netlink_sendmsg when a message
    // carries no address. A group of 0 means no multicast.
    u32 dst_portid;
    u32 dst_group;
    u32 flags;
    u64 groups; // bit n-1: group n (the protocols here have at most 64)
    bool bound;
    list_head link; // in the protocol's list
    // Set for kernel sockets from the configuration's input. It may be null, in which case
    // netlink_unicast just drops the buffer and still reports its length as sent.
    void (*netlink_rcv)(sk_buff *skb);
    // The running dump: its state, the lock its callbacks take, the kernel
    // socket its batches come from, the result that ends it (positive
    // while more is to come) with its text, all under cb_mutex.
    mutex cb_mutex;
    // Changed only under cb_mutex, but the receive path also reads it without the mutex, so it is
    // stored with release and loaded with acquire ordering.
    bool cb_running;
    netlink_callback cb;
    void (*dump_lock)();
    void (*dump_unlock)();
    struct sock *dump_ksk;
    int dump_done_errno;
    const char *dump_done_msg;
    // The largest buffer the reader has asked for, to size batches.
    u32 max_recvmsg_len;
};

netlink_sock *nlk_sk(struct sock *sk) { return (netlink_sock *)sk; }
const netlink_sock *nlk_sk(const struct sock *sk) { return (const netlink_sock *)sk; }

// Dump batches: at least this much (two pages), at most what a reader
// takes at once, up to 32 KiB.
constexpr u32 kMinBatch = 8192;
constexpr u32 kMaxBatch = 32768;

// What a protocol number stands for: filled in by netlink_kernel_create, consulted when user
// sockets are created, join groups or send. The group count is at least 32 once a protocol is
// registered, and kernel_sk is the socket that acknowledgements are sent from.
struct netlink_table {
    bool registered;
    unsigned int groups;
    unsigned int flags;
    int (*bind)(net *n, int group);
    struct sock *kernel_sk;
    list_head socks;
};

// Guards the socket lists and the choice of port ids. It is a spin lock, so nothing done under it
// may sleep; this is why netlink_broadcast clones with GFP_ATOMIC while walking a list.
DEFINE_SPINLOCK(nl_table_lock);
netlink_table nl_table[MAX_LINKS];
bool nl_ready;

void nl_init_tables()
{
    // Several entry points call this because any of them may be the first to need the tables. A
    // second pass would reset the list heads and lose the sockets already linked, hence the flag.
    if (nl_ready)
        return;
    for (auto &t : nl_table)
        INIT_LIST_HEAD(&t.socks);
    nl_ready = true;
}

extern const socket_proto_ops_table netlink_ops;

// Under the table lock.
netlink_sock *lookup_portid(int protocol, u32 portid)
{
    // Sockets without a port id are skipped, as their portid field does not count until bound is
    // set. The result carries no reference: a caller that uses it after dropping the lock must
    // take one first, as netlink_unicast does.
    netlink_sock *n;
    list_for_each_entry(n, &nl_table[protocol].socks, link)
        if (n->bound && n->portid == portid)
            return n;
    return nullptr;
}

// Runs when the last reference goes. netlink_release has purged the queue already, but a sender
// that still held a reference may have queued a buffer after that.
void netlink_sock_destruct(struct sock *sk) { skb_queue_purge(&sk->sk_receive_queue); }

// Shared by user and kernel sockets; the latter pass a null socket. The new socket is linked while
// still unbound, so a lookup by port id does not find it yet.
struct sock *netlink_alloc(net *n, socket *sock, int protocol, bool kernel)
{
    nl_init_tables();
    struct sock *sk = sk_alloc(n, AF_NETLINK, GFP_KERNEL, sizeof(netlink_sock));
    if (!sk)
        return nullptr;
    sock_init_data(sock, sk);
    sk->sk_protocol = protocol;
    sk->sk_destruct = netlink_sock_destruct;
    netlink_sock *nlk = nlk_sk(sk);
    INIT_LIST_HEAD(&nlk->link);
    mutex_init(&nlk->cb_mutex);
    // Set before the socket is linked, so that a walk of the list cannot take a kernel socket for
    // a user one.
    if (kernel)
        nlk->flags |= NETLINK_F_KERNEL_SOCKET;
    spin_guard g(&nl_table_lock);
    list_add_tail(&nlk->link, &nl_table[protocol].socks);
    return sk;
}

// User sockets can be created only for a protocol whose kernel socket is registered. Raw and
// datagram types are both accepted and treated alike from here on.
int netlink_create(net *n, socket *sock, int protocol, int kern)
{
    sock->state = SS_UNCONNECTED;
    if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    if (protocol < 0 || protocol >= MAX_LINKS)
        return -EPROTONOSUPPORT;
    nl_init_tables();
    spin_lock(&nl_table_lock);
    bool registered = nl_table[protocol].registered;
    spin_unlock(&nl_table_lock);
    if (!registered)
        return -EPROTONOSUPPORT;
    sock->ops = &netlink_ops;
    return netlink_alloc(n, sock, protocol, false) ? 0 : -ENOMEM;
}

void netlink_dump_finish(netlink_sock *nlk);

// Order matters: the socket first leaves the list so that no new sender finds it, then a running
// dump is ended, and only then are the queue and the reference given up. A sender that found the
// socket earlier holds its own reference, so the memory outlives this call if need be.
int netlink_release(socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    {
        spin_guard g(&nl_table_lock);
        list_del_init(&nlk_sk(sk)->link);
    }
    // A dump the reader did not finish ends here.
    netlink_sock *nlk = nlk_sk(sk);
    // Waits for a batch being made on another thread. Ending the dump here also runs its done
    // callback, which would otherwise not be called for a reader that closes early.
    mutex_lock(&nlk->cb_mutex);
    if (nlk->cb_running)
        netlink_dump_finish(nlk);
    mutex_unlock(&nlk->cb_mutex);
    sock_orphan(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    sock->sk = nullptr;
    sock_put(sk);
    return 0;
}

// A free port id: the process id first, then negative numbers.
int netlink_autobind(struct sock *sk)
{
    netlink_sock *nlk = nlk_sk(sk);
    static int rover = -4096;
    spin_guard g(&nl_table_lock);
    // Checked again under the lock, since callers test bound without it and another thread may
    // have bound the socket in between.
    if (nlk->bound)
        return 0;
    // For example, if process 1200 already has a socket of this protocol with id 1200, its second
    // one tries -4096, the next one -4097 and so on. The ids are kept as u32, so -4096 reads as
    // 4294963200.
    u32 id = (u32)current->tgid;
    while (lookup_portid(sk->sk_protocol, id)) {
        id = (u32)rover--;
        if (rover > -4096)
            rover = -4096;
    }
    nlk->portid = id;
    nlk->bound = true;
    return 0;
}

// A protocol either opens its groups to everybody by its flag or demands the capability. Used
// wherever a socket names groups in bind, connect or the membership options.
bool may_join_groups(const struct sock *sk)
{
    return (nl_table[sk->sk_protocol].flags & NL_CFG_F_NONROOT_RECV) || capable(CAP_NET_ADMIN);
}

int netlink_bind(socket *sock, void *addr, int addr_len)
{
    struct sock *sk = sock->sk;
    netlink_sock *nlk = nlk_sk(sk);
    sockaddr_nl *nladdr = (sockaddr_nl *)addr;
    if (addr_len < (int)sizeof(sockaddr_nl))
        return -EINVAL;
    if (nladdr->nl_family != AF_NETLINK)
        return -EINVAL;
    if (nladdr->nl_groups) {
        if (!may_join_groups(sk))
            return -EPERM;
    }
    // A bound socket keeps its port id for life. Binding again is allowed with that same id, which
    // is how a caller changes its groups; another id, 0 included, is refused unless it is the
    // current one.
    if (nlk->bound) {
        if (nladdr->nl_pid != nlk->portid)
            return -EINVAL;
    } else if (nladdr->nl_pid) {
        // Lookup and assignment share one hold of the lock, so two sockets cannot both find the id
        // free and take it.
        spin_guard g(&nl_table_lock);
        if (lookup_portid(sk->sk_protocol, nladdr->nl_pid))
            return -EADDRINUSE;
        nlk->portid = nladdr->nl_pid;
        nlk->bound = true;
    } else {
        int err = netlink_autobind(sk);
        if (err)
            return err;
    }
    unsigned int ngroups = nl_table[sk->sk_protocol].groups;
    // A shift by 32 is undefined for a 32-bit value, so 32 or more groups are handled apart. With
    // 5 groups the mask would be 0x1f.
    u32 mask = ngroups >= 32 ? ~0u : (1u << ngroups) - 1;
    u32 want = nladdr->nl_groups & mask;
    // The protocol may refuse some groups to this socket.
    if (int (*check)(net *, int) = nl_table[sk->sk_protocol].bind)
        for (int g = 1; g <= 32; g++)
            if ((want & (1u << (g - 1))) && check(sk->sk_net, g))
                return -EPERM;
    // The address has room for groups 1 to 32 only, and these are replaced as a whole. Groups 33
    // to 64, joined through setsockopt, stay as they were.
    nlk->groups = (nlk->groups & ~(u64)0xffffffffu) | want;
    return 0;
}

// Nothing is exchanged with the peer; the call only records a default destination. AF_UNSPEC
// removes it again, and needs no more of the address than the family, so that case is handled
// before the full length is demanded.
int netlink_connect(socket *sock, void *addr, int alen, int flags)
{
    struct sock *sk = sock->sk;
    netlink_sock *nlk = nlk_sk(sk);
    sockaddr_nl *nladdr = (sockaddr_nl *)addr;
    if (alen < (int)sizeof(nladdr->nl_family))
        return -EINVAL;
    if (nladdr->nl_family == AF_UNSPEC) {
        sk->sk_state = 0;
        nlk->dst_portid = 0;
        nlk->dst_group = 0;
        return 0;
    }
    if (alen < (int)sizeof(sockaddr_nl) || nladdr->nl_family != AF_NETLINK)
        return -EINVAL;
    if (nladdr->nl_groups && !may_join_groups(sk))
        return -EPERM;
    if (!nlk->bound)
        netlink_autobind(sk);
    sk->sk_state = 1;
    nlk->dst_portid = nladdr->nl_pid;
    // The mask becomes one group number, that of its lowest set bit: 0x6 gives 2, and
    // netlink_getname later reports it as 0x2.
    nlk->dst_group = nladdr->nl_groups ? (u32)(__builtin_ffs((int)nladdr->nl_groups)) : 0;
    return 0;
}

int netlink_getname(socket *sock, void *addr, int peer)
{
    netlink_sock *nlk = nlk_sk(sock->sk);
    sockaddr_nl *nladdr = (sockaddr_nl *)addr;
    *nladdr = {};
    nladdr->nl_family = AF_NETLINK;
    if (peer) {
        nladdr->nl_pid = nlk->dst_portid;
        nladdr->nl_groups = nlk->dst_group ? 1u << (nlk->dst_group - 1) : 0;
    } else {
        nladdr->nl_pid = nlk->portid;
        nladdr->nl_groups = (u32)nlk->groups;
    }
    return (int)sizeof *nladdr;
}

unsigned int netlink_poll(file *f, socket *sock, poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    poll_wait(f, sk_sleep(sk), wait);
    // Always writable: netlink_sendmsg does not wait for room, it either hands the message over or
    // fails.
    unsigned int mask = POLLOUT | POLLWRNORM;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    if (sk->sk_err)
        mask |= POLLERR;
    return mask;
}

// Queues skb on a user socket, or marks it overrun. Takes the buffer.
int deliver_to(struct sock *sk, sk_buff *skb)
{
    // The charge is tested before the new buffer is added, so one message may take the queue past
    // the limit. With a limit of 1000, a socket charged with 1000 still accepts a buffer and one
    // charged with 1001 does not.
    if (sk_rmem_alloc_get(sk) > sk->sk_rcvbuf) {
        // The option only silences the error on the receiving socket. The buffer is dropped all
        // the same and the sender is told.
        if (!(nlk_sk(sk)->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
            sk->sk_err = ENOBUFS;
            sk->sk_data_ready(sk);
        }
        kfree_skb(skb);
        return -ENOBUFS;
    }
    // Read before queueing: once the buffer is on the queue a reader may take and free it at any
    // moment.
    unsigned int len = skb->len;
    skb_set_owner_r(skb, sk);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    sk->sk_data_ready(sk);
    return (int)len;
}

// Queues a batch of a dump on the reader. The reader asked for it, so the
// receive buffer does not stop it: a dump goes on only once the queue has
// drained to half the buffer.
void queue_batch(netlink_sock *nlk, sk_buff *skb)
{
    struct sock *sk = &nlk->sk;
    *NETLINK_CB(skb) = {};
    NETLINK_CB(skb)->sk = nlk->dump_ksk;
    skb_set_owner_r(skb, sk);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    sk->sk_data_ready(sk);
}

// Under cb_mutex: the dump's done callback, and the request goes.
void netlink_dump_finish(netlink_sock *nlk)
{
    netlink_callback *cb = &nlk->cb;
    if (cb->done) {
        // The protocol's lock is taken inside cb_mutex here, as around the start and dump
        // callbacks. Keep that order to avoid a deadlock between them.
        if (nlk->dump_lock)
            nlk->dump_lock();
        cb->done(cb);
        if (nlk->dump_unlock)
            nlk->dump_unlock();
    }
    __atomic_store_n(&nlk->cb_running, false, __ATOMIC_RELEASE);
    // Drops the reference netlink_dump_start took on the request. The callback record's nlh points
    // into that buffer, so nothing may read the header after this.
    kfree_skb(cb->skb);
    *cb = {};
}

// The size of NLMSG_DONE with the result and, for sockets that asked for
// extended acknowledgements, the text.
size_t dump_done_size(const netlink_sock *nlk)
{
    // Worked example: without text the payload is 4 bytes and the message 20 with its 16-byte
    // header. A text of 4 characters adds 5 bytes with its terminator, 12 as a padded attribute,
    // so the payload is 16 and the message 32.
    size_t payload = sizeof(int);
    if (nlk->dump_done_msg && (nlk->flags & NETLINK_F_EXT_ACK))
        payload += (size_t)nla_total_size((int)strlen(nlk->dump_done_msg) + 1);
    return NLMSG_SPACE(payload);
}

// One batch of the socket's dump: filled by the dump callback, or, once
// that reported the end, closed by NLMSG_DONE (in the last batch when it
// has room, else on its own).
int netlink_dump(struct sock *sk)
{
    netlink_sock *nlk = nlk_sk(sk);
    mutex_lock(&nlk->cb_mutex);
    if (!nlk->cb_running) {
        mutex_unlock(&nlk->cb_mutex);
        return -EINVAL;
    }
    // The reader has not made room yet; its receive calls go on later.
    if (sk_rmem_alloc_get(sk) >= sk->sk_rcvbuf) {
        // Not an error and not the end: cb_running stays set, and a later receive call tries again
        // once the queue has been read.
        mutex_unlock(&nlk->cb_mutex);
        return 0;
    }
    netlink_callback *cb = &nlk->cb;
    u32 min = cb->min_dump_alloc > kMinBatch ? cb->min_dump_alloc : kMinBatch;
    // A dump that asks for less than 8192 bytes gets 8192. If the reader has offered 32768, that
    // size is tried first without much effort, and a failure falls back to 8192 before the dump
    // reports -ENOBUFS.
    u32 size = nlk->max_recvmsg_len > min ? nlk->max_recvmsg_len : min;
    // The larger size only if it comes easily, else the least.
    sk_buff *skb = size > min ? alloc_skb(size, GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN) : nullptr;
    if (!skb) {
        size = min;
        skb = alloc_skb(size, GFP_KERNEL);
    }
    if (!skb) {
        mutex_unlock(&nlk->cb_mutex);
        return -ENOBUFS;
    }
    // No more than size, whatever the allocator rounded up to.
    if (skb_tailroom(skb) > (int)size)
        skb_reserve(skb, skb_tailroom(skb) - (int)size);

    // Positive means that the callback still has entries. It is 0 or negative when an earlier call
    // reached the end but had no room for the closing message; the callback must not run again
    // then, and this batch carries only the closing message.
    if (nlk->dump_done_errno > 0) {
        // Lives for this one callback only, so the pointer in the callback record is cleared right
        // after. Just the text pointer is kept, and must therefore outlast this function.
        netlink_ext_ack extack = {};
        cb->extack = &extack;
        if (nlk->dump_lock)
            nlk->dump_lock();
        int r = cb->dump(skb, cb);
        if (nlk->dump_unlock)
            nlk->dump_unlock();
        cb->extack = nullptr;
        // More to come but nothing fitted: a message larger than a batch.
        if (r > 0 && !skb->len)
            r = -EMSGSIZE;
        nlk->dump_done_errno = r;
        if (r <= 0)
            nlk->dump_done_msg = extack.msg;
    }
    // Either more batches follow, or the closing message does not fit behind the last entries. In
    // both cases what there is goes out and cb_running stays set, so the next call carries on from
    // here.
    if (nlk->dump_done_errno > 0 || skb_tailroom(skb) < (int)dump_done_size(nlk)) {
        if (skb->len)
            queue_batch(nlk, skb);
        else
            kfree_skb(skb);
        mutex_unlock(&nlk->cb_mutex);
        return 0;
    }
    bool text = nlk->dump_done_msg && (nlk->flags & NETLINK_F_EXT_ACK);
    // Port id and sequence number come from the request, which lets the reader match the end to
    // its question. The space was checked above, so the header and the text fit.
    nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLMSG_DONE, sizeof(int),
                              NLM_F_MULTI | (text ? NLM_F_ACK_TLVS : 0));
    // The payload is the dump's result: 0 for a complete dump, a negative error code for one that
    // broke off.
    memcpy(nlmsg_data(nlh), &nlk->dump_done_errno, sizeof(int));
    if (text)
        nla_put_string(skb, NLMSGERR_ATTR_MSG, nlk->dump_done_msg);
    nlmsg_end(skb, nlh);
    queue_batch(nlk, skb);
    // Must come after the closing message is built, since that reads the request which this call
    // releases.
    netlink_dump_finish(nlk);
    mutex_unlock(&nlk->cb_mutex);
    return 0;
}

int netlink_setsockopt(socket *sock, int level, int optname, const void *uval, unsigned int optlen)
{
    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    if (copy_from_user(&val, uval, sizeof val))
        return -EFAULT;
    struct sock *sk = sock->sk;
    netlink_sock *nlk = nlk_sk(sk);
    // Any nonzero value switches the bit on, and zero switches it off.
    auto flag = [&](u32 bit) {
        if (val)
            nlk->flags |= bit;
        else
            nlk->flags &= ~bit;
        return 0;
    };
    switch (optname) {
    case NETLINK_ADD_MEMBERSHIP:
    case NETLINK_DROP_MEMBERSHIP: {
        if (!may_join_groups(sk))
            return -EPERM;
        unsigned int ngroups = nl_table[sk->sk_protocol].groups;
        // Groups count from 1, and the mask of joined groups holds 64 bits. Group 3 is bit 2, or
        // 0x4.
        if (val < 1 || (unsigned int)val > ngroups || val > 64)
            return -EINVAL;
        // The protocol is asked before anything changes, so a refusal leaves the membership as it
        // was. Leaving a group does not ask.
        if (optname == NETLINK_ADD_MEMBERSHIP && nl_table[sk->sk_protocol].bind) {
            int err = nl_table[sk->sk_protocol].bind(sk->sk_net, val);
            if (err)
                return err;
        }
        if (!nlk->bound)
            netlink_autobind(sk);
        if (optname == NETLINK_ADD_MEMBERSHIP)
            nlk->groups |= (u64)1 << (val - 1);
        else
            nlk->groups &= ~((u64)1 << (val - 1));
        return 0;
    }
    case NETLINK_NO_ENOBUFS:
        return flag(NETLINK_F_RECV_NO_ENOBUFS);
    case NETLINK_CAP_ACK:
        return flag(NETLINK_F_CAP_ACK);
    case NETLINK_EXT_ACK:
        return flag(NETLINK_F_EXT_ACK);
    case NETLINK_GET_STRICT_CHK:
        return flag(NETLINK_F_STRICT_CHK);
    case NETLINK_PKTINFO:
    case NETLINK_LISTEN_ALL_NSID:
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

// Reports each supported flag as an int of 0 or 1. The caller's buffer must hold an int, and the
// length written back is that of an int even if the buffer was larger.
int netlink_getsockopt(socket *sock, int level, int optname, void *uval, int *ulen)
{
    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    int len;
    if (get_user(len, ulen))
        return -EFAULT;
    if (len < (int)sizeof(int))
        return -EINVAL;
    netlink_sock *nlk = nlk_sk(sock->sk);
    int val;
    switch (optname) {
    case NETLINK_NO_ENOBUFS:
        val = !!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS);
        break;
    case NETLINK_CAP_ACK:
        val = !!(nlk->flags & NETLINK_F_CAP_ACK);
        break;
    case NETLINK_EXT_ACK:
        val = !!(nlk->flags & NETLINK_F_EXT_ACK);
        break;
    case NETLINK_GET_STRICT_CHK:
        val = !!(nlk->flags & NETLINK_F_STRICT_CHK);
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (put_user((int)sizeof val, ulen) || copy_to_user(uval, &val, sizeof val))
        return -EFAULT;
    return 0;
}

// Sends one buffer to a group, if one is named, and then to a port id. For port 0, the kernel
// socket, the protocol's input has already run when this returns, so replies may be waiting in the
// sender's queue by then.
int netlink_sendmsg(socket *sock, msghdr_k *msg, size_t len)
{
    struct sock *sk = sock->sk;
    netlink_sock *nlk = nlk_sk(sk);
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (msg->msg_controllen)
        return -EINVAL;
    u32 dst_portid, dst_group;
    // An address in the message takes precedence over the one from netlink_connect. Its group
    // needs the capability unless the protocol allows everybody to send.
    if (msg->msg_namelen) {
        sockaddr_nl *addr = (sockaddr_nl *)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(sockaddr_nl) || addr->nl_family != AF_NETLINK)
            return -EINVAL;
        dst_portid = addr->nl_pid;
        dst_group = addr->nl_groups ? (u32)__builtin_ffs((int)addr->nl_groups) : 0;
        if (dst_group && !(nl_table[sk->sk_protocol].flags & NL_CFG_F_NONROOT_SEND) && !capable(CAP_NET_ADMIN))
            return -EPERM;
    } else {
        dst_portid = nlk->dst_portid;
        dst_group = nlk->dst_group;
    }
    if (!nlk->bound)
        netlink_autobind(sk);
    if (len > (size_t)sk->sk_sndbuf - 32)
        return -EMSGSIZE;
    sk_buff *skb = alloc_skb((unsigned int)len, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    netlink_skb_parms *cb = NETLINK_CB(skb);
    *cb = {};
    cb->portid = nlk->portid;
    cb->dst_group = dst_group;
    cb->sk = sk;
    // The rights are sampled here, in the sender's own context, and travel with the buffer, so
    // that the receiving side can judge the sender and not whichever task is running.
    cb->sender_net_admin = capable(CAP_NET_ADMIN);
    cb->sender_sys_admin = capable(CAP_SYS_ADMIN);
    cb->strict_check = !!(nlk->flags & NETLINK_F_STRICT_CHK);
    if (copy_from_iter(skb_put(skb, (unsigned int)len), len, &msg->msg_iter) != len) {
        kfree_skb(skb);
        return -EFAULT;
    }
    if (dst_group) {
        // Both the broadcast and the unicast below consume a reference, so a second one is needed.
        // The broadcast's result is dropped; the caller learns only how the unicast went.
        skb_get(skb);
        netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
    }
    int err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
    return err < 0 ? err : (int)len;
}

int netlink_dump(struct sock *sk);

// Produces the next batch of a running dump once the reader has drained
// its queue to half the receive buffer; a failure is the socket's error.
void netlink_dump_more(struct sock *sk)
{
    netlink_sock *nlk = nlk_sk(sk);
    if (!__atomic_load_n(&nlk->cb_running, __ATOMIC_ACQUIRE) || sk_rmem_alloc_get(sk) > sk->sk_rcvbuf / 2)
        return;
    int err = netlink_dump(sk);
    if (err) {
        sk->sk_err = -err;
        sk->sk_data_ready(sk);
    }
}

// Returns one message per call. Queued data comes before a pending error, then a stalled dump is
// pushed on, and only when all that yields nothing does the caller wait.
int netlink_recvmsg(socket *sock, msghdr_k *msg, size_t len, int flags)
{
    struct sock *sk = sock->sk;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    netlink_sock *nlk = nlk_sk(sk);
    // Batches are sized to what the reader reads at once (up to 32 KiB).
    if (len > nlk->max_recvmsg_len)
        nlk->max_recvmsg_len = len < kMaxBatch ? (u32)len : kMaxBatch;
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    sk_buff *skb;
    for (;;) {
        // Peeking leaves the buffer queued and takes an extra reference under the queue's lock.
        // The kfree_skb at the end then drops just that reference, so both cases share the code
        // below.
        skb = (flags & MSG_PEEK) ? nullptr : skb_dequeue(&sk->sk_receive_queue);
        if (flags & MSG_PEEK) {
            spin_lock(&sk->sk_receive_queue.lock);
            skb = skb_peek(&sk->sk_receive_queue);
            if (skb)
                skb_get(skb);
            spin_unlock(&sk->sk_receive_queue.lock);
        }
        if (skb)
            break;
        int err = sock_error(sk);
        if (err)
            return err;
        // A dump whose batch could not be made before goes on now.
        if (__atomic_load_n(&nlk->cb_running, __ATOMIC_ACQUIRE)) {
            netlink_dump_more(sk);
            if (!skb_queue_empty(&sk->sk_receive_queue) || sk->sk_err)
                continue;
        }
        if (!timeo)
            return -EAGAIN;
        // An error on the socket also ends the wait; the loop then finds the queue empty and
        // returns it through sock_error. The time left is carried into the next round, so repeated
        // wakeups do not extend the timeout.
        long r = wait_event_interruptible_timeout(*sk_sleep(sk),
                                                  !skb_queue_empty(&sk->sk_receive_queue) || sk->sk_err, timeo);
        if (r < 0)
            return sock_intr_errno(timeo);
        if (r == 0 && skb_queue_empty(&sk->sk_receive_queue))
            return -EAGAIN;
        timeo = r;
    }
    unsigned int copied = skb->len;
    // What does not fit is lost unless the caller was peeking. For a message of 100 bytes and a
    // buffer of 40, the result is 40, or 100 if the caller passed MSG_TRUNC, and msg_flags shows
    // the cut.
    if (copied > len) {
        copied = (unsigned int)len;
        msg->msg_flags |= MSG_TRUNC;
    }
    int err = 0;
    if (copy_to_iter(skb->data, copied, &msg->msg_iter) != copied)
        err = -EFAULT;
    if (msg->msg_name) {
        sockaddr_nl *addr = (sockaddr_nl *)msg->msg_name;
        *addr = {};
        addr->nl_family = AF_NETLINK;
        addr->nl_pid = NETLINK_CB(skb)->portid;
        addr->nl_groups = NETLINK_CB(skb)->dst_group ? 1u << (NETLINK_CB(skb)->dst_group - 1) : 0;
        msg->msg_namelen = (int)sizeof *addr;
    }
    // Saved before the buffer is released. The release must come before the next dump step,
    // because it lowers the receive charge on which that step depends.
    int full = (int)skb->len;
    kfree_skb(skb);
    netlink_dump_more(sk);
    if (err)
        return err;
    return (flags & MSG_TRUNC) ? full : (int)copied;
}

const socket_proto_ops_table netlink_ops = {
    .family = AF_NETLINK,
    .owner = nullptr,
    .release = netlink_release,
    .bind = netlink_bind,
    .connect = netlink_connect,
    .socketpair = nullptr,
    .accept = nullptr,
    .getname = netlink_getname,
    .poll = netlink_poll,
    .ioctl = nullptr,
    .gettstamp = nullptr,
    .listen = nullptr,
    .shutdown = nullptr,
    .setsockopt = netlink_setsockopt,
    .getsockopt = netlink_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = netlink_sendmsg,
    .recvmsg = netlink_recvmsg,
};

const proto_family_record netlink_family_ops = {AF_NETLINK, netlink_create, nullptr};

// ---- /proc/net/netlink ----

// The pos-th socket of the name space the reader opened the file in.
struct sock *nl_sock_at(seq_file *m, loff_t_k pos)
{
    // Counts from the head of the first table on each call, and only sockets of the wanted name
    // space advance the count. A socket without a name space counts as one of the initial one.
    net *want = seq_file_net(m);
    loff_t_k i = 0;
    for (auto &t : nl_table) {
        netlink_sock *n;
        list_for_each_entry(n, &t.socks, link)
            if ((n->sk.sk_net ? n->sk.sk_net : &init_net) == want && i++ == pos)
                return &n->sk;
    }
    return nullptr;
}

void *nl_seq_start(seq_file *m, loff_t_k *pos)
{
    nl_init_tables();
    // Held from here to nl_seq_stop, across next and show, so the listed sockets cannot go away
    // and nothing in between may sleep. Position 0 is the heading, and position 1 is the socket
    // with index 0.
    spin_lock(&nl_table_lock);
    return *pos ? nl_sock_at(m, *pos - 1) : SEQ_START_TOKEN;
}
void *nl_seq_next(seq_file *m, void *v, loff_t_k *pos)
{
    ++*pos;
    return nl_sock_at(m, *pos - 1);
}
void nl_seq_stop(seq_file *m, void *v) { spin_unlock(&nl_table_lock); }
int nl_seq_show(seq_file *m, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(m, "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n");
        return 0;
    }
    struct sock *s = (struct sock *)v;
    netlink_sock *n = nlk_sk(s);
    // Kernel sockets have no file behind them and show inode 0. The Locks column carries the
    // reference count.
    unsigned long ino = s->sk_socket ? SOCK_INODE(s->sk_socket)->i_ino : 0;
    seq_printf(m, "%pK %-3d %-10u %08x %-8d %-8d %-5d %-8d %-8u %-8lu\n", (void *)s, s->sk_protocol, n->portid,
               (u32)n->groups, sk_rmem_alloc_get(s), sk_wmem_alloc_get(s), 0, __atomic_load_n(&s->sk_refcnt, 0), 0u,
               ino);
    return 0;
}
const seq_operations nl_seq_ops = {nl_seq_start, nl_seq_stop, nl_seq_next, nl_seq_show};

} // namespace

bool netlink_capped_ack(const struct sock *sk) { return sk && (nlk_sk(sk)->flags & NETLINK_F_CAP_ACK); }
bool netlink_ext_ack_on(const struct sock *sk) { return sk && (nlk_sk(sk)->flags & NETLINK_F_EXT_ACK); }

// Registers a protocol. A null configuration is accepted and gives a socket without input, flags
// or group check. The caller owns the returned socket and gives it back through
// netlink_kernel_release.
struct sock *netlink_kernel_create(net *n, int unit, const netlink_kernel_cfg *cfg)
{
    if (unit < 0 || unit >= MAX_LINKS)
        return nullptr;
    nl_init_tables();
    struct sock *sk = netlink_alloc(n, nullptr, unit, true);
    if (!sk)
        return nullptr;
    netlink_sock *nlk = nlk_sk(sk);
    nlk->netlink_rcv = cfg ? cfg->input : nullptr;
    nlk->bound = true;
    // Port id 0 is the kernel's address: lookup_portid finds this socket for messages sent to port
    // 0.
    nlk->portid = 0;
    spin_guard g(&nl_table_lock);
    netlink_table &t = nl_table[unit];
    // Set only after the socket has its input and port id, since from this moment netlink_create
    // lets users in.
    t.registered = true;
    // Never fewer than 32, the number of groups a bind address can name: a configuration with 1
    // group gives 32, one with 40 gives 40.
    t.groups = cfg && cfg->groups > 32 ? cfg->groups : 32;
    t.flags = cfg ? cfg->flags : 0;
    t.bind = cfg ? cfg->bind : nullptr;
    t.kernel_sk = sk;
    return sk;
}

// User sockets of the protocol stay open, but their messages to port 0 now fail with
// -ECONNREFUSED. A unicast under way keeps the socket alive through its own reference.
void netlink_kernel_release(struct sock *sk)
{
    if (!sk)
        return;
    spin_lock(&nl_table_lock);
    nl_table[sk->sk_protocol].registered = false;
    nl_table[sk->sk_protocol].kernel_sk = nullptr;
    list_del_init(&nlk_sk(sk)->link);
    spin_unlock(&nl_table_lock);
    sock_set_flag(sk, SOCK_DEAD);
    sock_put(sk);
}

// Consumes the buffer on each path, failure included. Returns the number of bytes taken, or a
// negative error.
int netlink_unicast(struct sock *ssk, sk_buff *skb, u32 portid, int nonblock)
{
    spin_lock(&nl_table_lock);
    netlink_sock *dst = lookup_portid(ssk->sk_protocol, portid);
    if (!dst || sock_flag(&dst->sk, SOCK_DEAD)) {
        spin_unlock(&nl_table_lock);
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    // The reference allows the table lock to be dropped before delivery. It has to be: a
    // protocol's input may itself send, which takes the same lock again.
    sock_hold(&dst->sk);
    spin_unlock(&nl_table_lock);
    int r;
    if (dst->flags & NETLINK_F_KERNEL_SOCKET) {
        // The protocol's input takes the request now.
        unsigned int len = skb->len;
        if (dst->netlink_rcv)
            dst->netlink_rcv(skb);
        kfree_skb(skb);
        r = (int)len;
    } else {
        r = deliver_to(&dst->sk, skb);
    }
    sock_put(&dst->sk);
    return r;
}

// Sets up a dump and makes its first batch at once; the rest follows from the reader's receive
// calls. A refusal returns its own error, while a started dump returns -EINTR, even if the first
// batch failed.
int netlink_dump_start(struct sock *ssk, sk_buff *skb, const nlmsghdr *nlh, const netlink_dump_control *control)
{
    // The requester is the socket that sent the request.
    struct sock *sk = NETLINK_CB(skb)->sk;
    if (!sk || sk->sk_family != AF_NETLINK || (nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET) ||
        sock_flag(sk, SOCK_DEAD))
        return -ECONNREFUSED;
    netlink_sock *nlk = nlk_sk(sk);
    sock_hold(sk);
    mutex_lock(&nlk->cb_mutex);
    if (nlk->cb_running) {
        mutex_unlock(&nlk->cb_mutex);
        sock_put(sk);
        return -EBUSY;
    }
    netlink_callback *cb = &nlk->cb;
    *cb = {};
    // The request must outlive this call, because later batches and the closing message read its
    // header. The reference is dropped by netlink_dump_finish, or below if the start callback
    // fails.
    cb->skb = skb_get(skb);
    cb->nlh = nlh;
    cb->dump = control->dump;
    cb->done = control->done;
    cb->data = control->data;
    cb->min_dump_alloc = control->min_dump_alloc;
    cb->strict_check = NETLINK_CB(skb)->strict_check;
    nlk->dump_lock = control->lock;
    nlk->dump_unlock = control->unlock;
    nlk->dump_ksk = ssk;
    if (control->start) {
        if (control->lock)
            control->lock();
        int err = control->start(cb);
        if (control->unlock)
            control->unlock();
        if (err) {
            kfree_skb(cb->skb);
            *cb = {};
            mutex_unlock(&nlk->cb_mutex);
            sock_put(sk);
            return err;
        }
    }
    // Any positive value means that the dump goes on; the first dump callback replaces it with its
    // own result.
    nlk->dump_done_errno = 0x7fffffff;
    nlk->dump_done_msg = nullptr;
    __atomic_store_n(&nlk->cb_running, true, __ATOMIC_RELEASE);
    // Released first because netlink_dump takes the same mutex.
    mutex_unlock(&nlk->cb_mutex);
    // Once started the dump is the socket's: a first batch that cannot be
    // made is the reader's error, and its receive calls try again.
    int err = netlink_dump(sk);
    if (err) {
        sk->sk_err = -err;
        sk->sk_data_ready(sk);
    }
    sock_put(sk);
    return -EINTR;
}

// Gives each member of the group its own clone, and consumes the original. One successful delivery
// is enough for 0: with three members of which two are full the result is 0, with all three full
// -ENOBUFS, and with no member -ESRCH.
int netlink_broadcast(struct sock *ssk, sk_buff *skb, u32 portid, u32 group, gfp_t allocation)
{
    if (!group || group > 64) {
        kfree_skb(skb);
        return -EINVAL;
    }
    int delivered = 0, failed = 0;
    spin_lock(&nl_table_lock);
    netlink_sock *n;
    list_for_each_entry(n, &nl_table[ssk->sk_protocol].socks, link)
    {
        if (&n->sk == ssk || (n->flags & NETLINK_F_KERNEL_SOCKET) || !(n->groups & ((u64)1 << (group - 1))))
            continue;
        // The socket named by port id is left out. In netlink_sendmsg this is the unicast
        // destination, which would otherwise receive the message twice.
        if (n->bound && n->portid == portid)
            continue;
        sk_buff *c = skb_clone(skb, GFP_ATOMIC);
        if (!c) {
            // The reader missed a message, so it is told through its socket error, and the walk
            // goes on with the others.
            n->sk.sk_err = ENOBUFS;
            failed++;
            continue;
        }
        c->sk = nullptr;
        c->destructor = nullptr;
        if (deliver_to(&n->sk, c) < 0)
            failed++;
        else
            delivered++;
    }
    spin_unlock(&nl_table_lock);
    kfree_skb(skb);
    if (delivered)
        return 0;
    return failed ? -ENOBUFS : -ESRCH;
}

// Lets a sender skip building a message that nobody would read. The answer can be out of date as
// soon as the lock is dropped, so the broadcast must still cope with an empty group.
bool netlink_has_listeners(struct sock *sk, unsigned int group)
{
    if (!group || group > 64)
        return false;
    spin_guard g(&nl_table_lock);
    netlink_sock *n;
    list_for_each_entry(n, &nl_table[sk->sk_protocol].socks, link)
        if (n->groups & ((u64)1 << (group - 1)))
            return true;
    return false;
}

int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code)
{
    spin_guard g(&nl_table_lock);
    netlink_sock *n;
    list_for_each_entry(n, &nl_table[ssk->sk_protocol].socks, link)
        if (&n->sk != ssk && group >= 1 && group <= 64 && (n->groups & ((u64)1 << (group - 1)))) {
            n->sk.sk_err = code;
            n->sk.sk_data_ready(&n->sk);
        }
    return 0;
}

// Answers one request with its result, 0 meaning success. Buffers that did not come from a socket
// have no requester and get no answer. The requester's own options decide how much of the request
// is echoed and whether the extended text is added.
void netlink_ack(sk_buff *in_skb, const nlmsghdr *nlh, int err, const netlink_ext_ack *extack)
{
    struct sock *requester = NETLINK_CB(in_skb)->sk;
    if (!requester)
        return;
    spin_lock(&nl_table_lock);
    struct sock *ksk = nl_table[requester->sk_protocol].kernel_sk;
    spin_unlock(&nl_table_lock);
    if (!ksk)
        return;
    sk_buff *skb = netlink_build_ack(nlh, err, extack, NETLINK_CB(in_skb)->portid, netlink_capped_ack(requester),
                                     netlink_ext_ack_on(requester), GFP_KERNEL);
    if (!skb) {
        // The requester may be waiting for this answer, so a lack of memory is reported as a
        // socket error to wake it.
        requester->sk_err = ENOBUFS;
        requester->sk_data_ready(requester);
        return;
    }
    *NETLINK_CB(skb) = {};
    NETLINK_CB(skb)->sk = ksk;
    netlink_unicast(ksk, skb, NETLINK_CB(in_skb)->portid, 1);
}

namespace {
// Carries the buffer and the protocol's handler through the walker's single untyped pointer. It
// lives on the stack of netlink_rcv_skb, so it is valid only during that call.
struct rcv_ctx {
    sk_buff *skb;
    int (*cb)(sk_buff *, nlmsghdr *, netlink_ext_ack *);
};
int rcv_handle(void *c, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    rcv_ctx *ctx = (rcv_ctx *)c;
    return ctx->cb(ctx->skb, nlh, extack);
}
void rcv_ack(void *c, nlmsghdr *nlh, int err, const netlink_ext_ack *extack)
{
    netlink_ack(((rcv_ctx *)c)->skb, nlh, err, extack);
}
} // namespace

// Meant to be called from a protocol's input: runs the handler over the requests in the buffer,
// with rcv_ack sending answers through netlink_ack.
int netlink_rcv_skb(sk_buff *skb, int (*cb)(sk_buff *, nlmsghdr *, netlink_ext_ack *))
{
    rcv_ctx ctx = {skb, cb};
    return netlink_walk_requests(skb->data, skb->len, rcv_handle, rcv_ack, &ctx);
}

// ---- the uevent socket ----

namespace {

// Set by uevent_create before it hands out the uevent socket, whose operations all rely on it.
struct sock *uevent_ksk;

bool uevent_has_listeners(uevent_sock *, unsigned int group) { return netlink_has_listeners(uevent_ksk, group); }

int uevent_broadcast(uevent_sock *, const void *msg, size_t len, unsigned int group, const uevent_creds *)
{
    // Called under the uevent lock: nothing here may sleep.
    sk_buff *skb = alloc_skb((unsigned int)len, GFP_ATOMIC);
    if (!skb)
        return -ENOMEM;
    *NETLINK_CB(skb) = {};
    NETLINK_CB(skb)->dst_group = group;
    NETLINK_CB(skb)->sk = uevent_ksk;
    memcpy(skb_put(skb, (unsigned int)len), msg, len);
    // Port id 0 excludes no user socket here. The result is passed on as it is, so having no
    // listener shows as -ESRCH.
    return netlink_broadcast(uevent_ksk, skb, 0, group, GFP_ATOMIC);
}

void uevent_root_creds(uevent_sock *, uevent_creds *c)
{
    c->uid = 0;
    c->gid = 0;
    c->uid_valid = c->gid_valid = true;
}

const uevent_sock_ops uevent_ops = {uevent_has_listeners, uevent_broadcast, uevent_root_creds};

struct uevent_holder {
    uevent_sock us;
} uevent_main;

// Input for messages written by users to the uevent socket. The privilege passed on is the one
// recorded when the message was sent.
void uevent_input(sk_buff *skb)
{
    netlink_ext_ack extack = {};
    uevent_net_rcv(&uevent_main.us, skb->data, skb->len, NETLINK_CB(skb)->sender_sys_admin, &extack);
}

uevent_sock *uevent_create(const void *)
{
    // One group, open to unprivileged listeners. The members not named here are zero, so there is
    // no group check.
    netlink_kernel_cfg cfg = {1, NL_CFG_F_NONROOT_RECV, uevent_input};
    uevent_ksk = netlink_kernel_create(&init_net, NETLINK_KOBJECT_UEVENT, &cfg);
    if (!uevent_ksk)
        return nullptr;
    uevent_main.us.ops = &uevent_ops;
    INIT_LIST_HEAD(&uevent_main.us.list);
    return &uevent_main.us;
}

} // namespace

int af_netlink_init()
{
    static bool done;
    // Later calls do nothing and return 0, so the family, the proc file and the uevent socket are
    // set up once.
    if (done)
        return 0;
    done = true;
    nl_init_tables();
    // The family comes first, and if it cannot be registered, nothing after it is set up.
    int err = sock_register(&netlink_family_ops);
    if (err)
        return err;
    proc_create_seq("net/netlink", 0444, nullptr, &nl_seq_ops);
    uevent_net_init(&init_net, uevent_create);
    return genl_init();
}

namespace {
int netlink_proto_init() { return af_netlink_init(); }
} // namespace

core_initcall(netlink_proto_init);
