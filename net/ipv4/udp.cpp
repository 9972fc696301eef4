// UDP and UDP-Lite over IPv4: the port tables, binding and the automatic
// port search, the receive lookup by score with multicast and broadcast
// delivery, the receive queue under udp_mem, sends (corked or not), the
// error handler, the options and /proc/net/udp and udplite.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/mm.h>
#include <kavro/net/icmp.h>
#include <kavro/net/igmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/net/route.h>
#include <kavro/net/snmp.h>
#include <kavro/net/udp.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/random.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/socket.h>

#include <kavro/net/ipv4_glue.h>

#include "proto_internal.h"
#include "udp_portsel.h"

// Two slot tables, one for UDP and one for UDP-Lite, hold every bound socket, and the same code
// serves both by following a table pointer. Binding puts a socket into the slot for its port and
// namespace; received datagrams and ICMP errors look it up there, take a reference under the slot
// lock and work on it after unlocking. Accepted datagrams wait on the socket's queue, charged to a
// page counter, until recvmsg takes them. Sends either build a whole datagram without the socket
// lock or grow a corked one under it, and both finish in udp_send_skb.
int (*udp_encap_rcv_hook)(int encap_type, sk_buff *skb);

#define SOL_UDP 17
#define SOL_UDPLITE 136
#define UDP_CORK 1
#define UDP_ENCAP 100
#define UDP_NO_CHECK6_TX 101
#define UDP_NO_CHECK6_RX 102
#define UDPLITE_SEND_CSCOV 10
#define UDPLITE_RECV_CSCOV 11

namespace {

// One bucket of bound sockets. The lock guards the list and the count, and also the port and
// hashed state of the sockets being linked or unlinked.
struct udp_hslot {
    list_head head;
    int count;
    spinlock_t lock;
};

// The slot count is a power of two, so mask is size minus one and log its exponent. A null hash
// means the table has not been allocated.
struct udp_table {
    const char *name;
    udp_hslot *hash;
    unsigned int mask;
    unsigned int log;
    // Selects the UDP-Lite rules wherever code is shared: coverage handling, the protocol number
    // in the checksum, the option level and the set of counters.
    bool lite;
};

udp_table udp_tbl = {"UDP", nullptr, 0, 0, false};
udp_table udplite_tbl = {"UDP-Lite", nullptr, 0, 0, true};

struct udp_sock {
    // Must stay the first member, because udp_sk casts a sock pointer straight to udp_sock.
    inet_sock inet;
    list_head node;
    udp_table *table;
    // True while the socket is linked in its slot. The table then owns one reference to the
    // socket, which udp_lib_unhash gives back.
    bool hashed;
    // Sticky form of MSG_MORE, set through UDP_CORK: while it is set, each send is held back
    // rather than transmitted.
    int corkflag;
    int pending; // a corked datagram is being built
    int pcflag;  // UDP-Lite coverage set: bit 0 send, bit 1 receive
    // Coverage lengths in bytes, counted from the start of the UDP-Lite header. They take effect
    // once the matching pcflag bit is set; zero stands for the whole datagram.
    u16 pcslen;
    u16 pcrlen;
    unsigned int drops;
    int encap_type; // UDP_ENCAP: 0 none, else the ESP-in-UDP kind
};
udp_sock *udp_sk(const sock *sk) { return (udp_sock *)sk; }

// Receive memory in use across all sockets of the protocol, in every namespace. Updated
// atomically, since no common lock covers the writers.
long udp_memory_allocated; // pages
long udplite_memory_allocated;

// Spreads the same port of different namespaces over different slots. Insert, lookup and removal
// must all use the same mix, or a socket would be searched for in the wrong slot.
u32 udp_net_mix(const net *n) { return n ? n->id * 0x9e3779b1u : 0; }

bool udp_table_alloc(udp_table *t, unsigned int log)
{
    // With log 8 this gives 256 slots and a mask of 255.
    unsigned int size = 1u << log;
    t->hash = (udp_hslot *)kcalloc(size, sizeof(udp_hslot), GFP_KERNEL);
    if (!t->hash)
        return false;
    for (unsigned int i = 0; i < size; i++) {
        INIT_LIST_HEAD(&t->hash[i].head);
        spin_lock_init(&t->hash[i].lock);
    }
    t->mask = size - 1;
    t->log = log;
    return true;
}

udp_hslot *udp_slot(udp_table *t, const net *n, u16 port) { return &t->hash[udp_port_slot(port, udp_net_mix(n), t->log)]; }

// Whether two sockets' bindings collide on one port.
bool udp_bind_conflict(sock *sk, sock *o)
{
    inet_sock *a = inet_sk(sk), *b = inet_sk(o);
    // The port is not compared here, so callers must match it themselves. A socket does not
    // conflict with itself, nor with one in another namespace.
    if (sock_net(sk) != sock_net(o) || sk == o)
        return false;
    // Zero means any address and overlaps every specific one, so only two different nonzero
    // addresses keep the sockets apart. The device test below works the same way.
    if (a->inet_rcv_saddr && b->inet_rcv_saddr && a->inet_rcv_saddr != b->inet_rcv_saddr)
        return false;
    if (a->sk.sk_bound_dev_if && b->sk.sk_bound_dev_if && a->sk.sk_bound_dev_if != b->sk.sk_bound_dev_if)
        return false;
    // Address reuse: both asked for it (SO_REUSEADDR or the switch entry).
    if ((a->sk_reuse || sock_flag(sk, SOCK_REUSEADDR)) && (b->sk_reuse || sock_flag(o, SOCK_REUSEADDR)))
        return false;
    // Port sharing needs the flag on both sockets and the same owner. A socket without an attached
    // sk_socket has no owner to compare, so it falls through to a conflict.
    if (sock_flag(sk, SOCK_REUSEPORT) && sock_flag(o, SOCK_REUSEPORT) && sk->sk_socket && o->sk_socket &&
        SOCK_INODE(sk->sk_socket)->i_uid == SOCK_INODE(o->sk_socket)->i_uid)
        return false;
    return true;
}

// The caller holds the slot's lock and has already ruled out conflicts. The slot must be the one
// udp_slot gives for this port, because udp_lib_unhash later finds it again from inet_num.
void udp_insert(udp_hslot *slot, sock *sk, u16 port)
{
    udp_sock *up = udp_sk(sk);
    inet_sk(sk)->inet_num = port;
    // The port is kept twice: inet_num in host order for comparing and hashing, inet_sport in
    // network order for copying into headers.
    inet_sk(sk)->inet_sport = cpu_to_be16(port);
    list_add_tail(&up->node, &slot->head);
    slot->count++;
    up->hashed = true;
    // This reference belongs to the table and keeps a listed socket alive for lookups.
    sock_hold(sk);
}

// State handed through the untyped callback pointer of the port search.
struct search_ctx {
    udp_table *t;
    sock *sk;
    net *n;
};

// Marks the ports of one slot that this socket can't have. It returns with the slot lock held, so
// that search_take can insert before another binder gets in; search_release drops the lock.
void search_collect(void *c, unsigned int slot, unsigned long *map)
{
    search_ctx *s = (search_ctx *)c;
    udp_hslot *h = &s->t->hash[slot];
    proto_lock_bh(&h->lock);
    const unsigned int w = 8 * sizeof(unsigned long);
    udp_sock *up;
    list_for_each_entry(up, &h->head, node)
    {
        sock *o = &up->inet.sk;
        if (sock_net(o) == s->n && udp_bind_conflict(s->sk, o)) {
            // Ports in one slot are told apart by the bits above log, which index the map. With
            // log 8, port 0x1234 gives bit 18; port 0xC000 gives bit 192, which with 64-bit longs
            // is bit 0 of map[3].
            unsigned int bit = (unsigned int)up->inet.inet_num >> s->t->log;
            map[bit / w] |= 1ul << (bit % w);
        }
    }
}

// Runs under the lock that search_collect left held, so the port found free in the map is still
// free here.
int search_take(void *c, u16 port)
{
    search_ctx *s = (search_ctx *)c;
    udp_insert(&s->t->hash[udp_port_slot(port, udp_net_mix(s->n), s->t->log)], s->sk, port);
    return 0;
}

void search_release(void *c, unsigned int slot) { proto_unlock_bh(&((search_ctx *)c)->t->hash[slot].lock); }

bool search_reserved(void *c, u16 port) { return inet_is_local_reserved_port(((search_ctx *)c)->n, port); }

void search_yield(void *) { cond_resched(); }

// Binds to snum, or to a port chosen from the namespace's local range when snum is zero. Returns 0
// or a negative error; the chosen port is left in inet_num.
int udp_port_pick(sock *sk, unsigned short snum)
{
    udp_sock *up = udp_sk(sk);
    udp_table *t = up->table;
    net *n = sock_net(sk);
    // A socket sits in one slot at a time, so a second bind is refused until the first has been
    // undone.
    if (up->hashed)
        return -EINVAL;
    if (!snum) {
        int low, high;
        inet_get_local_port_range(n, &low, &high);
        search_ctx ctx = {t, sk, n};
        udp_port_search_ops ops = {&ctx, search_collect, search_take, search_release, search_reserved, search_yield};
        // The random value varies the search, so that successive automatic binds don't all try the
        // same ports first.
        int port = udp_port_search(&ops, low, high, t->log, udp_net_mix(n), get_random_u32());
        return port < 0 ? port : 0;
    }
    udp_hslot *h = udp_slot(t, n, snum);
    // Check and insert share one hold of the lock. Releasing it in between would let two sockets
    // both find the port free.
    proto_lock_bh(&h->lock);
    udp_sock *o;
    list_for_each_entry(o, &h->head, node)
    {
        // A slot also holds other ports that hash to it, hence the port comparison before the
        // conflict test.
        if (o->inet.inet_num == snum && udp_bind_conflict(sk, &o->inet.sk)) {
            proto_unlock_bh(&h->lock);
            return -EADDRINUSE;
        }
    }
    udp_insert(h, sk, snum);
    proto_unlock_bh(&h->lock);
    return 0;
}

// Takes the socket out of its table and clears its port. Calling it again does nothing, since
// hashed is then false.
void udp_lib_unhash(sock *sk)
{
    udp_sock *up = udp_sk(sk);
    if (!up->hashed)
        return;
    udp_hslot *h = udp_slot(up->table, sock_net(sk), up->inet.inet_num);
    proto_lock_bh(&h->lock);
    // Read again under the lock, because another caller may have removed the socket since the
    // first test. Only the caller that unlinks it may drop the table's reference.
    bool was = up->hashed;
    if (was) {
        list_del(&up->node);
        h->count--;
        up->hashed = false;
        // Cleared only after the slot was computed from it; the slot can't be found again once the
        // port is zero.
        up->inet.inet_num = 0;
        up->inet.inet_sport = 0;
    }
    proto_unlock_bh(&h->lock);
    // Dropped after unlocking, because this may be the last reference and freeing the socket
    // should not happen under the slot lock.
    if (was)
        sock_put(sk);
}

// Nothing to do here: udp_port_pick has already linked the socket as part of choosing its port.
int udp_hash(sock *) { return 0; }

// The score of sk for a datagram (0: no match).
int compute_score(sock *sk, net *n, u32 saddr, u16 sport, u32 daddr, unsigned short hnum, int dif)
{
    inet_sock *inet = inet_sk(sk);
    if (sock_net(sk) != n || inet->inet_num != hnum)
        return -1;
    // An exact comparison even for zero. Sockets bound to any address match only when udp_lookup
    // passes 0 as the wanted address in its second round.
    if (inet->inet_rcv_saddr != daddr)
        return -1;
    // A plain match is worth 2, and the peer address, peer port and device add 4 each. A socket
    // connected to this sender scores 10, or 14 if also bound to the device. Any mismatch gives
    // -1.
    int score = 2;
    if (inet->inet_daddr) {
        if (inet->inet_daddr != saddr)
            return -1;
        score += 4;
    }
    if (inet->inet_dport) {
        if (inet->inet_dport != sport)
            return -1;
        score += 4;
    }
    if (inet->sk.sk_bound_dev_if) {
        if (inet->sk.sk_bound_dev_if != dif)
            return -1;
        score += 4;
    }
    return score;
}

// The best socket: (destination, port) first, then (any, port); of equal
// scores the first stays.
sock *udp_lookup(udp_table *t, net *n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    unsigned short hnum = be16_to_cpu(dport);
    udp_hslot *h = udp_slot(t, n, hnum);
    sock *best = nullptr;
    proto_lock_bh(&h->lock);
    // The rounds outrank the score: a socket bound to the exact address with score 2 beats an
    // any-address socket with score 14, because the second round is not run once the first finds
    // something.
    const u32 wants[2] = {daddr, 0u};
    for (u32 want : wants) {
        int best_score = 0;
        udp_sock *up;
        list_for_each_entry(up, &h->head, node)
        {
            int s = compute_score(&up->inet.sk, n, saddr, sport, want, hnum, dif);
            if (s > best_score) {
                best_score = s;
                best = &up->inet.sk;
            }
        }
        if (best)
            break;
        // With a zero destination the second round would only repeat the first.
        if (!daddr)
            break;
    }
    // The reference is taken before unlocking, since a concurrent unhash could otherwise free the
    // socket. The caller must drop it with sock_put.
    if (best)
        sock_hold(best);
    proto_unlock_bh(&h->lock);
    return best;
}

// ---------------------------------------------------------------------------
// Receive.

void udp_rmem_release(sk_buff *skb)
{
    sock *sk = skb->sk;
    udp_sock *up = udp_sk(sk);
    // Must round exactly as the charge did, and truesize must not change while the datagram is
    // queued, or the counter drifts. With 4096-byte pages, a truesize of 4097 counts as 2 pages.
    long pages = (long)((skb->truesize + PAGE_SIZE - 1) / PAGE_SIZE);
    __atomic_sub_fetch(up->table->lite ? &udplite_memory_allocated : &udp_memory_allocated, pages, __ATOMIC_RELAXED);
    sock_rfree(skb);
}

// Takes over the skb in every case: it is queued, handed to the encapsulation hook or freed. The
// caller keeps its own socket reference and must not touch the skb afterwards.
int udp_queue_rcv_skb(sock *sk, sk_buff *skb)
{
    udp_sock *up = udp_sk(sk);
    net *n = sock_net(sk);
    bool lite = up->table->lite;
    // An encapsulating socket's datagram may be ESP behind the UDP header,
    // or a keep-alive: those do not reach the receive queue.
    int encap = __atomic_load_n(&up->encap_type, __ATOMIC_RELAXED);
    // A result of zero or less ends the work here and counts as a delivered datagram. A positive
    // one means ordinary data, which goes on to the queue.
    if (encap && udp_encap_rcv_hook && udp_encap_rcv_hook(encap, skb) <= 0) {
        UDP_INC_STATS(n, UDP_MIB_INDATAGRAMS, lite);
        return 0;
    }
    // UDP-Lite sockets that asked for a minimum coverage drop less.
    if (lite && (up->pcflag & 2)) {
        unsigned int cov = be16_to_cpu(udp_hdr(skb)->len);
        // Zero in the field means full coverage and satisfies any minimum. With pcrlen 20, a
        // datagram covering 12 bytes is dropped and one covering 20 is kept.
        if (cov && cov < up->pcrlen) {
            UDP_INC_STATS(n, UDP_MIB_INERRORS, lite);
            kfree_skb(skb);
            return 0;
        }
    }
    long pages = (long)((skb->truesize + PAGE_SIZE - 1) / PAGE_SIZE);
    long *alloc = lite ? &udplite_memory_allocated : &udp_memory_allocated;
    netns_ipv4 *v = net_ipv4(n);
    long limit = v ? v->sysctl_udp_mem[2] : 0;
    // The buffer is charged with truesize, which includes buffer overhead, so many small datagrams
    // fill it well before their payload adds up to sk_rcvbuf.
    if ((unsigned int)sk_rmem_alloc_get(sk) + skb->truesize > (unsigned int)sk->sk_rcvbuf) {
        UDP_INC_STATS(n, UDP_MIB_RCVBUFERRORS, lite);
        goto drop;
    }
    // A limit of zero switches this check off. Pages are charged only after both tests pass, so
    // the drop path has nothing to give back.
    if (limit && __atomic_load_n(alloc, __ATOMIC_RELAXED) + pages > limit) {
        UDP_INC_STATS(n, UDP_MIB_MEMERRORS, lite);
        goto drop;
    }
    __atomic_add_fetch(alloc, pages, __ATOMIC_RELAXED);
    // A datagram may wait in the queue for any length of time, so it must not pin its route or
    // keep a pointer to a device that may go away.
    skb_dst_drop(skb);
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);
    // Must come after skb_set_owner_r, which installs its own destructor; in the other order the
    // page count would not be reduced.
    skb->destructor = udp_rmem_release;
    skb_queue_tail(&sk->sk_receive_queue, skb);
    UDP_INC_STATS(n, UDP_MIB_INDATAGRAMS, lite);
    // Once queued, the skb may already have been read and freed by another thread, so nothing from
    // here on looks at it.
    if (!sock_flag(sk, SOCK_DEAD) && sk->sk_data_ready)
        sk->sk_data_ready(sk);
    return 0;
drop:
    UDP_INC_STATS(n, UDP_MIB_INERRORS, lite);
    __atomic_add_fetch(&up->drops, 1, __ATOMIC_RELAXED);
    kfree_skb(skb);
    return 0;
}

// Every socket that takes a multicast or broadcast datagram gets a copy.
int udp_mcast_deliver(udp_table *t, net *n, sk_buff *skb, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    unsigned short hnum = be16_to_cpu(dport);
    udp_hslot *h = udp_slot(t, n, hnum);
    // Targets are collected with references under the lock and served after it is dropped, which
    // keeps cloning, queueing and wakeups out of the locked section.
    sock *targets[32];
    int count = 0;
    proto_lock_bh(&h->lock);
    udp_sock *up;
    list_for_each_entry(up, &h->head, node)
    {
        inet_sock *inet = &up->inet;
        sock *sk = &inet->sk;
        if (sock_net(sk) != n || inet->inet_num != hnum)
            continue;
        // Unlike the scored lookup, any-address sockets and exactly bound ones receive side by
        // side.
        if (inet->inet_rcv_saddr && inet->inet_rcv_saddr != daddr)
            continue;
        if ((inet->inet_daddr && inet->inet_daddr != saddr) || (inet->inet_dport && inet->inet_dport != sport))
            continue;
        if (inet->sk.sk_bound_dev_if && inet->sk.sk_bound_dev_if != dif)
            continue;
        // Group traffic also has to pass the socket's own membership and source filter.
        if (ipv4_is_multicast(daddr) && !ip_mc_sf_allow(sk, daddr, saddr, dif))
            continue;
        if (count < 32) {
            sock_hold(sk);
            targets[count++] = sk;
        }
    }
    proto_unlock_bh(&h->lock);
    for (int i = 0; i < count; i++) {
        // The last target gets the original and the others get clones: with three targets, two
        // clones are made. A failed clone costs only that one socket its copy.
        sk_buff *c = i == count - 1 ? skb : skb_clone(skb, GFP_ATOMIC);
        if (c)
            udp_queue_rcv_skb(targets[i], c);
        sock_put(targets[i]);
    }
    // Without a target nobody has consumed the original, so it is released here. No ICMP error is
    // sent for multicast or broadcast.
    if (!count) {
        consume_skb(skb);
        UDP_INC_STATS(n, UDP_MIB_IGNOREDMULTI, t->lite);
    }
    return 0;
}

// Common receive path of both protocols. The skb arrives with data at the transport header and is
// consumed on every path; the result is 0 even for a dropped packet.
int __udp4_lib_rcv(sk_buff *skb, udp_table *t)
{
    rtable *rt = skb_rtable(skb);
    net *n = dev_net(rt ? rt->dst.dev : skb->dev);
    bool lite = t->lite;
    unsigned int ulen = 0, cov = 0;
    // The eight header bytes must be contiguous before they are read. Header pointers are taken
    // only further down, because the pull may move the data.
    if (!pskb_may_pull(skb, 8))
        goto short_packet;
    if (udp_hdr_check(skb->data, skb->len, lite, &ulen, &cov))
        goto short_packet;
    // Cuts off anything beyond the UDP length, such as link padding. udp_recvmsg and udp_ioctl
    // rely on this when they take skb->len minus 8 as the payload size.
    if (ulen < skb->len)
        skb_trim(skb, ulen);
    {
        const iphdr *iph = ip_hdr(skb);
        udphdr *uh = (udphdr *)skb->data;
        skb_reset_transport_header(skb);
        // A zero sum means none (UDP only); otherwise it must check.
        if (lite || uh->check) {
            // The pseudo-header carries the full length even when a UDP-Lite sum covers only part
            // of the data.
            wsum psum = csum_tcpudp_nofold(iph->saddr, iph->daddr, ulen, lite ? IPPROTO_UDPLITE : IPPROTO_UDP, 0);
            // The stored checksum is part of the bytes summed, so an intact datagram folds to
            // zero.
            if (csum_fold(skb_checksum(skb, 0, (int)cov, psum)))
                goto csum_error;
        }
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        int dif = skb->skb_iif ? skb->skb_iif : skb->dev->ifindex;
        if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
            return udp_mcast_deliver(t, n, skb, iph->saddr, uh->source, iph->daddr, uh->dest, dif);
        // The source is passed along so that a connected socket can win over an unconnected one on
        // the same port.
        sock *sk = udp_lookup(t, n, iph->saddr, uh->source, iph->daddr, uh->dest, dif);
        if (sk) {
            udp_queue_rcv_skb(sk, skb);
            sock_put(sk);
            return 0;
        }
        UDP_INC_STATS(n, UDP_MIB_NOPORTS, lite);
        // Nobody listens: the sender hears about it. The datagram's IP
        // header is at its network header still.
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
        kfree_skb(skb);
        return 0;
    }
short_packet:
    UDP_INC_STATS(n, UDP_MIB_INERRORS, lite);
    kfree_skb(skb);
    return 0;
csum_error:
    UDP_INC_STATS(n, UDP_MIB_CSUMERRORS, lite);
    UDP_INC_STATS(n, UDP_MIB_INERRORS, lite);
    kfree_skb(skb);
    return 0;
}

int udp_rcv(sk_buff *skb) { return __udp4_lib_rcv(skb, &udp_tbl); }
int udplite_rcv(sk_buff *skb) { return __udp4_lib_rcv(skb, &udplite_tbl); }

// An ICMP error about one of our datagrams (skb->data its IP header).
int __udp4_lib_err(sk_buff *skb, u32 info, udp_table *t)
{
    const iphdr *iph = (const iphdr *)skb->data;
    unsigned int off = iph->ihl * 4u;
    // At least the IP header and eight bytes of UDP header must be quoted, or the ports can't be
    // read.
    if (skb->len < off + 8)
        return 0;
    const udphdr *uh = (const udphdr *)(skb->data + off);
    const icmphdr *icmph = icmp_hdr(skb);
    net *n = dev_net(skb->dev);
    // Addresses and ports are swapped to look the packet up as if the peer had sent it to us.
    sock *sk = udp_lookup(t, n, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev ? skb->dev->ifindex : 0);
    if (!sk)
        return 0;
    int err = 0;
    bool harderr = false;
    switch (icmph->type) {
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        goto out;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        if (icmph->code == ICMP_FRAG_NEEDED) {
            // The path MTU is updated whatever the socket's setting; only sockets that do path MTU
            // discovery also see EMSGSIZE.
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet_sk(sk)->pmtudisc != IP_PMTUDISC_DONT) {
                err = EMSGSIZE;
                harderr = true;
                break;
            }
            goto out;
        }
        err = EHOSTUNREACH;
        if (icmph->code <= NR_ICMP_UNREACH) {
            harderr = true;
            err = icmph->code == ICMP_PORT_UNREACH ? ECONNREFUSED : EHOSTUNREACH;
        }
        break;
    case ICMP_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        goto out;
    default:
        goto out;
    }
    {
        inet_sock *inet = inet_sk(sk);
        // With IP_RECVERR the socket gets every error that reaches this point, soft ones included,
        // with details on its error queue. Without it, only hard errors on a connected socket are
        // reported, since an unconnected one could not tell which destination failed.
        if (inet->recverr)
            ip_icmp_error(sk, skb, err, uh->dest, info, (u8 *)(uh + 1));
        else if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            goto out;
        sk->sk_err = err;
        sk_wake_up(sk, 1, nullptr);
    }
out:
    sock_put(sk);
    return 0;
}

int udp_err(sk_buff *skb, u32 info) { return __udp4_lib_err(skb, info, &udp_tbl); }
int udplite_err(sk_buff *skb, u32 info) { return __udp4_lib_err(skb, info, &udplite_tbl); }

// ---------------------------------------------------------------------------
// Send.

// Fills the UDP header of a built datagram and sends it.
int udp_send_skb(sk_buff *skb, flowi4 *fl4, sock *sk)
{
    udp_sock *up = udp_sk(sk);
    inet_sock *inet = inet_sk(sk);
    bool lite = up->table->lite;
    int offset = skb_transport_offset(skb);
    unsigned int len = skb->len - (unsigned int)offset;
    udphdr *uh = udp_hdr(skb);
    uh->source = inet->inet_sport;
    uh->dest = fl4->fl4_dport;
    // The field lies inside the summed range, so it must be zero while the sum is computed.
    uh->check = 0;
    unsigned int cov = len;
    if (lite) {
        // The coverage field replaces the length (0: everything).
        unsigned int want = (up->pcflag & 1) ? up->pcslen : 0;
        // With 100 bytes in all and pcslen 20, coverage is 20 and the field holds 20. With pcslen
        // 200 everything is covered and the field holds 0.
        if (want && want < len)
            cov = want < 8 ? 8 : want;
        uh->len = cov == len ? 0 : cpu_to_be16((u16)cov);
    } else {
        uh->len = cpu_to_be16((u16)len);
    }
    if (!lite && inet->sk_no_check_tx) {
        uh->check = 0;
    } else {
        wsum psum = csum_tcpudp_nofold(fl4->saddr, fl4->daddr, len, lite ? IPPROTO_UDPLITE : IPPROTO_UDP, 0);
        sum16 c = csum_fold(skb_checksum(skb, offset, (int)cov, psum));
        // A computed zero goes out as 0xffff, because zero on the wire means no checksum. Both
        // values are equal in ones' complement arithmetic, so the receiver's test still passes.
        uh->check = c ? c : 0xffff;
    }
    skb->ip_summed = CHECKSUM_NONE;
    int err = ip_send_skb(sock_net(sk), skb);
    if (err) {
        // A full queue below is reported only to sockets that asked for errors; for the rest it is
        // counted and the send looks successful, as with any lost datagram.
        if (err == -ENOBUFS && !inet->recverr) {
            UDP_INC_STATS(sock_net(sk), UDP_MIB_SNDBUFERRORS, lite);
            err = 0;
        }
    } else {
        UDP_INC_STATS(sock_net(sk), UDP_MIB_OUTDATAGRAMS, lite);
    }
    return err;
}

// Turns all corked pieces into one datagram and sends it. The caller holds the socket lock. The
// corked state ends here even if building or sending fails.
int udp_push_pending_frames(sock *sk)
{
    udp_sock *up = udp_sk(sk);
    inet_sock *inet = inet_sk(sk);
    flowi4 *fl4 = &inet->cork.fl;
    int err = 0;
    sk_buff *skb = __ip_make_skb(sk, fl4, &inet->sk_write_queue, &inet->cork.base);
    if (skb)
        err = udp_send_skb(skb, fl4, sk);
    up->pending = 0;
    return err;
}

// Drops a corked datagram unsent. The caller holds the socket lock.
void udp_flush_pending_frames(sock *sk)
{
    udp_sock *up = udp_sk(sk);
    if (up->pending) {
        up->pending = 0;
        ip_flush_pending_frames(sk);
    }
}

// The data source of a send: the first append also leaves the 8 bytes of
// the header (filled when the datagram is complete) in front of the data.
struct udp_frag {
    msghdr_k *msg;
    // Header bytes still to be reserved: 8 for the first append of a datagram, 0 for later ones.
    int hdr;
};

// Called for successive ranges of the datagram, where offset counts the header too. For offset 0
// and length 100 with hdr 8, it zeroes 8 bytes and copies 92 from message offset 0. A range wholly
// inside the header copies nothing.
int udp_getfrag(void *from, char *to, int offset, int len, int odd, sk_buff *skb)
{
    udp_frag *f = (udp_frag *)from;
    if (offset < f->hdr) {
        int n = f->hdr - offset < len ? f->hdr - offset : len;
        memset(to, 0, (size_t)n);
        to += n;
        offset += n;
        len -= n;
        if (!len)
            return 0;
    }
    return ip_generic_getfrag(f->msg, to, offset - f->hdr, len, odd, skb);
}

int udp_sendmsg(sock *sk, msghdr_k *msg, size_t len)
{
    inet_sock *inet = inet_sk(sk);
    udp_sock *up = udp_sk(sk);
    net *n = sock_net(sk);
    bool corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
    // The 16-bit UDP length includes the header, which leaves at most 65527 bytes of payload.
    if (len > 0xFFFF - 8)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    // A cheap test without the lock. It is repeated under the lock, because another thread may
    // have pushed the datagram meanwhile; in that case this send starts a new one.
    if (up->pending) {
        // Appending to a corked datagram.
        lock_sock(sk);
        if (up->pending) {
            // An append uses the flow stored when the cork began, so an address given in this
            // message is not looked at.
            udp_frag more = {msg, 0};
            int err = ip_append_data(sk, &inet->cork.fl, udp_getfrag, &more, (int)len, 0, nullptr, nullptr,
                                     corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
            // One failed append discards the whole corked datagram, including the parts of earlier
            // sends.
            if (err)
                udp_flush_pending_frames(sk);
            else if (!corkreq)
                err = udp_push_pending_frames(sk);
            release_sock(sk);
            return err ? err : (int)len;
        }
        release_sock(sk);
    }
    u32 daddr;
    u16 dport;
    // Means that the route cached on the socket may be used. Control data, source routing and
    // multicast each clear it, since they can lead to a different route.
    bool connected = false;
    if (msg->msg_name) {
        const sockaddr_in *usin = (const sockaddr_in *)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(*usin))
            return -EINVAL;
        if (usin->sin_family != AF_INET) {
            if (usin->sin_family != AF_UNSPEC)
                return -EAFNOSUPPORT;
        }
        daddr = usin->sin_addr.s_addr;
        dport = usin->sin_port;
        if (!dport)
            return -EINVAL;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = inet->inet_daddr;
        dport = inet->inet_dport;
        connected = true;
    }
    ipcm_cookie ipc;
    ipcm_init_sk(&ipc, inet);
    if (msg->msg_controllen) {
        int err = ip_cmsg_send(sk, msg, &ipc, false);
        if (err)
            return err;
        connected = false;
    }
    if (!ipc.opt && inet->inet_opt)
        ipc.opt = inet->inet_opt;
    // Until here ipc.addr holds the requested source address; from now on it carries the final
    // destination for the IP layer.
    u32 saddr = ipc.addr;
    ipc.addr = daddr;
    u32 faddr = daddr;
    if (ipc.opt && ipc.opt->opt.srr) {
        if (!daddr)
            return -EINVAL;
        // With a source route the lookup aims at the first hop, while ipc.addr keeps the final
        // destination.
        faddr = ipc.opt->opt.faddr;
        connected = false;
    }
    u8 tos = (u8)(ipc.tos >= 0 ? ipc.tos : inet->tos);
    int oif = ipc.oif ? ipc.oif : inet->sk.sk_bound_dev_if;
    if (ipv4_is_multicast(daddr)) {
        // Multicast has its own default device and source address, which apply only where the
        // caller or the socket did not choose one.
        if (!oif || oif == inet->uc_index)
            oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
        connected = false;
    } else if (!oif) {
        oif = inet->uc_index;
    }
    if (!saddr)
        saddr = inet->inet_saddr;

    rtable *rt = nullptr;
    if (connected)
        rt = (rtable *)__sk_dst_check(sk, 0);
    flowi4 fl4_stack;
    flowi4 *fl4 = &fl4_stack;
    if (rt) {
        // This send needs its own reference, dropped by ip_rt_put at the end, because the socket's
        // cached route may be replaced meanwhile.
        dst_hold(&rt->dst);
        flowi4_init_output(fl4, oif, ipc.mark, (u8)RT_TOS(tos), RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol, 0, faddr,
                           inet->inet_saddr ? inet->inet_saddr : inet->cork.fl.saddr, dport, inet->inet_sport, 0);
        if (!fl4->saddr)
            fl4->saddr = inet->cork.fl.saddr;
    } else {
        flowi4_init_output(fl4, oif, ipc.mark, (u8)RT_TOS(tos), RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol, 0, faddr,
                           saddr, dport, inet->inet_sport, 0);
        // The lookup also completes the flow, including a source address left at zero. The
        // checksum and the IP header need those values later.
        rt = ip_route_output_flow(n, fl4, sk);
        if (IS_ERR(rt)) {
            int err = (int)PTR_ERR(rt);
            if (err == -ENETUNREACH)
                IP_INC_STATS(n, IPSTATS_MIB_OUTNOROUTES);
            return err;
        }
        // Broadcasting has to be enabled explicitly with SO_BROADCAST, which guards against doing
        // it by accident.
        if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
            ip_rt_put(rt);
            return -EACCES;
        }
        if (connected) {
            // A second reference, owned by the socket's route cache; the first stays with this
            // send.
            dst_hold(&rt->dst);
            sk_dst_set(sk, &rt->dst);
        }
    }
    // A destination of zero is replaced by the address the route lookup settled on.
    if (!ipc.addr)
        ipc.addr = fl4->daddr;
    int err;
    if (!corkreq) {
        // The cork lives on the stack and the socket lock is not taken, so several threads can
        // send on one socket without waiting for each other.
        inet_cork cork;
        memset(&cork, 0, sizeof cork);
        udp_frag first = {msg, 8};
        sk_buff *skb = ip_make_skb(sk, fl4, udp_getfrag, &first, (int)len + 8, 0, &ipc, &rt, &cork, msg->msg_flags);
        err = IS_ERR(skb) ? (int)PTR_ERR(skb) : 0;
        if (skb && !IS_ERR(skb))
            err = udp_send_skb(skb, fl4, sk);
    } else {
        lock_sock(sk);
        // The flow is saved in the socket because later appends and the final push happen in other
        // calls, when this stack frame is gone.
        inet->cork.fl = *fl4;
        // Set before the append, because udp_flush_pending_frames does nothing unless pending is
        // set and a failed append would leave its pieces behind.
        up->pending = 1;
        udp_frag first = {msg, 8};
        err = ip_append_data(sk, &inet->cork.fl, udp_getfrag, &first, (int)len + 8, 0, &ipc, &rt,
                             msg->msg_flags | MSG_MORE);
        if (err)
            udp_flush_pending_frames(sk);
        else if (!corkreq)
            err = udp_push_pending_frames(sk);
        release_sock(sk);
    }
    ip_rt_put(rt);
    if (err == -ENOBUFS || err == -ENOMEM)
        UDP_INC_STATS(n, UDP_MIB_SNDBUFERRORS, up->table->lite);
    return err ? err : (int)len;
}

// Returns one datagram per call; what does not fit the buffer is lost with it. Checksums were
// verified before queueing, so the data is copied without another check.
int udp_recvmsg(sock *sk, msghdr_k *msg, size_t len, int flags, int *addr_len)
{
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, (int)len, addr_len);
    int err = 0;
    sk_buff *skb = proto_recv_datagram(sk, (unsigned int)flags, &err);
    if (!skb)
        return err;
    // Queued with the UDP header at the data.
    unsigned int ulen = skb->len - 8;
    unsigned int copied = ulen;
    // A 100-byte payload read into 60 bytes copies 60 and sets MSG_TRUNC in the message. The
    // result is 60, or 100 if the caller passed MSG_TRUNC in flags.
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = (unsigned int)len;
    }
    err = proto_copy_datagram(skb, 8, msg, copied);
    if (!err) {
        const udphdr *uh = udp_hdr(skb);
        proto_fill_sin(msg, ip_hdr(skb)->saddr, uh->source, addr_len);
        if (inet_sk(sk)->cmsg_flags)
            ip_cmsg_recv_offset(msg, sk, skb, 8, 8);
        if (flags & MSG_TRUNC)
            copied = ulen;
    }
    proto_free_datagram(sk, skb);
    return err ? err : (int)copied;
}

// Forgets the peer, and gives up the local address and port only if they were assigned
// automatically; those the user bound explicitly stay.
int udp_disconnect(sock *sk, int)
{
    inet_sock *inet = inet_sk(sk);
    sk->sk_state = TCP_CLOSE;
    inet->inet_daddr = 0;
    inet->inet_dport = 0;
    // a bound device stays
    if (!inet->sk_userlocks_addr)
        inet->inet_rcv_saddr = inet->inet_saddr = 0;
    // Unhashing still works with the address cleared, since the slot depends only on port and
    // namespace.
    if (!inet->sk_userlocks_port && inet->inet_num)
        udp_lib_unhash(sk);
    // The cached route led to the old peer.
    sk_dst_reset(sk);
    return 0;
}

int udp_lib_setsockopt(sock *sk, int level, int optname, const void *optval, unsigned int optlen)
{
    udp_sock *up = udp_sk(sk);
    bool lite = up->table->lite;
    // Options of any other level belong to IP and are passed down unchanged.
    if (level != (lite ? SOL_UDPLITE : SOL_UDP))
        return ip_setsockopt(sk, level, optname, optval, optlen);
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    if (copy_from_user(&val, optval, sizeof val))
        return -EFAULT;
    switch (optname) {
    case UDP_CORK:
        if (val) {
            up->corkflag = 1;
        } else {
            // Uncorking sends whatever has gathered so far, and an error from that send becomes
            // the result of setsockopt.
            up->corkflag = 0;
            lock_sock(sk);
            int err = up->pending ? udp_push_pending_frames(sk) : 0;
            release_sock(sk);
            return err;
        }
        return 0;
    case UDP_ENCAP:
        // No encapsulation, or ESP-in-UDP with or without the non-IKE
        // marker: no other kind is handled here.
        if (val != 0 && val != UDP_ENCAP_ESPINUDP_NON_IKE && val != UDP_ENCAP_ESPINUDP)
            return -ENOPROTOOPT;
        // Atomic because the receive path reads the value without taking the socket lock.
        __atomic_store_n(&up->encap_type, val, __ATOMIC_RELAXED);
        return 0;
    case UDPLITE_SEND_CSCOV:
        if (!lite)
            return -ENOPROTOOPT;
        // Coverage must include the eight-byte header, so 1 to 7 and negative values become 8.
        // Zero stays zero, and larger values are capped at what 16 bits hold.
        if (val != 0 && val < 8)
            val = 8;
        else if (val > 0xffff)
            val = 0xffff;
        up->pcslen = (u16)val;
        up->pcflag |= 1;
        return 0;
    case UDPLITE_RECV_CSCOV:
        if (!lite)
            return -ENOPROTOOPT;
        if (val != 0 && val < 8)
            val = 8;
        else if (val > 0xffff)
            val = 0xffff;
        up->pcrlen = (u16)val;
        up->pcflag |= 2;
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int udp_lib_getsockopt(sock *sk, int level, int optname, void *optval, int *optlen)
{
    udp_sock *up = udp_sk(sk);
    bool lite = up->table->lite;
    if (level != (lite ? SOL_UDPLITE : SOL_UDP))
        return ip_getsockopt(sk, level, optname, optval, optlen);
    int len;
    if (copy_from_user(&len, optlen, sizeof len))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    int val;
    switch (optname) {
    case UDP_CORK:
        val = up->corkflag;
        break;
    case UDP_ENCAP:
        val = __atomic_load_n(&up->encap_type, __ATOMIC_RELAXED);
        break;
    case UDPLITE_SEND_CSCOV:
        if (!lite)
            return -ENOPROTOOPT;
        val = up->pcslen;
        break;
    case UDPLITE_RECV_CSCOV:
        if (!lite)
            return -ENOPROTOOPT;
        val = up->pcrlen;
        break;
    default:
        return -ENOPROTOOPT;
    }
    // A shorter buffer gets only the first bytes of the value, and the length actually copied is
    // written back.
    if (len > (int)sizeof val)
        len = sizeof val;
    if (copy_to_user(optlen, &len, sizeof len) || copy_to_user(optval, &val, (size_t)len))
        return -EFAULT;
    return 0;
}

int udp_ioctl(sock *sk, int cmd, unsigned long arg)
{
    if (cmd == 0x541B /* SIOCINQ */) {
        // The payload of the next datagram.
        int amount = 0;
        unsigned long flags;
        // The queue lock keeps a reader from removing and freeing the datagram while its length is
        // read. An empty queue reports 0, the same as a datagram without payload.
        spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
        sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb)
            amount = (int)skb->len - 8;
        spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
        return copy_to_user((void *)arg, &amount, sizeof amount) ? -EFAULT : 0;
    }
    return proto_ioctl_common(sk, cmd, arg);
}

// Choosing the table here is what makes a socket UDP or UDP-Lite; the shared handlers all go by
// it.
int udp_init_sock_common(sock *sk, udp_table *t)
{
    udp_sock *up = udp_sk(sk);
    INIT_LIST_HEAD(&up->node);
    up->table = t;
    up->hashed = false;
    netns_ipv4 *v = net_ipv4(sock_net(sk));
    (void)v;
    return 0;
}

int udp_init_sock(sock *sk) { return udp_init_sock_common(sk, &udp_tbl); }
int udplite_init_sock(sock *sk) { return udp_init_sock_common(sk, &udplite_tbl); }

void udp_destroy_sock(sock *sk)
{
    lock_sock(sk);
    udp_flush_pending_frames(sk);
    release_sock(sk);
}

// The corked data goes first, then the group memberships, then the table entry, so that no new
// datagram can find the socket when sk_common_release tears it down.
void udp_close(sock *sk, long)
{
    udp_destroy_sock(sk);
    ip_mc_drop_socket(sk);
    udp_lib_unhash(sk);
    sk_common_release(sk);
}

proto udp_prot, udplite_prot;
inet_protosw udp_protosw, udplite_protosw;
const net_protocol udp_protocol = {nullptr, udp_rcv, udp_err, 1, 0};
const net_protocol udplite_protocol = {nullptr, udplite_rcv, udplite_err, 1, 0};

// Both protocols share every handler; only the name, the init function and the memory counter
// differ.
void udp_proto_fill(proto *p, const char *name, int (*init)(sock *), long *mem)
{
    p->name = name;
    p->obj_size = sizeof(udp_sock);
    p->init = init;
    p->destroy = udp_destroy_sock;
    p->close = udp_close;
    p->pre_connect = nullptr;
    p->connect = ip4_datagram_connect;
    p->disconnect = udp_disconnect;
    p->ioctl = udp_ioctl;
    p->setsockopt = udp_lib_setsockopt;
    p->getsockopt = udp_lib_getsockopt;
    p->sendmsg = udp_sendmsg;
    p->recvmsg = udp_recvmsg;
    p->hash = udp_hash;
    p->unhash = udp_lib_unhash;
    p->get_port = udp_port_pick;
    p->memory_allocated = mem;
}

int udp_seq_show_table(seq_file *m, udp_table *t)
{
    seq_printf(m, "%-127s\n",
               "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops");
    for (unsigned int i = 0; t->hash && i <= t->mask; i++) {
        udp_hslot *h = &t->hash[i];
        // Tested without the lock to skip empty slots cheaply; the list itself is walked only
        // under the lock.
        if (list_empty(&h->head))
            continue;
        proto_lock_bh(&h->lock);
        udp_sock *up;
        list_for_each_entry(up, &h->head, node)
        {
            size_t start = m->count;
            sock *sk = &up->inet.sk;
            // The sockets of the file's name space only.
            if (sock_net(sk) != seq_file_net(m))
                continue;
            inet_sock *inet = &up->inet;
            // A socket no longer attached to a file has no inode, so inode and uid are shown as 0.
            unsigned long ino = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
            u32 uid = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : 0;
            // The first column is the slot number, so sockets in the same slot show the same
            // value. The peer port is converted to host order to match inet_num.
            seq_printf(m, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u", (int)i,
                       inet->inet_rcv_saddr, inet->inet_num, inet->inet_daddr, be16_to_cpu(inet->inet_dport),
                       sk->sk_state, sk_wmem_alloc_get(sk), sk_rmem_alloc_get(sk), 0, 0ul, 0, uid, 0, ino,
                       __atomic_load_n(&sk->sk_refcnt, __ATOMIC_RELAXED), (void *)sk,
                       __atomic_load_n(&up->drops, __ATOMIC_RELAXED));
            // Lines are padded to a fixed width.
            for (size_t w = m->count - start; w < 127; w++)
                seq_putc(m, ' ');
            seq_putc(m, '\n');
        }
        proto_unlock_bh(&h->lock);
    }
    return 0;
}

int udp_seq_show(seq_file *m, void *) { return udp_seq_show_table(m, &udp_tbl); }
int udplite_seq_show(seq_file *m, void *) { return udp_seq_show_table(m, &udplite_tbl); }

} // namespace

int udp_start(void)
{
    unsigned int log = udp_table_log((u64)totalram_pages() * PAGE_SIZE, 0);
    // The tables must exist before the protocols are registered, because bind and receive use them
    // without checking. Failure here stops the boot.
    if (!udp_table_alloc(&udp_tbl, log) || !udp_table_alloc(&udplite_tbl, log))
        panic("UDP: failed to alloc udp_table\n");
    udp_proto_fill(&udp_prot, "UDP", udp_init_sock, &udp_memory_allocated);
    udp_proto_fill(&udplite_prot, "UDP-Lite", udplite_init_sock, &udplite_memory_allocated);
    if (proto_register(&udp_prot) || proto_register(&udplite_prot))
        return -ENOBUFS;
    udp_protosw = {LIST_HEAD_INIT(udp_protosw.list), SOCK_DGRAM, IPPROTO_UDP, &udp_prot, &inet_dgram_ops,
                   INET_PROTOSW_PERMANENT};
    udplite_protosw = {LIST_HEAD_INIT(udplite_protosw.list), SOCK_DGRAM, IPPROTO_UDPLITE, &udplite_prot,
                       &inet_dgram_ops, 0};
    inet_register_protosw(&udp_protosw);
    inet_register_protosw(&udplite_protosw);
    if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add UDP protocol\n", __func__);
    if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add UDP-Lite protocol\n", __func__);
    proc_create_single_data("net/udp", 0444, nullptr, udp_seq_show, nullptr);
    proc_create_single_data("net/udplite", 0444, nullptr, udplite_seq_show, nullptr);
    return 0;
}

// Derives the three thresholds from the base: 1000 gives 750, 1000 and 1500. In sysctl_udp_mem the
// third entry is the one udp_queue_rcv_skb enforces.
void udp_set_mem_defaults(long *mem, unsigned long buffer_pages)
{
    long l = (long)udp_mem_base(buffer_pages);
    // Dividing first keeps the product from overflowing at the price of rounding down: a base of
    // 1002 gives 750, not 751.
    mem[0] = l / 4 * 3;
    mem[1] = l;
    mem[2] = l / 2 * 3;
}
