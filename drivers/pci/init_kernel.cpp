// Start-up of the PCI bus (after the driver core) and of the generic ECAM
// host driver (with the other drivers; it scans when its node's device
// appears).
#include <kavro/init.h>
#include <kavro/pci.h>

int pci_host_generic_init(void);

namespace {
int pci_bus_start(void) { return pci_driver_init(); }
int pci_host_start(void) { return pci_host_generic_init(); }
} // namespace

postcore_initcall(pci_bus_start);
device_initcall(pci_host_start);
