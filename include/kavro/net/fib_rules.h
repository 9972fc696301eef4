// IPv4 policy-routing rules: which table a lookup uses. Every name space
// starts with 0 -> local, 32766 -> main, 32767 -> default.
#pragma once

#include <kavro/net/ip_fib.h>
#include <kavro/netdevice.h>

struct fib4_rule {
    list_head list;
    u32 pref;
    u32 table;
    u8 action; // FR_ACT_*
    u8 proto;
    u8 ip_proto;
    u8 tos;
    u32 flags;
    u32 mark, mark_mask;
    char iifname[IFNAMSIZ];
    char oifname[IFNAMSIZ];
    u32 target; // goto
    int suppress_prefixlen;
    int suppress_ifgroup;
    u16 sport_lo, sport_hi, dport_lo, dport_hi;
    u32 uid_lo, uid_hi;
    u32 src, srcmask, dst, dstmask; // network order
    u8 src_len, dst_len;
    u32 tclassid;
    rcu_head rcu;
};

int fib4_rules_lookup(net *n, const flowi4 *flp, fib_result *res, unsigned int flags);
int fib4_rules_net_init(net *n);
void fib4_rules_net_exit(net *n);
void fib4_rules_start(void);
// Whether a TOS value may be matched by a rule (routing bits only).
static inline bool fib4_rule_tos_valid(u8 tos) { return !(tos & ~IPTOS_RT_MASK); }
