// The alignment fix-up's instruction emulation, independent of where the
// bytes live: the kernel handler passes accessors for kernel or user
// memory, the host tests a fake memory.
#pragma once

#include <kavro/types.h>

struct align_mem {
    void *ctx;
    // 0, or non-zero when the byte cannot be accessed.
    int (*read8)(void *ctx, unsigned long addr, u8 *val);
    int (*write8)(void *ctx, unsigned long addr, u8 val);
};

enum align_type { ALIGN_TYPE_NONE, ALIGN_TYPE_HALF, ALIGN_TYPE_WORD, ALIGN_TYPE_DWORD, ALIGN_TYPE_MULTI };

enum align_status {
    ALIGN_DONE,    // performed; the PC is past the instruction
    ALIGN_SKIPPED, // its condition failed: skipped
    ALIGN_BAD,     // not an access the fix-up handles
    ALIGN_LDM_S,   // a load/store multiple with the S bit
    ALIGN_SWP,     // a swap instruction
    ALIGN_FAULT,   // a byte of the access faulted; the registers are unchanged
};

struct align_result {
    align_type type;
    unsigned long eaddr;  // the lowest address the instruction accesses
    bool eaddr_mismatch;  // a multiple whose computed address is not the fault address
};

// User fault modes: bit 0 warn, bit 1 fix up, bit 2 signal.
#define UM_WARN (1u << 0)
#define UM_FIXUP (1u << 1)
#define UM_SIGNAL (1u << 2)

extern "C" {
// Whether an ARM condition code passes for the flags of `cpsr` (the
// unconditional space 0xf passes).
bool arm_cond_passed(u32 cond, u32 cpsr);
// The size of the Thumb instruction whose first half-word is `first`.
int alignment_thumb_isize(u16 first);
// Emulates the instruction `instr` (ARM, or Thumb as the CPSR in uregs[16]
// says: a 16-bit one, or a 32-bit one as first half << 16 | second half
// with isize 4) that faulted at `addr`. uregs is the 18-word register frame.
align_status alignment_emulate(u32 *uregs, u32 instr, int isize, unsigned long addr, const align_mem *mem,
                               align_result *res);

// The name of a user mode ("ignored", "warn", "fixup", "fixup+warn",
// "signal", "signal+warn"), or "unknown".
const char *alignment_mode_name(int mode);
// The mode this processor may run: leaving faults to the hardware would
// re-fault forever, so the modes without fix-up or signal gain fix-up.
// *unsafe says whether the request was changed.
int alignment_safe_mode(int mode, bool *unsafe);
// Parses a written mode digit ("0".."5", with an optional newline): the
// mode, or -1 for anything else.
int alignment_parse_mode(const char *buf, size_t len);
}
