// User page tables: long descriptors reached through TTBR0. The first level
// has four entries (one per GiB of the 3 GiB user half), each pointing at a
// second-level table of 512 entries (2 MiB each), each pointing at a
// third-level table of 512 page entries.
#pragma once

#include <kavro/types.h>

struct mm_struct;

// Page descriptor bits.
#define PTE_VALID 0x3ull           // a page (level 3) or table descriptor
#define PTE_ATTR_NORMAL 0x71cull   // write-allocate, inner shareable, accessed
#define PTE_AP_USER (1ull << 6)    // EL0 may access
#define PTE_AP_RDONLY (1ull << 7)  // read only at both levels
#define PTE_NG (1ull << 11)        // tagged with the address-space id
#define PTE_UPXN (1ull << 53)      // never executed by the kernel
#define PTE_UXN (1ull << 54)       // never executed by user space
// Software bits (ignored by the walk).
#define PTE_SW_DIRTY (1ull << 55)  // written since mapped
#define PTE_SW_SPECIAL (1ull << 56) // no page record behind it (the zero page)
#define PTE_ADDR_MASK 0xfffffff000ull
#define PTE_TABLE (3ull)

#define USER_PTRS_L1 3u // entries of the first level below the user limit

static inline bool pte_present(u64 e) { return (e & 3) == 3; }
static inline bool pte_write(u64 e) { return !(e & PTE_AP_RDONLY); }
static inline bool pte_user(u64 e) { return e & PTE_AP_USER; }
static inline u64 pte_phys(u64 e) { return e & PTE_ADDR_MASK; }
static inline unsigned long pte_pfn(u64 e) { return (unsigned long)(e >> 12) & 0xffffff; }
static inline u64 pte_wrprotect(u64 e) { return e | PTE_AP_RDONLY; }
static inline u64 pte_mkwrite(u64 e) { return (e & ~PTE_AP_RDONLY) | PTE_SW_DIRTY; }

extern "C" {
// The first-level table of a new user address space, and its release.
int pgd_alloc(mm_struct *mm);
void pgd_free(mm_struct *mm);
// The level-3 entry of `addr`, allocating the tables on the way when
// `alloc` (null when absent or out of memory).
u64 *pte_offset(mm_struct *mm, unsigned long addr, bool alloc);
// The second-level (2 MiB) descriptor above addr's entry, 0 when there is
// none (for reports of bad entries).
u64 pmd_entry(mm_struct *mm, unsigned long addr);
// Writes one entry (with the barrier the walker needs).
void set_pte(u64 *ptep, u64 val);
// Frees every second- and third-level table below the user limit; the
// first level is cleared and the address space's TLB entries dropped.
void free_pgtables(mm_struct *mm);
// The address-space id part of the TTBR0 value (0 for the kernel's).
unsigned int mm_asid(const mm_struct *mm);
// TLB maintenance for user mappings, on all CPUs.
void flush_tlb_page(mm_struct *mm, unsigned long addr);
void flush_tlb_range(mm_struct *mm, unsigned long start, unsigned long end);
void flush_tlb_mm(mm_struct *mm);
// The descriptor bits of an area's protection.
u64 arm_user_prot(unsigned long vm_flags);
// Makes instructions written through the kernel's mapping of a page
// visible to instruction fetch.
void sync_icache_page(void *kaddr);
// The TTBR0 value of the kernel's own tables (for starting CPUs).
u64 arm_kernel_ttbr0(void);
}
