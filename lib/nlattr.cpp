// Netlink attributes: the walk over an attribute stream, validation against
// a policy table, the lookup table of parsed attributes, and the helpers that
// append attributes to a socket buffer.
#include <kavro/netlink.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "klib_internal.h"

#include <limits.h>

// Nested attributes are checked recursively; this bounds the stack.
#define MAX_POLICY_RECURSION_DEPTH 10

// The exact payload length of each data type (0: none required).
static const u8 nla_exact_len_table[NLA_TYPE_MAX + 1] = {
    0, 1, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 0, 0,
};

// The minimum payload length of each data type.
static const u8 nla_min_len_table[NLA_TYPE_MAX + 1] = {
    0, 1, 2, 4, 8, 0, 0, 8, 4, 0, 0, 0, 1, 2, 4, 8, 0, 0,
};

// Both tables are indexed by data type. A new type has to get an entry in each, in the same
// position, and this stops the build if a table's size changes without this line being looked at.
static_assert(sizeof(nla_exact_len_table) == 18 && sizeof(nla_min_len_table) == 18);

namespace {
// Null means no tracing. There is one tracer at a time: setting another replaces it, and setting
// null turns tracing off.
void (*extack_tracer)(const char *msg);
} // namespace

void netlink_set_extack_tracer(void (*trace)(const char *msg)) { extack_tracer = trace; }

extern "C" void do_trace_netlink_extack(const char *msg)
{
    if (extack_tracer)
        extack_tracer(msg);
}

// The index forced to 0 when it is not below size, without a branch that a
// mispredicted bound check could run past.
static inline unsigned int index_nospec(unsigned int index, unsigned int size)
{
    // For index 3 and size 5, both 3 and 4 - 3 have a clear top bit, so the inversion sets it and
    // the arithmetic shift spreads it into a mask of all ones. For index 5, 4 - 5 wraps and sets
    // the top bit, and the mask becomes 0. Including index itself in the OR covers values so large
    // that the subtraction wraps back to a clear top bit.
    unsigned long mask = ~(long)(index | (size - 1UL - index)) >> (sizeof(long) * CHAR_BIT - 1);
    return index & mask;
}

static const nla_policy *policy_entry(const nla_policy *policy, int type, int maxtype)
{
    const nla_policy *pt = &policy[index_nospec((unsigned)type, (unsigned)maxtype + 1)];
    // The type indexes the two length tables, so an unknown one must not get further. Policy
    // tables are part of the program, not of the message, hence a fatal error instead of a
    // refusal.
    if (pt->type > NLA_TYPE_MAX)
        klib_fatal("netlink: policy entry with an unknown data type");
    return pt;
}

static void warn_invalid_length(int type)
{
    klib_printk_ratelimited(KERN_WARNING "netlink: '%s': attribute type %d has an invalid length.\n",
                            klib_current_comm(), type);
}

static int validate_nla_bitfield32(const nlattr *nla, u32 valid_flags_mask)
{
    nla_bitfield32 bf = nla_get_bitfield32(nla);

    // With no valid bits in the policy there is nothing a sender could set, so even an all-zero
    // bitfield is refused.
    if (!valid_flags_mask)
        return -EINVAL;
    // Only bits that may be used may be selected, and only selected bits
    // may carry a value.
    if (bf.selector & ~valid_flags_mask)
        return -EINVAL;
    // With valid bits 0x3 and selector 0x1, a value of 0x2 is refused: the bit is valid but was
    // not selected.
    if (bf.value & ~(valid_flags_mask & bf.selector))
        return -EINVAL;
    return 0;
}

// The payload is a list of entries, each holding an attribute stream of its own that is checked
// against the same policy. The entries' own types are not looked at. Passing depth + 1 is what
// lets the recursion limit take effect.
static int nla_validate_array(const nlattr *head, int len, int maxtype, const nla_policy *policy,
                              netlink_ext_ack *extack, unsigned int validate, unsigned int depth)
{
    const nlattr *entry;
    int rem;

    nla_for_each_attr(entry, head, len, rem) {
        // An empty entry is accepted, but one with fewer bytes than an attribute header cannot
        // hold a stream.
        if (nla_len(entry) == 0)
            continue;
        if (nla_len(entry) < NLA_HDRLEN) {
            NL_SET_ERR_MSG_ATTR_POL(extack, entry, policy, "Array element too short");
            return -ERANGE;
        }
        int ret = __nla_validate_parse((const nlattr *)nla_data(entry), nla_len(entry), maxtype,
                                       policy, validate, extack, nullptr, depth + 1);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Starts from the full range of the data type and then narrows it by the kind of validation, so a
// policy with only a minimum keeps the type's maximum. On an unsupported type it warns and leaves
// range->max unset, so callers must rule such types out first.
void nla_policy_unsigned_bounds(const nla_policy *pt, netlink_range_validation *range)
{
    // The conversion below goes through s64, so a bound of -1 would turn into the largest u64.
    // Entries that use a range pointer take their bounds from there and are not tested.
    klib_warn_once(pt->validation_type != NLA_VALIDATE_RANGE_PTR && (pt->min < 0 || pt->max < 0),
                   "netlink: negative bound in an unsigned policy entry\n");

    range->min = 0;
    switch (pt->type) {
    case NLA_U8:
        range->max = 0xff;
        break;
    case NLA_U16:
    // For binary data the bounds apply to the payload length, which the 16-bit length field keeps
    // within 0xffff.
    case NLA_BINARY:
        range->max = 0xffff;
        break;
    case NLA_U32:
        range->max = 0xffffffffu;
        break;
    case NLA_U64:
    case NLA_MSECS:
        range->max = ~0ULL;
        break;
    default:
        klib_warn_once(true, "netlink: unsigned bounds asked of data type %d\n", pt->type);
        return;
    }

    switch (pt->validation_type) {
    case NLA_VALIDATE_RANGE:
    case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
        range->min = (u64)(s64)pt->min;
        range->max = (u64)(s64)pt->max;
        break;
    case NLA_VALIDATE_RANGE_PTR:
        *range = *pt->range;
        break;
    case NLA_VALIDATE_MIN:
        range->min = (u64)(s64)pt->min;
        break;
    case NLA_VALIDATE_MAX:
        range->max = (u64)(s64)pt->max;
        break;
    default:
        break;
    }
}

static int nla_validate_range_unsigned(const nla_policy *pt, const nlattr *nla,
                                       netlink_ext_ack *extack, unsigned int validate)
{
    netlink_range_validation range;
    u64 value;

    switch (pt->type) {
    case NLA_U8:
        value = nla_get_u8(nla);
        break;
    case NLA_U16:
        value = nla_get_u16(nla);
        break;
    case NLA_U32:
        value = nla_get_u32(nla);
        break;
    case NLA_U64:
    case NLA_MSECS:
        value = nla_get_u64(nla);
        break;
    case NLA_BINARY:
        // Binary attributes are judged by their length, not by their content.
        value = (u64)nla_len(nla);
        break;
    default:
        return -EINVAL;
    }

    // The switch above has already returned for types without unsigned bounds, so range is
    // completely filled in here.
    nla_policy_unsigned_bounds(pt, &range);

    // This must come before the general check, which would refuse a long payload outright. With a
    // range of 16 to 32, a length of 40 draws a warning and passes unless attributes are strict,
    // while a length of 10 goes on to the check below and gives -ERANGE.
    if (pt->validation_type == NLA_VALIDATE_RANGE_WARN_TOO_LONG && pt->type == NLA_BINARY &&
        value > range.max) {
        warn_invalid_length(pt->type);
        if (validate & NLV_STRICT_ATTRS) {
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
            return -EINVAL;
        }
        // Too long only draws the warning; the minimum is not checked.
        return 0;
    }

    if (value < range.min || value > range.max) {
        if (pt->type == NLA_BINARY)
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "binary attribute size out of range");
        else
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "integer out of range");
        return -ERANGE;
    }
    return 0;
}

// The signed counterpart of nla_policy_unsigned_bounds, with the same order: type limits first,
// then the policy's bounds. Here too an unsupported type leaves the range untouched.
void nla_policy_signed_bounds(const nla_policy *pt, netlink_range_validation_signed *range)
{
    switch (pt->type) {
    case NLA_S8:
        range->min = INT8_MIN;
        range->max = INT8_MAX;
        break;
    case NLA_S16:
        range->min = INT16_MIN;
        range->max = INT16_MAX;
        break;
    case NLA_S32:
        range->min = INT32_MIN;
        range->max = INT32_MAX;
        break;
    case NLA_S64:
        range->min = INT64_MIN;
        range->max = INT64_MAX;
        break;
    default:
        klib_warn_once(true, "netlink: signed bounds asked of data type %d\n", pt->type);
        return;
    }

    switch (pt->validation_type) {
    case NLA_VALIDATE_RANGE:
        range->min = pt->min;
        range->max = pt->max;
        break;
    case NLA_VALIDATE_RANGE_PTR:
        *range = *pt->range_signed;
        break;
    case NLA_VALIDATE_MIN:
        range->min = pt->min;
        break;
    case NLA_VALIDATE_MAX:
        range->max = pt->max;
        break;
    default:
        break;
    }
}

// Each value is widened to s64 with its sign, so one comparison serves all four widths: an 8-bit
// 0xff is compared as -1.
static int nla_validate_range_signed(const nla_policy *pt, const nlattr *nla,
                                     netlink_ext_ack *extack)
{
    netlink_range_validation_signed range;
    s64 value;

    switch (pt->type) {
    case NLA_S8:
        value = nla_get_s8(nla);
        break;
    case NLA_S16:
        value = nla_get_s16(nla);
        break;
    case NLA_S32:
        value = nla_get_s32(nla);
        break;
    case NLA_S64:
        value = nla_get_s64(nla);
        break;
    default:
        return -EINVAL;
    }

    nla_policy_signed_bounds(pt, &range);

    if (value < range.min || value > range.max) {
        NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "integer out of range");
        return -ERANGE;
    }
    return 0;
}

static int nla_validate_int_range(const nla_policy *pt, const nlattr *nla,
                                  netlink_ext_ack *extack, unsigned int validate)
{
    switch (pt->type) {
    case NLA_U8:
    case NLA_U16:
    case NLA_U32:
    case NLA_U64:
    case NLA_MSECS:
    case NLA_BINARY:
        return nla_validate_range_unsigned(pt, nla, extack, validate);
    // The signed check has no use for the validate flags, since the leniency they control exists
    // only for binary lengths.
    case NLA_S8:
    case NLA_S16:
    case NLA_S32:
    case NLA_S64:
        return nla_validate_range_signed(pt, nla, extack);
    default:
        klib_warn_once(true, "netlink: range check on data type %d, which has no range\n",
                       pt->type);
        return -EINVAL;
    }
}

static int nla_validate_mask(const nla_policy *pt, const nlattr *nla, netlink_ext_ack *extack)
{
    u64 value;

    switch (pt->type) {
    case NLA_U8:
        value = nla_get_u8(nla);
        break;
    case NLA_U16:
        value = nla_get_u16(nla);
        break;
    case NLA_U32:
        value = nla_get_u32(nla);
        break;
    case NLA_U64:
        value = nla_get_u64(nla);
        break;
    default:
        return -EINVAL;
    }

    // The mask lists the permitted bits: with 0x0f, a value of 0x13 leaves 0x10 and is refused. It
    // is widened before the inversion so that the upper half of a 64-bit value is tested as well.
    if (value & ~(u64)pt->mask) {
        NL_SET_ERR_MSG_ATTR(extack, nla, "reserved bit set");
        return -EINVAL;
    }
    return 0;
}

// Checks one attribute in a fixed order: exact length, nesting flag, payload by data type, and
// last the value itself. The value checks read the payload, so they rely on the length checks
// before them. Types outside the policy pass here; the caller decides whether they are allowed.
static int validate_nla(const nlattr *nla, int maxtype, const nla_policy *policy,
                        unsigned int validate, netlink_ext_ack *extack, unsigned int depth)
{
    // Type 0 is never a real attribute, so entry 0 of the table is free to carry a setting for the
    // whole policy.
    u16 strict_start_type = policy[0].strict_start_type;
    int type = nla_type(nla);
    int attrlen = nla_len(nla);
    // The default for the jumps to out_err below; cases that need another code set err first.
    int err = -ERANGE;

    if (type <= 0 || type > maxtype)
        return 0;
    const nla_policy *pt = policy_entry(policy, type, maxtype);

    // With a start type of 5, attribute 4 keeps the caller's flags and attribute 5 is checked
    // strictly. The added flags are also passed down to whatever is nested inside it.
    if (strict_start_type && type >= strict_start_type)
        validate |= NLV_STRICT;

    // Without strict checking a wrong length only draws a warning here. A u32 with 6 bytes then
    // passes, while one with 2 bytes is still refused by the minimum length further down.
    if (nla_exact_len_table[pt->type] && attrlen != nla_exact_len_table[pt->type]) {
        warn_invalid_length(type);
        if (validate & NLV_STRICT_ATTRS) {
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
            return -EINVAL;
        }
    }

    if (validate & NLV_NESTED) {
        bool nested_type = pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY;
        if (nested_type && !(nla->nla_type & NLA_F_NESTED)) {
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "NLA_F_NESTED is missing");
            return -EINVAL;
        }
        // An entry without a data type says nothing about its content, so the flag is tolerated
        // there.
        if (!nested_type && pt->type != NLA_UNSPEC && (nla->nla_type & NLA_F_NESTED)) {
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "NLA_F_NESTED not expected");
            return -EINVAL;
        }
    }

    // pt->len means something different in each group: the longest text for strings, the maximum
    // size for binary data, the highest inner attribute type for nests, and a minimum size for
    // integers and unspecified data.
    switch (pt->type) {
    case NLA_REJECT:
        // The policy's own message replaces the generic one, and the policy pointer is cleared so
        // that no expected format is reported for an attribute that is not accepted at all.
        if (extack && pt->reject_message) {
            do_trace_netlink_extack(pt->reject_message);
            extack->msg = pt->reject_message;
            extack->bad_attr = nla;
            extack->policy = nullptr;
            return -EINVAL;
        }
        err = -EINVAL;
        goto out_err;

    case NLA_FLAG:
        // A flag is expressed by its presence alone, so a payload is an error.
        if (attrlen > 0)
            goto out_err;
        break;

    case NLA_BITFIELD32:
        // The size has to be right before the helper reads the whole structure from the payload.
        if (attrlen != (int)sizeof(nla_bitfield32))
            goto out_err;
        err = validate_nla_bitfield32(nla, pt->bitfield32_valid);
        if (err)
            goto out_err;
        break;

    case NLA_NUL_STRING: {
        // The terminator must lie within the first len + 1 bytes. With len 4, "abcd" plus its zero
        // byte passes, while five letters and a zero byte fail because only five bytes are
        // searched.
        int minlen = pt->len ? (attrlen < pt->len + 1 ? attrlen : pt->len + 1) : attrlen;
        if (!minlen || !memchr(nla_data(nla), '\0', (size_t)minlen)) {
            err = -EINVAL;
            goto out_err;
        }
    }
        [[fallthrough]];
    case NLA_STRING:
        // An empty string is refused first because the code below looks at the last byte.
        if (attrlen < 1)
            goto out_err;
        if (pt->len) {
            const char *buf = (const char *)nla_data(nla);
            // One terminating zero byte does not count towards the limit: with len 4, both "abcd"
            // and "abcd" with a terminator pass.
            if (buf[attrlen - 1] == '\0')
                attrlen--;
            if (attrlen > pt->len)
                goto out_err;
        }
        break;

    case NLA_BINARY:
        if (pt->len && attrlen > pt->len)
            goto out_err;
        break;

    case NLA_NESTED:
        // An empty nest is a valid way of saying "nothing".
        if (attrlen == 0)
            break;
        if (attrlen < NLA_HDRLEN)
            goto out_err;
        // Without a nested policy the content is accepted unchecked, and a later parse of it has
        // to do the checking.
        if (pt->nested_policy) {
            err = __nla_validate_parse((const nlattr *)nla_data(nla), nla_len(nla), pt->len,
                                       pt->nested_policy, validate, extack, nullptr, depth + 1);
            // The inner text and attribute stand as they are.
            if (err < 0)
                return err;
        }
        break;

    case NLA_NESTED_ARRAY:
        if (attrlen == 0)
            break;
        if (attrlen < NLA_HDRLEN)
            goto out_err;
        if (pt->nested_policy) {
            err = nla_validate_array((const nlattr *)nla_data(nla), nla_len(nla), pt->len,
                                     pt->nested_policy, extack, validate, depth);
            if (err < 0)
                return err;
        }
        break;

    case NLA_UNSPEC:
        if (validate & NLV_UNSPEC) {
            NL_SET_ERR_MSG_ATTR(extack, nla, "Unsupported attribute");
            return -EINVAL;
        }
        if (attrlen < pt->len)
            goto out_err;
        break;

    default: {
        // Integers. A len below the width of the type would let the value
        // reads below run past the payload, so the width always counts.
        int minlen = nla_min_len_table[pt->type];
        if (pt->len > minlen)
            minlen = pt->len;
        if (attrlen < minlen)
            goto out_err;
        break;
    }
    }

    // The helpers below set their own error text, so failures return directly and do not go
    // through out_err, which would replace it.
    switch (pt->validation_type) {
    case NLA_VALIDATE_NONE:
        break;
    case NLA_VALIDATE_RANGE_PTR:
    case NLA_VALIDATE_RANGE:
    case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
    case NLA_VALIDATE_MIN:
    case NLA_VALIDATE_MAX:
        err = nla_validate_int_range(pt, nla, extack, validate);
        if (err)
            return err;
        break;
    case NLA_VALIDATE_MASK:
        err = nla_validate_mask(pt, nla, extack);
        if (err)
            return err;
        break;
    case NLA_VALIDATE_FUNCTION:
        if (pt->validate) {
            // Only a negative result refuses the attribute; the callback may use extack to say
            // why.
            err = pt->validate(nla, extack);
            if (err < 0)
                return err;
        }
        break;
    }

    return 0;
out_err:
    NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "Attribute failed policy validation");
    return err;
}

// One walk serves both purposes: without tb it only validates, and without a policy it only fills
// the table. It stops at the first attribute that fails, so after an error the table may be partly
// filled. Nested attributes come back here through validate_nla, with depth counting the levels.
int __nla_validate_parse(const nlattr *head, int len, int maxtype, const nla_policy *policy,
                         unsigned int validate, netlink_ext_ack *extack, nlattr **tb,
                         unsigned int depth)
{
    const nlattr *nla;
    int rem;

    // Depths 0 to 9 are accepted. Nesting is under the sender's control, and a policy may refer to
    // itself, so the tables alone give no limit.
    if (depth >= MAX_POLICY_RECURSION_DEPTH) {
        NL_SET_ERR_MSG(extack, "allowed policy recursion depth exceeded");
        return -EINVAL;
    }
    if (maxtype < 0)
        return -EINVAL;

    // tb needs maxtype + 1 slots. Clearing them all first is what makes a null slot mean that the
    // attribute was absent.
    if (tb)
        memset(tb, 0, sizeof(nlattr *) * ((size_t)maxtype + 1));

    nla_for_each_attr(nla, head, len, rem) {
        int type = nla_type(nla);

        // Unknown types are skipped by default, so a sender may use newer attributes; NLV_MAXTYPE
        // turns them into an error.
        if (type == 0 || type > maxtype) {
            if (validate & NLV_MAXTYPE) {
                NL_SET_ERR_MSG_ATTR(extack, nla, "Unknown attribute type");
                return -EINVAL;
            }
            continue;
        }
        type = (int)index_nospec((unsigned)type, (unsigned)maxtype + 1);
        if (policy) {
            int err = validate_nla(nla, maxtype, policy, validate, extack, depth);
            if (err < 0)
                return err;
        }
        // A repeated type overwrites the earlier one, so the last wins. The slots point into the
        // message itself and are valid only as long as it is.
        if (tb)
            tb[type] = (nlattr *)nla;
    }

    // The walk ends early when the rest cannot hold a well-formed attribute. Unless trailing data
    // is forbidden, the call still returns 0, although the message has been set.
    if (unlikely(rem > 0)) {
        klib_printk_ratelimited(KERN_WARNING
                                "netlink: %d bytes leftover after parsing attributes in process `%s'.\n",
                                rem, klib_current_comm());
        NL_SET_ERR_MSG(extack, "bytes leftover after parsing attributes");
        if (validate & NLV_TRAILING)
            return -EINVAL;
    }
    return 0;
}

// Adds up the space for one attribute of each entry, header and padding included, taking the first
// of len, exact length and minimum length that is set. A u8 and a u32 both count 8 bytes: 4 of
// header and the payload rounded up to 4. Entries with none of the three add nothing.
int nla_policy_len(const nla_policy *p, int n)
{
    int len = 0;

    for (int i = 0; i < n; i++, p++) {
        if (p->type > NLA_TYPE_MAX)
            klib_fatal("netlink: policy entry with an unknown data type");
        if (p->len)
            len += nla_total_size(p->len);
        else if (nla_exact_len_table[p->type])
            len += nla_total_size(nla_exact_len_table[p->type]);
        else if (nla_min_len_table[p->type])
            len += nla_total_size(nla_min_len_table[p->type]);
    }
    return len;
}

// Returns the first match, whereas a parsed table keeps the last one. The result points into the
// stream and is not a copy.
nlattr *nla_find(const nlattr *head, int len, int attrtype)
{
    const nlattr *nla;
    int rem;

    nla_for_each_attr(nla, head, len, rem) {
        if (nla_type(nla) == attrtype)
            return (nlattr *)nla;
    }
    return nullptr;
}

// Fills all count bytes of dest: 4 bytes of payload with a count of 8 give 4 copied, 4 zeroed and
// a return value of 4. A longer payload is cut off at count without an error.
int nla_memcpy(void *dest, const nlattr *src, int count)
{
    // A negative count would become a huge size_t in the calls below.
    if (count < 0)
        count = 0;
    int minlen = nla_len(src) < count ? nla_len(src) : count;
    memcpy(dest, nla_data(src), (size_t)minlen);
    if (count > minlen)
        memset((char *)dest + minlen, 0, (size_t)(count - minlen));
    return minlen;
}

long nla_strscpy(char *dst, const nlattr *nla, size_t dstsize)
{
    size_t srclen = (size_t)nla_len(nla);
    const char *src = (const char *)nla_data(nla);
    long ret;
    size_t len;

    // These refusals leave dst untouched, so the caller cannot count on a terminated string after
    // them.
    if (dstsize == 0 || klib_warn_once(dstsize > 0xffff, "netlink: nla_strscpy size %zu\n", dstsize))
        return -E2BIG;

    if (srclen > 0 && src[srclen - 1] == '\0')
        srclen--;

    // One byte is kept for the terminator. "abcd" into 5 bytes returns 4; into 4 bytes it leaves
    // "abc", still terminated, and returns -E2BIG.
    if (srclen >= dstsize) {
        len = dstsize - 1;
        ret = -E2BIG;
    } else {
        len = srclen;
        ret = (long)len;
    }

    memcpy(dst, src, len);
    // Zero the rest so that no stale bytes follow the string.
    memset(dst + len, 0, dstsize - len);
    return ret;
}

// The payload need not be terminated, so one byte is added and set here. The caller owns the copy
// and gets null if the allocation fails.
char *nla_strdup(const nlattr *nla, gfp_t flags)
{
    size_t srclen = (size_t)nla_len(nla);
    const char *src = (const char *)nla_data(nla);

    if (srclen > 0 && src[srclen - 1] == '\0')
        srclen--;

    char *dst = (char *)kmalloc(srclen + 1, flags);
    if (dst) {
        memcpy(dst, src, srclen);
        dst[srclen] = '\0';
    }
    return dst;
}

// Lengths are compared first, so the sign of the result is not an alphabetical order; zero means
// the same length and the same bytes.
int nla_memcmp(const nlattr *nla, const void *data, size_t size)
{
    int d = nla_len(nla) - (int)size;
    if (d == 0 && size)
        d = memcmp(nla_data(nla), data, size);
    return d;
}

int nla_strcmp(const nlattr *nla, const char *str)
{
    int len = (int)strlen(str);
    const char *buf = (const char *)nla_data(nla);
    int attrlen = nla_len(nla);

    // All trailing zero bytes are dropped here, not just one as in the copying functions, so a
    // zero-padded name equals the plain string.
    while (attrlen > 0 && buf[attrlen - 1] == '\0')
        attrlen--;

    int d = attrlen - len;
    if (d == 0)
        d = memcmp(nla_data(nla), str, (size_t)len);
    return d;
}

// ---------------------------------------------------------------------------
// Writing.

// A payload whose attribute would not fit the 16-bit length field would be
// written with a truncated length and corrupt the stream.
static bool payload_fits_header(int attrlen)
{
    return attrlen >= 0 && nla_attr_size(attrlen) <= 0xffff;
}

// Does not check for room; nla_reserve does that first. The length field leaves out the padding: a
// payload of 5 gives nla_len 9 in 12 bytes, with the last 3 zeroed. The payload itself is not
// cleared, so the caller has to fill all of it.
nlattr *__nla_reserve(sk_buff *skb, int attrtype, int attrlen)
{
    nlattr *nla = (nlattr *)skb_put(skb, (unsigned)nla_total_size(attrlen));
    nla->nla_type = (u16)attrtype;
    nla->nla_len = (u16)nla_attr_size(attrlen);
    memset((u8 *)nla + nla->nla_len, 0, (size_t)nla_padlen(attrlen));
    return nla;
}

// The pad attribute is ignored: the 64-bit forms write the same bytes as the plain ones.
nlattr *__nla_reserve_64bit(sk_buff *skb, int attrtype, int attrlen, int)
{
    return __nla_reserve(skb, attrtype, attrlen);
}

void *__nla_reserve_nohdr(sk_buff *skb, int attrlen)
{
    return skb_put_zero(skb, (unsigned)NLA_ALIGN(attrlen));
}

nlattr *nla_reserve(sk_buff *skb, int attrtype, int attrlen)
{
    // The length is tested before the room, since a negative one makes the size calculation
    // meaningless. On null nothing has been added to the buffer.
    if (!payload_fits_header(attrlen) || unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
        return nullptr;
    return __nla_reserve(skb, attrtype, attrlen);
}

nlattr *nla_reserve_64bit(sk_buff *skb, int attrtype, int attrlen, int)
{
    return nla_reserve(skb, attrtype, attrlen);
}

void *nla_reserve_nohdr(sk_buff *skb, int attrlen)
{
    if (attrlen < 0 || unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return nullptr;
    return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data)
{
    nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
    // With no payload data may be null, as in nla_nest_start, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (attrlen)
        memcpy(nla_data(nla), data, (size_t)attrlen);
}

void __nla_put_64bit(sk_buff *skb, int attrtype, int attrlen, const void *data, int)
{
    __nla_put(skb, attrtype, attrlen, data);
}

void __nla_put_nohdr(sk_buff *skb, int attrlen, const void *data)
{
    void *start = __nla_reserve_nohdr(skb, attrlen);
    if (attrlen)
        memcpy(start, data, (size_t)attrlen);
}

int nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data)
{
    // Both checks come before any write, so after -EMSGSIZE the buffer is as it was.
    if (!payload_fits_header(attrlen) || unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
        return -EMSGSIZE;
    __nla_put(skb, attrtype, attrlen, data);
    return 0;
}

int nla_put_64bit(sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
    return nla_put(skb, attrtype, attrlen, data);
}

int nla_put_nohdr(sk_buff *skb, int attrlen, const void *data)
{
    if (attrlen < 0 || unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    __nla_put_nohdr(skb, attrlen, data);
    return 0;
}

int nla_append(sk_buff *skb, int attrlen, const void *data)
{
    if (attrlen < 0 || unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    // The padding is cleared too: the buffer goes to user space, and stale
    // bytes there would leak kernel memory.
    u8 *p = (u8 *)skb_put_zero(skb, (unsigned)NLA_ALIGN(attrlen));
    if (attrlen)
        memcpy(p, data, (size_t)attrlen);
    return 0;
}

nlattr *nla_nest_start(sk_buff *skb, int attrtype)
{
    // The tail is taken before the put because the new header will start exactly there.
    nlattr *start = (nlattr *)skb_tail_pointer(skb);
    if (nla_put(skb, attrtype | NLA_F_NESTED, 0, nullptr) < 0)
        return nullptr;
    return start;
}

// Sets the length that nla_nest_start left at the bare header: a nest holding one u32 gets 4 + 8 =
// 12. A nest too long for the field is removed whole. Attributes added after nla_nest_start count
// as inside until this is called.
int nla_nest_end(sk_buff *skb, nlattr *start)
{
    long len = skb_tail_pointer(skb) - (u8 *)start;
    if (len > 0xffff) {
        nla_nest_cancel(skb, start);
        return -EMSGSIZE;
    }
    start->nla_len = (u16)len;
    return (int)skb->len;
}

// Cuts the buffer back to where the nest began, dropping its header and everything after it. Null
// is ignored, so an error path may call this even when starting the nest failed.
void nla_nest_cancel(sk_buff *skb, nlattr *start)
{
    if (start)
        __skb_trim(skb, (unsigned)((u8 *)start - skb->data));
}
