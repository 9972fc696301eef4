// Processor facts for the UEFI stub.
#include "efi.h"

extern "C" {

uint32_t efi_arch_cpsr()
{
    uint32_t v;
    asm volatile("mrs %0, cpsr" : "=r"(v));
    return v;
}

uint32_t efi_arch_sctlr()
{
    uint32_t v;
    // Mode bits 0x1a mean HYP, which reads HSCTLR through opc1 4. Other modes read SCTLR through
    // opc1 0, so a caller must keep the mode beside the value.
    if ((efi_arch_cpsr() & 0x1f) == 0x1a)
        asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(v));
    else
        asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
    return v;
}

uint32_t efi_arch_id_mmfr0()
{
    uint32_t v;
    asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(v));
    return v;
}

} // extern "C"
