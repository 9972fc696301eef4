// stand-in until route lands: the per-destination ICMP tokens belong in
// the destination's peer record (inet_getpeer_v4 and its limiter); until
// then a small table of recent destinations keeps them. The oldest entry
// makes room for a new destination.
#include <kavro/jiffies.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/spinlock.h>

#include "icmp_rules.h"
#include "proto_internal.h"

namespace {

struct peer_slot {
    const net *n;
    u32 daddr;
    icmp_xrlim_state s;
    unsigned long used;
};
peer_slot peers[64];
DEFINE_SPINLOCK(peers_lock);

} // namespace

bool icmp_peer_allow(net *n, u32 daddr, int timeout)
{
    unsigned long now = jiffies;
    proto_lock_bh(&peers_lock);
    peer_slot *slot = nullptr, *oldest = &peers[0];
    for (peer_slot &p : peers) {
        if (p.n == n && p.daddr == daddr) {
            slot = &p;
            break;
        }
        if (!p.n || time_before(p.used, oldest->used))
            oldest = &p;
    }
    if (!slot) {
        // A new record starts a minute in the past with no tokens.
        slot = oldest;
        slot->n = n;
        slot->daddr = daddr;
        slot->s.rate_tokens = 0;
        slot->s.rate_last = now - 60 * HZ;
    }
    slot->used = now;
    bool ok = icmp_xrlim_allow_at(&slot->s, now, timeout);
    proto_unlock_bh(&peers_lock);
    return ok;
}
