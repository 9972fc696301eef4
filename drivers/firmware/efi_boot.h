// What the UEFI road's start-up found (efi_early.cpp) for the runtime
// services (efi_runtime.cpp).
#pragma once

#include <kavro/efi.h>
#include <kavro/types.h>

constexpr int EFI_MAX_RUNTIME_REGIONS = 64;

// A region of the firmware's memory map marked for runtime use.
struct efi_runtime_region {
    u32 type;
    u64 phys;
    u64 virt;
    u64 pages;
    u64 attribute;
};

struct efi_boot_info {
    efi_runtime_region regions[EFI_MAX_RUNTIME_REGIONS];
    int nr_regions;
    phys_addr_t systab_phys; // 0: not booted through UEFI
    bool virtual_map;        // SetVirtualAddressMap took: regions at their `virt`
};

extern efi_boot_info efi_boot;
