// Operations tables named by the processor records.
#pragma once

struct processor_ops {
    void (*switch_mm_prepare)();  // branch-target hardening before a switch
    void (*hardening_check)();    // start-up check of that hardening, if any
};
struct tlb_ops {
    void (*flush_all)();
};
struct user_page_ops {
    void (*clear_page)(void *page);
    void (*copy_page)(void *to, const void *from);
};
struct cache_ops {
    void (*icache_invalidate_all)();
};

extern "C" {
extern const processor_ops v7_processor_functions, v7_bpiall_processor_functions,
    v7_iciallu_processor_functions;
extern const tlb_ops v7wbi_tlb_fns;
extern const user_page_ops v6_user_fns;
extern const cache_ops v7_cache_fns, b15_cache_fns;
}
