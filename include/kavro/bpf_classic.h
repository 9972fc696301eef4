// Classic BPF: the instruction format that socket filters and secure
// computing take from user space, the load-time checks every such program
// passes, and an interpreter over a byte buffer.
#pragma once

#include <kavro/types.h>

// One instruction as user space writes it.
struct sock_filter {
    u16 code;
    u8 jt, jf;
    u32 k;
};
static_assert(sizeof(sock_filter) == 8, "an instruction is 8 bytes");

// The program a caller passes: a count and a pointer to the instructions
// (the 32-bit user layout).
struct sock_fprog_user {
    u16 len;
    u16 pad_;
    u32 filter; // user address of the instructions
};
static_assert(sizeof(sock_fprog_user) == 8, "the program record is 8 bytes");

// Instruction classes.
#define BPF_CLASS(code) ((code) & 0x07)
#define BPF_LD 0x00
#define BPF_LDX 0x01
#define BPF_ST 0x02
#define BPF_STX 0x03
#define BPF_ALU 0x04
#define BPF_JMP 0x05
#define BPF_RET 0x06
#define BPF_MISC 0x07
// Load sizes and modes.
#define BPF_SIZE(code) ((code) & 0x18)
#define BPF_W 0x00
#define BPF_H 0x08
#define BPF_B 0x10
#define BPF_MODE(code) ((code) & 0xe0)
#define BPF_IMM 0x00
#define BPF_ABS 0x20
#define BPF_IND 0x40
#define BPF_MEM 0x60
#define BPF_LEN 0x80
#define BPF_MSH 0xa0
// Arithmetic and jump operations.
#define BPF_OP(code) ((code) & 0xf0)
#define BPF_ADD 0x00
#define BPF_SUB 0x10
#define BPF_MUL 0x20
#define BPF_DIV 0x30
#define BPF_OR 0x40
#define BPF_AND 0x50
#define BPF_LSH 0x60
#define BPF_RSH 0x70
#define BPF_NEG 0x80
#define BPF_MOD 0x90
#define BPF_XOR 0xa0
#define BPF_JA 0x00
#define BPF_JEQ 0x10
#define BPF_JGT 0x20
#define BPF_JGE 0x30
#define BPF_JSET 0x40
#define BPF_SRC(code) ((code) & 0x08)
#define BPF_K 0x00
#define BPF_X 0x08
// Return value source.
#define BPF_RVAL(code) ((code) & 0x18)
#define BPF_A 0x10
// Register transfers.
#define BPF_MISCOP(code) ((code) & 0xf8)
#define BPF_TAX 0x00
#define BPF_TXA 0x80

// The longest program, and the scratch memory words.
#define BPF_MAXINSNS 4096
#define BPF_MEMWORDS 16
// Absolute loads at and above this offset name ancillary data, which this
// kernel does not provide.
#define SKF_AD_OFF (-0x1000)

extern "C" {
// The load-time checks: a known opcode, jumps inside the program, no
// division by a constant zero, constant shifts below 32, scratch words in
// range and stored on every path before they are read, and a return as the
// last instruction. 0 or -EINVAL.
int bpf_check_classic(const sock_filter *prog, unsigned int len);

// Runs a checked program over `data` (absolute and indirect loads read
// big-endian words and half-words; a load past `len` ends the program with
// 0, as does a division by a zero X). Returns the program's result.
u32 bpf_run_classic(const sock_filter *prog, const u8 *data, u32 len);
}
