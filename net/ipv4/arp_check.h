// ARP's packet-free rules: the header check of a received packet against
// its device, and the arp_ignore and arp_announce levels.
#pragma once

#include <kavro/types.h>

// A checked packet: pointers into it (sha/tha null when absent).
struct arp_view {
    u16 hrd, pro, op;
    u8 hln, pln;
    const u8 *sha;
    const u8 *tha; // null on IEEE 1394, which carries none
    u32 sip, tip;  // network order
};
// dev_type: the device's ARPHRD_ type; dev_addr_len its hardware address
// length. Accepted: Ethernet-like devices (Ethernet, IEEE 802, FDDI) with
// hardware type 1 or 6 and protocol 0x0800; AX.25 and NET/ROM their own
// type with protocol 0xCC; other devices their own type with 0x0800; then
// a request or reply whose address lengths are the device's and 4, and
// whose addresses all lie within len. 0 or -EINVAL.
int arp_hdr_check(u16 dev_type, unsigned int dev_addr_len, const u8 *p, unsigned int len, arp_view *v);

// The bytes a packet for this device needs (header and four addresses).
unsigned int arp_hdr_len(u16 dev_type, unsigned int dev_addr_len);

// arp_ignore (the larger of "all" and the device): whether to answer for
// tip from sip. on_dev: tip is configured on the receiving device;
// same_subnet: sip is in tip's subnet there; host_scope: tip has host scope.
bool arp_ignore_allows(int level, bool on_dev, bool same_subnet, bool host_scope);
