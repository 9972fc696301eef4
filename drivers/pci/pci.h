// Shared inside the PCI core: the device attributes of the bus.
#pragma once

#include <kavro/pci.h>

extern const attribute_group *pci_dev_groups[];
// The uevent variables of a device (class, ids, slot, module alias).
int pci_uevent(const device *dev, kobj_uevent_env *env);
