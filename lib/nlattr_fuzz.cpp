// Fuzz body for the attribute parser: every input is parsed against a policy
// that uses each data type, nesting (recursive, so the depth limit is
// reached) and arrays, in liberal and strict mode, and whatever parses is
// read back with the reading helpers. Built into the unit test, which feeds
// it a randomized corpus, and usable as a libFuzzer entry point.
#include <kavro/netlink.h>
#include <kavro/slab.h>

#include <stdlib.h>
#include <string.h>

namespace {

int fuzz_check(const nlattr *nla, netlink_ext_ack *extack)
{
    if (nla_len(nla) == 3) {
        NL_SET_ERR_MSG(extack, "three");
        return -EINVAL;
    }
    return 0;
}

const netlink_range_validation fuzz_range = {3, 300};
const netlink_range_validation_signed fuzz_srange = {-70000, 70000};

nla_policy make(u8 type, u8 kind = NLA_VALIDATE_NONE, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.validation_type = kind;
    p.len = len;
    return p;
}

constexpr int FUZZ_MAX = 22;
nla_policy fuzz_policy[FUZZ_MAX + 1];
nla_policy fuzz_policy_strict_tail[FUZZ_MAX + 1];

void init_policies()
{
    static bool done;
    if (done)
        return;
    done = true;
    nla_policy *p = fuzz_policy;
    p[1] = make(NLA_U8);
    p[2] = NLA_POLICY_RANGE(NLA_U16, 5, 500);
    p[3] = make(NLA_U32, NLA_VALIDATE_MASK);
    p[3].mask = 0xff00ff;
    p[4] = make(NLA_U64, NLA_VALIDATE_RANGE_PTR);
    p[4].range = &fuzz_range;
    p[5] = make(NLA_STRING, NLA_VALIDATE_NONE, 8);
    p[6] = make(NLA_FLAG);
    p[7] = NLA_POLICY_MAX(NLA_MSECS, 1000);
    p[8] = NLA_POLICY_NESTED(FUZZ_MAX, fuzz_policy);
    p[9] = NLA_POLICY_NESTED_ARRAY(FUZZ_MAX, fuzz_policy);
    p[10] = make(NLA_NUL_STRING, NLA_VALIDATE_NONE, 6);
    p[11] = nla_policy_bounds(NLA_BINARY, NLA_VALIDATE_RANGE_WARN_TOO_LONG, 2, 10);
    p[12] = NLA_POLICY_RANGE(NLA_S8, -3, 3);
    p[13] = NLA_POLICY_MIN(NLA_S16, -10);
    p[14] = make(NLA_S32, NLA_VALIDATE_RANGE_PTR);
    p[14].range_signed = &fuzz_srange;
    p[15] = make(NLA_S64);
    p[16] = make(NLA_BITFIELD32);
    p[16].bitfield32_valid = 0x0f;
    p[17] = make(NLA_REJECT);
    p[17].reject_message = "rejected";
    p[18] = make(NLA_UNSPEC, NLA_VALIDATE_NONE, 2);
    p[19] = make(NLA_BINARY, NLA_VALIDATE_FUNCTION);
    p[19].validate = fuzz_check;
    p[20] = make(NLA_U32, NLA_VALIDATE_NONE, 2);
    p[21] = make(NLA_BINARY, NLA_VALIDATE_RANGE_PTR);
    p[21].range = &fuzz_range;
    p[22] = NLA_POLICY_NESTED(3, nullptr);
    memcpy(fuzz_policy_strict_tail, fuzz_policy, sizeof fuzz_policy);
    fuzz_policy_strict_tail[0].strict_start_type = 9;
    fuzz_policy_strict_tail[8] = NLA_POLICY_NESTED(FUZZ_MAX, fuzz_policy_strict_tail);
}

} // namespace

extern "C" int nlattr_fuzz_one(const u8 *data, size_t size)
{
    init_policies();
    if (size > 65536)
        return 0;
    // The parser sees what a socket buffer holds: a 4-byte aligned stream.
    u32 *buf = (u32 *)malloc(size / 4 * 4 + 4);
    if (!buf)
        return 0;
    if (size)
        memcpy(buf, data, size);
    const nlattr *head = (const nlattr *)buf;
    int len = (int)size;

    static const unsigned modes[] = {NLV_LIBERAL, NLV_STRICT, NLV_TRAILING | NLV_MAXTYPE, NLV_NESTED};
    nlattr *tb[FUZZ_MAX + 1];
    for (unsigned mode : modes) {
        for (const nla_policy *pol : (const nla_policy *[]){fuzz_policy, fuzz_policy_strict_tail}) {
            netlink_ext_ack ack{};
            int err = __nla_parse(tb, FUZZ_MAX, head, len, pol, mode, &ack);
            if (ack.bad_attr) {
                // The offending attribute lies inside the message.
                const u8 *b = (const u8 *)ack.bad_attr;
                if (b < (const u8 *)buf || b + 4 > (const u8 *)buf + size)
                    abort();
            }
            if (err)
                continue;
            char small[5];
            for (int t = 1; t <= FUZZ_MAX; t++) {
                if (!tb[t])
                    continue;
                nla_strscpy(small, tb[t], sizeof small);
                u8 copy[16];
                nla_memcpy(copy, tb[t], sizeof copy);
                nla_strcmp(tb[t], "abc");
                nla_memcmp(tb[t], "abcd", 4);
                char *d = nla_strdup(tb[t], GFP_KERNEL);
                kfree(d);
            }
        }
        __nla_validate(head, len, FUZZ_MAX, fuzz_policy, mode, nullptr);
    }
    __nla_parse(tb, FUZZ_MAX, head, len, nullptr, NLV_LIBERAL, nullptr);
    nla_find(head, len, 8);
    free(buf);
    return 0;
}

#ifdef NLATTR_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) { return nlattr_fuzz_one(data, size); }
#endif
