// The member checks of nexthop groups, case by case with the text each
// refusal gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kavro/errno.h>
#include <kavro/net/nexthop.h>

namespace {

// Runs the group member check over a table of member lists and compares the return code and the
// refusal text. The helper builds an ordinary IPv4 path, and the test turns copies of it into
// nested groups, a blackhole or fdb entries by setting flags. Each list goes in with the kind of
// group it is meant for, as fdb entries and plain paths may not mix.
nh_grp_entry_req plain(u32 id, u16 weight = 1) { return {id, weight, false, false, false, false, 2}; }

TEST(NexthopGroup, MemberChecks)
{
    nh_grp_entry_req group = plain(9), res = plain(9), bh = plain(8), fdb4 = plain(7), fdb6 = plain(6);
    group.is_group = true;
    res.is_group = res.is_resilient = true;
    bh.is_blackhole = true;
    fdb4.is_fdb = fdb6.is_fdb = true;
    // Family 10 is IPv6 where the helper gives 2, IPv4, so the two fdb entries differ in family
    // and id only.
    fdb6.family = 10;
    struct Case {
        const char *what;
        std::vector<nh_grp_entry_req> members;
        bool fdb_group;
        int err;
        const char *msg;
    } cases[] = {
        {"two paths", {plain(1), plain(2, 256)}, false, 0, nullptr},
        {"weights are 1..256", {plain(1), plain(2, 257)}, false, -EINVAL, "Invalid value for weight"},
        {"weight 0", {plain(1, 0)}, false, -EINVAL, "Invalid value for weight"},
        {"same id twice", {plain(1), plain(2), plain(1)}, false, -EINVAL,
         "Nexthop id can not be used twice in a group"},
        {"hash-threshold inside", {plain(1), group}, false, -EINVAL,
         "Hash-threshold group can not be a nexthop within a group"},
        {"resilient inside", {res}, false, -EINVAL, "Resilient group can not be a nexthop within a group"},
        {"blackhole alone", {bh}, false, 0, nullptr},
        {"blackhole with another", {bh, plain(1)}, false, -EINVAL,
         "Blackhole nexthop can not be used in a group with more than 1 path"},
        {"fdb in a plain group", {plain(1), fdb4}, false, -EINVAL, "Non FDB nexthop group cannot have fdb nexthops"},
        {"plain in an fdb group", {fdb4, plain(1)}, true, -EINVAL, "FDB nexthop group can only have fdb nexthops"},
        {"mixed families", {fdb4, fdb6}, true, -EINVAL, "FDB nexthop group cannot have mixed family nexthops"},
        {"empty", {}, false, -EINVAL, "Invalid length for nexthop group attribute"},
    };
    for (const Case &c : cases) {
        // Starts at null for each row, so a text left by the row before can't satisfy this one.
        const char *msg = nullptr;
        int err = nexthop_check_group(c.members.data(), (int)c.members.size(), c.fdb_group, &msg);
        EXPECT_EQ(err, c.err) << c.what;
        // Accepted rows carry no text and leave the message unchecked.
        if (c.msg) {
            EXPECT_EQ(std::string(msg ? msg : ""), c.msg) << c.what;
        }
    }
}

} // namespace
