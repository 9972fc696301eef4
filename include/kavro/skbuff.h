// The socket buffer: one packet record for the whole network stack. The
// linear data lies in [head, end) with head <= data <= tail <= end; the
// shared information block follows at end (its room is a fixed 256 bytes in
// the accounting, the 64-byte-aligned size of the block on this machine).
// Packets are charged to sockets in true size: the usable buffer plus 192
// (the record's room) plus that block.
#pragma once

#include <kavro/compiler.h>
#include <kavro/gfp.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <string.h>

struct sock;
struct net_device;
struct sk_buff;

// Header offsets are counted from head; this one means "not set".
#define SKB_OFFSET_UNSET 0xffffu
#define SMP_CACHE_BYTES 64u
#define SKB_DATA_ALIGN(x) (((x) + (SMP_CACHE_BYTES - 1)) & ~(SMP_CACHE_BYTES - 1))
// The accounted rooms of the record and of the shared block.
#define SKB_RECORD_ROOM 192u
#define SKB_SHINFO_ACCOUNT 256u
#define SKB_TRUESIZE(x) ((x) + SKB_RECORD_ROOM + SKB_SHINFO_ACCOUNT)
#define MAX_SKB_FRAGS 17u
#define SKB_FRAG_PAGE_SIZE 4096u
// Receive buffers: headroom kept for the link layer, and the range of
// len + headroom served from page fragments.
#define NET_SKB_PAD 64u
#define NET_IP_ALIGN 2u
#define SKB_WITH_OVERHEAD(x) ((x) - SKB_SHINFO_ACCOUNT)
#define SKB_SMALL_HEAD_LIMIT 768u

// One page of a fragment: shared by reference.
struct skb_page {
    int refs;
    u8 data[SKB_FRAG_PAGE_SIZE];
};

struct skb_frag {
    skb_page *page;
    u32 len;
    u32 offset;
};

struct skb_shared_info {
    u8 flags; // bit 0: user-space zero-copy pages present
    u8 meta_len;
    u8 nr_frags;
    u8 tx_flags;
    u16 gso_size;
    u16 gso_segs;
    sk_buff *frag_list;
    u64 hwtstamp;
    u32 gso_type;
    u32 tskey;
    int dataref; // the records sharing this buffer
    void *destructor_arg;
    skb_frag frags[MAX_SKB_FRAGS];
};
// The physical room of the block at end.
#define SKB_SHINFO_ROOM                                                                                  \
    (SKB_DATA_ALIGN(sizeof(skb_shared_info)) > SKB_SHINFO_ACCOUNT ? SKB_DATA_ALIGN(sizeof(skb_shared_info)) \
                                                                 : SKB_SHINFO_ACCOUNT)
#if defined(KAVRO_ARM)
static_assert(SKB_DATA_ALIGN(sizeof(skb_shared_info)) == 256, "the shared block takes 256 bytes");
#endif

// Fast-clone states.
enum { SKB_FCLONE_UNAVAILABLE = 0, SKB_FCLONE_ORIG = 1, SKB_FCLONE_CLONE = 2 };

// Request flags of __alloc_skb.
#define SKB_ALLOC_FCLONE 0x01
#define SKB_ALLOC_RX 0x02
#define SKB_ALLOC_NAPI 0x04

struct sk_buff {
    sk_buff *next;
    sk_buff *prev;
    sock *sk;
    net_device *dev;
    char cb[48]; // private to the layer holding the packet
    unsigned long _skb_refdst;
    void (*destructor)(sk_buff *skb);
    unsigned int len;      // bytes in all, linear plus paged
    unsigned int data_len; // bytes in the paged part
    u16 mac_len;
    u16 hdr_len;
    u8 cloned : 1;
    u8 nohdr : 1;
    u8 fclone : 2;
    u8 unused_bit : 1;
    u8 head_frag : 1;
    u8 pfmemalloc : 1;
    u8 peeked : 1;
    u32 priority;
    u32 mark;
    u32 hash;
    u16 transport_header;
    u16 network_header;
    u16 mac_header;
    // The network device core's fields: the protocol (network order), the
    // packet type of a received frame (PACKET_*), the checksum state, the
    // transmit queue, the interface the packet came in on, the receive time.
    u16 protocol;
    u8 pkt_type : 3;
    u8 ip_summed : 2;
    u8 l4_hash : 1;     // the hash covers the ports
    u8 sw_hash : 1;     // the hash was computed in software
    u8 foreign_dst : 1; // the destination is not one of the device's own
    u8 pfmemalloc_rx : 1;
    u8 skb_mstamp_set : 1;
    u16 queue_mapping;
    u16 vlan_proto;
    u16 vlan_tci;
    int skb_iif;
    unsigned int napi_id;
    u32 csum;
    u32 tc_index;
    s64 tstamp; // nanoseconds, 0 when not stamped
    // From here on the fields are set explicitly at allocation.
    u8 *tail;
    u8 *end;
    u8 *head;
    u8 *data;
    unsigned int truesize;
    int users;
};

// A pair of records allocated together; the companion serves the first
// clone of the primary without another allocation.
struct sk_buff_fclones {
    sk_buff skb1;
    sk_buff skb2;
    int fclone_ref;
};

struct sk_buff_head {
    sk_buff *next;
    sk_buff *prev;
    u32 qlen;
    spinlock_t lock;
};

static inline skb_shared_info *skb_shinfo(const sk_buff *skb) { return (skb_shared_info *)skb->end; }
static inline bool skb_is_nonlinear(const sk_buff *skb) { return skb->data_len != 0; }
static inline unsigned int skb_headlen(const sk_buff *skb) { return skb->len - skb->data_len; }
static inline u8 *skb_tail_pointer(const sk_buff *skb) { return skb->tail; }
static inline u8 *skb_end_pointer(const sk_buff *skb) { return skb->end; }
static inline unsigned int skb_end_offset(const sk_buff *skb) { return (unsigned int)(skb->end - skb->head); }
static inline unsigned int skb_headroom(const sk_buff *skb) { return (unsigned int)(skb->data - skb->head); }
static inline bool skb_cloned(const sk_buff *skb)
{
    return skb->cloned && __atomic_load_n(&skb_shinfo(skb)->dataref, __ATOMIC_RELAXED) != 1;
}
static inline bool skb_shared(const sk_buff *skb) { return __atomic_load_n(&skb->users, __ATOMIC_RELAXED) != 1; }
static inline sk_buff *skb_get(sk_buff *skb)
{
    __atomic_add_fetch(&skb->users, 1, __ATOMIC_RELAXED);
    return skb;
}

static inline int skb_tailroom(const sk_buff *skb)
{
    return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}

// The 48-byte private area of the current layer as a record of its own.
template <typename T> static inline T *skb_cb(sk_buff *skb)
{
    static_assert(sizeof(T) <= sizeof(((sk_buff *)nullptr)->cb), "fits the control buffer");
    return (T *)skb->cb;
}

// An overrun of the linear data: reported, then the kernel stops.
[[noreturn]] static inline void skb_panic(const sk_buff *skb, unsigned int sz, void *addr, const char *msg)
{
    printk(KERN_EMERG "skbuff: %s: text:%px len:%d put:%d head:%px data:%px tail:%#lx end:%#lx dev:%s\n", msg, addr,
           skb->len, sz, (void *)skb->head, (void *)skb->data, (unsigned long)(skb->tail - skb->head),
           (unsigned long)(skb->end - skb->head), "<NULL>");
    __builtin_trap();
}

[[noreturn]] static inline void skb_over_panic(const sk_buff *skb, unsigned int sz, void *addr)
{
    skb_panic(skb, sz, addr, "skb_over_panic");
}

// Grows the data at the tail; growing past `end` stops the kernel.
static inline void *skb_put(sk_buff *skb, unsigned int len)
{
    u8 *tmp = skb->tail;
    if (unlikely(len > (unsigned int)(skb->end - skb->tail)))
        skb_over_panic(skb, len, __builtin_return_address(0));
    skb->tail += len;
    skb->len += len;
    return tmp;
}

static inline void *skb_put_zero(sk_buff *skb, unsigned int len)
{
    void *p = skb_put(skb, len);
    memset(p, 0, len);
    return p;
}

static inline void *skb_put_data(sk_buff *skb, const void *data, unsigned int len)
{
    void *p = skb_put(skb, len);
    memcpy(p, data, len);
    return p;
}

// Grows the data at the head; below `head` stops the kernel.
static inline void *skb_push(sk_buff *skb, unsigned int len)
{
    if (unlikely(len > skb_headroom(skb)))
        skb_panic(skb, len, __builtin_return_address(0), "skb_under_panic");
    skb->data -= len;
    skb->len += len;
    return skb->data;
}

static inline void *skb_pull(sk_buff *skb, unsigned int len)
{
    if (len > skb_headlen(skb))
        return nullptr;
    skb->len -= len;
    skb->data += len;
    return skb->data;
}

static inline void skb_reserve(sk_buff *skb, int len)
{
    skb->data += len;
    skb->tail += len;
}

// Cuts the linear data back to `len` bytes.
static inline void __skb_trim(sk_buff *skb, unsigned int len)
{
    skb->len = len;
    skb->tail = skb->data + len;
}
static inline void skb_trim(sk_buff *skb, unsigned int len)
{
    if (skb->len > len && !skb_is_nonlinear(skb))
        __skb_trim(skb, len);
}

// ---------------------------------------------------------------------------
// Allocation, release, copies.

sk_buff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int node);
static inline sk_buff *alloc_skb(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, 0, -1); }
static inline sk_buff *alloc_skb_fclone(unsigned int size, gfp_t gfp)
{
    return __alloc_skb(size, gfp, SKB_ALLOC_FCLONE, -1);
}
sk_buff *build_skb(void *data, unsigned int frag_size);
sk_buff *__netdev_alloc_skb(net_device *dev, unsigned int len, gfp_t gfp);
sk_buff *__napi_alloc_skb(net_device *dev, unsigned int len, gfp_t gfp);
// Whether a receive buffer of len + headroom bytes comes from the
// page-fragment cache (not the object allocator).
bool skb_rx_uses_page_frag(unsigned int len, unsigned int headroom, gfp_t gfp);

void kfree_skb(sk_buff *skb);
static inline void kfree_skb_reason(sk_buff *skb, int reason) { kfree_skb(skb); }
static inline void consume_skb(sk_buff *skb) { kfree_skb(skb); }
void __kfree_skb(sk_buff *skb);
void kfree_skb_list(sk_buff *segs);
void skb_orphan(sk_buff *skb);

sk_buff *skb_clone(sk_buff *skb, gfp_t gfp);
sk_buff *skb_copy(const sk_buff *skb, gfp_t gfp);
int pskb_expand_head(sk_buff *skb, int nhead, int ntail, gfp_t gfp);
int skb_copy_bits(const sk_buff *skb, int offset, void *to, int len);
// Cuts an offload packet into gso_size pieces of what follows data, each
// with a copy of the headers in front: a chain by next, or an error pointer.
sk_buff *skb_segment(sk_buff *head_skb, u64 features);

// A page of fragment memory (refcounted), and adding it to a packet.
skb_page *skb_page_alloc(gfp_t gfp);
void skb_page_get(skb_page *p);
void skb_page_put(skb_page *p);
void skb_fill_page_desc(sk_buff *skb, int i, skb_page *page, u32 off, u32 size);

// ---------------------------------------------------------------------------
// Queues: each primitive takes the queue's lock with interrupts saved; the
// double-underscore forms leave locking to the caller.

static inline void skb_queue_head_init(sk_buff_head *list)
{
    spin_lock_init(&list->lock);
    list->prev = list->next = (sk_buff *)list;
    list->qlen = 0;
}
static inline bool skb_queue_empty(const sk_buff_head *list) { return list->next == (const sk_buff *)list; }
static inline u32 skb_queue_len(const sk_buff_head *list) { return __atomic_load_n(&list->qlen, __ATOMIC_RELAXED); }
static inline sk_buff *skb_peek(const sk_buff_head *list)
{
    sk_buff *skb = list->next;
    return skb == (const sk_buff *)list ? nullptr : skb;
}
static inline sk_buff *skb_peek_tail(const sk_buff_head *list)
{
    sk_buff *skb = list->prev;
    return skb == (const sk_buff *)list ? nullptr : skb;
}
static inline sk_buff *skb_peek_next(sk_buff *skb, const sk_buff_head *list)
{
    sk_buff *n = skb->next;
    return n == (const sk_buff *)list ? nullptr : n;
}
#define skb_queue_walk(queue, skb) \
    for (skb = (queue)->next; skb != (sk_buff *)(queue); skb = skb->next)
#define skb_queue_walk_safe(queue, skb, tmp) \
    for (skb = (queue)->next, tmp = skb->next; skb != (sk_buff *)(queue); skb = tmp, tmp = skb->next)

void __skb_queue_tail(sk_buff_head *list, sk_buff *newsk);
void __skb_queue_head(sk_buff_head *list, sk_buff *newsk);
void __skb_unlink(sk_buff *skb, sk_buff_head *list);
sk_buff *__skb_dequeue(sk_buff_head *list);
void skb_queue_tail(sk_buff_head *list, sk_buff *newsk);
void skb_queue_head(sk_buff_head *list, sk_buff *newsk);
sk_buff *skb_dequeue(sk_buff_head *list);
sk_buff *skb_dequeue_tail(sk_buff_head *list);
void skb_unlink(sk_buff *skb, sk_buff_head *list);
void skb_append(sk_buff *old, sk_buff *newsk, sk_buff_head *list);
void skb_queue_purge(sk_buff_head *list);

// The routing code's release of a route a freed packet held (installed
// at the IPv4 start-up; before it packets hold no routes).
struct dst_entry;
void skb_set_dst_release(void (*fn)(dst_entry *dst));

// Records in use (for the tests' leak checks).
long skb_records_in_use();

// ---------------------------------------------------------------------------
// Header offsets (counted from head).

static inline bool skb_mac_header_was_set(const sk_buff *skb) { return skb->mac_header != SKB_OFFSET_UNSET; }
static inline u8 *skb_mac_header(const sk_buff *skb) { return skb->head + skb->mac_header; }
static inline void skb_reset_mac_header(sk_buff *skb) { skb->mac_header = (u16)(skb->data - skb->head); }
static inline void skb_set_mac_header(sk_buff *skb, int offset)
{
    skb->mac_header = (u16)(skb->data - skb->head + offset);
}
static inline int skb_mac_offset(const sk_buff *skb) { return (int)(skb_mac_header(skb) - skb->data); }
static inline u8 *skb_network_header(const sk_buff *skb) { return skb->head + skb->network_header; }
static inline void skb_reset_network_header(sk_buff *skb) { skb->network_header = (u16)(skb->data - skb->head); }
static inline void skb_set_network_header(sk_buff *skb, int offset)
{
    skb->network_header = (u16)(skb->data - skb->head + offset);
}
static inline int skb_network_offset(const sk_buff *skb) { return (int)(skb_network_header(skb) - skb->data); }
static inline u8 *skb_transport_header(const sk_buff *skb) { return skb->head + skb->transport_header; }
static inline void skb_reset_transport_header(sk_buff *skb) { skb->transport_header = (u16)(skb->data - skb->head); }
static inline void skb_set_transport_header(sk_buff *skb, int offset)
{
    skb->transport_header = (u16)(skb->data - skb->head + offset);
}
static inline bool skb_transport_header_was_set(const sk_buff *skb)
{
    return skb->transport_header != SKB_OFFSET_UNSET;
}
static inline int skb_transport_offset(const sk_buff *skb) { return (int)(skb_transport_header(skb) - skb->data); }

// Makes sure `len` bytes are in the linear part (paged data is not pulled
// up here: a packet whose linear part is too short fails).
static inline bool pskb_may_pull(sk_buff *skb, unsigned int len) { return len <= skb_headlen(skb); }
// Pulls `len` bytes; the data pointer after them.
static inline void *__skb_pull(sk_buff *skb, unsigned int len)
{
    skb->len -= len;
    skb->data += len;
    return skb->data;
}
static inline void *skb_pull_inline(sk_buff *skb, unsigned int len)
{
    return len > skb->len ? nullptr : __skb_pull(skb, len);
}

// The packet hash: computed once by the flow dissector, never 0.
u32 __skb_get_hash(sk_buff *skb);
static inline u32 skb_get_hash(sk_buff *skb)
{
    if (!skb->l4_hash && !skb->sw_hash)
        __skb_get_hash(skb);
    return skb->hash;
}
static inline void skb_clear_hash(sk_buff *skb)
{
    skb->hash = 0;
    skb->sw_hash = 0;
    skb->l4_hash = 0;
}
static inline void skb_set_queue_mapping(sk_buff *skb, u16 queue_mapping) { skb->queue_mapping = queue_mapping; }
static inline u16 skb_get_queue_mapping(const sk_buff *skb) { return skb->queue_mapping; }

// Checksum states.
#define CHECKSUM_NONE 0
#define CHECKSUM_UNNECESSARY 1
#define CHECKSUM_COMPLETE 2
#define CHECKSUM_PARTIAL 3

// Segmentation-offload kinds (skb_shared_info gso_type).
#define SKB_GSO_TCPV4 (1u << 0)
#define SKB_GSO_DODGY (1u << 1)
#define SKB_GSO_TCP_ECN (1u << 2)
#define SKB_GSO_TCPV6 (1u << 4)
#define SKB_GSO_UDP_L4 (1u << 16)
static inline bool skb_is_gso(const sk_buff *skb) { return skb_shinfo(skb)->gso_size != 0; }
