// The receive loop of kernel netlink sockets and the acknowledgement
// messages: framing rules and sizes only, no sockets.
#include <kavro/errno.h>
#include <kavro/netlink.h>
#include <kavro/slab.h>

namespace {

// An offset has meaning only if the attribute lies within the request: in a 40-byte message a
// pointer to byte 24 qualifies, one to byte 40 does not. A null pointer fails too.
bool offset_inside(const nlmsghdr *nlh, const netlink_ext_ack *extack)
{
    const u8 *b = (const u8 *)extack->bad_attr;
    const u8 *start = (const u8 *)nlh;
    return b && b >= start && b < start + nlh->nlmsg_len;
}

} // namespace

// A plain success takes 16 + 20 = 36 bytes. An error for a 36-byte request echoes 20 more and
// takes 56, before any extended attributes.
size_t netlink_ack_size(const nlmsghdr *nlh, int err, const netlink_ext_ack *extack, bool capped, bool ext)
{
    size_t payload = sizeof(nlmsgerr);
    // The whole request is echoed for an error unless capped.
    if (err && !capped)
        payload += nlh->nlmsg_len - sizeof(nlmsghdr);
    if (ext && extack) {
        if (extack->msg)
            payload += (size_t)nla_total_size((int)strlen(extack->msg) + 1);
        if (err && offset_inside(nlh, extack))
            payload += (size_t)nla_total_size(sizeof(u32));
    }
    return NLMSG_ALIGN(payload) + (size_t)NLMSG_HDRLEN;
}

sk_buff *netlink_build_ack(const nlmsghdr *nlh, int err, const netlink_ext_ack *extack, u32 portid, bool capped,
                           bool ext, gfp_t gfp)
{
    // The size is worked out under the same conditions as the writes below, whose results go
    // unchecked; a change to what is written here needs the same change in netlink_ack_size.
    size_t size = netlink_ack_size(nlh, err, extack, capped, ext);
    sk_buff *skb = alloc_skb((unsigned int)size, gfp);
    if (!skb)
        return nullptr;
    bool echo_all = err && !capped;
    int payload = (int)sizeof(nlmsgerr) + (echo_all ? (int)(nlh->nlmsg_len - sizeof(nlmsghdr)) : 0);
    bool tlvs = ext && extack && (extack->msg || (err && offset_inside(nlh, extack)));
    // NLM_F_CAPPED tells the reader that only the request's header follows the error, which holds
    // for a success as well.
    int flags = (echo_all ? 0 : NLM_F_CAPPED) | (tlvs ? NLM_F_ACK_TLVS : 0);
    nlmsghdr *rep = nlmsg_put(skb, portid, nlh->nlmsg_seq, NLMSG_ERROR, payload, flags);
    nlmsgerr *e = (nlmsgerr *)nlmsg_data(rep);
    e->error = err;
    memcpy(&e->msg, nlh, echo_all ? nlh->nlmsg_len : sizeof *nlh);
    if (tlvs) {
        if (extack->msg)
            nla_put_string(skb, NLMSGERR_ATTR_MSG, extack->msg);
        if (err && offset_inside(nlh, extack))
            nla_put_u32(skb, NLMSGERR_ATTR_OFFS, (u32)((const u8 *)extack->bad_attr - (const u8 *)nlh));
    }
    nlmsg_end(skb, rep);
    return skb;
}

// The payload size leaves out the netlink header, which is added here together with the alignment.
sk_buff *nlmsg_new(size_t payload, gfp_t flags) { return alloc_skb((unsigned int)NLMSG_SPACE(payload), flags); }

// Reserves the aligned size but records the exact length: a payload of 5 takes 24 bytes and sets
// nlmsg_len to 21. Returns null, with the buffer untouched, when there is no room.
nlmsghdr *nlmsg_put(sk_buff *skb, u32 portid, u32 seq, int type, int payload, int flags)
{
    unsigned int size = NLMSG_SPACE((unsigned int)payload);
    if (skb_tailroom(skb) < (int)size)
        return nullptr;
    nlmsghdr *nlh = (nlmsghdr *)skb_put(skb, size);
    nlh->nlmsg_len = (u32)NLMSG_LENGTH(payload);
    nlh->nlmsg_type = (u16)type;
    nlh->nlmsg_flags = (u16)flags;
    nlh->nlmsg_seq = seq;
    nlh->nlmsg_pid = portid;
    // The padding is zeroed so nothing of the kernel leaks.
    memset((u8 *)nlh + NLMSG_HDRLEN, 0, size - (unsigned int)NLMSG_HDRLEN);
    return nlh;
}
