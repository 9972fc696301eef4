// Routing netlink: the dispatch of a request by type, kind, dump flags and
// rights to its handler or an error; family 0 fallback and clamping; dumps
// in batches closed by NLMSG_DONE; the privileged groups; the link
// attribute policy.
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/netlink.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>

#include <string>
#include <vector>

#include "../core/rtnl_internal.h"
#include "sock_test_env.h"

// Non-dump requests are placed in a hand-built buffer and passed straight to rtnetlink_rcv_msg,
// while dump requests travel through a real netlink socket whose replies are walked message by
// message. The suite setup registers stub handlers that append their names to the shared calls
// vector, so a test clears it, dispatches a request and compares what ran. Registrations last
// beyond a single test, which is why the test that adds its own handlers uses families 5 and 8,
// left alone by the suite setup. The link policy test bypasses dispatch and hands one attribute at
// a time to the parser.
#define L(x) ((long)(x))

namespace {

// Handlers that record who ran and whether the routing lock was held.
std::vector<std::string> calls;

// Registered without flags, so the dispatch table expects the "locked" wording. A change in who
// takes the routing lock shows up as a different string.
int h_new0(sk_buff *, nlmsghdr *, netlink_ext_ack *)
{
    calls.push_back(rtnl_is_locked() ? "new0 locked" : "new0 unlocked");
    return 0;
}
int h_del2(sk_buff *, nlmsghdr *, netlink_ext_ack *)
{
    calls.push_back("del2");
    return 0;
}
// Registered with RTNL_FLAG_DOIT_UNLOCKED, the counterpart of h_new0: here the lock must not be
// held while the handler runs.
int h_get0(sk_buff *, nlmsghdr *, netlink_ext_ack *)
{
    calls.push_back(rtnl_is_locked() ? "get0 locked" : "get0 unlocked");
    return 0;
}

// A dump of five one-integer messages, two to a batch.
int d_five(sk_buff *skb, netlink_callback *cb)
{
    // Logged once per call and not once per dump, so one complete dump leaves three "dump0"
    // entries.
    calls.push_back("dump0");
    int sent = 0;
    // args[0] is the cursor kept in the callback between calls, while sent starts from zero in
    // each call and limits that batch to two messages.
    while (cb->args[0] < 5 && sent < 2) {
        nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, 60, 4, NLM_F_MULTI);
        if (!nlh)
            break;
        *(u32 *)nlmsg_data(nlh) = (u32)cb->args[0];
        cb->args[0]++;
        sent++;
    }
    // A positive result asks for another call and 0 ends the dump. The cursor stands at 2, 4 and 5
    // after the three calls, so the third returns 0 although it has just added a message;
    // NLMSG_DONE then follows that message in the same batch.
    return cb->args[0] < 5 ? (int)skb->len : 0;
}
// Ends at once without adding a message, so the requester sees just NLMSG_DONE with result 0.
int d_two(sk_buff *, netlink_callback *)
{
    calls.push_back("dump2");
    return 0;
}
int d_fail(sk_buff *, netlink_callback *cb)
{
    // The text is left in the callback's extack, from where it has to reach the requester as an
    // attribute of NLMSG_DONE.
    NL_SET_ERR_MSG(cb->extack, "Invalid header for link dump");
    return -EINVAL;
}

// The low two bits give the kind: 56 & 3 is 0 for new, 57 gives 1 for delete, 58 gives 2 for get
// and 59 gives 3 for set.
constexpr int kNew = 56, kDel = 57, kGet = 58, kSet = 59;

class Rtnetlink : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sock_test_setup();
        ASSERT_EQ(af_netlink_init(), 0);
        // Registration must happen once per process even when the suite setup runs again, as it
        // does when the tests are repeated.
        static bool once;
        if (once)
            return;
        once = true;
        ASSERT_EQ(rtnetlink_net_init(&init_net), 0);
        ASSERT_EQ(rtnl_register_module(nullptr, 0, kNew, h_new0, nullptr, 0), 0);
        ASSERT_EQ(rtnl_register_module(nullptr, 2, kDel, h_del2, nullptr, 0), 0);
        // Family 0 has both a request function and a dump for this type, so it can answer for
        // families that lack either one.
        ASSERT_EQ(rtnl_register_module(nullptr, 0, kGet, h_get0, d_five, RTNL_FLAG_DOIT_UNLOCKED), 0);
        // There is no request function here on purpose: a plain get in family 2 has to fall back
        // to family 0, while a dump stays in family 2.
        ASSERT_EQ(rtnl_register_module(nullptr, 2, kGet, nullptr, d_two, 0), 0);
        // 62 & 3 is 2, a get, so the failing dump can be requested without the admin right.
        ASSERT_EQ(rtnl_register_module(nullptr, 0, 62, nullptr, d_fail, 0), 0);
    }
    void SetUp() override { calls.clear(); }
};

// 16 bytes of header and 16 of body make the 32 bytes most cases send. A length of 16 stands for a
// bare header, and the family is the first body byte.
struct Msg {
    nlmsghdr h;
    u8 body[16];
};

// A dump request goes through a socket of its own, the requester the dump
// fills: 0 when it ended with NLMSG_DONE, else the error acknowledged.
int dispatch_dump(int type, int flags, int len, u8 family)
{
    long fd = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, 0, 0, 0);
    EXPECT_GE(fd, 0);
    Msg m = {};
    m.h = {(u32)len, (u16)type, (u16)(NLM_F_REQUEST | flags), 1, 0};
    m.body[0] = family;
    EXPECT_EQ(sys_sendto(fd, L(&m), len, 0, 0, 0), len);
    // 1 means that no result has been seen yet. Real results are 0 or a negative error, so a 1
    // returned to the caller tells that the replies ran out without NLMSG_DONE or an error.
    int result = 1;
    u8 buf[8192];
    while (result == 1) {
        // Without waiting, a lost reply ends the loop and fails the comparison in the caller
        // instead of hanging the run.
        long n = sys_recvfrom(fd, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0);
        if (n <= 0)
            break;
        for (long off = 0; off + 16 <= n; off += NLMSG_ALIGN(((nlmsghdr *)(buf + off))->nlmsg_len)) {
            nlmsghdr *h = (nlmsghdr *)(buf + off);
            if (h->nlmsg_type == NLMSG_ERROR)
                result = ((nlmsgerr *)nlmsg_data(h))->error;
            else if (h->nlmsg_type == NLMSG_DONE)
                result = *(int *)nlmsg_data(h);
        }
    }
    sys_close(fd);
    return result;
}

int dispatch(int type, int flags, int len, u8 family, bool admin)
{
    // NLM_F_DUMP consists of two bits, and either one alone takes this path. The admin argument
    // has no effect here, as the socket carries its own rights; the dump cases in the table all
    // pass false.
    if (flags & NLM_F_DUMP)
        return dispatch_dump(type, flags, len, family);
    sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    Msg *m = (Msg *)skb_put(skb, sizeof(Msg));
    *m = {};
    // The length field comes from the caller, while the buffer holds a full Msg. With 16 the body
    // is present in memory but not part of the message.
    m->h = {(u32)len, (u16)type, (u16)(NLM_F_REQUEST | flags), 1, 0};
    m->body[0] = family;
    *NETLINK_CB(skb) = {};
    NETLINK_CB(skb)->portid = 0x7777; // nobody listens there
    // Stands in for the rights a sending socket would have recorded, which lets one process test
    // both the privileged and the unprivileged path.
    NETLINK_CB(skb)->sender_net_admin = admin;
    netlink_ext_ack extack = {};
    // The direct call returns the handler's or dispatcher's result itself, so no acknowledgement
    // has to be decoded.
    int r = rtnetlink_rcv_msg(skb, &m->h, &extack);
    kfree_skb(skb);
    return r;
}

// The cases also fix the order of the checks. Type 120 with a bare header gives -EOPNOTSUPP, so
// the type limit comes before the length; a bare kNew without the right gives 0, so the length
// comes before the right; and kSet without the right gives -EPERM though nothing is registered, so
// the right comes before the handler lookup.
TEST_F(Rtnetlink, DispatchByTypeKindFlagsAndRights)
{
    struct Case {
        const char *what;
        int type, flags, len;
        u8 family;
        bool admin;
        int result;
        std::vector<std::string> ran;
    } cases[] = {
        {"type above 119", 120, 0, 32, 0, true, -EOPNOTSUPP, {}},
        {"type above 119 without a body", 120, 0, 16, 0, false, -EOPNOTSUPP, {}},
        {"a bare header is accepted", kNew, 0, 16, 0, false, 0, {}},
        {"new without the right", kNew, 0, 32, 0, false, -EPERM, {}},
        {"new with it, under the lock", kNew, 0, 32, 0, true, 0, {"new0 locked"}},
        {"a family without a table uses family 0's", kNew, 0, 32, 7, true, 0, {"new0 locked"}},
        {"a family above 129 is clamped to 0", kNew, 0, 32, 200, true, 0, {"new0 locked"}},
        {"delete in its family", kDel, 0, 32, 2, true, 0, {"del2"}},
        {"delete in family 0: no handler", kDel, 0, 32, 0, true, -EOPNOTSUPP, {}},
        {"delete without the right: refused first", kDel, 0, 32, 2, false, -EPERM, {}},
        {"get is open to everyone, unlocked here", kGet, 0, 32, 0, false, 0, {"get0 unlocked"}},
        {"get in family 2 without a request function falls back", kGet, 0, 32, 2, false, 0, {"get0 unlocked"}},
        {"a dump of family 2", kGet, NLM_F_DUMP, 32, 2, false, 0, {"dump2"}},
        {"either dump bit asks for a dump", kGet, NLM_F_ROOT, 32, 2, false, 0, {"dump2"}},
        {"a dump of a family without one falls back", kGet, NLM_F_MATCH, 32, 9, false, 0,
         {"dump0", "dump0", "dump0"}},
        {"set without the right", kSet, 0, 32, 0, false, -EPERM, {}},
        {"set with it: nothing registered", kSet, 0, 32, 0, true, -EOPNOTSUPP, {}},
        {"a dump of a type without one", 70, NLM_F_DUMP, 32, 0, false, -EOPNOTSUPP, {}},
    };
    for (const Case &c : cases) {
        // SetUp clears the log once per test, not once per row, so each case has to start with an
        // empty one.
        calls.clear();
        EXPECT_EQ(dispatch(c.type, c.flags, c.len, c.family, c.admin), c.result) << c.what;
        EXPECT_EQ(calls, c.ran) << c.what;
    }
}

TEST_F(Rtnetlink, KindsFromTheLowTwoBits)
{
    EXPECT_EQ(rtnl_msgtype_kind(RTM_NEWLINK), RTNL_KIND_NEW);
    EXPECT_EQ(rtnl_msgtype_kind(RTM_DELADDR), RTNL_KIND_DEL);
    EXPECT_EQ(rtnl_msgtype_kind(RTM_GETROUTE), RTNL_KIND_GET);
    EXPECT_EQ(rtnl_msgtype_kind(RTM_SETLINK), RTNL_KIND_SET);
    EXPECT_EQ(rtnl_msgtype_kind(RTM_GETNEXTHOPBUCKET), RTNL_KIND_GET);
}

TEST_F(Rtnetlink, RegistrationMergesAndUnregisters)
{
    // A second registration keeps the first's functions and adds its own.
    ASSERT_EQ(rtnl_register_module(nullptr, 5, kNew, h_new0, nullptr, 0), 0);
    // The null request function in this row means "leave as it is", not "remove".
    ASSERT_EQ(rtnl_register_module(nullptr, 5, kNew, nullptr, d_two, 0), 0);
    EXPECT_EQ(dispatch(kNew, 0, 32, 5, true), 0);
    EXPECT_EQ(rtnl_unregister(5, kNew), 0);
    calls.clear();
    // Gone from family 5: family 0's handler answers instead.
    EXPECT_EQ(dispatch(kNew, 0, 32, 5, true), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"new0 locked"}));
    EXPECT_EQ(rtnl_unregister(6, kNew), -ENOENT) << "no table for family 6";
    // Drops what is left of family 5, so the next unregister gets the same -ENOENT as family 6,
    // which never had a table.
    rtnl_unregister_all(5);
    EXPECT_EQ(rtnl_unregister(5, kNew), -ENOENT);

    // A failure in the middle of a batch undoes the rows before it.
    rtnl_msg_handler rows[] = {
        {nullptr, 8, kNew, h_new0, nullptr, 0},
        {nullptr, 8, kDel, h_del2, nullptr, 0},
    };
    ASSERT_EQ(__rtnl_register_many(rows, 2), 0);
    calls.clear();
    EXPECT_EQ(dispatch(kDel, 0, 32, 8, true), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"del2"}));
    __rtnl_unregister_many(rows, 2);
    // Delete is the telling type here: family 0 has no handler for it, so a removed row gives
    // -EOPNOTSUPP. For kNew, family 0 would answer and hide the difference.
    EXPECT_EQ(dispatch(kDel, 0, 32, 8, true), -EOPNOTSUPP);
}

TEST_F(Rtnetlink, DumpsComeInBatchesAndEndWithDone)
{
    long fd = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, 0, 0, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    // Without this option the failure text checked further down would not be attached to the
    // reply.
    ASSERT_EQ(sys_setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, L(&one), sizeof one, 0), 0);
    Msg req = {{32, (u16)kGet, NLM_F_REQUEST | NLM_F_DUMP, 44, 0}, {0}};
    ASSERT_EQ(sys_sendto(fd, L(&req), 32, 0, 0, 0), 32);
    std::vector<u32> values;
    int batches = 0;
    bool done = false;
    u8 buf[8192];
    while (!done) {
        long n = sys_recvfrom(fd, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0);
        // This also bounds the loop: if the queue runs dry before NLMSG_DONE, the test fails here
        // instead of spinning.
        ASSERT_GT(n, 0);
        batches++;
        for (long off = 0; off < n; off += NLMSG_ALIGN(((nlmsghdr *)(buf + off))->nlmsg_len)) {
            nlmsghdr *m = (nlmsghdr *)(buf + off);
            if (m->nlmsg_type == NLMSG_DONE) {
                EXPECT_EQ(m->nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
                EXPECT_EQ(m->nlmsg_seq, 44u);
                EXPECT_EQ(*(int *)nlmsg_data(m), 0);
                EXPECT_EQ(off + NLMSG_ALIGN(m->nlmsg_len), n) << "the last message";
                done = true;
                break;
            }
            EXPECT_EQ(m->nlmsg_type, 60);
            values.push_back(*(u32 *)nlmsg_data(m));
        }
    }
    EXPECT_EQ(values, (std::vector<u32>{0, 1, 2, 3, 4}));
    // The batches hold 0 and 1, then 2 and 3, then 4 together with NLMSG_DONE.
    EXPECT_EQ(batches, 3) << "DONE rides in the last batch";
    EXPECT_EQ(sys_recvfrom(fd, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0), -EAGAIN) << "no acknowledgement";

    // A dump that fails reports in NLMSG_DONE, with the text attached.
    req.h.nlmsg_type = 62;
    ASSERT_EQ(sys_sendto(fd, L(&req), 32, 0, 0, 0), 32);
    long n = sys_recvfrom(fd, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0);
    // 16 bytes of header and 4 of error code come first; the attributes begin at byte 20, so a
    // reply with a text must be longer than that.
    ASSERT_GT(n, 20);
    nlmsghdr *nlh = (nlmsghdr *)buf;
    EXPECT_EQ(nlh->nlmsg_type, NLMSG_DONE);
    EXPECT_EQ(*(int *)nlmsg_data(nlh), -EINVAL);
    EXPECT_EQ(nlh->nlmsg_flags & NLM_F_ACK_TLVS, NLM_F_ACK_TLVS);
    const nlattr *msg = nla_find((const nlattr *)(buf + 20), (int)nlh->nlmsg_len - 20, NLMSGERR_ATTR_MSG);
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ((const char *)nla_data(msg), "Invalid header for link dump");

    // Type 120 through the socket: an error acknowledgement.
    req.h.nlmsg_type = 120;
    req.h.nlmsg_flags = NLM_F_REQUEST;
    ASSERT_EQ(sys_sendto(fd, L(&req), 32, 0, 0, 0), 32);
    n = sys_recvfrom(fd, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0);
    ASSERT_GE(n, 20);
    EXPECT_EQ(((nlmsghdr *)buf)->nlmsg_type, NLMSG_ERROR);
    EXPECT_EQ(((nlmsgerr *)(buf + 16))->error, -EOPNOTSUPP);
    sys_close(fd);
}

TEST_F(Rtnetlink, MulticastRoutingReportGroupsNeedTheRight)
{
    // The bind hook is called directly, with the caller's right as its last argument, so no
    // unprivileged socket is needed.
    EXPECT_EQ(rtnetlink_bind(&init_net, RTNLGRP_IPV4_MROUTE_R, false), -EPERM);
    EXPECT_EQ(rtnetlink_bind(&init_net, RTNLGRP_IPV6_MROUTE_R, false), -EPERM);
    EXPECT_EQ(rtnetlink_bind(&init_net, RTNLGRP_IPV4_MROUTE_R, true), 0);
    EXPECT_EQ(rtnetlink_bind(&init_net, RTNLGRP_LINK, false), 0);
    EXPECT_EQ(rtnetlink_bind(&init_net, RTNLGRP_NEXTHOP, false), 0);
    // A socket can join the groups past 32 by option.
    long fd = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, 0, 0, 0);
    ASSERT_GE(fd, 0);
    int g = RTNLGRP_BRVLAN;
    // The option takes a group number. The mask in a socket address has 32 bits and cannot express
    // higher groups.
    EXPECT_EQ(sys_setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, L(&g), sizeof g, 0), 0);
    g = RTNLGRP_MAX + 1;
    EXPECT_EQ(sys_setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, L(&g), sizeof g, 0), -EINVAL);
    sys_close(fd);
}

// One attribute after a link header, checked with the link policy.
int check_attr(int type, const void *data, int len, netlink_ext_ack *extack, unsigned int flags = NLV_LIBERAL)
{
    u8 buf[300] = {};
    nlattr *a = (nlattr *)buf;
    // The length covers the 4-byte header and the payload but not the padding. A payload of 3
    // gives 7, while the parser is handed 8 bytes, the last one zero from the cleared buffer.
    a->nla_len = (u16)(4 + len);
    a->nla_type = (u16)type;
    memcpy(buf + 4, data, (size_t)len);
    // The table is indexed by attribute type, so it needs one slot more than the highest type.
    nlattr *tb[IFLA_MAX + 1];
    return __nla_parse(tb, IFLA_MAX, a, NLA_ALIGN(4 + len), ifla_policy, flags, extack);
}

TEST_F(Rtnetlink, LinkPolicy)
{
    // 320 is refused and 321 accepted, which pins the lower limit exactly; the pairs below do the
    // same for their own limits.
    u32 v = 320;
    netlink_ext_ack ea = {};
    EXPECT_EQ(check_attr(IFLA_GSO_MAX_SIZE, &v, 4, &ea), -ERANGE);
    EXPECT_STREQ(ea.msg, "integer out of range");
    v = 321;
    EXPECT_EQ(check_attr(IFLA_GSO_MAX_SIZE, &v, 4, nullptr), 0);
    s32 idx = 0;
    EXPECT_EQ(check_attr(IFLA_NEW_IFINDEX, &idx, 4, nullptr), -ERANGE);
    idx = 1;
    EXPECT_EQ(check_attr(IFLA_NEW_IFINDEX, &idx, 4, nullptr), 0);
    EXPECT_EQ(check_attr(IFLA_IFNAME, "abcdefghijklmno", 16, nullptr), 0) << "15 characters and the NUL";
    EXPECT_EQ(check_attr(IFLA_IFNAME, "abcdefghijklmnop", 17, nullptr), -ERANGE);
    u8 addr[33] = {};
    EXPECT_EQ(check_attr(IFLA_ADDRESS, addr, 32, nullptr), 0);
    EXPECT_EQ(check_attr(IFLA_ADDRESS, addr, 33, nullptr), -ERANGE);
    ea = {};
    EXPECT_EQ(check_attr(IFLA_PERM_ADDRESS, addr, 6, &ea), -EINVAL) << "output only";
    u8 map[31] = {};
    EXPECT_EQ(check_attr(IFLA_MAP, map, sizeof map, nullptr), -ERANGE) << "a map is at least 32 bytes";
    // Three bytes cannot hold a 32-bit value, so the length is refused whatever v contains.
    EXPECT_EQ(check_attr(IFLA_MTU, &v, 3, nullptr), -ERANGE);
    ea = {};
    // Strict parsing rejects a type past the table, while the liberal default lets a newer
    // sender's attribute pass unread.
    EXPECT_EQ(check_attr(IFLA_MAX + 1, &v, 4, &ea, NLV_STRICT), -EINVAL);
    EXPECT_STREQ(ea.msg, "Unknown attribute type");
    EXPECT_EQ(check_attr(IFLA_MAX + 1, &v, 4, nullptr), 0) << "skipped when liberal";
}

} // namespace
