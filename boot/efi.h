// The UEFI stub's own interfaces: what it asks of the processor and how it
// joins the plain boot path.
#pragma once

#include <kavro/efi.h>

extern "C" {

// Processor facts the stub asks of the platform (efi_arch.cpp on ARM; the
// host tests supply their own).
uint32_t efi_arch_cpsr();
uint32_t efi_arch_sctlr();  // of the current mode (HSCTLR in HYP mode)
uint32_t efi_arch_id_mmfr0();

// The plain path, joined once boot services are over (head.S).
[[noreturn]] void enter_from_uefi(uintptr_t kernel, uintptr_t fdt, uintptr_t fdt_size,
                                  uintptr_t heap);

efi_status_t efi_stub_main(efi_handle_t image, efi_system_table_t *systab);

} // extern "C"
