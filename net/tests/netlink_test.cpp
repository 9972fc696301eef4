// Netlink: the receive loop's framing, acknowledgements and their sizes,
// generic-netlink family registration, and requests through real sockets
// (the controller's get-family and policy dump, the uevent broadcast).
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/kobject.h>
#include <kavro/netlink.h>
#include <kavro/slab.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sock_test_env.h"

// The sys_* entry points take their arguments as long, so pointers to buffers and addresses are
// passed through this cast.
#define L(x) ((long)(x))

namespace {

// What the two callbacks below saw during one walk. The walker passes it back as the opaque ctx
// pointer, and result is what handle returns for ordinary messages.
struct Walk {
    std::vector<u32> handled;
    std::vector<std::pair<u32, int>> acks; // seq, error
    int result = 0;
};

int handle(void *ctx, nlmsghdr *nlh, netlink_ext_ack *)
{
    Walk *w = (Walk *)ctx;
    w->handled.push_back(nlh->nlmsg_seq);
    // Sequence 99 is interrupted whatever result says, so a single buffer can mix successful
    // messages with an interrupted one.
    return nlh->nlmsg_seq == 99 ? -EINTR : w->result;
}
void ack(void *ctx, nlmsghdr *nlh, int err, const netlink_ext_ack *)
{
    ((Walk *)ctx)->acks.push_back({nlh->nlmsg_seq, err});
}

// Appends a header that claims len bytes. At least 16 bytes are reserved, so the copy stays inside
// the buffer even when the claim is shorter than a header: len 8 still adds 16 bytes, and len 20
// adds 20 with the last four zero.
void put_msg(std::vector<u8> &buf, u32 len, u16 type, u16 flags, u32 seq)
{
    nlmsghdr h = {len, type, flags, seq, 0};
    size_t at = buf.size();
    buf.resize(at + NLMSG_ALIGN(len < 16 ? 16 : len));
    memcpy(buf.data() + at, &h, sizeof h);
}

TEST(Netlink, ReceiveLoopFramingAndAcks)
{
    std::vector<u8> buf;
    put_msg(buf, 16, 20, NLM_F_REQUEST, 1);                  // handled, no ack
    put_msg(buf, 20, 20, NLM_F_REQUEST | NLM_F_ACK, 2);      // handled, acked
    put_msg(buf, 16, NLMSG_DONE, NLM_F_REQUEST | NLM_F_ACK, 3); // control: not handled, acked 0
    put_msg(buf, 16, 20, 0, 4);                              // no request flag
    put_msg(buf, 16, 20, NLM_F_REQUEST | NLM_F_ACK, 99);     // -EINTR: silent
    size_t cut = buf.size();
    put_msg(buf, 16, 20, NLM_F_REQUEST | NLM_F_ACK, 5);
    // The length is patched afterwards because put_msg(200) would have grown the buffer to match.
    // Here 16 bytes remain while the header claims 200, so the walk has to stop without handling
    // or acknowledging sequence 5.
    memcpy(buf.data() + cut, "\xc8\0\0\0", 4);               // claims 200 bytes
    Walk w;
    EXPECT_EQ(netlink_walk_requests(buf.data(), (unsigned)buf.size(), handle, ack, &w), 0);
    // Being handled and being acknowledged are separate: 99 was handled but gets no
    // acknowledgement, 3 is acknowledged without reaching the handler, and 4 appears in neither
    // list.
    EXPECT_EQ(w.handled, (std::vector<u32>{1, 2, 99}));
    EXPECT_EQ(w.acks, (std::vector<std::pair<u32, int>>{{2, 0}, {3, 0}}));

    // An error is acknowledged without the flag.
    std::vector<u8> one;
    put_msg(one, 16, 20, NLM_F_REQUEST, 7);
    Walk e;
    e.result = -ENOENT;
    netlink_walk_requests(one.data(), (unsigned)one.size(), handle, ack, &e);
    EXPECT_EQ(e.acks, (std::vector<std::pair<u32, int>>{{7, -ENOENT}}));
    // A length under the header ends the loop.
    std::vector<u8> bad;
    put_msg(bad, 8, 20, NLM_F_REQUEST, 8);
    Walk b;
    netlink_walk_requests(bad.data(), (unsigned)bad.size(), handle, ack, &b);
    EXPECT_TRUE(b.handled.empty());
}

TEST(Netlink, AcknowledgementLayout)
{
    // 40 bytes are a 16-byte header and 24 bytes of payload; the sizes below follow from that
    // split.
    u8 req[40] = {};
    nlmsghdr h = {40, 20, NLM_F_REQUEST | NLM_F_ACK, 5, 77};
    memcpy(req, &h, sizeof h);
    const nlmsghdr *nlh = (const nlmsghdr *)req;
    // 36 is the reply's header (16), the error code (4) and the echoed request header (16). A
    // failure also echoes the 24 payload bytes, giving 60, unless the first flag caps the echo at
    // the header again.
    EXPECT_EQ(netlink_ack_size(nlh, 0, nullptr, false, false), 36u);
    EXPECT_EQ(netlink_ack_size(nlh, -EINVAL, nullptr, false, false), 36u + 24u);
    EXPECT_EQ(netlink_ack_size(nlh, -EINVAL, nullptr, true, false), 36u);
    sk_buff *skb = netlink_build_ack(nlh, 0, nullptr, 77, false, false, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->len, 36u);
    nlmsghdr *r = (nlmsghdr *)skb->data;
    EXPECT_EQ(r->nlmsg_type, NLMSG_ERROR);
    EXPECT_EQ(r->nlmsg_seq, 5u);
    EXPECT_EQ(r->nlmsg_pid, 77u);
    // A success echoes just the request's header, and this flag tells the reader that the payload
    // was left out.
    EXPECT_EQ(r->nlmsg_flags, NLM_F_CAPPED);
    nlmsgerr *e = (nlmsgerr *)nlmsg_data(r);
    EXPECT_EQ(e->error, 0);
    EXPECT_EQ(memcmp(&e->msg, req, 16), 0);
    kfree_skb(skb);
    // An error with extended acknowledgements: whole echo, text and offset.
    netlink_ext_ack ex = {"bad thing", (const nlattr *)(req + 24), nullptr};
    skb = netlink_build_ack(nlh, -EINVAL, &ex, 77, false, true, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    r = (nlmsghdr *)skb->data;
    EXPECT_EQ(r->nlmsg_flags, NLM_F_ACK_TLVS);
    EXPECT_EQ(skb->len, netlink_ack_size(nlh, -EINVAL, &ex, false, true));
    // The attributes start at 60, after the reply's header (16), the error code (4) and the whole
    // 40-byte request. They can be found there because this echo is not capped.
    const nlattr *msg = nla_find((const nlattr *)(skb->data + 16 + 4 + 40), (int)skb->len - 60, NLMSGERR_ATTR_MSG);
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ((const char *)nla_data(msg), "bad thing");
    const nlattr *off = nla_find((const nlattr *)(skb->data + 60), (int)skb->len - 60, NLMSGERR_ATTR_OFFS);
    ASSERT_NE(off, nullptr);
    // The offset is counted from the start of the request's header: the bad attribute was given as
    // req + 24, which yields 24.
    EXPECT_EQ(nla_get_u32(off), 24u);
    kfree_skb(skb);
}

class NetlinkSockets : public ::testing::Test {
protected:
    // Runs once for the suite, so the family registry and the socket layer are shared by its
    // tests. A test therefore has to close its sockets and unregister its families before the next
    // one starts.
    static void SetUpTestSuite()
    {
        sock_test_setup();
        ASSERT_EQ(af_netlink_init(), 0);
    }
};

// A wrong socket type and a bad protocol give different errors. A protocol that is merely
// unregistered gives the same error as number 32.
TEST_F(NetlinkSockets, CreationRules)
{
    EXPECT_EQ(sys_socket(AF_NETLINK, SOCK_STREAM, NETLINK_GENERIC, 0, 0, 0), -ESOCKTNOSUPPORT);
    EXPECT_EQ(sys_socket(AF_NETLINK, SOCK_RAW, 32, 0, 0, 0), -EPROTONOSUPPORT);
    EXPECT_EQ(sys_socket(AF_NETLINK, SOCK_RAW, 3, 0, 0, 0), -EPROTONOSUPPORT) << "not registered";
    long fd = sys_socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT, 0, 0, 0);
    ASSERT_GE(fd, 0);
    sys_close(fd);
}

// The id stays 0 until genl_register_family fills it in. The name is copied without a length
// check, so it must fit f.name with its terminator.
genl_family test_family(const char *name)
{
    genl_family f = {};
    strcpy(f.name, name);
    f.version = 1;
    return f;
}

TEST_F(NetlinkSockets, GenericFamiliesRegisterOnceWithFreshIds)
{
    const genl_family *ctrl = genl_family_find_byname("nlctrl");
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(ctrl->id, GENL_ID_CTRL);
    EXPECT_EQ(ctrl->version, 2u);
    genl_family a = test_family("test-a"), b = test_family("test-b"), dup = test_family("test-a");
    genl_family empty = test_family("");
    ASSERT_EQ(genl_register_family(&a), 0);
    ASSERT_EQ(genl_register_family(&b), 0);
    // Registration writes the chosen id into the caller's own structure; the dump test relies on
    // this when it uses f.id as a message type.
    EXPECT_GT(a.id, GENL_ID_CTRL);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(genl_register_family(&dup), -EEXIST);
    EXPECT_EQ(genl_register_family(&empty), -EINVAL);
    // The lookup returns the address of the registered object itself, not a copy, so a family must
    // stay alive for as long as it is registered. The locals here are unregistered before they go
    // out of scope.
    EXPECT_EQ(genl_family_find_byid((unsigned)b.id), &b);
    EXPECT_EQ(genl_unregister_family(&a), 0);
    EXPECT_EQ(genl_family_find_byname("test-a"), nullptr);
    EXPECT_EQ(genl_unregister_family(&a), -ENOENT);
    EXPECT_EQ(genl_unregister_family(&b), 0);
}

// A request in its wire layout: 16 + 4 + 2 + 2 + 8 = 32 bytes with no padding between the fields.
// alen and atype stand in the order of an attribute header, and name has room for the padding
// after a seven-byte string.
struct GetFamily {
    nlmsghdr h;
    genlmsghdr g;
    u16 alen, atype;
    char name[8];
};

TEST_F(NetlinkSockets, ControllerAnswersGetFamilyThenAcks)
{
    long fd = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, 0, 0, 0);
    ASSERT_GE(fd, 0);
    GetFamily req = {{sizeof req, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, 9, 0}, {CTRL_CMD_GETFAMILY, 1, 0},
                     4 + 7, CTRL_ATTR_FAMILY_NAME, "nlctrl"};
    ASSERT_EQ(sys_sendto(fd, L(&req), sizeof req, 0, 0, 0), (long)sizeof req);
    u8 buf[4096];
    // The controller is expected to have queued its reply by the time the send returns, so a
    // missing reply shows up as -EAGAIN instead of hanging the test.
    long n = sys_recvfrom(fd, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0);
    ASSERT_GT(n, 20);
    nlmsghdr *r = (nlmsghdr *)buf;
    EXPECT_EQ(r->nlmsg_type, GENL_ID_CTRL);
    EXPECT_EQ(r->nlmsg_seq, 9u);
    // The table is indexed by attribute type, hence one slot more than the highest type. Slots
    // left null mean the attribute was absent.
    nlattr *tb[CTRL_ATTR_MCAST_GROUPS + 1] = {};
    // 20 skips the netlink header (16) and the generic header (4), both in the pointer and in the
    // remaining length.
    ASSERT_EQ(__nla_parse(tb, CTRL_ATTR_MCAST_GROUPS, (nlattr *)(buf + 20), (int)r->nlmsg_len - 20, nullptr,
                          NLV_LIBERAL, nullptr),
              0);
    ASSERT_NE(tb[CTRL_ATTR_FAMILY_ID], nullptr);
    EXPECT_EQ(nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]), GENL_ID_CTRL);
    EXPECT_EQ(nla_get_u32(tb[CTRL_ATTR_VERSION]), 2u);
    EXPECT_NE(tb[CTRL_ATTR_MCAST_GROUPS], nullptr) << "the notify group";
    // The acknowledgement comes as a datagram of its own after the answer: 16 + 4 + 16 = 36 bytes,
    // with the error code right after the header.
    n = sys_recvfrom(fd, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0);
    EXPECT_EQ(n, 36);
    EXPECT_EQ(((nlmsgerr *)(buf + 16))->error, 0);
    // An unknown family: an error acknowledgement with the request echoed.
    memcpy(req.name, "nosuch", 7);
    // The new name is as long as the old one, so alen remains correct and no length in the request
    // has to change.
    sys_sendto(fd, L(&req), sizeof req, 0, 0, 0);
    n = sys_recvfrom(fd, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0);
    // The failed request is echoed whole: 16 + 4 + 32 = 52 bytes.
    EXPECT_EQ(n, 16 + 4 + (long)sizeof req);
    EXPECT_EQ(((nlmsgerr *)(buf + 16))->error, -ENOENT);
    EXPECT_EQ(sys_recvfrom(fd, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0), -EAGAIN);
    // A dump lists the families and ends with NLMSG_DONE.
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Cutting the message to its two headers (20 bytes) drops the name attribute, so the dump is
    // not limited to one family.
    req.h.nlmsg_len = sizeof(nlmsghdr) + sizeof(genlmsghdr);
    sys_sendto(fd, L(&req), req.h.nlmsg_len, 0, 0, 0);
    int families = 0;
    bool done = false;
    while (!done) {
        n = sys_recvfrom(fd, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0);
        ASSERT_GT(n, 0);
        // One datagram may hold several messages, each starting at a four-byte boundary, so the
        // step is the aligned length. A header is read only if all its 16 bytes were received.
        for (long off = 0; off + 16 <= n && !done; off += NLMSG_ALIGN(((nlmsghdr *)(buf + off))->nlmsg_len)) {
            if (((nlmsghdr *)(buf + off))->nlmsg_type == NLMSG_DONE)
                done = true;
            else
                families++;
        }
    }
    EXPECT_GE(families, 1);
    sys_close(fd);
}

// A family whose commands check their attributes with nested policies,
// for the controller's policy dump.
const nla_policy inner_policy[3] = {
    {},
    NLA_POLICY_RANGE(NLA_S16, -5, 5),
    {NLA_FLAG, 0, 0, {}},
};
nla_policy outer_entry_bits()
{
    nla_policy p{};
    p.type = NLA_BITFIELD32;
    p.bitfield32_valid = 0x7;
    return p;
}
// The index is the attribute type, so slot 0 stays empty and policy_ops gives 4 as the highest
// type for these five slots. Slot 3 refers to inner_policy with its own highest type, 2.
const nla_policy outer_policy[5] = {
    {},
    NLA_POLICY_RANGE(NLA_U8, 1, 10),
    {NLA_NUL_STRING, 0, 15, {}},
    NLA_POLICY_NESTED(2, inner_policy),
    outer_entry_bits(),
};
// These bodies do no work; what matters to the policy dump is which of the two pointers a command
// sets. Command 1 has just doit and is reported as "do 0 dump -1".
int noop_doit(sk_buff *, genl_info *) { return 0; }
int noop_dumpit(sk_buff *, netlink_callback *) { return 0; }
// Commands 1 and 2 share one policy table, which checks that it is dumped once. Command 3 has
// none, and the test reuses that entry alone as a family with nothing to report.
const genl_ops policy_ops[] = {
    {noop_doit, nullptr, nullptr, nullptr, outer_policy, 4, 1, 0, 0, 0},
    {nullptr, nullptr, noop_dumpit, nullptr, outer_policy, 4, 2, 0, 0, 0},
    {noop_doit, nullptr, nullptr, nullptr, nullptr, 0, 3, 0, 0, 0},
};

// A policy-dump request for the family `name` (and command `op` if not 0):
// the replies' attributes, one map per message, and the final result.
struct PolicyReply {
    std::vector<std::string> lines; // "op C do D dump U" or "pol I attr T: k=v ..."
    // Starts at 1, which none of the expected results uses, so a dump that breaks off before
    // NLMSG_DONE cannot pass for success.
    int result = 1;
};

// Turns one policy entry into " type=value" pairs in the order received. nla_next reduces len as
// it goes, and nla_ok ends the loop when no complete attribute is left.
std::string describe_entry(const nlattr *attrs, int len)
{
    std::string out;
    for (const nlattr *a = attrs; nla_ok(a, len); a = nla_next(a, &len)) {
        char buf[64];
        int t = nla_type(a);
        // Padding attributes carry no value, and printing them would make the expected text depend
        // on alignment.
        if (t == NL_POLICY_TYPE_ATTR_PAD)
            continue;
        // The payload's size selects the reader. Eight-byte values are converted to signed, so a
        // lower bound of -5 prints as -5 and not as a huge number.
        long long v = nla_len(a) == 8 ? (long long)nla_get_u64(a) : (long long)nla_get_u32(a);
        snprintf(buf, sizeof buf, " %d=%lld", t, v);
        out += buf;
    }
    return out;
}

// Sends the request and collects replies until NLMSG_DONE. A null name or a zero op leaves that
// attribute out. The request has to fit 64 bytes: with 20 for the headers and 8 for the op, the
// name can have at most 31 characters.
PolicyReply dump_policy(long fd, const char *name, u32 op)
{
    u8 req[64] = {};
    nlmsghdr *h = (nlmsghdr *)req;
    genlmsghdr *g = (genlmsghdr *)(req + 16);
    g->cmd = CTRL_CMD_GETPOLICY;
    g->version = 1;
    size_t at = 20;
    if (name) {
        nlattr *a = (nlattr *)(req + at);
        a->nla_type = CTRL_ATTR_FAMILY_NAME;
        // nla_len counts the terminator but not the padding, while the write position moves by the
        // aligned size. For "test-pol" the length is 4 + 8 + 1 = 13 and at goes from 20 to 36.
        a->nla_len = (u16)(4 + strlen(name) + 1);
        memcpy(a + 1, name, strlen(name) + 1);
        at += NLA_ALIGN(a->nla_len);
    }
    if (op) {
        nlattr *a = (nlattr *)(req + at);
        a->nla_type = CTRL_ATTR_OP;
        a->nla_len = 8;
        memcpy(a + 1, &op, 4);
        at += 8;
    }
    *h = {(u32)at, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, 5, 0};
    PolicyReply r;
    if (sys_sendto(fd, L(req), at, 0, 0, 0) != (long)at)
        return r;
    static u8 buf[32768];
    long n = 0, off = 0;
    // With n and off both 0, the first pass goes straight to a receive. Later passes step through
    // the messages of the current datagram and receive again once no full header is left; off is
    // reset there, so the new datagram is read from its start.
    for (;; off += NLMSG_ALIGN(((nlmsghdr *)(buf + off))->nlmsg_len)) {
        if (off + 16 > n) {
            n = sys_recvfrom(fd, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0);
            off = 0;
            if (n <= 0)
                return r;
        }
        nlmsghdr *m = (nlmsghdr *)(buf + off);
        if (m->nlmsg_type == NLMSG_DONE) {
            // The final message carries the dump's status as an int, which is how errors such as
            // -ENOENT reach the caller.
            memcpy(&r.result, nlmsg_data(m), 4);
            return r;
        }
        nlattr *tb[CTRL_ATTR_OP + 1] = {};
        __nla_parse(tb, CTRL_ATTR_OP, (nlattr *)((u8 *)m + 20), (int)m->nlmsg_len - 20, nullptr, NLV_LIBERAL, nullptr);
        if (!tb[CTRL_ATTR_FAMILY_ID])
            r.lines.push_back("no family id");
        // The nested attribute's type is the command number, and inside it types 1 and 2 hold the
        // policy indexes for do and dump. A missing one is shown as -1 because 0 is a valid index.
        if (tb[CTRL_ATTR_OP_POLICY]) {
            const nlattr *one = (const nlattr *)nla_data(tb[CTRL_ATTR_OP_POLICY]);
            nlattr *pt[3] = {};
            __nla_parse(pt, 2, (nlattr *)nla_data(one), nla_len(one), nullptr, NLV_LIBERAL, nullptr);
            char line[64];
            snprintf(line, sizeof line, "op %d do %d dump %d", nla_type(one),
                     pt[1] ? (int)nla_get_u32(pt[1]) : -1, pt[2] ? (int)nla_get_u32(pt[2]) : -1);
            r.lines.push_back(line);
        }
        // Two levels of nesting carry their numbers as attribute types: the outer one is the
        // policy's index, the next one the attribute it describes. The entry's properties lie
        // inside that.
        if (tb[CTRL_ATTR_POLICY]) {
            const nlattr *idx = (const nlattr *)nla_data(tb[CTRL_ATTR_POLICY]);
            const nlattr *attr = (const nlattr *)nla_data(idx);
            char line[32];
            snprintf(line, sizeof line, "pol %d attr %d:", nla_type(idx), nla_type(attr));
            r.lines.push_back(line + describe_entry((const nlattr *)nla_data(attr), nla_len(attr)));
        }
    }
}

TEST_F(NetlinkSockets, ControllerDumpsPolicies)
{
    genl_family f = test_family("test-pol");
    f.ops = policy_ops;
    f.n_ops = 3;
    ASSERT_EQ(genl_register_family(&f), 0);
    genl_family bare = test_family("test-bare");
    bare.ops = policy_ops + 2;
    bare.n_ops = 1;
    ASSERT_EQ(genl_register_family(&bare), 0);
    long fd = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, 0, 0, 0);
    ASSERT_GE(fd, 0);
    // Kinds 1 type, 3/2 signed bounds, 5/4 unsigned ones, 7 the longest
    // length, 8/9 the inner policy and its maxtype, 10 the valid bits.
    const std::vector<std::string> policies = {
        "pol 0 attr 1: 1=2 4=1 5=10",
        "pol 0 attr 2: 1=12 7=15",
        "pol 0 attr 3: 1=13 8=1 9=2",
        "pol 0 attr 4: 1=15 10=7",
        "pol 1 attr 1: 1=7 2=-5 3=5",
        "pol 1 attr 2: 1=1",
    };
    PolicyReply all = dump_policy(fd, "test-pol", 0);
    EXPECT_EQ(all.result, 0);
    // Both commands point to index 0 because they share outer_policy. The nested table becomes
    // policy 1, which is what "8=1 9=2" in attribute 3 refers to.
    std::vector<std::string> want = {"op 1 do 0 dump -1", "op 2 do -1 dump 0"};
    want.insert(want.end(), policies.begin(), policies.end());
    EXPECT_EQ(all.lines, want);
    // One command: its own indexes, the same policies.
    PolicyReply one = dump_policy(fd, "test-pol", 2);
    EXPECT_EQ(one.result, 0);
    want = {"op 2 do -1 dump 0"};
    want.insert(want.end(), policies.begin(), policies.end());
    EXPECT_EQ(one.lines, want);
    // The controller's own: get-family and get-policy.
    PolicyReply ctrl = dump_policy(fd, "nlctrl", CTRL_CMD_GETPOLICY);
    EXPECT_EQ(ctrl.result, 0);
    ASSERT_FALSE(ctrl.lines.empty());
    EXPECT_EQ(ctrl.lines[0], "op 10 do -1 dump 0");
    // The bounds 0 to 4294967295 are the full range of a u32. The line is searched for, so the
    // controller's other policy lines may change without affecting this check.
    EXPECT_NE(std::find(ctrl.lines.begin(), ctrl.lines.end(), "pol 0 attr 10: 1=4 4=0 5=4294967295"), ctrl.lines.end());
    // Errors arrive as the dump's result.
    const struct {
        const char *what, *name;
        u32 op;
        int want;
    } errors[] = {
        {"no family named", nullptr, 0, -EINVAL},
        {"unknown family", "nosuch", 0, -ENOENT},
        {"unknown command", "test-pol", 9, -ENOENT},
        {"nothing checked", "test-bare", 0, -ENODATA},
        {"a command without a policy", "test-pol", 3, -ENODATA},
    };
    for (const auto &e : errors) {
        PolicyReply r = dump_policy(fd, e.name, e.op);
        EXPECT_EQ(r.result, e.want) << e.what;
        // A refused request must fail before any message about an operation or policy is sent,
        // leaving just the final status.
        EXPECT_TRUE(r.lines.empty()) << e.what;
    }
    sys_close(fd);
    EXPECT_EQ(genl_unregister_family(&f), 0);
    EXPECT_EQ(genl_unregister_family(&bare), 0);
}

// A generic family whose dump counts up to the request's sequence number,
// one message per number, its callbacks counted (the state start makes is
// freed by done).
int big_started, big_done, big_busy_batches;
// Runs once per dump. The counter it allocates lives in priv, which is kept between batches, so
// each big_dump call continues where the last one stopped.
int big_start(netlink_callback *cb)
{
    big_started++;
    genl_dumpit_info_of(cb)->priv = new long(0);
    return 0;
}
// Fills one buffer per call. A positive return means there is more to come, and 0 means the dump
// is complete.
int big_dump(sk_buff *skb, netlink_callback *cb)
{
    genl_dumpit_info *di = genl_dumpit_info_of(cb);
    long *next = (long *)di->priv;
    big_busy_batches++;
    for (; *next < (long)di->info.snd_seq; ++*next) {
        // The tail is remembered before anything is written, so a message that fits only in part
        // can be cut off again.
        nlmsghdr *nlh = (nlmsghdr *)skb->tail;
        if (!genlmsg_put(skb, di->info.snd_portid, di->info.snd_seq, di->family, NLM_F_MULTI, 1) ||
            nla_put_u32(skb, 1, (u32)*next)) {
            nlmsg_cancel(skb, nlh);
            // *next has not moved past the cancelled message, so the next batch begins with that
            // same number and no entry is lost or repeated.
            return (int)skb->len;
        }
        nlmsg_end(skb, nlh);
    }
    return 0;
}
// Called when a dump completes and also when its socket is closed midway, so the counter from
// big_start is freed on both paths.
int big_finish(netlink_callback *cb)
{
    big_done++;
    delete (long *)genl_dumpit_info_of(cb)->priv;
    return 0;
}
const genl_ops big_ops[] = {{nullptr, big_start, big_dump, big_finish, nullptr, 0, 1, 0, 0, 0}};

TEST_F(NetlinkSockets, GenericDumpsResumeAsTheReaderDrains)
{
    genl_family f = test_family("test-big");
    f.ops = big_ops;
    f.n_ops = 1;
    ASSERT_EQ(genl_register_family(&f), 0);
    long fd = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, 0, 0, 0);
    ASSERT_GE(fd, 0);
    int rcvbuf = 4096;
    // The dump is 2000 messages of 16 + 4 + 8 = 28 bytes, 56000 in all. A small receive buffer
    // keeps them from being queued at once and forces the dump to pause and resume.
    ASSERT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, L(&rcvbuf), sizeof rcvbuf, 0), 0);
    struct {
        nlmsghdr h;
        genlmsghdr g;
    } req = {{sizeof req, (u16)f.id, NLM_F_REQUEST | NLM_F_DUMP | NLM_F_ACK, 2000, 0}, {1, 1, 0}};
    big_started = big_done = big_busy_batches = 0;
    ASSERT_EQ(sys_sendto(fd, L(&req), sizeof req, 0, 0, 0), (long)sizeof req);
    EXPECT_EQ(big_started, 1);
    EXPECT_EQ(big_busy_batches, 1) << "one batch until the reader reads";
    std::vector<int> count(2000);
    int done = 0, errors = 0;
    static u8 buf[16384];
    // Reads until the final message; the receives are what drive the later batches. A failing
    // ASSERT leaves just this lambda, not the test around it.
    auto read_dump = [&]() {
    while (!done) {
        long n = sys_recvfrom(fd, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0);
        // No wait is allowed, so each further batch must already be queued when the previous read
        // returns.
        ASSERT_GT(n, 0) << "the dump stopped after " << big_busy_batches << " batches";
        for (long off = 0; off + 16 <= n; off += NLMSG_ALIGN(((nlmsghdr *)(buf + off))->nlmsg_len)) {
            nlmsghdr *h = (nlmsghdr *)(buf + off);
            if (h->nlmsg_type == NLMSG_ERROR) {
                EXPECT_EQ(((nlmsgerr *)nlmsg_data(h))->error, -EBUSY);
                errors++;
            } else if (h->nlmsg_type == NLMSG_DONE) {
                EXPECT_EQ(*(int *)nlmsg_data(h), 0);
                done++;
            } else {
                u32 v = nla_get_u32((const nlattr *)((u8 *)h + 20));
                // Checked before the value is used as an index into count, which has 2000 slots.
                ASSERT_LT(v, 2000u);
                count[v]++;
            }
        }
    }
    };
    read_dump();
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(count, std::vector<int>(2000, 1)) << "every entry once";
    EXPECT_GE(big_busy_batches, 4) << "in batches";
    EXPECT_EQ(big_done, 1);
    // The request did set NLM_F_ACK, but a dump is concluded by NLMSG_DONE and no separate
    // acknowledgement follows.
    EXPECT_EQ(sys_recvfrom(fd, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0), -EAGAIN) << "no acknowledgement";

    // A second dump on the socket while one runs is refused (with room
    // for the acknowledgement).
    rcvbuf = 65536;
    ASSERT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, L(&rcvbuf), sizeof rcvbuf, 0), 0);
    ASSERT_EQ(sys_sendto(fd, L(&req), sizeof req, 0, 0, 0), (long)sizeof req);
    // The second send still reports its full length: the refusal arrives as an -EBUSY message in
    // the queue, and big_start is not called for it.
    ASSERT_EQ(sys_sendto(fd, L(&req), sizeof req, 0, 0, 0), (long)sizeof req);
    EXPECT_EQ(big_started, 2);
    // errors keeps its value, which the first dump left at 0, so the single refusal below makes it
    // exactly 1.
    count.assign(2000, 0);
    done = 0;
    read_dump();
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(count, std::vector<int>(2000, 1));
    EXPECT_EQ(big_done, 2);

    // A socket closed in the middle of a dump ends it.
    ASSERT_EQ(sys_sendto(fd, L(&req), sizeof req, 0, 0, 0), (long)sizeof req);
    EXPECT_EQ(big_started, 3);
    // The dump is still unfinished after the send, so it is the close that has to run big_finish
    // and raise the count to 3.
    EXPECT_EQ(big_done, 2);
    sys_close(fd);
    EXPECT_EQ(big_done, 3);
    EXPECT_EQ(genl_unregister_family(&f), 0);
}

// Both sockets are bound, but just one joins group 1. The send succeeds with a single listener,
// and the other socket must stay empty.
TEST_F(NetlinkSockets, UeventsReachGroupOneListeners)
{
    long fd = sys_socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT, 0, 0, 0);
    long quiet = sys_socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT, 0, 0, 0);
    sockaddr_nl a = {AF_NETLINK, 0, 0, 1};
    ASSERT_EQ(sys_bind(fd, L(&a), sizeof a, 0, 0, 0), 0);
    a.nl_groups = 0;
    ASSERT_EQ(sys_bind(quiet, L(&a), sizeof a, 0, 0, 0), 0);
    // The text contains NUL separators and sizeof also counts the last terminator, so lengths and
    // memcmp are used here instead of string functions.
    const char msg[] = "add@/devices/x\0ACTION=add\0DEVPATH=/devices/x\0SEQNUM=1";
    EXPECT_EQ(broadcast_uevent(msg, sizeof msg), 0);
    char buf[256];
    sockaddr_nl from = {};
    int flen = sizeof from;
    EXPECT_EQ(sys_recvfrom(fd, L(buf), sizeof buf, MSG_DONTWAIT, L(&from), L(&flen)), (long)sizeof msg);
    EXPECT_EQ(memcmp(buf, msg, sizeof msg), 0);
    EXPECT_EQ(from.nl_pid, 0u) << "from the kernel";
    EXPECT_EQ(from.nl_groups, 1u);
    EXPECT_EQ(sys_recvfrom(quiet, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0), -EAGAIN);
    sys_close(fd);
    sys_close(quiet);
    // This result needs every listener of the group to be closed, including any opened by earlier
    // tests in the same process.
    EXPECT_EQ(broadcast_uevent(msg, sizeof msg), -ESRCH) << "no listeners left";
}

} // namespace
