// The hardware capabilities that user programs are told of (the auxiliary
// vector's AT_HWCAP and AT_HWCAP2): the processor record's bits, what the
// identification registers show, and what other code adds (the VFP unit).
#include <asm/procinfo.h>
#include <asm/traps.h>

#include <kavro/init.h>

extern "C" {
unsigned long elf_hwcap;
unsigned long elf_hwcap2;
}

namespace {

u32 read_id_isar0()
{
    u32 v;
    __asm__ volatile("mrc p15, 0, %0, c0, c2, 0" : "=r"(v));
    return v;
}

u32 read_id_mmfr0()
{
    u32 v;
    __asm__ volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(v));
    return v;
}

u32 read_cntkctl()
{
    u32 v;
    __asm__ volatile("mrc p15, 0, %0, c14, c1, 0" : "=r"(v));
    return v;
}

int hwcap_init()
{
    if (boot_processor_record)
        elf_hwcap |= boot_processor_record->elf_hwcap;
    // Hardware divide: 1 in Thumb only, 2 in both instruction sets.
    u32 div = read_id_isar0() >> 24 & 0xf;
    if (div >= 1)
        elf_hwcap |= HWCAP_IDIVT;
    if (div >= 2)
        elf_hwcap |= HWCAP_IDIVA;
    // Long descriptors (VMSAv7 with the large physical address extension).
    if ((read_id_mmfr0() & 0xf) >= 5)
        elf_hwcap |= HWCAP_LPAE;
    // The generic timer's event stream, when its driver turned it on.
    if (read_cntkctl() & (1u << 2))
        elf_hwcap |= HWCAP_EVTSTRM;
    return 0;
}
early_initcall(hwcap_init);

} // namespace
