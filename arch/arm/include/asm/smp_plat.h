// Instructions that differ between multiprocessor and uniprocessor systems.
// ALT_SMP gives the multiprocessor form; ALT_UP records the uniprocessor
// replacement, which the entry code writes over it on a uniprocessor.
#pragma once

#define ALT_SMP(instr) "9998:\t" instr "\n\t"
#define ALT_UP(instr)                                   \
    ".pushsection \".alt.smp.init\", \"a\"\n\t"         \
    ".long\t9998b\n\t" instr "\n\t"                     \
    ".popsection\n\t"

// True when the kernel was left in its multiprocessor form at entry.
static inline bool is_smp()
{
    unsigned int r;
    __asm__(ALT_SMP("mov %0, #1") ALT_UP("mov %0, #0") : "=r"(r));
    return r;
}
