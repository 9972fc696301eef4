// Emulation of the accesses that raise alignment faults: half-word, word
// and double-word loads and stores, and load/store multiple, in the ARM and
// Thumb instruction sets, performed one byte at a time.
#include <asm/alignment.h>
#include <asm/ptrace.h>

namespace {

// Decodes a faulting load or store from its instruction word and replays it on the saved registers
// in uregs through the caller's read8 and write8 callbacks. alignment_emulate wraps both in a ctx
// and picks the ARM, 16-bit or 32-bit Thumb decoder, which works out addresses and write-back and
// hands over to do_single or do_multiple. Those two touch memory first and registers last, so a
// refused or faulting instruction leaves uregs unchanged. The PC and the IT state move on only at
// the end, for instructions done or skipped.
constexpr u32 PSR_E_BIT = 1u << 9;
constexpr u32 PSR_IT_MASK = 0x0600fc00u;

// Conditions come in pairs: the upper three bits choose a flag test and bit 0 inverts it, so 0 is
// Z set and 1 is Z clear. The default case returns before the inversion, which makes 15 pass as
// well as 14.
bool cond_passed(u32 cond, u32 cpsr)
{
    bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
    bool r;
    switch (cond >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = !z && n == v; break;
    default: return true; // AL (and the unconditional space, checked before)
    }
    return (cond & 1) ? !r : r;
}

// Joins the two parts of the IT state: CPSR bits 26:25 become bits 1:0 and bits 15:10 become bits
// 7:2. The top four bits of the result are the condition of the current instruction; a zero low
// nibble means no IT block.
u32 it_state(u32 cpsr) { return ((cpsr >> 25) & 3) | ((cpsr >> 8) & 0xfc); }

// One Thumb instruction done: the IT block moves on.
u32 it_advance(u32 cpsr)
{
    u32 it = it_state(cpsr);
    if (!it)
        return cpsr;
    // The low five bits shift left while the top three stay; when the low three bits are zero this
    // was the last instruction of the block. For two EQ instructions the state goes 0x04, 0x08, 0.
    it = (it & 7) == 0 ? 0 : (it & 0xe0) | ((it << 1) & 0x1f);
    return (cpsr & ~PSR_IT_MASK) | ((it & 3) << 25) | ((it & 0xfc) << 8);
}

// Works directly on the caller's register array: r[0] to r[15] are the core registers and r[16] is
// the CPSR. thumb, big and pc are taken at entry, so they still describe the faulting instruction
// after a load has changed r[15] or the T bit.
struct ctx {
    u32 *r;
    const align_mem *mem;
    bool thumb;
    bool big; // data big-endian (CPSR.E)
    u32 pc;   // address of the instruction

    // An instruction that reads the PC sees its own address plus 8 in ARM state and plus 4 in
    // Thumb state.
    u32 reg(unsigned n) const { return n == 15 ? pc + (thumb ? 4 : 8) : r[n]; }

    bool load(unsigned long addr, int size, u32 *val) const
    {
        u32 v = 0;
        for (int i = 0; i < size; i++) {
            u8 b;
            if (mem->read8(mem->ctx, addr + (unsigned)i, &b))
                return false;
            // The lowest address supplies the low byte, or the high byte when big. Bytes 11 22 33
            // 44 give 0x44332211 little-endian and 0x11223344 big-endian.
            v |= (u32)b << (8 * (big ? size - 1 - i : i));
        }
        *val = v;
        return true;
    }

    bool store(unsigned long addr, int size, u32 val) const
    {
        for (int i = 0; i < size; i++) {
            u8 b = (u8)(val >> (8 * (big ? size - 1 - i : i)));
            if (mem->write8(mem->ctx, addr + (unsigned)i, b))
                return false;
        }
        return true;
    }

    // A value loaded into the PC: bit 0 selects Thumb.
    void load_pc(u32 v)
    {
        if (v & 1)
            r[16] |= PSR_T_BIT;
        else
            r[16] &= ~PSR_T_BIT;
        r[15] = v & ~1u;
    }
};

// A single transfer of `size` bytes (2 or 4, or 8 for a pair) at addr.
struct single {
    // sign matters only to half-word loads, and rt2 only when size is 8.
    bool load, sign;
    int size;
    unsigned rt, rt2, rn;
    unsigned long addr;
    bool wback;
    // The new value of rn, used only if wback is set; with post-indexing it differs from addr,
    // which is then the old base.
    u32 wback_val;
};

align_status do_single(ctx &c, const single &s, align_result *res, bool *pc_written)
{
    res->type = s.size == 2 ? ALIGN_TYPE_HALF : s.size == 4 ? ALIGN_TYPE_WORD : ALIGN_TYPE_DWORD;
    res->eaddr = s.addr;
    if (s.load) {
        u32 v0, v1 = 0;
        int sz = s.size == 8 ? 4 : s.size;
        // A pair is two separate words, so byte order applies within each word and rt gets the one
        // at the lower address. Both are read before any register changes.
        if (!c.load(s.addr, sz, &v0) || (s.size == 8 && !c.load(s.addr + 4, 4, &v1)))
            return ALIGN_FAULT;
        // A signed half-word fills the upper bits with its sign: 0x8001 becomes 0xffff8001.
        if (s.size == 2 && s.sign)
            v0 = (u32)(s32)(s16)v0;
        // Write-back goes before the loaded value, so if rt is also the base register the loaded
        // value stays.
        if (s.wback)
            c.r[s.rn] = s.wback_val;
        if (s.rt == 15) {
            c.load_pc(v0);
            *pc_written = true;
        } else {
            c.r[s.rt] = v0;
        }
        if (s.size == 8)
            c.r[s.rt2] = v1;
        return ALIGN_DONE;
    }
    int sz = s.size == 8 ? 4 : s.size;
    // Values are read before write-back, so storing the base register stores its old value.
    if (!c.store(s.addr, sz, c.reg(s.rt)) || (s.size == 8 && !c.store(s.addr + 4, 4, c.reg(s.rt2))))
        return ALIGN_FAULT;
    if (s.wback)
        c.r[s.rn] = s.wback_val;
    return ALIGN_DONE;
}

// Load/store multiple: `list` at increasing addresses from the lowest one.
align_status do_multiple(ctx &c, bool load, unsigned rn, u32 list, bool up, bool before, bool wback,
                         unsigned long fault_addr, align_result *res, bool *pc_written)
{
    unsigned n = (unsigned)__builtin_popcount(list);
    u32 base = c.reg(rn);
    // The lowest address touched. With base 0x1002 and three registers: 0x1002 for increment
    // after, 0x1006 for increment before, 0xffa for decrement after, 0xff6 for decrement before.
    // new_base is then 0x100e or 0xff6.
    unsigned long start = up ? base + (before ? 4 : 0) : base - 4 * n + (before ? 0 : 4);
    u32 new_base = up ? base + 4 * n : base - 4 * n;
    res->type = ALIGN_TYPE_MULTI;
    res->eaddr = start;
    // Only reported to the caller; the transfer goes on from the computed start even if it differs
    // from the fault address.
    res->eaddr_mismatch = start != fault_addr;
    if (load) {
        // Indexed by register number, with only the listed entries filled. All words are collected
        // here first, so a fault halfway leaves the registers as they were.
        u32 vals[16];
        unsigned long a = start;
        for (unsigned i = 0; i < 16; i++) {
            if (!(list & (1u << i)))
                continue;
            if (!c.load(a, 4, &vals[i]))
                return ALIGN_FAULT;
            a += 4;
        }
        // Done before the registers are filled, so a base that is in the list ends up with its
        // loaded value.
        if (wback)
            c.r[rn] = new_base;
        for (unsigned i = 0; i < 15; i++)
            if (list & (1u << i))
                c.r[i] = vals[i];
        if (list & (1u << 15)) {
            c.load_pc(vals[15]);
            *pc_written = true;
        }
        return ALIGN_DONE;
    }
    unsigned long a = start;
    for (unsigned i = 0; i < 16; i++) {
        if (!(list & (1u << i)))
            continue;
        if (!c.store(a, 4, c.reg(i)))
            return ALIGN_FAULT;
        a += 4;
    }
    if (wback)
        c.r[rn] = new_base;
    return ALIGN_DONE;
}

// An encoded amount of 0 has its own meaning except for a left shift: 32 for both right shifts,
// giving 0 or 32 copies of the sign bit, and a one-bit rotate through carry for the rotate.
// Handling it apart also avoids C++ shifts by 32, which are undefined.
u32 shift_imm(u32 v, unsigned type, unsigned amount, bool carry)
{
    switch (type) {
    case 0: return amount ? v << amount : v;
    case 1: return amount ? v >> amount : 0;
    case 2: return amount ? (u32)((s32)v >> amount) : (u32)((s32)v >> 31);
    default:
        if (!amount) // RRX
            return (carry ? 0x80000000u : 0) | v >> 1;
        return v >> amount | v << (32 - amount);
    }
}

align_status decode_arm(ctx &c, u32 instr, unsigned long addr, align_result *res, bool *pc_written)
{
    u32 cond = instr >> 28;
    // Condition 15 marks a separate encoding space, so the field layouts below do not apply to it.
    if (cond == 0xf)
        return ALIGN_BAD;
    if (!cond_passed(cond, c.r[16]))
        return ALIGN_SKIPPED;
    unsigned rn = instr >> 16 & 15, rt = instr >> 12 & 15;
    bool p = instr >> 24 & 1, u = instr >> 23 & 1, w = instr >> 21 & 1, l = instr >> 20 & 1;

    // Bit 22 is left out of the mask, so the word and byte forms of swp both match.
    if ((instr & 0x0fb00ff0) == 0x01000090)
        return ALIGN_SWP;

    // Bits 7 and 4 set select the extra transfers. Bits 6:5 must not both be zero, since that
    // pattern belongs to multiplies, swaps and exclusives, which fall through to ALIGN_BAD.
    if ((instr & 0x0e000090) == 0x00000090 && (instr & 0x60)) {
        // Half-word, signed and double-word transfers.
        unsigned sh = instr >> 5 & 3;
        single s{};
        s.load = l;
        if (sh == 1) {
            s.size = 2;
        } else if (sh == 2) {
            if (l)
                return ALIGN_BAD; // signed byte: never misaligned
            // ldrd is encoded with the load bit clear, so load has to be set by hand.
            s.size = 8, s.load = true;
        } else {
            s.size = l ? 2 : 8;
            s.sign = l;
            if (!l)
                s.load = false;
        }
        // The second register is rt + 1, so rt must be even, and 14 would make it the PC.
        if (s.size == 8 && ((rt & 1) || rt == 14))
            return ALIGN_BAD;
        // Post-indexed forms (p clear) always update the base, whatever w says.
        bool wback = !p || w;
        if (rn == 15 && wback)
            return ALIGN_BAD;
        // The 8-bit immediate is split over bits 11:8 and 3:0: nibbles 0xa and 0x4 give 0xa4.
        u32 off = (instr >> 22 & 1) ? ((instr >> 4 & 0xf0) | (instr & 0xf)) : c.reg(instr & 15);
        u32 base = c.reg(rn);
        u32 offaddr = u ? base + off : base - off;
        s.rt = rt, s.rt2 = rt + 1, s.rn = rn;
        s.addr = p ? offaddr : base;
        s.wback = wback, s.wback_val = offaddr;
        return do_single(c, s, res, pc_written);
    }

    if ((instr & 0x0c000000) == 0x04000000) {
        // Word and byte transfers.
        bool reg_off = instr >> 25 & 1;
        // Bit 22 marks byte transfers, which cannot be misaligned; a register offset with bit 4
        // set is not a load or store of this class.
        if ((instr >> 22 & 1) || (reg_off && (instr & 0x10)))
            return ALIGN_BAD;
        bool wback = !p || w;
        if (rn == 15 && wback)
            return ALIGN_BAD;
        u32 off = reg_off ? shift_imm(c.reg(instr & 15), instr >> 5 & 3, instr >> 7 & 31, c.r[16] >> 29 & 1)
                          : (instr & 0xfff);
        u32 base = c.reg(rn);
        u32 offaddr = u ? base + off : base - off;
        single s{};
        s.load = l, s.size = 4, s.rt = rt, s.rn = rn;
        s.addr = p ? offaddr : base;
        s.wback = wback, s.wback_val = offaddr;
        return do_single(c, s, res, pc_written);
    }

    if ((instr & 0x0e000000) == 0x08000000) {
        // The s-bit asks for user-bank registers or an exception return, which plain register
        // writes in do_multiple cannot express.
        if (instr >> 22 & 1)
            return ALIGN_LDM_S;
        u32 list = instr & 0xffff;
        if (!list || rn == 15)
            return ALIGN_BAD;
        return do_multiple(c, l, rn, list, u, p, w, addr, res, pc_written);
    }
    return ALIGN_BAD;
}

align_status decode_thumb16(ctx &c, u32 instr, unsigned long addr, align_result *res, bool *pc_written)
{
    unsigned rt = instr & 7, rn = instr >> 3 & 7;
    single s{};
    s.rt = rt, s.rn = rn;
    switch (instr >> 12) {
    case 0x5: { // register offset
        unsigned op = instr >> 9 & 7;
        u32 a = c.reg(rn) + c.reg(instr >> 6 & 7);
        // Transfer size by op; 0 marks the byte forms, which are refused. Ops 4 and up that remain
        // are loads, and 7 is the signed half-word.
        static const signed char size[8] = {4, 2, 0, 0, 4, 2, 0, 2};
        if (!size[op])
            return ALIGN_BAD;
        s.load = op >= 4, s.size = size[op], s.sign = op == 7, s.addr = a;
        return do_single(c, s, res, pc_written);
    }
    case 0x6: // word, immediate offset
        s.load = instr >> 11 & 1, s.size = 4, s.addr = c.reg(rn) + (instr >> 6 & 31) * 4;
        return do_single(c, s, res, pc_written);
    case 0x8: // half-word, immediate offset
        s.load = instr >> 11 & 1, s.size = 2, s.addr = c.reg(rn) + (instr >> 6 & 31) * 2;
        return do_single(c, s, res, pc_written);
    case 0x9: // word, SP-relative
        s.rt = instr >> 8 & 7, s.load = instr >> 11 & 1, s.size = 4, s.addr = c.reg(13) + (instr & 0xff) * 4;
        return do_single(c, s, res, pc_written);
    case 0xc: { // LDMIA/STMIA rn!
        unsigned base = instr >> 8 & 7;
        u32 list = instr & 0xff;
        bool load = instr >> 11 & 1;
        if (!list)
            return ALIGN_BAD;
        // A load whose list includes the base does not write back; a store always does.
        bool wback = !load || !(list & (1u << base));
        return do_multiple(c, load, base, list, true, false, wback, addr, res, pc_written);
    }
    case 0xb:
        if ((instr & 0x0600) == 0x0400) { // PUSH / POP
            bool load = instr >> 11 & 1;
            // Bit 8 adds LR to a push and the PC to a pop. 0xb510 pushes r4 and LR: the list is
            // 0x4010, stored from SP - 8 upwards.
            u32 list = (instr & 0xff) | ((instr >> 8 & 1) ? (load ? 1u << 15 : 1u << 14) : 0);
            if (!list)
                return ALIGN_BAD;
            return do_multiple(c, load, 13, list, load, !load, true, addr, res, pc_written);
        }
        return ALIGN_BAD;
    default:
        return ALIGN_BAD;
    }
}

align_status decode_thumb32(ctx &c, u32 instr, unsigned long addr, align_result *res, bool *pc_written)
{
    u32 hw1 = instr >> 16, hw2 = instr & 0xffff;
    unsigned rn = hw1 & 15, rt = hw2 >> 12;
    // At least one of the pre-index and write-back bits must be set; with both clear the encoding
    // holds exclusives and table branches. This is also why w alone decides write-back below: a
    // post-indexed form has it set.
    if ((hw1 & 0xfe40) == 0xe840 && (hw1 & 0x0120)) {
        // LDRD/STRD (immediate).
        bool p = hw1 >> 8 & 1, u = hw1 >> 7 & 1, w = hw1 >> 5 & 1, l = hw1 >> 4 & 1;
        unsigned rt2 = hw2 >> 8 & 15;
        if (rt == 13 || rt == 15 || rt2 == 13 || rt2 == 15 || (l && rt == rt2) || (w && rn == 15))
            return ALIGN_BAD;
        // PC-relative addressing uses the PC rounded down to a word: an instruction at 0x1002
        // reads 0x1006 and uses 0x1004.
        u32 base = rn == 15 ? (c.reg(15) & ~3u) : c.reg(rn);
        u32 off = (hw2 & 0xff) * 4;
        u32 offaddr = u ? base + off : base - off;
        single s{};
        s.load = l, s.size = 8, s.rt = rt, s.rt2 = rt2, s.rn = rn;
        s.addr = p ? offaddr : base;
        s.wback = w, s.wback_val = offaddr;
        return do_single(c, s, res, pc_written);
    }
    if ((hw1 & 0xffc0) == 0xe880 || (hw1 & 0xffc0) == 0xe900) {
        // LDM/STM IA and DB.
        bool up = (hw1 & 0xffc0) == 0xe880, w = hw1 >> 5 & 1, l = hw1 >> 4 & 1;
        u32 list = hw2;
        // SP may not be in the list, nor the PC in a store.
        if (rn == 15 || !list || (list & (1u << 13)) || (!l && (list & (1u << 15))))
            return ALIGN_BAD;
        return do_multiple(c, l, rn, list, up, !up, w, addr, res, pc_written);
    }
    if ((hw1 & 0xfe00) == 0xf800) {
        // Single transfers: S size L Rn.
        unsigned size = hw1 >> 5 & 3;
        bool sign = hw1 >> 8 & 1, l = hw1 >> 4 & 1;
        // Leaves half-words and words only: sign needs a half-word load, and rt of 15 needs a
        // word. PC-relative forms are refused too.
        if (size == 0 || size == 3 || rn == 15 || (sign && (size != 1 || !l)) || (rt == 15 && size != 2))
            return ALIGN_BAD;
        if (!l && rt == 15)
            return ALIGN_BAD;
        single s{};
        s.load = l, s.sign = sign, s.size = size == 1 ? 2 : 4, s.rt = rt, s.rn = rn;
        u32 base = c.reg(rn);
        // Three address forms follow: a 12-bit positive offset, an 8-bit offset with index and
        // write-back bits, and an index register shifted left by 0 to 3.
        if (hw1 & 0x80) {
            s.addr = base + (hw2 & 0xfff);
        } else if (hw2 & 0x800) {
            bool p = hw2 >> 10 & 1, u = hw2 >> 9 & 1, w = hw2 >> 8 & 1;
            if (!p && !w)
                return ALIGN_BAD;
            u32 off = hw2 & 0xff;
            u32 offaddr = u ? base + off : base - off;
            s.addr = p ? offaddr : base;
            s.wback = w, s.wback_val = offaddr;
        } else if ((hw2 & 0xfc0) == 0) {
            s.addr = base + (c.reg(hw2 & 15) << (hw2 >> 4 & 3));
        } else {
            return ALIGN_BAD;
        }
        return do_single(c, s, res, pc_written);
    }
    return ALIGN_BAD;
}

} // namespace

extern "C" {

// Condition 15 counts as passed here, whereas decode_arm refuses it.
bool arm_cond_passed(u32 cond, u32 cpsr) { return cond == 0xf || cond_passed(cond, cpsr); }

// Top five bits of 0x1d, 0x1e or 0x1f start a 32-bit instruction: 0xe9d1 gives 4, 0xb510 gives 2.
int alignment_thumb_isize(u16 first) { return (first >> 11) >= 0x1d ? 4 : 2; }

// uregs needs 17 entries, with the address of the instruction in uregs[15]. A 32-bit Thumb
// instruction is passed with its first half-word in the upper 16 bits.
align_status alignment_emulate(u32 *uregs, u32 instr, int isize, unsigned long addr, const align_mem *mem,
                               align_result *res)
{
    *res = {};
    ctx c{uregs, mem, (uregs[16] & PSR_T_BIT) != 0, (uregs[16] & PSR_E_BIT) != 0, uregs[15]};
    bool pc_written = false;
    align_status st;
    if (!c.thumb) {
        st = decode_arm(c, instr, addr, res, &pc_written);
    } else {
        u32 it = it_state(uregs[16]);
        // Thumb instructions take their condition from the IT state, not from their own bits.
        if ((it & 0xf) && !cond_passed(it >> 4, uregs[16]))
            st = ALIGN_SKIPPED;
        else if (isize == 2)
            st = decode_thumb16(c, instr & 0xffff, addr, res, &pc_written);
        else
            st = decode_thumb32(c, instr, addr, res, &pc_written);
    }
    if (st != ALIGN_DONE && st != ALIGN_SKIPPED)
        return st;
    // Tests the state at entry, because a load into the PC may have switched the T bit. Skipped
    // instructions use up their IT slot too.
    if (c.thumb)
        uregs[16] = it_advance(uregs[16]);
    // A PC that was loaded is already the place to resume, so adding isize would lose the jump.
    if (!pc_written)
        uregs[15] = c.pc + (unsigned)isize;
    return st;
}

const char *alignment_mode_name(int mode)
{
    static const char *const names[] = {"ignored", "warn", "fixup", "fixup+warn", "signal", "signal+warn"};
    return mode >= 0 && mode < 6 ? names[mode] : "unknown";
}

// A mode with neither fix-up nor signal would return to the same faulting instruction forever, so
// fix-up is added: 0 becomes 2 and 1 becomes 3, while 4 stays.
int alignment_safe_mode(int mode, bool *unsafe)
{
    *unsafe = !(mode & (UM_FIXUP | UM_SIGNAL));
    return *unsafe ? mode | UM_FIXUP : mode;
}

// Accepts exactly one digit from 0 to 5, with an optional newline: "5\n" gives 5, while "9", "12"
// and empty input give -1. buf needs no terminator, and len is tested before the last byte is
// read.
int alignment_parse_mode(const char *buf, size_t len)
{
    if (len && buf[len - 1] == '\n')
        len--;
    if (len != 1 || buf[0] < '0' || buf[0] > '5')
        return -1;
    return buf[0] - '0';
}

} // extern "C"
