// Netlink attributes in the kernel: policy tables, validation and parsing
// of attribute streams, reading helpers, and the put helpers that append
// attributes to a socket buffer.
#pragma once

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/skbuff.h>
#include <kavro/types.h>
#include <uapi/netlink.h>

#include <string.h>

// Data types of a policy entry (the numbers are fixed).
enum nla_data_type : u8 {
    NLA_UNSPEC = 0,
    NLA_U8 = 1,
    NLA_U16 = 2,
    NLA_U32 = 3,
    NLA_U64 = 4,
    NLA_STRING = 5,
    NLA_FLAG = 6,
    NLA_MSECS = 7,
    NLA_NESTED = 8,
    NLA_NESTED_ARRAY = 9,
    NLA_NUL_STRING = 10,
    NLA_BINARY = 11,
    NLA_S8 = 12,
    NLA_S16 = 13,
    NLA_S32 = 14,
    NLA_S64 = 15,
    NLA_BITFIELD32 = 16,
    NLA_REJECT = 17,
};
#define NLA_TYPE_MAX 17

// Further checks of a policy entry (the numbers are fixed).
enum nla_check_kind : u8 {
    NLA_VALIDATE_NONE = 0,
    NLA_VALIDATE_RANGE = 1,
    NLA_VALIDATE_RANGE_WARN_TOO_LONG = 2,
    NLA_VALIDATE_MIN = 3,
    NLA_VALIDATE_MAX = 4,
    NLA_VALIDATE_MASK = 5,
    NLA_VALIDATE_RANGE_PTR = 6,
    NLA_VALIDATE_FUNCTION = 7,
};

// Validation flags chosen by the caller per message family.
#define NLV_TRAILING 0x01u     // leftover bytes are an error
#define NLV_MAXTYPE 0x02u      // unknown types are an error
#define NLV_UNSPEC 0x04u       // attributes of unspecified data type are an error
#define NLV_STRICT_ATTRS 0x08u // a wrong exact length is an error
#define NLV_NESTED 0x10u       // NLA_F_NESTED must match the data type
#define NLV_LIBERAL 0x00u
#define NLV_STRICT 0x1fu

// Bounds of check kind 6: unsigned for unsigned data types (and the length
// of binary ones), signed for signed data types.
struct netlink_range_validation {
    u64 min, max;
};
struct netlink_range_validation_signed {
    s64 min, max;
};

struct nlattr;
struct netlink_ext_ack;

struct nla_policy {
    u8 type;            // nla_data_type
    u8 validation_type; // nla_check_kind
    // A length bound that depends on the type; for nested and nested-array
    // types the maxtype of the inner policy.
    u16 len;
    union {
        // Entry 0 only: attributes of this type and above are checked
        // strictly, with everything nested in them.
        u16 strict_start_type;
        struct {
            s16 min, max; // inline bounds
        };
        u32 mask;             // check kind 5
        u32 bitfield32_valid; // NLA_BITFIELD32: the bits that may be used
        const nla_policy *nested_policy;
        const netlink_range_validation *range;
        const netlink_range_validation_signed *range_signed;
        const char *reject_message;
        int (*validate)(const nlattr *attr, netlink_ext_ack *extack);
    };
};
#if defined(KAVRO_ARM)
static_assert(sizeof(nla_policy) == 8, "a policy entry is 8 bytes");
#endif

// Builders for policy entries.
constexpr nla_policy nla_policy_bounds(u8 type, u8 kind, s16 lo, s16 hi)
{
    nla_policy p{};
    p.type = type;
    p.validation_type = kind;
    p.min = lo;
    p.max = hi;
    return p;
}
#define NLA_POLICY_RANGE(tp, lo, hi) nla_policy_bounds((tp), NLA_VALIDATE_RANGE, (lo), (hi))
#define NLA_POLICY_MIN(tp, lo) nla_policy_bounds((tp), NLA_VALIDATE_MIN, (lo), 0)
#define NLA_POLICY_MAX(tp, hi) nla_policy_bounds((tp), NLA_VALIDATE_MAX, 0, (hi))

constexpr nla_policy nla_policy_nested(u8 type, u16 maxtype, const nla_policy *inner)
{
    nla_policy p{};
    p.type = type;
    p.len = maxtype;
    p.nested_policy = inner;
    return p;
}
#define NLA_POLICY_NESTED(maxtype, pol) nla_policy_nested(NLA_NESTED, (maxtype), (pol))
#define NLA_POLICY_NESTED_ARRAY(maxtype, pol) nla_policy_nested(NLA_NESTED_ARRAY, (maxtype), (pol))

// Extended acknowledgement: what a handler tells the sender about a failure.
// The netlink core owns the record; attribute code writes these fields.
struct netlink_ext_ack {
    const char *msg;
    const nlattr *bad_attr;
    const nla_policy *policy;
};

extern "C" {
// Every text that is set is passed here first, with or without a record,
// and on to the tracer, once one is installed (null: none).
void do_trace_netlink_extack(const char *msg);
}
void netlink_set_extack_tracer(void (*trace)(const char *msg));

#define NL_SET_ERR_MSG(extack, text)                  \
    do {                                              \
        netlink_ext_ack *_ea = (extack);              \
        const char *_m = (text);              \
        do_trace_netlink_extack(_m);                  \
        if (_ea)                                      \
            _ea->msg = _m;                            \
    } while (0)

#define NL_SET_BAD_ATTR_POLICY(extack, attr, pol)     \
    do {                                              \
        netlink_ext_ack *_eb = (extack);              \
        if (_eb) {                                    \
            _eb->bad_attr = (attr);                   \
            _eb->policy = (pol);                      \
        }                                             \
    } while (0)

#define NL_SET_BAD_ATTR(extack, attr) NL_SET_BAD_ATTR_POLICY(extack, attr, nullptr)

#define NL_SET_ERR_MSG_ATTR_POL(extack, attr, pol, text) \
    do {                                                 \
        netlink_ext_ack *_ec = (extack);                 \
        NL_SET_ERR_MSG(_ec, text);                       \
        NL_SET_BAD_ATTR_POLICY(_ec, attr, pol);          \
    } while (0)

#define NL_SET_ERR_MSG_ATTR(extack, attr, text) NL_SET_ERR_MSG_ATTR_POL(extack, attr, nullptr, text)

// ---------------------------------------------------------------------------
// Sizes and the walk over a stream.

static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }

static inline int nla_type(const nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const nlattr *nla) { return (char *)nla + NLA_HDRLEN; }
static inline int nla_len(const nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }

// A whole attribute: a header fits, and its length covers the header and
// stays within what remains.
static inline bool nla_ok(const nlattr *nla, int remaining)
{
    return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) &&
           nla->nla_len <= remaining;
}

static inline nlattr *nla_next(const nlattr *nla, int *remaining)
{
    unsigned int totlen = NLA_ALIGN(nla->nla_len);
    *remaining -= totlen;
    return (nlattr *)((char *)nla + totlen);
}

#define nla_for_each_attr(pos, head, len, rem)                                     \
    for (pos = (nlattr *)(head), rem = (len); nla_ok(pos, rem); pos = nla_next(pos, &(rem)))

#define nla_for_each_nested(pos, nla, rem) \
    nla_for_each_attr(pos, nla_data(nla), nla_len(nla), rem)

// ---------------------------------------------------------------------------
// Validation and parsing. All return 0 or a negative error number.

int __nla_validate_parse(const nlattr *head, int len, int maxtype, const nla_policy *policy,
                         unsigned int validate, netlink_ext_ack *extack, nlattr **tb,
                         unsigned int depth);

static inline int __nla_validate(const nlattr *head, int len, int maxtype,
                                 const nla_policy *policy, unsigned int validate,
                                 netlink_ext_ack *extack)
{
    return __nla_validate_parse(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

// Fills tb[0..maxtype] with the last attribute of each type.
static inline int __nla_parse(nlattr **tb, int maxtype, const nlattr *head, int len,
                              const nla_policy *policy, unsigned int validate,
                              netlink_ext_ack *extack)
{
    return __nla_validate_parse(head, len, maxtype, policy, validate, extack, tb, 0);
}

static inline int nla_parse_nested(nlattr **tb, int maxtype, const nlattr *nla,
                                   const nla_policy *policy, unsigned int validate,
                                   netlink_ext_ack *extack)
{
    return __nla_parse(tb, maxtype, (const nlattr *)nla_data(nla), nla_len(nla), policy,
                       validate, extack);
}

void nla_policy_unsigned_bounds(const nla_policy *pt, netlink_range_validation *range);
void nla_policy_signed_bounds(const nla_policy *pt, netlink_range_validation_signed *range);
int nla_policy_len(const nla_policy *policy, int n);

// ---------------------------------------------------------------------------
// Reading.

nlattr *nla_find(const nlattr *head, int len, int attrtype);
int nla_memcpy(void *dest, const nlattr *src, int count);
long nla_strscpy(char *dst, const nlattr *nla, size_t dstsize);
char *nla_strdup(const nlattr *nla, gfp_t flags);
int nla_memcmp(const nlattr *nla, const void *data, size_t size);
int nla_strcmp(const nlattr *nla, const char *str);

// Payloads start 4 bytes into an attribute, so 64-bit values may sit on a
// 4-byte boundary: the typed getters copy instead of dereferencing.
template <typename T> static inline T nla_get_raw(const nlattr *nla)
{
    T v;
    memcpy(&v, nla_data(nla), sizeof v);
    return v;
}
static inline u8 nla_get_u8(const nlattr *nla) { return nla_get_raw<u8>(nla); }
static inline u16 nla_get_u16(const nlattr *nla) { return nla_get_raw<u16>(nla); }
static inline u32 nla_get_u32(const nlattr *nla) { return nla_get_raw<u32>(nla); }
static inline u64 nla_get_u64(const nlattr *nla) { return nla_get_raw<u64>(nla); }
static inline s8 nla_get_s8(const nlattr *nla) { return nla_get_raw<s8>(nla); }
static inline s16 nla_get_s16(const nlattr *nla) { return nla_get_raw<s16>(nla); }
static inline s32 nla_get_s32(const nlattr *nla) { return nla_get_raw<s32>(nla); }
static inline s64 nla_get_s64(const nlattr *nla) { return nla_get_raw<s64>(nla); }
static inline bool nla_get_flag(const nlattr *nla) { return nla != nullptr; }
static inline nla_bitfield32 nla_get_bitfield32(const nlattr *nla) { return nla_get_raw<nla_bitfield32>(nla); }

// ---------------------------------------------------------------------------
// Writing. The double-underscore forms are for callers that sized the buffer
// beforehand; the others check the tail room and fail without writing.

nlattr *__nla_reserve(sk_buff *skb, int attrtype, int attrlen);
nlattr *nla_reserve(sk_buff *skb, int attrtype, int attrlen);
nlattr *__nla_reserve_64bit(sk_buff *skb, int attrtype, int attrlen, int padattr);
nlattr *nla_reserve_64bit(sk_buff *skb, int attrtype, int attrlen, int padattr);
void *__nla_reserve_nohdr(sk_buff *skb, int attrlen);
void *nla_reserve_nohdr(sk_buff *skb, int attrlen);
void __nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data);
int nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_64bit(sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
int nla_put_64bit(sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
void __nla_put_nohdr(sk_buff *skb, int attrlen, const void *data);
int nla_put_nohdr(sk_buff *skb, int attrlen, const void *data);
int nla_append(sk_buff *skb, int attrlen, const void *data);

static inline int nla_put_u8(sk_buff *skb, int type, u8 v) { return nla_put(skb, type, sizeof v, &v); }
static inline int nla_put_u16(sk_buff *skb, int type, u16 v) { return nla_put(skb, type, sizeof v, &v); }
static inline int nla_put_u32(sk_buff *skb, int type, u32 v) { return nla_put(skb, type, sizeof v, &v); }
static inline int nla_put_u64_64bit(sk_buff *skb, int type, u64 v, int padattr)
{
    return nla_put_64bit(skb, type, sizeof v, &v, padattr);
}
static inline int nla_put_s8(sk_buff *skb, int type, s8 v) { return nla_put(skb, type, sizeof v, &v); }
static inline int nla_put_s16(sk_buff *skb, int type, s16 v) { return nla_put(skb, type, sizeof v, &v); }
static inline int nla_put_s32(sk_buff *skb, int type, s32 v) { return nla_put(skb, type, sizeof v, &v); }
static inline int nla_put_s64(sk_buff *skb, int type, s64 v, int padattr)
{
    return nla_put_64bit(skb, type, sizeof v, &v, padattr);
}
static inline int nla_put_flag(sk_buff *skb, int type) { return nla_put(skb, type, 0, nullptr); }
static inline int nla_put_string(sk_buff *skb, int type, const char *s)
{
    return nla_put(skb, type, (int)strlen(s) + 1, s);
}
static inline int nla_put_bitfield32(sk_buff *skb, int type, u32 value, u32 selector)
{
    nla_bitfield32 bf = {value, selector};
    return nla_put(skb, type, sizeof bf, &bf);
}

// Nesting: start returns the open attribute (none when there is no room),
// end closes it over everything appended since. A nest whose contents
// outgrow the 16-bit length is cut off again and -EMSGSIZE returned.
nlattr *nla_nest_start(sk_buff *skb, int attrtype);
int nla_nest_end(sk_buff *skb, nlattr *start);
void nla_nest_cancel(sk_buff *skb, nlattr *start);

// ---------------------------------------------------------------------------
// Netlink sockets: messages in socket buffers, kernel sockets of the
// protocols, unicast, broadcast and acknowledgements.

struct sock;
struct net;
struct nlmsghdr;

// What the netlink layer keeps with each buffer.
struct netlink_skb_parms {
    u32 portid;    // the sender's port id
    u32 dst_group; // 0: unicast
    u32 flags;
    struct sock *sk; // the sending socket
    bool sender_net_admin;
    bool sender_sys_admin;
    bool strict_check; // the sender asked for strict checking of requests
};
static inline netlink_skb_parms *NETLINK_CB(sk_buff *skb) { return (netlink_skb_parms *)skb->cb; }

struct netlink_kernel_cfg {
    unsigned int groups;
    unsigned int flags;
    void (*input)(sk_buff *skb);
    // Whether a socket may join group (0 or a negative error number).
    int (*bind)(net *n, int group);
};

// The state of one dump: the request, where the previous batch stopped
// (args) and how large a batch must at least be. The requesting socket
// keeps it, and the request with it, until the dump is over.
struct netlink_callback {
    sk_buff *skb; // the request
    const nlmsghdr *nlh;
    netlink_ext_ack *extack; // the running batch's
    u16 family;
    u32 min_dump_alloc;
    bool strict_check;
    long args[6];
    void *data;
    int (*dump)(sk_buff *skb, netlink_callback *cb);
    int (*done)(netlink_callback *cb);
};

// How a dump runs: its callbacks (start once, dump for every batch: the
// bytes it produced while more are to come, else 0 or an error; done once
// at the end or when the socket closes first), the lock the callbacks run
// under, and the least size of a batch.
struct netlink_dump_control {
    int (*start)(netlink_callback *cb);
    int (*dump)(sk_buff *skb, netlink_callback *cb);
    int (*done)(netlink_callback *cb);
    void *data;
    u32 min_dump_alloc;
    void (*lock)();
    void (*unlock)();
};
// Starts a dump of the request skb on the socket that sent it: the first
// batch is produced now, the others as the reader drains its queue, and
// NLMSG_DONE with the result ends it. -EINTR once started (no
// acknowledgement is due; a first batch that cannot be made is the
// reader's error), -ECONNREFUSED without a requester, -EBUSY while the
// socket has a dump running, or start's error (done is not called then).
int netlink_dump_start(struct sock *ssk, sk_buff *skb, const nlmsghdr *nlh, const netlink_dump_control *control);
// Lets unprivileged sockets join the protocol's groups.
#define NL_CFG_F_NONROOT_RECV 0x1
#define NL_CFG_F_NONROOT_SEND 0x2

struct sock *netlink_kernel_create(net *n, int unit, const netlink_kernel_cfg *cfg);
void netlink_kernel_release(struct sock *sk);
int netlink_unicast(struct sock *ssk, sk_buff *skb, u32 portid, int nonblock);
int netlink_broadcast(struct sock *ssk, sk_buff *skb, u32 portid, u32 group, gfp_t allocation);
bool netlink_has_listeners(struct sock *sk, unsigned int group);
void netlink_ack(sk_buff *in_skb, const nlmsghdr *nlh, int err, const netlink_ext_ack *extack);
int netlink_rcv_skb(sk_buff *skb, int (*cb)(sk_buff *, nlmsghdr *, netlink_ext_ack *));
// Sets err on every socket of the protocol listening to group.
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code);
// Whether the socket was opened with capped or extended acknowledgements.
bool netlink_capped_ack(const struct sock *sk);
bool netlink_ext_ack_on(const struct sock *sk);
// Sizes of an acknowledgement for nlh with err (capped: only the header
// echoed), and its construction into a new buffer.
size_t netlink_ack_size(const nlmsghdr *nlh, int err, const netlink_ext_ack *extack, bool capped, bool ext);
sk_buff *netlink_build_ack(const nlmsghdr *nlh, int err, const netlink_ext_ack *extack, u32 portid, bool capped,
                           bool ext, gfp_t gfp);
// The walk over the requests of a buffer: calls handle for each request,
// ack for each acknowledgement due (the requests' pointers into data).
int netlink_walk_requests(u8 *data, unsigned int len,
                          int (*handle)(void *ctx, nlmsghdr *nlh, netlink_ext_ack *extack),
                          void (*ack)(void *ctx, nlmsghdr *nlh, int err, const netlink_ext_ack *extack),
                          void *ctx);

// Building messages.
sk_buff *nlmsg_new(size_t payload, gfp_t flags);
nlmsghdr *nlmsg_put(sk_buff *skb, u32 portid, u32 seq, int type, int payload, int flags);
static inline void *nlmsg_data(const nlmsghdr *nlh) { return (u8 *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_len(const nlmsghdr *nlh) { return (int)nlh->nlmsg_len - NLMSG_HDRLEN; }
static inline void nlmsg_end(sk_buff *skb, nlmsghdr *nlh) { nlh->nlmsg_len = (u32)(skb->tail - (u8 *)nlh); }
static inline void nlmsg_cancel(sk_buff *skb, nlmsghdr *nlh) { __skb_trim(skb, (unsigned int)((u8 *)nlh - skb->data)); }

// Generic netlink.
struct genl_info {
    u32 snd_seq;
    u32 snd_portid;
    nlmsghdr *nlhdr;
    genlmsghdr *genlhdr;
    nlattr **attrs;
    netlink_ext_ack *extack;
    sk_buff *skb;
};

struct genl_ops {
    int (*doit)(sk_buff *skb, genl_info *info);
    int (*start)(netlink_callback *cb);
    // Fills one batch of the dump into skb, going on from cb->args: the
    // bytes produced while more is to come, 0 at the end, or an error.
    int (*dumpit)(sk_buff *skb, netlink_callback *cb);
    int (*done)(netlink_callback *cb);
    const nla_policy *policy;
    unsigned int maxattr;
    u8 cmd;
    u8 internal_flags;
    u8 flags;
    u8 validate;
};
#define GENL_ADMIN_PERM 0x10

struct genl_multicast_group {
    char name[GENL_NAMSIZ];
    u8 flags;
};

struct genl_family {
    int id;
    unsigned int hdrsize;
    char name[GENL_NAMSIZ];
    unsigned int version;
    unsigned int maxattr;
    unsigned int mcgrp_offset;
    u8 netnsok : 1;
    u8 parallel_ops : 1;
    u8 n_ops;
    u8 n_small_ops;
    u8 n_mcgrps;
    const nla_policy *policy;
    int (*pre_doit)(const genl_ops *ops, sk_buff *skb, genl_info *info);
    void (*post_doit)(const genl_ops *ops, sk_buff *skb, genl_info *info);
    const genl_ops *ops;
    const void *small_ops;
    const genl_multicast_group *mcgrps;
    void *module;
};

// What a generic dump's callbacks know of their request: the family, the
// command, the parsed attributes and the request's header, sequence and
// port (info.extack is the running batch's), and a pointer the command may
// keep its own state in from start to done.
struct genl_dumpit_info {
    const genl_family *family;
    const genl_ops *op;
    genl_info info;
    void *priv;
};
static inline genl_dumpit_info *genl_dumpit_info_of(const netlink_callback *cb)
{
    return (genl_dumpit_info *)cb->data;
}
static inline genl_info *genl_info_dump(const netlink_callback *cb) { return &genl_dumpit_info_of(cb)->info; }

int genl_register_family(genl_family *family);
int genl_unregister_family(const genl_family *family);
const genl_family *genl_family_find_byname(const char *name);
const genl_family *genl_family_find_byid(unsigned int id);
void *genlmsg_put(sk_buff *skb, u32 portid, u32 seq, const genl_family *family, int flags, u8 cmd);
// A reply to portid through the generic socket; a multicast to the
// family's group-th group.
int genlmsg_unicast(sk_buff *skb, u32 portid);
int genlmsg_multicast(const genl_family *family, sk_buff *skb, u32 portid, unsigned int group);
bool genl_has_listeners(const genl_family *family, unsigned int group);
void genl_lock();
void genl_unlock();
int genl_init();
// The family, its protocols' kernel sockets and the uevent socket (once).
int af_netlink_init();
