// Packet sockets (family 17): taps on one or all devices with or without
// the link header, complete frames out, the options of level 263 with the
// receive packet-type mask, statistics read and reset, fanout groups, ring
// set-up and /proc/net/packet. Opening one needs CAP_NET_RAW: a packet
// socket sees and forges every frame of its name space.
#include <kavro/byteorder.h>
#include <kavro/poll.h>
#include <kavro/rcupdate.h>
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/initcall.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/softirq.h>
#include <kavro/mutex.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/random.h>
#include <kavro/scm.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/ioctls.h>
#include <uapi/kavro/socket.h>

#include "internal.h"

#include <string.h>

// Implements packet sockets on top of the device core's packet hooks. A socket's hook puts
// received frames either on the receive queue for recvmsg or straight into a mapped ring; a fanout
// group replaces its members' hooks with one of its own and picks a member per frame. Sending
// builds a buffer from the caller's message or from marked slots of the transmit ring and hands it
// to the device. bind_lock guards the hook state, pg_vec_lock the set-up of rings, and the receive
// queue's lock the receive ring's position and the counters. A ring may change only while the
// socket's hook is unregistered and nothing is mapped.
#define ETH_P_ALL 0x0003
// Bounds the member array of a group; fanout_add refuses the next socket with -ENOSPC once
// num_members reaches it.
#define PACKET_FANOUT_MAX 256
#define ARPHRD_ETHER 1

// Guards packet_sklist. The /proc reader holds it from start to stop, so a socket being shown
// cannot leave the list, and packet_release waits for the reader before it goes on to free
// anything.
static DEFINE_MUTEX(packet_sklist_lock);
static LIST_HEAD(packet_sklist);
// Serialises joining and leaving groups, the walk of fanout_list and the search for a free group
// id. It is taken outside bind_lock and a group's own lock, so neither of those may be held when
// taking it.
static DEFINE_MUTEX(fanout_mutex);
static LIST_HEAD(fanout_list);

// Falls back to the initial name space for a socket whose sk_net is null, so callers can compare
// and look up without a null check.
static net *sock_net(const struct sock *sk) { return sk->sk_net ? sk->sk_net : &init_net; }

// The receive queue's lock from process context: the receive path takes
// it in the softirq.
static void queue_lock_bh(spinlock_t *l)
{
    // Softirqs go off before the lock is taken. In the other order a receive softirq on this
    // processor could interrupt the holder and spin forever on the lock it already holds.
    local_bh_disable();
    spin_lock(l);
}
static void queue_unlock_bh(spinlock_t *l)
{
    // The reverse order of taking it: the lock must be free before pending softirqs may run again
    // on this processor.
    spin_unlock(l);
    local_bh_enable();
}

// ---------------------------------------------------------------------------
// Binding to the device core.

static int packet_rcv(sk_buff *skb, net_device *dev, packet_type_record *pt, net_device *orig_dev);

// Puts the socket's hook into the device core. The caller holds bind_lock and has filled in the
// hook's type, device and function, because frames can arrive as soon as dev_add_pack has it.
// Calling it twice is harmless: running makes the second call return.
static void register_prot_hook(packet_sock *po)
{
    if (po->running)
        return;
    if (po->fanout)
        return; // the group's hook receives for it
    // The hook carries its own copy of the flag, which is refreshed here because the option may
    // have been set while no hook was registered.
    po->prot_hook.ignore_outgoing = po->ignore_outgoing;
    dev_add_pack(&po->prot_hook);
    // A registered hook points back to the socket through af_packet_priv, so it keeps a reference
    // of its own; unregister_prot_hook drops it.
    sock_hold(&po->sk);
    po->running = true;
}

// Undoes register_prot_hook, with bind_lock held on entry and on return. With sync the lock is
// dropped around dev_remove_pack, so state read under the lock before the call may be stale after
// it. Without sync the caller must itself wait for receivers, as packet_release and
// packet_set_ring do with synchronize_rcu.
static void unregister_prot_hook(packet_sock *po, bool sync)
{
    if (!po->running)
        return;
    // Cleared before the lock may be dropped below, so that a second caller getting in meanwhile
    // sees the hook as gone and does not remove it twice.
    po->running = false;
    // A group member's own hook left the device core in fanout_add, so there is nothing to remove
    // here, only the reference to drop.
    if (!po->fanout) {
        if (sync) {
            spin_unlock(&po->bind_lock);
            dev_remove_pack(&po->prot_hook);
            spin_lock(&po->bind_lock);
        } else {
            __dev_remove_pack(&po->prot_hook);
        }
    }
    // A bare decrement that frees nothing even at zero. The caller must therefore hold another
    // reference, which in packet_release is the one given up by the closing sock_put.
    __atomic_sub_fetch(&po->sk.sk_refcnt, 1, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// Fanout groups.

struct packet_fanout {
    // Together with id this names the group: the same id in two name spaces gives two separate
    // groups.
    struct net *net;
    // The number of valid entries at the front of arr. The receive path reads it without the lock,
    // so fanout_add raises it only after the new entry is in place.
    unsigned int num_members;
    u16 id;
    u8 type;
    // The high byte of the option's type and flags word, which is why tests shift the
    // PACKET_FANOUT_FLAG constants right by 8 first.
    u8 flags;
    // Running counter of the round-robin mode; it is only ever used modulo the member count.
    unsigned int rr_cur;
    list_head list;
    spinlock_t lock;
    // Counts the sockets whose fanout field points here; fanout_release frees the group when it
    // drops to zero.
    int sk_ref;
    // The one hook that receives for the whole group. Its type and device are copied from the
    // first member, and later members must match them.
    packet_type_record prot_hook;
    // Members are packed without gaps, so an index below num_members is always an entry to deliver
    // to. The order changes when a member leaves.
    struct sock *arr[PACKET_FANOUT_MAX];
};

static int packet_rcv_fanout(sk_buff *skb, net_device *dev, packet_type_record *pt, net_device *orig_dev);

// Compares the bytes already charged to the socket with its receive limit. The size of the frame
// itself does not enter into it, and neither does the state of a receive ring.
static bool packet_rcv_has_room(packet_sock *po, sk_buff *skb)
{
    return __atomic_load_n(&po->sk.sk_rmem_alloc, __ATOMIC_RELAXED) < po->sk.sk_rcvbuf;
}

// Returns the index of the member that gets the frame, below num. The caller makes sure that num
// is not zero, since several modes divide by it.
static unsigned int fanout_demux(packet_fanout *f, sk_buff *skb, unsigned int num)
{
    switch (f->type) {
    case PACKET_FANOUT_LB:
        // The atomic add gives receivers on different processors different turns. With three
        // members the counter values 4, 5 and 6 pick members 1, 2 and 0.
        return __atomic_fetch_add(&f->rr_cur, 1, __ATOMIC_RELAXED) % num;
    case PACKET_FANOUT_CPU:
        return smp_processor_id() % num;
    case PACKET_FANOUT_RND:
        return get_random_u32() % num;
    case PACKET_FANOUT_QM:
        return skb->queue_mapping % num;
    case PACKET_FANOUT_ROLLOVER: {
        // The first member with room.
        for (unsigned int i = 0; i < num; i++)
            if (packet_rcv_has_room(pkt_sk(f->arr[i]), skb))
                return i;
        // With every member full the first one is chosen anyway, and its receive function then
        // drops and counts the frame.
        return 0;
    }
    case PACKET_FANOUT_HASH:
    default: {
        // A hash of zero means the buffer brought none. One is then computed from at most the
        // first 64 bytes of the linear part, so equal leading bytes lead to the same member.
        u32 h = skb->hash;
        if (!h) {
            u32 x = 2166136261u;
            for (unsigned int i = 0; i < skb_headlen(skb) && i < 64; i++)
                x = (x ^ skb->data[i]) * 16777619u;
            h = x ? x : 1;
        }
        // Scales the 32-bit hash to the range 0 to num - 1 without a division. A hash of
        // 0x80000000 with four members gives 2, and the largest hash gives 3.
        return (unsigned int)(((u64)h * num) >> 32);
    }
    }
}

// Chooses one member and passes the frame on to that member's receive function. The buffer is used
// up on each path, either freed here or handed over.
static int packet_rcv_fanout(sk_buff *skb, net_device *dev, packet_type_record *pt, net_device *orig_dev)
{
    packet_fanout *f = (packet_fanout *)pt->af_packet_priv;
    // Pairs with the release store in fanout_add: whoever sees the larger count also sees the
    // entry behind it. The value is read once, so the modulo steps below keep using the same
    // count.
    unsigned int num = __atomic_load_n(&f->num_members, __ATOMIC_ACQUIRE);
    // The group's hook is registered before its first member is entered, so a frame can arrive
    // while the count is still zero; it is dropped here rather than divided by zero.
    if (f->net != dev_net(dev) || !num) {
        kfree_skb(skb);
        return 0;
    }
    unsigned int idx = fanout_demux(f, skb, num);
    packet_sock *po = pkt_sk(f->arr[idx]);
    if ((f->flags & (PACKET_FANOUT_FLAG_ROLLOVER >> 8)) && f->type != PACKET_FANOUT_ROLLOVER &&
        !packet_rcv_has_room(po, skb)) {
        // Counts the times the chosen member was full, on that member and before another one is
        // tried.
        po->rollover_all++;
        // The search starts at the chosen member and wraps round: from index 2 of four it tries 2,
        // 3, 0 and 1. If none has room, po stays the member first chosen.
        for (unsigned int i = 0; i < num; i++) {
            packet_sock *o = pkt_sk(f->arr[(idx + i) % num]);
            if (packet_rcv_has_room(o, skb)) {
                po = o;
                break;
            }
        }
        if (!packet_rcv_has_room(po, skb))
            po->rollover_failed++;
    }
    // The call goes through the member's own hook record although that hook is not registered. A
    // member with a receive ring thus gets tpacket_rcv and one without gets packet_rcv, and either
    // finds its socket in af_packet_priv.
    return po->prot_hook.func(skb, dev, &po->prot_hook, orig_dev);
}

// Joins the socket to the group with this id in its name space, creating the group if there is
// none. Only a running socket that is not yet in a group may join; afterwards packet_do_bind
// refuses to rebind it, so its type and device keep matching the group's.
static int fanout_add(struct sock *sk, u16 id, u16 type_flags)
{
    packet_sock *po = pkt_sk(sk);
    // The low byte is the mode and the high byte the flags: a type_flags of 0x1001 gives type 1
    // and flags 0x10.
    u8 type = type_flags & 0xff;
    u8 flags = type_flags >> 8;
    // Rolling over is already what this mode does, so asking for it again as a fallback flag is
    // refused.
    if (type == PACKET_FANOUT_ROLLOVER && (flags & (PACKET_FANOUT_FLAG_ROLLOVER >> 8)))
        return -EINVAL;
    switch (type) {
    case PACKET_FANOUT_HASH:
    case PACKET_FANOUT_LB:
    case PACKET_FANOUT_CPU:
    case PACKET_FANOUT_ROLLOVER:
    case PACKET_FANOUT_RND:
    case PACKET_FANOUT_QM:
        break;
    default:
        // Program modes need option 22's program: socket filters are not
        // built, so no program can be given.
        return -EINVAL;
    }
    mutex_lock(&fanout_mutex);
    int err = -EALREADY;
    // Checked under fanout_mutex, so two concurrent joins of one socket cannot both pass.
    if (po->fanout)
        goto out;
    err = -EINVAL;
    // A socket with protocol 0, or bound to a device that was down, has no hook that the group
    // could take over.
    if (!po->running)
        goto out;
    if (flags & (PACKET_FANOUT_FLAG_UNIQUEID >> 8)) {
        // A group id of its own: the first one not in use.
        static u16 next_id = 1;
        bool busy;
        do {
            // The id the caller passed is replaced. The search looks only at groups of this name
            // space; the caller can read the id it got back through getsockopt of PACKET_FANOUT.
            id = next_id++;
            busy = false;
            packet_fanout *g;
            list_for_each_entry(g, &fanout_list, list)
                if (g->id == id && g->net == sock_net(sk))
                    busy = true;
        } while (busy);
    }
    {
        packet_fanout *match = nullptr, *g;
        list_for_each_entry(g, &fanout_list, list) {
            if (g->id == id && g->net == sock_net(sk)) {
                match = g;
                break;
            }
        }
        // Flags belong to the group, not to a member, so a joiner must give exactly the flags the
        // group was created with.
        if (match && match->flags != flags) {
            err = -EINVAL;
            goto out;
        }
        if (!match) {
            // Zeroed memory gives a new group no members and no references; both counts rise below
            // when this socket is entered.
            match = (packet_fanout *)kzalloc(sizeof(*match), GFP_KERNEL);
            err = -ENOMEM;
            if (!match)
                goto out;
            match->net = sock_net(sk);
            match->id = id;
            match->type = type;
            match->flags = flags;
            spin_lock_init(&match->lock);
            INIT_LIST_HEAD(&match->list);
            match->prot_hook.type = po->prot_hook.type;
            match->prot_hook.dev = po->prot_hook.dev;
            match->prot_hook.func = packet_rcv_fanout;
            // Lets packet_rcv_fanout find the group from the hook record it is called with.
            match->prot_hook.af_packet_priv = match;
            match->prot_hook.af_packet_net = match->net;
            match->prot_hook.ignore_outgoing = (flags & (PACKET_FANOUT_FLAG_IGNORE_OUTGOING >> 8)) != 0;
            list_add(&match->list, &fanout_list);
            // From here frames can reach the group, so its fields have to be filled in before this
            // call.
            dev_add_pack(&match->prot_hook);
        }
        err = -EINVAL;
        // Applies to an existing group; a new one was just filled from this socket and so passes.
        // All members must want the same protocol on the same device, since one hook serves them
        // all.
        if (match->type != type || match->prot_hook.type != po->prot_hook.type ||
            match->prot_hook.dev != po->prot_hook.dev)
            goto out;
        err = -ENOSPC;
        if (match->num_members >= PACKET_FANOUT_MAX)
            goto out;
        // Leave the socket's own hook: the group's delivers for it.
        spin_lock(&po->bind_lock);
        // The hook is taken out directly rather than through unregister_prot_hook, so running
        // stays true and the hook's reference stays held. Both are settled later by
        // unregister_prot_hook, which sees fanout set and leaves the device core alone.
        __dev_remove_pack(&po->prot_hook);
        spin_lock(&match->lock);
        // The entry is written first and the count published second with release order. Turned
        // round, a receiver could pick an index whose slot is still empty.
        match->arr[match->num_members] = sk;
        __atomic_store_n(&match->num_members, match->num_members + 1, __ATOMIC_RELEASE);
        match->sk_ref++;
        spin_unlock(&match->lock);
        // Set under bind_lock, the lock under which the register and unregister functions read it.
        po->fanout = match;
        spin_unlock(&po->bind_lock);
        err = 0;
    }
out:
    mutex_unlock(&fanout_mutex);
    return err;
}

// Takes the socket out of its group; the last member frees the group.
static void fanout_release(struct sock *sk)
{
    packet_sock *po = pkt_sk(sk);
    mutex_lock(&fanout_mutex);
    // A socket in no group has null here and the function does nothing, so packet_release can call
    // it for any socket.
    packet_fanout *f = po->fanout;
    if (f) {
        spin_lock(&f->lock);
        for (unsigned int i = 0; i < f->num_members; i++) {
            if (f->arr[i] == sk) {
                // The last member moves into the gap, which keeps the array packed: removing A
                // from A, B, C leaves C, B. If the leaver is the last one it is copied onto itself
                // and cut off by the smaller count.
                f->arr[i] = f->arr[f->num_members - 1];
                f->num_members--;
                break;
            }
        }
        spin_unlock(&f->lock);
        po->fanout = nullptr;
        if (--f->sk_ref == 0) {
            list_del(&f->list);
            // The hook has to leave the device core before the group is freed, because the hook
            // record is part of the group's memory.
            dev_remove_pack(&f->prot_hook);
            kfree(f);
        }
    }
    mutex_unlock(&fanout_mutex);
}

// ---------------------------------------------------------------------------
// Receive.

static int packet_rcv(sk_buff *skb, net_device *dev, packet_type_record *pt, net_device *orig_dev)
{
    // Receive function of a socket without a receive ring: it filters the frame, adjusts where its
    // data starts, notes the sender's address in the buffer and queues the buffer. It owns the
    // buffer it is given, so each way out queues it or frees it.
    struct sock *sk = (struct sock *)pt->af_packet_priv;
    packet_sock *po = pkt_sk(sk);
    // Frames turned away by the mask, the name space or the outgoing test are not drops in the
    // statistics; only lack of room or of memory counts as one.
    if (!packet_type_wanted(__atomic_load_n(&po->recv_type_mask, __ATOMIC_RELAXED), skb->pkt_type))
        goto drop;
    if (dev_net(dev) != sock_net(sk))
        goto drop;
    if (skb->pkt_type == PACKET_OUTGOING && po->ignore_outgoing)
        goto drop;

    // Tested before cloning, so a full socket costs no allocation. Only what is already charged
    // counts, so the last accepted frame may carry the total past the limit.
    if (__atomic_load_n(&sk->sk_rmem_alloc, __ATOMIC_RELAXED) >= sk->sk_rcvbuf)
        goto drop_n_acct;

    // Other receivers may hold the same buffer. The steps below move its data pointer, write its
    // control block and link it into a queue, so they need a buffer of their own.
    if (skb_shared(skb)) {
        sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb)
            goto drop_n_acct;
        consume_skb(skb);
        skb = nskb;
    }
    skb->dev = dev;
    if (dev_has_header(dev)) {
        // Raw sockets see the link header, datagram sockets start at the
        // network header.
        if (sk->sk_type != SOCK_DGRAM) {
            // Moves the start back to the link header if that has been stripped. With a 14-byte
            // header in front of the data, the buffer's length grows by 14.
            if (skb_mac_header_was_set(skb) && skb_mac_header(skb) < skb->data)
                skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
        } else if (skb->network_header != SKB_OFFSET_UNSET && skb_network_header(skb) > skb->data) {
            // A datagram socket gets the opposite step when the data still starts at the link
            // header, which is then cut off the front.
            skb_pull(skb, (unsigned int)(skb_network_header(skb) - skb->data));
        }
    }
    {
        packet_skb_cb *cb = PACKET_SKB_CB(skb);
        // Taken after the start was moved, so the original length reported later includes the link
        // header for raw sockets and leaves it out for datagram ones.
        unsigned int len = skb->len;
        memset(cb, 0, sizeof(*cb));
        cb->sa_ll.sll_family = AF_PACKET;
        cb->sa_ll.sll_hatype = dev->type;
        cb->sa_ll.sll_pkttype = skb->pkt_type;
        cb->sa_ll.sll_protocol = skb->protocol;
        // With the origdev option the address names the device the frame first came in on, where
        // one is given, instead of the device that delivers it.
        cb->sa_ll.sll_ifindex = po->origdev && orig_dev ? orig_dev->ifindex : dev->ifindex;
        if (dev->header_ops && dev->header_ops->parse && skb_mac_header_was_set(skb))
            cb->sa_ll.sll_halen = (unsigned char)dev->header_ops->parse(skb, cb->sa_ll.sll_addr);
        cb->origlen = len;
    }
    // The charge to a previous owner must end before the buffer is charged to this socket's
    // receive memory, which is the amount the room test above reads.
    skb_orphan(skb);
    // A queued buffer holds no reference on the device, so the pointer is cleared; the reader
    // relies on the index saved in the control block.
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);
    // The packet count changes under the same lock as the queue, which is also the lock under
    // which getsockopt reads and resets it.
    spin_lock(&sk->sk_receive_queue.lock);
    po->stats_packets++;
    __skb_queue_tail(&sk->sk_receive_queue, skb);
    spin_unlock(&sk->sk_receive_queue.lock);
    sk->sk_data_ready(sk);
    return 0;

drop_n_acct:
    // This path does not hold the queue lock, so its drops have an atomic counter of their own,
    // which PACKET_STATISTICS adds to stats_drops.
    __atomic_add_fetch(&po->drops_atomic, 1, __ATOMIC_RELAXED);
drop:
    kfree_skb(skb);
    return 0;
}

// Waits for a frame, then copies out its data, its address and, if asked for, the auxiliary
// record. It returns the bytes copied, or a negative error.
static int packet_recvmsg(socket *sock, msghdr_k *msg, size_t len, int flags)
{
    struct sock *sk = sock->sk;
    packet_sock *po = pkt_sk(sk);
    if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_ERRQUEUE))
        return -EINVAL;
    if (flags & MSG_ERRQUEUE)
        return -EAGAIN;
    // Zero with MSG_DONTWAIT, which makes the loop below return -EAGAIN at the first empty look.
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    sk_buff *skb;
    for (;;) {
        spin_lock(&sk->sk_receive_queue.lock);
        skb = skb_peek(&sk->sk_receive_queue);
        if (skb && !(flags & MSG_PEEK))
            __skb_unlink(skb, &sk->sk_receive_queue);
        spin_unlock(&sk->sk_receive_queue.lock);
        if (skb)
            break;
        // Looked at only when the queue is empty, so frames already queued are delivered before a
        // pending error is reported.
        int err = sock_error(sk);
        if (err)
            return err;
        if (!timeo)
            return -EAGAIN;
        long r = wait_event_interruptible_timeout(*sk_sleep(sk), !skb_queue_empty(&sk->sk_receive_queue) || sk->sk_err,
                                                  timeo);
        if (r < 0)
            return sock_intr_errno(timeo);
        // The wait can run out just as a frame arrives; -EAGAIN is returned only if the queue is
        // still empty.
        if (r == 0 && skb_queue_empty(&sk->sk_receive_queue))
            return -EAGAIN;
        // Another reader may take the frame first, so the next round waits only for the time that
        // is left and not for the full timeout again.
        timeo = r;
    }
    packet_skb_cb *cb = PACKET_SKB_CB(skb);
    unsigned int copied = skb->len;
    // The rest of a longer frame is not kept for the next call: each call delivers one frame, and
    // MSG_TRUNC tells the caller that it was cut.
    if (copied > len) {
        copied = (unsigned int)len;
        msg->msg_flags |= MSG_TRUNC;
    }
    int err = 0;
    if (copied) {
        // The data takes a detour through a linear buffer, since skb_copy_bits gathers a frame
        // that may lie in several pieces. A zero-length read skips this step and still reports the
        // address.
        u8 *tmp = (u8 *)kmalloc(copied, GFP_KERNEL);
        if (!tmp) {
            err = -ENOMEM;
        } else {
            if (skb_copy_bits(skb, 0, tmp, (int)copied) < 0 || copy_to_iter(tmp, copied, &msg->msg_iter) != copied)
                err = -EFAULT;
            kfree(tmp);
        }
    }
    if (!err && msg->msg_name) {
        if (sock->type == SOCK_PACKET) {
            sockaddr_pkt *spkt = (sockaddr_pkt *)msg->msg_name;
            memset(spkt, 0, sizeof(*spkt));
            spkt->spkt_family = AF_PACKET;
            spkt->spkt_protocol = cb->sa_ll.sll_protocol;
            // The old address form carries a device name, not an index. The device may have gone
            // since the frame was queued; the name then stays all zero.
            net_device *dev = dev_get_by_index(sock_net(sk), cb->sa_ll.sll_ifindex);
            if (dev) {
                size_t n = strnlen(dev->name, sizeof(spkt->spkt_device) - 1);
                memcpy(spkt->spkt_device, dev->name, n);
                dev_put(dev);
            }
            msg->msg_namelen = sizeof(sockaddr_pkt);
        } else {
            int l = (int)offsetof(sockaddr_ll, sll_addr) + cb->sa_ll.sll_halen;
            if (l < (int)sizeof(sockaddr_ll))
                l = (int)sizeof(sockaddr_ll);
            memcpy(msg->msg_name, &cb->sa_ll, sizeof(sockaddr_ll));
            // The reported length covers at least 8 address bytes. For a 6-byte Ethernet address
            // 12 + 6 gives 18, which is raised to 20, the size of the whole structure.
            msg->msg_namelen = (int)offsetof(sockaddr_ll, sll_addr) + cb->sa_ll.sll_halen;
            if (msg->msg_namelen < (int)offsetof(sockaddr_ll, sll_addr) + 8)
                msg->msg_namelen = (int)offsetof(sockaddr_ll, sll_addr) + 8;
        }
    }
    if (!err && po->auxdata) {
        tpacket_auxdata aux{};
        aux.tp_status = TP_STATUS_USER;
        aux.tp_len = cb->origlen;
        // This is the length of the queued frame and not the number of bytes that fitted into the
        // caller's buffer.
        aux.tp_snaplen = skb->len;
        aux.tp_mac = 0;
        // The offset of the network header from the start of the data: 14 for a raw socket on
        // Ethernet and 0 for a datagram one. It is also 0 if the header is not known or lies
        // before the data.
        aux.tp_net = skb->network_header != SKB_OFFSET_UNSET && skb_network_header(skb) >= skb->data
                         ? (u16)(skb_network_header(skb) - skb->data)
                         : 0;
        // The tag travels beside the frame data, so this record is where the reader finds it. The
        // two status bits tell a filled tag from fields left at zero.
        if (skb->vlan_tci) {
            aux.tp_vlan_tci = skb->vlan_tci;
            aux.tp_vlan_tpid = be16_to_cpu(skb->vlan_proto);
            aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
        }
        put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
    }
    // With MSG_TRUNC among the call's flags the full length is returned: a 1514-byte frame read
    // into 100 bytes gives 1514, otherwise 100.
    if (!err)
        err = (flags & MSG_TRUNC) ? (int)skb->len : (int)copied;
    // A frame taken off the queue is freed even if copying it out failed, so after -EFAULT the
    // next call sees the next frame.
    if (!(flags & MSG_PEEK))
        kfree_skb(skb);
    return err;
}

// ---------------------------------------------------------------------------
// Transmit.

static int packet_snd(socket *sock, msghdr_k *msg, size_t len)
{
    // Sends one frame from the caller's message. The device and protocol come from the address if
    // one is given and otherwise from the binding; a socket bound to no device has index 0 there
    // and needs an address.
    struct sock *sk = sock->sk;
    packet_sock *po = pkt_sk(sk);
    int ifindex;
    u16 proto;
    const u8 *addr = nullptr;
    if (!msg->msg_name) {
        ifindex = po->ifindex;
        proto = po->num;
    } else if (sock->type == SOCK_PACKET) {
        return -EOPNOTSUPP; // the historic kind sends by device name below
    } else {
        sockaddr_ll *saddr = (sockaddr_ll *)msg->msg_name;
        // The 8 address bytes at the end may be left out, so 12 of the 20 bytes are the least
        // accepted. The next test then demands what sll_halen claims: a 6-byte address needs 18.
        if (msg->msg_namelen < (int)sizeof(sockaddr_ll) - 8 || saddr->sll_family != AF_PACKET)
            return -EINVAL;
        if (msg->msg_namelen < (int)(offsetof(sockaddr_ll, sll_addr) + saddr->sll_halen))
            return -EINVAL;
        ifindex = saddr->sll_ifindex;
        proto = saddr->sll_protocol;
        addr = saddr->sll_addr;
    }
    // This takes a reference on the device, and from here on each way out has to drop it.
    net_device *dev = dev_get_by_index(sock_net(sk), ifindex);
    int err = -ENXIO;
    if (!dev)
        return err;
    err = -ENETDOWN;
    if (!(dev->flags & IFF_UP))
        goto out_put;
    {
        unsigned int hlen = dev->hard_header_len;
        // Only a raw frame brings its link header along in len, so only there does the header
        // extend the limit. With an MTU of 1500 and a 14-byte header a raw frame may have 1514
        // bytes and a datagram 1500.
        unsigned int reserve = sock->type == SOCK_RAW ? hlen : 0;
        // A raw frame must carry the whole link header, and no frame may
        // be longer than the MTU plus that header.
        if (sock->type == SOCK_RAW && len < hlen) {
            err = -EINVAL;
            goto out_put;
        }
        if (len > dev->mtu + reserve) {
            err = -EMSGSIZE;
            goto out_put;
        }
        // For other types the link header is built in front of the data, so room for it is kept
        // there. A raw frame already contains it.
        unsigned int head = sock->type == SOCK_RAW ? 0 : hlen;
        sk_buff *skb = sock_alloc_send_pskb(sk, head + dev->needed_headroom + len + 16 + dev->needed_tailroom, 0,
                                            msg->msg_flags & MSG_DONTWAIT, &err);
        if (!skb)
            goto out_put;
        // Must come before data is added, while the buffer is empty. It sets aside the space into
        // which dev_hard_header can grow the buffer to the front.
        skb_reserve(skb, (int)(head + dev->needed_headroom));
        skb_reset_network_header(skb);
        // The header is built while the buffer is still empty, from the caller's address and
        // protocol. The protocol is kept in network order and converted for this call.
        if (sock->type == SOCK_DGRAM) {
            int off = dev_hard_header(skb, dev, be16_to_cpu(proto), addr, nullptr, (unsigned int)len);
            if (off < 0) {
                kfree_skb(skb);
                err = -EINVAL;
                goto out_put;
            }
            skb_reset_mac_header(skb);
        }
        u8 *p = (u8 *)skb_put(skb, (unsigned int)len);
        if (copy_from_iter(p, len, &msg->msg_iter) != len) {
            kfree_skb(skb);
            err = -EFAULT;
            goto out_put;
        }
        if (sock->type == SOCK_RAW) {
            // For a raw frame the user's bytes begin with the link header, so the network header
            // is set hlen bytes further in. The length test above made sure that those bytes are
            // there.
            skb_reset_mac_header(skb);
            skb_set_network_header(skb, (int)hlen);
        }
        skb->protocol = proto;
        skb->dev = dev;
        skb->priority = sk->sk_priority;
        skb->mark = sk->sk_mark;
        err = po->qdisc_bypass ? dev_direct_xmit(skb, 0) : dev_queue_xmit(skb);
        // Positive results are queueing verdicts, not error numbers. NET_XMIT_CN counts as sent,
        // other positive ones become -ENOBUFS, and the buffer is not touched again because the
        // transmit call has taken it over.
        if (err > 0) {
            err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
            if (err)
                goto out_put;
        }
        // A negative result of the transmit call is not passed on here: the function reports len
        // for it as it does for zero.
        dev_put(dev);
        return (int)len;
    }
out_put:
    dev_put(dev);
    return err;
}

static int tpacket_snd(packet_sock *po, msghdr_k *msg);

static int packet_sendmsg(socket *sock, msghdr_k *msg, size_t len)
{
    packet_sock *po = pkt_sk(sock->sk);
    // A socket with a transmit ring sends from the ring only, and the data of the message is
    // ignored. This look is made without pg_vec_lock, so tpacket_snd checks again once it holds
    // it.
    if (__atomic_load_n(&po->tx_ring.pg_vec, __ATOMIC_ACQUIRE))
        return tpacket_snd(po, msg);
    return packet_snd(sock, msg, len);
}

// ---------------------------------------------------------------------------
// Binding, names, release.

static int packet_do_bind(struct sock *sk, const char *name, int ifindex, u16 proto)
{
    // Common part of both bind calls: the device is given by name, by index, or by neither, which
    // means every device. A bind replaces the previous one, and the socket receives nothing
    // between the two.
    packet_sock *po = pkt_sk(sk);
    net_device *dev = nullptr;
    if (po->fanout)
        return -EINVAL;
    if (name) {
        dev = dev_get_by_name(sock_net(sk), name);
        if (!dev)
            return -ENODEV;
    } else if (ifindex) {
        dev = dev_get_by_index(sock_net(sk), ifindex);
        if (!dev)
            return -ENODEV;
    }
    lock_sock(sk);
    spin_lock(&po->bind_lock);
    // The hook must be out of the device core before its type and device change below, since the
    // core files it by them. This call drops bind_lock for a while, but the socket lock still
    // keeps other binds out.
    unregister_prot_hook(po, true);
    po->num = proto;
    po->prot_hook.type = proto;
    po->prot_hook.dev = dev;
    po->ifindex = dev ? dev->ifindex : 0;
    // Protocol 0 means receive nothing, and a device that is down gets no hook either. The bind
    // still succeeds in both cases and the address is remembered for sending.
    if (proto && (!dev || (dev->flags & IFF_UP)))
        register_prot_hook(po);
    spin_unlock(&po->bind_lock);
    release_sock(sk);
    if (dev)
        dev_put(dev);
    return 0;
}

static int packet_bind(socket *sock, void *uaddr, int addr_len)
{
    sockaddr_ll *sll = (sockaddr_ll *)uaddr;
    if (addr_len < (int)sizeof(sockaddr_ll) || sll->sll_family != AF_PACKET)
        return -EINVAL;
    // An address without a protocol keeps the one in force, so binding to a device alone does not
    // stop reception.
    return packet_do_bind(sock->sk, nullptr, sll->sll_ifindex, sll->sll_protocol ? sll->sll_protocol
                                                                                   : pkt_sk(sock->sk)->num);
}

static int packet_bind_spkt(socket *sock, void *uaddr, int addr_len)
{
    // One byte longer than the address field, because a name that fills the field has no
    // terminating zero of its own.
    char name[sizeof(((sockaddr_pkt *)nullptr)->spkt_device) + 1];
    if (addr_len != (int)sizeof(sockaddr_pkt))
        return -EINVAL;
    sockaddr_pkt *spkt = (sockaddr_pkt *)uaddr;
    memcpy(name, spkt->spkt_device, sizeof(spkt->spkt_device));
    name[sizeof(spkt->spkt_device)] = 0;
    return packet_do_bind(sock->sk, name, 0, pkt_sk(sock->sk)->num);
}

static int packet_getname(socket *sock, void *uaddr, int peer)
{
    // A packet socket has no connected peer whose address could be given.
    if (peer)
        return -EOPNOTSUPP;
    struct sock *sk = sock->sk;
    packet_sock *po = pkt_sk(sk);
    sockaddr_ll *sll = (sockaddr_ll *)uaddr;
    memset(sll, 0, sizeof(*sll));
    sll->sll_family = AF_PACKET;
    sll->sll_ifindex = po->ifindex;
    sll->sll_protocol = po->num;
    sll->sll_pkttype = 0;
    net_device *dev = po->ifindex ? dev_get_by_index(sock_net(sk), po->ifindex) : nullptr;
    if (dev) {
        sll->sll_hatype = dev->type;
        sll->sll_halen = dev->addr_len;
        memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len > 8 ? 8 : dev->addr_len);
        dev_put(dev);
    }
    // The length covers only the address bytes in use: 18 for a 6-byte address, and 12 if the
    // socket is bound to no device or the device has gone.
    return (int)(offsetof(sockaddr_ll, sll_addr) + sll->sll_halen);
}

// ---------------------------------------------------------------------------
// Ring memory: each block is a run of pages split into pages of their own,
// so that a user mapping can hold each page alone.

static u8 *packet_alloc_block(unsigned int order)
{
    page *p = alloc_pages(GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN, order);
    if (!p)
        return nullptr;
    // After the split each page of the block has its own reference count. packet_free_block and
    // the fault handler depend on this, as both work on single pages.
    split_page(p, order);
    return (u8 *)page_address(p);
}

static void packet_free_block(u8 *block, unsigned int order)
{
    // Drops only the ring's own reference to each page. A page that the fault handler gave to a
    // user mapping has a further one and lives until that is gone.
    for (unsigned int i = 0; i < (1u << order); i++)
        put_page(virt_to_page(block + (size_t)i * PAGE_SIZE));
}

// The ring must be out of use: no hook, no retire timer.
static void packet_free_ring(packet_ring_buffer *rb)
{
    for (unsigned int i = 0; rb->pg_vec && i < rb->pg_vec_len; i++)
        packet_free_block(rb->pg_vec[i], rb->pg_vec_order);
    // Resetting the whole record afterwards leaves pg_vec null, which is how the other functions
    // recognise that there is no ring. Freeing an empty ring is allowed.
    kfree(rb->pg_vec);
    *rb = packet_ring_buffer{};
}

static u8 *packet_frame(const packet_ring_buffer *rb, unsigned int idx)
{
    // Frames do not span blocks, so the slot number is split into block and place. With four
    // frames of 2048 bytes per block, frame 6 is in block 1 at offset 4096.
    return rb->pg_vec[idx / rb->frames_per_block] + (size_t)(idx % rb->frames_per_block) * rb->frame_size;
}

// The status word of a frame: the first word of the version 1 and 2
// headers, tp_status in the version 3 one (transmit frames).
static u32 *frame_status_word(int version, u8 *h)
{
    switch (version) {
    case TPACKET_V1:
        return (u32 *)(void *)&((tpacket_hdr *)(void *)h)->tp_status;
    case TPACKET_V2:
        return &((tpacket2_hdr *)(void *)h)->tp_status;
    default:
        return &((tpacket3_hdr *)(void *)h)->tp_status;
    }
}
// Acquire order: contents that the other side wrote before it changed the status are visible once
// the new status is seen.
static u32 frame_status(int version, u8 *h) { return __atomic_load_n(frame_status_word(version, h), __ATOMIC_ACQUIRE); }
static void set_frame_status(int version, u8 *h, u32 status)
{
    // Release order: what was written to the frame is visible to whoever sees this status. It
    // therefore has to be the last write to a slot, which belongs to the user afterwards.
    __atomic_store_n(frame_status_word(version, h), status, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// The receive ring.

static tpacket_block_desc *bq_block(packet_ring_buffer *rb, unsigned int i)
{
    return (tpacket_block_desc *)(void *)rb->pg_vec[i];
}

static void bq_open_block(packet_ring_buffer *rb, unsigned int i)
{
    // Makes block i the current, empty one. The caller holds the queue lock, unless no receiver
    // can run yet as in packet_set_ring, and has seen that the user does not own the block.
    packet_block_queue *bq = &rb->bq;
    tpacket_block_desc *d = bq_block(rb, i);
    // The user's private area follows the block header and is rounded up to 8 bytes: 13 bytes
    // asked for take up 16.
    unsigned int first = BLK_HDR_LEN + ((bq->priv_size + 7u) & ~7u);
    d->version = TPACKET_V3;
    d->offset_to_priv = BLK_HDR_LEN;
    d->hdr.bh1.num_pkts = 0;
    d->hdr.bh1.offset_to_first_pkt = first;
    d->hdr.bh1.blk_len = first;
    d->hdr.bh1.seq_num = ++bq->seq_num;
    d->hdr.bh1.ts_first_pkt = {};
    d->hdr.bh1.ts_last_pkt = {};
    bq->cur = i;
    // Offset 0 is inside the block header, so no packet can be there. Zero can thus mean "no open
    // block" in nxt_offset and "no packet in it yet" in prev_offset.
    bq->nxt_offset = first;
    bq->prev_offset = 0;
    bq->frozen = false;
}

// Hands the current block to the user (with the timeout bit when the
// timer closed it) and opens the next one if the user gave it back.
static void bq_close_block(packet_sock *po, packet_ring_buffer *rb, u32 extra)
{
    // Runs under the receive queue's lock. On return either a new block is open or the queue is
    // frozen, and a caller that wants to store a packet has to check which.
    packet_block_queue *bq = &rb->bq;
    if (bq->nxt_offset) {
        tpacket_block_desc *d = bq_block(rb, bq->cur);
        // The length is filled in before the status is stored with release order, for after that
        // store the block is the user's to read.
        d->hdr.bh1.blk_len = bq->nxt_offset;
        __atomic_store_n(&d->hdr.bh1.block_status, TP_STATUS_USER | extra, __ATOMIC_RELEASE);
        bq->nxt_offset = 0;
        po->sk.sk_data_ready(&po->sk);
    }
    // Blocks are used strictly in a circle. If the next one is still with the user, it becomes the
    // current one all the same and frozen is set; no later block is tried, so the user sees them
    // in order.
    unsigned int next = (bq->cur + 1) % rb->pg_vec_len;
    if (__atomic_load_n(&bq_block(rb, next)->hdr.bh1.block_status, __ATOMIC_ACQUIRE) == TP_STATUS_KERNEL) {
        bq_open_block(rb, next);
    } else {
        bq->cur = next;
        bq->frozen = true;
    }
}

// Stops the receive ring's retire timer for good (it re-arms itself while
// retire_tov is set).
static void packet_stop_retire(packet_sock *po)
{
    packet_block_queue *bq = &po->rx_ring.bq;
    queue_lock_bh(&po->sk.sk_receive_queue.lock);
    // The timer is set up only together with a nonzero retire_tov, so this also tells whether
    // there is a timer to delete.
    bool armed = bq->retire_tov != 0;
    bq->retire_tov = 0;
    queue_unlock_bh(&po->sk.sk_receive_queue.lock);
    // Called without the lock. The timer function takes that same lock, so waiting for it to
    // finish while holding it would never end.
    if (armed)
        del_timer_sync(&bq->retire_timer);
}

static void bq_retire_timer(wheel_timer *t)
{
    packet_ring_buffer *rb = container_of(t, packet_ring_buffer, bq.retire_timer);
    packet_sock *po = container_of(rb, packet_sock, rx_ring);
    queue_lock_bh(&po->sk.sk_receive_queue.lock);
    // packet_stop_retire may have cleared retire_tov while this function waited for the lock. It
    // then neither touches the ring nor arms the timer again.
    if (rb->pg_vec && rb->bq.retire_tov) {
        packet_block_queue *bq = &rb->bq;
        // Only a block that holds at least one packet is closed on timeout. An open but empty one
        // stays open, so an idle socket does not wake its reader.
        if (bq->nxt_offset && bq->prev_offset)
            bq_close_block(po, rb, TP_STATUS_BLK_TMO);
        else if (bq->frozen || !bq->nxt_offset) {
            // Waiting for the user: take the block back once it is free.
            if (__atomic_load_n(&bq_block(rb, bq->cur)->hdr.bh1.block_status, __ATOMIC_ACQUIRE) ==
                TP_STATUS_KERNEL)
                bq_open_block(rb, bq->cur);
        }
        mod_timer(t, jiffies + bq->retire_tov);
    }
    queue_unlock_bh(&po->sk.sk_receive_queue.lock);
}

static void tpacket_fill_sll(u8 *h, int version, sk_buff *skb, net_device *dev, net_device *orig_dev,
                             packet_sock *po)
{
    // The address lies directly behind the aligned header, in the space that packet_frame_hdrlen
    // counts in and that the data offsets in tpacket_rcv leave free.
    sockaddr_ll *sll = (sockaddr_ll *)(void *)(h + TPACKET_ALIGN((unsigned int)packet_hdr_size(version)));
    memset(sll, 0, sizeof *sll);
    sll->sll_family = AF_PACKET;
    sll->sll_hatype = dev->type;
    sll->sll_protocol = skb->protocol;
    sll->sll_pkttype = skb->pkt_type;
    sll->sll_ifindex = po->origdev && orig_dev ? orig_dev->ifindex : dev->ifindex;
    if (dev->header_ops && dev->header_ops->parse && skb_mac_header_was_set(skb))
        sll->sll_halen = (unsigned char)dev->header_ops->parse(skb, sll->sll_addr);
}

// The receive hook of a socket with a receive ring: the frame is copied
// into the next free slot (versions 1 and 2) or the current block
// (version 3); with none free it is dropped and counted.
static int tpacket_rcv(sk_buff *skb, net_device *dev, packet_type_record *pt, net_device *orig_dev)
{
    struct sock *sk = (struct sock *)pt->af_packet_priv;
    packet_sock *po = pkt_sk(sk);
    // The same tests as in packet_rcv, and here too a frame turned away is not counted as a drop.
    if (!packet_type_wanted(__atomic_load_n(&po->recv_type_mask, __ATOMIC_RELAXED), skb->pkt_type) ||
        dev_net(dev) != sock_net(sk) || (skb->pkt_type == PACKET_OUTGOING && po->ignore_outgoing)) {
        kfree_skb(skb);
        return 0;
    }
    // The frame as the socket type sees it, without changing a shared
    // buffer: an offset from its data.
    int start = 0;
    // start is negative if the link header has been stripped and must be included, and positive if
    // a datagram socket has to skip it. With 14 header bytes before the data it is -14, and a
    // buffer of 100 bytes gives a len of 114.
    if (dev_has_header(dev)) {
        if (sk->sk_type != SOCK_DGRAM) {
            if (skb_mac_header_was_set(skb) && skb_mac_header(skb) < skb->data)
                start = (int)(skb_mac_header(skb) - skb->data);
        } else if (skb->network_header != SKB_OFFSET_UNSET && skb_network_header(skb) > skb->data) {
            start = (int)(skb_network_header(skb) - skb->data);
        }
    }
    unsigned int len = (unsigned int)((int)skb->len - start);
    // The link header's length: from where the copy starts to the network
    // header.
    const u8 *base = skb->data + start;
    unsigned int maclen = 0;
    if (sk->sk_type != SOCK_DGRAM && skb->network_header != SKB_OFFSET_UNSET && skb_network_header(skb) > base)
        maclen = (unsigned int)(skb_network_header(skb) - base);
    // Keeps the claimed header length within the frame, so the offsets worked out next never
    // describe more header than there is data.
    if (maclen > len)
        maclen = len;
    unsigned int hdrlen = packet_frame_hdrlen(po->tp_version);
    unsigned int netoff, macoff;
    // A datagram socket gets no link header, so both offsets are the same and point at the data.
    if (sk->sk_type == SOCK_DGRAM) {
        macoff = netoff = TPACKET_ALIGN(hdrlen) + 16 + po->tp_reserve;
    } else {
        // At least 16 bytes are kept for the link header, and the network header is what gets
        // aligned. With hdrlen 52, 14 header bytes and no reserve, 68 is rounded up to 80, so the
        // network header is at 80 and the link header at 66.
        netoff = TPACKET_ALIGN(hdrlen + (maclen < 16 ? 16 : maclen)) + po->tp_reserve;
        macoff = netoff - maclen;
    }
    timespec64 ts;
    ktime_get_real_ts64(&ts);

    spin_lock(&sk->sk_receive_queue.lock);
    packet_ring_buffer *rb = &po->rx_ring;
    // packet_set_ring swaps the ring under this lock, so the look must be made here and not before
    // taking it.
    if (!rb->pg_vec) {
        spin_unlock(&sk->sk_receive_queue.lock);
        kfree_skb(skb);
        return 0;
    }
    u8 *h;
    unsigned int snaplen = len;
    if (po->tp_version != TPACKET_V3) {
        // A frame too long for its slot is cut and not dropped. tp_len keeps the full length, and
        // the reader notices the cut by comparing it with tp_snaplen.
        if (macoff + snaplen > rb->frame_size)
            snaplen = macoff < rb->frame_size ? rb->frame_size - macoff : 0;
        // Only the slot at the head is looked at. If the user still has it the ring counts as
        // full, even if later slots are free, because the user reads them in order.
        h = packet_frame(rb, rb->head);
        if (frame_status(po->tp_version, h) != TP_STATUS_KERNEL) {
            po->stats_drops++;
            // Remembered until the next frame that is stored, which then carries TP_STATUS_LOSING
            // to show the reader where frames are missing.
            po->losing = 1;
            spin_unlock(&sk->sk_receive_queue.lock);
            kfree_skb(skb);
            return 0;
        }
        // The head is the next slot to fill; after frame_max, the last index, it goes back to 0.
        rb->head = rb->head == rb->frame_max ? 0 : rb->head + 1;
    } else {
        packet_block_queue *bq = &rb->bq;
        if (bq->frozen) {
            // The user may have given the block back meanwhile.
            if (__atomic_load_n(&bq_block(rb, bq->cur)->hdr.bh1.block_status, __ATOMIC_ACQUIRE) ==
                TP_STATUS_KERNEL)
                bq_open_block(rb, bq->cur);
        }
        unsigned int room = bq->blk_size - bq->nxt_offset;
        // Closes the block if the frame does not fit in what is left. In a block of 4096 with 3000
        // used, 1096 remain, and a frame needing 80 + 1500 goes to the next one. An empty block is
        // not closed, as a fresh one would offer no more room, and the frame is cut instead.
        if (!bq->frozen && bq->nxt_offset && macoff + snaplen > room && bq->prev_offset) {
            bq_close_block(po, rb, 0);
            room = bq->blk_size - bq->nxt_offset;
        }
        // Checked after the attempts above, because closing a block may itself have frozen the
        // queue. Such a drop counts both as a drop and as a freeze.
        if (bq->frozen || !bq->nxt_offset) {
            po->stats_freeze_q_cnt++;
            po->stats_drops++;
            spin_unlock(&sk->sk_receive_queue.lock);
            kfree_skb(skb);
            return 0;
        }
        // room may have changed by closing a block, so the frame is fitted to the block that is
        // now open.
        if (macoff + snaplen > room)
            snaplen = macoff < room ? room - macoff : 0;
        h = rb->pg_vec[bq->cur] + bq->nxt_offset;
    }
    po->stats_packets++;
    bool losing = po->losing;
    po->losing = 0;
    // skb_copy_bits counts from the start of the data and is used from offset 0 on. Link header
    // bytes that lie before it are copied directly, and the rest follows behind them.
    if (snaplen) {
        // A link header in front of the data is in the linear part.
        unsigned int front = start < 0 ? (unsigned int)-start : 0;
        if (front > snaplen)
            front = snaplen;
        memcpy(h + macoff, base, front);
        if (snaplen > front)
            skb_copy_bits(skb, start + (int)front, h + macoff + front, (int)(snaplen - front));
    }
    u32 status = TP_STATUS_USER | (losing ? TP_STATUS_LOSING : 0);
    switch (po->tp_version) {
    case TPACKET_V1: {
        tpacket_hdr *t = (tpacket_hdr *)(void *)h;
        t->tp_len = len;
        t->tp_snaplen = snaplen;
        t->tp_mac = (u16)macoff;
        t->tp_net = (u16)netoff;
        t->tp_sec = (unsigned int)ts.tv_sec;
        // Version 1 stores microseconds, so the nanoseconds are divided by 1000; the other two
        // versions keep nanoseconds.
        t->tp_usec = (unsigned int)(ts.tv_nsec / 1000);
        break;
    }
    case TPACKET_V2: {
        tpacket2_hdr *t = (tpacket2_hdr *)(void *)h;
        t->tp_len = len;
        t->tp_snaplen = snaplen;
        t->tp_mac = (u16)macoff;
        t->tp_net = (u16)netoff;
        t->tp_sec = (u32)ts.tv_sec;
        t->tp_nsec = (u32)ts.tv_nsec;
        t->tp_vlan_tci = 0;
        t->tp_vlan_tpid = 0;
        break;
    }
    default: {
        packet_block_queue *bq = &rb->bq;
        tpacket3_hdr *t = (tpacket3_hdr *)(void *)h;
        tpacket_block_desc *d = bq_block(rb, bq->cur);
        // Clearing the header also sets tp_next_offset to 0, which marks this packet as the last
        // of its block until another one follows.
        memset(t, 0, sizeof *t);
        t->tp_len = len;
        t->tp_snaplen = snaplen;
        t->tp_mac = (u16)macoff;
        t->tp_net = (u16)netoff;
        t->tp_sec = (u32)ts.tv_sec;
        t->tp_nsec = (u32)ts.tv_nsec;
        t->hv1.tp_rxhash = skb->hash;
        // Packets of a block are linked by their offsets; the last has 0.
        if (bq->prev_offset)
            ((tpacket3_hdr *)(void *)(rb->pg_vec[bq->cur] + bq->prev_offset))->tp_next_offset =
                bq->nxt_offset - bq->prev_offset;
        else
            d->hdr.bh1.ts_first_pkt = {(unsigned int)ts.tv_sec, {(unsigned int)ts.tv_nsec}};
        d->hdr.bh1.ts_last_pkt = {(unsigned int)ts.tv_sec, {(unsigned int)ts.tv_nsec}};
        d->hdr.bh1.num_pkts++;
        bq->prev_offset = bq->nxt_offset;
        // The next packet starts at an aligned distance: 1570 bytes used move the offset on by
        // 1584.
        bq->nxt_offset += TPACKET_ALIGN(macoff + snaplen);
        // The rounding can go past the end of the block, and the room computed for the next frame
        // is unsigned, so it would come out huge without this limit.
        if (bq->nxt_offset > bq->blk_size)
            bq->nxt_offset = bq->blk_size;
        d->hdr.bh1.blk_len = bq->nxt_offset;
        // A version 3 packet has no TP_STATUS_USER of its own. Its block is what changes hands,
        // through block_status.
        status = losing ? TP_STATUS_LOSING : 0;
        break;
    }
    }
    // Has to come before the status is published below, since the address is part of what the user
    // may read from then on.
    tpacket_fill_sll(h, po->tp_version, skb, dev, orig_dev, po);
    // Versions 1 and 2 hand over the single frame. In version 3 the block is closed early if less
    // than a frame header plus 16 bytes remains, so an open block always has room for another
    // header.
    if (po->tp_version != TPACKET_V3) {
        set_frame_status(po->tp_version, h, status);
    } else {
        ((tpacket3_hdr *)(void *)h)->tp_status = status;
        // A full block goes to the user at once.
        if (po->rx_ring.bq.blk_size - po->rx_ring.bq.nxt_offset < packet_frame_hdrlen(po->tp_version) + 16)
            bq_close_block(po, rb, 0);
    }
    spin_unlock(&sk->sk_receive_queue.lock);
    // Called after the lock is released. Version 3 readers are woken by bq_close_block instead,
    // once per block and not per packet.
    if (po->tp_version != TPACKET_V3)
        sk->sk_data_ready(sk);
    consume_skb(skb);
    return 0;
}

// Whether the user has a frame to read: the one before the head (versions
// 1 and 2) or a closed block (version 3).
static bool packet_rx_ring_readable(packet_sock *po)
{
    // packet_poll calls this with the queue lock held, which keeps the ring and its head from
    // changing during the look.
    packet_ring_buffer *rb = &po->rx_ring;
    if (!rb->pg_vec)
        return false;
    if (po->tp_version == TPACKET_V3) {
        for (unsigned int i = 0; i < rb->pg_vec_len; i++)
            if (__atomic_load_n(&bq_block(rb, i)->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)
                return true;
        return false;
    }
    // The head is the slot to be filled next, so the one before it was filled last. With the head
    // at 0 that is slot frame_max.
    unsigned int prev = rb->head ? rb->head - 1 : rb->frame_max;
    return frame_status(po->tp_version, packet_frame(rb, prev)) != TP_STATUS_KERNEL;
}

static bool packet_tx_ring_writable(packet_sock *po)
{
    packet_ring_buffer *rb = &po->tx_ring;
    // The head is the slot that sending takes next. It counts as writable only while it is free,
    // not while it is marked for sending and waiting.
    return rb->pg_vec && frame_status(po->tp_version, packet_frame(rb, rb->head)) == TP_STATUS_AVAILABLE;
}

static void packet_sock_destruct(struct sock *sk)
{
    // Only reports a socket that is destroyed without having been orphaned. The queue and the
    // rings have been emptied by packet_release before.
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("af_packet: Attempt to release alive packet socket: %p\n", sk);
        return;
    }
}

static int packet_release(socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    packet_sock *po = pkt_sk(sk);
    // The socket leaves the /proc list first. A reader in the middle of a walk holds this lock, so
    // it never steps onto a socket that is being taken apart.
    mutex_lock(&packet_sklist_lock);
    list_del_init(&po->list);
    mutex_unlock(&packet_sklist_lock);

    spin_lock(&po->bind_lock);
    // Must come before fanout_release: while fanout is set, it knows that the socket's own hook is
    // no longer in the device core. It does not wait, because the synchronize_rcu below waits once
    // for the hook and the group together.
    unregister_prot_hook(po, false);
    spin_unlock(&po->bind_lock);
    fanout_release(sk);
    // No receive path may still hold the socket's hook.
    synchronize_rcu();

    // The timer works on the blocks, so it is stopped before they are freed. No receiver is left
    // either by now, which is the state packet_free_ring asks for.
    packet_stop_retire(po);
    mutex_lock(&po->pg_vec_lock);
    packet_free_ring(&po->rx_ring);
    packet_free_ring(&po->tx_ring);
    mutex_unlock(&po->pg_vec_lock);

    // Marks the socket dead, which packet_sock_destruct checks, and cuts it from its file. The
    // reference given up last may not be the final one, as a mapping holds one of its own.
    sock_orphan(sk);
    sock->sk = nullptr;
    skb_queue_purge(&sk->sk_receive_queue);
    sock_put(sk);
    return 0;
}

// ---------------------------------------------------------------------------
// Rings.

static int packet_set_ring(struct sock *sk, const tpacket_req3 *req, bool tx_ring)
{
    // Sets up, or with a block count of 0 removes, one of the two rings. New memory is allocated
    // completely before the old state is touched, so a failure leaves the socket as it was.
    packet_sock *po = pkt_sk(sk);
    packet_ring_buffer *rb = tx_ring ? &po->tx_ring : &po->rx_ring;
    unsigned int fpb;
    int err = packet_ring_geometry(po->tp_version, po->tp_reserve, req, &fpb);
    if (err)
        return err;
    mutex_lock(&po->pg_vec_lock);
    // Fault handling finds pages through the ring, so it must not change under a mapping. Both
    // tests are made under pg_vec_lock, which packet_mmap holds while it counts itself in.
    if (__atomic_load_n(&po->mapped, __ATOMIC_ACQUIRE) || rb->pending) {
        mutex_unlock(&po->pg_vec_lock);
        return -EBUSY;
    }
    // A ring cannot be replaced directly: the user first removes it with a count of 0 and then
    // sets up the new one.
    if (req->tp_block_nr && rb->pg_vec) {
        mutex_unlock(&po->pg_vec_lock);
        return -EBUSY;
    }
    unsigned int order = 0;
    // Finds the smallest power of two of pages that holds a block: with 4096-byte pages, a block
    // of 16384 bytes gives order 2.
    while ((PAGE_SIZE << order) < req->tp_block_size)
        order++;
    u8 **pg_vec = nullptr;
    if (req->tp_block_nr) {
        pg_vec = (u8 **)kcalloc(req->tp_block_nr, sizeof(u8 *), GFP_KERNEL);
        if (!pg_vec) {
            mutex_unlock(&po->pg_vec_lock);
            return -ENOMEM;
        }
        for (unsigned int i = 0; i < req->tp_block_nr; i++) {
            pg_vec[i] = packet_alloc_block(order);
            if (!pg_vec[i]) {
                // Frees the blocks obtained so far. With the failure at index 3 the loop frees 2,
                // 1 and 0; the failed entry is null and is not touched.
                while (i--)
                    packet_free_block(pg_vec[i], order);
                kfree(pg_vec);
                mutex_unlock(&po->pg_vec_lock);
                return -ENOMEM;
            }
        }
    }
    // The receive hook changes with the ring: the socket leaves the device
    // core while it does.
    spin_lock(&po->bind_lock);
    // Remembered so that the hook is put back only if there was one. A transmit ring does not
    // concern reception, so the hook stays in place for it.
    bool was_running = po->running;
    if (!tx_ring && was_running)
        unregister_prot_hook(po, false);
    spin_unlock(&po->bind_lock);
    // Waits for receivers already inside the hook function, after bind_lock has been released
    // because the wait can sleep. From here on the ring and the function pointer may change.
    if (!tx_ring && was_running)
        synchronize_rcu();
    if (!tx_ring)
        packet_stop_retire(po);
    queue_lock_bh(&sk->sk_receive_queue.lock);
    // The record is exchanged under the lock, for packet_poll reads it under the same one. The old
    // blocks are freed only after the lock has been released.
    packet_ring_buffer old = *rb;
    *rb = packet_ring_buffer{};
    if (pg_vec) {
        rb->pg_vec = pg_vec;
        rb->pg_vec_len = req->tp_block_nr;
        rb->pg_vec_order = order;
        // Kept apart from the order: this is the block size in pages that a user maps, while the
        // order says how many pages were allocated and must be freed.
        rb->pg_vec_pages = req->tp_block_size / PAGE_SIZE;
        rb->frames_per_block = fpb;
        rb->frame_size = req->tp_frame_size;
        rb->frame_max = req->tp_frame_nr - 1;
        rb->head = 0;
    }
    queue_unlock_bh(&sk->sk_receive_queue.lock);
    packet_free_ring(&old);
    if (pg_vec && !tx_ring && po->tp_version == TPACKET_V3) {
        packet_block_queue *bq = &rb->bq;
        bq->blk_size = req->tp_block_size;
        bq->priv_size = req->tp_sizeof_priv;
        // A block still partly filled goes to the user after the timeout
        // (8 ms unless asked otherwise), at least a tick.
        unsigned int ms = req->tp_retire_blk_tov ? req->tp_retire_blk_tov : 8;
        // Milliseconds are rounded up to ticks, so a short timeout does not become zero: 8 ms at
        // 100 ticks a second is 1799 / 1000, that is 1.
        bq->retire_tov = (unsigned int)((ms * HZ + 999) / 1000);
        if (!bq->retire_tov)
            bq->retire_tov = 1;
        // The first block is opened before the timer starts and before the hook returns, as both
        // expect to find a current block.
        bq_open_block(rb, 0);
        timer_setup(&bq->retire_timer, bq_retire_timer, 0);
        mod_timer(&bq->retire_timer, jiffies + bq->retire_tov);
    }
    if (!tx_ring) {
        spin_lock(&po->bind_lock);
        // Also decides what a fanout group calls for this socket, since packet_rcv_fanout goes
        // through the same pointer.
        po->prot_hook.func = pg_vec ? tpacket_rcv : packet_rcv;
        if (was_running)
            register_prot_hook(po);
        spin_unlock(&po->bind_lock);
    }
    mutex_unlock(&po->pg_vec_lock);
    return 0;
}

// ---------------------------------------------------------------------------
// The transmit ring: send() sends every frame the user marked, in order,
// from the head on.

static int tpacket_snd(packet_sock *po, msghdr_k *msg)
{
    struct sock *sk = &po->sk;
    // Held for the whole run, so concurrent senders take turns and the ring cannot be removed
    // meanwhile. It protects the head of the transmit ring as well.
    mutex_lock(&po->pg_vec_lock);
    packet_ring_buffer *rb = &po->tx_ring;
    if (!rb->pg_vec) {
        mutex_unlock(&po->pg_vec_lock);
        return -EINVAL;
    }
    int ifindex = po->ifindex;
    u16 proto = po->num;
    const u8 *addr = nullptr;
    if (msg->msg_name) {
        sockaddr_ll *saddr = (sockaddr_ll *)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(sockaddr_ll) - 8 || saddr->sll_family != AF_PACKET ||
            msg->msg_namelen < (int)(offsetof(sockaddr_ll, sll_addr) + saddr->sll_halen)) {
            mutex_unlock(&po->pg_vec_lock);
            return -EINVAL;
        }
        ifindex = saddr->sll_ifindex;
        proto = saddr->sll_protocol;
        addr = saddr->sll_addr;
    }
    net_device *dev = dev_get_by_index(sock_net(sk), ifindex);
    if (!dev) {
        mutex_unlock(&po->pg_vec_lock);
        return -ENXIO;
    }
    int err = 0;
    long total = 0;
    unsigned int hlen = dev->hard_header_len;
    // The header length includes the address that received frames carry. Frames to be sent have
    // none, so their data starts where that address would be.
    unsigned int data_off = packet_frame_hdrlen(po->tp_version) - (unsigned int)sizeof(sockaddr_ll);
    // At most one trip round the ring per call. Without the limit, a user who keeps marking slots
    // again could hold the call in the loop.
    for (unsigned int n = 0; n <= rb->frame_max; n++) {
        u8 *h = packet_frame(rb, rb->head);
        // Stops at the first slot that is not marked, even if later ones are. The user therefore
        // has to fill the slots in ring order.
        if (frame_status(po->tp_version, h) != TP_STATUS_SEND_REQUEST)
            break;
        // The header is in memory the user can write at any time. The length goes into a local
        // variable, and the checks, the allocation and the copy use that one value.
        unsigned int len = po->tp_version == TPACKET_V1 ? ((tpacket_hdr *)(void *)h)->tp_len
                           : po->tp_version == TPACKET_V2 ? ((tpacket2_hdr *)(void *)h)->tp_len
                                                           : ((tpacket3_hdr *)(void *)h)->tp_len;
        // A frame that does not fit its slot, lacks the link header or
        // exceeds the MTU is marked and sending stops there.
        unsigned int reserve = sk->sk_type == SOCK_RAW ? hlen : 0;
        if (!(dev->flags & IFF_UP)) {
            err = -ENETDOWN;
            break;
        }
        // The head is not moved on here, so the next call stops at this slot again until the user
        // has corrected and marked it.
        if (data_off + len > rb->frame_size || (sk->sk_type == SOCK_RAW && len < hlen) ||
            len > dev->mtu + reserve) {
            set_frame_status(po->tp_version, h, TP_STATUS_WRONG_FORMAT);
            err = len > dev->mtu + reserve ? -EMSGSIZE : -EINVAL;
            break;
        }
        set_frame_status(po->tp_version, h, TP_STATUS_SENDING);
        unsigned int head = sk->sk_type == SOCK_RAW ? 0 : hlen;
        sk_buff *skb = alloc_skb(head + dev->needed_headroom + len + 16 + dev->needed_tailroom, GFP_KERNEL);
        if (!skb) {
            // Lack of memory is not the frame's fault: it gets its mark back, and a later call
            // sends it.
            set_frame_status(po->tp_version, h, TP_STATUS_SEND_REQUEST);
            err = -ENOBUFS;
            break;
        }
        skb_reserve(skb, (int)(head + dev->needed_headroom));
        skb_reset_network_header(skb);
        if (sk->sk_type == SOCK_DGRAM) {
            if (dev_hard_header(skb, dev, be16_to_cpu(proto), addr, nullptr, len) < 0) {
                kfree_skb(skb);
                set_frame_status(po->tp_version, h, TP_STATUS_WRONG_FORMAT);
                err = -EINVAL;
                break;
            }
            skb_reset_mac_header(skb);
        }
        memcpy(skb_put(skb, len), h + data_off, len);
        if (sk->sk_type == SOCK_RAW) {
            skb_reset_mac_header(skb);
            skb_set_network_header(skb, (int)hlen);
        }
        skb->protocol = proto;
        skb->dev = dev;
        skb->priority = sk->sk_priority;
        skb->mark = sk->sk_mark;
        // The data is copied: the slot is the user's again at once.
        set_frame_status(po->tp_version, h, TP_STATUS_AVAILABLE);
        // The head moves on before the frame goes to the device. If the device then refuses it,
        // the frame is lost and not tried again, and its slot is already free.
        rb->head = rb->head == rb->frame_max ? 0 : rb->head + 1;
        int rc = po->qdisc_bypass ? dev_direct_xmit(skb, 0) : dev_queue_xmit(skb);
        if (rc > 0 && rc != NET_XMIT_CN) {
            err = -ENOBUFS;
            break;
        }
        total += len;
    }
    dev_put(dev);
    mutex_unlock(&po->pg_vec_lock);
    // Once something has been sent, the bytes sent are reported and an error is left out; after
    // three frames of 100 bytes and one bad one the result is 300. With no marked frame it is 0.
    return total ? (int)total : err;
}

// ---------------------------------------------------------------------------
// Mapping the rings: the receive ring's blocks, then the transmit ring's,
// from offset 0, exactly their size.

static void packet_mm_open(vm_area_struct *vma)
{
    struct sock *sk = (struct sock *)vma->vm_private_data;
    // Each mapping holds the socket, because the fault handler reads it through vm_private_data
    // even after the file is closed.
    sock_hold(sk);
    __atomic_add_fetch(&pkt_sk(sk)->mapped, 1, __ATOMIC_ACQ_REL);
}

static void packet_mm_close(vm_area_struct *vma)
{
    struct sock *sk = (struct sock *)vma->vm_private_data;
    // The count goes down before the reference is dropped, since the socket may be freed by that.
    __atomic_sub_fetch(&pkt_sk(sk)->mapped, 1, __ATOMIC_ACQ_REL);
    sock_put(sk);
}

static vm_fault_t packet_mm_fault(vm_fault *vmf)
{
    struct sock *sk = (struct sock *)vmf->vma->vm_private_data;
    packet_sock *po = pkt_sk(sk);
    // A local copy, as the loop reduces it. With a receive ring of 8 pages, page 9 of the mapping
    // becomes page 1 of the transmit ring.
    unsigned long pgoff = vmf->pgoff;
    vm_fault_t ret = VM_FAULT_SIGBUS;
    packet_ring_buffer *rings[] = {&po->rx_ring, &po->tx_ring};
    // Keeps packet_release from freeing the blocks between the lookup and get_page. If the rings
    // are gone already, both are skipped and the access ends in VM_FAULT_SIGBUS.
    mutex_lock(&po->pg_vec_lock);
    for (packet_ring_buffer *rb : rings) {
        if (!rb->pg_vec)
            continue;
        unsigned long pages = (unsigned long)rb->pg_vec_len * rb->pg_vec_pages;
        if (pgoff >= pages) {
            pgoff -= pages;
            continue;
        }
        u8 *addr = rb->pg_vec[pgoff / rb->pg_vec_pages] + (pgoff % rb->pg_vec_pages) * PAGE_SIZE;
        page *p = virt_to_page(addr);
        // The mapping gets a reference of its own to the page, separate from the one that
        // packet_free_block drops.
        get_page(p);
        vmf->page = p;
        ret = 0;
        break;
    }
    mutex_unlock(&po->pg_vec_lock);
    return ret;
}

static const vm_area_ops_table packet_mmap_ops = {
    .open = packet_mm_open,
    .close = packet_mm_close,
    .fault = packet_mm_fault,
};

static int packet_mmap(file *f, socket *sock, void *area)
{
    vm_area_struct *vma = (vm_area_struct *)area;
    struct sock *sk = sock->sk;
    packet_sock *po = pkt_sk(sk);
    if (vma->vm_pgoff)
        return -EINVAL;
    mutex_lock(&po->pg_vec_lock);
    unsigned long expected = 0;
    packet_ring_buffer *rings[] = {&po->rx_ring, &po->tx_ring};
    for (packet_ring_buffer *rb : rings)
        if (rb->pg_vec)
            expected += (unsigned long)rb->pg_vec_len * rb->pg_vec_pages * PAGE_SIZE;
    int err = 0;
    // Without a ring there is nothing to map, and a zero length must not pass as a match.
    if (expected == 0)
        err = -EINVAL;
    else if (vma->vm_end - vma->vm_start != expected)
        err = -EINVAL;
    if (!err) {
        vma->vm_private_data = sk;
        vma->vm_ops = &packet_mmap_ops;
        // Called directly so that this first mapping is counted too, before pg_vec_lock is
        // released and packet_set_ring can look at the count.
        packet_mm_open(vma);
    }
    mutex_unlock(&po->pg_vec_lock);
    return err;
}

// ---------------------------------------------------------------------------
// Options.

static int packet_setsockopt(socket *sock, int level, int optname, const void *optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    packet_sock *po = pkt_sk(sk);
    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    int val = 0;
    // The first switch handles options with a structure as their value and turns away unknown
    // ones. The rest take a single int, which is read once in between for the second switch.
    switch (optname) {
    case PACKET_ADD_MEMBERSHIP:
    case PACKET_DROP_MEMBERSHIP: {
        packet_mreq mreq{};
        // The 8 address bytes may be missing at the end, as may part of them. With mr_alen 6 at
        // least 8 + 6 = 14 bytes must be given, which can be tested only after copying.
        if (optlen < sizeof(packet_mreq) - 8)
            return -EINVAL;
        unsigned int n = optlen < sizeof(mreq) ? optlen : (unsigned int)sizeof(mreq);
        if (copy_from_user(&mreq, optval, n))
            return -EFAULT;
        if (optlen < offsetof(packet_mreq, mr_address) + mreq.mr_alen)
            return -EINVAL;
        net_device *dev = dev_get_by_index(sock_net(sk), mreq.mr_ifindex);
        if (!dev)
            return -ENODEV;
        int err = 0;
        if (mreq.mr_alen > dev->addr_len)
            err = -EINVAL;
        else if (mreq.mr_type == PACKET_MR_PROMISC)
            err = dev_set_promiscuity(dev, optname == PACKET_ADD_MEMBERSHIP ? 1 : -1);
        else if (mreq.mr_type == PACKET_MR_ALLMULTI)
            err = dev_set_allmulti(dev, optname == PACKET_ADD_MEMBERSHIP ? 1 : -1);
        else if (mreq.mr_type != PACKET_MR_MULTICAST && mreq.mr_type != PACKET_MR_UNICAST)
            err = -EINVAL;
        dev_put(dev);
        return err;
    }
    case PACKET_RX_RING:
    case PACKET_TX_RING: {
        tpacket_req3 req{};
        // Versions 1 and 2 take the shorter request. The fields only version 3 has then stay zero
        // from the initialiser.
        unsigned int want = po->tp_version == TPACKET_V3 ? sizeof(tpacket_req3) : sizeof(tpacket_req);
        if (optlen < want)
            return -EINVAL;
        if (copy_from_user(&req, optval, want))
            return -EFAULT;
        return packet_set_ring(sk, &req, optname == PACKET_TX_RING);
    }
    case PACKET_FANOUT_DATA:
        // Programs come from the socket-filter code, which is not built.
        return -EINVAL;
    case PACKET_COPY_THRESH:
    case PACKET_AUXDATA:
    case PACKET_ORIGDEV:
    case PACKET_VERSION:
    case PACKET_RESERVE:
    case PACKET_LOSS:
    case PACKET_VNET_HDR:
    case PACKET_TIMESTAMP:
    case PACKET_FANOUT:
    case PACKET_TX_HAS_OFF:
    case PACKET_QDISC_BYPASS:
    case PACKET_IGNORE_OUTGOING:
    case PACKET_RECV_TYPE:
        break;
    default:
        return -ENOPROTOOPT;
    }
    // The receive mask demands exactly an int; the others accept a longer value and use its first
    // int.
    if (optname == PACKET_RECV_TYPE ? optlen != sizeof(int) : optlen < sizeof(int))
        return -EINVAL;
    if (copy_from_user(&val, optval, sizeof(val)))
        return -EFAULT;
    switch (optname) {
    case PACKET_COPY_THRESH:
        po->copy_thresh = (unsigned int)val;
        return 0;
    case PACKET_AUXDATA:
        po->auxdata = !!val;
        return 0;
    case PACKET_ORIGDEV:
        po->origdev = !!val;
        return 0;
    case PACKET_VERSION: {
        if (val != TPACKET_V1 && val != TPACKET_V2 && val != TPACKET_V3)
            return -EINVAL;
        lock_sock(sk);
        int err = 0;
        // Header sizes and the layout of the slots follow from the version, so it cannot change
        // while a ring exists.
        if (po->rx_ring.pg_vec || po->tx_ring.pg_vec)
            err = -EBUSY;
        else
            po->tp_version = val;
        release_sock(sk);
        return err;
    }
    case PACKET_RESERVE: {
        // The limit leaves plenty of room below the range of an unsigned int, so adding header
        // sizes to the reserve does not wrap.
        if (val < 0 || (unsigned int)val > 0x7fffffffu / 2)
            return -EINVAL;
        lock_sock(sk);
        int err = 0;
        if (po->rx_ring.pg_vec || po->tx_ring.pg_vec)
            err = -EBUSY;
        else
            po->tp_reserve = (unsigned int)val;
        release_sock(sk);
        return err;
    }
    case PACKET_LOSS:
        if (po->rx_ring.pg_vec || po->tx_ring.pg_vec)
            return -EBUSY;
        po->tp_loss = !!val;
        return 0;
    case PACKET_VNET_HDR:
        if (sock->type != SOCK_RAW)
            return -EINVAL;
        if (po->rx_ring.pg_vec || po->tx_ring.pg_vec)
            return -EBUSY;
        po->has_vnet_hdr = !!val;
        return 0;
    case PACKET_TIMESTAMP:
        po->tp_tstamp = val;
        return 0;
    case PACKET_FANOUT:
        // The low half is the group id and the high half the mode and flags: 0x00010007 means
        // group 7 with mode 1 and no flags.
        return fanout_add(sk, (u16)(val & 0xffff), (u16)(val >> 16));
    case PACKET_TX_HAS_OFF:
        if (po->rx_ring.pg_vec || po->tx_ring.pg_vec)
            return -EBUSY;
        po->tp_tx_has_off = !!val;
        return 0;
    case PACKET_QDISC_BYPASS:
        po->qdisc_bypass = !!val;
        return 0;
    case PACKET_IGNORE_OUTGOING:
        if (val < 0 || val > 1)
            return -EINVAL;
        po->ignore_outgoing = val;
        // Written to the registered hook as well, so the change takes effect without binding
        // again.
        po->prot_hook.ignore_outgoing = !!val;
        return 0;
    case PACKET_RECV_TYPE:
        __atomic_store_n(&po->recv_type_mask, packet_recv_type_store((unsigned int)val), __ATOMIC_RELAXED);
        return 0;
    }
    return -ENOPROTOOPT;
}

static int packet_getsockopt(socket *sock, int level, int optname, void *optval, int *optlen)
{
    struct sock *sk = sock->sk;
    packet_sock *po = pkt_sk(sk);
    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    // A negative length must go first; the comparisons below are made with signed values and it
    // would pass them.
    if (len < 0)
        return -EINVAL;
    int val = 0;
    const void *data = &val;
    unsigned int lv = sizeof(int);
    union {
        tpacket_stats st;
        tpacket_stats_v3 st3;
        tpacket_rollover_stats rs;
    } u{};
    switch (optname) {
    case PACKET_STATISTICS: {
        queue_lock_bh(&sk->sk_receive_queue.lock);
        // Reading resets. The exchange fetches and clears the atomic counter in one step, so a
        // drop counted at that moment lands in this reading or in the next, never in neither.
        unsigned int drops = __atomic_exchange_n(&po->drops_atomic, 0u, __ATOMIC_RELAXED) + po->stats_drops;
        // The packet figure includes the dropped ones: 90 delivered and 10 dropped are reported as
        // 100 and 10.
        unsigned int packets = po->stats_packets + drops;
        unsigned int freeze = po->stats_freeze_q_cnt;
        po->stats_packets = po->stats_drops = po->stats_freeze_q_cnt = 0;
        queue_unlock_bh(&sk->sk_receive_queue.lock);
        if (po->tp_version == TPACKET_V3) {
            u.st3 = {packets, drops, freeze};
            lv = sizeof(u.st3);
        } else {
            u.st = {packets, drops};
            lv = sizeof(u.st);
        }
        data = &u;
        break;
    }
    case PACKET_AUXDATA:
        val = po->auxdata;
        break;
    case PACKET_ORIGDEV:
        val = po->origdev;
        break;
    case PACKET_VNET_HDR:
        val = po->has_vnet_hdr;
        break;
    case PACKET_VERSION:
        val = po->tp_version;
        break;
    case PACKET_HDRLEN:
        // This option also reads its buffer: the caller puts in a version number and gets back the
        // size of that version's header.
        if (len > (int)sizeof(int))
            len = sizeof(int);
        if (len < (int)sizeof(int))
            return -EINVAL;
        if (copy_from_user(&val, optval, (unsigned long)len))
            return -EFAULT;
        val = packet_hdr_size(val);
        if (val < 0)
            return -EINVAL;
        break;
    case PACKET_RESERVE:
        val = (int)po->tp_reserve;
        break;
    case PACKET_LOSS:
        val = po->tp_loss;
        break;
    case PACKET_TIMESTAMP:
        val = po->tp_tstamp;
        break;
    case PACKET_FANOUT:
        // Packed in the order that setting the option uses, so the value read can be given to
        // another socket to join the same group.
        val = po->fanout ? ((u32)po->fanout->id | ((u32)po->fanout->type << 16) | ((u32)po->fanout->flags << 24))
                         : 0;
        break;
    case PACKET_IGNORE_OUTGOING:
        val = po->ignore_outgoing;
        break;
    case PACKET_ROLLOVER_STATS:
        if (!po->fanout)
            return -EINVAL;
        u.rs.tp_all = po->rollover_all;
        u.rs.tp_huge = po->rollover_huge;
        u.rs.tp_failed = po->rollover_failed;
        data = &u;
        lv = sizeof(u.rs);
        break;
    case PACKET_TX_HAS_OFF:
        val = po->tp_tx_has_off;
        break;
    case PACKET_QDISC_BYPASS:
        val = po->qdisc_bypass;
        break;
    case PACKET_RECV_TYPE:
        val = (int)__atomic_load_n(&po->recv_type_mask, __ATOMIC_RELAXED);
        break;
    default:
        return -ENOPROTOOPT;
    }
    // A shorter buffer gets the front part of the value, and a longer one is told through optlen
    // how much was written.
    if (len > (int)lv)
        len = (int)lv;
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, data, (unsigned long)len))
        return -EFAULT;
    return 0;
}

static unsigned int packet_poll(file *f, socket *sock, poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    // The wait is registered before the state is looked at, so a frame arriving in between still
    // wakes the poller.
    poll_wait(f, sk_sleep(sk), wait);
    unsigned int mask = 0;
    packet_sock *po = pkt_sk(sk);
    // Held over both rings, so the answers about reading and writing are based on rings that
    // packet_set_ring cannot swap out halfway through.
    queue_lock_bh(&sk->sk_receive_queue.lock);
    if (!skb_queue_empty(&sk->sk_receive_queue) || packet_rx_ring_readable(po))
        mask |= POLLIN | POLLRDNORM;
    bool tx_ring = po->tx_ring.pg_vec != nullptr;
    bool tx_room = tx_ring && packet_tx_ring_writable(po);
    queue_unlock_bh(&sk->sk_receive_queue.lock);
    if (sk->sk_err)
        mask |= POLLERR;
    // With a transmit ring the free slot decides, because sending takes its data from there;
    // without one the socket's send memory does.
    if (tx_ring ? tx_room : sock_writeable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    return mask;
}

static int packet_ioctl(socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    switch (cmd) {
    case TIOCOUTQ: {
        int amount = sk_wmem_alloc_get(sk);
        return put_user(amount, (int *)arg);
    }
    case FIONREAD: {
        spin_lock(&sk->sk_receive_queue.lock);
        sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        // The length of the next frame only, not of the whole queue, as one read returns one
        // frame. An empty queue gives 0.
        int amount = skb ? (int)skb->len : 0;
        spin_unlock(&sk->sk_receive_queue.lock);
        return put_user(amount, (int *)arg);
    }
    default:
        return -ENOIOCTLCMD;
    }
}

// The table for SOCK_PACKET. It has no option calls and no mmap, so such a socket can have neither
// rings nor a fanout group.
static const socket_proto_ops_table packet_ops_spkt = {
    .family = AF_PACKET,
    .owner = nullptr,
    .release = packet_release,
    .bind = packet_bind_spkt,
    .getname = packet_getname,
    .poll = packet_poll,
    .ioctl = packet_ioctl,
    .sendmsg = packet_sendmsg,
    .recvmsg = packet_recvmsg,
};

static const socket_proto_ops_table packet_ops = {
    .family = AF_PACKET,
    .owner = nullptr,
    .release = packet_release,
    .bind = packet_bind,
    .getname = packet_getname,
    .poll = packet_poll,
    .ioctl = packet_ioctl,
    .setsockopt = packet_setsockopt,
    .getsockopt = packet_getsockopt,
    .sendmsg = packet_sendmsg,
    .recvmsg = packet_recvmsg,
    .mmap = packet_mmap,
};

// The right to open one: CAP_NET_RAW over the name space. Only the initial
// user name space exists, so that is the caller's capability.
static bool packet_may_create(net *n) { return capable(CAP_NET_RAW); }

static int packet_create(net *n, socket *sock, int protocol, int kern)
{
    if (!kern && !packet_may_create(n))
        return -EPERM;
    if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
        return -ESOCKTNOSUPPORT;
    // The protocol is kept in 16 bits, so larger values are refused rather than cut. It is in
    // network byte order, as the conversions in the send functions show.
    if (protocol < 0 || protocol > 0xffff)
        return -EINVAL;
    sock->state = SS_UNCONNECTED;
    struct sock *sk = sk_alloc(n, AF_PACKET, GFP_KERNEL, sizeof(packet_sock));
    if (!sk)
        return -ENOBUFS;
    sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
    sock_init_data(sock, sk);
    packet_sock *po = pkt_sk(sk);
    sk->sk_family = AF_PACKET;
    sk->sk_protocol = protocol;
    po->num = (u16)protocol;
    sk->sk_destruct = packet_sock_destruct;
    spin_lock_init(&po->bind_lock);
    mutex_init(&po->pg_vec_lock);
    INIT_LIST_HEAD(&po->list);
    // Has to be set before the hook is registered, because packet_rcv tests each frame against it.
    po->recv_type_mask = PACKET_RECV_TYPE_DEFAULT;
    po->prot_hook.func = packet_rcv;
    po->prot_hook.af_packet_priv = sk;
    po->prot_hook.af_packet_net = n;
    INIT_LIST_HEAD(&po->prot_hook.list);
    // With a protocol the socket receives from every device at once, since the hook's device is
    // not set. With protocol 0 it stays silent until a bind names one.
    if (protocol) {
        po->prot_hook.type = (u16)protocol;
        spin_lock(&po->bind_lock);
        // The last step of the receive set-up: a frame can arrive while this call is still
        // running, and by then the function, the socket pointer and the locks must be ready.
        register_prot_hook(po);
        spin_unlock(&po->bind_lock);
    }
    mutex_lock(&packet_sklist_lock);
    list_add_tail(&po->list, &packet_sklist);
    mutex_unlock(&packet_sklist_lock);
    return 0;
}

static const proto_family_record packet_family_ops = {AF_PACKET, packet_create, nullptr};

// ---------------------------------------------------------------------------
// /proc/net/packet.

// The reader sees the sockets of the name space it opened the file in.
static bool packet_seq_mine(seq_file *seq, packet_sock *po) { return sock_net(&po->sk) == seq_file_net(seq); }

static void *packet_seq_start(seq_file *seq, loff_t_k *pos)
{
    // Taken even if nothing is found, because packet_seq_stop releases it in any case.
    mutex_lock(&packet_sklist_lock);
    if (*pos == 0)
        return SEQ_START_TOKEN;
    // Position 0 is the heading, so the sockets count from 1. Only those of the reader's name
    // space are counted, so sockets of others leave no gaps in the positions.
    loff_t_k i = 1;
    packet_sock *po;
    list_for_each_entry(po, &packet_sklist, list)
        if (packet_seq_mine(seq, po) && i++ == *pos)
            return po;
    return nullptr;
}

static void *packet_seq_next(seq_file *seq, void *v, loff_t_k *pos)
{
    // The position moves on even at the end of the list, so that a later start with it finds
    // nothing more and does not repeat the last socket.
    ++*pos;
    list_head *next = v == SEQ_START_TOKEN ? packet_sklist.next : ((packet_sock *)v)->list.next;
    for (; next != &packet_sklist; next = next->next)
        if (packet_seq_mine(seq, list_entry(next, packet_sock, list)))
            return list_entry(next, packet_sock, list);
    return nullptr;
}

static void packet_seq_stop(seq_file *seq, void *v) { mutex_unlock(&packet_sklist_lock); }

static int packet_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        // The negative width aligns the first heading to the left over the pointer column, 17
        // characters wide with 8-byte pointers.
        seq_printf(seq, "%*sRefCnt Type Proto  Iface R Rmem   User   Inode\n", -(int)(sizeof(void *) * 2 + 1), "sk");
        return 0;
    }
    packet_sock *po = (packet_sock *)v;
    struct sock *s = &po->sk;
    // A socket may have no file behind it; owner and inode are then shown as 0.
    inode *ino = s->sk_socket ? SOCK_INODE(s->sk_socket) : nullptr;
    seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s,
               __atomic_load_n(&s->sk_refcnt, __ATOMIC_RELAXED), s->sk_type, be16_to_cpu(po->num), po->ifindex,
               po->running ? 1 : 0, (unsigned int)sk_rmem_alloc_get(s), ino ? (unsigned int)ino->i_uid : 0u,
               ino ? ino->i_ino : 0ul);
    return 0;
}

static const seq_operations packet_seq_ops = {
    .start = packet_seq_start,
    .stop = packet_seq_stop,
    .next = packet_seq_next,
    .show = packet_seq_show,
};

int af_packet_init()
{
    // The family is registered first, and if that fails no /proc entry is left behind for it.
    int err = sock_register(&packet_family_ops);
    if (err)
        return err;
    proc_create_seq("net/packet", 0444, nullptr, &packet_seq_ops);
    return 0;
}
static int packet_initcall() { return af_packet_init(); }
device_initcall(packet_initcall);
