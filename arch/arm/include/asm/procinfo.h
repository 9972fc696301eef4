// Processor records: one 52-byte record per processor family that the entry
// code knows; the first record whose (MIDR AND mask) equals its value
// describes the boot CPU. The table itself lives in proc-v7.S; its rows are
// listed once here so that the host build can check the lookup against them.
#pragma once

#define PROC_MM_MMUFLAGS 0x71d
#define PROC_IO_MMUFLAGS 0x401
#define PROC_RECORD_SIZE 52

#ifndef __ASSEMBLER__
#include <kavro/types.h>

struct processor_record {
    u32 cpu_val;          // processor ID value
    u32 cpu_mask;         // processor ID mask
    u32 mm_mmuflags;      // block attributes for kernel RAM
    u32 io_mmuflags;      // block attributes for I/O
    u32 setup_offset;     // set-up routine, relative to the record
    u32 arch_name;        // "armv7"
    u32 elf_name;         // "v7"
    u32 elf_hwcap;        // hardware capability bits for user space
    u32 cpu_name;         // "ARMv7 Processor"
    u32 proc_ops;         // processor operations table
    u32 tlb_ops;          // TLB operations table
    u32 user_ops;         // user page copy/clear operations table
    u32 cache_ops;        // cache operations table
};
static_assert(sizeof(processor_record) == PROC_RECORD_SIZE, "processor record is 13 words");
#endif

// X(value, mask, setup routine, hwcap, processor ops, cache ops)
#define PROCESSOR_RECORD_ROWS(X)                                                         \
    X(0x410fc170, 0xff0ffff0, __v7_mp1_setup, 0x8097, v7_processor_functions, v7_cache_fns) \
    X(0x410fc180, 0xff0ffff0, __v7_mp1_setup, 0x8097, v7_processor_functions, v7_cache_fns) \
    X(0x410fc070, 0xff0ffff0, __v7_mp2_setup, 0x8097, v7_processor_functions, v7_cache_fns) \
    X(0x410fc0d0, 0xff0ffff0, __v7_mp2_setup, 0x8097, v7_bpiall_processor_functions, v7_cache_fns) \
    X(0x410fc0f0, 0xff0ffff0, __v7_mp2_setup, 0x8097, v7_iciallu_processor_functions, v7_cache_fns) \
    X(0x420f00f0, 0xff0ffff0, __v7_mp2_setup, 0x8097, v7_iciallu_processor_functions, b15_cache_fns) \
    X(0x410fc0e0, 0xff0ffff0, __v7_mp2_setup, 0x8097, v7_bpiall_processor_functions, v7_cache_fns) \
    X(0x410fd090, 0xff0ffff0, __v7_setup, 0x8097, v7_bpiall_processor_functions, v7_cache_fns) \
    X(0x410fd0a0, 0xff0ffff0, __v7_setup, 0x8097, v7_bpiall_processor_functions, v7_cache_fns) \
    X(0x510f0400, 0xff0ffc00, __v7_setup, 0x78097, v7_processor_functions, v7_cache_fns) \
    X(0x000f0000, 0x000f0000, __v7_setup, 0x8097, v7_processor_functions, v7_cache_fns)

#ifndef __ASSEMBLER__
extern "C" {
// Walks [begin, end) and returns the first record that matches `midr`, or
// null. Runs with the MMU off: it touches nothing but its arguments.
const processor_record *lookup_processor_record(const processor_record *begin,
                                                const processor_record *end, u32 midr);

// Whether this processor runs as part of a multiprocessor system, from MIDR,
// MPIDR and, for the parts that need it, the snoop-control unit's count of
// processors (0 when not read).
bool cpu_reports_smp(u32 midr, u32 mpidr, u32 scu_cpus);

// The snoop-control unit must be asked for the processor count only for
// this part.
bool cpu_needs_scu_count(u32 midr);

// Processor records linked into the kernel (proc-v7.S).
extern const processor_record __proc_info_begin[], __proc_info_end[];

// Boot facts recorded by the entry code.
extern u64 kernel_phys_start;
extern u64 kernel_phys_end;
extern u32 processor_id;
extern u32 __machine_arch_type;
extern u32 __atags_pointer;       // device-tree physical address, 0 if none
extern u32 cr_alignment;          // the control-register value chosen at entry
extern u64 __pv_offset;           // physical RAM start - 0xC0000000
extern u32 __pv_phys_pfn_offset;  // physical page frame of RAM start
extern u32 __boot_cpu_mode;       // processor mode at entry (bit 31: mismatch)
extern const processor_record *boot_processor_record;
}
#endif
