// The VFP support code's arithmetic against the host's IEEE 754
// arithmetic: a table of special operands plus seeded random ones, in all
// four rounding modes, results and exception flags; then the instruction
// decoder on encoded instructions, and flush-to-zero and default NaN.
#include <asm/vfp.h>

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The two tables pair up by index: entry i of host_modes must be the same direction as entry i of
// modes. The rounding tests take that index as their parameter, so reordering one table alone
// would compare different modes.
const u32 modes[4] = {FPSCR_ROUND_NEAREST, FPSCR_ROUND_PLUSINF, FPSCR_ROUND_MINUSINF, FPSCR_ROUND_TOZERO};
const int host_modes[4] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};

// Copies the representation instead of converting the value, so 1.0f gives 0x3f800000, not 1. NaN
// payloads and the sign of zero stay visible, which a float comparison would lose.
u32 fbits(float f)
{
    u32 v;
    memcpy(&v, &f, 4);
    return v;
}
float bitsf(u32 v)
{
    float f;
    memcpy(&f, &v, 4);
    return f;
}
u64 dbits(double d)
{
    u64 v;
    memcpy(&v, &d, 8);
    return v;
}
double bitsd(u64 v)
{
    double d;
    memcpy(&d, &v, 8);
    return d;
}

// Translates the host's sticky flags into FPSCR bits. They accumulate until cleared, so a caller
// clears them just before the operation it measures. The input-denormal flag has no counterpart
// here, so the unit raising it with flush-to-zero off shows up as a mismatch.
u32 host_flags()
{
    int e = fetestexcept(FE_ALL_EXCEPT);
    return (e & FE_INVALID ? FPSCR_IOC : 0) | (e & FE_DIVBYZERO ? FPSCR_DZC : 0) |
           (e & FE_OVERFLOW ? FPSCR_OFC : 0) | (e & FE_UNDERFLOW ? FPSCR_UFC : 0) |
           (e & FE_INEXACT ? FPSCR_IXC : 0);
}

// Returns 34 chosen patterns followed by 300 random ones. The fixed seed and the standard's
// exactly defined mt19937 give the same list on each run, so a failing pair can be reproduced.
std::vector<u32> single_operands()
{
    std::vector<u32> v = {0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007fffff, 0x00400000, 0x00800000,
                          0x80800000, 0x00800001, 0x3f800000, 0xbf800000, 0x3fc00000, 0x40000000, 0x3f7fffff,
                          0x3f800001, 0x7f7fffff, 0xff7fffff, 0x7f000000, 0x7f800000, 0xff800000, 0x7fc00000,
                          0x7fa00000, 0xffc00001, 0x34000000, 0x33800000, 0x4b000000, 0x4f000000, 0x4f800000,
                          0xcf000000, 0xcf000001, 0x3eaaaaab, 0x40490fdb, 0x0c000000, 0x01000000};
    std::mt19937 rng(20261231);
    for (int i = 0; i < 300; i++) {
        u32 r = rng();
        switch (i % 4) {
        case 0: v.push_back(r); break;                                      // anything
        // Biased exponents 100 to 155, magnitudes from 2^-27 to just below 2^29: close enough that
        // sums often overlap, cancel and need rounding.
        case 1: v.push_back((r & 0x807fffff) | ((100 + r % 56) << 23)); break; // near 1
        // The mask leaves the sign, the fraction and the lowest exponent bit, so the exponent
        // field is 0 or 1.
        case 2: v.push_back(r & 0x80ffffff); break;                         // denormal or tiny
        // Exponents 240 to 254. Stopping short of 255 keeps these finite, while a product of two
        // of them, at least 2^226, overflows.
        default: v.push_back((r & 0x807fffff) | ((240 + r % 15) << 23)); break; // huge
        }
    }
    return v;
}

std::vector<u64> double_operands()
{
    // Besides the usual extremes, the list holds conversion edges: 2^31, 2^32 - 1, 2^32, -2^31 and
    // -2^31 - 1 for integers; for narrowing, the largest finite single (0x47efffffe0000000), the
    // smallest single denormal 2^-149 (0x36a0000000000000), and 0x380fffffe0000000, exactly
    // halfway between the largest single denormal and the smallest normal.
    std::vector<u64> v = {0, 0x8000000000000000ull, 1, 0x8000000000000001ull, 0x000fffffffffffffull,
                          0x0010000000000000ull, 0x8010000000000000ull, 0x0010000000000001ull, 0x3ff0000000000000ull,
                          0xbff0000000000000ull, 0x3ff8000000000000ull, 0x3fefffffffffffffull, 0x3ff0000000000001ull,
                          0x7fefffffffffffffull, 0xffefffffffffffffull, 0x7ff0000000000000ull, 0xfff0000000000000ull,
                          0x7ff8000000000000ull, 0x7ff4000000000000ull, 0x3ca0000000000000ull, 0x41e0000000000000ull,
                          0x41efffffffe00000ull, 0x41f0000000000000ull, 0xc1e0000000000000ull, 0xc1e0000000200000ull,
                          0x400921fb54442d18ull, 0x3fd5555555555555ull, 0x47efffffe0000000ull, 0x36a0000000000000ull,
                          0x380fffffe0000000ull};
    std::mt19937_64 rng(1231);
    for (int i = 0; i < 300; i++) {
        u64 r = rng();
        switch (i % 4) {
        case 0: v.push_back(r); break;
        // Exponents 1000 to 1046, that is from 2^-23 to just below 2^24.
        case 1: v.push_back((r & 0x800fffffffffffffull) | ((u64)(1000 + r % 47) << 52)); break;
        case 2: v.push_back(r & 0x801fffffffffffffull); break;
        // Exponents 2030 to 2046; 2047 would make infinities and NaNs.
        default: v.push_back((r & 0x800fffffffffffffull) | ((u64)(2030 + r % 17) << 52)); break;
        }
    }
    return v;
}

// Host arithmetic in the rounding mode, kept at run time.
template <typename T> T host_op(vfp_op op, T a, T b)
{
    // The volatile operands and result force the operation to happen here. Otherwise the compiler
    // could fold it, or move it past the caller's fesetround and flag reads, and the expected
    // value would carry the wrong rounding or no flags.
    volatile T x = a, y = b, r;
    switch (op) {
    case VFP_OP_ADD: r = x + y; break;
    case VFP_OP_SUB: r = x - y; break;
    case VFP_OP_MUL: r = x * y; break;
    case VFP_OP_DIV: r = x / y; break;
    default: r = std::sqrt((T)x); break;
    }
    return r;
}

// Compares one result: NaN for NaN (the host's default NaN differs in
// sign), the same bits otherwise; the flags the same, except underflow for
// a result of the smallest normal magnitude (this unit detects tininess
// before rounding, the host after).
template <typename T, typename U>
::testing::AssertionResult same(U got, u32 got_flags, T want, u32 want_flags, U min_normal)
{
    U wbits;
    memcpy(&wbits, &want, sizeof wbits);
    // NaNs match by class only. U is u32 or u64, and both arms of the choice compile for either,
    // hence the casts.
    bool got_nan = std::isnan(sizeof(U) == 4 ? (double)bitsf((u32)got) : bitsd((u64)got));
    // Comparing bits rather than values makes +0 and -0 differ, so the sign of a zero result is
    // checked too.
    if (std::isnan(want) ? !got_nan : got != wbits)
        return ::testing::AssertionFailure() << std::hex << "result " << (u64)got << " want " << (u64)wbits;
    // Dropping the sign bit lets the underflow exemption cover both signs. For example, a value
    // just below 2^-126 that rounds up to 0x00800000 is tiny before rounding but may not be after.
    // The other flags are still compared.
    U mag = wbits & ~((U)1 << (sizeof(U) * 8 - 1));
    u32 mask = mag == min_normal ? ~FPSCR_UFC : ~0u;
    if ((got_flags & mask) != (want_flags & mask))
        return ::testing::AssertionFailure() << std::hex << "flags " << got_flags << " want " << want_flags;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_s(u32 got, u32 got_flags, float want, u32 want_flags, u32 min_normal)
{
    return same<float, u32>(got, got_flags, want, want_flags, min_normal);
}
::testing::AssertionResult same_d(u64 got, u32 got_flags, double want, u32 want_flags, u64 min_normal)
{
    return same<double, u64>(got, got_flags, want, want_flags, min_normal);
}

// The parameter is an index into modes and host_modes. The host's rounding mode belongs to the
// thread and would outlive a test, so it is put back to nearest after each one.
struct rounding : ::testing::TestWithParam<int> {
    void TearDown() override { fesetround(FE_TONEAREST); }
};

TEST_P(rounding, SingleArithmetic)
{
    int m = GetParam();
    auto ops = single_operands();
    const vfp_op kinds[] = {VFP_OP_ADD, VFP_OP_SUB, VFP_OP_MUL, VFP_OP_DIV, VFP_OP_SQRT};
    for (vfp_op op : kinds) {
        for (size_t i = 0; i < ops.size(); i++) {
            // Square root ignores b, so its step covers the whole list and the loop runs once. The
            // other operations try 48 partners for each a.
            for (size_t j = 0; j < ops.size(); j += (op == VFP_OP_SQRT ? ops.size() : 7)) {
                // The offset i * 13 gives each a a different set of partners: i = 1, j = 7 picks
                // ops[20]. The modulo keeps the index in range.
                u32 a = ops[i], b = ops[(i * 13 + j) % ops.size()];
                u32 fpscr = modes[m];
                // The unit runs before the host's mode changes, so its own code executes in the
                // default mode, and any host flags it raises are cleared before the measurement.
                u32 got = vfp_single_op(op, a, b, &fpscr);
                fesetround(host_modes[m]);
                feclearexcept(FE_ALL_EXCEPT);
                float want = host_op<float>(op, bitsf(a), bitsf(b));
                // Read at once, before other floating-point work can add flags. The mode is then
                // restored before the comparison and the test library's formatting run.
                u32 want_flags = host_flags();
                fesetround(FE_TONEAREST);
                // fpscr started with only the rounding mode set, so the mask removes the mode and
                // leaves exactly the flags of this operation.
                ASSERT_TRUE(same_s(got, fpscr & FPSCR_CUMULATIVE, want, want_flags, 0x00800000u))
                    << "op " << op << " mode " << m << std::hex << " a " << a << " b " << b;
            }
        }
    }
}

TEST_P(rounding, DoubleArithmetic)
{
    int m = GetParam();
    auto ops = double_operands();
    const vfp_op kinds[] = {VFP_OP_ADD, VFP_OP_SUB, VFP_OP_MUL, VFP_OP_DIV, VFP_OP_SQRT};
    for (vfp_op op : kinds) {
        for (size_t i = 0; i < ops.size(); i++) {
            for (size_t j = 0; j < ops.size(); j += (op == VFP_OP_SQRT ? ops.size() : 7)) {
                // The same pairing as for singles; 13 shares no factor with the 330 operands, so
                // the starting partner is different for each i.
                u64 a = ops[i], b = ops[(i * 13 + j) % ops.size()];
                u32 fpscr = modes[m];
                u64 got = vfp_double_op(op, a, b, &fpscr);
                fesetround(host_modes[m]);
                feclearexcept(FE_ALL_EXCEPT);
                double want = host_op<double>(op, bitsd(a), bitsd(b));
                u32 want_flags = host_flags();
                fesetround(FE_TONEAREST);
                ASSERT_TRUE(same_d(got, fpscr & FPSCR_CUMULATIVE, want, want_flags,
                                              0x0010000000000000ull))
                    << "op " << op << " mode " << m << std::hex << " a " << a << " b " << b;
            }
        }
    }
}

TEST_P(rounding, Conversions)
{
    int m = GetParam();
    for (u64 a : double_operands()) {
        u32 fpscr = modes[m];
        u32 got = vfp_double_to_single(a, &fpscr);
        fesetround(host_modes[m]);
        feclearexcept(FE_ALL_EXCEPT);
        volatile double x = bitsd(a);
        // Narrowing can round, overflow or underflow, so unlike the widening below it needs the
        // host's mode set.
        volatile float want = (float)x;
        u32 want_flags = host_flags();
        fesetround(FE_TONEAREST);
        ASSERT_TRUE(same_s(got, fpscr & FPSCR_CUMULATIVE, want, want_flags, 0x00800000u))
            << std::hex << a;
    }
    for (u32 a : single_operands()) {
        u32 fpscr = modes[m];
        // Each single fits a double exactly, denormals included, so the host's rounding mode does
        // not matter. The flag to expect is invalid operation, for a signalling NaN.
        u64 got = vfp_single_to_double(a, &fpscr);
        feclearexcept(FE_ALL_EXCEPT);
        volatile float x = bitsf(a);
        volatile double want = (double)x;
        ASSERT_TRUE(same_d(got, fpscr & FPSCR_CUMULATIVE, want, host_flags(), 0)) << std::hex << a;
    }
    std::mt19937 rng(7);
    // 16777217 is 2^24 + 1, the first positive integer a single cannot hold: it becomes 16777216
    // to nearest and 16777218 toward plus infinity, both inexact.
    std::vector<u32> ints = {0, 1, 0xffffffff, 0x80000000, 0x7fffffff, 0x01000001, 0xfefffffe, 16777217};
    // The random shift of 0 to 31 bits varies the length of the integers, so both exact and
    // rounded conversions to single occur.
    for (int i = 0; i < 200; i++)
        ints.push_back(rng() >> (rng() % 32));
    for (u32 v : ints) {
        for (int sgn = 0; sgn < 2; sgn++) {
            u32 fs = modes[m], fd = modes[m];
            u32 gs = vfp_int_to_single(v, sgn, &fs);
            u64 gd = vfp_int_to_double(v, sgn, &fd);
            fesetround(host_modes[m]);
            feclearexcept(FE_ALL_EXCEPT);
            // A 64-bit source holds either reading of the word: 0xffffffff is -1 when signed and
            // 4294967295 when not.
            volatile s64 src = sgn ? (s64)(s32)v : (s64)v;
            volatile float ws = (float)src;
            u32 wfs = host_flags();
            // Cleared again because the conversion to single may have left inexact set, while a
            // 32-bit integer converts to double exactly.
            feclearexcept(FE_ALL_EXCEPT);
            volatile double wd = (double)src;
            u32 wfd = host_flags();
            fesetround(FE_TONEAREST);
            ASSERT_TRUE(same_s(gs, fs & FPSCR_CUMULATIVE, ws, wfs, 0)) << v << " signed " << sgn;
            ASSERT_TRUE(same_d(gd, fd & FPSCR_CUMULATIVE, wd, wfd, 0)) << v << " signed " << sgn;
        }
    }
}

// To integers: the value rounded (toward zero, or by the mode), saturated
// with an invalid-operation flag out of range, 0 for NaN.
TEST_P(rounding, ToInteger)
{
    int m = GetParam();
    for (u64 a : double_operands()) {
        for (int sgn = 0; sgn < 2; sgn++) {
            for (int rz = 0; rz < 2; rz++) {
                u32 fpscr = modes[m];
                u32 got = vfp_double_to_int(a, sgn, rz, &fpscr);
                double x = bitsd(a);
                u32 want, flags = 0;
                if (std::isnan(x)) {
                    want = 0, flags = FPSCR_IOC;
                } else {
                    fesetround(rz ? FE_TOWARDZERO : host_modes[m]);
                    // nearbyint follows the current mode. The range check comes after rounding,
                    // which matters near a limit: unsigned -0.5 rounds toward zero to -0, in range
                    // and inexact, but toward minus infinity to -1, which saturates to 0 as
                    // invalid.
                    double r = std::nearbyint(x);
                    fesetround(FE_TONEAREST);
                    // Both limits are exact in double, so the comparisons do not round. They also
                    // catch the infinities.
                    double lo = sgn ? -2147483648.0 : 0.0, hi = sgn ? 2147483647.0 : 4294967295.0;
                    if (r < lo || r > hi) {
                        want = r < lo ? (sgn ? 0x80000000u : 0) : (sgn ? 0x7fffffffu : 0xffffffffu);
                        // Invalid replaces inexact: an out-of-range value with a fraction reports
                        // FPSCR_IOC alone.
                        flags = FPSCR_IOC;
                    } else {
                        // The range check above must come first, since converting an out-of-range
                        // double to an integer is undefined in C++.
                        want = sgn ? (u32)(s32)r : (u32)r;
                        flags = r != x ? FPSCR_IXC : 0;
                    }
                }
                ASSERT_EQ(got, want) << std::hex << a << " signed " << sgn << " rz " << rz << " mode " << m;
                ASSERT_EQ(fpscr & FPSCR_CUMULATIVE, flags) << std::hex << a << " signed " << sgn << " rz " << rz;
                // The same value through single precision, where exact.
                float f = (float)x;
                // The round trip proves that f holds the same value, so the same result and flags
                // are due. NaN needs its own test because it never equals itself.
                if ((double)f == x || std::isnan(x)) {
                    u32 fs = modes[m];
                    ASSERT_EQ(vfp_single_to_int(fbits(f), sgn, rz, &fs), want) << std::hex << a;
                    ASSERT_EQ(fs & FPSCR_CUMULATIVE, flags) << std::hex << a;
                }
            }
        }
    }
}

// Fused multiply-add against the host's fma: one rounding of a * b + c.
TEST_P(rounding, FusedMultiplyAdd)
{
    int m = GetParam();
    auto s = single_operands();
    auto d = double_operands();
    for (size_t i = 0; i < s.size(); i++) {
        for (size_t j = 0; j < s.size(); j += 11) {
            // The mixed index varies the addend with both factors: i = 1, j = 11 takes s[40].
            u32 a = s[i], b = s[j], c = s[(i * 7 + j * 3) % s.size()];
            u32 fpscr = modes[m];
            u32 got = vfp_single_fma(a, b, c, &fpscr);
            fesetround(host_modes[m]);
            feclearexcept(FE_ALL_EXCEPT);
            volatile float x = bitsf(a), y = bitsf(b), z = bitsf(c);
            volatile float want = std::fma((float)x, (float)y, (float)z);
            u32 want_flags = host_flags();
            fesetround(FE_TONEAREST);
            bool nan_in = std::isnan(bitsf(a)) || std::isnan(bitsf(b)) || std::isnan(bitsf(c));
            // IEEE 754 leaves open whether infinity times zero plus a quiet NaN is invalid, so
            // FPSCR_IOC is not compared when an operand is a NaN. The remaining flags and the NaN
            // result still are.
            u32 mask = nan_in ? FPSCR_CUMULATIVE & ~FPSCR_IOC : FPSCR_CUMULATIVE;
            ASSERT_TRUE(same_s(got, fpscr & mask, want, want_flags & mask, 0x00800000u))
                << "mode " << m << std::hex << " a " << a << " b " << b << " c " << c;
        }
    }
    for (size_t i = 0; i < d.size(); i++) {
        for (size_t j = 0; j < d.size(); j += 11) {
            u64 a = d[i], b = d[j], c = d[(i * 7 + j * 3) % d.size()];
            u32 fpscr = modes[m];
            u64 got = vfp_double_fma(a, b, c, &fpscr);
            fesetround(host_modes[m]);
            feclearexcept(FE_ALL_EXCEPT);
            volatile double x = bitsd(a), y = bitsd(b), z = bitsd(c);
            volatile double want = std::fma((double)x, (double)y, (double)z);
            u32 want_flags = host_flags();
            fesetround(FE_TONEAREST);
            bool nan_in = std::isnan(bitsd(a)) || std::isnan(bitsd(b)) || std::isnan(bitsd(c));
            u32 mask = nan_in ? FPSCR_CUMULATIVE & ~FPSCR_IOC : FPSCR_CUMULATIVE;
            ASSERT_TRUE(same_d(got, fpscr & mask, want, want_flags & mask, 0x0010000000000000ull))
                << "mode " << m << std::hex << " a " << a << " b " << b << " c " << c;
        }
    }
    // Products that cancel the addend almost exactly.
    u32 fpscr = modes[m];
    // The double nearest 1/3 times 3 is exactly 1 - 2^-54, so a fused operation returns -2^-54 in
    // each mode. Rounding the product first would, to nearest, give 1 and then 0.
    u64 third = dbits(1.0 / 3.0);
    u64 got = vfp_double_fma(third, dbits(3.0), dbits(-1.0), &fpscr);
    fesetround(host_modes[m]);
    volatile double t = 1.0 / 3.0;
    volatile double want = std::fma((double)t, 3.0, -1.0);
    fesetround(FE_TONEAREST);
    EXPECT_EQ(got, dbits(want));
}

INSTANTIATE_TEST_SUITE_P(Modes, rounding, ::testing::Values(0, 1, 2, 3));

TEST(VfpCompare, FlagsAndInvalid)
{
    auto ops = single_operands();
    for (size_t i = 0; i < ops.size(); i += 3) {
        for (size_t j = 0; j < ops.size(); j += 5) {
            u32 a = ops[i], b = ops[j];
            float x = bitsf(a), y = bitsf(b);
            bool unordered = std::isnan(x) || std::isnan(y);
            // Less sets N, equal Z and C, greater C, and unordered C and V. The float comparison
            // treats +0 and -0 as equal, and so must the unit.
            u32 nzcv = unordered ? FPSCR_C | FPSCR_V : x == y ? FPSCR_Z | FPSCR_C : x < y ? FPSCR_N : FPSCR_C;
            // A signalling NaN has an all-ones exponent, a nonzero fraction and the top fraction
            // bit clear: 0x7fa00000 is one, 0x7fc00000 is quiet.
            auto snan = [](u32 v) { return (v & 0x7f800000) == 0x7f800000 && (v & 0x7fffff) && !(v & 0x400000); };
            for (int e = 0; e < 2; e++) {
                u32 fpscr = 0;
                // The return value is ignored, because a comparison delivers its answer in the top
                // four bits of fpscr.
                vfp_single_op(e ? VFP_OP_CMPE : VFP_OP_CMP, a, b, &fpscr);
                EXPECT_EQ(fpscr & 0xf0000000u, nzcv) << std::hex << a << " " << b;
                // CMP is invalid for signalling NaNs alone, CMPE for quiet ones as well.
                bool ioc = snan(a) || snan(b) || (e && unordered);
                EXPECT_EQ((fpscr & FPSCR_IOC) != 0, ioc) << std::hex << a << " " << b << " e " << e;
            }
            u32 fpscr = 0;
            // Widening to double is exact and keeps the order, so the same condition flags are
            // expected for ordered pairs.
            vfp_double_op(VFP_OP_CMP, dbits(x), dbits(y), &fpscr);
            if (!unordered) {
                EXPECT_EQ(fpscr & 0xf0000000u, nzcv) << std::hex << a << " " << b;
            }
        }
    }
}

TEST(VfpModes, FlushToZeroAndDefaultNan)
{
    u32 fpscr = FPSCR_FZ;
    // A denormal operand counts as zero (input-denormal flag).
    EXPECT_EQ(vfp_single_op(VFP_OP_ADD, 0x00000001, 0x3f800000, &fpscr), 0x3f800000u);
    // After the flush the sum is 0 + 1, which is exact, so no other flag joins the input-denormal
    // one.
    EXPECT_EQ(fpscr & FPSCR_CUMULATIVE, FPSCR_IDC);
    // A tiny result is flushed to a signed zero (underflow, not inexact).
    fpscr = FPSCR_FZ;
    // The smallest negative normal times 0.5 is -2^-127, a denormal that could be held exactly;
    // with FZ it becomes -0 instead.
    EXPECT_EQ(vfp_single_op(VFP_OP_MUL, 0x80800000, 0x3f000000, &fpscr), 0x80000000u);
    EXPECT_EQ(fpscr & FPSCR_CUMULATIVE, FPSCR_UFC);
    fpscr = FPSCR_FZ;
    // The same for double: 2^-1022 / 2 falls below the smallest normal.
    EXPECT_EQ(vfp_double_op(VFP_OP_DIV, 0x0010000000000000ull, 0x4000000000000000ull, &fpscr), 0ull);
    EXPECT_EQ(fpscr & FPSCR_CUMULATIVE, FPSCR_UFC);
    // Default NaN: any NaN result is the positive quiet NaN.
    fpscr = FPSCR_DN;
    // The operand's sign and payload (0x123) are both dropped. It is a quiet NaN, so no flag is
    // raised.
    EXPECT_EQ(vfp_single_op(VFP_OP_ADD, 0xffc00123, 0x3f800000, &fpscr), 0x7fc00000u);
    EXPECT_EQ(fpscr & FPSCR_CUMULATIVE, 0u);
    fpscr = 0;
    EXPECT_EQ(vfp_single_op(VFP_OP_ADD, 0xffc00123, 0x3f800000, &fpscr), 0xffc00123u); // propagated
    fpscr = 0;
    // The signalling NaN wins although it is the second operand, and is returned quieted:
    // 0x7f800002 with bit 0x400000 set is 0x7fc00002.
    EXPECT_EQ(vfp_single_op(VFP_OP_MUL, 0x7fc00001, 0x7f800002, &fpscr), 0x7fc00002u); // signalling first
    EXPECT_EQ(fpscr & FPSCR_CUMULATIVE, FPSCR_IOC);
}

// Gives a vfp_state register access by number. Two singles share one 64-bit slot, the even one in
// the low half: s2 and s3 are the halves of d1, so writing either view changes the other.
struct regs : vfp_state {
    // The clear covers all the data, as this type adds no fields. A zero fpscr means round to
    // nearest, with flush-to-zero and default NaN off.
    regs() { memset(this, 0, sizeof(vfp_state)); }
    void s(unsigned n, float v)
    {
        u32 b = fbits(v);
        // Replaces one half and keeps the other: n = 3 writes the high 32 bits of fpregs[1] and
        // leaves s2 alone.
        fpregs[n >> 1] = (n & 1) ? (fpregs[n >> 1] & 0xffffffffull) | (u64)b << 32 : (fpregs[n >> 1] & ~0xffffffffull) | b;
    }
    float s(unsigned n) const { return bitsf((u32)(fpregs[n >> 1] >> (32 * (n & 1)))); }
    void d(unsigned n, double v) { fpregs[n] = dbits(v); }
    double d(unsigned n) const { return bitsd(fpregs[n]); }
};

TEST(VfpInstructions, DecodedAndRun)
{
    // One register file serves the whole test, so values and sticky flags carry over from step to
    // step. Check the overlap of s and d registers before reordering or inserting steps.
    regs r;
    r.s(1, 1.5f), r.s(2, 2.25f);
    EXPECT_EQ(vfp_emulate_insn(&r, 0xee300a81), 0u); // vadd.f32 s0, s1, s2
    EXPECT_EQ(r.s(0), 3.75f);
    EXPECT_EQ(r.s(1), 1.5f);

    // d17 lies in the upper bank: for doubles the extra register bit is the top bit of the number,
    // 1:0001.
    r.d(2, 1.0), r.d(17, 3.0);
    vfp_emulate_insn(&r, 0xee321b61); // vsub.f64 d1, d2, d17
    EXPECT_EQ(r.d(1), -2.0);

    // For singles the extra bit is the lowest one instead: field 1 with the bit set is s3, and
    // field 2 with it set is s5.
    r.s(4, 3.0f), r.s(5, -0.5f);
    vfp_emulate_insn(&r, 0xee621a22); // vmul.f32 s3, s4, s5
    EXPECT_EQ(r.s(3), -1.5f);

    r.d(1, 1.0), r.d(2, 3.0);
    EXPECT_EQ(vfp_emulate_insn(&r, 0xee810b02), FPSCR_IXC); // vdiv.f64 d0, d1, d2
    EXPECT_EQ(r.d(0), 1.0 / 3.0);
    EXPECT_TRUE(r.fpscr & FPSCR_IXC);

    r.s(7, -4.0f);
    // The return value holds just this instruction's exceptions: the inexact flag left in fpscr by
    // the division does not appear in it.
    EXPECT_EQ(vfp_emulate_insn(&r, 0xeeb13ae3), FPSCR_IOC); // vsqrt.f32 s6, s7
    EXPECT_TRUE(std::isnan(r.s(6)));

    r.d(4, 1.0), r.d(5, 2.0);
    vfp_emulate_insn(&r, 0xeeb44b45); // vcmp.f64 d4, d5
    EXPECT_EQ(r.fpscr & 0xf0000000u, FPSCR_N);
    r.s(1, 0.0f);
    vfp_emulate_insn(&r, 0xeef50ac0); // vcmpe.f32 s1, #0
    EXPECT_EQ(r.fpscr & 0xf0000000u, FPSCR_Z | FPSCR_C);

    r.s(9, 0.1f);
    vfp_emulate_insn(&r, 0xeeb73ae4); // vcvt.f64.f32 d3, s9
    EXPECT_EQ(r.d(3), (double)0.1f);
    r.d(6, 0.1);
    vfp_emulate_insn(&r, 0xeeb75bc6); // vcvt.f32.f64 s10, d6
    EXPECT_EQ(r.s(10), 0.1f);

    r.d(7, -2.75);
    vfp_emulate_insn(&r, 0xeefd5bc7); // vcvt.s32.f64 s11, d7 (toward zero)
    // A converted integer sits in the single register as raw bits, so it is read with fbits rather
    // than as a float value.
    EXPECT_EQ(fbits(r.s(11)), (u32)-2);
    r.s(13, 2.5f);
    // 2.5 becomes 3 only when rounding up; to nearest even and toward zero both give 2, so the
    // result shows that the mode was used.
    r.fpscr = FPSCR_ROUND_PLUSINF;
    vfp_emulate_insn(&r, 0xeebc6a66); // vcvtr.u32.f32 s12, s13 (by the mode)
    EXPECT_EQ(fbits(r.s(12)), 3u);
    // Back to nearest for the steps below; this also clears the accumulated flags.
    r.fpscr = 0;

    // The integer goes in as a bit pattern, 0xfffffff9. Storing -7.0f would convert a different
    // word.
    r.s(14, bitsf((u32)-7));
    vfp_emulate_insn(&r, 0xeeb88bc7); // vcvt.f64.s32 d8, s14
    EXPECT_EQ(r.d(8), -7.0);

    // Reloaded because earlier steps wrote d0 and d1, which overlap s0 to s3. The destination is
    // also the addend: 1 + 2 * 3 = 7.
    r.s(0, 1.0f), r.s(1, 2.0f), r.s(2, 3.0f);
    vfp_emulate_insn(&r, 0xee000a81); // vmla.f32 s0, s1, s2
    EXPECT_EQ(r.s(0), 7.0f);
    r.d(1, 2.0), r.d(2, 3.0);
    vfp_emulate_insn(&r, 0xee210b42); // vnmul.f64 d0, d1, d2
    EXPECT_EQ(r.d(0), -6.0);
    r.s(1, -5.0f);
    vfp_emulate_insn(&r, 0xeeb00ae0); // vabs.f32 s0, s1
    EXPECT_EQ(r.s(0), 5.0f);
    r.d(1, 5.0);
    vfp_emulate_insn(&r, 0xeeb10b41); // vneg.f64 d0, d1
    EXPECT_EQ(r.d(0), -5.0);

    // Not data processing the support code emulates.
    EXPECT_EQ(vfp_emulate_insn(&r, 0xeeb70a00), VFP_EMU_UNHANDLED); // vmov.f32 s0, #1.0
    // s0 is both addend and destination, so the next three results chain: 1 + 6 = 7, then 7 - 6 =
    // 1, then 6 - 1 = 5. Each depends on the one before.
    r.s(0, 1.0f), r.s(1, 2.0f), r.s(2, 3.0f);
    vfp_emulate_insn(&r, 0xeea00a81); // vfma.f32 s0, s1, s2
    EXPECT_EQ(r.s(0), 7.0f);
    vfp_emulate_insn(&r, 0xeea00ac1); // vfms.f32 s0, s1, s2
    EXPECT_EQ(r.s(0), 1.0f);
    vfp_emulate_insn(&r, 0xee900a81); // vfnms.f32 s0, s1, s2
    EXPECT_EQ(r.s(0), 5.0f);
    r.d(0, 1.0), r.d(1, 2.0), r.d(2, 3.0);
    // Both the product and the addend are negated: -(2 * 3) - 1 = -7.
    vfp_emulate_insn(&r, 0xee910b42); // vfnma.f64 d0, d1, d2
    EXPECT_EQ(r.d(0), -7.0);
    EXPECT_EQ(vfp_emulate_insn(&r, 0xee010a10), VFP_EMU_UNHANDLED); // vmov s2, r0
    // The name lookup takes the encoded instruction word itself, and the expected names carry no
    // precision suffix.
    EXPECT_STREQ(vfp_insn_name(0xee810b02), "fdiv");
    EXPECT_STREQ(vfp_insn_name(0xeeb73ae4), "fcvt");
}

} // namespace
