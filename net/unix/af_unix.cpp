// Local sockets (family 1): stream, datagram and sequenced-packet kinds,
// file-system, abstract and automatic names, credentials and descriptors
// carried with messages, and the /proc/net/unix listing.
#include <kavro/capability.h>
#include <kavro/dcache.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/init.h>
#include <kavro/net_namespace.h>
#include <kavro/poll.h>
#include <kavro/proc_fs.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/uaccess.h>

#include "af_unix.h"

#ifndef CAP_SYS_RESOURCE
// Sockets find each other through one hash table, keyed by inode for paths and by name and type
// for abstract names, while unnamed ones sit in a bucket of their own. A send fills a buffer,
// attaches credentials and descriptors, and queues it straight on the peer's receive queue, from
// which the peer reads. Connecting queues a ready-made server socket on the listener for accept to
// take. The table lock guards lookup, bindlock the naming, iolock the readers, and a peer pointer
// owns a reference. Releasing a socket undoes all this and schedules the descriptor collector.
#define CAP_SYS_RESOURCE 24
#endif
#ifndef AT_FDCWD
#define AT_FDCWD -100
#endif
// Shown in the Flags column of the listing for a listening socket.
#define SO_ACCEPTCON_FLAG 0x00010000u

void sock_raise_sigpipe(unsigned int flags);

namespace {

// Guards the buckets and their links. A lookup takes its reference before dropping this lock, and
// release unlinks under it before giving up its own reference, so a socket found here is still
// alive.
DEFINE_SPINLOCK(unix_table_lock);
// The one bucket beyond UNIX_HASH_SIZE cannot be reached by an inode mask, which keeps sockets
// without a name out of the name searches.
list_head unix_socket_table[UNIX_HASH_SIZE + 1];
bool table_ready;
// Shared by all automatic names, whatever the socket type. It runs on freely and is cut to 20 bits
// where it is used.
unsigned int autobind_ordernum;

// Called from each entry that may come first: set-up, creation and listing. The flag matters
// because initialising the heads again would cut off the sockets already linked.
void table_init()
{
    if (table_ready)
        return;
    for (auto &b : unix_socket_table)
        INIT_LIST_HEAD(&b);
    table_ready = true;
}

// Declared ahead because is_unix_ops needs the addresses of the tables, while the tables need
// functions defined further down.
extern const socket_proto_ops_table unix_stream_ops;
extern const socket_proto_ops_table unix_dgram_ops;
extern const socket_proto_ops_table unix_seqpacket_ops;

// A socket belongs to this family exactly when its operations are one of these three tables;
// unix_get_socket relies on that to recognise a descriptor in flight.
bool is_unix_ops(const socket_proto_ops_table *o)
{
    return o == &unix_stream_ops || o == &unix_dgram_ops || o == &unix_seqpacket_ops;
}

// An address is shared by a listener and the sockets made from its connections, so the last holder
// frees it. Null is accepted for unnamed sockets.
void unix_release_addr(unix_address *a)
{
    if (a && __atomic_sub_fetch(&a->refcnt, 1, __ATOMIC_ACQ_REL) == 0)
        kfree(a);
}

// Leaves the link pointing to itself, so a second removal does nothing.
void remove_from_table(unix_sock *u)
{
    if (!list_empty(&u->hash_link))
        list_del_init(&u->hash_link);
}

// Moves a socket as well as adding it: binding takes it out of the unnamed bucket and into that of
// its name. The caller holds the table lock.
void insert_into_table(unix_sock *u, unsigned int bucket)
{
    remove_from_table(u);
    u->hash_bucket = bucket;
    list_add_tail(&u->hash_link, &unix_socket_table[bucket]);
}

// The mask picks a bucket only if UNIX_HASH_SIZE is a power of two. Different inodes may share a
// bucket, so find_by_inode still compares the pointer.
unsigned int inode_bucket(const inode *ino) { return (unsigned int)(ino->i_ino & (UNIX_HASH_SIZE - 1)); }

// Under the table lock.
unix_sock *find_abstract(const sockaddr_un *a, int len, int type, unsigned int hash)
{
    unix_sock *u;
    list_for_each_entry(u, &unix_socket_table[hash], hash_link)
    {
        // Path sockets share these buckets and are skipped by their inode. The type must match
        // too, so a stream and a datagram socket can hold the same abstract name.
        if (u->fsino || !u->addr || u->sk.sk_type != type)
            continue;
        // The name is compared by length and bytes, family included, because zeros inside an
        // abstract name count.
        if (u->addr->len == len && !memcmp(&u->addr->name, a, (size_t)len))
            return u;
    }
    return nullptr;
}

// The pointer comparison holds because a bound socket keeps a reference to its path, so the inode
// cannot be freed and its address reused meanwhile. Needs the table lock.
unix_sock *find_by_inode(const inode *ino)
{
    unix_sock *u;
    list_for_each_entry(u, &unix_socket_table[inode_bucket(ino)], hash_link)
        if (u->fsino == ino)
            return u;
    return nullptr;
}

// Runs when the last reference is gone, which may be long after close if a peer still held the
// socket. The address lives until here so that a peer can still ask for the name.
void unix_sock_destructor(struct sock *sk)
{
    unix_sock *u = unix_sk(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    if (!sock_flag(sk, SOCK_DEAD))
        printk(KERN_INFO "unix: Attempt to release alive unix socket: %p\n", (void *)sk);
    unix_release_addr(u->addr);
    u->addr = nullptr;
}

// Makes a record with the one reference that unix_release_sock later drops. A null sock is used
// for the server side of a connection, which gets its socket in accept.
struct sock *unix_create1(net *n, socket *sock, int type)
{
    table_init();
    struct sock *sk = sk_alloc(n, AF_UNIX, GFP_KERNEL, sizeof(unix_sock));
    if (!sk)
        return nullptr;
    sock_init_data(sock, sk);
    sk->sk_type = (unsigned short)type;
    // For datagrams this is the limit of the receive queue; listen replaces it with the backlog.
    sk->sk_max_ack_backlog = (u32)__atomic_load_n(&sysctl_unix_max_dgram_qlen, __ATOMIC_RELAXED);
    sk->sk_destruct = unix_sock_destructor;
    unix_sock *u = unix_sk(sk);
    mutex_init(&u->iolock);
    mutex_init(&u->bindlock);
    spin_lock_init(&u->lock);
    init_waitqueue_head(&u->peer_wait);
    // Both links must point to themselves before the insertion below, which first tests hash_link
    // with list_empty.
    INIT_LIST_HEAD(&u->link);
    INIT_LIST_HEAD(&u->hash_link);
    spin_guard g(&unix_table_lock);
    insert_into_table(u, UNIX_UNBOUND_BUCKET);
    return sk;
}

// Records the calling task as the one the other end will see. The old credentials are dropped
// first, since listen may run more than once on a socket.
void init_peercred(struct sock *sk)
{
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    sk->sk_peer_pid = current->tgid;
    sk->sk_peer_cred = get_cred(current_cred());
}

void copy_peercred(struct sock *sk, struct sock *from)
{
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    sk->sk_peer_pid = from->sk_peer_pid;
    // Takes a reference of its own, so the two sockets can go in either order.
    sk->sk_peer_cred = from->sk_peer_cred ? get_cred(from->sk_peer_cred) : nullptr;
}

// Takes the socket apart in a fixed order: out of the table so nobody finds it, marked dead under
// its lock so nobody queues to it, then the peer told, the queue emptied and the references
// dropped. embrion marks a connection that was never accepted, whose client must see a reset.
void unix_release_sock(struct sock *sk, bool embrion)
{
    unix_sock *u = unix_sk(sk);
    {
        spin_guard g(&unix_table_lock);
        remove_from_table(u);
    }
    lock_sock(sk);
    // Senders test SOCK_DEAD and queue under this same lock, so once it is released no sender adds
    // a message and the drain below is final.
    sock_orphan(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;
    // The path is moved to a local so that it is put after the locks are gone.
    path fspath = u->fspath;
    u->fspath = {};
    u->fsino = nullptr;
    struct sock *skpair = u->peer;
    u->peer = nullptr;
    // Kept because the state is overwritten on the next line, while the drain below must know
    // whether the queue holds connections or messages.
    unsigned char state = sk->sk_state;
    sk->sk_state = TCP_CLOSE;
    release_sock(sk);
    // Senders and connectors sleeping on a full queue must wake and find the socket dead.
    wake_up_interruptible_all(&u->peer_wait);
    if (skpair) {
        // Connected kinds end together. A datagram peer is left usable and learns of the loss at
        // its next send, which returns ECONNREFUSED.
        if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
            lock_sock(skpair);
            skpair->sk_shutdown = SHUTDOWN_MASK;
            // Unread data is lost with this socket, so the peer gets a reset and not a plain end
            // of file.
            if (!skb_queue_empty(&sk->sk_receive_queue) || embrion)
                skpair->sk_err = ECONNRESET;
            release_sock(skpair);
            skpair->sk_state_change(skpair);
        }
        wake_up_interruptible_all(&unix_sk(skpair)->peer_wait);
        // Drops the reference that u->peer owned.
        sock_put(skpair);
    }
    // The queue: a listener's holds embryos, others' hold messages.
    sk_buff *skb;
    while ((skb = skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
        if (state == TCP_LISTEN) {
            struct sock *emb = skb->sk;
            skb->sk = nullptr;
            // The recursion goes one level deep: an embryo is in the connected state, so its own
            // queue is freed as messages. Its client gets ECONNRESET through the embrion flag.
            unix_release_sock(emb, true);
        }
        kfree_skb(skb);
    }
    if (fspath.dentry)
        path_put(&fspath);
    sock_put(sk);
    // Cycles may have lost their last outside reference.
    unix_schedule_gc();
}

// A socket whose sk is already gone needs nothing. Clearing it here makes a second release
// harmless.
int unix_release(socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    unix_release_sock(sk, false);
    sock->sk = nullptr;
    return 0;
}

// The copy is independent of the caller's buffer and starts with one reference, owned by the
// socket being bound. Null means no memory.
unix_address *new_address(const sockaddr_un *a, int len, unsigned int hash)
{
    unix_address *addr = (unix_address *)kzalloc(sizeof *addr, GFP_KERNEL);
    if (!addr)
        return nullptr;
    addr->refcnt = 1;
    addr->len = len;
    addr->hash = hash;
    memcpy(&addr->name, a, (size_t)len);
    return addr;
}

// Gives the socket an abstract name of five hex digits from the counter, trying the next number
// while a name is taken. Success includes the case where a name was already there, so callers may
// test u->addr without the lock and still come here.
int unix_autobind(struct sock *sk)
{
    unix_sock *u = unix_sk(sk);
    mutex_lock(&u->bindlock);
    int err = 0;
    if (u->addr)
        goto out;
    {
        unix_address *addr = (unix_address *)kzalloc(sizeof *addr, GFP_KERNEL);
        if (!addr) {
            err = -ENOMEM;
            goto out;
        }
        addr->refcnt = 1;
        addr->len = UNIX_AUTOBIND_LEN;
        unsigned int tries = 0;
        for (;;) {
            unsigned int ord = __atomic_fetch_add(&autobind_ordernum, 1, __ATOMIC_RELAXED) & 0xfffff;
            unix_autobind_name(&addr->name, ord);
            addr->hash = unix_abstract_hash(&addr->name, addr->len, sk->sk_type);
            spin_lock(&unix_table_lock);
            // Search and insertion happen under one hold of the table lock; otherwise two sockets
            // could both find the same name free.
            if (!find_abstract(&addr->name, addr->len, sk->sk_type, addr->hash)) {
                u->addr = addr;
                insert_into_table(u, addr->hash);
                spin_unlock(&unix_table_lock);
                break;
            }
            spin_unlock(&unix_table_lock);
            // Bounds the search when the names are crowded, at the price of ENOSPC although a free
            // one may exist.
            if (++tries >= UNIX_AUTOBIND_TRIES) {
                kfree(addr);
                err = -ENOSPC;
                goto out;
            }
            cond_resched();
        }
    }
out:
    mutex_unlock(&u->bindlock);
    return err;
}

// An address of the family alone, length 2, asks for an automatic name. A path gets a socket inode
// and is filed by that inode; an abstract name is filed by its hash. A second bind of a named
// socket fails with EINVAL.
int unix_bind(socket *sock, void *uaddr, int addr_len)
{
    struct sock *sk = sock->sk;
    unix_sock *u = unix_sk(sk);
    sockaddr_un *a = (sockaddr_un *)uaddr;
    if (addr_len == (int)offsetof(sockaddr_un, sun_path) && a->sun_family == AF_UNIX)
        return unix_autobind(sk);
    int len = unix_validate_addr(a, addr_len);
    if (len < 0)
        return len;
    if (!unix_addr_is_abstract(a, len)) {
        // A socket inode at the path.
        path parent;
        // From here each way out must call done_path_create, which ends what this call began.
        dentry *d = kern_path_create(AT_FDCWD, a->sun_path, &parent, 0);
        // The file itself reserves the name: an existing entry of any kind reads as an address in
        // use, even if no socket is behind it any more.
        if (IS_ERR(d))
            return PTR_ERR(d) == -EEXIST ? -EADDRINUSE : (int)PTR_ERR(d);
        // With a umask of 022 the inode gets mode 0755. The write bits matter, since connecting
        // needs write permission.
        umode_t mode = (umode_t)(S_IFSOCK | (0777 & ~current_fs()->umask));
        int err = vfs_mknod(parent.dentry->d_inode, d, mode, 0);
        if (err) {
            done_path_create(&parent, d);
            return err == -EEXIST ? -EADDRINUSE : err;
        }
        mutex_lock(&u->bindlock);
        // The inode is made before this test, so a socket that already has a name must remove the
        // file again. The same holds when memory runs out below.
        if (u->addr) {
            mutex_unlock(&u->bindlock);
            vfs_unlink(parent.dentry->d_inode, d);
            done_path_create(&parent, d);
            return -EINVAL;
        }
        unix_address *addr = new_address(a, len, 0);
        if (!addr) {
            mutex_unlock(&u->bindlock);
            vfs_unlink(parent.dentry->d_inode, d);
            done_path_create(&parent, d);
            return -ENOMEM;
        }
        path p = {parent.mnt, d};
        // This reference belongs to u->fspath and keeps the inode alive until release.
        path_get(&p);
        // The inode pointer, the address and the bucket change together, so a lookup never sees a
        // socket that is only half bound.
        spin_lock(&unix_table_lock);
        u->fspath = p;
        u->fsino = d->d_inode;
        u->addr = addr;
        insert_into_table(u, inode_bucket(d->d_inode));
        spin_unlock(&unix_table_lock);
        mutex_unlock(&u->bindlock);
        done_path_create(&parent, d);
        return 0;
    }
    unsigned int hash = unix_abstract_hash(a, len, sk->sk_type);
    mutex_lock(&u->bindlock);
    int err = 0;
    if (u->addr) {
        err = -EINVAL;
    } else {
        unix_address *addr = new_address(a, len, hash);
        if (!addr) {
            err = -ENOMEM;
        } else {
            spin_lock(&unix_table_lock);
            // Tested and filed under one hold of the lock, as in unix_autobind. Here a clash is an
            // error, since the caller chose the name.
            if (find_abstract(a, len, sk->sk_type, hash)) {
                spin_unlock(&unix_table_lock);
                kfree(addr);
                err = -EADDRINUSE;
            } else {
                u->addr = addr;
                insert_into_table(u, hash);
                spin_unlock(&unix_table_lock);
            }
        }
    }
    mutex_unlock(&u->bindlock);
    return err;
}

// The socket an address names, held; for a path, writing to the socket
// inode must be allowed.
struct sock *unix_find_other(net *n, sockaddr_un *a, int len, int type, int *error)
{
    // A path leads through the file system to an inode and from there to the socket, while an
    // abstract name is looked up directly.
    if (!unix_addr_is_abstract(a, len)) {
        path p;
        int err = kern_path(a->sun_path, LOOKUP_FOLLOW, &p);
        if (err) {
            *error = err;
            return nullptr;
        }
        inode *ino = p.dentry->d_inode;
        err = inode_permission(ino, MAY_WRITE);
        if (err) {
            path_put(&p);
            *error = err;
            return nullptr;
        }
        // A plain file gives the same ECONNREFUSED as a socket file that no living socket is bound
        // to.
        if (!S_ISSOCK(ino->i_mode)) {
            path_put(&p);
            *error = -ECONNREFUSED;
            return nullptr;
        }
        spin_lock(&unix_table_lock);
        unix_sock *u = find_by_inode(ino);
        if (u)
            sock_hold(&u->sk);
        spin_unlock(&unix_table_lock);
        // The path can go now: the hold on the socket keeps it alive, and the socket has its own
        // reference to its path.
        path_put(&p);
        if (!u) {
            *error = -ECONNREFUSED;
            return nullptr;
        }
        // Paths are filed without regard to type, so a wrong type can be found and named as
        // EPROTOTYPE. In the abstract case the type is part of the search, and a mismatch is
        // simply not found.
        if (u->sk.sk_type != type) {
            sock_put(&u->sk);
            *error = -EPROTOTYPE;
            return nullptr;
        }
        return &u->sk;
    }
    unsigned int hash = unix_abstract_hash(a, len, type);
    spin_lock(&unix_table_lock);
    unix_sock *u = find_abstract(a, len, type, hash);
    if (u)
        sock_hold(&u->sk);
    spin_unlock(&unix_table_lock);
    if (!u) {
        *error = -ECONNREFUSED;
        return nullptr;
    }
    return &u->sk;
}

// Returns the length of the name written to uaddr. An unnamed socket yields the family alone,
// length 2. An accepted socket reports the listener's name, because it shares that address.
int unix_getname(socket *sock, void *uaddr, int peer)
{
    struct sock *sk = sock->sk;
    sockaddr_un *out = (sockaddr_un *)uaddr;
    unix_address *addr;
    struct sock *target = sk;
    if (peer) {
        target = unix_peer(sk);
        if (!target)
            return -ENOTCONN;
        sock_hold(target);
    } else {
        sock_hold(target);
    }
    addr = unix_sk(target)->addr;
    int len;
    if (!addr) {
        out->sun_family = AF_UNIX;
        len = (int)offsetof(sockaddr_un, sun_path);
    } else {
        len = addr->len;
        memcpy(out, &addr->name, (size_t)len);
    }
    sock_put(target);
    return len;
}

// Writable while at most a quarter of the send buffer is in use: with 180224 bytes, up to 45056.
// The margin saves a writer from being woken for very little room. A listener cannot be written.
bool unix_writable(const struct sock *sk) { return sk->sk_state != TCP_LISTEN && (sk_wmem_alloc_get(sk) << 2) <= sk->sk_sndbuf; }

// The comparison is strict, so one more than the limit fits: a limit of 10 fills at 11 messages,
// and a backlog of 4 lets 5 connections wait.
bool unix_recvq_full(const struct sock *sk) { return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog; }

// Puts the poller on the wait queue before reading any state, so a change after the reading still
// wakes it.
unsigned int unix_poll(file *f, socket *sock, poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    poll_wait(f, sk_sleep(sk), wait);
    unsigned int mask = 0;
    if (sk->sk_err)
        mask |= POLLERR;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    bool connection = sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET;
    // Not listening or connected, yet its socket once was: the connection is over.
    if (connection && sk->sk_state == TCP_CLOSE && sock->state != SS_UNCONNECTED)
        mask |= POLLHUP;
    if (sk->sk_state == TCP_LISTEN)
        return mask;
    bool writable = unix_writable(sk);
    if (!connection) {
        struct sock *other = unix_peer(sk);
        if (other && unix_peer(other) != sk) {
            // Room in the receiver's queue is announced on the receiver's peer_wait, not on our
            // own queue, so the poller has to wait there too.
            poll_wait(f, &unix_sk(other)->peer_wait, wait);
            if (unix_recvq_full(other))
                writable = false;
        }
    }
    if (writable)
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    return mask;
}

// Needs a name first, since nobody could connect otherwise. Calling it again on a listener just
// changes the backlog.
int unix_listen(socket *sock, int backlog)
{
    struct sock *sk = sock->sk;
    unix_sock *u = unix_sk(sk);
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return -EOPNOTSUPP;
    if (!u->addr)
        return -EINVAL;
    lock_sock(sk);
    int err = 0;
    if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN) {
        err = -EINVAL;
    } else {
        if ((u32)backlog > sk->sk_max_ack_backlog)
            wake_up_interruptible_all(&u->peer_wait);
        sk->sk_max_ack_backlog = (u32)backlog;
        sk->sk_state = TCP_LISTEN;
        // Clients get these credentials in unix_stream_connect, so they see who called listen.
        init_peercred(sk);
    }
    release_sock(sk);
    return err;
}

// Closes one or both directions here and the mirrored ones at the peer: SHUT_WR gives m = 2 and
// sets the peer's receive bit. Bits are added and never taken back.
int unix_shutdown(socket *sock, int mode)
{
    if (mode < SHUT_RD || mode > SHUT_RDWR)
        return -EINVAL;
    int m = (mode + 1) & SHUTDOWN_MASK; // RD -> 1, WR -> 2, RDWR -> 3
    struct sock *sk = sock->sk;
    lock_sock(sk);
    sk->sk_shutdown |= (unsigned char)m;
    struct sock *other = unix_peer(sk);
    // Held under our lock, because a disconnect could drop the peer's reference once the lock is
    // released. The two locks are taken one after the other, so two ends shutting down together
    // cannot deadlock.
    if (other)
        sock_hold(other);
    release_sock(sk);
    sk->sk_state_change(sk);
    if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
        int pm = 0;
        if (m & RCV_SHUTDOWN)
            pm |= SEND_SHUTDOWN;
        if (m & SEND_SHUTDOWN)
            pm |= RCV_SHUTDOWN;
        lock_sock(other);
        other->sk_shutdown |= (unsigned char)pm;
        release_sock(other);
        other->sk_state_change(other);
    }
    if (other)
        sock_put(other);
    return 0;
}

// Joins two new sockets, each owning a reference to the other. Those references are dropped by the
// release of each end. Both ends record the same caller.
int unix_socketpair(socket *socka, socket *sockb)
{
    struct sock *ska = socka->sk, *skb = sockb->sk;
    sock_hold(ska);
    sock_hold(skb);
    unix_sk(ska)->peer = skb;
    unix_sk(skb)->peer = ska;
    init_peercred(ska);
    init_peercred(skb);
    // A datagram pair has peers but no connection state, so either end can be connected elsewhere
    // later.
    if (ska->sk_type != SOCK_DGRAM) {
        ska->sk_state = TCP_ESTABLISHED;
        skb->sk_state = TCP_ESTABLISHED;
        socka->state = SS_CONNECTED;
        sockb->state = SS_CONNECTED;
    }
    return 0;
}

// Waits on q until cond holds, the time runs out (returns 0 left) or a
// signal comes (negative); the remaining time otherwise.
template <typename C> long sleep_until(wait_queue_head *q, long timeo, C cond)
{
    long r = wait_event_interruptible_timeout(*q, cond(), timeo);
    return r;
}

// Sets or clears the default destination. No message passes and the other side is not told; its
// own peer pointer is unchanged.
int unix_dgram_connect(socket *sock, void *addr, int alen, int flags)
{
    struct sock *sk = sock->sk;
    sockaddr_un *a = (sockaddr_un *)addr;
    if (alen < (int)offsetof(sockaddr_un, sun_path) + 0 || alen < 2)
        return -EINVAL;
    struct sock *other = nullptr;
    if (a->sun_family == AF_UNSPEC) {
        // Disconnect.
    } else {
        int len = unix_validate_addr(a, alen);
        if (len < 0)
            return len;
        // The receiver is to learn who sends, so this end needs a name before it talks.
        if (sock_flag(sk, SOCK_PASSCRED) && !unix_sk(sk)->addr) {
            int err = unix_autobind(sk);
            if (err)
                return err;
        }
        int err;
        other = unix_find_other(sk->sk_net, a, len, sock->type, &err);
        if (!other)
            return err;
    }
    lock_sock(sk);
    struct sock *old = unix_sk(sk)->peer;
    // The reference from unix_find_other passes to the peer pointer, and the one of the old peer
    // is dropped below, outside the lock.
    unix_sk(sk)->peer = other;
    sk->sk_state = other ? TCP_ESTABLISHED : TCP_CLOSE;
    release_sock(sk);
    if (old) {
        // Pollers of this socket may be waiting for room in the old peer's queue, which no longer
        // matters to them.
        wake_up_interruptible_all(&unix_sk(old)->peer_wait);
        sock_put(old);
    }
    return 0;
}

// Builds the server's end completely, links both ends and queues the new one on the listener. The
// call succeeds without waiting for accept, and the client can send at once, since its data goes
// to the new socket's own queue.
int unix_stream_connect(socket *sock, void *uaddr, int addr_len, int flags)
{
    struct sock *sk = sock->sk;
    sockaddr_un *a = (sockaddr_un *)uaddr;
    int len = unix_validate_addr(a, addr_len);
    if (len < 0)
        return len;
    if (sock_flag(sk, SOCK_PASSCRED) && !unix_sk(sk)->addr) {
        int err = unix_autobind(sk);
        if (err)
            return err;
    }
    if (sk->sk_state == TCP_ESTABLISHED)
        return -EISCONN;
    if (sk->sk_state == TCP_LISTEN)
        return -EINVAL;
    long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
    // The server side's socket, made now so the connection cannot fail
    // for memory once the listener is found.
    struct sock *newsk = unix_create1(sk->sk_net, nullptr, sk->sk_type);
    if (!newsk)
        return -ENOMEM;
    // Carries no data: the buffer is just the ticket that holds the new socket on the listener's
    // queue.
    sk_buff *skb = alloc_skb(1, GFP_KERNEL);
    if (!skb) {
        sock_set_flag(newsk, SOCK_DEAD);
        unix_release_sock(newsk, false);
        return -ENOMEM;
    }
    int err;
    struct sock *other;
    // The name is looked up again after each sleep, because the listener may have closed and
    // another socket may have taken the name.
    for (;;) {
        other = unix_find_other(sk->sk_net, a, len, sk->sk_type, &err);
        if (!other)
            goto out;
        if (other->sk_state != TCP_LISTEN || sock_flag(other, SOCK_DEAD)) {
            err = -ECONNREFUSED;
            goto out_put;
        }
        if (!unix_recvq_full(other))
            break;
        if (!timeo) {
            err = -EAGAIN;
            goto out_put;
        }
        {
            unix_sock *ou = unix_sk(other);
            long r = sleep_until(&ou->peer_wait, timeo, [&] {
                return !unix_recvq_full(other) || sock_flag(other, SOCK_DEAD) || other->sk_state != TCP_LISTEN;
            });
            // The reference is dropped before looking at the result, so the exits below go to out
            // and not to out_put.
            sock_put(other);
            if (r < 0) {
                err = sock_intr_errno(timeo);
                goto out;
            }
            if (r == 0) {
                err = -EAGAIN;
                goto out;
            }
            timeo = r;
        }
    }
    // The earlier state test was made without the lock, and the wait may have been long. Another
    // thread could have connected this socket in the meantime.
    lock_sock(sk);
    if (sk->sk_state != TCP_CLOSE) {
        release_sock(sk);
        err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EINVAL;
        goto out_put;
    }
    {
        unix_sock *newu = unix_sk(newsk), *otheru = unix_sk(other);
        newsk->sk_state = TCP_ESTABLISHED;
        newsk->sk_type = sk->sk_type;
        // The current task is the client, so the server's end records the client. The client's end
        // gets the credentials stored at listen.
        init_peercred(newsk);
        sock_hold(sk);
        newu->peer = sk;
        if (otheru->addr) {
            __atomic_add_fetch(&otheru->addr->refcnt, 1, __ATOMIC_RELAXED);
            // The client sees the listener's name as its peer. The new socket stays in the unnamed
            // bucket and gets no fsino, so a lookup of the name still leads to the listener alone.
            newu->addr = otheru->addr;
        }
        if (otheru->fspath.dentry) {
            path_get(&otheru->fspath);
            newu->fspath = otheru->fspath;
        }
        copy_peercred(sk, other);
        sock->state = SS_CONNECTED;
        sk->sk_state = TCP_ESTABLISHED;
        // This reference is for the client's peer pointer. The one from creation goes with the
        // queued buffer to accept, or to the release of the listener.
        sock_hold(newsk);
        unix_sk(sk)->peer = newsk;
        release_sock(sk);
        // The embryo waits on the listener's queue for accept.
        skb->sk = newsk;
        skb_queue_tail(&other->sk_receive_queue, skb);
        other->sk_data_ready(other);
        sock_put(other);
        return 0;
    }
out_put:
    sock_put(other);
out:
    // The new socket has no peer at this point, so releasing it disturbs nobody.
    kfree_skb(skb);
    sock_set_flag(newsk, SOCK_DEAD);
    unix_release_sock(newsk, false);
    return err;
}

// Takes the oldest waiting connection and ties it to newsock. Waits by the receive time-out and
// ends with EINVAL if the socket stops listening meanwhile.
int unix_accept(socket *sock, socket *newsock, int flags, bool kern)
{
    struct sock *sk = sock->sk;
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return -EOPNOTSUPP;
    if (sk->sk_state != TCP_LISTEN)
        return -EINVAL;
    long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
    sk_buff *skb;
    for (;;) {
        skb = skb_dequeue(&sk->sk_receive_queue);
        if (skb)
            break;
        if (sk->sk_state != TCP_LISTEN)
            return -EINVAL;
        if (!timeo)
            return -EAGAIN;
        long r = sleep_until(sk_sleep(sk), timeo,
                             [&] { return !skb_queue_empty(&sk->sk_receive_queue) || sk->sk_state != TCP_LISTEN; });
        if (r < 0)
            return sock_intr_errno(timeo);
        if (r == 0)
            return -EAGAIN;
        timeo = r;
    }
    // There is room in the backlog again for a connector waiting in unix_stream_connect.
    wake_up_interruptible_all(&unix_sk(sk)->peer_wait);
    struct sock *tsk = skb->sk;
    // Cleared so that freeing the ticket does not touch the socket, whose reference now passes to
    // newsock.
    skb->sk = nullptr;
    kfree_skb(skb);
    lock_sock(tsk);
    newsock->state = SS_CONNECTED;
    sock_graft(tsk, newsock);
    release_sock(tsk);
    return 0;
}

// ---- data ----

int copy_into_skb(sk_buff *skb, iov_iter *from, unsigned int len)
{
    unsigned int lin = len - skb->data_len;
    u8 *p = (u8 *)skb_put(skb, lin);
    if (copy_from_iter(p, lin, from) != lin)
        return -EFAULT;
    skb_shared_info *sh = skb_shinfo(skb);
    for (unsigned int i = 0; i < sh->nr_frags; i++) {
        skb_frag *f = &sh->frags[i];
        if (copy_from_iter(f->page->data + f->offset, f->len, from) != f->len)
            return -EFAULT;
    }
    return 0;
}

// Copies len bytes from a position counted over head and fragments together. start is the position
// where the current piece begins: with a head of 3840, offset 4000 lies 160 bytes into the first
// fragment. Asking for more than the buffer holds returns EFAULT after copying what there is.
int copy_from_skb(sk_buff *skb, unsigned int offset, iov_iter *to, unsigned int len)
{
    unsigned int start = skb_headlen(skb);
    if (offset < start) {
        unsigned int n = start - offset < len ? start - offset : len;
        if (copy_to_iter(skb->data + offset, n, to) != n)
            return -EFAULT;
        offset += n;
        len -= n;
    }
    skb_shared_info *sh = skb_shinfo(skb);
    for (unsigned int i = 0; i < sh->nr_frags && len; i++) {
        skb_frag *f = &sh->frags[i];
        unsigned int end = start + f->len;
        if (offset < end) {
            unsigned int in = offset - start;
            unsigned int n = f->len - in < len ? f->len - in : len;
            if (copy_to_iter(f->page->data + f->offset + in, n, to) != n)
                return -EFAULT;
            offset += n;
            len -= n;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

unsigned int skb_fd_count(sk_buff *skb) { return UNIXCB(skb)->fp ? (unsigned int)UNIXCB(skb)->fp->count : 0; }

} // namespace

// Tells the sockets of this family from all other files in flight, for which it returns null. No
// reference is taken, so the result is good just as long as the file is held.
unix_sock *unix_get_socket(file *f)
{
    socket *s = sock_from_file(f);
    if (!s || !s->ops || !is_unix_ops(s->ops) || !s->sk)
        return nullptr;
    return unix_sk(s->sk);
}

// The destructor of each message buffer, read or not. Descriptors that were never delivered leave
// the in-flight count before the list lets go of the files. It ends with sock_wfree, which gives
// the sender back its buffer space.
void unix_destruct_scm(sk_buff *skb)
{
    scm_fp_list *fp = UNIXCB(skb)->fp;
    UNIXCB(skb)->fp = nullptr;
    if (fp) {
        for (int i = 0; i < fp->count; i++)
            unix_notinflight(fp->user, fp->fp[i]);
        scm_fp_destroy(fp);
    }
    sock_wfree(skb);
}

void unix_attach_fds(scm_cookie *scm, sk_buff *skb)
{
    // The list moves to the buffer; its descriptors are now in flight.
    scm_fp_list *fp = scm->fp;
    // Cleared so that scm_destroy does not free a list the buffer now owns.
    scm->fp = nullptr;
    for (int i = 0; i < fp->count; i++)
        unix_inflight(fp->user, fp->fp[i]);
    UNIXCB(skb)->fp = fp;
}

namespace {

// Must run before a buffer is queued or freed by a sender: it sets fp to null before installing
// the destructor that reads it. If the limit refuses the descriptors, the list stays with scm and
// the caller's scm_destroy frees it.
int prepare_scm(struct sock *sk, scm_cookie *scm, sk_buff *skb, bool with_fds)
{
    unix_skb_parms *cb = UNIXCB(skb);
    cb->creds = scm->creds;
    cb->fp = nullptr;
    cb->consumed = 0;
    skb->destructor = unix_destruct_scm;
    if (with_fds && scm->fp) {
        if (unix_too_many_inflight(scm->fp->user, current_nofile_limit(),
                                   capable(CAP_SYS_RESOURCE) || capable(CAP_SYS_ADMIN)))
            return -ETOOMANYREFS;
        unix_attach_fds(scm, skb);
    }
    return 0;
}

// Splits a size into head and pages. The charge goes to the sender, which sleeps here when its
// send buffer is full, unless noblock is set.
sk_buff *alloc_msg_skb(struct sock *sk, unsigned int size, bool noblock, int *err)
{
    unsigned int paged = unix_paged_part(size);
    return sock_alloc_send_pskb(sk, size - paged, paged, noblock, err);
}

// Sends one message whole or not at all. The buffer is filled before the receiver is locked,
// because copying may fault and the wait for room may repeat. The receiver is either the connected
// peer or the one named in msg, and it stays held until the end.
int unix_dgram_sendmsg(socket *sock, msghdr_k *msg, size_t len)
{
    struct sock *sk = sock->sk;
    unix_sock *u = unix_sk(sk);
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    scm_cookie scm;
    int err = scm_send(sock, msg, &scm);
    if (err < 0)
        return err;
    sockaddr_un *sunaddr = nullptr;
    int namelen = 0;
    struct sock *other = nullptr;
    sk_buff *skb = nullptr;
    bool noblock = msg->msg_flags & MSG_DONTWAIT;
    long timeo;
    if (msg->msg_namelen) {
        sunaddr = (sockaddr_un *)msg->msg_name;
        namelen = unix_validate_addr(sunaddr, msg->msg_namelen);
        if (namelen < 0) {
            err = namelen;
            goto out;
        }
    } else {
        other = unix_peer(sk);
        if (!other) {
            err = -ENOTCONN;
            goto out;
        }
        sock_hold(other);
    }
    // Credentials or descriptors should come with a sender's name, so an unnamed socket gets one
    // first.
    if ((sock_flag(sk, SOCK_PASSCRED) || scm.fp) && !u->addr) {
        err = unix_autobind(sk);
        if (err)
            goto out;
    }
    // The whole message must fit the send buffer with 32 bytes to spare: at 4480 the largest is
    // 4448. It cannot be split as stream data can.
    if (len > (size_t)(sk->sk_sndbuf - 32)) {
        err = -EMSGSIZE;
        goto out;
    }
    // Passing descriptors can create cycles faster than they are collected, so such senders wait
    // for a running collection.
    if (scm.fp)
        wait_for_unix_gc();
    skb = alloc_msg_skb(sk, (unsigned int)len, noblock, &err);
    if (!skb)
        goto out;
    err = prepare_scm(sk, &scm, skb, true);
    if (err)
        goto out_free;
    err = copy_into_skb(skb, &msg->msg_iter, (unsigned int)len);
    if (err)
        goto out_free;
    timeo = sock_sndtimeo(sk, noblock);
    // All checks are repeated after a sleep, since the lock was open and the receiver may have
    // died, shut down or connected elsewhere.
    for (;;) {
        if (!other) {
            other = unix_find_other(sk->sk_net, sunaddr, namelen, sk->sk_type, &err);
            if (!other)
                goto out_free;
        }
        lock_sock(other);
        if (sock_flag(other, SOCK_DEAD)) {
            release_sock(other);
            // A connected peer that went away: disconnect.
            lock_sock(sk);
            // Another thread may have connected this socket elsewhere meanwhile, and that new peer
            // must stay. If it is still the dead one, two references go: the peer pointer's here
            // and our own below.
            if (unix_peer(sk) == other) {
                u->peer = nullptr;
                release_sock(sk);
                sock_put(other);
                err = -ECONNREFUSED;
            } else {
                release_sock(sk);
                err = -ECONNREFUSED;
            }
            sock_put(other);
            other = nullptr;
            goto out_free;
        }
        if (other->sk_shutdown & RCV_SHUTDOWN) {
            release_sock(other);
            err = -EPIPE;
            goto out_free;
        }
        // A socket connected elsewhere takes nothing from us.
        if (unix_peer(other) && unix_peer(other) != sk && sk->sk_type == SOCK_DGRAM) {
            release_sock(other);
            err = -EPERM;
            goto out_free;
        }
        // A socket sending to itself is let through even when full: as it sleeps here it could not
        // empty its own queue. The break keeps the receiver locked.
        if (!unix_recvq_full(other) || other == sk)
            break;
        release_sock(other);
        if (!timeo) {
            err = -EAGAIN;
            goto out_free;
        }
        long r = sleep_until(&unix_sk(other)->peer_wait, timeo,
                             [&] { return !unix_recvq_full(other) || sock_flag(other, SOCK_DEAD); });
        if (r < 0) {
            err = sock_intr_errno(timeo);
            goto out_free;
        }
        if (r == 0) {
            err = -EAGAIN;
            goto out_free;
        }
        timeo = r;
    }
    // Still under the lock that covered the dead test, so the receiver cannot finish its release
    // between the test and the queueing.
    skb_queue_tail(&other->sk_receive_queue, skb);
    release_sock(other);
    other->sk_data_ready(other);
    sock_put(other);
    // The descriptors went with the buffer, so this frees just what is left in the cookie.
    scm_destroy(&scm);
    return (int)len;
out_free:
    kfree_skb(skb);
out:
    if (other)
        sock_put(other);
    scm_destroy(&scm);
    return err;
}

// Puts the name of the sender (the buffer's owner) into msg.
void copy_sender_name(msghdr_k *msg, sk_buff *skb)
{
    if (!msg->msg_name)
        return;
    unix_address *addr = skb->sk ? unix_sk(skb->sk)->addr : nullptr;
    sockaddr_un *out = (sockaddr_un *)msg->msg_name;
    if (addr) {
        memcpy(out, &addr->name, (size_t)addr->len);
        msg->msg_namelen = addr->len;
    } else {
        out->sun_family = AF_UNIX;
        msg->msg_namelen = (int)offsetof(sockaddr_un, sun_path);
    }
}

// Hands the sender's credentials, if asked for, and the descriptors to the receiver. A peek
// delivers duplicates and leaves the in-flight count alone, since the originals remain queued.
int deliver_scm(struct sock *sk, msghdr_k *msg, sk_buff *skb, bool peek)
{
    unix_skb_parms *cb = UNIXCB(skb);
    if (sock_flag(sk, SOCK_PASSCRED)) {
        ucred c = {cb->creds.pid, cb->creds.uid, cb->creds.gid};
        int err = put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof c, &c);
        if (err)
            return err;
    }
    if (!cb->fp)
        return 0;
    if (peek) {
        // The buffer keeps its descriptors; the receiver gets copies.
        scm_fp_list *dup = scm_fp_dup(cb->fp);
        if (!dup)
            return -ENOMEM;
        scm_detach_fds(msg, dup);
        scm_fp_destroy(dup);
        return 0;
    }
    scm_fp_list *fp = cb->fp;
    // Taken off the buffer first, otherwise its destructor would count the same descriptors down
    // again.
    cb->fp = nullptr;
    scm_detach_fds(msg, fp);
    // The loop still reads the files in the list, so it has to come before the list is destroyed.
    for (int i = 0; i < fp->count; i++)
        unix_notinflight(fp->user, fp->fp[i]);
    scm_fp_destroy(fp);
    return 0;
}

// Whether data came after `last` (the queue's tail when the reader found
// nothing) by the time the reader saw the receive side shut down. A peer
// queues its last data before it shuts down, and a reader that found the
// queue empty just before that must still read the data, not an end.
bool queue_grew_after_shutdown(struct sock *sk, sk_buff *last)
{
    // The shutdown flag was read without the lock. The fence keeps the look at the tail after that
    // reading, so data queued before the flag was set is seen.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    spin_lock(&sk->sk_receive_queue.lock);
    bool grew = skb_peek_tail(&sk->sk_receive_queue) != last;
    spin_unlock(&sk->sk_receive_queue.lock);
    return grew;
}

// Sleeps until the tail differs from last, an error is pending or the receive side is shut.
// Comparing the tail, not testing for emptiness, lets a peeking reader wait for new data behind
// what it has already seen. The time left goes back through timeo.
int wait_for_data(struct sock *sk, long *timeo, sk_buff *last)
{
    long r = sleep_until(sk_sleep(sk), *timeo, [&] {
        return skb_peek_tail(&sk->sk_receive_queue) != last || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN);
    });
    if (r < 0)
        return sock_intr_errno(*timeo);
    // Data that arrives just as the time runs out is still worth a reading, so only an unchanged
    // tail gives EAGAIN.
    if (r == 0 && skb_peek_tail(&sk->sk_receive_queue) == last)
        return -EAGAIN;
    *timeo = r;
    return 0;
}

// Takes one message per call and drops whatever does not fit. iolock is held from the choice of
// the buffer to the end of the copy, so a peeked buffer that is still queued cannot be freed by
// another reader.
int unix_dgram_recvmsg(socket *sock, msghdr_k *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    unix_sock *u = unix_sk(sk);
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    bool peek = flags & MSG_PEEK;
    sk_buff *skb;
    int err;
    mutex_lock(&u->iolock);
    for (;;) {
        spin_lock(&sk->sk_receive_queue.lock);
        skb = skb_peek(&sk->sk_receive_queue);
        if (skb && !peek)
            __skb_unlink(skb, &sk->sk_receive_queue);
        spin_unlock(&sk->sk_receive_queue.lock);
        if (skb)
            break;
        // Messages already queued come before a pending error and before the end reported after a
        // shutdown.
        err = sock_error(sk);
        if (err)
            goto out_unlock;
        if (sk->sk_shutdown & RCV_SHUTDOWN) {
            if (queue_grew_after_shutdown(sk, nullptr))
                continue;
            err = 0;
            goto out_unlock;
        }
        if (!timeo) {
            err = -EAGAIN;
            goto out_unlock;
        }
        // Released for the sleep so that other readers and a change of the peek offset are not
        // blocked.
        mutex_unlock(&u->iolock);
        err = wait_for_data(sk, &timeo, nullptr);
        if (err)
            return err;
        mutex_lock(&u->iolock);
    }
    // The buffer has left the queue, so a sender waiting for room may go on. A peek makes no room.
    if (!peek)
        wake_up_interruptible_sync(&u->peer_wait);
    {
        copy_sender_name(msg, skb);
        unsigned int skip = 0;
        // The offset is limited to the message, so a peek beyond the end yields nothing rather
        // than failing.
        if (peek && sk->sk_peek_off >= 0)
            skip = (unsigned int)sk->sk_peek_off < skb->len ? (unsigned int)sk->sk_peek_off : skb->len;
        unsigned int avail = skb->len - skip;
        unsigned int n = (unsigned int)size;
        if (n > avail)
            n = avail;
        else if (n < avail)
            msg->msg_flags |= MSG_TRUNC;
        err = copy_from_skb(skb, skip, &msg->msg_iter, n);
        if (!err) {
            if (peek && sk->sk_peek_off >= 0)
                sk->sk_peek_off += (int)n;
            else if (!peek && sk->sk_peek_off > 0)
                sk->sk_peek_off = sk->sk_peek_off > (int)skb->len ? sk->sk_peek_off - (int)skb->len : 0;
            err = deliver_scm(sk, msg, skb, peek);
            // With MSG_TRUNC the caller learns the full length: a 5-byte message read into 2 bytes
            // returns 5.
            if (!err)
                err = (flags & MSG_TRUNC) ? (int)avail : (int)n;
        }
    }
    if (!peek)
        kfree_skb(skb);
out_unlock:
    mutex_unlock(&u->iolock);
    return err;
}

// Cuts the data into buffers and queues them one by one. A failure after the first buffer returns
// the count so far, so the caller meets the error on its next call.
int unix_stream_sendmsg(socket *sock, msghdr_k *msg, size_t len)
{
    struct sock *sk = sock->sk;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    scm_cookie scm;
    int err = scm_send(sock, msg, &scm);
    if (err < 0)
        return err;
    size_t sent = 0;
    struct sock *other = nullptr;
    bool fds_sent = false;
    if (msg->msg_namelen) {
        err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
        goto out_err;
    }
    other = unix_peer(sk);
    if (!other) {
        err = -ENOTCONN;
        goto out_err;
    }
    if (sk->sk_shutdown & SEND_SHUTDOWN)
        goto pipe_err;
    if (scm.fp)
        wait_for_unix_gc();
    while (sent < len) {
        // With a large send buffer 100000 bytes go as 36608, 36608 and 26784. Chunks are kept
        // under half the send buffer, so a second one can be filled while the first waits to be
        // read.
        unsigned int size = unix_stream_chunk((unsigned int)(len - sent), sk->sk_sndbuf);
        sk_buff *skb = alloc_msg_skb(sk, size, msg->msg_flags & MSG_DONTWAIT, &err);
        if (!skb)
            goto out_err;
        // Descriptors go with the first buffer alone; credentials go with each one, since the
        // reader compares them.
        err = prepare_scm(sk, &scm, skb, !fds_sent);
        if (err) {
            kfree_skb(skb);
            goto out_err;
        }
        fds_sent = true;
        err = copy_into_skb(skb, &msg->msg_iter, size);
        if (err) {
            kfree_skb(skb);
            goto out_err;
        }
        // The dead and shutdown tests and the queueing share one hold of the lock, so nothing is
        // queued to a socket that has already emptied its queue.
        lock_sock(other);
        if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
            release_sock(other);
            kfree_skb(skb);
            goto pipe_err;
        }
        skb_queue_tail(&other->sk_receive_queue, skb);
        release_sock(other);
        other->sk_data_ready(other);
        sent += size;
    }
    scm_destroy(&scm);
    return (int)sent;
pipe_err:
    // If some bytes went out the call reports them, and the signal waits for a call that sends
    // nothing.
    if (!sent)
        sock_raise_sigpipe(msg->msg_flags);
    err = -EPIPE;
out_err:
    scm_destroy(&scm);
    return sent ? (int)sent : err;
}

// Gathers bytes across buffers until the request is full, or until the queue is empty and the
// low-water target is met. It also stops at a change of sender when credentials are wanted, and
// after a buffer with descriptors, so these stay beside their own bytes.
int unix_stream_recvmsg(socket *sock, msghdr_k *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    unix_sock *u = unix_sk(sk);
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (sk->sk_state == TCP_LISTEN)
        return -EINVAL;
    bool peek = flags & MSG_PEEK;
    int target = sock_rcvlowat(sk, flags & MSG_WAITALL, (int)size);
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    int copied = 0;
    int err = 0;
    // Distance from the first unread byte at which a peek begins. Without a set offset it starts
    // at 0, and in an ordinary read it stays there.
    unsigned int skip = (peek && sk->sk_peek_off >= 0) ? (unsigned int)sk->sk_peek_off : 0;
    bool have_creds = false;
    scm_creds creds = {};
    mutex_lock(&u->iolock);
    while ((size_t)copied < size) {
        // This lock covers the walk over the list alone. The buffer found stays valid afterwards
        // because iolock keeps the other readers out.
        spin_lock(&sk->sk_receive_queue.lock);
        sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        // Taken together with skb under the lock, so that data queued afterwards counts as new for
        // the wait below.
        sk_buff *last = skb_peek_tail(&sk->sk_receive_queue);
        // Skip what earlier peeks saw.
        while (skb && skip >= skb->len - UNIXCB(skb)->consumed) {
            skip -= skb->len - UNIXCB(skb)->consumed;
            skb = skb_peek_next(skb, &sk->sk_receive_queue);
        }
        spin_unlock(&sk->sk_receive_queue.lock);
        if (!skb) {
            // Enough has been read, so an empty queue ends the call without a wait, an error or an
            // end of file.
            if (copied >= target)
                break;
            err = sock_error(sk);
            if (err)
                break;
            if (sk->sk_shutdown & RCV_SHUTDOWN) {
                if (queue_grew_after_shutdown(sk, last))
                    continue;
                break;
            }
            if (!timeo) {
                err = -EAGAIN;
                break;
            }
            mutex_unlock(&u->iolock);
            err = wait_for_data(sk, &timeo, last);
            mutex_lock(&u->iolock);
            if (err)
                break;
            continue;
        }
        unix_skb_parms *cb = UNIXCB(skb);
        // Messages of different senders do not merge when credentials go along.
        if (have_creds) {
            if (sock_flag(sk, SOCK_PASSCRED) && memcmp(&creds, &cb->creds, sizeof creds))
                break;
        } else {
            creds = cb->creds;
            have_creds = true;
        }
        // consumed counts the bytes taken by earlier reads and skip those already peeked, so the
        // copy starts after both.
        unsigned int off = cb->consumed + skip;
        unsigned int chunk = skb->len - off;
        if (chunk > size - (size_t)copied)
            chunk = (unsigned int)(size - (size_t)copied);
        if (copy_from_skb(skb, off, &msg->msg_iter, chunk)) {
            // An error is reported only when nothing was copied; otherwise the count wins.
            if (!copied)
                err = -EFAULT;
            break;
        }
        copied += (int)chunk;
        bool had_fds = skb_fd_count(skb) != 0;
        if (copied == (int)chunk || had_fds) {
            // Credentials once, with the first buffer; descriptors with theirs.
        }
        if (!peek) {
            // A partly read buffer stays at the head of the queue with this mark, and is unlinked
            // below once all its bytes are gone.
            cb->consumed += chunk;
            if (sk->sk_peek_off > 0)
                sk->sk_peek_off = sk->sk_peek_off > (int)chunk ? sk->sk_peek_off - (int)chunk : 0;
            if (had_fds) {
                err = deliver_scm(sk, msg, skb, false);
                if (err)
                    break;
            }
            if (cb->consumed == skb->len) {
                skb_unlink(skb, &sk->sk_receive_queue);
                kfree_skb(skb);
            }
            if (had_fds)
                break;
        } else {
            if (sk->sk_peek_off >= 0)
                sk->sk_peek_off += (int)chunk;
            // The buffer remains queued, so the next round starts at the head again and must step
            // over what was just copied.
            skip += chunk;
            if (had_fds) {
                err = deliver_scm(sk, msg, skb, true);
                break;
            }
        }
    }
    if (have_creds && sock_flag(sk, SOCK_PASSCRED) && copied) {
        ucred c = {creds.pid, creds.uid, creds.gid};
        put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof c, &c);
    }
    mutex_unlock(&u->iolock);
    return copied ? copied : err;
}

// Adds the rules of a connection to the datagram send: it must be connected, and a vanished peer
// means EPIPE with a signal.
int unix_seqpacket_sendmsg(socket *sock, msghdr_k *msg, size_t len)
{
    struct sock *sk = sock->sk;
    if (sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    if (sk->sk_shutdown & SEND_SHUTDOWN || !unix_peer(sk) || sock_flag(unix_peer(sk), SOCK_DEAD)) {
        sock_raise_sigpipe(msg->msg_flags);
        return -EPIPE;
    }
    // A given address is ignored; with length 0 the datagram code sends to the connected peer.
    msg->msg_namelen = 0;
    int r = unix_dgram_sendmsg(sock, msg, len);
    // The peer may die after the test above. The datagram code reports that as ECONNREFUSED, which
    // is turned into the error of a broken connection.
    if (r == -ECONNREFUSED) {
        sock_raise_sigpipe(msg->msg_flags);
        r = -EPIPE;
    }
    return r;
}

// A listener's queue holds connections and not messages, so the state test must come before the
// datagram code looks at the queue.
int unix_seqpacket_recvmsg(socket *sock, msghdr_k *msg, size_t size, int flags)
{
    if (sock->sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    return unix_dgram_recvmsg(sock, msg, size, flags);
}

// Takes iolock so that the offset does not change in the middle of a receive, which reads and
// advances it. A signal ends the wait with EINTR.
int unix_set_peek_off(struct sock *sk, int val)
{
    unix_sock *u = unix_sk(sk);
    if (mutex_lock_interruptible(&u->iolock))
        return -EINTR;
    sk->sk_peek_off = val;
    mutex_unlock(&u->iolock);
    return 0;
}

// Walks under the queue lock, so buffers cannot be freed during the count. Descriptors already
// delivered are no longer counted, as delivery clears fp.
unsigned int queued_fds(struct sock *sk)
{
    unsigned int n = 0;
    spin_lock(&sk->sk_receive_queue.lock);
    sk_buff *skb;
    skb_queue_walk(&sk->sk_receive_queue, skb)
        n += skb_fd_count(skb);
    spin_unlock(&sk->sk_receive_queue.lock);
    return n;
}

void unix_show_fdinfo(seq_file *m, socket *sock)
{
    if (sock->sk)
        seq_printf(m, "scm_fds: %u\n", queued_fds(sock->sk));
}

const socket_proto_ops_table unix_stream_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = nullptr,
    .gettstamp = nullptr,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = nullptr,
    .getsockopt = nullptr,
    .show_fdinfo = unix_show_fdinfo,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
    .mmap = nullptr,
    .sendpage = nullptr,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
};

// Has no accept, as datagrams make no connections; unix_listen refuses this type by itself.
const socket_proto_ops_table unix_dgram_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .accept = nullptr,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = nullptr,
    .gettstamp = nullptr,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = nullptr,
    .getsockopt = nullptr,
    .show_fdinfo = unix_show_fdinfo,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
    .mmap = nullptr,
    .sendpage = nullptr,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
};

// A mix of the two above: connections are made as for streams, while messages go through the
// datagram code and keep their boundaries.
const socket_proto_ops_table unix_seqpacket_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = nullptr,
    .gettstamp = nullptr,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = nullptr,
    .getsockopt = nullptr,
    .show_fdinfo = unix_show_fdinfo,
    .sendmsg = unix_seqpacket_sendmsg,
    .recvmsg = unix_seqpacket_recvmsg,
    .mmap = nullptr,
    .sendpage = nullptr,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
};

// Chooses the operations by type and makes the record. The protocol may be 0 or the family's own
// number.
int unix_create(net *n, socket *sock, int protocol, int kern)
{
    if (protocol && protocol != AF_UNIX)
        return -EPROTONOSUPPORT;
    sock->state = SS_UNCONNECTED;
    switch (sock->type) {
    case SOCK_STREAM:
        sock->ops = &unix_stream_ops;
        break;
    case SOCK_RAW:
        // A raw socket is treated as a datagram one, and the type is rewritten so that later tests
        // of sock->type agree.
        sock->type = SOCK_DGRAM;
        [[fallthrough]];
    case SOCK_DGRAM:
        sock->ops = &unix_dgram_ops;
        break;
    case SOCK_SEQPACKET:
        sock->ops = &unix_seqpacket_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    return unix_create1(n, sock, sock->type) ? 0 : -ENOMEM;
}

const proto_family_record unix_family_ops = {AF_UNIX, unix_create, nullptr};

// ---- /proc/net/unix ----

struct seq_pos {
    unsigned int bucket;
    unsigned int index;
};

// The pos-th socket of the name space the reader opened the file in.
struct sock *sock_at(seq_file *m, loff_t_k pos)
{
    net *want = seq_file_net(m);
    loff_t_k i = 0;
    for (unsigned int b = 0; b <= UNIX_HASH_SIZE; b++) {
        unix_sock *u;
        list_for_each_entry(u, &unix_socket_table[b], hash_link)
        {
            // A socket without a name space counts as one of the initial name space. The position
            // advances just for matching sockets.
            if ((u->sk.sk_net ? u->sk.sk_net : &init_net) == want && i++ == pos)
                return &u->sk;
        }
    }
    return nullptr;
}

// Position 0 is the heading and position n the socket numbered n - 1. The lock is taken even when
// nothing is found, because unix_seq_stop releases it in each case.
void *unix_seq_start(seq_file *m, loff_t_k *pos)
{
    table_init();
    spin_lock(&unix_table_lock);
    if (*pos == 0)
        return SEQ_START_TOKEN;
    return sock_at(m, *pos - 1);
}

// After the heading the position becomes 1, which gives the first socket. Null ends the listing.
void *unix_seq_next(seq_file *m, void *v, loff_t_k *pos)
{
    ++*pos;
    return sock_at(m, *pos - 1);
}

void unix_seq_stop(seq_file *m, void *v) { spin_unlock(&unix_table_lock); }

int unix_seq_show(seq_file *m, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(m, "Num       RefCount Protocol Flags    Type St Inode Path\n");
        return 0;
    }
    struct sock *s = (struct sock *)v;
    unix_sock *u = unix_sk(s);
    // A record without a socket is a connection waiting for accept, shown as connecting, or one on
    // its way out, shown as disconnecting. Such a record has no inode either, so 0 is printed
    // below.
    int state = s->sk_socket ? (s->sk_state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED)
                             : (s->sk_state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING);
    unsigned long ino = s->sk_socket ? SOCK_INODE(s->sk_socket)->i_ino : 0;
    unix_show_line(m, s, __atomic_load_n(&s->sk_refcnt, __ATOMIC_RELAXED),
                   s->sk_state == TCP_LISTEN ? SO_ACCEPTCON_FLAG : 0, s->sk_type, state, ino, u->addr);
    return 0;
}

const seq_operations unix_seq_ops = {
    .start = unix_seq_start,
    .stop = unix_seq_stop,
    .next = unix_seq_next,
    .show = unix_seq_show,
};

} // namespace

// The table must be ready before the family is registered, for sockets can be created from then
// on. If registration fails, the listing is not created.
int af_unix_init()
{
    table_init();
    int err = sock_register(&unix_family_ops);
    if (err)
        return err;
    proc_create_seq("net/unix", 0444, nullptr, &unix_seq_ops);
    return 0;
}

namespace {
int af_unix_initcall() { return af_unix_init(); }
} // namespace
fs_initcall(af_unix_initcall);
