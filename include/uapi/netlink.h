/* Netlink attributes as user space sees them: the 4-byte header that starts
 * every attribute of a message body, its flag bits and alignment, and the
 * 32-bit bit-field payload. Plain C so that user-space code can include it. */
#pragma once

#include <stdint.h>

struct nlattr {
    uint16_t nla_len;  /* header plus payload; the padding is not counted */
    uint16_t nla_type; /* type number in bits 0..13, flags in 14 and 15 */
};

/* The payload is itself a stream of attributes. */
#define NLA_F_NESTED (1 << 15)
/* The payload is in network byte order. */
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK (~(NLA_F_NESTED | NLA_F_NET_BYTEORDER))

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nlattr)))

/* Payload of a 32-bit bit-field attribute: the bits in `selector` are set
 * to their values in `value`; the others are left alone. */
struct nla_bitfield32 {
    uint32_t value;
    uint32_t selector;
};

#ifdef __cplusplus
static_assert(sizeof(struct nlattr) == 4, "attribute header is 4 bytes");
static_assert(sizeof(struct nla_bitfield32) == 8, "bit-field payload is 8 bytes");
#endif
