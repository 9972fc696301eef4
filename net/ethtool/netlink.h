// The netlink front end's request state and its bit-set helpers.
#pragma once

#include <kavro/ethtool.h>
#include <kavro/netlink.h>

struct net_device;

struct ethnl_req_info {
    net_device *dev; // null for requests that need none
    u32 flags;       // ETHTOOL_FLAG_*
};

// Finds the device the header names (by index, name or both).
int ethnl_parse_header_dev_get(ethnl_req_info *req, const nlattr *header, net *n, netlink_ext_ack *extack,
                               bool require_dev);
int ethnl_fill_reply_header(sk_buff *skb, const net_device *dev, int attrtype);
// A bit set of nbits from 32-bit words; without mask the set has none.
int ethnl_put_bitset32(sk_buff *skb, int attrtype, const u32 *val, const u32 *mask, unsigned int nbits,
                       const char (*names)[ETH_GSTRING_LEN], bool compact);
// Reads a compact or verbose bit set: the bits named go to mask, those
// set to val.
int ethnl_parse_bitset(u32 *val, u32 *mask, unsigned int nbits, const nlattr *attr,
                       const char (*names)[ETH_GSTRING_LEN], netlink_ext_ack *extack);
const genl_ops *ethnl_ops_table(unsigned int *n);
