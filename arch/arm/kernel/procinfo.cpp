// Processor-record lookup and the multiprocessor test of the entry code.
// Runs with the MMU off: only arguments are touched.
#include <asm/procinfo.h>

extern "C" {

const processor_record *lookup_processor_record(const processor_record *begin,
                                                const processor_record *end, u32 midr)
{
    for (const processor_record *r = begin; r < end; r++)
        if ((midr & r->cpu_mask) == r->cpu_val)
            return r;
    return nullptr;
}

bool cpu_needs_scu_count(u32 midr) { return (midr & 0xff00fff0u) == 0x4100c090u; }

bool cpu_reports_smp(u32 midr, u32 mpidr, u32 scu_cpus)
{
    if (((midr >> 16) & 0xf) != 0xf)
        return false;
    u32 id = midr & 0xff00fff0u;
    if (id == 0x4100b020u)
        return true;
    if ((mpidr >> 30) != 2u)
        return false;
    if (id == 0x4100c090u)
        return scu_cpus > 1;
    return true;
}

} // extern "C"
