// The VFP unit: control-register bits, the register accessors of the
// support code, and its instruction emulation (portable: the host tests
// compare it with the host's IEEE arithmetic).
#pragma once

#include <kavro/types.h>
#include <kavro/vfp_state.h>

// FPEXC
#define FPEXC_EX (1u << 31)
#define FPEXC_EN (1u << 30)
#define FPEXC_DEX (1u << 29)
#define FPEXC_FP2V (1u << 28)

// FPSCR
#define FPSCR_N (1u << 31)
#define FPSCR_Z (1u << 30)
#define FPSCR_C (1u << 29)
#define FPSCR_V (1u << 28)
#define FPSCR_DN (1u << 25)
#define FPSCR_FZ (1u << 24)
#define FPSCR_RMODE_SHIFT 22
#define FPSCR_RMODE_MASK (3u << 22)
#define FPSCR_ROUND_NEAREST (0u << 22)
#define FPSCR_ROUND_PLUSINF (1u << 22)
#define FPSCR_ROUND_MINUSINF (2u << 22)
#define FPSCR_ROUND_TOZERO (3u << 22)
#define FPSCR_IOC (1u << 0)
#define FPSCR_DZC (1u << 1)
#define FPSCR_OFC (1u << 2)
#define FPSCR_UFC (1u << 3)
#define FPSCR_IXC (1u << 4)
#define FPSCR_IDC (1u << 7)
#define FPSCR_CUMULATIVE (FPSCR_IOC | FPSCR_DZC | FPSCR_OFC | FPSCR_UFC | FPSCR_IXC | FPSCR_IDC)
// Trap enables: the cumulative bit << 8.
#define FPSCR_IOE (1u << 8)
#define FPSCR_IXE (1u << 12)
#define FPSCR_IDE (1u << 15)
#define FPSCR_TRAP_SHIFT 8

// What vfp_emulate_insn reports besides the exception bits.
#define VFP_EMU_UNHANDLED (1u << 31)

enum vfp_op {
    VFP_OP_ADD,
    VFP_OP_SUB,
    VFP_OP_MUL,
    VFP_OP_DIV,
    VFP_OP_SQRT,  // of the first operand
    VFP_OP_CMP,   // NZCV in the FPSCR; IOC for signalling NaNs
    VFP_OP_CMPE,  // IOC for any NaN
};

extern "C" {
// Arithmetic by the FPSCR in *fpscr (rounding mode, flush-to-zero, default
// NaN); the exceptions raised are or-ed into its cumulative bits (and the
// flags of a compare into NZCV).
u32 vfp_single_op(vfp_op op, u32 a, u32 b, u32 *fpscr);
u64 vfp_double_op(vfp_op op, u64 a, u64 b, u32 *fpscr);
// a * b + c rounded once.
u32 vfp_single_fma(u32 a, u32 b, u32 c, u32 *fpscr);
u64 vfp_double_fma(u64 a, u64 b, u64 c, u32 *fpscr);
u64 vfp_single_to_double(u32 a, u32 *fpscr);
u32 vfp_double_to_single(u64 a, u32 *fpscr);
u32 vfp_int_to_single(u32 v, bool is_signed, u32 *fpscr);
u64 vfp_int_to_double(u32 v, bool is_signed, u32 *fpscr);
// To a 32-bit integer, toward zero or by the FPSCR mode; saturating.
u32 vfp_single_to_int(u32 a, bool is_signed, bool round_zero, u32 *fpscr);
u32 vfp_double_to_int(u64 a, bool is_signed, bool round_zero, u32 *fpscr);

// Emulates one VFP data-processing instruction on the registers and FPSCR
// of `st`: the exception bits it raised, or VFP_EMU_UNHANDLED.
u32 vfp_emulate_insn(vfp_state *st, u32 instr);

// Names of the operations, for the support code's reports.
const char *vfp_insn_name(u32 instr);

// The support code's reports (the kernel's printk, a capture in tests).
extern int (*vfp_report)(const char *fmt, ...);

// The unit's registers (vfp_hw.S).
u32 vfp_get_fpexc(void);
void vfp_set_fpexc(u32 v);
u32 vfp_get_fpsid(void);
u32 vfp_get_mvfr0(void);
u32 vfp_get_mvfr1(void);
u32 vfp_get_fpscr(void);
void vfp_set_fpscr(u32 v);
u32 vfp_get_fpinst(void);
u32 vfp_get_fpinst2(void);
void vfp_save_regs(u64 *regs, int d32);
void vfp_load_regs(const u64 *regs, int d32);
}
