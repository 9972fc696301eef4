// The version 3 interrupt controller's CPU interface through CP15.
#pragma once

#include <kavro/types.h>

// Builds one inline accessor per register and direction from two templates, so an encoding is
// written only in the list that instantiates them. Reads return the raw 32-bit value and writes
// pass theirs unchanged, which leaves packing and masking of fields to the caller. No accessor
// issues an isb, so a caller that needs a write to take effect before its next instruction
// supplies one.
#define ICC_SRE_EL1_SRE (1u << 0)
#define ICC_SRE_EL1_DFB (1u << 1)
#define ICC_SRE_EL1_DIB (1u << 2)
// With this bit set, a write to EOIR only drops the running priority, and a separate write to DIR
// deactivates the interrupt.
#define ICC_CTLR_EL1_EOImode_drop (1u << 1)
#define ICC_CTLR_EL1_PRI_BITS_SHIFT 8
// The field stores the number of priority bits less one: 0x400 masked and shifted gives 4, meaning
// five bits.
#define ICC_CTLR_EL1_PRI_BITS_MASK (7u << 8)

#define GICV3_CP15_RD32(name, op1, crn, crm, op2)                                            \
    static inline u32 gic_read_##name()                                                      \
    {                                                                                        \
        u32 v;                                                                               \
        asm volatile("mrc p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : "=r"(v));          \
        return v;                                                                            \
    }
#define GICV3_CP15_WR32(name, op1, crn, crm, op2)                                            \
    static inline void gic_write_##name(u32 v)                                               \
    {                                                                                        \
        asm volatile("mcr p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : : "r"(v) : "memory"); \
    }

// This read acknowledges the interrupt, so the template's volatile matters: the compiler may not
// drop or merge it.
GICV3_CP15_RD32(iar, 0, c12, c12, 0)   // ICC_IAR1
GICV3_CP15_WR32(eoir, 0, c12, c12, 1)  // ICC_EOIR1
GICV3_CP15_WR32(dir, 0, c12, c11, 1)   // ICC_DIR
GICV3_CP15_WR32(pmr, 0, c4, c6, 0)     // ICC_PMR
GICV3_CP15_RD32(pmr, 0, c4, c6, 0)
GICV3_CP15_WR32(bpr1, 0, c12, c12, 3)  // ICC_BPR1
GICV3_CP15_RD32(ctlr, 0, c12, c12, 4)  // ICC_CTLR
GICV3_CP15_WR32(ctlr, 0, c12, c12, 4)
GICV3_CP15_RD32(sre, 0, c12, c12, 5)   // ICC_SRE
GICV3_CP15_WR32(sre, 0, c12, c12, 5)
GICV3_CP15_WR32(grpen1, 0, c12, c12, 7) // ICC_IGRPEN1
GICV3_CP15_WR32(ap0r0, 0, c12, c8, 4)
GICV3_CP15_WR32(ap0r1, 0, c12, c8, 5)
GICV3_CP15_WR32(ap0r2, 0, c12, c8, 6)
GICV3_CP15_WR32(ap0r3, 0, c12, c8, 7)
GICV3_CP15_WR32(ap1r0, 0, c12, c9, 0)
GICV3_CP15_WR32(ap1r1, 0, c12, c9, 1)
GICV3_CP15_WR32(ap1r2, 0, c12, c9, 2)
GICV3_CP15_WR32(ap1r3, 0, c12, c9, 3)

// ICC_SGI1R: 64-bit.
static inline void gic_write_sgi1r(u64 v)
{
    // %Q0 and %R0 are the low and high words of v, moved together by one instruction.
    asm volatile("mcrr p15, 0, %Q0, %R0, c12" : : "r"(v) : "memory");
}

static inline u32 read_cpuid_mpidr()
{
    u32 v;
    asm volatile("mrc p15, 0, %0, c0, c0, 5" : "=r"(v));
    return v;
}
