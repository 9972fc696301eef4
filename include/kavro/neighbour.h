// Neighbour tables: per protocol, the link-layer addresses of the
// neighbours on each device, resolved by the protocol's solicitations,
// with the packets waiting for them, aged and collected.
#pragma once

#include <kavro/netdevice.h>
#include <kavro/timer.h>

struct neighbour;
struct neigh_table;
struct seq_file;

// Neighbour states (RFC 4861 and the two of this system: no ARP, permanent).
#define NUD_NONE 0x00
// Each state from here on is one bit, so a mask can test for several at once. NUD_NONE is 0 and
// matches no mask; it has to be compared for directly or caught by a negated test.
#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80
// 0x1B. NUD_STALE is left out although NUD_VALID has it, so a stale entry counts as valid but not
// as timed.
#define NUD_IN_TIMER (NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE)
// 0xDE: all states but none, incomplete and failed.
#define NUD_VALID (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
// 0xC2, a subset of NUD_VALID: stale, delay and probe are valid without being connected.
#define NUD_CONNECTED (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)

// neigh_update flags.
#define NEIGH_UPDATE_F_OVERRIDE 0x00000001
#define NEIGH_UPDATE_F_WEAK_OVERRIDE 0x00000002
#define NEIGH_UPDATE_F_OVERRIDE_ISROUTER 0x00000004
#define NEIGH_UPDATE_F_ADMIN 0x80000000

// Per-device parameters, in the order of their sysctl files.
enum {
    NEIGH_VAR_MCAST_PROBES,
    NEIGH_VAR_UCAST_PROBES,
    NEIGH_VAR_APP_PROBES,
    NEIGH_VAR_MCAST_REPROBES,
    NEIGH_VAR_RETRANS_TIME,
    NEIGH_VAR_BASE_REACHABLE_TIME,
    NEIGH_VAR_DELAY_PROBE_TIME,
    NEIGH_VAR_GC_STALETIME,
    NEIGH_VAR_QUEUE_LEN_BYTES,
    NEIGH_VAR_PROXY_QLEN,
    NEIGH_VAR_ANYCAST_DELAY,
    NEIGH_VAR_PROXY_DELAY,
    NEIGH_VAR_LOCKTIME,
    // Sizes neigh_parms.data, 13 slots at present. A new parameter goes before this line, and its
    // place sets the index of those after it.
    NEIGH_VAR_DATA_MAX,
};

// One set of parameters. A table embeds one by value as its parms, and neigh_parms_alloc makes
// others for a device; an entry reaches its set through its own parms pointer.
struct neigh_parms {
    struct net *net;
    net_device *dev;
    list_head list;
    int (*neigh_setup)(neighbour *n);
    neigh_table *tbl;
    void *sysctl_table;
    int dead;
    int refcnt;
    int reachable_time;
    int data[NEIGH_VAR_DATA_MAX]; // times in ticks
};
// Pastes the name onto the enum prefix: NEIGH_VAR(p, LOCKTIME) is (p)->data[12]. The result can be
// assigned to as well as read.
#define NEIGH_VAR(p, attr) ((p)->data[NEIGH_VAR_##attr])

// output and connected_output have the type of the neighbour's own output pointer, so either can
// be stored there to switch how an entry sends.
struct neigh_ops {
    int family;
    void (*solicit)(neighbour *n, sk_buff *skb);
    void (*error_report)(neighbour *n, sk_buff *skb);
    int (*output)(neighbour *n, sk_buff *skb);
    int (*connected_output)(neighbour *n, sk_buff *skb);
};

struct neighbour {
    neighbour *next; // hash chain
    neigh_table *tbl;
    neigh_parms *parms;
    unsigned long confirmed;
    unsigned long updated;
    spinlock_t lock;
    int refcnt; // the table holds one
    unsigned int arp_queue_len_bytes;
    sk_buff_head arp_queue;
    wheel_timer timer;
    bool timer_pending;
    unsigned long used;
    int probes;
    u8 nud_state;
    u8 type;
    u8 dead;
    u8 flags;
    // Rounded up to a multiple of 8 bytes: a maximum of 6 would give 8, while 32 stays 32.
    unsigned char ha[(MAX_ADDR_LEN + 7) & ~7];
    int (*output)(neighbour *n, sk_buff *skb);
    const neigh_ops *ops;
    list_head gc_list;
    net_device *dev;
    // The key lies directly behind the record and sizeof(neighbour) does not count it. An
    // allocation must add room for it, and a plain structure copy would lose it.
    u8 primary_key[];
};

// Entries chain through next from the table's phash_buckets. As in neighbour, the key trails the
// record and needs its own room in the allocation.
struct pneigh_entry {
    pneigh_entry *next;
    struct net *net;
    net_device *dev;
    u8 flags;
    u8 key[];
};

struct neigh_statistics {
    unsigned long allocs;
    unsigned long destroys;
    unsigned long hash_grows;
    unsigned long res_failed;
    unsigned long lookups;
    unsigned long hits;
    unsigned long rcv_probes_mcast;
    unsigned long rcv_probes_ucast;
    unsigned long periodic_gc_runs;
    unsigned long forced_gc_runs;
    unsigned long unres_discards;
    unsigned long table_fulls;
};

// Both a mask and the last index: the bucket array has one more slot, 16. A hash of 0x2A selects
// bucket 10.
#define PNEIGH_HASHMASK 0xF

struct neigh_table {
    int family;
    unsigned int entry_size;
    unsigned int key_len;
    u16 protocol; // network order
    u32 (*hash)(const void *pkey, const net_device *dev, u32 hash_rnd);
    bool (*key_eq)(const neighbour *n, const void *pkey);
    int (*constructor)(neighbour *n);
    int (*pconstructor)(pneigh_entry *n);
    void (*pdestructor)(pneigh_entry *n);
    void (*proxy_redo)(sk_buff *skb);
    int (*is_multicast)(const void *pkey);
    bool (*allow_add)(const net_device *dev, netlink_ext_ack *extack);
    const char *id;
    neigh_parms parms;
    list_head parms_list;
    int gc_interval;
    int gc_thresh1;
    int gc_thresh2;
    int gc_thresh3;
    unsigned long last_flush;
    wheel_timer gc_timer;
    int gc_entries; // atomic: entries on gc_list
    int entries;    // atomic
    list_head gc_list;
    spinlock_t lock;
    // One slot per CPU, so a table's total for a counter is the sum over the slots.
    neigh_statistics stats[NR_CPUS];
    neighbour **hash_buckets;
    unsigned int hash_shift;
    u32 hash_rnd;
    pneigh_entry *phash_buckets[PNEIGH_HASHMASK + 1];
    void *sysctl_default;
};

// The add is atomic because the task may be interrupted or moved after the slot was chosen; the
// count then lands in the former CPU's slot but is not lost. Relaxed order is enough, as no other
// data depends on the counter.
#define NEIGH_CACHE_STAT_INC(tbl, field) __atomic_add_fetch(&(tbl)->stats[smp_processor_id()].field, 1, __ATOMIC_RELAXED)

void neigh_table_init(int index, neigh_table *tbl);
int neigh_table_clear(int index, neigh_table *tbl);
neighbour *neigh_lookup(neigh_table *tbl, const void *pkey, net_device *dev);
neighbour *__neigh_create(neigh_table *tbl, const void *pkey, net_device *dev, bool want_ref);
static inline neighbour *neigh_create(neigh_table *tbl, const void *pkey, net_device *dev)
{
    return __neigh_create(tbl, pkey, dev, true);
}
int neigh_update(neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid);
neighbour *neigh_event_ns(neigh_table *tbl, u8 *lladdr, void *saddr, net_device *dev);
int __neigh_event_send(neighbour *neigh, sk_buff *skb);
int neigh_resolve_output(neighbour *neigh, sk_buff *skb);
int neigh_connected_output(neighbour *neigh, sk_buff *skb);
int neigh_direct_output(neighbour *neigh, sk_buff *skb);
void neigh_release(neighbour *neigh);
// Copies nothing: it takes one more reference on the same entry and returns it, passing null
// through. The caller must already be sure that the entry is alive, since the count is raised
// without a check for 0.
static inline neighbour *neigh_clone(neighbour *n)
{
    if (n)
        __atomic_add_fetch(&n->refcnt, 1, __ATOMIC_RELAXED);
    return n;
}
void neigh_changeaddr(neigh_table *tbl, net_device *dev);
int neigh_ifdown(neigh_table *tbl, net_device *dev);
// Takes n out of tbl (-ENOENT when it is no longer there).
int neigh_remove(neigh_table *tbl, neighbour *n);
pneigh_entry *pneigh_lookup(neigh_table *tbl, net *n, const void *key, net_device *dev, int creat);
pneigh_entry *__pneigh_lookup(neigh_table *tbl, net *n, const void *key, net_device *dev);
int pneigh_delete(neigh_table *tbl, net *n, const void *key, net_device *dev);
neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl);
void neigh_parms_release(neigh_table *tbl, neigh_parms *parms);
unsigned long neigh_rand_reach_time(unsigned long base);
void __neigh_set_probe_once(neighbour *neigh);
int neigh_sysctl_register(net_device *dev, neigh_parms *p, const char *proto);
void neigh_sysctl_unregister(neigh_parms *p);
// The periodic collection (the table's timer runs it).
void neigh_periodic_work(neigh_table *tbl);
// The forced collection; the number of entries removed.
int neigh_forced_gc(neigh_table *tbl);
// The per-CPU statistics lines of a table (its /proc/net/stat file).
void neigh_stat_seq_show(seq_file *m, neigh_table *tbl);
void neigh_seq_show_all(seq_file *m, neigh_table *tbl);

// Called for a packet about to go to neigh. It notes the use and returns 0 at once, skb untouched,
// when the state needs no action; otherwise the result is that of __neigh_event_send.
static inline int neigh_event_send(neighbour *neigh, sk_buff *skb)
{
    unsigned long now = jiffies;
    // Writing only when the tick has changed spares the entry's cache line from being dirtied by
    // each packet of a burst sent from several CPUs.
    if (neigh->used != now)
        neigh->used = now;
    // The mask is 0xDA, so none, incomplete, stale and failed take the slow path. Stale: 0x04 &
    // 0xDA is 0, and __neigh_event_send runs. Reachable: 0x02 & 0xDA is 2, and the call is
    // skipped. Delay and probe are let through although they are not connected.
    if (!(neigh->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
        return __neigh_event_send(neigh, skb);
    return 0;
}
