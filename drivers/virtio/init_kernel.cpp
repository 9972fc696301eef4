// Start-up of the virtio bus, its memory-mapped and PCI transports and the
// balloon: the bus after the driver core, the drivers with the other
// drivers.
#include <kavro/init.h>
#include <kavro/virtio.h>
#include <kavro/virtio_balloon.h>

#include "virtio_mmio_internal.h"
#include "virtio_pci_common.h"

namespace {
int virtio_bus_start(void) { return virtio_init(); }
int virtio_mmio_start(void) { return virtio_mmio_init(); }
int virtio_balloon_start(void) { return virtio_balloon_init(); }
int virtio_pci_start(void) { return virtio_pci_init(); }
} // namespace

postcore_initcall(virtio_bus_start);
device_initcall(virtio_mmio_start);
device_initcall(virtio_pci_start);
device_initcall(virtio_balloon_start);
