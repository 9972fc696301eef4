// I/O mappings: device memory gets a range of the vmalloc window and page
// mappings with the memory type's attributes. RAM the kernel owns is never
// remapped with other attributes (that would alias its cacheable mapping).
#include <asm/io.h>
#include <asm/mmu.h>

#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/vmalloc.h>

namespace {

// Page attributes: device (AttrIndx 0), normal non-cacheable (1), normal
// write-back write-allocate (7); kernel only, never executable for devices.
constexpr u64 PTE_ATTR_NC = 0x707, PTE_ATTR_WBWA = PTE_NORMAL;
const mem_type mem_types[MT_NR_TYPES] = {
    {PTE_DEVICE | PTE_XN | PTE_PXN},             // MT_DEVICE
    {PTE_DEVICE | PTE_XN | PTE_PXN},             // MT_DEVICE_NONSHARED
    {PTE_ATTR_WBWA | PTE_XN | PTE_PXN},          // MT_DEVICE_CACHED
    {PTE_ATTR_NC | PTE_XN | PTE_PXN},            // MT_DEVICE_WC
    {PTE_ATTR_WBWA},                             // MT_MEMORY_RWX
    {PTE_ATTR_WBWA | PTE_XN},                    // MT_MEMORY_RW
    {PTE_ATTR_WBWA | PTE_XN | (2ull << 6)},      // MT_MEMORY_RO
    {PTE_ATTR_NC},                               // MT_MEMORY_RWX_NONCACHED
    {PTE_ATTR_NC | PTE_XN},                      // MT_MEMORY_DMA_READY
};

// The I/O port window of PCI: 64 KiB of ports at a fixed virtual place.
constexpr unsigned long PCI_IO_VIRT_BASE = 0xfee00000ul, IO_SPACE_LIMIT = 0xffff;

void *remap(phys_addr_t phys, size_t size, unsigned int mtype, const void *caller)
{
    if (!size || mtype >= MT_NR_TYPES)
        return nullptr;
    phys_addr_t last = phys + size - 1;
    if (last < phys)
        return nullptr;
    phys_addr_t base = phys & ~(phys_addr_t)(PAGE_SIZE - 1);
    unsigned long offset = (unsigned long)(phys - base);
    size_t len = PAGE_ALIGN(size + offset);
    // The linear map already covers RAM; a second mapping with other
    // attributes is refused.
    if (pfn_valid(PHYS_PFN(base)) && base < arm_lowmem_limit) {
        pr_warn("ioremap: refusing to remap RAM at 0x%08llx\n", (unsigned long long)base);
        return nullptr;
    }
    vm_struct *area = get_vm_area_caller(len, VM_IOREMAP, caller);
    if (!area)
        return nullptr;
    area->phys_addr = base;
    unsigned long va = (unsigned long)area->addr;
    for (size_t o = 0; o < len; o += PAGE_SIZE) {
        if (arm_map_page(va + o, base + o, mem_types[mtype].prot_pte)) {
            vunmap(area->addr);
            return nullptr;
        }
    }
    return (void *)(va + offset);
}

} // namespace

extern "C" {

const mem_type *get_mem_type(unsigned int type) { return type < MT_NR_TYPES ? &mem_types[type] : nullptr; }

void *__arm_ioremap_pfn(unsigned long pfn, unsigned long offset, size_t size, unsigned int mtype)
{
    return remap(PFN_PHYS(pfn) + offset, size, mtype, __builtin_return_address(0));
}

void *ioremap(phys_addr_t phys, size_t size) { return remap(phys, size, MT_DEVICE, __builtin_return_address(0)); }
void *ioremap_cache(phys_addr_t phys, size_t size) { return remap(phys, size, MT_DEVICE_CACHED, __builtin_return_address(0)); }
void *ioremap_wc(phys_addr_t phys, size_t size) { return remap(phys, size, MT_DEVICE_WC, __builtin_return_address(0)); }
void *pci_remap_cfgspace(phys_addr_t phys, size_t size) { return remap(phys, size, MT_DEVICE_NONSHARED, __builtin_return_address(0)); }

int ioremap_page(unsigned long virt, unsigned long phys, const mem_type *mtype)
{
    if (!mtype)
        return -EINVAL;
    return arm_map_page(virt, phys, mtype->prot_pte);
}

void iounmap(volatile void *addr)
{
    unsigned long va = (unsigned long)addr & PAGE_MASK;
    if (!is_vmalloc_addr((void *)va))
        return;
    vunmap((void *)va);
}

int pci_ioremap_io(unsigned int offset, phys_addr_t phys_addr)
{
    if (offset + 0x10000u > IO_SPACE_LIMIT + 1)
        return -EINVAL;
    for (unsigned int o = 0; o < 0x10000u; o += PAGE_SIZE) {
        int r = arm_map_page(PCI_IO_VIRT_BASE + offset + o, phys_addr + o, mem_types[MT_DEVICE].prot_pte);
        if (r)
            return r;
    }
    return 0;
}

void *ioport_map(unsigned long port, unsigned int nr)
{
    if (port > IO_SPACE_LIMIT || nr > IO_SPACE_LIMIT + 1 - port)
        return nullptr;
    return (void *)(PCI_IO_VIRT_BASE + port);
}

void ioport_unmap(void *) {}

void pci_iounmap(void *, void *addr)
{
    unsigned long a = (unsigned long)addr;
    if (a >= PCI_IO_VIRT_BASE && a <= PCI_IO_VIRT_BASE + IO_SPACE_LIMIT)
        return;
    iounmap(addr);
}

} // extern "C"

// /dev/mem and the like: device pages uncached, RAM as normal memory.
extern "C" u64 phys_mem_access_prot(unsigned long pfn)
{
    return pfn_valid(pfn) ? PTE_NORMAL : (PTE_DEVICE | PTE_XN | PTE_PXN);
}
