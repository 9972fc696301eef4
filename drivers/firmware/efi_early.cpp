// The UEFI road's start-up: the boot wrapper's stub names the firmware's
// system table and memory map in the device tree's /chosen
// ("kavro,uefi-system-table", "kavro,uefi-mmap-*"). Once memory is known
// the runtime regions are copied out of the map (which lies in memory the
// kernel takes over) and the firmware's own code and data are kept out of
// the page allocator; efi_runtime.cpp maps and calls them later. Without
// those properties (the direct-kernel road) nothing is recorded.
#include <kavro/efivars.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <libfdt.h>

#include "efi_boot.h"

extern "C" phys_addr_t arm_lowmem_limit;

efi_boot_info efi_boot;

namespace {

u64 fdt_u64(const void *fdt, int node, const char *name, bool *ok)
{
    int len = 0;
    const void *p = fdt_getprop(fdt, node, name, &len);
    if (!p || (len != 4 && len != 8)) {
        *ok = false;
        return 0;
    }
    if (len == 4)
        return fdt32_to_cpu(*(const fdt32_t *)p);
    fdt64_t v;
    memcpy(&v, p, 8);
    return fdt64_to_cpu(v);
}

bool in_lowmem(u64 phys, u64 size)
{
    return phys >= memblock_start_of_DRAM() && phys + size <= arm_lowmem_limit && phys + size > phys;
}

} // namespace

extern "C" void efi_init(const void *fdt)
{
    int node = fdt ? fdt_path_offset(fdt, "/chosen") : -1;
    if (node < 0)
        return;
    bool ok = true;
    u64 systab = fdt_u64(fdt, node, "kavro,uefi-system-table", &ok);
    u64 map = fdt_u64(fdt, node, "kavro,uefi-mmap-start", &ok);
    u64 map_size = fdt_u64(fdt, node, "kavro,uefi-mmap-size", &ok);
    u64 desc_size = fdt_u64(fdt, node, "kavro,uefi-mmap-desc-size", &ok);
    u64 desc_ver = fdt_u64(fdt, node, "kavro,uefi-mmap-desc-ver", &ok);
    if (!ok)
        return; // the direct-kernel road
    if (desc_ver != 1 || desc_size < sizeof(efi_memory_desc_t) || !in_lowmem(map, map_size) ||
        !in_lowmem(systab, sizeof(efi_system_table_t))) {
        pr_err("efi: unusable memory map (0x%llx, %llu bytes of %llu, version %llu)\n", (unsigned long long)map,
               (unsigned long long)map_size, (unsigned long long)desc_size, (unsigned long long)desc_ver);
        return;
    }
    int n = 0, virt = 0;
    for (u64 off = 0; off + desc_size <= map_size; off += desc_size) {
        efi_memory_desc_t d;
        memcpy(&d, (const u8 *)phys_to_virt(map) + off, sizeof d);
        if (!(d.attribute & EFI_MEMORY_RUNTIME))
            continue;
        if (n == EFI_MAX_RUNTIME_REGIONS) {
            pr_err("efi: more than %d runtime regions\n", EFI_MAX_RUNTIME_REGIONS);
            return;
        }
        efi_boot.regions[n++] = {d.type, d.phys_addr, d.virt_addr, d.num_pages, d.attribute};
        if (d.virt_addr)
            virt++;
    }
    // The firmware's own memory stays out of the allocator.
    for (int i = 0; i < n; i++)
        if (efi_boot.regions[i].type == EfiRuntimeServicesCode || efi_boot.regions[i].type == EfiRuntimeServicesData)
            memblock_reserve((phys_addr_t)efi_boot.regions[i].phys,
                             (phys_addr_t)(efi_boot.regions[i].pages * PAGE_SIZE));
    efi_boot.nr_regions = n;
    efi_boot.virtual_map = n && virt == n;
    efi_boot.systab_phys = (phys_addr_t)systab;
}
