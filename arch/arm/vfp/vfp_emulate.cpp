// The VFP support code's arithmetic: the operations the unit bounces to
// software (denormal operands, enabled traps), in single and double
// precision, rounded by the FPSCR mode with its flush-to-zero and
// default-NaN settings, raising the FPSCR's cumulative exception bits.
// Integer arithmetic only: it runs in the kernel, which keeps its hands off
// the VFP registers, and on the host for the tests.
#include <asm/vfp.h>

// Operands arrive as raw bit patterns and are unpacked into sign, exponent and integer
// significand. Each operation settles its NaN, infinity and zero cases first, computes with spare
// low bits plus a sticky bit, and leaves rounding and encoding to round_pack; to_int does its own
// rounding because it yields an integer. The FPSCR word is passed by pointer as input (rounding
// mode, flush, default NaN) and output (exception bits, compare flags). vfp_emulate_insn decodes
// an instruction, runs it on a copy of the FPSCR with the cumulative bits cleared, then merges the
// copy back. The other extern "C" calls take plain values.
int (*vfp_report)(const char *fmt, ...);

namespace {

// A null hook drops the message, so the arithmetic works without a reporter. The do/while keeps
// the macro a single statement under an unbraced if.
#define REPORT(...)                                                                                                    \
    do {                                                                                                               \
        if (vfp_report)                                                                                                \
            vfp_report(__VA_ARGS__);                                                                                   \
    } while (0)

// The builtin is undefined for 0, so 0 is answered here as 64. msb128 relies on that and gives -1
// for zero.
int clz64(u64 v) { return v ? __builtin_clzll(v) : 64; }

// 128-bit unsigned arithmetic for the square root.
struct u128 {
    u64 hi, lo;
};
bool ge(u128 a, u128 b) { return a.hi != b.hi ? a.hi > b.hi : a.lo >= b.lo; }
u128 add128(u128 a, u128 b)
{
    u128 r{a.hi + b.hi, a.lo + b.lo};
    // An unsigned sum that wrapped is smaller than either addend; that comparison is the carry.
    r.hi += r.lo < a.lo;
    return r;
}
// Wraps modulo 2^128 if b exceeds a, so callers establish the order with ge first.
u128 sub(u128 a, u128 b)
{
    u128 r{a.hi - b.hi, a.lo - b.lo};
    r.hi -= a.lo < b.lo;
    return r;
}
u128 shr(u128 a, int n)
{
    // Without this exit the last line would shift by 64 - 0 = 64, which is undefined for a u64.
    if (n == 0)
        return a;
    if (n >= 64)
        return {0, a.hi >> (n - 64)};
    return {a.hi >> n, a.lo >> n | a.hi << (64 - n)};
}
u128 shl(u128 a, int n)
{
    if (n == 0)
        return a;
    if (n >= 64)
        return {a.lo << (n - 64), 0};
    return {a.hi << n | a.lo >> (64 - n), a.lo << n};
}
int msb128(u128 a) { return a.hi ? 127 - clz64(a.hi) : 63 - clz64(a.lo); }
// Shifts right, or-ing the bits shifted out into bit 0.
u128 shr_jam(u128 a, int n)
{
    if (n <= 0)
        return a;
    // The whole value falls below bit 0, and shr takes no count this large.
    if (n >= 128)
        return {0, (a.hi | a.lo) != 0};
    u128 r = shr(a, n);
    u128 back = shl(r, n);
    r.lo |= back.hi != a.hi || back.lo != a.lo;
    return r;
}
u128 mul64(u64 a, u64 b)
{
    u64 a0 = (u32)a, a1 = a >> 32, b0 = (u32)b, b1 = b >> 32;
    u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    // Sums three 32-bit quantities, so it cannot overflow 64 bits; its upper half is the carry
    // into the high word.
    u64 mid = (p00 >> 32) + (u32)p01 + (u32)p10;
    return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (u32)p00};
}

// The order matters: the two NaN classes come last, so c >= QNAN tests for any NaN. ZERO is 0, the
// value a cleared unpacked starts with.
enum cls { ZERO, FIN, INF, QNAN, SNAN };

// A value as sign, exponent and integer significand: sig * 2^e.
struct unpacked {
    cls c;
    bool sign;
    int e;
    u64 sig;
};

// One body of arithmetic for both precisions. U must hold exactly 1 + EBITS + FBITS bits, since
// SIGN is its top bit. For single precision BIAS is 127 and EMIN is -126.
template <int EBITS, int FBITS, typename U> struct fmt {
    static constexpr int BIAS = (1 << (EBITS - 1)) - 1;
    static constexpr int EMIN = 1 - BIAS;
    static constexpr u32 EMAX_FIELD = (1u << EBITS) - 1;
    static constexpr U FRAC_MASK = ((U)1 << FBITS) - 1;
    static constexpr U SIGN = (U)1 << (EBITS + FBITS);
    static constexpr U QUIET = (U)1 << (FBITS - 1);
    static constexpr U INF_BITS = (U)EMAX_FIELD << FBITS;
    static constexpr U DEFAULT_NAN = INF_BITS | QUIET;
    // Subtracting 1 from infinity borrows from the exponent field and fills the fraction:
    // 0x7f800000 - 1 is 0x7f7fffff.
    static constexpr U MAX_FINITE = INF_BITS - 1;

    static unpacked unpack(U bits, u32 *fpscr)
    {
        unpacked u{};
        u.sign = (bits & SIGN) != 0;
        u32 ef = (u32)(bits >> FBITS) & EMAX_FIELD;
        U frac = bits & FRAC_MASK;
        if (ef == EMAX_FIELD) {
            u.c = !frac ? INF : (frac & QUIET) ? QNAN : SNAN;
        } else if (ef == 0) {
            if (!frac) {
                // With flush-to-zero the denormal is classed as ZERO but keeps its sign, so every
                // later zero case, such as infinity times zero, applies to it too.
                u.c = ZERO;
            } else if (*fpscr & FPSCR_FZ) {
                *fpscr |= FPSCR_IDC;
                u.c = ZERO;
            } else {
                // Denormals have no hidden bit and share the scale of exponent field 1; in single
                // precision both use e = 1 - 127 - 23 = -149.
                u.c = FIN, u.e = EMIN - FBITS, u.sig = frac;
            }
        } else {
            // Example: 1.0f is 0x3f800000, so ef = 127, e = -23 and sig = 2^23.
            u.c = FIN, u.e = (int)ef - BIAS - FBITS, u.sig = frac | ((U)1 << FBITS);
        }
        return u;
    }

    static U zero(bool sign) { return sign ? SIGN : 0; }
    static U inf(bool sign) { return zero(sign) | INF_BITS; }

    // The NaN result of an operation with NaN operands a (and b).
    static U nan_result(U a, const unpacked &ua, U b, const unpacked *ub, u32 *fpscr)
    {
        U r;
        if (ua.c == SNAN)
            r = a;
        else if (ub && ub->c == SNAN)
            r = b;
        else if (ua.c == QNAN)
            r = a;
        else
            r = b;
        if (ua.c == SNAN || (ub && ub->c == SNAN))
            *fpscr |= FPSCR_IOC;
        // Setting the quiet bit turns a signalling operand into its quiet form while keeping sign
        // and payload.
        return (*fpscr & FPSCR_DN) ? DEFAULT_NAN : r | QUIET;
    }

    static U invalid(u32 *fpscr)
    {
        *fpscr |= FPSCR_IOC;
        return DEFAULT_NAN;
    }

    // Rounds sig * 2^e to this format by the FPSCR.
    static U round_pack(bool sign, int e, u64 sig, u32 *fpscr)
    {
        if (!sig)
            return zero(sign);
        int msb = 63 - clz64(sig);
        int E = e + msb;
        bool tiny = E < EMIN;
        // A normal result keeps FBITS + 1 bits counted from its leading one. A tiny one is cut at
        // the fixed weight 2^(EMIN - FBITS), the denormal spacing, so it keeps fewer.
        int shift = tiny ? (EMIN - FBITS) - e : msb - FBITS;
        u64 q;
        bool rbit = false, sticky = false;
        if (shift <= 0) {
            q = sig << -shift;
        } else if (shift >= 64) {
            q = 0;
            // At a shift of exactly 64 the top bit of sig is the rounding bit. Beyond that all of
            // sig lies below half a unit, so it is purely sticky.
            rbit = shift == 64 && (sig >> 63);
            sticky = shift == 64 ? (sig << 1) != 0 : true;
        } else {
            q = sig >> shift;
            rbit = (sig >> (shift - 1)) & 1;
            // With a shift of 1 nothing lies below the rounding bit, and the test would shift by
            // 64, which is undefined.
            sticky = shift > 1 && (sig << (65 - shift)) != 0;
        }
        bool inexact = rbit || sticky;
        // Decided on the exponent before rounding, so a value that would have rounded up to the
        // smallest normal is flushed as well. The flush raises underflow but not inexact.
        if (tiny && (*fpscr & FPSCR_FZ)) {
            *fpscr |= FPSCR_UFC;
            return zero(sign);
        }
        u32 mode = *fpscr & FPSCR_RMODE_MASK;
        bool inc;
        switch (mode) {
        // Ties go to even. The integer 16777217 as a single has shift 1, q = 8388608 and rbit set
        // with no sticky; q is even, so the result is 16777216 and inexact.
        case FPSCR_ROUND_NEAREST: inc = rbit && (sticky || (q & 1)); break;
        case FPSCR_ROUND_PLUSINF: inc = inexact && !sign; break;
        case FPSCR_ROUND_MINUSINF: inc = inexact && sign; break;
        default: inc = false; break;
        }
        q += inc;
        U bits;
        if (tiny) {
            // A denormal result that is exact raises no underflow.
            if (inexact)
                *fpscr |= FPSCR_UFC;
            bits = (U)q; // a carry into the exponent field gives the smallest normal
        } else {
            // Rounding can carry out of the top: 0xffffff + 1 = 0x1000000 in single precision.
            // Halving loses nothing since the low bit is then zero.
            if (q >> (FBITS + 1)) {
                q >>= 1;
                E++;
            }
            // Tested after the carry above, which can itself push the exponent past the maximum.
            // Modes that round toward zero for this sign stop at the largest finite value.
            if (E > BIAS) {
                *fpscr |= FPSCR_OFC | FPSCR_IXC;
                bool to_inf = mode == FPSCR_ROUND_NEAREST || (mode == FPSCR_ROUND_PLUSINF && !sign) ||
                              (mode == FPSCR_ROUND_MINUSINF && sign);
                return to_inf ? inf(sign) : zero(sign) | MAX_FINITE;
            }
            bits = (U)(E + BIAS) << FBITS | ((U)q & FRAC_MASK);
        }
        if (inexact)
            *fpscr |= FPSCR_IXC;
        return zero(sign) | bits;
    }

    // Moves the leading bit of a finite significand to bit FBITS.
    static void normalize(unpacked &u)
    {
        int msb = 63 - clz64(u.sig);
        u.sig <<= FBITS - msb;
        u.e -= FBITS - msb;
    }

    static U add(U a, U b, bool negate_b, u32 *fpscr)
    {
        unpacked ua = unpack(a, fpscr), ub = unpack(b, fpscr);
        if (ua.c >= QNAN || ub.c >= QNAN)
            return nan_result(a, ua, b, &ub, fpscr);
        // Flipped after the NaN test, so a subtraction passes a NaN operand on with its own sign.
        ub.sign ^= negate_b;
        if (ua.c == INF || ub.c == INF) {
            if (ua.c == INF && ub.c == INF && ua.sign != ub.sign)
                return invalid(fpscr);
            return inf(ua.c == INF ? ua.sign : ub.sign);
        }
        // Zeros of opposite sign, and exact cancellation below, give +0 except when rounding
        // toward minus infinity, which gives -0.
        bool rm = (*fpscr & FPSCR_RMODE_MASK) == FPSCR_ROUND_MINUSINF;
        if (ua.c == ZERO && ub.c == ZERO)
            return zero(ua.sign == ub.sign ? ua.sign : rm);
        if (ua.c == ZERO)
            return round_pack(ub.sign, ub.e, ub.sig, fpscr);
        if (ub.c == ZERO)
            return round_pack(ua.sign, ua.e, ua.sig, fpscr);
        // Nine spare low bits hold the digits lost in alignment. A double significand is below
        // 2^53, so each term stays below 2^62 and their sum fits in 64 bits.
        u64 sa = ua.sig << 9, sb = ub.sig << 9;
        int ea = ua.e - 9, eb = ub.e - 9;
        bool signa = ua.sign, signb = ub.sign;
        // Puts the larger exponent first, so alignment shifts just the smaller term right and d is
        // never negative.
        if (ea < eb) {
            u64 t = sa;
            sa = sb, sb = t;
            int te = ea;
            ea = eb, eb = te;
            bool ts = signa;
            signa = signb, signb = ts;
        }
        // Bits shifted out of sb are folded into its bit 0, so a far smaller operand still marks
        // the result inexact. The case d = 0 must skip the shift by 64 - d.
        int d = ea - eb;
        if (d >= 64)
            sb = sb != 0;
        else if (d > 0)
            sb = (sb >> d) | ((sb << (64 - d)) != 0);
        if (signa == signb)
            return round_pack(signa, ea, sa + sb, fpscr);
        if (sa == sb)
            return zero(rm);
        // sb can be the larger one only when the exponents are equal; otherwise sa has its leading
        // bit in the top place and sb was shifted below it.
        return sa > sb ? round_pack(signa, ea, sa - sb, fpscr) : round_pack(signb, ea, sb - sa, fpscr);
    }

    static U mul(U a, U b, u32 *fpscr)
    {
        unpacked ua = unpack(a, fpscr), ub = unpack(b, fpscr);
        if (ua.c >= QNAN || ub.c >= QNAN)
            return nan_result(a, ua, b, &ub, fpscr);
        bool sign = ua.sign != ub.sign;
        if (ua.c == INF || ub.c == INF) {
            if (ua.c == ZERO || ub.c == ZERO)
                return invalid(fpscr);
            return inf(sign);
        }
        if (ua.c == ZERO || ub.c == ZERO)
            return zero(sign);
        u128 p = mul64(ua.sig, ub.sig);
        int e = ua.e + ub.e;
        u64 s = p.lo;
        // Double products reach 106 bits. The top 64 are kept and the rest folded into bit 0; e
        // grows by the m bits dropped.
        if (p.hi) {
            int m = 64 - clz64(p.hi);
            s = (p.hi << (64 - m)) | (p.lo >> m) | ((p.lo << (64 - m)) != 0);
            e += m;
        }
        return round_pack(sign, e, s, fpscr);
    }

    static U div(U a, U b, u32 *fpscr)
    {
        unpacked ua = unpack(a, fpscr), ub = unpack(b, fpscr);
        if (ua.c >= QNAN || ub.c >= QNAN)
            return nan_result(a, ua, b, &ub, fpscr);
        bool sign = ua.sign != ub.sign;
        // Infinity is handled before the zero divisor, so infinity / 0 is an infinity without the
        // divide-by-zero flag.
        if (ua.c == INF)
            return ub.c == INF ? invalid(fpscr) : inf(sign);
        if (ub.c == INF)
            return zero(sign);
        if (ub.c == ZERO) {
            if (ua.c == ZERO)
                return invalid(fpscr);
            *fpscr |= FPSCR_DZC;
            return inf(sign);
        }
        if (ua.c == ZERO)
            return zero(sign);
        // With both leading bits aligned the ratio lies between 1/2 and 2, so the quotient below
        // has 62 or 63 significant bits, ample for rounding, whatever the operands were.
        normalize(ua);
        normalize(ub);
        u64 q = ua.sig / ub.sig, r = ua.sig % ub.sig;
        // Long division, one bit per step. r stays below ub.sig, so doubling it cannot overflow.
        // The quotient ends scaled by 2^62, which the exponent takes back, and a leftover
        // remainder becomes the sticky bit.
        for (int i = 0; i < 62; i++) {
            r <<= 1;
            q <<= 1;
            if (r >= ub.sig) {
                r -= ub.sig;
                q |= 1;
            }
        }
        return round_pack(sign, ua.e - ub.e - 62, q | (r != 0), fpscr);
    }

    static U sqrt(U a, u32 *fpscr, const char *name)
    {
        unpacked ua = unpack(a, fpscr);
        if (ua.c >= QNAN)
            return nan_result(a, ua, a, nullptr, fpscr);
        // Comes before the sign test, so the root of -0 is -0 and not an invalid operation.
        if (ua.c == ZERO)
            return zero(ua.sign);
        if (ua.sign)
            return invalid(fpscr);
        if (ua.c == INF)
            return inf(false);
        normalize(ua);
        // The exponent must be even to be halved. The test and decrement hold for negative values
        // too: -23 becomes -24 with sig doubled.
        if (ua.e & 1) {
            ua.sig <<= 1;
            ua.e--;
        }
        if (ua.sig >> (FBITS + 2)) {
            REPORT("VFP: estimate_sqrt: invalid significand\n");
            (void)name;
            return DEFAULT_NAN;
        }
        // Scaling by the even power 2^(2K) keeps the root's exponent whole. For double precision K
        // is 35, so n is below 2^124 and the root has 62 bits, well past the 53 needed.
        constexpr int K = (124 - (FBITS + 2)) / 2;
        u128 n = shl(u128{0, ua.sig}, 2 * K);
        // Starts at a power of four and moves down by fours, as the digit method requires. n is
        // nonzero here, so the search ends.
        u128 res{0, 0}, bit = shl(u128{0, 1}, 126);
        while (!ge(n, bit))
            bit = shr(bit, 2);
        // Finds one root bit per pass, leaving the floor of the root in res and the remainder in
        // n. For n = 10: bit 4 leaves n = 6, res = 4; bit 1 tests 5 and leaves n = 1, res = 3. The
        // remainder 1 makes the root inexact.
        while (bit.hi || bit.lo) {
            u128 t = add128(res, bit);
            if (ge(n, t)) {
                n = sub(n, t);
                res = add128(shr(res, 1), bit);
            } else {
                res = shr(res, 1);
            }
            bit = shr(bit, 2);
        }
        return round_pack(false, ua.e / 2 - K, res.lo | ((n.hi | n.lo) != 0), fpscr);
    }

    // a * b + c with one rounding.
    static U fma(U a, U b, U c, u32 *fpscr)
    {
        unpacked ua = unpack(a, fpscr), ub = unpack(b, fpscr), uc = unpack(c, fpscr);
        // When this holds neither factor is a NaN, so a NaN found below can only be the addend.
        bool inf_times_zero = (ua.c == INF && ub.c == ZERO) || (ua.c == ZERO && ub.c == INF);
        if (ua.c >= QNAN || ub.c >= QNAN || uc.c >= QNAN) {
            // Signalling NaNs first (the addend's, then the factors'), then
            // quiet ones in the same order; a quiet addend with 0 * inf is
            // still an invalid operation.
            const U vals[3] = {c, a, b};
            const unpacked *us[3] = {&uc, &ua, &ub};
            const cls order[2] = {SNAN, QNAN};
            for (cls want : order)
                for (int i = 0; i < 3; i++)
                    if (us[i]->c == want) {
                        if (want == SNAN || inf_times_zero)
                            *fpscr |= FPSCR_IOC;
                        if (want == QNAN && inf_times_zero)
                            return DEFAULT_NAN;
                        return (*fpscr & FPSCR_DN) ? DEFAULT_NAN : vals[i] | QUIET;
                    }
        }
        bool ps = ua.sign != ub.sign;
        if (inf_times_zero)
            return invalid(fpscr);
        if (ua.c == INF || ub.c == INF) {
            if (uc.c == INF && uc.sign != ps)
                return invalid(fpscr);
            return inf(ps);
        }
        if (uc.c == INF)
            return inf(uc.sign);
        bool rm = (*fpscr & FPSCR_RMODE_MASK) == FPSCR_ROUND_MINUSINF;
        if (ua.c == ZERO || ub.c == ZERO) {
            if (uc.c == ZERO)
                return zero(ps == uc.sign ? ps : rm);
            return round_pack(uc.sign, uc.e, uc.sig, fpscr);
        }
        // Both terms with their leading bit at bit 125, then aligned.
        u128 p = mul64(ua.sig, ub.sig);
        int ep = ua.e + ub.e;
        // Bit 125 leaves room for the carry of a sum (below 2^127), and moving left loses no
        // product bits.
        int sp = 125 - msb128(p);
        p = shl(p, sp);
        ep -= sp;
        if (uc.c == ZERO) {
            // Brings the leading bit from 125 down to 63, so the low word holds the whole value
            // plus sticky.
            u128 r = shr_jam(p, 62);
            return round_pack(ps, ep + 62, r.lo, fpscr);
        }
        u128 q{0, uc.sig};
        int eq = uc.e, sq = 125 - msb128(q);
        q = shl(q, sq);
        eq -= sq;
        bool sign_p = ps, sign_q = uc.sign;
        // Both leading bits sit at 125, so the larger exponent marks the larger magnitude, or a
        // possible tie when equal; the smaller term is the one that loses bits.
        if (ep < eq) {
            u128 t = p;
            p = q, q = t;
            int te = ep;
            ep = eq, eq = te;
            bool ts = sign_p;
            sign_p = sign_q, sign_q = ts;
        }
        q = shr_jam(q, ep - eq);
        u128 r;
        bool sign = sign_p;
        if (sign_p == sign_q) {
            r = add128(p, q);
        } else if (ge(p, q)) {
            r = sub(p, q);
        } else {
            r = sub(q, p);
            sign = sign_q;
        }
        if (!r.hi && !r.lo)
            return zero(rm);
        // After cancellation the leading bit may already be at 62 or lower; then r fits the low
        // word and is passed on exactly.
        int m = msb128(r);
        int shift = m > 62 ? m - 62 : 0;
        r = shr_jam(r, shift);
        return round_pack(sign, ep + shift, r.lo, fpscr);
    }

    // NZCV of a compare into the FPSCR.
    static void compare(U a, U b, bool signal_all, u32 *fpscr)
    {
        unpacked ua = unpack(a, fpscr), ub = unpack(b, fpscr);
        u32 nzcv;
        if (ua.c >= QNAN || ub.c >= QNAN) {
            if (signal_all || ua.c == SNAN || ub.c == SNAN)
                *fpscr |= FPSCR_IOC;
            // C and V together mean unordered. A quiet NaN raises invalid only for the signalling
            // form of the compare.
            nzcv = FPSCR_C | FPSCR_V;
        } else {
            // Flushed denormals compare as zeros.
            U ma = ua.c == ZERO ? 0 : a & ~SIGN, mb = ub.c == ZERO ? 0 : b & ~SIGN;
            int cmp;
            // +0 and -0 have different bits but compare equal, so this precedes the sign test.
            if (!ma && !mb)
                cmp = 0;
            else if (ua.sign != ub.sign)
                cmp = ua.sign ? -1 : 1;
            else
                cmp = ma == mb ? 0 : ((ma < mb) != ua.sign ? -1 : 1);
            nzcv = cmp == 0 ? FPSCR_Z | FPSCR_C : cmp < 0 ? FPSCR_N : FPSCR_C;
        }
        *fpscr = (*fpscr & ~(FPSCR_N | FPSCR_Z | FPSCR_C | FPSCR_V)) | nzcv;
    }

    static U from_int(u32 v, bool is_signed, u32 *fpscr)
    {
        bool sign = is_signed && (s32)v < 0;
        // Widened to 64 bits before negating, so 0x80000000 gives 2147483648 instead of
        // overflowing.
        u64 mag = sign ? (u64)(-(s64)(s32)v) : v;
        return round_pack(sign, 0, mag, fpscr);
    }

    static u32 to_int(U a, bool is_signed, bool round_zero, u32 *fpscr)
    {
        unpacked ua = unpack(a, fpscr);
        u32 sat = is_signed ? (ua.sign ? 0x80000000u : 0x7fffffffu) : (ua.sign ? 0 : 0xffffffffu);
        if (ua.c >= QNAN) {
            *fpscr |= FPSCR_IOC;
            // A NaN converts to 0, whatever its sign, rather than to a limit.
            return 0;
        }
        if (ua.c == INF) {
            *fpscr |= FPSCR_IOC;
            return sat;
        }
        if (ua.c == ZERO)
            return 0;
        u64 q;
        bool rbit = false, sticky = false;
        if (ua.e >= 0) {
            if (ua.e > 32) {
                *fpscr |= FPSCR_IOC;
                return sat;
            }
            q = ua.sig << ua.e;
        } else if (-ua.e >= 64) {
            // The value is below 2^53 / 2^64, far under one half, so it counts as sticky alone.
            q = 0, sticky = true;
        } else {
            int s = -ua.e;
            q = ua.sig >> s;
            rbit = (ua.sig >> (s - 1)) & 1;
            sticky = s > 1 && (ua.sig << (65 - s)) != 0;
        }
        bool inexact = rbit || sticky;
        u32 mode = round_zero ? FPSCR_ROUND_TOZERO : (*fpscr & FPSCR_RMODE_MASK);
        switch (mode) {
        case FPSCR_ROUND_NEAREST: q += rbit && (sticky || (q & 1)); break;
        case FPSCR_ROUND_PLUSINF: q += inexact && !ua.sign; break;
        case FPSCR_ROUND_MINUSINF: q += inexact && ua.sign; break;
        default: break;
        }
        // The test follows rounding: 2147483647.5 as a double rounds to 2147483648 in nearest
        // mode, is out of signed range, and gives 0x7fffffff with invalid but without inexact. For
        // unsigned, -0.25 rounds to 0 and is accepted.
        bool in_range = is_signed ? (ua.sign ? q <= 0x80000000ull : q <= 0x7fffffffull)
                                  : (ua.sign ? q == 0 : q <= 0xffffffffull);
        if (!in_range) {
            *fpscr |= FPSCR_IOC;
            return sat;
        }
        if (inexact)
            *fpscr |= FPSCR_IXC;
        return ua.sign ? (u32)(-(s64)q) : (u32)q;
    }
};

using sgl = fmt<8, 23, u32>;
using dbl = fmt<11, 52, u64>;

// Compares return 0 because their answer goes into the FPSCR flags; the square root ignores b.
template <typename F, typename U> U do_op(vfp_op op, U a, U b, u32 *fpscr)
{
    switch (op) {
    case VFP_OP_ADD: return F::add(a, b, false, fpscr);
    case VFP_OP_SUB: return F::add(a, b, true, fpscr);
    case VFP_OP_MUL: return F::mul(a, b, fpscr);
    case VFP_OP_DIV: return F::div(a, b, fpscr);
    case VFP_OP_SQRT: return F::sqrt(a, fpscr, sizeof(U) == 4 ? "fsqrts" : "fsqrtd");
    case VFP_OP_CMP: F::compare(a, b, false, fpscr); return 0;
    case VFP_OP_CMPE: F::compare(a, b, true, fpscr); return 0;
    }
    return 0;
}

// Register access: s2k and s2k+1 are the low and high halves of dk.
u32 get_s(const vfp_state *st, unsigned n) { return (u32)(st->fpregs[n >> 1] >> (32 * (n & 1))); }
void set_s(vfp_state *st, unsigned n, u32 v)
{
    u64 &d = st->fpregs[n >> 1];
    // Replaces one half of the double register, so the neighbouring single keeps its value.
    d = (n & 1) ? (d & 0xffffffffull) | (u64)v << 32 : (d & ~0xffffffffull) | v;
}

// A data-processing instruction's operation: opc1 (bits 23, 21, 20), the
// op bit 6, and for opc1 7 the opc2 field (bits 19..16) with bit 7.
enum insn_kind {
    K_MLA, K_MLS, K_NMLS, K_NMLA, K_MUL, K_NMUL, K_ADD, K_SUB, K_DIV,
    K_CPY, K_ABS, K_NEG, K_SQRT, K_CMP, K_CMPE, K_CMPZ, K_CMPEZ, K_CVT, K_UITO, K_SITO,
    K_TOUI, K_TOUIZ, K_TOSI, K_TOSIZ, K_FMA, K_FMS, K_FNMA, K_FNMS, K_NONE
};

insn_kind decode(u32 instr)
{
    // Requires bits 27..24 to be 1110, bits 11..9 to be 101 and bit 4 to be 0. Bit 8, the
    // precision, is left out of the test so both precisions match.
    if ((instr & 0x0f000e10) != 0x0e000a00)
        return K_NONE;
    // Bits 21 and 20 become the low two bits and bit 23 moves to bit 2, so the switch sees 0 to 7.
    unsigned opc1 = ((instr >> 20) & 3) | ((instr >> 21) & 4);
    bool op = instr >> 6 & 1, n = instr >> 7 & 1;
    switch (opc1) {
    case 0: return op ? K_MLS : K_MLA;
    case 1: return op ? K_NMLA : K_NMLS;
    case 2: return op ? K_NMUL : K_MUL;
    case 3: return op ? K_SUB : K_ADD;
    case 4: return op ? K_NONE : K_DIV;
    case 5: return op ? K_FNMA : K_FNMS;
    case 6: return op ? K_FMS : K_FMA;
    case 7: break;
    default: return K_NONE;
    }
    if (!op)
        return K_NONE;
    switch (instr >> 16 & 15) {
    case 0: return n ? K_ABS : K_CPY;
    case 1: return n ? K_SQRT : K_NEG;
    case 4: return n ? K_CMPE : K_CMP;
    case 5: return n ? K_CMPEZ : K_CMPZ;
    case 7: return n ? K_CVT : K_NONE;
    case 8: return n ? K_SITO : K_UITO;
    case 12: return n ? K_TOUIZ : K_TOUI;
    case 13: return n ? K_TOSIZ : K_TOSI;
    default: return K_NONE;
    }
}

const char *const kind_names[] = {"fmac", "fnmac", "fmsc", "fnmsc", "fmul", "fnmul", "fadd", "fsub", "fdiv",
                                  "fcpy", "fabs", "fneg", "fsqrt", "fcmp", "fcmpe", "fcmpz", "fcmpez", "fcvt",
                                  "fuito", "fsito", "ftoui", "ftouiz", "ftosi", "ftosiz", "vfma", "vfms", "vfnma",
                                  "vfnms", "unknown"};

// Flips the sign bit alone, on a NaN as well, and raises no flags.
template <typename F, typename U> U neg(U v) { return v ^ F::SIGN; }

// One instruction of one precision: the destination written through
// get/set of that precision's registers.
template <typename F, typename U, typename G, typename S>
void run(insn_kind k, unsigned d, unsigned n, unsigned m, G get, S set, vfp_state *st, u32 *f)
{
    // All three registers are read before any write, so the destination may also be a source.
    U vd = get(st, d), vn = get(st, n), vm = get(st, m);
    switch (k) {
    // These four forms round the product and then the sum, both steps raising bits in f. The K_FMA
    // group below goes through fma and rounds once.
    case K_MLA: set(st, d, F::add(vd, F::mul(vn, vm, f), false, f)); break;
    case K_MLS: set(st, d, F::add(vd, neg<F, U>(F::mul(vn, vm, f)), false, f)); break;
    case K_NMLS: set(st, d, F::add(neg<F, U>(vd), F::mul(vn, vm, f), false, f)); break;
    case K_NMLA: set(st, d, F::add(neg<F, U>(vd), neg<F, U>(F::mul(vn, vm, f)), false, f)); break;
    case K_MUL: set(st, d, F::mul(vn, vm, f)); break;
    case K_NMUL: set(st, d, neg<F, U>(F::mul(vn, vm, f))); break;
    case K_ADD: set(st, d, F::add(vn, vm, false, f)); break;
    case K_SUB: set(st, d, F::add(vn, vm, true, f)); break;
    case K_DIV: set(st, d, F::div(vn, vm, f)); break;
    case K_FMA: set(st, d, F::fma(vn, vm, vd, f)); break;
    case K_FMS: set(st, d, F::fma(neg<F, U>(vn), vm, vd, f)); break;
    case K_FNMA: set(st, d, F::fma(neg<F, U>(vn), vm, neg<F, U>(vd), f)); break;
    case K_FNMS: set(st, d, F::fma(vn, vm, neg<F, U>(vd), f)); break;
    // Copy, absolute value and negate work on the bits: denormals are not flushed and signalling
    // NaNs stay as they are.
    case K_CPY: set(st, d, vm); break;
    case K_ABS: set(st, d, vm & ~F::SIGN); break;
    case K_NEG: set(st, d, neg<F, U>(vm)); break;
    case K_SQRT: set(st, d, F::sqrt(vm, f, kind_names[k])); break;
    case K_CMP: F::compare(vd, vm, false, f); break;
    case K_CMPE: F::compare(vd, vm, true, f); break;
    case K_CMPZ: F::compare(vd, 0, false, f); break;
    case K_CMPEZ: F::compare(vd, 0, true, f); break;
    default: REPORT("VFP: bad FP values in %s\n", kind_names[k]); break;
    }
}

u64 get_d(const vfp_state *st, unsigned n) { return st->fpregs[n]; }
void set_d(vfp_state *st, unsigned n, u64 v) { st->fpregs[n] = v; }

} // namespace

extern "C" {

u32 vfp_single_op(vfp_op op, u32 a, u32 b, u32 *fpscr) { return do_op<sgl, u32>(op, a, b, fpscr); }
u64 vfp_double_op(vfp_op op, u64 a, u64 b, u32 *fpscr) { return do_op<dbl, u64>(op, a, b, fpscr); }
u32 vfp_single_fma(u32 a, u32 b, u32 c, u32 *fpscr) { return sgl::fma(a, b, c, fpscr); }
u64 vfp_double_fma(u64 a, u64 b, u64 c, u32 *fpscr) { return dbl::fma(a, b, c, fpscr); }

u64 vfp_single_to_double(u32 a, u32 *fpscr)
{
    unpacked u = sgl::unpack(a, fpscr);
    switch (u.c) {
    case ZERO: return dbl::zero(u.sign);
    case INF: return dbl::inf(u.sign);
    case QNAN:
    case SNAN:
        if (u.c == SNAN)
            *fpscr |= FPSCR_IOC;
        if (*fpscr & FPSCR_DN)
            return dbl::DEFAULT_NAN;
        // The payload moves up by 52 - 23 = 29 bits to keep its place at the top of the fraction:
        // 0x7f800001 becomes 0x7ff8000020000000.
        return dbl::zero(u.sign) | dbl::INF_BITS | dbl::QUIET | (u64)(a & sgl::FRAC_MASK) << 29;
    // Every finite single fits a double exactly, so this rounds nothing; single denormals come out
    // as normal doubles.
    case FIN: return dbl::round_pack(u.sign, u.e, u.sig, fpscr);
    }
    REPORT("VFP: bad FP values in %s\n", "fcvtd");
    return dbl::DEFAULT_NAN;
}

u32 vfp_double_to_single(u64 a, u32 *fpscr)
{
    unpacked u = dbl::unpack(a, fpscr);
    switch (u.c) {
    case ZERO: return sgl::zero(u.sign);
    case INF: return sgl::inf(u.sign);
    case QNAN:
    case SNAN:
        if (u.c == SNAN)
            *fpscr |= FPSCR_IOC;
        if (*fpscr & FPSCR_DN)
            return sgl::DEFAULT_NAN;
        // The low 29 payload bits are dropped. The quiet bit also keeps the fraction nonzero,
        // without which the result could read as infinity.
        return sgl::zero(u.sign) | sgl::INF_BITS | sgl::QUIET | (u32)((a & dbl::FRAC_MASK) >> 29);
    case FIN: return sgl::round_pack(u.sign, u.e, u.sig, fpscr);
    }
    REPORT("VFP: bad FP values in %s\n", "fcvts");
    return sgl::DEFAULT_NAN;
}

u32 vfp_int_to_single(u32 v, bool is_signed, u32 *fpscr) { return sgl::from_int(v, is_signed, fpscr); }
u64 vfp_int_to_double(u32 v, bool is_signed, u32 *fpscr) { return dbl::from_int(v, is_signed, fpscr); }
u32 vfp_single_to_int(u32 a, bool is_signed, bool round_zero, u32 *fpscr)
{
    return sgl::to_int(a, is_signed, round_zero, fpscr);
}
u32 vfp_double_to_int(u64 a, bool is_signed, bool round_zero, u32 *fpscr)
{
    return dbl::to_int(a, is_signed, round_zero, fpscr);
}

const char *vfp_insn_name(u32 instr) { return kind_names[decode(instr)]; }

// Returns the exception bits this instruction raised, including those already set in st->fpscr, or
// VFP_EMU_UNHANDLED with the state untouched.
u32 vfp_emulate_insn(vfp_state *st, u32 instr)
{
    insn_kind k = decode(instr);
    if (k == K_NONE)
        return VFP_EMU_UNHANDLED;
    bool dp = instr >> 8 & 1;
    unsigned D = instr >> 22 & 1, N = instr >> 7 & 1, M = instr >> 5 & 1;
    unsigned vd = instr >> 12 & 15, vn = instr >> 16 & 15, vm = instr & 15;
    // The extra register bit is the lowest for singles and the highest for doubles: field 1 with
    // the extra bit set names s3 or d17.
    unsigned sd = vd << 1 | D, sn = vn << 1 | N, sm = vm << 1 | M;
    unsigned dd = D << 4 | vd, dn = N << 4 | vn, dm = M << 4 | vm;
    // Starting with the cumulative bits clear is what separates new exceptions from old ones. Mode
    // and control bits stay, since the arithmetic reads them from f.
    u32 f = st->fpscr & ~FPSCR_CUMULATIVE;
    switch (k) {
    case K_CVT:
        // Bit 8 gives the precision of the source here, so the destination has the other one.
        if (dp)
            set_s(st, sd, vfp_double_to_single(st->fpregs[dm], &f));
        else
            st->fpregs[dd] = vfp_single_to_double(get_s(st, sm), &f);
        break;
    case K_UITO:
    case K_SITO:
        // Integers live in single registers whatever the precision, so the source is sm and dp
        // selects the destination format.
        if (dp)
            st->fpregs[dd] = vfp_int_to_double(get_s(st, sm), k == K_SITO, &f);
        else
            set_s(st, sd, vfp_int_to_single(get_s(st, sm), k == K_SITO, &f));
        break;
    case K_TOUI:
    case K_TOUIZ:
    case K_TOSI:
    case K_TOSIZ: {
        bool is_signed = k == K_TOSI || k == K_TOSIZ, rz = k == K_TOUIZ || k == K_TOSIZ;
        set_s(st, sd, dp ? vfp_double_to_int(st->fpregs[dm], is_signed, rz, &f)
                         : vfp_single_to_int(get_s(st, sm), is_signed, rz, &f));
        break;
    }
    default:
        if (dp)
            run<dbl, u64>(k, dd, dn, dm, get_d, set_d, st, &f);
        else
            run<sgl, u32>(k, sd, sn, sm, get_s, set_s, st, &f);
        break;
    }
    u32 raised = f & FPSCR_CUMULATIVE;
    // f carries the control bits, any new compare flags and the new exceptions; the earlier
    // exceptions are or-ed back so they stay cumulative.
    st->fpscr = f | (st->fpscr & FPSCR_CUMULATIVE);
    return raised;
}

} // extern "C"
