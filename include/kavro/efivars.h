// The firmware's variable services as the kernel uses them: the code that
// calls the UEFI runtime installs them; efivarfs shows the variables.
#pragma once

#include <kavro/efi.h>
#include <kavro/types.h>

struct efivar_operations {
    efi_status_t (*get_variable)(const efi_char16_t *name, const efi_guid_t *vendor, u32 *attr, unsigned long *size,
                                 void *data);
    // The name after *name (empty: the first); EFI_NOT_FOUND at the end.
    efi_status_t (*get_next_variable)(unsigned long *name_size, efi_char16_t *name, efi_guid_t *vendor);
    // Size 0 deletes the variable.
    efi_status_t (*set_variable)(const efi_char16_t *name, const efi_guid_t *vendor, u32 attr, unsigned long size,
                                 const void *data);
    // The variable store's size, what is left of it and the largest
    // variable, for variables of `attr` (optional).
    efi_status_t (*query_variable_info)(u32 attr, u64 *storage, u64 *remaining, u64 *max_size);
};

extern "C" {
// Makes "efivarfs" mountable over these services.
int efivars_register(const efivar_operations *ops);
void efivars_unregister(void);
// The UEFI road: finds the firmware's tables named in the device tree's
// /chosen and keeps its runtime regions out of the allocator (the
// architecture's set-up, once memory is known); the runtime services and
// efivarfs follow at the initcalls. Nothing without those properties.
void efi_init(const void *fdt);
}
