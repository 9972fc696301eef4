// Classic BPF: the load-time checks and the interpreter.
#include <kavro/bpf_classic.h>
#include <kavro/errno.h>
#include <kavro/slab.h>

namespace {

// Matches the whole 16-bit code exactly, so a code with a stray extra bit is refused. That lets
// the later checks compare f.code with complete constants.
bool code_allowed(u16 code)
{
    switch (code) {
    case BPF_ALU | BPF_ADD | BPF_K:
    case BPF_ALU | BPF_ADD | BPF_X:
    case BPF_ALU | BPF_SUB | BPF_K:
    case BPF_ALU | BPF_SUB | BPF_X:
    case BPF_ALU | BPF_MUL | BPF_K:
    case BPF_ALU | BPF_MUL | BPF_X:
    case BPF_ALU | BPF_DIV | BPF_K:
    case BPF_ALU | BPF_DIV | BPF_X:
    case BPF_ALU | BPF_MOD | BPF_K:
    case BPF_ALU | BPF_MOD | BPF_X:
    case BPF_ALU | BPF_AND | BPF_K:
    case BPF_ALU | BPF_AND | BPF_X:
    case BPF_ALU | BPF_OR | BPF_K:
    case BPF_ALU | BPF_OR | BPF_X:
    case BPF_ALU | BPF_XOR | BPF_K:
    case BPF_ALU | BPF_XOR | BPF_X:
    case BPF_ALU | BPF_LSH | BPF_K:
    case BPF_ALU | BPF_LSH | BPF_X:
    case BPF_ALU | BPF_RSH | BPF_K:
    case BPF_ALU | BPF_RSH | BPF_X:
    case BPF_ALU | BPF_NEG:
    case BPF_LD | BPF_W | BPF_ABS:
    case BPF_LD | BPF_H | BPF_ABS:
    case BPF_LD | BPF_B | BPF_ABS:
    case BPF_LD | BPF_W | BPF_LEN:
    case BPF_LD | BPF_W | BPF_IND:
    case BPF_LD | BPF_H | BPF_IND:
    case BPF_LD | BPF_B | BPF_IND:
    case BPF_LD | BPF_IMM:
    case BPF_LD | BPF_MEM:
    case BPF_LDX | BPF_W | BPF_LEN:
    case BPF_LDX | BPF_B | BPF_MSH:
    case BPF_LDX | BPF_IMM:
    case BPF_LDX | BPF_MEM:
    case BPF_ST:
    case BPF_STX:
    case BPF_MISC | BPF_TAX:
    case BPF_MISC | BPF_TXA:
    case BPF_RET | BPF_K:
    case BPF_RET | BPF_A:
    case BPF_JMP | BPF_JA:
    case BPF_JMP | BPF_JEQ | BPF_K:
    case BPF_JMP | BPF_JEQ | BPF_X:
    case BPF_JMP | BPF_JGE | BPF_K:
    case BPF_JMP | BPF_JGE | BPF_X:
    case BPF_JMP | BPF_JGT | BPF_K:
    case BPF_JMP | BPF_JGT | BPF_X:
    case BPF_JMP | BPF_JSET | BPF_K:
    case BPF_JMP | BPF_JSET | BPF_X:
        return true;
    default:
        return false;
    }
}

// BPF_JA is kept apart because it takes its distance from k, while the conditional jumps use jt
// and jf.
bool is_cond_jump(u16 code) { return BPF_CLASS(code) == BPF_JMP && BPF_OP(code) != BPF_JA; }

// Every read of a scratch word must follow a store to it on each path
// leading there. Jumps only go forward, so one pass carries the set of
// stored words to each jump target.
int check_load_and_stores(const sock_filter *prog, unsigned int len)
{
    // One mask per instruction, with bit n standing for mem[n]. The caller has already bounded len
    // by BPF_MAXINSNS, which keeps this allocation small.
    u16 *masks = (u16 *)kmalloc(len * sizeof *masks, GFP_KERNEL);
    if (!masks)
        return -ENOMEM;
    int ret = 0;
    // All ones is neutral for the AND: an instruction that no jump targets adds no restriction of
    // its own.
    for (unsigned int i = 0; i < len; i++)
        masks[i] = 0xffff;
    u16 valid = 0;
    for (unsigned int pc = 0; pc < len; pc++) {
        const sock_filter &f = prog[pc];
        // Merges the fall-through path with the jumps that land here. If a conditional jump at 2
        // goes to 3 or 4 with nothing stored, and 3 stores word 0, then at 4 the set is 0x0001 &
        // 0x0000 = 0, so a load of word 0 there is refused.
        valid &= masks[pc];
        switch (f.code) {
        case BPF_ST:
        case BPF_STX:
            // The shift relies on bpf_check_classic having bounded k by BPF_MEMWORDS first.
            valid |= (u16)(1u << f.k);
            break;
        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
            if (!(valid & (1u << f.k)))
                ret = -EINVAL;
            break;
        case BPF_JMP | BPF_JA:
            masks[pc + 1 + f.k] &= valid;
            // The next instruction is not reached by falling through, so the full set leaves its
            // own mask to decide alone.
            valid = 0xffff;
            break;
        default:
            if (is_cond_jump(f.code)) {
                masks[pc + 1 + f.jt] &= valid;
                masks[pc + 1 + f.jf] &= valid;
                valid = 0xffff;
            }
            break;
        }
        // Leaves the loop instead of returning, so that masks is still freed.
        if (ret)
            break;
    }
    kfree(masks);
    return ret;
}

// Reads size bytes in network order: 0x12, 0x34 gives 0x1234. On failure *out is left untouched.
bool load(const u8 *data, u32 len, u32 off, u32 size, u32 *out)
{
    // Subtracting after the first test avoids the overflow that off + size could have. With len
    // 64, off 62 and size 4, only 2 bytes remain and the read fails.
    if (off >= len || len - off < size)
        return false;
    u32 v = 0;
    for (u32 i = 0; i < size; i++)
        v = v << 8 | data[off + i];
    *out = v;
    return true;
}

} // namespace

extern "C" {

// Bounds each operand first, since check_load_and_stores uses k, jt and jf as shifts and indexes
// unchecked. Jumps that only go forward and stay inside, plus a final return, guarantee that an
// accepted program ends.
int bpf_check_classic(const sock_filter *prog, unsigned int len)
{
    if (len == 0 || len > BPF_MAXINSNS)
        return -EINVAL;
    for (unsigned int pc = 0; pc < len; pc++) {
        const sock_filter &f = prog[pc];
        if (!code_allowed(f.code))
            return -EINVAL;
        switch (f.code) {
        case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_MOD | BPF_K:
            // Only a constant divisor can be judged here; a zero in X is caught when the program
            // runs.
            if (f.k == 0)
                return -EINVAL;
            break;
        case BPF_ALU | BPF_LSH | BPF_K:
        case BPF_ALU | BPF_RSH | BPF_K:
            if (f.k >= 32)
                return -EINVAL;
            break;
        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
        case BPF_ST:
        case BPF_STX:
            if (f.k >= BPF_MEMWORDS)
                return -EINVAL;
            break;
        case BPF_JMP | BPF_JA:
            // len - pc - 1 instructions follow this one. With len 5 and pc 2, k may be 0 or 1, and
            // 1 lands on the last instruction. Adding k to pc instead could wrap, as k has 32
            // bits.
            if (f.k >= len - pc - 1)
                return -EINVAL;
            break;
        case BPF_LD | BPF_W | BPF_ABS:
        case BPF_LD | BPF_H | BPF_ABS:
        case BPF_LD | BPF_B | BPF_ABS:
            if (f.k >= (u32)SKF_AD_OFF)
                return -EINVAL;
            break;
        default:
            if (is_cond_jump(f.code) && (pc + f.jt + 1 >= len || pc + f.jf + 1 >= len))
                return -EINVAL;
            break;
        }
    }
    u16 last = prog[len - 1].code;
    if (last != (BPF_RET | BPF_K) && last != (BPF_RET | BPF_A))
        return -EINVAL;
    return check_load_and_stores(prog, len);
}

// Takes no program length and never checks pc, so prog must have passed bpf_check_classic. A
// failed packet read or a zero divisor ends the run with 0, the same result as a program returning
// 0.
u32 bpf_run_classic(const sock_filter *prog, const u8 *data, u32 len)
{
    u32 A = 0, X = 0, mem[BPF_MEMWORDS] = {};
    for (u32 pc = 0;; pc++) {
        const sock_filter &f = prog[pc];
        // Computed for each instruction, but only the ALU and jump classes use it.
        u32 v = BPF_SRC(f.code) == BPF_X ? X : f.k;
        u32 t;
        switch (BPF_CLASS(f.code)) {
        case BPF_LD:
            switch (BPF_MODE(f.code)) {
            case BPF_IMM:
                A = f.k;
                break;
            case BPF_MEM:
                A = mem[f.k & (BPF_MEMWORDS - 1)];
                break;
            case BPF_LEN:
                A = len;
                break;
            case BPF_ABS:
            case BPF_IND: {
                // The sum may wrap modulo 2^32; load() then checks the resulting offset against
                // len.
                u32 off = BPF_MODE(f.code) == BPF_IND ? X + f.k : f.k;
                u32 size = BPF_SIZE(f.code) == BPF_W ? 4 : BPF_SIZE(f.code) == BPF_H ? 2 : 1;
                if (!load(data, len, off, size, &A))
                    return 0;
                break;
            }
            default:
                return 0;
            }
            break;
        case BPF_LDX:
            switch (BPF_MODE(f.code)) {
            case BPF_IMM:
                X = f.k;
                break;
            case BPF_MEM:
                X = mem[f.k & (BPF_MEMWORDS - 1)];
                break;
            case BPF_LEN:
                X = len;
                break;
            case BPF_MSH:
                if (!load(data, len, f.k, 1, &t))
                    return 0;
                // The low four bits count 32-bit words, as in an IPv4 header: 0x45 gives 5 << 2 =
                // 20 bytes. Reading through t keeps A intact.
                X = (t & 0xf) << 2;
                break;
            default:
                return 0;
            }
            break;
        case BPF_ST:
            mem[f.k & (BPF_MEMWORDS - 1)] = A;
            break;
        case BPF_STX:
            mem[f.k & (BPF_MEMWORDS - 1)] = X;
            break;
        case BPF_ALU:
            switch (BPF_OP(f.code)) {
            case BPF_ADD: A += v; break;
            case BPF_SUB: A -= v; break;
            case BPF_MUL: A *= v; break;
            case BPF_DIV:
                if (!v)
                    return 0;
                A /= v;
                break;
            case BPF_MOD:
                if (!v)
                    return 0;
                A %= v;
                break;
            case BPF_OR: A |= v; break;
            case BPF_AND: A &= v; break;
            case BPF_XOR: A ^= v; break;
            // Shifting a 32-bit value by 32 or more is undefined in C++, and X is unknown at load
            // time, so the count is reduced: 33 shifts by 1.
            case BPF_LSH: A <<= (v & 31); break;
            case BPF_RSH: A >>= (v & 31); break;
            case BPF_NEG: A = 0u - A; break;
            default: return 0;
            }
            break;
        case BPF_JMP:
            switch (BPF_OP(f.code)) {
            // The loop's own pc++ follows, so distances count from the next instruction and 0
            // means fall through.
            case BPF_JA: pc += f.k; break;
            case BPF_JEQ: pc += A == v ? f.jt : f.jf; break;
            case BPF_JGT: pc += A > v ? f.jt : f.jf; break;
            case BPF_JGE: pc += A >= v ? f.jt : f.jf; break;
            case BPF_JSET: pc += (A & v) ? f.jt : f.jf; break;
            default: return 0;
            }
            break;
        case BPF_RET:
            return BPF_RVAL(f.code) == BPF_A ? A : BPF_RVAL(f.code) == BPF_X ? X : f.k;
        case BPF_MISC:
            if (BPF_MISCOP(f.code) == BPF_TXA)
                A = X;
            else
                X = A;
            break;
        }
    }
}

} // extern "C"
