// The IPv4 forwarding information base: tables of routes kept in a
// level-compressed trie over the destination, aliases per prefix, shared
// route-information records with their next hops, and the lookup that the
// route cache builds on. Addresses are in network byte order at the
// interfaces; the trie works on host-order keys.
#pragma once

#include <kavro/list.h>
#include <kavro/rcupdate.h>
#include <kavro/types.h>
#include <kavro/net/inetpeer.h>
#include <kavro/net/route.h>
#include <uapi/rtnetlink.h>

struct net;
struct net_device;
struct seq_file;
struct sock;
struct nexthop;
struct rtable;
struct fnhe_hash_bucket;
struct netlink_ext_ack;
struct nlmsghdr;

// Well-known tables.
enum : u32 {
    RT_TABLE_UNSPEC = 0,
    RT_TABLE_COMPAT = 252,
    RT_TABLE_DEFAULT = 253,
    RT_TABLE_MAIN = 254,
    RT_TABLE_LOCAL = 255,
};

// Next-hop flags (rtnh_flags).
#define RTNH_F_DEAD 1u
#define RTNH_F_PERVASIVE 2u
#define RTNH_F_ONLINK 4u
#define RTNH_F_OFFLOAD 8u
#define RTNH_F_LINKDOWN 16u
#define RTNH_F_UNRESOLVED 32u
#define RTNH_F_TRAP 64u
#define RTNH_COMPARE_MASK (RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_OFFLOAD | RTNH_F_TRAP)

// Feature bits a route may carry in RTAX_FEATURES.
#define RTAX_FEATURE_ECN (1u << 0)
#define RTAX_FEATURE_SACK (1u << 1)
#define RTAX_FEATURE_TIMESTAMP (1u << 2)
#define RTAX_FEATURE_ALLFRAG (1u << 3)
#define RTAX_FEATURE_TCP_USEC_TS (1u << 4)
#define RTAX_FEATURE_MASK 0x1fu

// The metric values of a route (index RTAX_* - 1), shared by identical
// routes through the reference count.
struct dst_metrics {
    u32 metrics[RTAX_MAX];
    int refcnt;
};
extern dst_metrics dst_default_metrics;

struct fib_info;

// One next hop of a route (or of a nexthop object).
struct fib_nh {
    net_device *nh_dev;
    int nh_oif;
    u32 nh_gw4;      // 0: directly connected
    u8 nh_gw_family; // 0 or AF_INET
    u8 nh_scope;
    u32 nh_flags; // RTNH_F_*
    int nh_weight;
    int nh_upper_bound; // multipath: the hash bound of this path
    u32 nh_tclassid;
    fib_info *nh_parent;
    // The route cache of this next hop (kept by the route layer).
    rtable *nh_rth_input;
    rtable **nh_pcpu_rth_output;
    fnhe_hash_bucket *nh_exceptions;
};

// A route-information record, shared by identical routes.
struct fib_info {
    hlist_node fib_hash; // in the namespace's table of records
    net *fib_net;
    int fib_treeref; // aliases using it
    int fib_clntref; // other holders
    bool fib_dead;
    u32 fib_flags;
    u8 fib_protocol;
    u8 fib_scope;
    u8 fib_type;
    u32 fib_prefsrc;
    u32 fib_tb_id;
    u32 fib_priority;
    dst_metrics *fib_metrics;
    nexthop *nh; // a shared nexthop object instead of nhv[]
    int fib_nhs;
    rcu_head rcu;
    fib_nh nhv[1]; // fib_nhs entries follow
};

// An alias: one route of a prefix in one table.
struct fib_alias {
    list_head fa_list;
    fib_info *fa_info;
    u8 fa_tos;
    u8 fa_type;
    u8 fa_state; // bit 0: accessed
    u8 fa_slen;  // 32 - prefix length
    u32 tb_id;
    s16 fa_default;
    u8 offload, trap, offload_failed;
    rcu_head rcu;
};
#define FA_S_ACCESSED 0x01

struct fib_table;
struct key_vector;

struct fib_result {
    u32 prefix; // network order
    unsigned char prefixlen;
    unsigned char nh_sel;
    unsigned char type;
    unsigned char scope;
    u32 tclassid;
    fib_nh *nhc;
    fib_info *fi;
    fib_table *table;
    list_head *fa_head;
};

#define FIB_LOOKUP_NOREF 1
#define FIB_LOOKUP_IGNORE_LINKSTATE 2

struct fib_table {
    hlist_node tb_hlist;
    u32 tb_id;
    int tb_num_default;
    rcu_head rcu;
    key_vector *tb_root; // the root key vector (pos 32, one child)
};

// The route types: error of a lookup that selects them, narrowest scope.
struct fib_prop {
    int error;
    u8 scope;
};
extern const fib_prop fib_props[RTN_MAX + 1];

// ---- the trie (fib_trie.cpp) ----
fib_table *fib_trie_table(u32 id);
void fib_trie_free(fib_table *tb);
// 0 with *res filled; a negative error from fib_props; -EAGAIN when nothing matches.
int fib_table_lookup(fib_table *tb, const flowi4 *flp, fib_result *res, int fib_flags);
// Insertion of an alias for key/plen with the request's flags (NLM_F_*).
// fi is referenced by the new alias on success (the caller keeps its own).
struct fib_insert_req {
    u32 dst; // network order
    int dst_len;
    u8 tos;
    u8 type;
    u32 nlflags;
    u32 tb_id;
};
// Returns 0, -EEXIST, -ENOENT or -ENOMEM; *replaced gets the record an
// in-place replace released (or null).
int fib_table_insert_alias(fib_table *tb, const fib_insert_req *req, fib_info *fi, fib_info **replaced,
                           netlink_ext_ack *extack);
// Deletion: the first alias of dst/dst_len with tos whose record matches
// (match == null: any). Returns 0 or -ESRCH; *removed gets the record.
int fib_table_delete_alias(fib_table *tb, u32 dst, int dst_len, u8 tos,
                           bool (*match)(const fib_alias *fa, void *arg), void *arg, fib_info **removed);
// Visits every alias in key order (then alias order); stops when fn returns non-zero.
int fib_table_walk(fib_table *tb, int (*fn)(fib_table *tb, u32 key_host, fib_alias *fa, void *arg), void *arg);
// Removes every alias for which pred says so; the records go to release.
int fib_table_flush_if(fib_table *tb, bool (*pred)(fib_alias *fa, void *arg), void *arg,
                       void (*release)(fib_info *fi));
// Statistics and the text forms of /proc/net/fib_trie and fib_triestat.
struct trie_stat {
    unsigned int totdepth;
    unsigned int maxdepth;
    unsigned int tnodes;
    unsigned int leaves;
    unsigned int nullpointers;
    unsigned int prefixes;
    unsigned int nodesizes[32];
};
void fib_trie_collect_stats(fib_table *tb, trie_stat *s);
void fib_trie_show(seq_file *m, fib_table *tb);
void fib_triestat_show_table(seq_file *m, fib_table *tb);
// Checks the trie's invariants (tests): 0 or a description of the first fault.
const char *fib_trie_check(fib_table *tb);
// The bytes of freed nodes after which a writer waits for readers.
extern unsigned long sysctl_fib_sync_mem;

// The nexthop-object layer's path choice (installed at its start).
extern fib_nh *(*fib_nexthop_select)(nexthop *nh, const flowi4 *flp, int fib_flags);

// ---- route-information records (fib_semantics.cpp) ----
fib_info *fib_info_alloc(int nhs);
void fib_info_hold(fib_info *fi);
void fib_info_put(fib_info *fi);
// Whether a next hop may carry the flow.
bool fib_nh_usable(const fib_nh *nh, const flowi4 *flp, int fib_flags);
// Picks the path of a multipath result by the flow hash (31 bits).
void fib_select_multipath(fib_result *res, int hash);
// Spreads the hash space over the live paths by weight.
void fib_rebalance(fib_info *fi);
// Called when the last reference to a record goes (the tables' owner
// unhashes it and releases its next hops' caches).
void fib_info_set_release_hook(void (*hook)(fib_info *fi));
// Whether a link-down next hop is to be skipped (its device's setting);
// installed by the tables' owner.
extern bool (*fib_nh_ignores_linkdown)(const fib_nh *nh);
const char *fib_scope_name(int scope, char *buf, size_t len);
const char *fib_type_name(int type, char *buf, size_t len);

static inline fib_nh *fib_info_nhc(fib_info *fi, int nhsel) { return &fi->nhv[nhsel]; }
static inline u32 fib_result_prefsrc_or(const fib_result *res, u32 other)
{
    return res->fi && res->fi->fib_prefsrc ? res->fi->fib_prefsrc : other;
}

// ---- the tables of a name space (fib_frontend.cpp) ----
#define FIB_TABLE_HASHSZ 256
#define FIB_INFO_HASHSZ 256
struct fib4_rule;
struct netns_fib {
    net *owner;
    hlist_head tables[FIB_TABLE_HASHSZ];
    fib_table *local;
    fib_table *main;
    bool has_custom_rules;
    list_head rules; // policy rules, by priority
    hlist_head info_hash[FIB_INFO_HASHSZ];
    unsigned int info_cnt;
    int rt_genid;         // bumped to make every handed-out route obsolete
    inet_peer_base peers; // per-source limiter records
    int min_pmtu;         // net.ipv4.route.min_pmtu (bytes)
    int mtu_expires;      // net.ipv4.route.mtu_expires (jiffies)
};
netns_fib *net_fib(const net *n);

// A route request, from routing netlink or made by the kernel itself.
struct fib_config {
    u8 fc_dst_len;
    u8 fc_tos;
    u8 fc_protocol;
    u8 fc_scope;
    u8 fc_type;
    u32 fc_table;
    u32 fc_dst; // network order
    u32 fc_gw4;
    int fc_oif;
    u32 fc_flags; // RTNH_F_*
    u32 fc_priority;
    u32 fc_prefsrc;
    u32 fc_nh_id;
    const void *fc_mx; // RTA_METRICS payload
    int fc_mx_len;
    const void *fc_mp; // RTA_MULTIPATH payload
    int fc_mp_len;
    u32 fc_flow;
    u32 fc_nlflags;
    const nlmsghdr *fc_nlinfo_nlh;
    u32 fc_nlinfo_portid;
    net *fc_net;
};

fib_table *fib_get_table(net *n, u32 id);
fib_table *fib_new_table(net *n, u32 id);
int fib_table_insert(net *n, fib_table *tb, fib_config *cfg, netlink_ext_ack *extack);
int fib_table_delete(net *n, fib_table *tb, fib_config *cfg, netlink_ext_ack *extack);
// The lookup of a flow through the rules (or local, main, default).
int fib_lookup(net *n, const flowi4 *flp, fib_result *res, unsigned int flags);
// Route type of an address through the local table.
unsigned int inet_addr_type(net *n, u32 addr);
unsigned int inet_dev_addr_type(net *n, const net_device *dev, u32 addr);
unsigned int inet_addr_type_table(net *n, u32 addr, u32 tb_id);
// The RTAX values of an RTA_METRICS payload; dst_default_metrics when empty.
dst_metrics *ip_fib_metrics_init(const void *data, int len, netlink_ext_ack *extack);
// Removes the routes through dev (going down or away); returns how many.
int fib_sync_down_dev(net_device *dev);
// Tells the route cache that the tables changed.
extern void (*fib_cache_flush_hook)(net *n);
void fib_start(void);
// Multicast routing's files and requests (no daemon: no interfaces).
void ipmr_start(void);
// A closing raw IGMP socket stops being the multicast-routing daemon.
void ip_mroute_sk_release(sock *sk);
fib_info *fib_create_info(fib_config *cfg, netlink_ext_ack *extack);
struct sk_buff;
int fib_dump_info(sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, u32 dst, int dst_len, u8 tos,
                  fib_info *fi, unsigned int flags);
// RTM_GETROUTE for one destination (the route lookups).
int inet_rtm_getroute(sk_buff *in_skb, nlmsghdr *nlh, netlink_ext_ack *extack);
size_t fib_trie_leaf_size(void);
size_t fib_trie_tnode_size(void);
