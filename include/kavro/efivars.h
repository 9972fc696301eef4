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
};

extern "C" {
// Makes "efivarfs" mountable over these services.
int efivars_register(const efivar_operations *ops);
void efivars_unregister(void);
}
