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

/* The message header every netlink message starts with (16 bytes, host
 * byte order); messages are aligned to 4 bytes. */
struct nlmsghdr {
    uint32_t nlmsg_len;   /* header included */
    uint16_t nlmsg_type;
    uint16_t nlmsg_flags;
    uint32_t nlmsg_seq;
    uint32_t nlmsg_pid;   /* the sender's port id */
};

#define NLMSG_ALIGNTO 4u
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_LENGTH(len))

/* Request flags. */
#define NLM_F_REQUEST 0x01
#define NLM_F_MULTI 0x02
#define NLM_F_ACK 0x04
#define NLM_F_ECHO 0x08
#define NLM_F_ROOT 0x100
#define NLM_F_MATCH 0x200
#define NLM_F_DUMP (NLM_F_ROOT | NLM_F_MATCH)
/* Modifiers of new requests. */
#define NLM_F_REPLACE 0x100
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define NLM_F_APPEND 0x800
/* Acknowledgement flags. */
#define NLM_F_CAPPED 0x100
#define NLM_F_ACK_TLVS 0x200

/* Control message types. */
#define NLMSG_NOOP 0x1
#define NLMSG_ERROR 0x2
#define NLMSG_DONE 0x3
#define NLMSG_OVERRUN 0x4
#define NLMSG_MIN_TYPE 0x10

struct nlmsgerr {
    int32_t error;
    struct nlmsghdr msg;
};

/* Extended acknowledgement attributes. */
#define NLMSGERR_ATTR_MSG 1
#define NLMSGERR_ATTR_OFFS 2
#define NLMSGERR_ATTR_COOKIE 3
#define NLMSGERR_ATTR_POLICY 4

/* Protocols. */
#define NETLINK_ROUTE 0
#define NETLINK_KOBJECT_UEVENT 15
#define NETLINK_GENERIC 16
#define MAX_LINKS 32

/* Socket options at level 270. */
#define SOL_NETLINK 270
#define NETLINK_ADD_MEMBERSHIP 1
#define NETLINK_DROP_MEMBERSHIP 2
#define NETLINK_PKTINFO 3
#define NETLINK_NO_ENOBUFS 5
#define NETLINK_LISTEN_ALL_NSID 8
#define NETLINK_CAP_ACK 10
#define NETLINK_EXT_ACK 11
#define NETLINK_GET_STRICT_CHK 12

/* Generic netlink: the header after the message header. */
struct genlmsghdr {
    uint8_t cmd;
    uint8_t version;
    uint16_t reserved;
};
#define GENL_HDRLEN NLMSG_ALIGN(sizeof(struct genlmsghdr))
#define GENL_ID_CTRL NLMSG_MIN_TYPE
#define GENL_NAMSIZ 16

/* The controller's commands and attributes. */
#define CTRL_CMD_NEWFAMILY 1
#define CTRL_CMD_DELFAMILY 2
#define CTRL_CMD_GETFAMILY 3
#define CTRL_CMD_NEWMCAST_GRP 7
#define CTRL_CMD_GETPOLICY 10
#define CTRL_ATTR_FAMILY_ID 1
#define CTRL_ATTR_FAMILY_NAME 2
#define CTRL_ATTR_VERSION 3
#define CTRL_ATTR_HDRSIZE 4
#define CTRL_ATTR_MAXATTR 5
#define CTRL_ATTR_OPS 6
#define CTRL_ATTR_MCAST_GROUPS 7
#define CTRL_ATTR_OP_ID 1
#define CTRL_ATTR_OP_FLAGS 2
#define CTRL_ATTR_MCAST_GRP_NAME 1
#define CTRL_ATTR_MCAST_GRP_ID 2
/* The policy dump: the request names a family (and maybe one command);
 * each reply carries the family id and either the policies of one command
 * (by index, for requests and for dumps) or one attribute of one policy. */
#define CTRL_ATTR_POLICY 8
#define CTRL_ATTR_OP_POLICY 9
#define CTRL_ATTR_OP 10
#define CTRL_ATTR_POLICY_DO 1
#define CTRL_ATTR_POLICY_DUMP 2

/* An attribute's kind as the policy dump reports it. */
#define NL_ATTR_TYPE_INVALID 0
#define NL_ATTR_TYPE_FLAG 1
#define NL_ATTR_TYPE_U8 2
#define NL_ATTR_TYPE_U16 3
#define NL_ATTR_TYPE_U32 4
#define NL_ATTR_TYPE_U64 5
#define NL_ATTR_TYPE_S8 6
#define NL_ATTR_TYPE_S16 7
#define NL_ATTR_TYPE_S32 8
#define NL_ATTR_TYPE_S64 9
#define NL_ATTR_TYPE_BINARY 10
#define NL_ATTR_TYPE_STRING 11
#define NL_ATTR_TYPE_NUL_STRING 12
#define NL_ATTR_TYPE_NESTED 13
#define NL_ATTR_TYPE_NESTED_ARRAY 14
#define NL_ATTR_TYPE_BITFIELD32 15
/* The attributes describing one policy entry. */
#define NL_POLICY_TYPE_ATTR_TYPE 1
#define NL_POLICY_TYPE_ATTR_MIN_VALUE_S 2
#define NL_POLICY_TYPE_ATTR_MAX_VALUE_S 3
#define NL_POLICY_TYPE_ATTR_MIN_VALUE_U 4
#define NL_POLICY_TYPE_ATTR_MAX_VALUE_U 5
#define NL_POLICY_TYPE_ATTR_MIN_LENGTH 6
#define NL_POLICY_TYPE_ATTR_MAX_LENGTH 7
#define NL_POLICY_TYPE_ATTR_POLICY_IDX 8
#define NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE 9
#define NL_POLICY_TYPE_ATTR_BITFIELD32_MASK 10
#define NL_POLICY_TYPE_ATTR_PAD 11
#define NL_POLICY_TYPE_ATTR_MASK 12

#ifdef __cplusplus
static_assert(sizeof(struct nlmsghdr) == 16, "message header is 16 bytes");
static_assert(sizeof(struct nlmsgerr) == 20, "error body is 20 bytes");
#endif
