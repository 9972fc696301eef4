// The generic-netlink family "ethtool": 33 operations with their rights,
// the request header naming the device, bit sets in compact and verbose
// form, and the requests built so far (string sets, link information,
// modes and state, message level, features); the others answer
// EOPNOTSUPP. Feature changes are announced on the "monitor" group.
#include <kavro/errno.h>
#include <kavro/ethtool.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>

#include "../core/rtnl_internal.h"
#include "common.h"
#include "netlink.h"

namespace {

// Answers ethtool requests arriving as generic netlink messages and publishes feature changes.
// ethnl_init fills the family from the operation table and hooks into net device events. Most
// reads go through ethnl_simple_get for one device or ethnl_dump_devices for many, and both use
// the same fill callbacks: parse the header, open a message, let the callback add its attributes.
// String sets and feature changes have handlers of their own. These handlers hold the routing lock
// from the device lookup to their last use of the device, so a fill callback runs with it held and
// reports lack of room as -EMSGSIZE.
genl_family ethtool_genl_family;

// Constexpr, so the tables can be built at compile time; the fields not set here stay zero.
constexpr nla_policy pol(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}

// Accepts a value only if all its bits lie within mask, so unknown header flags are refused during
// parsing, before a handler sees them.
constexpr nla_policy mask_pol(u8 type, u32 mask)
{
    nla_policy p{};
    p.type = type;
    p.validation_type = NLA_VALIDATE_MASK;
    p.mask = mask;
    return p;
}

// The name may be as long as an alternative interface name, which has more room than dev->name.
const nla_policy header_policy[ETHTOOL_A_HEADER_MAX + 1] = {
    [ETHTOOL_A_HEADER_UNSPEC] = {},
    [ETHTOOL_A_HEADER_DEV_INDEX] = pol(NLA_U32),
    [ETHTOOL_A_HEADER_DEV_NAME] = pol(NLA_NUL_STRING, ALTIFNAMSIZ - 1),
    [ETHTOOL_A_HEADER_FLAGS] = mask_pol(NLA_U32, ETHTOOL_FLAG_ALL),
};

// The inner table is indexed by attribute type, so it needs maxtype + 1 entries.
constexpr nla_policy nested(const nla_policy *inner, u16 maxtype)
{
    return nla_policy_nested(NLA_NESTED, maxtype, inner);
}

// Every request has the header as attribute 1; the get requests have
// nothing else but string sets and features.
const nla_policy header_only_policy[2] = {
    {},
    nested(header_policy, ETHTOOL_A_HEADER_MAX),
};

// Describes one string set entry. A request is read for its id only; the count and strings are
// filled in by put_stringset for replies.
const nla_policy stringset_policy[ETHTOOL_A_STRINGSET_MAX + 1] = {
    [ETHTOOL_A_STRINGSET_UNSPEC] = {},
    [ETHTOOL_A_STRINGSET_ID] = pol(NLA_U32),
    [ETHTOOL_A_STRINGSET_COUNT] = pol(NLA_U32),
    [ETHTOOL_A_STRINGSET_STRINGS] = pol(NLA_NESTED),
};
// The list repeats one attribute type, 1, for its elements, so two table entries cover a list of
// any length.
const nla_policy stringsets_policy[2] = {
    {},
    nested(stringset_policy, ETHTOOL_A_STRINGSET_MAX),
};
const nla_policy strset_get_policy[ETHTOOL_A_STRSET_MAX + 1] = {
    [ETHTOOL_A_STRSET_UNSPEC] = {},
    [ETHTOOL_A_STRSET_HEADER] = nested(header_policy, ETHTOOL_A_HEADER_MAX),
    [ETHTOOL_A_STRSET_STRINGSETS] = nested(stringsets_policy, 1),
    [ETHTOOL_A_STRSET_COUNTS_ONLY] = pol(NLA_FLAG),
};

// One bit of a verbose set, named by index, by name or by both. The presence of the value flag
// means on, its absence off.
const nla_policy bitset_bit_policy[ETHTOOL_A_BITSET_BIT_MAX + 1] = {
    [ETHTOOL_A_BITSET_BIT_UNSPEC] = {},
    [ETHTOOL_A_BITSET_BIT_INDEX] = pol(NLA_U32),
    [ETHTOOL_A_BITSET_BIT_NAME] = pol(NLA_NUL_STRING),
    [ETHTOOL_A_BITSET_BIT_VALUE] = pol(NLA_FLAG),
};
const nla_policy bitset_bits_policy[2] = {
    {},
    nested(bitset_bit_policy, ETHTOOL_A_BITSET_BIT_MAX),
};
// The size limit keeps the later arithmetic small: 0x7fff bits round up to 1024 words, or 4096
// bytes.
const nla_policy bitset_policy[ETHTOOL_A_BITSET_MAX + 1] = {
    [ETHTOOL_A_BITSET_UNSPEC] = {},
    [ETHTOOL_A_BITSET_NOMASK] = pol(NLA_FLAG),
    [ETHTOOL_A_BITSET_SIZE] = NLA_POLICY_MAX(NLA_U32, 0x7fff),
    [ETHTOOL_A_BITSET_BITS] = nested(bitset_bits_policy, 1),
    [ETHTOOL_A_BITSET_VALUE] = pol(NLA_BINARY),
    [ETHTOOL_A_BITSET_MASK] = pol(NLA_BINARY),
};
// Only the header and the wanted set have a type here; the other three attributes are ones
// features_fill writes into replies.
const nla_policy features_set_policy[ETHTOOL_A_FEATURES_MAX + 1] = {
    [ETHTOOL_A_FEATURES_UNSPEC] = {},
    [ETHTOOL_A_FEATURES_HEADER] = nested(header_policy, ETHTOOL_A_HEADER_MAX),
    [ETHTOOL_A_FEATURES_HW] = {},
    [ETHTOOL_A_FEATURES_WANTED] = nested(bitset_policy, ETHTOOL_A_BITSET_MAX),
    [ETHTOOL_A_FEATURES_ACTIVE] = {},
    [ETHTOOL_A_FEATURES_NOCHANGE] = {},
};

} // namespace

// ---------------------------------------------------------------------------
// The request header.

int ethnl_parse_header_dev_get(ethnl_req_info *req, const nlattr *header, net *n, netlink_ext_ack *extack,
                               bool require_dev)
{
    *req = {};
    // Without a header the request stands for no device and no flags, which only callers passing
    // require_dev as false accept.
    if (!header) {
        if (!require_dev)
            return 0;
        NL_SET_ERR_MSG(extack, "request header missing");
        return -EINVAL;
    }
    nlattr *tb[ETHTOOL_A_HEADER_MAX + 1];
    int err = nla_parse_nested(tb, ETHTOOL_A_HEADER_MAX, header, header_policy, NLV_STRICT, extack);
    if (err < 0)
        return err;
    if (tb[ETHTOOL_A_HEADER_FLAGS])
        req->flags = nla_get_u32(tb[ETHTOOL_A_HEADER_FLAGS]);
    net_device *dev = nullptr;
    // The index is looked up first, and a failed lookup ends the request even if a name is also
    // present.
    if (tb[ETHTOOL_A_HEADER_DEV_INDEX]) {
        u32 ifindex = nla_get_u32(tb[ETHTOOL_A_HEADER_DEV_INDEX]);
        dev = __dev_get_by_index(n, (int)ifindex);
        if (!dev) {
            NL_SET_ERR_MSG_ATTR(extack, tb[ETHTOOL_A_HEADER_DEV_INDEX], "no device matches ifindex");
            return -ENODEV;
        }
    }
    if (tb[ETHTOOL_A_HEADER_DEV_NAME]) {
        const char *name = (const char *)nla_data(tb[ETHTOOL_A_HEADER_DEV_NAME]);
        if (dev) {
            // With both given, the name only confirms the index; it never selects another device.
            if (strncmp(dev->name, name, IFNAMSIZ)) {
                NL_SET_ERR_MSG_ATTR(extack, header, "ifindex and name do not match");
                return -ENODEV;
            }
        } else {
            dev = __dev_get_by_name(n, name);
            if (!dev) {
                NL_SET_ERR_MSG_ATTR(extack, tb[ETHTOOL_A_HEADER_DEV_NAME], "no device matches name");
                return -ENODEV;
            }
        }
    }
    // A header carrying flags alone is enough when the device is optional, so such callers must be
    // ready for a null req->dev.
    if (!dev && require_dev) {
        NL_SET_ERR_MSG_ATTR(extack, header, "neither ifindex nor name specified");
        return -EINVAL;
    }
    // No reference is taken here, so callers keep the routing lock until they have finished with
    // the device.
    req->dev = dev;
    return 0;
}

// A reply about no device, such as one with global string sets, gets no header at all and still
// counts as success.
int ethnl_fill_reply_header(sk_buff *skb, const net_device *dev, int attrtype)
{
    if (!dev)
        return 0;
    nlattr *nest = nla_nest_start(skb, attrtype);
    if (!nest)
        return -EMSGSIZE;
    if (nla_put_u32(skb, ETHTOOL_A_HEADER_DEV_INDEX, (u32)dev->ifindex) ||
        nla_put_string(skb, ETHTOOL_A_HEADER_DEV_NAME, dev->name)) {
        // Removes the half-written nest, so the message holds either a full header or none.
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

// ---------------------------------------------------------------------------
// Bit sets.

int ethnl_put_bitset32(sk_buff *skb, int attrtype, const u32 *val, const u32 *mask, unsigned int nbits,
                       const char (*names)[ETH_GSTRING_LEN], bool compact)
{
    nlattr *nest = nla_nest_start(skb, attrtype);
    if (!nest)
        return -EMSGSIZE;
    // Values travel as whole 32-bit words: 15 bits take 1 word, 33 bits take 2. val and mask must
    // hold that many.
    unsigned int words = (nbits + 31) / 32;
    // A null mask marks the set as a plain list of bits instead of a value and mask pair.
    if (!mask && nla_put_flag(skb, ETHTOOL_A_BITSET_NOMASK))
        goto fail;
    if (nla_put_u32(skb, ETHTOOL_A_BITSET_SIZE, nbits))
        goto fail;
    if (compact) {
        if (nla_put(skb, ETHTOOL_A_BITSET_VALUE, (int)(words * 4), val))
            goto fail;
        if (mask && nla_put(skb, ETHTOOL_A_BITSET_MASK, (int)(words * 4), mask))
            goto fail;
    } else {
        nlattr *bits = nla_nest_start(skb, ETHTOOL_A_BITSET_BITS);
        if (!bits)
            goto fail;
        for (unsigned int i = 0; i < nbits; i++) {
            bool in_val = val[i / 32] & (1u << (i % 32));
            // With a mask, each masked bit is listed and the set ones carry the value flag;
            // without one, only set bits are listed, unflagged. For val 101 and mask 111 (binary)
            // that is bits 0, 1 and 2 with 0 and 2 flagged; without the mask, just bits 0 and 2.
            bool in_mask = mask ? (mask[i / 32] & (1u << (i % 32))) : in_val;
            if (!in_mask)
                continue;
            nlattr *bit = nla_nest_start(skb, ETHTOOL_A_BITSET_BITS_BIT);
            if (!bit || nla_put_u32(skb, ETHTOOL_A_BITSET_BIT_INDEX, i) ||
                (names && nla_put_string(skb, ETHTOOL_A_BITSET_BIT_NAME, names[i])) ||
                (mask && in_val && nla_put_flag(skb, ETHTOOL_A_BITSET_BIT_VALUE)))
                goto fail;
            nla_nest_end(skb, bit);
        }
        nla_nest_end(skb, bits);
    }
    nla_nest_end(skb, nest);
    return 0;
fail:
    // Cancelling the outer nest cuts off all that was added after it, so a failure inside a bit
    // entry needs no cleanup of its own.
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
}

// Turns either form of bit set into two arrays: mask says which bits the sender speaks of, val
// gives their new state. Both need room for nbits rounded up to whole words. After an error they
// may be partly filled and must not be used.
int ethnl_parse_bitset(u32 *val, u32 *mask, unsigned int nbits, const nlattr *attr,
                       const char (*names)[ETH_GSTRING_LEN], netlink_ext_ack *extack)
{
    unsigned int words = (nbits + 31) / 32;
    memset(val, 0, words * 4);
    memset(mask, 0, words * 4);
    nlattr *tb[ETHTOOL_A_BITSET_MAX + 1];
    int err = nla_parse_nested(tb, ETHTOOL_A_BITSET_MAX, attr, bitset_policy, NLV_STRICT, extack);
    if (err < 0)
        return err;
    bool no_mask = tb[ETHTOOL_A_BITSET_NOMASK];
    // A bit list takes precedence: when present, the size, value and mask attributes play no part
    // in the result.
    if (tb[ETHTOOL_A_BITSET_BITS]) {
        nlattr *bit;
        int rem;
        nla_for_each_nested(bit, tb[ETHTOOL_A_BITSET_BITS], rem) {
            if (nla_type(bit) != ETHTOOL_A_BITSET_BITS_BIT) {
                NL_SET_ERR_MSG_ATTR(extack, bit, "only ETHTOOL_A_BITSET_BITS_BIT allowed in ETHTOOL_A_BITSET_BITS");
                return -EINVAL;
            }
            nlattr *btb[ETHTOOL_A_BITSET_BIT_MAX + 1];
            err = nla_parse_nested(btb, ETHTOOL_A_BITSET_BIT_MAX, bit, bitset_bit_policy, NLV_STRICT, extack);
            if (err < 0)
                return err;
            // nbits is no valid index, so it serves as the mark for a name that was not found.
            unsigned int idx = nbits;
            if (btb[ETHTOOL_A_BITSET_BIT_INDEX]) {
                idx = nla_get_u32(btb[ETHTOOL_A_BITSET_BIT_INDEX]);
                if (idx >= nbits) {
                    NL_SET_ERR_MSG_ATTR(extack, btb[ETHTOOL_A_BITSET_BIT_INDEX], "bit index too high");
                    return -EOPNOTSUPP;
                }
                // With both index and name, the two must agree. Where the caller supplied no name
                // table, the index alone decides.
                if (btb[ETHTOOL_A_BITSET_BIT_NAME] && names &&
                    strncmp((const char *)nla_data(btb[ETHTOOL_A_BITSET_BIT_NAME]), names[idx], ETH_GSTRING_LEN)) {
                    NL_SET_ERR_MSG_ATTR(extack, bit, "bit index and name mismatch");
                    return -EINVAL;
                }
            } else if (btb[ETHTOOL_A_BITSET_BIT_NAME]) {
                const char *name = (const char *)nla_data(btb[ETHTOOL_A_BITSET_BIT_NAME]);
                // Bits with an empty name are skipped, so they can be reached by index only.
                // Without a name table the loop does not run and the name counts as not found.
                for (unsigned int i = 0; names && i < nbits; i++)
                    if (names[i][0] && !strncmp(names[i], name, ETH_GSTRING_LEN)) {
                        idx = i;
                        break;
                    }
                if (idx >= nbits) {
                    NL_SET_ERR_MSG_ATTR(extack, btb[ETHTOOL_A_BITSET_BIT_NAME], "bit name not found");
                    return -EOPNOTSUPP;
                }
            } else {
                NL_SET_ERR_MSG_ATTR(extack, bit, "neither bit index nor name specified");
                return -EINVAL;
            }
            mask[idx / 32] |= 1u << (idx % 32);
            // In a list without a mask, naming a bit already means on; otherwise a bit named
            // without the value flag is one to switch off.
            if (no_mask || btb[ETHTOOL_A_BITSET_BIT_VALUE])
                val[idx / 32] |= 1u << (idx % 32);
        }
        // A list without a mask describes the complete set, so bits left out are to be cleared.
        // Listing only bit 3 of an 8-bit set gives val 0x08 and a mask of all ones, which asks for
        // the other bits to be off.
        if (no_mask)
            memset(mask, 0xff, words * 4);
        return 0;
    }
    if (!tb[ETHTOOL_A_BITSET_SIZE] || !tb[ETHTOOL_A_BITSET_VALUE]) {
        NL_SET_ERR_MSG_ATTR(extack, attr, "neither bit list nor size and value specified");
        return -EINVAL;
    }
    unsigned int size = nla_get_u32(tb[ETHTOOL_A_BITSET_SIZE]);
    unsigned int change_words = (size + 31) / 32;
    // The lengths must match the stated size exactly; the loop below relies on this when it reads
    // words up to size.
    if (nla_len(tb[ETHTOOL_A_BITSET_VALUE]) != (int)(change_words * 4) ||
        (tb[ETHTOOL_A_BITSET_MASK] && nla_len(tb[ETHTOOL_A_BITSET_MASK]) != (int)(change_words * 4))) {
        NL_SET_ERR_MSG_ATTR(extack, attr, "bitset value length does not match size");
        return -EINVAL;
    }
    if (!no_mask && !tb[ETHTOOL_A_BITSET_MASK]) {
        NL_SET_ERR_MSG_ATTR(extack, attr, "mask only allowed in compact bitset");
        return -EINVAL;
    }
    const u32 *v = (const u32 *)nla_data(tb[ETHTOOL_A_BITSET_VALUE]);
    const u32 *m = tb[ETHTOOL_A_BITSET_MASK] ? (const u32 *)nla_data(tb[ETHTOOL_A_BITSET_MASK]) : nullptr;
    for (unsigned int i = 0; i < size; i++) {
        // Without a mask attribute each bit below size counts as addressed.
        u32 vw, mw = 0xffffffffu;
        memcpy(&vw, v + i / 32, 4);
        if (m)
            memcpy(&mw, m + i / 32, 4);
        if (!(mw & (1u << (i % 32))))
            continue;
        // A sender may know more bits than nbits, provided its mask leaves the extra ones clear.
        // With nbits 64 and size 96, the request passes if mask bits 64 to 95 are 0.
        if (i >= nbits) {
            NL_SET_ERR_MSG_ATTR(extack, attr, "cannot modify bits past kernel bitset size");
            return -EINVAL;
        }
        mask[i / 32] |= 1u << (i % 32);
        if (vw & (1u << (i % 32)))
            val[i / 32] |= 1u << (i % 32);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Requests.

namespace {

// A reply message with its header; null with *err set on failure.
sk_buff *ethnl_reply_init(size_t payload, const net_device *dev, u8 cmd, int hdr_attr, const genl_info *info,
                          void **ehdr, int *err)
{
    // Port id and sequence number are taken from the request, which lets the sender match the
    // answer to it.
    sk_buff *skb = nlmsg_new(payload + 64, GFP_KERNEL);
    if (!skb) {
        *err = -ENOMEM;
        return nullptr;
    }
    *ehdr = genlmsg_put(skb, info->snd_portid, info->snd_seq, &ethtool_genl_family, 0, cmd);
    if (!*ehdr || ethnl_fill_reply_header(skb, dev, hdr_attr)) {
        // On failure the message is freed here, so a caller receiving null has only its lock to
        // release.
        kfree_skb(skb);
        *err = -EMSGSIZE;
        return nullptr;
    }
    return skb;
}

// Closes the message length, so it must come after the last attribute. The message is handed over
// to the send and callers do not touch it again.
int ethnl_reply_done(sk_buff *skb, const genl_info *info)
{
    nlmsg_end(skb, (nlmsghdr *)skb->data);
    return genlmsg_unicast(skb, info->snd_portid);
}

// Adds one string set to an open list. Failures leave nests open, which is fine because
// ethnl_strset_get then drops the whole message.
int put_stringset(sk_buff *skb, net_device *dev, int id, bool counts_only)
{
    int count = ethtool_string_count(dev, id);
    // An unknown or empty set is left out without an error, so a reply may contain fewer sets than
    // were asked for.
    if (count <= 0)
        return 0;
    nlattr *set = nla_nest_start(skb, ETHTOOL_A_STRINGSETS_STRINGSET);
    if (!set || nla_put_u32(skb, ETHTOOL_A_STRINGSET_ID, (u32)id) ||
        nla_put_u32(skb, ETHTOOL_A_STRINGSET_COUNT, (u32)count))
        return -EMSGSIZE;
    if (!counts_only) {
        u8 *data = (u8 *)kzalloc((size_t)count * ETH_GSTRING_LEN, GFP_KERNEL);
        if (!data)
            return -ENOMEM;
        ethtool_string_fill(dev, id, data);
        nlattr *strings = nla_nest_start(skb, ETHTOOL_A_STRINGSET_STRINGS);
        // From here on errors are kept in err rather than returned, so the buffer is freed on
        // every path.
        int err = strings ? 0 : -EMSGSIZE;
        for (int i = 0; !err && i < count; i++) {
            // A name may fill its slot without a terminating zero, so it is copied into a buffer
            // one byte longer and ended there.
            char name[ETH_GSTRING_LEN + 1];
            memcpy(name, data + (size_t)i * ETH_GSTRING_LEN, ETH_GSTRING_LEN);
            name[ETH_GSTRING_LEN] = 0;
            nlattr *str = nla_nest_start(skb, ETHTOOL_A_STRINGS_STRING);
            if (!str || nla_put_u32(skb, ETHTOOL_A_STRING_INDEX, (u32)i) ||
                nla_put_string(skb, ETHTOOL_A_STRING_VALUE, name))
                err = -EMSGSIZE;
            else
                nla_nest_end(skb, str);
        }
        kfree(data);
        if (err)
            return err;
        nla_nest_end(skb, strings);
    }
    nla_nest_end(skb, set);
    return 0;
}

// These sets do not depend on a device and can be answered with a null dev; the others need one.
bool strset_is_global(int id)
{
    return id == ETH_SS_FEATURES || id == ETH_SS_LINK_MODES || id == ETH_SS_MSG_CLASSES || id == ETH_SS_WOL_MODES;
}

int ethnl_strset_get(sk_buff *skb, genl_info *info)
{
    net *n = rtnl_request_net(skb);
    ethnl_req_info req;
    rtnl_lock();
    int err = ethnl_parse_header_dev_get(&req, info->attrs[ETHTOOL_A_STRSET_HEADER], n, info->extack, false);
    if (err < 0) {
        rtnl_unlock();
        return err;
    }
    // The attribute is a flag, so its presence alone is the answer.
    bool counts_only = info->attrs[ETHTOOL_A_STRSET_COUNTS_ONLY];
    u64 wanted = 0;
    if (info->attrs[ETHTOOL_A_STRSET_STRINGSETS]) {
        nlattr *set;
        int rem;
        nla_for_each_nested(set, info->attrs[ETHTOOL_A_STRSET_STRINGSETS], rem) {
            nlattr *tb[ETHTOOL_A_STRINGSET_MAX + 1];
            err = nla_parse_nested(tb, ETHTOOL_A_STRINGSET_MAX, set, stringset_policy, NLV_LIBERAL, info->extack);
            if (err < 0) {
                rtnl_unlock();
                return err;
            }
            if (!tb[ETHTOOL_A_STRINGSET_ID]) {
                rtnl_unlock();
                return -EINVAL;
            }
            u32 id = nla_get_u32(tb[ETHTOOL_A_STRINGSET_ID]);
            // Also keeps the shift below in range, which holds as long as ETH_SS_COUNT is at most
            // 64.
            if (id >= ETH_SS_COUNT) {
                NL_SET_ERR_MSG_ATTR(info->extack, tb[ETHTOOL_A_STRINGSET_ID], "unknown string set id");
                rtnl_unlock();
                return -EOPNOTSUPP;
            }
            // Collecting ids in a mask merges duplicates and makes the reply follow id order
            // instead of request order.
            wanted |= 1ULL << id;
        }
    } else {
        // Without a list, all sets that can be answered are chosen: those of the device too if one
        // was named, else just the global ones.
        for (int id = 0; id < ETH_SS_COUNT; id++)
            if (req.dev || strset_is_global(id))
                wanted |= 1ULL << id;
    }
    void *ehdr;
    sk_buff *rskb = ethnl_reply_init(32768, req.dev, ETHTOOL_MSG_STRSET_GET_REPLY, ETHTOOL_A_STRSET_HEADER, info,
                                     &ehdr, &err);
    if (!rskb) {
        rtnl_unlock();
        return err;
    }
    nlattr *sets = nla_nest_start(rskb, ETHTOOL_A_STRSET_STRINGSETS);
    err = sets ? 0 : -EMSGSIZE;
    for (int id = 0; !err && id < ETH_SS_COUNT; id++) {
        if (!(wanted & (1ULL << id)))
            continue;
        // An id that was asked for explicitly but needs a device is passed over when the request
        // named none.
        if (!req.dev && !strset_is_global(id))
            continue;
        err = put_stringset(rskb, req.dev, id, counts_only);
    }
    // The strings have been copied into the message by now, so the device is no longer needed and
    // sending happens outside the lock.
    rtnl_unlock();
    if (err) {
        kfree_skb(rskb);
        return err;
    }
    nla_nest_end(rskb, sets);
    return ethnl_reply_done(rskb, info);
}

// The requests whose only attribute is the header: parse it, fill the
// reply under the routing lock.
int ethnl_simple_get(sk_buff *skb, genl_info *info, u8 reply_cmd,
                     int (*fill)(sk_buff *rskb, net_device *dev, const ethnl_req_info *req))
{
    net *n = rtnl_request_net(skb);
    ethnl_req_info req;
    rtnl_lock();
    // The header is read as attribute 1 whatever the command, so an operation may use this helper
    // only if its header has that number.
    int err = ethnl_parse_header_dev_get(&req, info->attrs[1], n, info->extack, true);
    if (err < 0) {
        rtnl_unlock();
        return err;
    }
    void *ehdr;
    sk_buff *rskb = ethnl_reply_init(2048, req.dev, reply_cmd, 1, info, &ehdr, &err);
    if (!rskb) {
        rtnl_unlock();
        return err;
    }
    // The fill may call driver hooks, so it runs before the lock is released. Its error, for
    // example a missing hook, becomes the error of the request.
    err = fill(rskb, req.dev, &req);
    rtnl_unlock();
    if (err < 0) {
        kfree_skb(rskb);
        return err;
    }
    return ethnl_reply_done(rskb, info);
}

// The request is unused, as no bit sets are written whose form its flags could choose.
int linkinfo_fill(sk_buff *skb, net_device *dev, const ethnl_req_info *)
{
    ethtool_link_ksettings ks;
    int err = __ethtool_get_link_ksettings(dev, &ks);
    if (err < 0)
        return err;
    if (nla_put_u8(skb, ETHTOOL_A_LINKINFO_PORT, ks.base.port) ||
        nla_put_u8(skb, ETHTOOL_A_LINKINFO_PHYADDR, ks.base.phy_address) ||
        nla_put_u8(skb, ETHTOOL_A_LINKINFO_TP_MDIX, ks.base.eth_tp_mdix) ||
        nla_put_u8(skb, ETHTOOL_A_LINKINFO_TP_MDIX_CTRL, ks.base.eth_tp_mdix_ctrl) ||
        nla_put_u8(skb, ETHTOOL_A_LINKINFO_TRANSCEIVER, ks.base.transceiver))
        return -EMSGSIZE;
    return 0;
}

int linkmodes_fill(sk_buff *skb, net_device *dev, const ethnl_req_info *req)
{
    ethtool_link_ksettings ks;
    int err = __ethtool_get_link_ksettings(dev, &ks);
    if (err < 0)
        return err;
    bool compact = req->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    // Our own modes use supported as mask and advertising as value, so a mode that is supported
    // but not advertised remains visible. The peer's modes are a plain list, left out when its
    // first word is 0.
    if (nla_put_u8(skb, ETHTOOL_A_LINKMODES_AUTONEG, ks.base.autoneg) ||
        ethnl_put_bitset32(skb, ETHTOOL_A_LINKMODES_OURS, ks.link_modes.advertising, ks.link_modes.supported,
                           ETHTOOL_LINK_MODE_COUNT, link_mode_names, compact) ||
        (ks.link_modes.lp_advertising[0] &&
         ethnl_put_bitset32(skb, ETHTOOL_A_LINKMODES_PEER, ks.link_modes.lp_advertising, nullptr,
                            ETHTOOL_LINK_MODE_COUNT, link_mode_names, compact)) ||
        nla_put_u32(skb, ETHTOOL_A_LINKMODES_SPEED, ks.base.speed) ||
        nla_put_u8(skb, ETHTOOL_A_LINKMODES_DUPLEX, ks.base.duplex))
        return -EMSGSIZE;
    return 0;
}

int linkstate_fill(sk_buff *skb, net_device *dev, const ethnl_req_info *)
{
    // A driver without the hook still gets a reply, just without the link attribute. The double
    // negation matters: casting a result of 256 straight to u8 would give 0.
    if (dev->ethtool_ops && dev->ethtool_ops->get_link &&
        nla_put_u8(skb, ETHTOOL_A_LINKSTATE_LINK, (u8)!!dev->ethtool_ops->get_link(dev)))
        return -EMSGSIZE;
    return 0;
}

int debug_fill(sk_buff *skb, net_device *dev, const ethnl_req_info *req)
{
    // For a single request this is the answer; in a dump it makes ethnl_dump_devices leave the
    // device out.
    if (!dev->ethtool_ops || !dev->ethtool_ops->get_msglevel)
        return -EOPNOTSUPP;
    u32 msg_mask = dev->ethtool_ops->get_msglevel(dev);
    // A single word is enough, as the set has NETIF_MSG_CLASS_COUNT, that is 15, bits. It goes out
    // as a plain list of the classes switched on.
    return ethnl_put_bitset32(skb, ETHTOOL_A_DEBUG_MSGMASK, &msg_mask, nullptr, NETIF_MSG_CLASS_COUNT,
                              netif_msg_class_names, req->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
}

int rings_fill(sk_buff *skb, net_device *dev, const ethnl_req_info *)
{
    if (!dev->ethtool_ops || !dev->ethtool_ops->get_ringparam)
        return -EOPNOTSUPP;
    // Zeroed so that a ring kind the driver does not mention has a maximum of 0 and is dropped
    // below.
    ethtool_ringparam r = {};
    dev->ethtool_ops->get_ringparam(dev, &r);
    // A kind of ring the device lacks (maximum 0) is left out.
    if ((r.rx_max_pending && (nla_put_u32(skb, ETHTOOL_A_RINGS_RX_MAX, r.rx_max_pending) ||
                              nla_put_u32(skb, ETHTOOL_A_RINGS_RX, r.rx_pending))) ||
        (r.rx_mini_max_pending && (nla_put_u32(skb, ETHTOOL_A_RINGS_RX_MINI_MAX, r.rx_mini_max_pending) ||
                                   nla_put_u32(skb, ETHTOOL_A_RINGS_RX_MINI, r.rx_mini_pending))) ||
        (r.rx_jumbo_max_pending && (nla_put_u32(skb, ETHTOOL_A_RINGS_RX_JUMBO_MAX, r.rx_jumbo_max_pending) ||
                                    nla_put_u32(skb, ETHTOOL_A_RINGS_RX_JUMBO, r.rx_jumbo_pending))) ||
        (r.tx_max_pending && (nla_put_u32(skb, ETHTOOL_A_RINGS_TX_MAX, r.tx_max_pending) ||
                              nla_put_u32(skb, ETHTOOL_A_RINGS_TX, r.tx_pending))))
        return -EMSGSIZE;
    return 0;
}

int channels_fill(sk_buff *skb, net_device *dev, const ethnl_req_info *)
{
    if (!dev->ethtool_ops || !dev->ethtool_ops->get_channels)
        return -EOPNOTSUPP;
    ethtool_channels c = {};
    dev->ethtool_ops->get_channels(dev, &c);
    // Same scheme as for rings: with max_combined 8 and the other maxima 0, only the combined pair
    // is sent. A count of 0 under a nonzero maximum is still reported.
    if ((c.max_rx && (nla_put_u32(skb, ETHTOOL_A_CHANNELS_RX_MAX, c.max_rx) ||
                      nla_put_u32(skb, ETHTOOL_A_CHANNELS_RX_COUNT, c.rx_count))) ||
        (c.max_tx && (nla_put_u32(skb, ETHTOOL_A_CHANNELS_TX_MAX, c.max_tx) ||
                      nla_put_u32(skb, ETHTOOL_A_CHANNELS_TX_COUNT, c.tx_count))) ||
        (c.max_other && (nla_put_u32(skb, ETHTOOL_A_CHANNELS_OTHER_MAX, c.max_other) ||
                         nla_put_u32(skb, ETHTOOL_A_CHANNELS_OTHER_COUNT, c.other_count))) ||
        (c.max_combined && (nla_put_u32(skb, ETHTOOL_A_CHANNELS_COMBINED_MAX, c.max_combined) ||
                            nla_put_u32(skb, ETHTOOL_A_CHANNELS_COMBINED_COUNT, c.combined_count))))
        return -EMSGSIZE;
    return 0;
}

// Low word first, the order ethnl_put_bitset32 expects: bit 39 alone gives words[0] 0 and words[1]
// 0x80.
void split_features(u32 *words, u64 f)
{
    words[0] = (u32)f;
    words[1] = (u32)(f >> 32);
}

int features_fill(sk_buff *skb, net_device *dev, const ethnl_req_info *req)
{
    bool compact = req->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    // Two words hold 64 bits, so NETDEV_FEATURE_COUNT must not exceed 64 or the bit set code would
    // read past them.
    u32 hw[2], wanted[2], active[2], nochange[2];
    split_features(hw, dev->hw_features);
    split_features(wanted, dev->wanted_features);
    split_features(active, dev->features);
    split_features(nochange, NETIF_F_NEVER_CHANGE);
    if (ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_HW, hw, nullptr, NETDEV_FEATURE_COUNT, netdev_features_strings,
                           compact) ||
        ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_WANTED, wanted, nullptr, NETDEV_FEATURE_COUNT,
                           netdev_features_strings, compact) ||
        ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_ACTIVE, active, nullptr, NETDEV_FEATURE_COUNT,
                           netdev_features_strings, compact) ||
        ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_NOCHANGE, nochange, nullptr, NETDEV_FEATURE_COUNT,
                           netdev_features_strings, compact))
        return -EMSGSIZE;
    return 0;
}

// Each wrapper pairs a reply command with a fill; the dump of the same command uses the same pair,
// so single and dumped answers carry the same attributes.
int ethnl_linkinfo_get(sk_buff *skb, genl_info *info)
{
    return ethnl_simple_get(skb, info, ETHTOOL_MSG_LINKINFO_GET_REPLY, linkinfo_fill);
}
int ethnl_linkmodes_get(sk_buff *skb, genl_info *info)
{
    return ethnl_simple_get(skb, info, ETHTOOL_MSG_LINKMODES_GET_REPLY, linkmodes_fill);
}
int ethnl_linkstate_get(sk_buff *skb, genl_info *info)
{
    return ethnl_simple_get(skb, info, ETHTOOL_MSG_LINKSTATE_GET_REPLY, linkstate_fill);
}
int ethnl_debug_get(sk_buff *skb, genl_info *info)
{
    return ethnl_simple_get(skb, info, ETHTOOL_MSG_DEBUG_GET_REPLY, debug_fill);
}
int ethnl_features_get(sk_buff *skb, genl_info *info)
{
    return ethnl_simple_get(skb, info, ETHTOOL_MSG_FEATURES_GET_REPLY, features_fill);
}

// Sends the current feature sets to the group. It returns nothing, so a failure on the way simply
// means no message.
void features_notify(net_device *dev)
{
    // Group 0 is the only entry of ethtool_mcgrps. Without listeners the work of building a
    // message is saved.
    if (!genl_has_listeners(&ethtool_genl_family, 0))
        return;
    sk_buff *skb = nlmsg_new(4096, GFP_KERNEL);
    if (!skb)
        return;
    // Port id and sequence are 0 because the message answers no request.
    void *ehdr = genlmsg_put(skb, 0, 0, &ethtool_genl_family, 0, ETHTOOL_MSG_FEATURES_NTF);
    ethnl_req_info req = {};
    // There is no request to take flags from, so the compact form is fixed here.
    req.flags = ETHTOOL_FLAG_COMPACT_BITSETS;
    if (!ehdr || ethnl_fill_reply_header(skb, dev, ETHTOOL_A_FEATURES_HEADER) || features_fill(skb, dev, &req)) {
        kfree_skb(skb);
        return;
    }
    nlmsg_end(skb, (nlmsghdr *)skb->data);
    genlmsg_multicast(&ethtool_genl_family, skb, 0, 0);
}

// Checks the wish, stores it in wanted_features, runs the update and reports how far the result
// met it.
int ethnl_features_set(sk_buff *skb, genl_info *info)
{
    net *n = rtnl_request_net(skb);
    // Needs no device, so it is tested before the lock is taken.
    if (!info->attrs[ETHTOOL_A_FEATURES_WANTED])
        return -EINVAL;
    ethnl_req_info req;
    rtnl_lock();
    int err = ethnl_parse_header_dev_get(&req, info->attrs[ETHTOOL_A_FEATURES_HEADER], n, info->extack, true);
    if (err < 0) {
        rtnl_unlock();
        return err;
    }
    net_device *dev = req.dev;
    u32 val[2], mask[2];
    err = ethnl_parse_bitset(val, mask, NETDEV_FEATURE_COUNT, info->attrs[ETHTOOL_A_FEATURES_WANTED],
                             netdev_features_strings, info->extack);
    if (err < 0) {
        rtnl_unlock();
        return err;
    }
    // The cast applies before the shift and the shift before the or, so the second word lands in
    // bits 32 to 63.
    u64 req_mask = (u64)mask[0] | (u64)mask[1] << 32;
    u64 req_wanted = (u64)val[0] | (u64)val[1] << 32;
    // A bit the device cannot change may only be asked to stay as it is.
    if ((dev->features ^ req_wanted) & req_mask & ~dev->hw_features) {
        // Reached before anything has been changed. For a fixed bit that is on, asking for on
        // passes and asking for off ends here.
        NL_SET_ERR_MSG_ATTR(info->extack, info->attrs[ETHTOOL_A_FEATURES_WANTED],
                            "attempt to change non-ethtool features");
        rtnl_unlock();
        return -EINVAL;
    }
    // Saved before the update, because the reply compares the features before and after.
    u64 old_active = dev->features;
    // Fixed bits have passed the test above and need no storing, so from here on only changeable
    // bits count.
    req_mask &= dev->hw_features;
    dev->wanted_features = (dev->wanted_features & ~req_mask) | (req_wanted & req_mask);
    err = ethtool_update_features(dev);
    if (err < 0) {
        rtnl_unlock();
        return err;
    }
    if (!(req.flags & ETHTOOL_FLAG_OMIT_REPLY)) {
        // The reply: the wishes not met, and what changed.
        bool compact = req.flags & ETHTOOL_FLAG_COMPACT_BITSETS;
        u32 w_val[2], w_mask[2], a_val[2], a_mask[2];
        split_features(w_val, req_wanted);
        // Selects requested bits that did not reach the wished state, while a_mask below selects
        // bits that changed. If features go from 00 to 01 (binary) on a request for 11, w_mask is
        // 10 and a_mask is 01.
        split_features(w_mask, (req_wanted ^ dev->features) & req_mask);
        split_features(a_val, dev->features);
        split_features(a_mask, old_active ^ dev->features);
        void *ehdr;
        sk_buff *rskb = ethnl_reply_init(4096, dev, ETHTOOL_MSG_FEATURES_SET_REPLY, ETHTOOL_A_FEATURES_HEADER, info,
                                         &ehdr, &err);
        // The features are already changed at this point, so failing to build or send the reply
        // does not turn the request into an error.
        if (rskb) {
            if (ethnl_put_bitset32(rskb, ETHTOOL_A_FEATURES_WANTED, w_val, w_mask, NETDEV_FEATURE_COUNT,
                                   netdev_features_strings, compact) ||
                ethnl_put_bitset32(rskb, ETHTOOL_A_FEATURES_ACTIVE, a_val, a_mask, NETDEV_FEATURE_COUNT,
                                   netdev_features_strings, compact))
                kfree_skb(rskb);
            else
                ethnl_reply_done(rskb, info);
        }
    }
    // A change was announced through the device's feature event.
    rtnl_unlock();
    return 0;
}

// The operations without a handler here yet.
int ethnl_not_supported(sk_buff *, genl_info *) { return -EOPNOTSUPP; }

// Dumps: the same reply for every device of the namespace, as many as fit
// in the batch from the cb->args[0]-th device on.
int ethnl_dump_devices(sk_buff *skb, netlink_callback *cb, u8 reply_cmd,
                       int (*fill)(sk_buff *rskb, net_device *dev, const ethnl_req_info *req))
{
    const genl_info *info = genl_info_dump(cb);
    net *n = rtnl_request_net(cb->skb);
    ethnl_req_info req;
    rtnl_lock();
    // The device is optional here; the header mainly supplies the flags that the fills look at.
    int err = ethnl_parse_header_dev_get(&req, info->attrs[1], n, info->extack, false);
    if (err < 0) {
        rtnl_unlock();
        return err;
    }
    long idx = 0;
    bool full = false;
    net_device *dev;
    for_each_netdev(n, dev) {
        // args[0] is the number of devices already dealt with. At 3, the first three are skipped
        // and work resumes with the fourth.
        if (idx++ < cb->args[0])
            continue;
        // Remembers where this device's message starts, so it can be closed or cut off again as a
        // whole.
        nlmsghdr *nlh = (nlmsghdr *)skb->tail;
        void *ehdr = genlmsg_put(skb, info->snd_portid, info->snd_seq, &ethtool_genl_family, NLM_F_MULTI, reply_cmd);
        int r = ehdr ? ethnl_fill_reply_header(skb, dev, 1) : -EMSGSIZE;
        if (!r)
            r = fill(skb, dev, &req);
        // The batch is full: the partial message is removed and args[0] stays as it was, so the
        // next call starts with this same device.
        if (r == -EMSGSIZE) {
            if (ehdr)
                nlmsg_cancel(skb, nlh);
            full = true;
            break;
        }
        if (r < 0) {
            // Devices without the hook are left out of a dump.
            nlmsg_cancel(skb, nlh);
        } else {
            nlmsg_end(skb, nlh);
        }
        // Advanced only once the device is finished, whether it was written or left out, so a
        // resumed dump neither repeats nor loses it.
        cb->args[0] = idx;
    }
    rtnl_unlock();
    if (!full)
        return 0;
    // A full batch with content returns its length, which asks for another round. If not even one
    // device fitted, an error ends the dump, as repeating would make no progress.
    return skb->len ? (int)skb->len : -EMSGSIZE;
}

int dump_linkinfo(sk_buff *skb, netlink_callback *cb)
{
    return ethnl_dump_devices(skb, cb, ETHTOOL_MSG_LINKINFO_GET_REPLY, linkinfo_fill);
}
int dump_linkmodes(sk_buff *skb, netlink_callback *cb)
{
    return ethnl_dump_devices(skb, cb, ETHTOOL_MSG_LINKMODES_GET_REPLY, linkmodes_fill);
}
int dump_linkstate(sk_buff *skb, netlink_callback *cb)
{
    return ethnl_dump_devices(skb, cb, ETHTOOL_MSG_LINKSTATE_GET_REPLY, linkstate_fill);
}
int dump_debug(sk_buff *skb, netlink_callback *cb)
{
    return ethnl_dump_devices(skb, cb, ETHTOOL_MSG_DEBUG_GET_REPLY, debug_fill);
}
int dump_features(sk_buff *skb, netlink_callback *cb)
{
    return ethnl_dump_devices(skb, cb, ETHTOOL_MSG_FEATURES_GET_REPLY, features_fill);
}
int ethnl_rings_get(sk_buff *skb, genl_info *info)
{
    return ethnl_simple_get(skb, info, ETHTOOL_MSG_RINGS_GET_REPLY, rings_fill);
}
int ethnl_channels_get(sk_buff *skb, genl_info *info)
{
    return ethnl_simple_get(skb, info, ETHTOOL_MSG_CHANNELS_GET_REPLY, channels_fill);
}
int dump_rings(sk_buff *skb, netlink_callback *cb)
{
    return ethnl_dump_devices(skb, cb, ETHTOOL_MSG_RINGS_GET_REPLY, rings_fill);
}
int dump_channels(sk_buff *skb, netlink_callback *cb)
{
    return ethnl_dump_devices(skb, cb, ETHTOOL_MSG_CHANNELS_GET_REPLY, channels_fill);
}
// The string sets of a dump are the global ones: one reply, queued before
// the batch that ends the dump.
int dump_strset(sk_buff *, netlink_callback *cb)
{
    // args[0] serves as a done mark here, not as a device position: the first call sends the
    // reply, the second ends the dump.
    if (cb->args[0])
        return 0;
    cb->args[0] = 1;
    return ethnl_strset_get(cb->skb, genl_info_dump(cb));
}
// Returning 0 at once ends the dump with no entries, so dumping such a command gives an empty
// result instead of an error.
int dump_none(sk_buff *, netlink_callback *) { return 0; }

// The values are positional, so their order has to follow the members of genl_ops. The flags
// argument lets a read demand admin rights, as the WOL and module EEPROM rows do.
#define GET_OP(cmd, doit, dumpit, policy, maxattr, flags) \
    {doit, nullptr, dumpit, nullptr, policy, maxattr, cmd, 0, flags, 0}
// Fixes GENL_ADMIN_PERM for each row that uses it and offers no dump, so a changing command cannot
// be added without the rights check.
#define SET_OP(cmd, doit, policy, maxattr) {doit, nullptr, nullptr, nullptr, policy, maxattr, cmd, 0, GENL_ADMIN_PERM, 0}

// The 33 operations with their rights, in command order.
const genl_ops ethtool_genl_ops[] = {
    GET_OP(ETHTOOL_MSG_STRSET_GET, ethnl_strset_get, dump_strset, strset_get_policy, ETHTOOL_A_STRSET_MAX, 0),
    GET_OP(ETHTOOL_MSG_LINKINFO_GET, ethnl_linkinfo_get, dump_linkinfo, header_only_policy, 1, 0),
    SET_OP(ETHTOOL_MSG_LINKINFO_SET, ethnl_not_supported, header_only_policy, 1),
    GET_OP(ETHTOOL_MSG_LINKMODES_GET, ethnl_linkmodes_get, dump_linkmodes, header_only_policy, 1, 0),
    SET_OP(ETHTOOL_MSG_LINKMODES_SET, ethnl_not_supported, header_only_policy, 1),
    GET_OP(ETHTOOL_MSG_LINKSTATE_GET, ethnl_linkstate_get, dump_linkstate, header_only_policy, 1, 0),
    GET_OP(ETHTOOL_MSG_DEBUG_GET, ethnl_debug_get, dump_debug, header_only_policy, 1, 0),
    SET_OP(ETHTOOL_MSG_DEBUG_SET, ethnl_not_supported, header_only_policy, 1),
    GET_OP(ETHTOOL_MSG_WOL_GET, ethnl_not_supported, dump_none, header_only_policy, 1, GENL_ADMIN_PERM),
    SET_OP(ETHTOOL_MSG_WOL_SET, ethnl_not_supported, header_only_policy, 1),
    GET_OP(ETHTOOL_MSG_FEATURES_GET, ethnl_features_get, dump_features, header_only_policy, 1, 0),
    SET_OP(ETHTOOL_MSG_FEATURES_SET, ethnl_features_set, features_set_policy, ETHTOOL_A_FEATURES_MAX),
    GET_OP(ETHTOOL_MSG_PRIVFLAGS_GET, ethnl_not_supported, dump_none, header_only_policy, 1, 0),
    SET_OP(ETHTOOL_MSG_PRIVFLAGS_SET, ethnl_not_supported, header_only_policy, 1),
    GET_OP(ETHTOOL_MSG_RINGS_GET, ethnl_rings_get, dump_rings, header_only_policy, 1, 0),
    SET_OP(ETHTOOL_MSG_RINGS_SET, ethnl_not_supported, header_only_policy, 1),
    GET_OP(ETHTOOL_MSG_CHANNELS_GET, ethnl_channels_get, dump_channels, header_only_policy, 1, 0),
    SET_OP(ETHTOOL_MSG_CHANNELS_SET, ethnl_not_supported, header_only_policy, 1),
    GET_OP(ETHTOOL_MSG_COALESCE_GET, ethnl_not_supported, dump_none, header_only_policy, 1, 0),
    SET_OP(ETHTOOL_MSG_COALESCE_SET, ethnl_not_supported, header_only_policy, 1),
    GET_OP(ETHTOOL_MSG_PAUSE_GET, ethnl_not_supported, dump_none, header_only_policy, 1, 0),
    SET_OP(ETHTOOL_MSG_PAUSE_SET, ethnl_not_supported, header_only_policy, 1),
    GET_OP(ETHTOOL_MSG_EEE_GET, ethnl_not_supported, dump_none, header_only_policy, 1, 0),
    SET_OP(ETHTOOL_MSG_EEE_SET, ethnl_not_supported, header_only_policy, 1),
    GET_OP(ETHTOOL_MSG_TSINFO_GET, ethnl_not_supported, dump_none, header_only_policy, 1, 0),
    SET_OP(ETHTOOL_MSG_CABLE_TEST_ACT, ethnl_not_supported, header_only_policy, 1),
    SET_OP(ETHTOOL_MSG_CABLE_TEST_TDR_ACT, ethnl_not_supported, header_only_policy, 1),
    GET_OP(ETHTOOL_MSG_TUNNEL_INFO_GET, ethnl_not_supported, dump_none, header_only_policy, 1, 0),
    GET_OP(ETHTOOL_MSG_FEC_GET, ethnl_not_supported, dump_none, header_only_policy, 1, 0),
    SET_OP(ETHTOOL_MSG_FEC_SET, ethnl_not_supported, header_only_policy, 1),
    GET_OP(ETHTOOL_MSG_MODULE_EEPROM_GET, ethnl_not_supported, dump_none, header_only_policy, 1, GENL_ADMIN_PERM),
    GET_OP(ETHTOOL_MSG_STATS_GET, ethnl_not_supported, dump_none, header_only_policy, 1, 0),
    GET_OP(ETHTOOL_MSG_PHC_VCLOCKS_GET, ethnl_not_supported, dump_none, header_only_policy, 1, 0),
};
// Stops the build if a row is added or dropped without adjusting the number.
static_assert(sizeof(ethtool_genl_ops) / sizeof(ethtool_genl_ops[0]) == 33, "33 operations");

// features_notify addresses this group by its position, 0, so a new group belongs behind it.
const genl_multicast_group ethtool_mcgrps[] = {{ETHTOOL_MCGRP_MONITOR_NAME, 0}};

// Links feature changes to the notification whatever caused them, so ethnl_features_set does not
// send one itself. NOTIFY_DONE lets the remaining listeners run.
int ethnl_netdev_event(notifier_block *, unsigned long event, void *ptr)
{
    if (event == NETDEV_FEAT_CHANGE)
        features_notify(netdev_notifier_info_to_dev(ptr));
    return NOTIFY_DONE;
}

// Has static storage because the notifier chain keeps using it after ethnl_init has returned.
notifier_block ethnl_netdev_notifier = {ethnl_netdev_event, nullptr, 0};

} // namespace

// Gives read access to the table and stores its length in *n, which must not be null.
const genl_ops *ethnl_ops_table(unsigned int *n)
{
    *n = sizeof(ethtool_genl_ops) / sizeof(ethtool_genl_ops[0]);
    return ethtool_genl_ops;
}

int ethnl_init()
{
    // Makes repeated calls return 0 without registering the family or the notifier a second time.
    static bool done;
    if (done)
        return 0;
    done = true;
    genl_family &f = ethtool_genl_family;
    strcpy(f.name, ETHTOOL_GENL_NAME);
    f.version = ETHTOOL_GENL_VERSION;
    f.maxattr = ETHTOOL_A_STRSET_MAX;
    f.netnsok = 1;
    // Handlers may run side by side, which is why each one takes the routing lock itself before it
    // touches a device.
    f.parallel_ops = 1;
    f.ops = ethtool_genl_ops;
    f.n_ops = sizeof(ethtool_genl_ops) / sizeof(ethtool_genl_ops[0]);
    f.mcgrps = ethtool_mcgrps;
    f.n_mcgrps = 1;
    // The family comes before the notifier: a feature event could arrive as soon as the notifier
    // is in place, and features_notify then needs a registered family to send on.
    int ret = genl_register_family(&f);
    if (ret < 0) {
        printk(KERN_ERR "ethtool: genetlink family registration failed\n");
        return ret;
    }
    ret = register_netdevice_notifier(&ethnl_netdev_notifier);
    if (ret < 0)
        printk(KERN_ERR "ethtool: net device notifier registration failed\n");
    return ret;
}
