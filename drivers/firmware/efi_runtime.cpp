// The UEFI runtime services on the UEFI road: the boot wrapper's stub
// names the firmware's system table and memory map in /chosen
// ("kavro,uefi-system-table", "kavro,uefi-mmap-*") and has given the
// runtime regions their virtual addresses (SetVirtualAddressMap; a map
// whose runtime entries are all 0 says it failed, and the firmware then
// still runs at its physical addresses). At start-up (efi_early.cpp) the
// runtime regions are kept out of the page allocator; here they are mapped
// at those addresses in an address space of their own, which a call switches to
// (interrupts off, one call at a time), so that the firmware's code finds
// its code, data and devices where it expects them while the kernel's own
// half stays as it is. The variable services then back efivarfs, and
// /sys/firmware/efi/efivars is where it is mounted. Without the /chosen
// properties (the direct-kernel road) nothing of this exists.
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <kavro/efivars.h>
#include <kavro/init.h>
#include <kavro/kobject.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>

#include "efi_boot.h"

extern "C" void switch_mm(mm_struct *prev, mm_struct *next, task_struct *tsk);

namespace {

constexpr u64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull; // "RUNTSERV"
const efi_boot_info &boot = efi_boot;
const efi_runtime_region *const regions = efi_boot.regions;

mm_struct *efi_mm;
efi_runtime_services_t rt; // the services' pointers, read through efi_mm
DEFINE_SPINLOCK(efi_call_lock);

// The attributes of a runtime region's pages in efi_mm: kernel access
// only; code executable (bit 54 is execute-never at every level), data and
// devices not; devices uncached.
u64 region_prot(const efi_runtime_region &r)
{
    if (r.type == EfiMemoryMappedIO || r.type == EfiMemoryMappedIOPortSpace)
        return PTE_DEVICE | PTE_NG | PTE_UPXN | PTE_UXN;
    u64 prot = PTE_VALID | PTE_ATTR_NORMAL | PTE_NG;
    if (r.type != EfiRuntimeServicesCode)
        prot |= PTE_UPXN | PTE_UXN;
    return prot;
}

int map_regions()
{
    for (int i = 0; i < boot.nr_regions; i++) {
        const efi_runtime_region &r = regions[i];
        u64 va = boot.virtual_map ? r.virt : r.phys;
        if (va + r.pages * PAGE_SIZE > TASK_SIZE || va + r.pages * PAGE_SIZE < va) {
            pr_err("efi: runtime region at 0x%llx does not fit below the kernel\n", (unsigned long long)va);
            return -EINVAL;
        }
        u64 prot = region_prot(r);
        for (u64 p = 0; p < r.pages; p++) {
            u64 *pte = pte_offset(efi_mm, (unsigned long)(va + p * PAGE_SIZE), true);
            if (!pte)
                return -ENOMEM;
            set_pte(pte, ((r.phys + p * PAGE_SIZE) & PTE_ADDR_MASK) | prot);
        }
    }
    return 0;
}

// Runs `fn` in the firmware's address space: interrupts off, the calls
// one at a time, the caller's address space back afterwards.
template <typename Fn> efi_status_t efi_call(Fn fn)
{
    unsigned long flags;
    spin_lock_irqsave(&efi_call_lock, flags);
    task_struct *tsk = current;
    mm_struct *back = tsk->mm ? tsk->mm : (tsk->active_mm ? tsk->active_mm : &init_mm);
    switch_mm(back, efi_mm, tsk);
    efi_status_t st = fn();
    switch_mm(efi_mm, back, tsk);
    spin_unlock_irqrestore(&efi_call_lock, flags);
    return st;
}

efi_status_t get_variable(const efi_char16_t *name, const efi_guid_t *vendor, u32 *attr, unsigned long *size,
                          void *data)
{
    uintptr_t sz = *size;
    u32 a = 0;
    efi_status_t st = efi_call([&] { return rt.get_variable(name, vendor, &a, &sz, data); });
    *size = sz;
    if (attr)
        *attr = a;
    return st;
}

efi_status_t get_next_variable(unsigned long *name_size, efi_char16_t *name, efi_guid_t *vendor)
{
    uintptr_t sz = *name_size;
    efi_status_t st = efi_call([&] { return rt.get_next_variable_name(&sz, name, vendor); });
    *name_size = sz;
    return st;
}

efi_status_t set_variable(const efi_char16_t *name, const efi_guid_t *vendor, u32 attr, unsigned long size,
                          const void *data)
{
    return efi_call([&] { return rt.set_variable(name, vendor, attr, size, data); });
}

efi_status_t query_variable_info(u32 attr, u64 *storage, u64 *remaining, u64 *max_size)
{
    if (!rt.query_variable_info)
        return EFI_UNSUPPORTED;
    return efi_call([&] { return rt.query_variable_info(attr, storage, remaining, max_size); });
}

const efivar_operations runtime_var_ops = {
    .get_variable = get_variable,
    .get_next_variable = get_next_variable,
    .set_variable = set_variable,
    .query_variable_info = query_variable_info,
};

// Reads the runtime services table the system table points at; false
// when it is not one.
bool read_runtime_table()
{
    const efi_system_table_t *systab = (const efi_system_table_t *)phys_to_virt(boot.systab_phys);
    if (systab->hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return false;
    const efi_runtime_services_t *table = systab->runtime;
    bool ok = false;
    efi_call([&] {
        // The table is the firmware's runtime data: reached at its
        // address in efi_mm.
        if (table && (uintptr_t)table < TASK_SIZE && table->hdr.signature == EFI_RUNTIME_SERVICES_SIGNATURE) {
            memcpy(&rt, table, sizeof rt < table->hdr.headersize ? sizeof rt : table->hdr.headersize);
            ok = true;
        }
        return EFI_SUCCESS;
    });
    return ok && rt.get_variable && rt.get_next_variable_name && rt.set_variable;
}

bool table_mapped(const void *p)
{
    for (int i = 0; i < boot.nr_regions; i++) {
        u64 va = boot.virtual_map ? regions[i].virt : regions[i].phys;
        u64 at = (u64)(uintptr_t)p;
        if (at >= va && at + sizeof(efi_runtime_services_t) <= va + regions[i].pages * PAGE_SIZE)
            return true;
    }
    return false;
}

int efi_runtime_init()
{
    if (!boot.systab_phys || !boot.nr_regions)
        return 0;
    efi_mm = mm_alloc();
    if (!efi_mm)
        return -ENOMEM;
    int err = map_regions();
    const efi_system_table_t *systab = (const efi_system_table_t *)phys_to_virt(boot.systab_phys);
    if (!err && !table_mapped(systab->runtime))
        err = -EINVAL;
    if (err || !read_runtime_table()) {
        pr_err("efi: runtime services are not usable (%d)\n", err);
        return 0;
    }
    pr_info("efi: runtime services at 0x%lx, %d regions%s\n", (unsigned long)(uintptr_t)systab->runtime,
            boot.nr_regions, boot.virtual_map ? "" : " (physical addresses)");
    // /sys/firmware/efi/efivars: the mount point of efivarfs.
    kobject *fw = kobject_create_and_add("firmware", nullptr);
    kobject *efi = fw ? kobject_create_and_add("efi", fw) : nullptr;
    if (!efi || !kobject_create_and_add("efivars", efi))
        pr_warn("efi: no /sys/firmware/efi/efivars\n");
    err = efivars_register(&runtime_var_ops);
    if (err)
        pr_err("efi: efivarfs not registered (%d)\n", err);
    return 0;
}
subsys_initcall(efi_runtime_init);

} // namespace

