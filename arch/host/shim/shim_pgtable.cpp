// The host has no user page tables: nothing maps a file's pages, so
// fault-around maps nothing and there is nothing to remove. (The kernel's
// versions are in mm/memory.cpp.)
#include <kavro/pagemap.h>

extern "C" {
bool do_set_pte(vm_fault *, page *, unsigned long) { return false; }
void unmap_mapping_range(address_space *, loff_t_k, loff_t_k, int) {}
}
