// Mappings of device memory into the kernel's virtual space.
#pragma once

#include <kavro/types.h>

// Memory types of get_mem_type.
enum arm_mem_type {
    MT_DEVICE = 0,
    MT_DEVICE_NONSHARED,
    MT_DEVICE_CACHED,
    MT_DEVICE_WC,
    MT_MEMORY_RWX,
    MT_MEMORY_RW,
    MT_MEMORY_RO,
    MT_MEMORY_RWX_NONCACHED,
    MT_MEMORY_DMA_READY,
    // Equals the number of types above, 9, as they count up from 0 without gaps; a new type goes
    // before it.
    MT_NR_TYPES
};

struct mem_type {
    // 64 bits wide because long descriptors keep attributes such as PTE_XN in the upper word.
    u64 prot_pte;
};

extern "C" {
void *ioremap(phys_addr_t phys, size_t size);
void *ioremap_cache(phys_addr_t phys, size_t size);
void *ioremap_wc(phys_addr_t phys, size_t size);
// A frame number reaches beyond 32-bit addresses: physical 0x10000200 is pfn 0x10000, offset
// 0x200.
void *__arm_ioremap_pfn(unsigned long pfn, unsigned long offset, size_t size, unsigned int mtype);
int ioremap_page(unsigned long virt, unsigned long phys, const mem_type *mtype);
void iounmap(volatile void *addr);
void *pci_remap_cfgspace(phys_addr_t phys, size_t size);
int pci_ioremap_io(unsigned int offset, phys_addr_t phys_addr);
void *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void *addr);
void pci_iounmap(void *dev, void *addr);
const mem_type *get_mem_type(unsigned int type);
}
