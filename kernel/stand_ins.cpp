// Minimal definitions of functions whose owners have not landed yet; each
// goes when the real one arrives.
#include <kavro/pagemap.h>

extern "C" {

// Stands in for the address-space code's page-table entry set-up of
// fault-around: nothing is mapped ahead of a fault.
bool do_set_pte(vm_fault *, page *, unsigned long) { return false; }

// Stands in for the address-space code's removal of a file range's
// page-table entries: no file page is mapped yet.
void unmap_mapping_range(address_space *, loff_t_k, loff_t_k, int) {}

} // extern "C"
