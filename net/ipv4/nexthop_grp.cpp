// The checks of a nexthop group's member list: weights 1..256, no member
// twice, no groups inside groups, a blackhole only alone, and FDB members
// only in FDB groups (of one family).
#include <kavro/errno.h>
#include <kavro/net/nexthop.h>

int nexthop_check_group(const nh_grp_entry_req *m, int count, bool fdb_group, const char **msg)
{
    if (count <= 0) {
        *msg = "Invalid length for nexthop group attribute";
        return -EINVAL;
    }
    for (int i = 0; i < count; i++) {
        if (m[i].weight < 1 || m[i].weight > 256) {
            *msg = "Invalid value for weight";
            return -EINVAL;
        }
        for (int j = i + 1; j < count; j++)
            if (m[i].id == m[j].id) {
                *msg = "Nexthop id can not be used twice in a group";
                return -EINVAL;
            }
    }
    bool any_fdb = false, any_plain = false;
    u8 family = 0;
    for (int i = 0; i < count; i++) {
        if (m[i].is_group) {
            *msg = m[i].is_resilient ? "Resilient group can not be a nexthop within a group"
                                     : "Hash-threshold group can not be a nexthop within a group";
            return -EINVAL;
        }
        if (m[i].is_blackhole && count > 1) {
            *msg = "Blackhole nexthop can not be used in a group with more than 1 path";
            return -EINVAL;
        }
        if (m[i].is_fdb)
            any_fdb = true;
        else
            any_plain = true;
        if (fdb_group && family && m[i].family != family) {
            *msg = "FDB nexthop group cannot have mixed family nexthops";
            return -EINVAL;
        }
        family = m[i].family;
    }
    if (fdb_group && any_plain) {
        *msg = "FDB nexthop group can only have fdb nexthops";
        return -EINVAL;
    }
    if (!fdb_group && any_fdb) {
        *msg = "Non FDB nexthop group cannot have fdb nexthops";
        return -EINVAL;
    }
    return 0;
}
