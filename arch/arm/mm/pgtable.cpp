// User page tables through TTBR0, address-space ids and the switch.
//
// The kernel half (0xC0000000 up) is translated through TTBR1 and never
// changes here. Each user address space has its own first level of four
// entries; the fourth (0xC0000000..) stays empty since TTBR0 never walks it.
//
// Address-space ids: 8 bits in TTBR0[55:48], 0 kept for the kernel's own
// tables. An address space's `context_id` is generation << 8 | id. When the
// ids run out the generation moves on: the bitmap is cleared except for the
// id each CPU is running (kept, so that running address spaces keep theirs),
// and every CPU flushes its TLB before its next switch.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>

#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/string.h>

#include "../kernel/spectre.h"

extern "C" {
unsigned long arm_smccc_hvc(unsigned long fn, unsigned long a1, unsigned long a2, unsigned long a3);
unsigned long arm_smccc_smc(unsigned long fn, unsigned long a1, unsigned long a2, unsigned long a3);
}

namespace {

constexpr unsigned int ASID_BITS = 8;
constexpr u64 ASID_MASK = (1ull << ASID_BITS) - 1;
constexpr u64 ASID_FIRST_VERSION = 1ull << ASID_BITS;
constexpr unsigned int NUM_ASIDS = 1u << ASID_BITS;

spinlock_t asid_lock = __SPIN_LOCK_UNLOCKED(asid_lock);
u64 asid_generation = ASID_FIRST_VERSION;
u32 asid_map[NUM_ASIDS / 32];
unsigned int cur_idx = 1;
u64 active_asids[NR_CPUS];
u64 reserved_asids[NR_CPUS];
unsigned long tlb_flush_pending;
u64 kernel_ttbr0_value;

inline bool test_bit(unsigned int n) { return asid_map[n / 32] & (1u << (n % 32)); }
inline void set_bit(unsigned int n) { asid_map[n / 32] |= 1u << (n % 32); }

inline void dsb_ishst() { __asm__ volatile("dsb ishst" ::: "memory"); }
inline void dsb_ish() { __asm__ volatile("dsb ish" ::: "memory"); }
inline void isb() { __asm__ volatile("isb" ::: "memory"); }

inline u64 read_ttbr0()
{
    u32 lo, hi;
    __asm__ volatile("mrrc p15, 0, %0, %1, c2" : "=r"(lo), "=r"(hi));
    return ((u64)hi << 32) | lo;
}

inline void write_ttbr0(u64 v)
{
    __asm__ volatile("mcrr p15, 0, %0, %1, c2" ::"r"((u32)v), "r"((u32)(v >> 32)) : "memory");
    isb();
}

inline void local_tlbiall()
{
    dsb_ish();
    __asm__ volatile("mcr p15, 0, %0, c8, c7, 0" ::"r"(0u) : "memory"); // TLBIALL
    __asm__ volatile("mcr p15, 0, %0, c7, c5, 6" ::"r"(0u) : "memory"); // BPIALL
    dsb_ish();
    isb();
}

// A new generation: ids running on a CPU stay reserved for their address
// spaces, everything else is free again.
void flush_context()
{
    memset(asid_map, 0, sizeof asid_map);
    set_bit(0);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        u64 a = active_asids[cpu];
        if (!a)
            a = reserved_asids[cpu];
        if (a)
            set_bit((unsigned int)(a & ASID_MASK));
        reserved_asids[cpu] = a;
    }
    tlb_flush_pending = ~0ul;
}

bool check_update_reserved(u64 ctx, u64 newctx)
{
    bool hit = false;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (reserved_asids[cpu] == ctx) {
            reserved_asids[cpu] = newctx;
            hit = true;
        }
    }
    return hit;
}

u64 new_context(mm_struct *mm)
{
    u64 ctx = mm->context_id;
    if (ctx) {
        unsigned int asid = (unsigned int)(ctx & ASID_MASK);
        u64 newctx = asid_generation | asid;
        if (check_update_reserved(ctx, newctx))
            return newctx;
        if (!test_bit(asid)) {
            set_bit(asid);
            return newctx;
        }
    }
    for (int pass = 0; pass < 2; pass++) {
        for (unsigned int i = 0; i < NUM_ASIDS - 1; i++) {
            unsigned int asid = 1 + (cur_idx - 1 + i) % (NUM_ASIDS - 1);
            if (!test_bit(asid)) {
                set_bit(asid);
                cur_idx = asid + 1 < NUM_ASIDS ? asid + 1 : 1;
                return asid_generation | asid;
            }
        }
        asid_generation += ASID_FIRST_VERSION;
        flush_context();
        cur_idx = 1;
    }
    return asid_generation; // not reached: a new generation always has a free id
}

// The branch-predictor hardening of this CPU, before another address space
// runs: predictions trained by the previous one must not steer the next.
void harden_branch_predictor(unsigned int cpu)
{
    switch (spectre_v2_cpu_method[cpu]) {
    case SPECTRE_V2_METHOD_BPIALL:
        __asm__ volatile("mcr p15, 0, %0, c7, c5, 6" ::"r"(0u) : "memory");
        break;
    case SPECTRE_V2_METHOD_ICIALLU:
        __asm__ volatile("mcr p15, 0, %0, c7, c5, 0" ::"r"(0u) : "memory");
        break;
    case SPECTRE_V2_METHOD_SMC:
        arm_smccc_smc(0x80008000u, 0, 0, 0); // SMCCC_ARCH_WORKAROUND_1
        break;
    case SPECTRE_V2_METHOD_HVC:
        arm_smccc_hvc(0x80008000u, 0, 0, 0);
        break;
    default:
        break;
    }
}

// The kernel's first level for TTBR0 after start-up: empty, so that a
// kernel thread's speculative walks of low addresses find nothing.
u64 *empty_pgd;
u64 empty_pgd_phys;

} // namespace

extern "C" {

u64 arm_kernel_ttbr0(void)
{
    if (!kernel_ttbr0_value)
        kernel_ttbr0_value = read_ttbr0() & ~(ASID_MASK << 48);
    return kernel_ttbr0_value;
}

unsigned int mm_asid(const mm_struct *mm) { return (unsigned int)(mm->context_id & ASID_MASK); }

int pgd_alloc(mm_struct *mm)
{
    unsigned long p = get_zeroed_page(GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    mm->pgd = (void *)p;
    mm->pgd_phys = virt_to_phys((void *)p);
    return 0;
}

void pgd_free(mm_struct *mm)
{
    if (mm->pgd)
        free_page((unsigned long)mm->pgd);
    mm->pgd = nullptr;
}

void set_pte(u64 *ptep, u64 val)
{
    // A 64-bit entry written in one access: the walker never sees half.
    __atomic_store_n(ptep, val, __ATOMIC_RELAXED);
    dsb_ishst();
}

u64 *pte_offset(mm_struct *mm, unsigned long addr, bool alloc)
{
    if (addr >= TASK_SIZE || !mm->pgd)
        return nullptr;
    u64 *l1 = (u64 *)mm->pgd;
    u64 *lvl = l1;
    unsigned int idx[2] = {(unsigned int)(addr >> 30), (unsigned int)((addr >> 21) & 511)};
    for (int level = 0; level < 2; level++) {
        u64 d = __atomic_load_n(&lvl[idx[level]], __ATOMIC_RELAXED);
        if ((d & 3) != 3) {
            if (!alloc)
                return nullptr;
            unsigned long t = get_zeroed_page(GFP_KERNEL);
            if (!t)
                return nullptr;
            spin_lock(&mm->page_table_lock);
            d = lvl[idx[level]];
            if ((d & 3) != 3) {
                d = virt_to_phys((void *)t) | PTE_TABLE;
                set_pte(&lvl[idx[level]], d);
                t = 0;
            }
            spin_unlock(&mm->page_table_lock);
            if (t)
                free_page(t);
        }
        lvl = (u64 *)phys_to_virt(d & PTE_ADDR_MASK);
    }
    return &lvl[(addr >> 12) & 511];
}

u64 pmd_entry(mm_struct *mm, unsigned long addr)
{
    if (addr >= TASK_SIZE || !mm->pgd)
        return 0;
    u64 d = __atomic_load_n(&((u64 *)mm->pgd)[addr >> 30], __ATOMIC_RELAXED);
    if ((d & 3) != 3)
        return 0;
    return __atomic_load_n(&((u64 *)phys_to_virt(d & PTE_ADDR_MASK))[(addr >> 21) & 511], __ATOMIC_RELAXED);
}

void free_pgtables(mm_struct *mm)
{
    u64 *l1 = (u64 *)mm->pgd;
    if (!l1)
        return;
    u64 l2s[USER_PTRS_L1];
    for (unsigned int i = 0; i < USER_PTRS_L1; i++) {
        l2s[i] = l1[i];
        l1[i] = 0;
    }
    dsb_ishst();
    flush_tlb_mm(mm);
    for (unsigned int i = 0; i < USER_PTRS_L1; i++) {
        if ((l2s[i] & 3) != 3)
            continue;
        u64 *l2 = (u64 *)phys_to_virt(l2s[i] & PTE_ADDR_MASK);
        for (unsigned int j = 0; j < 512; j++)
            if ((l2[j] & 3) == 3)
                free_page((unsigned long)phys_to_virt(l2[j] & PTE_ADDR_MASK));
        free_page((unsigned long)l2);
    }
}

void flush_tlb_page(mm_struct *mm, unsigned long addr)
{
    dsb_ishst();
    __asm__ volatile("mcr p15, 0, %0, c8, c3, 1" ::"r"((u32)(addr & PAGE_MASK) | mm_asid(mm)) : "memory");
    dsb_ish();
    isb();
}

void flush_tlb_mm(mm_struct *mm)
{
    dsb_ishst();
    __asm__ volatile("mcr p15, 0, %0, c8, c3, 2" ::"r"(mm_asid(mm)) : "memory"); // TLBIASIDIS
    dsb_ish();
    isb();
}

void flush_tlb_range(mm_struct *mm, unsigned long start, unsigned long end)
{
    if (end - start > 64 * PAGE_SIZE) {
        flush_tlb_mm(mm);
        return;
    }
    dsb_ishst();
    for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE)
        __asm__ volatile("mcr p15, 0, %0, c8, c3, 1" ::"r"((u32)a | mm_asid(mm)) : "memory");
    dsb_ish();
    isb();
}

u64 arm_user_prot(unsigned long vm_flags)
{
    u64 prot = PTE_VALID | PTE_ATTR_NORMAL | PTE_NG | PTE_UPXN;
    if (vm_flags & (VM_READ | VM_WRITE | VM_EXEC))
        prot |= PTE_AP_USER;
    // Private writable pages start read-only: the first write copies.
    if (!(vm_flags & VM_WRITE) || !(vm_flags & VM_SHARED))
        prot |= PTE_AP_RDONLY;
    if (!(vm_flags & VM_EXEC))
        prot |= PTE_UXN;
    return prot;
}

void sync_icache_page(void *kaddr)
{
    v7_coherent_kern_range((unsigned long)kaddr, (unsigned long)kaddr + PAGE_SIZE);
}

void switch_mm(mm_struct *prev, mm_struct *next, task_struct *tsk)
{
    (void)prev;
    (void)tsk;
    unsigned int cpu = smp_processor_id();
    u64 cur = read_ttbr0() & PTE_ADDR_MASK;
    bool from_boot_tables = cur == (arm_kernel_ttbr0() & PTE_ADDR_MASK);
    if (next == &init_mm || !next->pgd) {
        if (!from_boot_tables || empty_pgd)
            write_ttbr0(empty_pgd ? empty_pgd_phys : arm_kernel_ttbr0());
        return;
    }
    harden_branch_predictor(cpu);
    unsigned long flags;
    spin_lock_irqsave(&asid_lock, flags);
    u64 ctx = next->context_id;
    if (!ctx || ((ctx ^ asid_generation) >> ASID_BITS))
        ctx = next->context_id = new_context(next);
    bool flush = (tlb_flush_pending >> cpu) & 1;
    tlb_flush_pending &= ~(1ul << cpu);
    active_asids[cpu] = ctx;
    __atomic_fetch_or(&next->cpu_mask, 1ul << cpu, __ATOMIC_RELAXED);
    spin_unlock_irqrestore(&asid_lock, flags);
    write_ttbr0(next->pgd_phys | ((ctx & ASID_MASK) << 48));
    // The boot tables map low memory globally (the MMU-on code): entries
    // a CPU took from them must not shadow user addresses.
    if (flush || from_boot_tables)
        local_tlbiall();
}

} // extern "C"

namespace {

// The empty first level for kernel threads that switch to the kernel's
// own address space (set at start-up, before any user address space).
int arm_pgtable_init()
{
    arm_kernel_ttbr0();
    unsigned long p = get_zeroed_page(GFP_KERNEL);
    if (!p)
        return 0;
    empty_pgd = (u64 *)p;
    empty_pgd_phys = virt_to_phys(empty_pgd);
    set_bit(0);
    return 0;
}
core_initcall(arm_pgtable_init);

} // namespace
