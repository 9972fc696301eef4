// The packet-filter hook core: registration records, the ordered entry
// blobs the packet paths walk, verdicts and the queue hand-off. Modules
// register their hooks; the kernel registers none itself.
#pragma once

#include <kavro/err.h>
#include <kavro/rcupdate.h>
#include <kavro/skbuff.h>
#include <kavro/types.h>

struct net;
struct net_device;
struct sock;

// Protocol families of the hook points.
enum {
    NFPROTO_UNSPEC = 0,
    NFPROTO_INET = 1,
    NFPROTO_IPV4 = 2,
    NFPROTO_ARP = 3,
    NFPROTO_NETDEV = 5,
    NFPROTO_BRIDGE = 7,
    NFPROTO_IPV6 = 10,
    NFPROTO_NUMPROTO,
};

// Hook numbers of IPv4, IPv6 and the bridge; "inet" also has ingress.
enum nf_inet_hooks {
    NF_INET_PRE_ROUTING = 0,
    NF_INET_LOCAL_IN = 1,
    NF_INET_FORWARD = 2,
    NF_INET_LOCAL_OUT = 3,
    NF_INET_POST_ROUTING = 4,
    NF_INET_NUMHOOKS = 5,
    NF_INET_INGRESS = NF_INET_NUMHOOKS,
};
#define NF_ARP_NUMHOOKS 3
enum { NF_NETDEV_INGRESS = 0 };

// Verdicts: the low 8 bits; a drop may carry a positive error number and a
// queue verdict its queue number in the high 16 bits.
#define NF_DROP 0u
#define NF_ACCEPT 1u
#define NF_STOLEN 2u
#define NF_QUEUE 3u
#define NF_REPEAT 4u
#define NF_STOP 5u
#define NF_VERDICT_MASK 0x000000ffu
#define NF_VERDICT_QMASK 0xffff0000u
#define NF_VERDICT_QBITS 16
#define NF_VERDICT_FLAG_QUEUE_BYPASS 0x00008000u
#define NF_QUEUE_NR(x) ((((x) << NF_VERDICT_QBITS) & NF_VERDICT_QMASK) | NF_QUEUE)
#define NF_DROP_ERR(x) (((unsigned int)-(x)) << NF_VERDICT_QBITS)
static inline int NF_DROP_GETERR(unsigned int verdict) { return -(int)(verdict >> NF_VERDICT_QBITS); }

// Priorities are signed; lower runs first.
#define NF_MAX_HOOKS 1024u

struct nf_hook_state {
    u8 hook;
    u8 pf;
    net_device *in;
    net_device *out;
    sock *sk;
    struct net *net;
    int (*okfn)(struct net *n, sock *sk, sk_buff *skb);
};

typedef unsigned int nf_hookfn(void *priv, sk_buff *skb, const nf_hook_state *state);

enum nf_hook_ops_type { NF_HOOK_OP_UNDEFINED = 0, NF_HOOK_OP_NF_TABLES = 1 };

// The registration record (`nf_hook_record`).
struct nf_hook_ops {
    nf_hookfn *hook;
    net_device *dev;
    void *priv;
    u8 pf;
    u8 hook_ops_type;
    unsigned int hooknum;
    int priority;
};

struct nf_hook_entry {
    nf_hookfn *hook;
    void *priv;
};

// Freed after a grace period; `allocation` is the blob itself.
struct nf_hook_entries_rcu_head {
    rcu_head head;
    void *allocation;
};

// A blob: the count, the entries in run order, then as many pointers back
// to their records, then the free record.
struct nf_hook_entries {
    u16 num_hook_entries;
    nf_hook_entry hooks[];
};

static inline nf_hook_ops **nf_hook_entries_get_hook_ops(const nf_hook_entries *e)
{
    return (nf_hook_ops **)(void *)&((nf_hook_entries *)e)->hooks[e->num_hook_entries];
}
// The blob's size for n entries.
static inline size_t nf_hook_entries_size(unsigned int n)
{
    return sizeof(nf_hook_entries) + n * sizeof(nf_hook_entry) + n * sizeof(nf_hook_ops *) +
           sizeof(nf_hook_entries_rcu_head);
}

// The hook arrays of one namespace.
struct netns_nf {
    nf_hook_entries *hooks_ipv4[NF_INET_NUMHOOKS];
    nf_hook_entries *hooks_arp[NF_ARP_NUMHOOKS];
    nf_hook_entries *hooks_bridge[NF_INET_NUMHOOKS];
    nf_hook_entries *hooks_ipv6[NF_INET_NUMHOOKS];
};
// The namespace's arrays, and a device's ingress blob slot.
netns_nf *nf_net_hooks(net *n);
nf_hook_entries **nf_dev_ingress_slot(net_device *dev);
net *nf_dev_net(net_device *dev);

int nf_register_net_hook(net *n, const nf_hook_ops *ops);
void nf_unregister_net_hook(net *n, const nf_hook_ops *ops);
int nf_register_net_hooks(net *n, const nf_hook_ops *reg, unsigned int n_ops);
void nf_unregister_net_hooks(net *n, const nf_hook_ops *reg, unsigned int n_ops);
// The blob operations without a namespace: insert builds and publishes a new
// blob in *pp; delete turns the entry into a placeholder in place and
// returns whether it was found (the caller shrinks later).
int nf_hook_entries_insert_raw(nf_hook_entries **pp, const nf_hook_ops *reg);
void nf_hook_entries_delete_raw(nf_hook_entries **pp, const nf_hook_ops *reg);

// Runs the entries from index `s`: 1 when all accepted, 0 when the packet
// was taken, or the negative error of a drop (-EPERM without one).
int nf_hook_slow(sk_buff *skb, nf_hook_state *state, const nf_hook_entries *e, unsigned int s);
// Runs the hooks over a list of packets and keeps the accepted ones.
void nf_hook_slow_list(sk_buff_head *head, nf_hook_state *state, const nf_hook_entries *e);

// The queue hand-off.
struct nf_queue_entry {
    sk_buff *skb;
    unsigned int id;
    unsigned int hook_index;
    nf_hook_state state;
    u16 size;
};
struct nf_queue_handler {
    int (*outfn)(nf_queue_entry *entry, unsigned int queuenum);
    void (*nf_hook_drop)(net *n);
};
void nf_register_queue_handler(const nf_queue_handler *qh);
void nf_unregister_queue_handler();
int nf_queue(sk_buff *skb, nf_hook_state *state, unsigned int index, unsigned int verdict);
void nf_reinject(nf_queue_entry *entry, unsigned int verdict);
bool nf_queue_entry_get_refs(nf_queue_entry *entry);
void nf_queue_entry_free(nf_queue_entry *entry);
void nf_queue_nf_hook_drop(net *n);
