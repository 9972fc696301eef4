// Memory set-up of the architecture: the RAM banks of the device tree go to
// memblock with the kernel, the tree and the RAM disk reserved; low memory
// is mapped; the zones are laid out. Later the core allocators start.
#include <asm/cacheflush.h>
#include <asm/early_mmu.h>
#include <asm/mmu.h>
#include <asm/procinfo.h>

#include <kavro/dma-mapping.h>
#include <kavro/efivars.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/of_fdt.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>

#include <asm/io.h>

extern "C" {
#include <libfdt.h>
}

extern "C" {
extern char _text[], _etext[], __init_begin[], __init_end[], _edata[], __bss_start[], __bss_stop[], _end[];
}

void build_mem_type_table();
phys_addr_t arm_compute_lowmem_limit(phys_addr_t phys_base);
void map_lowmem(phys_addr_t phys_base, phys_addr_t limit);
void arm_vectors_init();
extern "C" void arm_exception_selftest();
// "kavro.mm_selftest": the memory self-tests (kernel mappings here, user
// address spaces in mm/mm_selftest.cpp).
extern "C" bool mm_selftest;
bool mm_selftest;
extern "C" void arm_dt_init_cpu_maps(const void *fdt);
void spectre_cpu_setup(unsigned int cpu, bool booting);

namespace {

// The allocators' rate limits run on the generic timer until time keeping
// exists.
unsigned long arm_clock_ms()
{
    u32 lo, hi, freq;
    __asm__ volatile("isb\n\tmrrc p15, 0, %0, %1, c14" : "=r"(lo), "=r"(hi));
    __asm__ volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(freq));
    u64 ticks = ((u64)hi << 32) | lo;
    return freq ? (unsigned long)(ticks / (freq / 1000 ? freq / 1000 : 1)) : 0;
}

phys_addr_t phys_base;

phys_addr_t kernel_pa(const void *va) { return (phys_addr_t)((uintptr_t)va - PAGE_OFFSET) + phys_base; }

// Adds the "reg" ranges of every memory node.
void scan_memory(const void *fdt)
{
    int ac = dt_root_addr_cells ? dt_root_addr_cells : 2, sc = dt_root_size_cells ? dt_root_size_cells : 1;
    for (int node = fdt_next_node(fdt, -1, nullptr); node >= 0; node = fdt_next_node(fdt, node, nullptr)) {
        const char *type = (const char *)fdt_getprop(fdt, node, "device_type", nullptr);
        if (!type || strcmp(type, "memory"))
            continue;
        const char *status = (const char *)fdt_getprop(fdt, node, "status", nullptr);
        if (status && strcmp(status, "okay") && strcmp(status, "ok"))
            continue;
        int len;
        const u32 *reg = (const u32 *)fdt_getprop(fdt, node, "reg", &len);
        if (!reg)
            continue;
        int entries = len / (int)(4 * (ac + sc));
        for (int i = 0; i < entries; i++, reg += ac + sc) {
            u64 base = of_read_number(reg, ac), size = of_read_number(reg + ac, sc);
            if (size)
                memblock_add(base, size);
        }
    }
}

void reserve_fdt_ranges(const void *fdt)
{
    memblock_reserve(initial_boot_params_phys, fdt_totalsize(fdt));
    int n = fdt_num_mem_rsv(fdt);
    for (int i = 0; i < n; i++) {
        u64 a, s;
        if (!fdt_get_mem_rsv(fdt, i, &a, &s) && s)
            memblock_reserve(a, s);
    }
}

void print_layout()
{
    auto kb = [](unsigned long a, unsigned long b) { return (long)((b - a) >> 10); };
    auto mb = [](unsigned long a, unsigned long b) { return (long)((b - a) >> 20); };
    unsigned long lowmem_end = (unsigned long)high_memory;
    pr_notice("Virtual kernel memory layout:\n"
              "    vector  : 0x%08lx - 0x%08lx   (%4ld kB)\n"
              "    fixmap  : 0x%08lx - 0x%08lx   (%4ld kB)\n"
              "    vmalloc : 0x%08lx - 0x%08lx   (%4ld MB)\n"
              "    lowmem  : 0x%08lx - 0x%08lx   (%4ld MB)\n"
              "      .text : 0x%08lx - 0x%08lx   (%4ld kB)\n"
              "      .init : 0x%08lx - 0x%08lx   (%4ld kB)\n"
              "      .data : 0x%08lx - 0x%08lx   (%4ld kB)\n"
              "       .bss : 0x%08lx - 0x%08lx   (%4ld kB)\n",
              VECTORS_BASE, VECTORS_BASE + 0x2000ul, kb(VECTORS_BASE, VECTORS_BASE + 0x2000ul),
              (unsigned long)FDT_FIXED_VIRT, 0xfff00000ul, kb(FDT_FIXED_VIRT, 0xfff00000ul), vmalloc_start,
              vmalloc_end, mb(vmalloc_start, vmalloc_end), (unsigned long)PAGE_OFFSET, lowmem_end,
              mb(PAGE_OFFSET, lowmem_end), (unsigned long)_text, (unsigned long)_etext,
              kb((unsigned long)_text, (unsigned long)_etext), (unsigned long)__init_begin,
              (unsigned long)__init_end, kb((unsigned long)__init_begin, (unsigned long)__init_end),
              (unsigned long)__init_end, (unsigned long)_edata,
              kb((unsigned long)__init_end, (unsigned long)_edata), (unsigned long)__bss_start,
              (unsigned long)__bss_stop, kb((unsigned long)__bss_start, (unsigned long)__bss_stop));
}

// A test-only check of the kernel's own mappings: vmalloc pages, a device
// mapping of the first UART, and the object allocator. The same parameter
// runs the user address-space self-test later in the start-up.
int mm_selftest_setup(char *)
{
    mm_selftest = true;
    return 1;
}
__setup("kavro.mm_selftest", mm_selftest_setup);

void run_mm_selftest()
{
    const unsigned long size = 1 << 20;
    u32 *v = (u32 *)vmalloc(size);
    bool vm_ok = v != nullptr;
    for (unsigned long i = 0; vm_ok && i < size / 4; i += 1024)
        v[i] = (u32)i * 2654435761u;
    for (unsigned long i = 0; vm_ok && i < size / 4; i += 1024)
        vm_ok = v[i] == (u32)i * 2654435761u && vmalloc_to_page(&v[i]) != nullptr;
    vfree(v);
    // Freed pages are out of reach through the range at once (only the TLB
    // flush waits for the lazy purge).
    for (unsigned long off = 0; vm_ok && off < size; off += PAGE_SIZE)
        vm_ok = arm_walk((unsigned long)v + off) == ~(phys_addr_t)0;
    volatile u32 *uart = (volatile u32 *)ioremap(0x09000000, 0x1000);
    u32 id = uart ? uart[0xfe0 / 4] & 0xff : 0;
    iounmap(uart);
    void *k = kmalloc(100, GFP_KERNEL);
    kfree(k);
    pr_info("mm self-test: vmalloc %s, ioremap %s (uart id 0x%02x), kmalloc %s\n", vm_ok ? "ok" : "FAILED",
            id == 0x11 ? "ok" : "FAILED", id, k ? "ok" : "FAILED");
}

// Whether [base, base + size) lies inside one bank of usable RAM.
bool region_is_memory(phys_addr_t base, phys_addr_t size)
{
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        const memblock_region *r = &memblock.memory.regions[i];
        if (base >= r->base && base - r->base <= r->size && size <= r->size - (base - r->base))
            return true;
    }
    return false;
}

// The boot loader's RAM disk is kept only where the kernel can reach it
// and nothing else lives; otherwise it is forgotten and the boot goes on
// with the built-in archive alone.
void reserve_initrd()
{
    if (!phys_initrd_size)
        return;
    unsigned long long start = phys_initrd_start;
    unsigned long size = phys_initrd_size;
    const char *why = nullptr;
    if (start + size < start || !region_is_memory(phys_initrd_start, size))
        why = "is not a memory region";
    else if (memblock_is_region_reserved(phys_initrd_start, size))
        why = "overlaps in-use memory region";
    if (why) {
        pr_err("INITRD: 0x%08llx+0x%08lx %s - disabling initrd\n", start, size, why);
        phys_initrd_start = 0;
        phys_initrd_size = 0;
        return;
    }
    memblock_reserve(phys_initrd_start, size);
}

} // namespace

extern "C" {

void *phys_to_virt_linear(phys_addr_t pa) { return phys_to_virt(pa); }

// Called by the architecture set-up with the device tree.
void arm_memory_setup(const void *fdt)
{
    mm_clock_ms = arm_clock_ms;
    arm_dt_init_cpu_maps(fdt);
    memblock_reset();
    scan_memory(fdt);
    if (memblock.memory.total_size == 0)
        memblock_add(kernel_phys_start, 128ull << 20);
    phys_base = kernel_phys_start & ~(phys_addr_t)(SECTION_SIZE_2M - 1);

    // Only what the linear map can reach is usable: RAM below the kernel's
    // base or above the low-memory limit is given up.
    phys_addr_t limit = arm_compute_lowmem_limit(phys_base);
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        const memblock_region *r = &memblock.memory.regions[i];
        phys_addr_t s = r->base, e = r->base + r->size;
        if (e <= phys_base || s >= limit) {
            phys_addr_t last = e - 1;
            pr_notice("Ignoring RAM at %pa-%pa\n", &s, &last);
        } else if (e > limit) {
            phys_addr_t last = e - 1;
            pr_notice("Ignoring RAM at %pa-%pa\n", &limit, &last);
        }
    }
    if (phys_base)
        memblock_remove(0, phys_base);
    memblock_remove(limit, ~(phys_addr_t)0 - limit);
    phys_addr_t ram_end = memblock_end_of_DRAM();
    arm_lowmem_limit = ram_end < limit ? ram_end : limit;

    // The kernel with the entry code's tables below it, the device tree,
    // the RAM disk.
    memblock_reserve(kernel_phys_start, kernel_pa(_end) - kernel_phys_start);
    reserve_fdt_ranges(fdt);
    reserve_initrd();

    // Early allocations stay within what the entry code mapped until the
    // linear map is complete.
    memblock_set_current_limit(kernel_phys_end);
    build_mem_type_table();
    map_lowmem(phys_base, arm_lowmem_limit);
    mm_direct_phys_base = phys_base;
    mm_direct_virt_base = PAGE_OFFSET;
    extern phys_addr_t mm_lowmem_end;
    mm_lowmem_end = arm_lowmem_limit;
    // On the UEFI road the firmware's runtime memory is kept before the
    // first allocation that may land on it (they come from the top).
    efi_init(fdt);
    memblock_set_current_limit(arm_lowmem_limit);
    high_memory = (void *)(uintptr_t)(PAGE_OFFSET + (arm_lowmem_limit - phys_base));
    vmalloc_start = ((unsigned long)high_memory + VMALLOC_OFFSET) & ~(VMALLOC_OFFSET - 1);
    vmalloc_end = VMALLOC_END;

    arm_vectors_init();

    // All of low memory is in reach of 32-bit devices: the bounce pool is
    // made only when "swiotlb=force" asks for it.
    swiotlb_init(false);

    unsigned long max_zone_pfn[MAX_NR_ZONES] = {PHYS_PFN(arm_lowmem_limit), PHYS_PFN(arm_lowmem_limit)};
    free_area_init(max_zone_pfn);
    if (memblock_debug)
        memblock_dump_all();
}

void setup_per_cpu_areas()
{
    // No per-CPU variable is linked into the image yet: the first chunk
    // holds the reserved and dynamic parts only.
    if (pcpu_setup_areas(nullptr, 0))
        panic("Failed to initialize percpu areas.");
}

void mm_core_init()
{
    mm_kernel_sections sec = {
        (unsigned long)(_etext - _text),
        (unsigned long)(_edata - __init_end),
        (unsigned long)(__init_begin - _etext),
        (unsigned long)(__init_end - __init_begin),
        (unsigned long)(__bss_stop - __bss_start),
    };
    mem_init(&sec);
    kmem_cache_init();
    vmalloc_init();
    // The PCI I/O port window is a fixed part of the vmalloc space.
    vmap_reserve_fixed(0xfee00000ul, 0x100000ul, nullptr);
    setup_per_cpu_pageset();
    print_layout();
    // The boot CPU's branch-predictor hardening (the secondaries choose
    // theirs as they come up).
    spectre_cpu_setup(0, true);
    if (mm_selftest)
        run_mm_selftest();
    // Runs through the vectors the hardening chose.
    arm_exception_selftest();
}

// Gives the start-up code and data back once the first program runs.
void free_initmem()
{
    free_reserved_area(__init_begin, __init_end, -1, "unused kernel");
}

} // extern "C"

// Fatal states of the allocators end in the kernel's panic.
[[noreturn]] void mm_panic(const char *msg) { panic("%s", msg); }

// The watermarks follow the final managed page counts.
static int mm_wmark_init() { return init_per_zone_wmark_min(); }
postcore_initcall(mm_wmark_init);
