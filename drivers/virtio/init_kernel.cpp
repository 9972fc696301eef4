// Start-up of the virtio bus and its memory-mapped transport: the bus
// after the driver core, the transport's driver with the other drivers.
#include <kavro/init.h>
#include <kavro/virtio.h>

#include "virtio_mmio_internal.h"

namespace {
int virtio_bus_start(void) { return virtio_init(); }
int virtio_mmio_start(void) { return virtio_mmio_init(); }
} // namespace

postcore_initcall(virtio_bus_start);
device_initcall(virtio_mmio_start);
