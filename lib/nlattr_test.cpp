// Netlink attributes: the walk, every policy data type and check kind with
// the exact extended-ack texts, strict and liberal modes, nesting and its
// depth limit, the reading helpers, and the put helpers round-tripped
// through the parser.
#include <kavro/netlink.h>
#include <kavro/slab.h>

#include <host_shim.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {
// Filled by the tracer installed below and shared by the tests. parse() clears it before it runs
// the parser, so afterwards back() is the last text of that one run. Tests that call
// __nla_validate directly and count entries have to clear it themselves.
std::vector<std::string> g_traced;
}

// The messages name this command; the tracer records every text.
[[maybe_unused]] const bool env_set = (host_set_comm("nltest"),
                                       netlink_set_extack_tracer([](const char *msg) { g_traced.push_back(msg); }), true);

namespace {

// An attribute stream built byte by byte, independent of the put helpers.
struct Stream {
    // Public so that a test can append loose bytes and leave a tail that is no whole attribute.
    std::vector<u8> b;

    // Writes len_field as given and never compares it with the payload, which lets a test build
    // headers that lie: raw(2, 2, {9, 9, 9, 9}) appends 8 bytes whose header claims 2. Padding
    // brings the whole stream, not just this attribute, to a multiple of pad_to, which must not be
    // zero.
    Stream &raw(u16 len_field, u16 type, const std::vector<u8> &payload, size_t pad_to = 4)
    {
        // An offset rather than a pointer, because the resize below may move the bytes.
        size_t at = b.size();
        b.resize(at + 4);
        memcpy(&b[at], &len_field, 2);
        memcpy(&b[at + 2], &type, 2);
        b.insert(b.end(), payload.begin(), payload.end());
        while (b.size() % pad_to)
            b.push_back(0);
        return *this;
    }
    Stream &add(u16 type, const std::vector<u8> &payload)
    {
        // The length counts header and payload but not the padding: one payload byte gives length
        // 5 and takes 8 bytes in the stream. A payload above 65531 bytes would wrap in the 16-bit
        // cast.
        return raw((u16)(4 + payload.size()), type, payload);
    }
    // Adds no terminating NUL. A test that wants one puts it into the string, built with an
    // explicit length.
    Stream &add_str(u16 type, const std::string &s) { return add(type, std::vector<u8>(s.begin(), s.end())); }
    template <typename T> Stream &add_int(u16 type, T v)
    {
        std::vector<u8> p(sizeof v);
        memcpy(p.data(), &v, sizeof v);
        return add(type, p);
    }
    // The inner stream goes in with its own padding, so the outer length covers that too: one
    // inner u8 attribute takes 8 bytes and gives an outer length of 12.
    Stream &nest(u16 type, const Stream &inner, bool flag = true)
    {
        return add(type | (flag ? NLA_F_NESTED : 0), inner.b);
    }
};

// The bytes at a 4-byte aligned address, as a socket buffer holds them.
struct Aligned {
    // Elements of u32 give the alignment. The extra word keeps data() usable for an empty stream:
    // 0 bytes take one word, 8 bytes take three.
    std::vector<u32> words;
    // The exact byte count, not rounded up to words, so the parser still sees a tail of one to
    // three bytes as leftover.
    int len;
    explicit Aligned(const std::vector<u8> &b) : words(b.size() / 4 + 1), len((int)b.size())
    {
        // An empty vector may return a null data(), which must not reach memcpy.
        if (!b.empty())
            memcpy(words.data(), b.data(), b.size());
    }
    const nlattr *head() const { return (const nlattr *)words.data(); }
    const u8 *bytes() const { return (const u8 *)words.data(); }
};

// The table entries and ack.bad_attr point into the stream copy held by parse(), so they are valid
// only until the next parse() call. The log is a copy of its own.
struct Result {
    int err;
    netlink_ext_ack ack{};
    std::vector<nlattr *> tb;
    std::string log;
};

// Runs the parser once over a private aligned copy of the stream and gathers all it reports. The
// policy is not copied, and ack.policy may point into it, so it must outlive the use of the
// result.
Result parse(const Stream &s, int maxtype, const nla_policy *policy, unsigned flags, Aligned *keep = nullptr)
{
    // Keeps the latest copy alive after the return, since the result points into it. Each call
    // frees the copy of the call before; a test that needs two results must finish with the first
    // one's pointers first.
    static Aligned *last = nullptr;
    delete last;
    last = new Aligned(s.b);
    // The caller's copy has the same bytes at another address, so attributes found through the
    // result can be compared with it by content but not by pointer.
    if (keep)
        *keep = *last;
    Result r;
    // Types index the table directly, from 0 to maxtype inclusive, hence one entry more than
    // maxtype.
    r.tb.assign(maxtype + 1, (nlattr *)0x1); // poison: the parser must clear
    // The log and the trace are emptied just before the call, so that a text left by an earlier
    // run cannot satisfy a check on this one.
    host_printk_clear();
    g_traced.clear();
    r.err = __nla_parse(r.tb.data(), maxtype, last->head(), last->len, policy, flags, &r.ack);
    r.log = host_printk_output();
    return r;
}

// Takes a std::string so that embedded NULs survive: std::string("abcd\0", 5) yields five bytes,
// while a bare literal would end at the NUL.
std::vector<u8> bytes(const std::string &s) { return std::vector<u8>(s.begin(), s.end()); }
// Copies the value in host byte order. The bitfield cases pack two u32 fields into one u64 and
// rely on the low half coming first in memory.
template <typename T> std::vector<u8> le(T v)
{
    std::vector<u8> p(sizeof v);
    memcpy(p.data(), &v, sizeof v);
    return p;
}

// Value initialization zeroes the fields not set here, so an entry starts without bounds, mask or
// pointers. The builders further down start from this and add one kind of check.
nla_policy entry(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}

// All three entries start out poisoned, so finding them null shows that the table is cleared even
// when there is no attribute to walk, entry 0 included.
TEST(NlaWalk, EmptyStreamSucceedsWithEmptyTable)
{
    nla_policy pol[3] = {};
    Result r = parse(Stream{}, 2, pol, NLV_STRICT);
    EXPECT_EQ(r.err, 0);
    for (auto *e : r.tb)
        EXPECT_EQ(e, nullptr);
    EXPECT_EQ(r.ack.msg, nullptr);
}

// The u8 attribute fills 8 bytes, and the one to three bytes after it cannot hold a 4-byte header.
// In liberal mode the call returns 0 and still sets the message, so a message alone does not mean
// failure.
TEST(NlaWalk, TrailingBytesWarnLiberallyAndFailStrictly)
{
    nla_policy pol[2] = {{}, entry(NLA_U8)};
    for (int extra = 1; extra <= 3; extra++) {
        Stream s;
        s.add_int<u8>(1, 7);
        s.b.insert(s.b.end(), extra, 0xee);
        Result lib = parse(s, 1, pol, NLV_LIBERAL);
        EXPECT_EQ(lib.err, 0);
        EXPECT_STREQ(lib.ack.msg, "bytes leftover after parsing attributes");
        EXPECT_NE(lib.tb[1], nullptr);
        // The process name in the text is the one set through host_set_comm during static
        // initialization.
        EXPECT_NE(lib.log.find("netlink: " + std::to_string(extra) +
                               " bytes leftover after parsing attributes in process `nltest'.\n"),
                  std::string::npos)
            << lib.log;
        // NLV_TRAILING by itself turns the leftover into an error; the other strict flags are not
        // needed.
        Result strict = parse(s, 1, pol, NLV_TRAILING);
        EXPECT_EQ(strict.err, -EINVAL);
        EXPECT_STREQ(strict.ack.msg, "bytes leftover after parsing attributes");
        ASSERT_FALSE(g_traced.empty());
        EXPECT_EQ(g_traced.back(), "bytes leftover after parsing attributes");
    }
}

// A length below the 4-byte header gives no way to find the next attribute, so the walk must stop
// there instead of stepping over it.
TEST(NlaWalk, ShortLengthFieldEndsTheWalk)
{
    nla_policy pol[3] = {{}, entry(NLA_U8), entry(NLA_U8)};
    Stream s;
    s.add_int<u8>(1, 1);
    s.raw(2, 2, {9, 9, 9, 9}); // length 2: not a whole attribute
    s.add_int<u8>(2, 3);
    Result r = parse(s, 2, pol, NLV_LIBERAL);
    EXPECT_EQ(r.err, 0);
    EXPECT_NE(r.tb[1], nullptr);
    // A well-formed type 2 attribute does follow in the stream, but the walk never gets to it.
    EXPECT_EQ(r.tb[2], nullptr);
    // Everything from the short attribute on is leftover: 8 + 8 bytes.
    EXPECT_NE(r.log.find("netlink: 16 bytes leftover"), std::string::npos) << r.log;
    EXPECT_EQ(parse(s, 2, pol, NLV_TRAILING).err, -EINVAL);
}

// The header claims 200 bytes where the stream has 8. With no policy there is no entry to check
// against, so the empty slot comes from the walk itself.
TEST(NlaWalk, LengthBeyondTheStreamEndsTheWalk)
{
    Stream s;
    s.raw(200, 1, {1, 2, 3, 4});
    Result r = parse(s, 1, nullptr, NLV_LIBERAL);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.tb[1], nullptr);
}

// A repeated type is no error even in strict mode. Each occurrence overwrites the table slot, so a
// reader of the table sees the value 2, not 1.
TEST(NlaWalk, LaterAttributeOfTheSameTypeWins)
{
    nla_policy pol[2] = {{}, entry(NLA_U8)};
    Stream s;
    s.add_int<u8>(1, 1).add_int<u8>(1, 2);
    Result r = parse(s, 1, pol, NLV_STRICT);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(nla_get_u8(r.tb[1]), 2);
}

TEST(NlaWalk, UnknownTypesSkippedOrRefused)
{
    nla_policy pol[3] = {{}, entry(NLA_U8), entry(NLA_U8)};
    // Below the first real type, one above maxtype, and the largest type that fits beside the two
    // flag bits. The unknown attribute stands between two known ones, so liberal mode has to step
    // over it to reach type 2.
    for (u16 bad : {(u16)0, (u16)3, (u16)0x3fff}) {
        Stream s;
        s.add_int<u8>(1, 1).add_int<u8>(bad, 5).add_int<u8>(2, 2);
        Result lib = parse(s, 2, pol, NLV_LIBERAL);
        EXPECT_EQ(lib.err, 0);
        EXPECT_NE(lib.tb[2], nullptr);
        Aligned a(s.b);
        Result strict = parse(s, 2, pol, NLV_MAXTYPE, &a);
        EXPECT_EQ(strict.err, -EINVAL) << bad;
        EXPECT_STREQ(strict.ack.msg, "Unknown attribute type");
        // An unknown type has no policy entry that the ack could name, but the attribute itself is
        // still reported.
        EXPECT_EQ(strict.ack.policy, nullptr);
        ASSERT_NE(strict.ack.bad_attr, nullptr);
        EXPECT_EQ(nla_type(strict.ack.bad_attr), bad);
        // Entries before the failure are set, the rest cleared.
        EXPECT_NE(strict.tb[1], nullptr);
        EXPECT_EQ(strict.tb[2], nullptr);
    }
}

TEST(NlaWalk, TypeFlagsAreMaskedOff)
{
    nla_policy pol[2] = {{}, entry(NLA_U8)};
    Stream s;
    // The type field on the wire is 0x4001, yet the value must land in slot 1.
    s.add_int<u8>(1 | NLA_F_NET_BYTEORDER, 4);
    Result r = parse(s, 1, pol, NLV_LIBERAL);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(nla_get_u8(r.tb[1]), 4);
}

// ---------------------------------------------------------------------------
// One attribute of type 1 against one policy entry.

int check_fn_calls;
// Returns a code that no other case in the table expects, which shows that the parser hands a
// check function's own error through. It sets only the message, not the attribute or the policy.
int check_ebusy(const nlattr *, netlink_ext_ack *extack)
{
    check_fn_calls++;
    NL_SET_ERR_MSG(extack, "custom check failed");
    return -EBUSY;
}
int check_ok(const nlattr *, netlink_ext_ack *) { return 0; }

// These bounds do not fit the s16 bounds stored inside a policy entry, so they sit in separate
// records. A policy keeps only the address, which is why the records live at namespace scope.
const netlink_range_validation kU64Range = {1ULL << 40, 1ULL << 41};
const netlink_range_validation_signed kS64Range = {-(1LL << 40), 1LL << 40};
// For binary attributes the bounds apply to the payload length, not to a value: 2 and 3 bytes
// pass, 4 bytes fail.
const netlink_range_validation kBinRange = {2, 3};

// The mask lists the bits that may be set. With 0x0f the value 0x0f passes and 0x10 is refused. A
// mask of 0xffffffff on a u64 refuses bit 32 and above.
nla_policy with_mask(u8 type, u32 mask)
{
    nla_policy p = entry(type);
    p.validation_type = NLA_VALIDATE_MASK;
    p.mask = mask;
    return p;
}
// The argument lists the bits a sender may select; zero makes the entry refuse even an all-zero
// bitfield.
nla_policy bitfield(u32 valid)
{
    nla_policy p = entry(NLA_BITFIELD32);
    p.bitfield32_valid = valid;
    return p;
}
// With a null message the parser falls back to its general failure text and also names the policy
// entry in the ack.
nla_policy reject(const char *msg)
{
    nla_policy p = entry(NLA_REJECT);
    p.reject_message = msg;
    return p;
}
// For unsigned types and for binary lengths. The record is referenced, not copied, so it must
// outlive the entry.
nla_policy range_ptr(u8 type, const netlink_range_validation *r)
{
    nla_policy p = entry(type);
    p.validation_type = NLA_VALIDATE_RANGE_PTR;
    p.range = r;
    return p;
}
// Signed types take their bounds through range_signed, a record with signed limits; everything
// else matches range_ptr.
nla_policy range_ptr_s(u8 type, const netlink_range_validation_signed *r)
{
    nla_policy p = entry(type);
    p.validation_type = NLA_VALIDATE_RANGE_PTR;
    p.range_signed = r;
    return p;
}
// The entry has no len, and for binary data that means no upper limit, so the function gets to see
// the payload whatever its size.
nla_policy function(int (*fn)(const nlattr *, netlink_ext_ack *))
{
    nla_policy p = entry(NLA_BINARY);
    p.validation_type = NLA_VALIDATE_FUNCTION;
    p.validate = fn;
    return p;
}
// The two bounds act differently: a payload shorter than lo is always refused, one longer than hi
// only warns in liberal mode and fails under NLV_STRICT_ATTRS.
nla_policy warn_too_long(s16 lo, s16 hi)
{
    nla_policy p = nla_policy_bounds(NLA_BINARY, NLA_VALIDATE_RANGE_WARN_TOO_LONG, lo, hi);
    return p;
}

enum PolicySet { NOPOL, WITHPOL };

// One row of the table test. The last two fields have defaults, so rows that need neither the
// nested flag nor a log check leave them out.
struct Case {
    const char *name;
    nla_policy pol;
    std::vector<u8> payload;
    unsigned flags;
    // If this is nonzero while msg is null, only the return code and the empty table slot are
    // checked, not the ack.
    int err;
    const char *msg;        // expected ack text, nullptr: none
    // Compared only for rows that expect both an error and a message and do not use a check
    // function. In the other rows the value has no effect.
    PolicySet policy_set;   // whether the ack names the policy entry
    bool nested_flag = false;
    // Searched for as part of the log. A null pointer leaves the log unchecked; it does not demand
    // that the log be empty.
    const char *log = nullptr; // expected warning text
};

// The general text, expected where a check gives no more specific one, such as "integer out of
// range".
const char *kFail = "Attribute failed policy validation";

// A row that passes under NLV_STRICT or fails under NLV_LIBERAL makes the stronger claim, as the
// other mode is then covered too. Rows with a single flag, such as NLV_UNSPEC or NLV_NESTED, show
// which flag brings the error. Keep to this when adding rows.
std::vector<Case> cases()
{
    // Bitfield payloads hold the value in the low u32 and the selector in the high one.
    // 0x0000000200000001 has value 1 and selector 2, so bit 0 is set without being selected and
    // the row fails. 0x0000000400000000 selects bit 2, which a valid mask of 3 does not allow.
    std::vector<Case> c = {
        {"u8 ok", entry(NLA_U8), {5}, NLV_STRICT, 0, nullptr, NOPOL},
        {"u8 empty", entry(NLA_U8), {}, NLV_LIBERAL, -ERANGE, kFail, WITHPOL},
        {"u16 ok", entry(NLA_U16), le<u16>(9), NLV_STRICT, 0, nullptr, NOPOL},
        {"u32 3 bytes fails even liberally", entry(NLA_U32), {1, 2, 3}, NLV_LIBERAL, -ERANGE, kFail, WITHPOL,
         false, "netlink: 'nltest': attribute type 1 has an invalid length.\n"},
        {"u32 5 bytes passes liberally with a warning", entry(NLA_U32), {1, 2, 3, 4, 5}, NLV_LIBERAL, 0,
         nullptr, NOPOL, false, "netlink: 'nltest': attribute type 1 has an invalid length.\n"},
        {"u32 5 bytes fails strictly", entry(NLA_U32), {1, 2, 3, 4, 5}, NLV_STRICT_ATTRS, -EINVAL,
         "invalid attribute length", WITHPOL},
        {"u64 ok", entry(NLA_U64), le<u64>(1), NLV_STRICT, 0, nullptr, NOPOL},
        {"u64 short", entry(NLA_U64), le<u32>(1), NLV_LIBERAL, -ERANGE, kFail, WITHPOL},
        {"u32 len above width", entry(NLA_U32, 6), le<u32>(1), NLV_LIBERAL, -ERANGE, kFail, WITHPOL},
        // A len below the width does not let a short integer through.
        {"u32 len below width", entry(NLA_U32, 2), {1, 2}, NLV_LIBERAL, -ERANGE, kFail, WITHPOL},
        {"msecs ok", entry(NLA_MSECS), le<u64>(1000), NLV_STRICT, 0, nullptr, NOPOL},
        {"msecs short", entry(NLA_MSECS), {1, 2, 3, 4, 5, 6, 7}, NLV_STRICT, -ERANGE, kFail, WITHPOL},
        {"s8 ok", entry(NLA_S8), {0xff}, NLV_STRICT, 0, nullptr, NOPOL},
        {"s16 short", entry(NLA_S16), {1}, NLV_LIBERAL, -ERANGE, kFail, WITHPOL},
        {"flag ok", entry(NLA_FLAG), {}, NLV_STRICT, 0, nullptr, NOPOL},
        {"flag with payload", entry(NLA_FLAG), {1}, NLV_LIBERAL, -ERANGE, kFail, WITHPOL},
        {"string len 4 abcd", entry(NLA_STRING, 4), bytes("abcd"), NLV_STRICT, 0, nullptr, NOPOL},
        {"string len 4 abcd NUL", entry(NLA_STRING, 4), bytes(std::string("abcd\0", 5)), NLV_STRICT, 0,
         nullptr, NOPOL},
        {"string len 4 abcde", entry(NLA_STRING, 4), bytes("abcde"), NLV_LIBERAL, -ERANGE, kFail, WITHPOL},
        {"string empty", entry(NLA_STRING), {}, NLV_LIBERAL, -ERANGE, kFail, WITHPOL},
        {"string unbounded", entry(NLA_STRING), bytes(std::string(300, 'x')), NLV_STRICT, 0, nullptr, NOPOL},
        {"nul string ok", entry(NLA_NUL_STRING, 4), bytes(std::string("abc\0", 4)), NLV_STRICT, 0, nullptr,
         NOPOL},
        {"nul string full length with NUL", entry(NLA_NUL_STRING, 4), bytes(std::string("abcd\0", 5)),
         NLV_STRICT, 0, nullptr, NOPOL},
        {"nul string without NUL", entry(NLA_NUL_STRING, 4), bytes("abcd"), NLV_LIBERAL, -EINVAL, kFail,
         WITHPOL},
        {"nul string NUL too late", entry(NLA_NUL_STRING, 4), bytes(std::string("abcde\0", 6)), NLV_LIBERAL,
         -EINVAL, kFail, WITHPOL},
        {"nul string empty", entry(NLA_NUL_STRING), {}, NLV_LIBERAL, -EINVAL, kFail, WITHPOL},
        {"nul string unbounded", entry(NLA_NUL_STRING), bytes(std::string("a\0b", 3)), NLV_STRICT, 0,
         nullptr, NOPOL},
        {"binary at len", entry(NLA_BINARY, 3), {1, 2, 3}, NLV_STRICT, 0, nullptr, NOPOL},
        {"binary above len", entry(NLA_BINARY, 3), {1, 2, 3, 4}, NLV_LIBERAL, -ERANGE, kFail, WITHPOL},
        {"unspec short", entry(NLA_UNSPEC, 2), {1}, NLV_LIBERAL, -ERANGE, kFail, WITHPOL},
        {"unspec ok", entry(NLA_UNSPEC, 2), {1, 2}, NLV_LIBERAL, 0, nullptr, NOPOL},
        {"unspec refused", entry(NLA_UNSPEC), {1}, NLV_UNSPEC, -EINVAL, "Unsupported attribute", NOPOL},
        {"unspec with nested flag", entry(NLA_UNSPEC), {1}, NLV_NESTED, 0, nullptr, NOPOL, true},
        {"reject with message", reject("no such thing here"), {1}, NLV_LIBERAL, -EINVAL,
         "no such thing here", NOPOL},
        {"reject without message", reject(nullptr), {1}, NLV_LIBERAL, -EINVAL, kFail, WITHPOL},
        {"bitfield ok", bitfield(3), le<u64>(0x0000000100000001ULL), NLV_STRICT, 0, nullptr, NOPOL},
        {"bitfield value outside selector", bitfield(3), le<u64>(0x0000000200000001ULL), NLV_LIBERAL,
         -EINVAL, kFail, WITHPOL},
        {"bitfield selector outside valid", bitfield(3), le<u64>(0x0000000400000000ULL), NLV_LIBERAL,
         -EINVAL, kFail, WITHPOL},
        {"bitfield value outside valid", bitfield(1), le<u64>(0x0000000300000002ULL), NLV_LIBERAL, -EINVAL,
         kFail, WITHPOL},
        {"bitfield no valid bits", bitfield(0), le<u64>(0), NLV_LIBERAL, -EINVAL, kFail, WITHPOL},
        {"bitfield wrong size", bitfield(3), {1, 0, 0, 0, 1, 0, 0}, NLV_LIBERAL, -ERANGE, kFail, WITHPOL},
        {"u8 range below", NLA_POLICY_RANGE(NLA_U8, 10, 20), {9}, NLV_LIBERAL, -ERANGE, "integer out of range",
         WITHPOL},
        {"u8 range low edge", NLA_POLICY_RANGE(NLA_U8, 10, 20), {10}, NLV_STRICT, 0, nullptr, NOPOL},
        {"u8 range high edge", NLA_POLICY_RANGE(NLA_U8, 10, 20), {20}, NLV_STRICT, 0, nullptr, NOPOL},
        {"u8 range above", NLA_POLICY_RANGE(NLA_U8, 10, 20), {21}, NLV_LIBERAL, -ERANGE, "integer out of range",
         WITHPOL},
        {"u16 min", NLA_POLICY_MIN(NLA_U16, 5), le<u16>(4), NLV_LIBERAL, -ERANGE, "integer out of range",
         WITHPOL},
        {"u16 min keeps type max", NLA_POLICY_MIN(NLA_U16, 5), le<u16>(0xffff), NLV_STRICT, 0, nullptr, NOPOL},
        {"u32 max", NLA_POLICY_MAX(NLA_U32, 100), le<u32>(101), NLV_LIBERAL, -ERANGE, "integer out of range",
         WITHPOL},
        {"u32 max ok", NLA_POLICY_MAX(NLA_U32, 100), le<u32>(100), NLV_STRICT, 0, nullptr, NOPOL},
        {"u64 range record below", range_ptr(NLA_U64, &kU64Range), le<u64>((1ULL << 40) - 1), NLV_LIBERAL,
         -ERANGE, "integer out of range", WITHPOL},
        {"u64 range record inside", range_ptr(NLA_U64, &kU64Range), le<u64>(1ULL << 41), NLV_STRICT, 0, nullptr,
         NOPOL},
        {"msecs max", NLA_POLICY_MAX(NLA_MSECS, 1000), le<u64>(1001), NLV_LIBERAL, -ERANGE,
         "integer out of range", WITHPOL},
        {"s8 range below", NLA_POLICY_RANGE(NLA_S8, -5, 5), {(u8)-6}, NLV_LIBERAL, -ERANGE,
         "integer out of range", WITHPOL},
        {"s8 range edge", NLA_POLICY_RANGE(NLA_S8, -5, 5), {(u8)-5}, NLV_STRICT, 0, nullptr, NOPOL},
        {"s16 min", NLA_POLICY_MIN(NLA_S16, -100), le<s16>(-101), NLV_LIBERAL, -ERANGE, "integer out of range",
         WITHPOL},
        {"s32 max", NLA_POLICY_MAX(NLA_S32, 7), le<s32>(8), NLV_LIBERAL, -ERANGE, "integer out of range",
         WITHPOL},
        {"s32 max negative ok", NLA_POLICY_MAX(NLA_S32, 7), le<s32>(INT32_MIN), NLV_STRICT, 0, nullptr, NOPOL},
        {"s64 record inside", range_ptr_s(NLA_S64, &kS64Range), le<s64>(-(1LL << 40)), NLV_STRICT, 0, nullptr,
         NOPOL},
        {"s64 record above", range_ptr_s(NLA_S64, &kS64Range), le<s64>((1LL << 40) + 1), NLV_LIBERAL, -ERANGE,
         "integer out of range", WITHPOL},
        {"s16 warn-too-long kind keeps full range",
         nla_policy_bounds(NLA_S16, NLA_VALIDATE_RANGE_WARN_TOO_LONG, 0, 1), le<s16>(-30000), NLV_STRICT, 0,
         nullptr, NOPOL},
        {"binary size below", NLA_POLICY_RANGE(NLA_BINARY, 2, 4), {1}, NLV_LIBERAL, -ERANGE,
         "binary attribute size out of range", WITHPOL},
        {"binary size above", NLA_POLICY_RANGE(NLA_BINARY, 2, 4), {1, 2, 3, 4, 5}, NLV_LIBERAL, -ERANGE,
         "binary attribute size out of range", WITHPOL},
        {"binary size record", range_ptr(NLA_BINARY, &kBinRange), {1, 2, 3, 4}, NLV_LIBERAL, -ERANGE,
         "binary attribute size out of range", WITHPOL},
        {"binary too long only warns", warn_too_long(2, 4), {1, 2, 3, 4, 5}, NLV_LIBERAL, 0, nullptr, NOPOL,
         false, "netlink: 'nltest': attribute type 11 has an invalid length.\n"},
        {"binary too long strict", warn_too_long(2, 4), {1, 2, 3, 4, 5}, NLV_STRICT_ATTRS, -EINVAL,
         "invalid attribute length", WITHPOL},
        {"binary too short still checked", warn_too_long(2, 4), {1}, NLV_LIBERAL, -ERANGE,
         "binary attribute size out of range", WITHPOL},
        {"mask ok", with_mask(NLA_U32, 0x0f), le<u32>(0x0f), NLV_STRICT, 0, nullptr, NOPOL},
        {"mask reserved bit", with_mask(NLA_U32, 0x0f), le<u32>(0x10), NLV_LIBERAL, -EINVAL, "reserved bit set",
         NOPOL},
        {"mask u64 upper half", with_mask(NLA_U64, 0xffffffff), le<u64>(1ULL << 32), NLV_LIBERAL, -EINVAL,
         "reserved bit set", NOPOL},
        {"mask u8", with_mask(NLA_U8, 0x1), {2}, NLV_LIBERAL, -EINVAL, "reserved bit set", NOPOL},
        {"mask on signed type", with_mask(NLA_S32, 0x0f), le<s32>(1), NLV_LIBERAL, -EINVAL, nullptr, NOPOL},
        {"range on a string", nla_policy_bounds(NLA_STRING, NLA_VALIDATE_RANGE, 0, 1), bytes("a"), NLV_LIBERAL,
         -EINVAL, nullptr, NOPOL},
        {"function fails", function(check_ebusy), {1}, NLV_LIBERAL, -EBUSY, "custom check failed", NOPOL},
        {"function passes", function(check_ok), {1}, NLV_STRICT, 0, nullptr, NOPOL},
        {"nested flag missing", NLA_POLICY_NESTED(1, nullptr), {4, 0, 1, 0}, NLV_NESTED, -EINVAL,
         "NLA_F_NESTED is missing", WITHPOL},
        {"nested array flag missing", NLA_POLICY_NESTED_ARRAY(1, nullptr), {4, 0, 1, 0}, NLV_NESTED, -EINVAL,
         "NLA_F_NESTED is missing", WITHPOL},
        {"nested flag not expected", entry(NLA_U8), {1}, NLV_NESTED, -EINVAL, "NLA_F_NESTED not expected",
         WITHPOL, true},
        {"nested flag tolerated liberally", entry(NLA_U8), {1}, NLV_LIBERAL, 0, nullptr, NOPOL, true},
        {"nested empty", NLA_POLICY_NESTED(1, nullptr), {}, NLV_STRICT, 0, nullptr, NOPOL, true},
        {"nested too short", NLA_POLICY_NESTED(1, nullptr), {1, 2}, NLV_LIBERAL, -ERANGE, kFail, WITHPOL, true},
        {"nested array too short", NLA_POLICY_NESTED_ARRAY(1, nullptr), {1, 2, 3}, NLV_LIBERAL, -ERANGE, kFail,
         WITHPOL, true},
    };
    return c;
}

// Puts each row's payload into a single attribute of type 1 and checks the return code, ack,
// trace, table slot and, where given, the log. Failures print the row's name, so names should stay
// unique.
TEST(NlaPolicy, EveryTypeAndCheckKind)
{
    for (const Case &c : cases()) {
        nla_policy pol[2] = {{}, c.pol};
        Stream s;
        s.add(1 | (c.nested_flag ? NLA_F_NESTED : 0), c.payload);
        Aligned a(s.b);
        Result r = parse(s, 1, pol, c.flags, &a);
        EXPECT_EQ(r.err, c.err) << c.name;
        if (c.msg) {
            EXPECT_STREQ(r.ack.msg, c.msg) << c.name;
            ASSERT_FALSE(g_traced.empty()) << c.name;
            EXPECT_EQ(g_traced.back(), c.msg) << c.name;
        } else if (c.err == 0) {
            EXPECT_EQ(r.ack.msg, nullptr) << c.name;
        }
        // A check function sets only what it chooses to.
        if (c.err && c.msg && c.pol.validation_type != NLA_VALIDATE_FUNCTION) {
            // Only presence is checked here; the nested tests compare the exact attribute and
            // policy entry.
            EXPECT_NE(r.ack.bad_attr, nullptr) << c.name;
            if (c.policy_set == WITHPOL) {
                EXPECT_NE(r.ack.policy, nullptr) << c.name;
            } else {
                EXPECT_EQ(r.ack.policy, nullptr) << c.name;
            }
        }
        // The slot is filled only after the attribute has passed its check, so a refused attribute
        // leaves it null.
        EXPECT_EQ(r.tb[1] != nullptr, c.err == 0) << c.name;
        if (c.log) {
            EXPECT_NE(r.log.find(c.log), std::string::npos) << c.name << ": " << r.log;
        }
    }
}

TEST(NlaPolicy, CheckFunctionRunsOncePerAttribute)
{
    // The table test runs the same function, so the count may not be zero at this point.
    check_fn_calls = 0;
    nla_policy pol[2] = {{}, function(check_ebusy)};
    Stream s;
    // Both attributes would fail the check, so a count of 2 would show that the walk went on after
    // the first error.
    s.add(1, {1}).add(1, {2});
    EXPECT_EQ(parse(s, 1, pol, NLV_LIBERAL).err, -EBUSY);
    // The first failure stops the walk.
    EXPECT_EQ(check_fn_calls, 1);
}

TEST(NlaPolicy, ValidateOnlyChecksWithoutATable)
{
    // The value 3 sent below lies one above the upper bound of 2.
    nla_policy pol[2] = {{}, NLA_POLICY_RANGE(NLA_U8, 1, 2)};
    Stream s;
    s.add_int<u8>(1, 3);
    Aligned a(s.b);
    netlink_ext_ack ack{};
    EXPECT_EQ(__nla_validate(a.head(), a.len, 1, pol, NLV_STRICT, &ack), -ERANGE);
    EXPECT_STREQ(ack.msg, "integer out of range");
    // Texts are traced even without a record.
    g_traced.clear();
    // The same error code must come back when the caller passes no ack, and the trace is then the
    // only place where the text shows up.
    EXPECT_EQ(__nla_validate(a.head(), a.len, 1, pol, NLV_STRICT, nullptr), -ERANGE);
    ASSERT_EQ(g_traced.size(), 1u);
    EXPECT_EQ(g_traced[0], "integer out of range");
}

// The custom text "go away" is used only when there is an ack to hold it. Without one the parser
// traces the general text, and the return code stays the same.
TEST(NlaPolicy, RejectWithoutRecordUsesTheStandardPath)
{
    nla_policy pol[2] = {{}, reject("go away")};
    Stream s;
    s.add(1, {});
    Aligned a(s.b);
    g_traced.clear();
    EXPECT_EQ(__nla_validate(a.head(), a.len, 1, pol, NLV_LIBERAL, nullptr), -EINVAL);
    ASSERT_EQ(g_traced.size(), 1u);
    EXPECT_EQ(g_traced[0], kFail);
}

TEST(NlaPolicy, FirstStrictTypeSplitsOneMessage)
{
    nla_policy inner[2] = {{}, entry(NLA_U32)};
    nla_policy pol[7] = {};
    // Entry 0 describes no attribute; it carries the first type that is always checked strictly.
    // Types 1 to 4 follow the caller's flags, while 5 and above are strict even under NLV_LIBERAL.
    pol[0].strict_start_type = 5;
    for (int i = 1; i <= 5; i++)
        pol[i] = entry(NLA_U32);
    pol[6] = NLA_POLICY_NESTED(1, inner);
    // One byte too many for a u32: accepted with a warning in liberal mode, refused in strict
    // mode. The payload alone therefore tells which mode was applied.
    std::vector<u8> five = {1, 2, 3, 4, 5};

    Stream liberal;
    for (u16 t = 1; t <= 4; t++)
        liberal.add(t, five);
    EXPECT_EQ(parse(liberal, 6, pol, NLV_LIBERAL).err, 0);

    Stream strict;
    // Type 2 comes first and passes with the same oversized payload that makes type 5 fail, so one
    // message meets both modes.
    strict.add(2, five).add(5, five);
    Result r = parse(strict, 6, pol, NLV_LIBERAL);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_STREQ(r.ack.msg, "invalid attribute length");
    EXPECT_EQ(nla_type(r.ack.bad_attr), 5);
    EXPECT_NE(r.tb[2], nullptr);

    // Strictness carries into what is nested in a strict attribute.
    Stream in;
    in.add(1, five);
    Stream nested;
    // The inner attribute has type 1 and its policy sets no strict start of its own, so it can be
    // refused only because type 6 hands its strictness down.
    nested.nest(6, in);
    r = parse(nested, 6, pol, NLV_LIBERAL);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_STREQ(r.ack.msg, "invalid attribute length");
    EXPECT_EQ(r.ack.policy, &inner[1]);
}

TEST(NlaNested, InnerErrorsKeepTheirTextAndAttribute)
{
    // The inner limit is 10 and the stream below carries 11, placed after a good attribute of type
    // 1.
    nla_policy inner[3] = {{}, entry(NLA_U8), NLA_POLICY_MAX(NLA_U16, 10)};
    nla_policy pol[2] = {{}, NLA_POLICY_NESTED(2, inner)};
    Stream in;
    in.add_int<u8>(1, 1).add_int<u16>(2, 11);
    Stream s;
    s.nest(1, in);
    Aligned a(s.b);
    Result r = parse(s, 1, pol, NLV_STRICT, &a);
    EXPECT_EQ(r.err, -ERANGE);
    EXPECT_STREQ(r.ack.msg, "integer out of range");
    // The error must name the inner entry and, below, the inner attribute. Had the outer level
    // overwritten the ack, the type would read 1 instead of 2.
    EXPECT_EQ(r.ack.policy, &inner[2]);
    ASSERT_NE(r.ack.bad_attr, nullptr);
    EXPECT_EQ(nla_type(r.ack.bad_attr), 2);
    EXPECT_EQ(nla_get_u16(r.ack.bad_attr), 11);

    // Inner maxtype is the entry's len: an inner type 3 is unknown.
    Stream in2;
    in2.add_int<u8>(3, 1);
    Stream s2;
    s2.nest(1, in2);
    // Liberal mode skips the unknown inner type and accepts the message; strict mode reports it
    // just as it would at the top level.
    EXPECT_EQ(parse(s2, 1, pol, NLV_LIBERAL).err, 0);
    r = parse(s2, 1, pol, NLV_STRICT);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_STREQ(r.ack.msg, "Unknown attribute type");
}

// Each element of an array is a container whose payload is checked against the inner policy. The
// element's own type is not held to maxtype: types 2 and 3 pass in strict mode although maxtype is
// 1.
TEST(NlaNested, ArrayElements)
{
    nla_policy inner[2] = {{}, NLA_POLICY_RANGE(NLA_U8, 0, 5)};
    nla_policy pol[2] = {{}, NLA_POLICY_NESTED_ARRAY(1, inner)};

    Stream e1, e2;
    e1.add_int<u8>(1, 2);
    e2.add_int<u8>(1, 4);
    Stream arr;
    arr.nest(1, e1).add(2, {}).nest(3, e2); // the empty element is skipped
    Stream s;
    s.nest(1, arr);
    EXPECT_EQ(parse(s, 1, pol, NLV_STRICT).err, 0);

    Stream bad;
    bad.add_int<u8>(1, 9);
    Stream arr2;
    arr2.nest(1, e1).nest(2, bad);
    Stream s2;
    s2.nest(1, arr2);
    Result r = parse(s2, 1, pol, NLV_STRICT);
    // The value 9 in the second element exceeds the bound of 5, after a good first element.
    EXPECT_EQ(r.err, -ERANGE);
    EXPECT_STREQ(r.ack.msg, "integer out of range");
    EXPECT_EQ(r.ack.policy, &inner[1]);

    Stream arr3;
    arr3.add(1, {1, 2}); // element payload shorter than a header
    Stream s3;
    s3.nest(1, arr3);
    r = parse(s3, 1, pol, NLV_LIBERAL);
    EXPECT_EQ(r.err, -ERANGE);
    EXPECT_STREQ(r.ack.msg, "Array element too short");
    // The fault lies in the element, not in an attribute inside it, so the ack names the start of
    // the inner policy array instead of one entry.
    EXPECT_EQ(r.ack.policy, inner);
    ASSERT_NE(r.ack.bad_attr, nullptr);
    EXPECT_EQ(nla_len(r.ack.bad_attr), 2);
}

// A chain of `levels` nested attributes of type 1 around one u8 of type 2.
Stream chain(int levels)
{
    // Built from the inside out, since an outer header needs the size of what it holds. chain(0)
    // is 8 bytes and each level adds a 4-byte header, so chain(3) is 20 bytes. A negative count
    // would never reach the end of the recursion.
    Stream s;
    if (levels == 0)
        return s.add_int<u8>(2, 1);
    return s.nest(1, chain(levels - 1));
}

TEST(NlaNested, RecursionDepthLimit)
{
    // The policy points to itself, so one small table describes nesting of any depth and only the
    // parser's limit ends the descent.
    static nla_policy pol[3];
    pol[1] = NLA_POLICY_NESTED(2, pol);
    pol[2] = entry(NLA_U8);

    // The top level counts as depth 0, so nine wrappers put the innermost attribute at depth 9,
    // the last one allowed. A tenth wrapper needs depth 10 and fails.
    Result r = parse(chain(9), 2, pol, NLV_STRICT);
    EXPECT_EQ(r.err, 0);
    r = parse(chain(10), 2, pol, NLV_STRICT);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_STREQ(r.ack.msg, "allowed policy recursion depth exceeded");

    // At depth 10 nothing is parsed: the table stays as it was.
    nlattr *tb[3] = {(nlattr *)1, (nlattr *)1, (nlattr *)1};
    Aligned a(chain(0).b);
    // The last argument is the starting depth. The limit is checked before the table is cleared,
    // so a caller must not read the table after this error.
    EXPECT_EQ(__nla_validate_parse(a.head(), a.len, 2, pol, 0, nullptr, tb, 10), -EINVAL);
    EXPECT_EQ(tb[0], (nlattr *)1);
    EXPECT_EQ(__nla_validate_parse(a.head(), a.len, 2, pol, 0, nullptr, tb, 9), 0);
    EXPECT_NE(tb[2], nullptr);
}

TEST(NlaPolicy, BoundsHelpers)
{
    // The same record is reused for several calls, so each call has to overwrite what the one
    // before left there.
    netlink_range_validation u{};
    nla_policy p = NLA_POLICY_MAX(NLA_U16, 300);
    nla_policy_unsigned_bounds(&p, &u);
    EXPECT_EQ(u.min, 0u);
    EXPECT_EQ(u.max, 300u);
    p = entry(NLA_U64);
    nla_policy_unsigned_bounds(&p, &u);
    EXPECT_EQ(u.max, ~0ULL);
    p = entry(NLA_BINARY);
    nla_policy_unsigned_bounds(&p, &u);
    // For binary data the range is one of payload lengths, and without a limit it ends at the
    // largest 16-bit number.
    EXPECT_EQ(u.max, 0xffffu);
    p = entry(NLA_U8);
    nla_policy_unsigned_bounds(&p, &u);
    EXPECT_EQ(u.max, 0xffu);

    netlink_range_validation_signed s{};
    p = NLA_POLICY_MIN(NLA_S8, -3);
    nla_policy_signed_bounds(&p, &s);
    // Only the lower bound was given; the upper one is filled in with the largest value of the
    // type.
    EXPECT_EQ(s.min, -3);
    EXPECT_EQ(s.max, 127);
    p = entry(NLA_S64);
    nla_policy_signed_bounds(&p, &s);
    EXPECT_EQ(s.min, INT64_MIN);
    EXPECT_EQ(s.max, INT64_MAX);

    // A negative inline bound on an unsigned type warns once.
    host_printk_clear();
    p = NLA_POLICY_RANGE(NLA_U32, -1, 5);
    nla_policy_unsigned_bounds(&p, &u);
    nla_policy_unsigned_bounds(&p, &u);
    std::string log = host_printk_output();
    EXPECT_NE(log.find("WARNING"), std::string::npos);
    // The first and last match are at the same place, so the text occurs exactly once although the
    // helper ran twice.
    EXPECT_EQ(log.find("WARNING"), log.rfind("WARNING"));
}

TEST(NlaPolicy, PolicyLength)
{
    // Each size is header plus payload, rounded up to 4: a u8 needs 5 and takes 8, the string of
    // 10 needs 14 and takes 16, and msecs takes 12. A flag adds nothing, not even its header.
    nla_policy pol[6] = {{}, entry(NLA_U8), entry(NLA_STRING, 10), entry(NLA_MSECS), entry(NLA_FLAG),
                         entry(NLA_NESTED)};
    // 0 + 8 + 16 + 12 + 0 + 8
    EXPECT_EQ(nla_policy_len(pol, 6), 44);
    // The second argument counts entries, including entry 0, so 2 covers only the u8.
    EXPECT_EQ(nla_policy_len(pol, 2), 8);
}

// ---------------------------------------------------------------------------
// Reading helpers.

TEST(NlaRead, Find)
{
    Stream s;
    // Two attributes share type 5. The search returns the first, with value 2, whereas the
    // parser's table would keep the last. The nested flag on it must not hide the match.
    s.add_int<u8>(3, 1).add_int<u8>(5 | NLA_F_NESTED, 2).add_int<u8>(5, 3);
    Aligned a(s.b);
    nlattr *n = nla_find(a.head(), a.len, 5);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(nla_get_u8(n), 2);
    EXPECT_EQ(nla_find(a.head(), a.len, 4), nullptr);
    // Only whole attributes count.
    EXPECT_EQ(nla_find(a.head(), 4, 3), nullptr);
    // The first attribute has length 5. Four bytes hold just its header, while five hold all of
    // it; the padding is not needed.
    EXPECT_NE(nla_find(a.head(), 5, 3), nullptr);
}

TEST(NlaRead, MemcpyZeroFills)
{
    Stream s;
    s.add(1, {1, 2, 3});
    Aligned a(s.b);
    u8 out[6];
    memset(out, 0xaa, sizeof out);
    // Asked for 5 bytes, it copies the 3 there are, zeroes the other two and returns 3. The sixth
    // byte keeps 0xaa, so nothing was written past the count.
    EXPECT_EQ(nla_memcpy(out, a.head(), 5), 3);
    EXPECT_EQ(std::vector<u8>(out, out + 6), (std::vector<u8>{1, 2, 3, 0, 0, 0xaa}));
    EXPECT_EQ(nla_memcpy(out, a.head(), 2), 2);
}

TEST(NlaRead, Strscpy)
{
    // Expected results of one copy each. One trailing NUL in the payload is not counted as text,
    // so "abc" with its NUL fits a size of 4 and returns 3, while "abcd" needs 5 and is cut to
    // "abc" with -E2BIG.
    struct {
        std::string payload;
        size_t size;
        long ret;
        std::string out;
    } t[] = {
        {"abcd", 4, -E2BIG, "abc"},
        {std::string("abcd\0", 5), 4, -E2BIG, "abc"},
        {std::string("abc\0", 4), 4, 3, "abc"},
        {"ab", 8, 2, "ab"},
        {"", 3, 0, ""},
        {std::string("\0", 1), 3, 0, ""},
        {"xyz", 1, -E2BIG, ""},
    };
    for (auto &c : t) {
        Stream s;
        s.add_str(1, c.payload);
        Aligned a(s.b);
        char buf[16];
        memset(buf, 'Q', sizeof buf);
        EXPECT_EQ(nla_strscpy(buf, a.head(), c.size), c.ret) << c.payload;
        EXPECT_EQ(std::string(buf), c.out);
        // The rest of the destination must be zeroed, not merely terminated, so that no old bytes
        // remain in a buffer that is passed on whole.
        for (size_t i = c.out.size(); i < c.size; i++)
            EXPECT_EQ(buf[i], 0) << "byte " << i << " of " << c.payload;
        // The byte just past the given size keeps its fill value, which shows that the copy stayed
        // within bounds.
        EXPECT_EQ(buf[c.size], 'Q');
    }
    Stream s;
    s.add_str(1, "a");
    Aligned a(s.b);
    char buf[1];
    // With size 0 there is no room even for a terminator, so the only right answer is the error.
    EXPECT_EQ(nla_strscpy(buf, a.head(), 0), -E2BIG);
    host_printk_clear();
    // The text "a" would fit easily, so it is the size itself that is refused, with a warning.
    std::vector<char> big(70000);
    EXPECT_EQ(nla_strscpy(big.data(), a.head(), big.size()), -E2BIG);
    EXPECT_NE(host_printk_output().find("WARNING"), std::string::npos);
}

TEST(NlaRead, StrdupMemcmpStrcmp)
{
    struct {
        // At most one trailing NUL is dropped, and the copy is then terminated. "a" with two NULs
        // becomes "a" with one, followed by the terminator.
        std::string payload, dup;
    } t[] = {{"abc", "abc"}, {std::string("abc\0", 4), "abc"}, {"", ""}, {std::string("a\0\0", 3), std::string("a\0", 2)}};
    for (auto &c : t) {
        Stream s;
        s.add_str(1, c.payload);
        Aligned a(s.b);
        char *d = nla_strdup(a.head(), GFP_KERNEL);
        ASSERT_NE(d, nullptr);
        // Compares one byte beyond the text so that the terminator is checked as well.
        EXPECT_EQ(memcmp(d, c.dup.c_str(), c.dup.size() + 1), 0);
        kfree(d);
    }
    Stream s;
    // Five bytes with two NULs at the end: the string comparison ignores them, the memory
    // comparison counts them.
    s.add_str(1, std::string("abc\0\0", 5));
    Aligned a(s.b);
    EXPECT_EQ(nla_strcmp(a.head(), "abc"), 0);
    EXPECT_GT(nla_strcmp(a.head(), "ab"), 0);
    EXPECT_LT(nla_strcmp(a.head(), "abcd"), 0);
    EXPECT_LT(nla_strcmp(a.head(), "abd"), 0);
    EXPECT_EQ(nla_memcmp(a.head(), "abc\0\0", 5), 0);
    // Lengths are compared before contents, so the result is 5 - 3 = 2 although the first three
    // bytes agree.
    EXPECT_EQ(nla_memcmp(a.head(), "abc", 3), 2);
    EXPECT_GT(nla_memcmp(a.head(), "abb\0\0", 5), 0);

    // Makes the allocation inside nla_strdup fail. The check in between is an EXPECT, so the reset
    // with -1 runs even if it fails, and later tests can allocate again.
    host_kmalloc_fail_after(0);
    EXPECT_EQ(nla_strdup(a.head(), GFP_KERNEL), nullptr);
    host_kmalloc_fail_after(-1);
}

// ---------------------------------------------------------------------------
// Writing.

struct Buf {
    // Filled with 0xaa, so a padding byte that a put helper forgot to clear shows up in the
    // output.
    std::vector<u32> mem;
    // Points into mem. A copied Buf would still refer to the memory of the original, so pass it by
    // reference.
    sk_buff skb{};
    explicit Buf(size_t size) : mem(size / 4 + 1, 0xaaaaaaaau)
    {
        // Starts empty with no headroom. The end is set from the requested size and not from the
        // slightly larger vector, so tests can run out of room at an exact byte.
        skb.head = skb.data = skb.tail = (u8 *)mem.data();
        skb.end = skb.head + size;
    }
    // Everything written so far, padding included.
    std::vector<u8> out() const { return std::vector<u8>(skb.data, skb.tail); }
};

TEST(NlaWrite, PutPadsWithZeros)
{
    Buf b(64);
    ASSERT_EQ(nla_put(&b.skb, 7, 3, "xyz"), 0);
    // The length field says 7, four header bytes plus three of payload, and the padding byte after
    // it is not counted.
    EXPECT_EQ(b.out(), (std::vector<u8>{7, 0, 7, 0, 'x', 'y', 'z', 0}));
    ASSERT_EQ(nla_put_flag(&b.skb, 2), 0);
    ASSERT_EQ(nla_put_u64_64bit(&b.skb, 3, 0x1122334455667788ULL, 0), 0);
    // The u64 attribute takes just 12 bytes here, with no extra padding attribute in front of it.
    EXPECT_EQ(b.skb.len, 8u + 4 + 12);
    nlattr *r = nla_reserve(&b.skb, 9, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nla_len, 5);
    const u8 *p = (const u8 *)r;
    // nla_reserve leaves the payload byte p[4] to the caller but clears the three padding bytes
    // after it.
    EXPECT_EQ(p[5], 0);
    EXPECT_EQ(p[6], 0);
    EXPECT_EQ(p[7], 0);
}

TEST(NlaWrite, NoRoomWritesNothing)
{
    // A payload of 5 bytes takes 4 + 5 rounded up to 12, and 9 bytes without a header also take
    // 12, so neither fits in 8. The put of 4 bytes at the end fills the buffer exactly.
    Buf b(8);
    EXPECT_EQ(nla_put(&b.skb, 1, 5, "abcde"), -EMSGSIZE);
    EXPECT_EQ(nla_reserve(&b.skb, 1, 5), nullptr);
    EXPECT_EQ(nla_reserve_64bit(&b.skb, 1, 5, 0), nullptr);
    EXPECT_EQ(nla_put_64bit(&b.skb, 1, 8, "12345678", 0), -EMSGSIZE);
    EXPECT_EQ(nla_put_nohdr(&b.skb, 9, "123456789"), -EMSGSIZE);
    EXPECT_EQ(nla_reserve_nohdr(&b.skb, 9), nullptr);
    EXPECT_EQ(nla_append(&b.skb, 9, "123456789"), -EMSGSIZE);
    // Each refused call must leave the length alone, or the buffer would end in half an attribute.
    EXPECT_EQ(b.skb.len, 0u);
    EXPECT_EQ(nla_put(&b.skb, 1, 4, "abcd"), 0);
    EXPECT_EQ(b.skb.len, 8u);

    // A buffer with paged data has no tail room.
    Buf paged(64);
    // There are 64 free bytes behind the tail, but data held in pages makes the linear part closed
    // to further writes.
    paged.skb.data_len = 100;
    EXPECT_EQ(nla_put_u8(&paged.skb, 1, 1), -EMSGSIZE);
    EXPECT_EQ(nla_nest_start(&paged.skb, 1), nullptr);
}

TEST(NlaWrite, OversizedPayloadIsRefused)
{
    // A length that does not fit the 16-bit field would corrupt the stream.
    Buf b(70000);
    // Header and payload come to 65536, one more than the field can hold; 65531 gives 65535 and
    // passes. The buffer has room for both, so the refusal is due to the length alone.
    std::vector<u8> big(65532);
    EXPECT_EQ(nla_put(&b.skb, 1, (int)big.size(), big.data()), -EMSGSIZE);
    EXPECT_EQ(nla_put(&b.skb, 1, -1, big.data()), -EMSGSIZE);
    EXPECT_EQ(nla_put(&b.skb, 1, 65531, big.data()), 0);
}

TEST(NlaWrite, NohdrAndAppendClearPadding)
{
    Buf b(32);
    // Without a header the data is still rounded up to 4 bytes, 3 to 4 and 5 to 8, which keeps
    // what follows aligned.
    ASSERT_EQ(nla_put_nohdr(&b.skb, 3, "abc"), 0);
    ASSERT_EQ(nla_append(&b.skb, 5, "defgh"), 0);
    EXPECT_EQ(b.out(), (std::vector<u8>{'a', 'b', 'c', 0, 'd', 'e', 'f', 'g', 'h', 0, 0, 0}));
    void *z = nla_reserve_nohdr(&b.skb, 2);
    ASSERT_NE(z, nullptr);
    // Unlike nla_reserve, this clears the payload as well as the padding.
    EXPECT_EQ(memcmp(z, "\0\0\0\0", 4), 0);
}

TEST(NlaWrite, NestEndAndCancel)
{
    Buf b(64);
    nlattr *n = nla_nest_start(&b.skb, 4);
    ASSERT_NE(n, nullptr);
    nla_put_u32(&b.skb, 1, 5);
    nla_put_u16(&b.skb, 2, 6);
    // The container's header takes 4 bytes and each inner attribute 8, the u16 one after padding.
    // The length is not final until this call, so a nest must be ended or cancelled before the
    // buffer is read.
    EXPECT_EQ(nla_nest_end(&b.skb, n), 20);
    EXPECT_EQ(n->nla_len, 20);
    EXPECT_EQ(n->nla_type, 4 | NLA_F_NESTED);

    nlattr *c = nla_nest_start(&b.skb, 5);
    nla_put_u32(&b.skb, 1, 5);
    // Cuts the buffer back to where the nest began and leaves the finished nest before it in
    // place.
    nla_nest_cancel(&b.skb, c);
    EXPECT_EQ(b.skb.len, 20u);

    Buf big(70000);
    nlattr *o = nla_nest_start(&big.skb, 1);
    std::vector<u8> chunk(60000);
    ASSERT_EQ(nla_put(&big.skb, 2, (int)chunk.size(), chunk.data()), 0);
    // The container would need 4 + 60004 + 6004 = 66012 bytes, more than its length field can
    // hold. Each attribute fits by itself, so the problem appears only when the nest is ended,
    // which then removes all of it.
    ASSERT_EQ(nla_put(&big.skb, 2, (int)chunk.size() / 10, chunk.data()), 0);
    EXPECT_EQ(nla_nest_end(&big.skb, o), -EMSGSIZE);
    EXPECT_EQ(big.skb.len, 0u);
}

// Attributes built by the put helpers come back unchanged through the parser.
TEST(NlaRoundTrip, RandomMessages)
{
    nla_policy inner[3] = {{}, entry(NLA_U32), entry(NLA_STRING, 32)};
    nla_policy pol[10] = {{},
                          entry(NLA_U8),
                          entry(NLA_U16),
                          entry(NLA_U32),
                          entry(NLA_U64),
                          entry(NLA_STRING, 40),
                          entry(NLA_FLAG),
                          entry(NLA_BINARY, 50),
                          NLA_POLICY_NESTED(2, inner),
                          entry(NLA_S32)};
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(42);
    for (int round = 0; round < 500; round++) {
        // At most 8 attributes are written and the largest takes 56 bytes, so 1024 is ample and a
        // failed put means a real error.
        Buf b(1024);
        // Indexed by type, so a repeated type replaces the earlier expectation, just as the parser
        // keeps the last attribute.
        std::vector<std::vector<u8>> want(10);
        std::vector<bool> present(10);
        u32 inner_u32 = 0;
        std::string inner_str;
        int count = (int)(rng() % 9);
        for (int i = 0; i < count; i++) {
            int t = 1 + (int)(rng() % 9);
            u64 v = ((u64)rng() << 32) | rng();
            int r = 0;
            switch (t) {
            case 1: r = nla_put_u8(&b.skb, t, (u8)v); want[t] = le<u8>((u8)v); break;
            case 2: r = nla_put_u16(&b.skb, t, (u16)v); want[t] = le<u16>((u16)v); break;
            case 3: r = nla_put_u32(&b.skb, t, (u32)v); want[t] = le<u32>((u32)v); break;
            case 4: r = nla_put_u64_64bit(&b.skb, t, v, 0); want[t] = le<u64>(v); break;
            case 5: {
                // Lengths run from 0 to 40, the policy's limit. The terminator comes on top and is
                // allowed beyond it, and it also keeps an empty string from being an empty
                // payload, which the policy would refuse.
                std::string s(rng() % 41, (char)('a' + rng() % 26));
                r = nla_put_string(&b.skb, t, s.c_str());
                want[t] = bytes(s);
                want[t].push_back(0);
                break;
            }
            case 6: r = nla_put_flag(&b.skb, t); want[t] = {}; break;
            case 7: {
                std::vector<u8> bin(rng() % 51);
                for (auto &x : bin)
                    x = (u8)rng();
                r = nla_put(&b.skb, t, (int)bin.size(), bin.data());
                want[t] = bin;
                break;
            }
            case 8: {
                nlattr *n = nla_nest_start(&b.skb, t);
                ASSERT_NE(n, nullptr);
                inner_u32 = (u32)v;
                inner_str = std::string(rng() % 20, 'k');
                nla_put_u32(&b.skb, 1, inner_u32);
                nla_put_string(&b.skb, 2, inner_str.c_str());
                // nla_nest_end returns a positive length on success, turned into 0 here so that
                // the check after the switch fits each type.
                r = nla_nest_end(&b.skb, n) > 0 ? 0 : -1;
                break;
            }
            case 9: r = nla_put_s32(&b.skb, t, (s32)v); want[t] = le<s32>((s32)v); break;
            }
            ASSERT_EQ(r, 0);
            present[t] = true;
        }
        nlattr *tb[10];
        netlink_ext_ack ack{};
        ASSERT_EQ(__nla_parse(tb, 9, (const nlattr *)b.skb.data, (int)b.skb.len, pol, NLV_STRICT, &ack), 0)
            << (ack.msg ? ack.msg : "");
        for (int t = 1; t <= 9; t++) {
            ASSERT_EQ(tb[t] != nullptr, (bool)present[t]) << t;
            if (!tb[t])
                continue;
            // A nest has no entry in want; its content is parsed again and compared with the
            // values written last. Both inner attributes are put each time, so neither slot is
            // null.
            if (t == 8) {
                nlattr *itb[3];
                ASSERT_EQ(nla_parse_nested(itb, 2, tb[8], inner, NLV_STRICT, &ack), 0);
                EXPECT_EQ(nla_get_u32(itb[1]), inner_u32);
                EXPECT_EQ(nla_strcmp(itb[2], inner_str.c_str()), 0);
                continue;
            }
            // nla_memcmp compares lengths first, so this also catches a payload that was cut or
            // extended.
            EXPECT_EQ(nla_memcmp(tb[t], want[t].data(), want[t].size()), 0) << t;
        }
    }
}

} // namespace

// The fuzz body, shared with the standalone fuzz target.
extern "C" int nlattr_fuzz_one(const u8 *data, size_t size);

// Success means that no input crashes or trips the abort() in the fuzz body, which checks that a
// reported attribute lies inside the message. The seed fixes the order of mutations, but the
// number of runs depends on the speed of the machine.
TEST(NlaFuzz, RandomizedCorpusDoesNotCrash)
{
    std::mt19937 rng(1234);
    // Seeds: well-formed nested messages, then random mutations of them.
    std::vector<std::vector<u8>> corpus;
    for (int levels = 0; levels < 12; levels++)
        corpus.push_back(chain(levels).b);
    Stream mixed;
    // Types and values suit the fuzz policy: 7 lies within 3 to 300 for type 4, "hello" fits the 8
    // characters of type 5, and type 16 sets value and selector to 1, within 0x0f. Mutations thus
    // start from input that gets past the early checks.
    mixed.add_int<u8>(1, 3).add_str(5, "hello").add_int<u64>(4, 7).nest(8, chain(3)).add(16, {1, 0, 0, 0, 1, 0, 0, 0});
    corpus.push_back(mixed.b);

    auto start = std::chrono::steady_clock::now();
    long runs = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        // A copy, so that the corpus entry stays as it was.
        std::vector<u8> in = corpus[rng() % corpus.size()];
        int muts = 1 + (int)(rng() % 8);
        for (int m = 0; m < muts; m++) {
            switch (rng() % 5) {
            case 0:
                // Guards the remainder below against a zero size; the truncating case needs the
                // same check.
                if (!in.empty())
                    in[rng() % in.size()] = (u8)rng();
                break;
            case 1:
                in.push_back((u8)rng());
                break;
            case 2:
                if (!in.empty())
                    in.resize(rng() % in.size());
                break;
            case 3: { // plausible small length fields
                if (in.size() >= 2) {
                    // Length fields start at even offsets, so only those are hit: 7 bytes allow
                    // offsets 0, 2 and 4. The new low byte is 0 to 23, which covers lengths too
                    // short for a header as well as believable ones.
                    size_t at = (rng() % (in.size() / 2)) * 2;
                    in[at] = (u8)(rng() % 24);
                    if (at + 1 < in.size())
                        in[at + 1] = 0;
                }
                break;
            }
            case 4:
                // Keeps the half-mutated input as a new seed, so changes build up over many runs.
                // The limit of 400 bounds memory and keeps the first seeds in frequent use.
                if (in.size() > 4 && corpus.size() < 400)
                    corpus.push_back(in);
                break;
            }
        }
        nlattr_fuzz_one(in.data(), in.size());
        runs++;
    }
    // Without a minimum, a loop that hardly ran would pass unnoticed.
    EXPECT_GT(runs, 1000);
}
