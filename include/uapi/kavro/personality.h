// personality(2) flag bits that the kernel itself reads.
#pragma once

// A fixed layout: no randomised stack, mmap base or heap (setarch -R).
#define ADDR_NO_RANDOMIZE 0x0040000
// PROT_READ mappings are executable too (programs without a stack marking).
#define READ_IMPLIES_EXEC 0x0400000
// A 32-bit address space (every program that is not a 26-bit one).
#define ADDR_LIMIT_32BIT 0x0800000
#define MMAP_PAGE_ZERO 0x0100000
#define ADDR_COMPAT_LAYOUT 0x0200000
// The execution domain: the low byte.
#define PER_MASK 0x00ff
// Bits a set-ID exec drops: they would weaken the new program's layout.
#define PER_CLEAR_ON_SETID (READ_IMPLIES_EXEC | ADDR_NO_RANDOMIZE | ADDR_COMPAT_LAYOUT | MMAP_PAGE_ZERO)
