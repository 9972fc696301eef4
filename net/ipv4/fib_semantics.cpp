// Route-information records of the routing tables: the per-type
// properties, reference counting, next-hop usability and the multipath
// choice, and the names the /proc files print.
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/net/ip_fib.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/slab.h>

// Keeps the fib_info records that routes refer to and picks among their next hops. A record starts
// with one reference from fib_info_alloc; the last fib_info_put marks it dead, runs the release
// hook and frees it after a grace period. fib_rebalance turns weights into the hash bounds
// fib_select_multipath reads, so it must run again when a weight or dead flag changes. The table
// here gives each route type the error its lookup returns, 0 meaning that a next hop is wanted.
const fib_prop fib_props[RTN_MAX + 1] = {
    [RTN_UNSPEC] = {0, RT_SCOPE_NOWHERE},
    [RTN_UNICAST] = {0, RT_SCOPE_UNIVERSE},
    [RTN_LOCAL] = {0, RT_SCOPE_HOST},
    [RTN_BROADCAST] = {0, RT_SCOPE_LINK},
    [RTN_ANYCAST] = {0, RT_SCOPE_LINK},
    [RTN_MULTICAST] = {0, RT_SCOPE_UNIVERSE},
    [RTN_BLACKHOLE] = {-EINVAL, RT_SCOPE_UNIVERSE},
    [RTN_UNREACHABLE] = {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},
    [RTN_PROHIBIT] = {-EACCES, RT_SCOPE_UNIVERSE},
    [RTN_THROW] = {-EAGAIN, RT_SCOPE_UNIVERSE},
    [RTN_NAT] = {-EINVAL, RT_SCOPE_NOWHERE},
    [RTN_XRESOLVE] = {-EINVAL, RT_SCOPE_NOWHERE},
};

dst_metrics dst_default_metrics = {{}, 1};

fib_info *fib_info_alloc(int nhs)
{
    if (nhs < 0)
        return nullptr;
    // The record itself has room for one next hop, so only those beyond the first add to the size;
    // 0 and 1 allocate the same.
    size_t size = sizeof(fib_info) + sizeof(fib_nh) * (size_t)(nhs > 1 ? nhs - 1 : 0);
    fib_info *fi = (fib_info *)kzalloc(size, GFP_KERNEL);
    if (!fi)
        return nullptr;
    fi->fib_nhs = nhs;
    fi->fib_clntref = 1;
    fi->fib_metrics = &dst_default_metrics;
    for (int i = 0; i < nhs; i++) {
        fi->nhv[i].nh_parent = fi;
        fi->nhv[i].nh_weight = 1;
    }
    return fi;
}

void fib_info_hold(fib_info *fi) { __atomic_add_fetch(&fi->fib_clntref, 1, __ATOMIC_RELAXED); }

namespace {
void (*fib_info_release_hook)(fib_info *fi);

void free_fib_info_rcu(rcu_head *head)
{
    fib_info *fi = container_of(head, fib_info, rcu);
    // Metrics can be shared and are freed with their last user. The static default block must
    // never reach kfree, hence the pointer test.
    if (fi->fib_metrics != &dst_default_metrics && --fi->fib_metrics->refcnt == 0)
        kfree(fi->fib_metrics);
    kfree(fi);
}
} // namespace

void fib_info_set_release_hook(void (*hook)(fib_info *fi)) { fib_info_release_hook = hook; }

void fib_info_put(fib_info *fi)
{
    // Release ordering makes each holder's earlier writes visible to whoever drops the last
    // reference and tears the record down.
    if (__atomic_sub_fetch(&fi->fib_clntref, 1, __ATOMIC_ACQ_REL))
        return;
    // The last holder: the owner unhashes it and lets go of what its next
    // hops keep (cached routes, exceptions, the nexthop object).
    fi->fib_dead = true;
    if (fib_info_release_hook)
        fib_info_release_hook(fi);
    call_rcu(&fi->rcu, free_fib_info_rcu);
}

bool fib_nh_usable(const fib_nh *nh, const flowi4 *flp, int fib_flags)
{
    if (nh->nh_flags & RTNH_F_DEAD)
        return false;
    // A next hop with its link down is rejected only if the hook is installed and says so, and the
    // caller did not ask to ignore link state.
    if ((nh->nh_flags & RTNH_F_LINKDOWN) && !(fib_flags & FIB_LOOKUP_IGNORE_LINKSTATE) && fib_nh_ignores_linkdown &&
        fib_nh_ignores_linkdown(nh))
        return false;
    return !flp->flowi4_oif || flp->flowi4_oif == nh->nh_oif;
}

bool (*fib_nh_ignores_linkdown)(const fib_nh *nh);

void fib_select_multipath(fib_result *res, int hash)
{
    fib_info *fi = res->fi;
    if (!fi || fi->nh || fi->fib_nhs < 2)
        return;
    for (int i = 0; i < fi->fib_nhs; i++) {
        fib_nh *nh = &fi->nhv[i];
        // Bounds rise along the array, so the first live path whose bound reaches the hash wins.
        // If none does, res keeps its earlier choice.
        if (hash > nh->nh_upper_bound || (nh->nh_flags & RTNH_F_DEAD))
            continue;
        res->nh_sel = (unsigned char)i;
        res->nhc = nh;
        return;
    }
}

// Spreads the 31-bit hash space over the live paths by weight: path i
// takes the hashes up to its upper bound.
void fib_rebalance(fib_info *fi)
{
    if (fi->fib_nhs < 2)
        return;
    int total = 0;
    for (int i = 0; i < fi->fib_nhs; i++)
        if (!(fi->nhv[i].nh_flags & RTNH_F_DEAD))
            total += fi->nhv[i].nh_weight;
    int w = 0;
    for (int i = 0; i < fi->fib_nhs; i++) {
        fib_nh *nh = &fi->nhv[i];
        if ((nh->nh_flags & RTNH_F_DEAD) || !total) {
            // No hash from 0 up is within -1, so this path is never chosen.
            nh->nh_upper_bound = -1;
            continue;
        }
        w += nh->nh_weight;
        // Rounded share of 2^31, minus one because bounds are inclusive. Weights 1 and 3 give
        // 536870911 and 2147483647: a quarter of the hashes, then the rest. The 64-bit arithmetic
        // keeps the shift from overflowing.
        nh->nh_upper_bound = (int)((((u64)w << 31) + (u64)total / 2) / (u64)total - 1);
    }
}

const char *fib_scope_name(int scope, char *buf, size_t len)
{
    switch (scope) {
    case RT_SCOPE_UNIVERSE:
        return "universe";
    case RT_SCOPE_SITE:
        return "site";
    case RT_SCOPE_LINK:
        return "link";
    case RT_SCOPE_HOST:
        return "host";
    case RT_SCOPE_NOWHERE:
        return "nowhere";
    default:
        // Only unnamed values use buf, so the returned pointer is valid no longer than the
        // caller's buffer.
        KAVRO_PRINTFN(snprintf)(buf, len, "scope=%d", scope);
        return buf;
    }
}

const char *fib_type_name(int type, char *buf, size_t len)
{
    static const char *const names[RTN_MAX + 1] = {"UNSPEC",    "UNICAST",     "LOCAL",   "BROADCAST",
                                                   "ANYCAST",   "MULTICAST",   "BLACKHOLE", "UNREACHABLE",
                                                   "PROHIBIT",  "THROW",       "NAT",     "XRESOLVE"};
    if (type >= 0 && type <= RTN_MAX)
        return names[type];
    KAVRO_PRINTFN(snprintf)(buf, len, "type %u", (unsigned)type);
    return buf;
}
