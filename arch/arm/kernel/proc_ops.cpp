// The operations tables that the processor records point at. They differ
// in what an address-space switch does first against branch-target
// injection; the TLB, user-page and cache tables are shared.
#include <asm/proc_ops.h>
#include <kavro/string.h>

namespace {

void switch_mm_plain() {}
void switch_mm_bpiall() { __asm__ __volatile__("mcr p15, 0, %0, c7, c5, 6" ::"r"(0) : "memory"); }
void switch_mm_iciallu() { __asm__ __volatile__("mcr p15, 0, %0, c7, c5, 0" ::"r"(0) : "memory"); }
void iciallu_check() {}

void tlb_flush_all()
{
    __asm__ __volatile__("dsb ishst\n\tmcr p15, 0, %0, c8, c3, 0\n\tdsb ish\n\tisb" ::"r"(0) : "memory");
}

void user_clear_page(void *page) { memset(page, 0, 4096); }
void user_copy_page(void *to, const void *from) { memcpy(to, from, 4096); }

void icache_invalidate_all()
{
    __asm__ __volatile__("mcr p15, 0, %0, c7, c1, 0\n\tdsb ish\n\tisb" ::"r"(0) : "memory");
}

} // namespace

extern "C" {
constinit const processor_ops v7_processor_functions = {switch_mm_plain, nullptr};
constinit const processor_ops v7_bpiall_processor_functions = {switch_mm_bpiall, nullptr};
constinit const processor_ops v7_iciallu_processor_functions = {switch_mm_iciallu, iciallu_check};
constinit const tlb_ops v7wbi_tlb_fns = {tlb_flush_all};
constinit const user_page_ops v6_user_fns = {user_clear_page, user_copy_page};
constinit const cache_ops v7_cache_fns = {icache_invalidate_all};
constinit const cache_ops b15_cache_fns = {icache_invalidate_all};
}
