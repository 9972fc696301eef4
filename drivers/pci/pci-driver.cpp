// The "pci" bus: drivers bind to devices by vendor, device, subsystem ids
// and class; the first matching entry of a driver's table is handed to
// its probe.
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/pci.h>

#include "pci.h"

namespace {

// Binds PCI devices to drivers through the driver core's bus callbacks. Matching and probing both
// search the driver's table with pci_match_id, so the entry passed to the driver is the one that
// made the match. An id field may be a wildcard, and the class is compared only in the bits of
// class_mask: class 0x010802 fits 0x010800 under mask 0xffff00. A bound device holds a reference
// from before its probe until after its removal.
bool id_matches(const pci_device_id *id, const pci_dev *dev)
{
    return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
           (id->device == PCI_ANY_ID || id->device == dev->device) &&
           (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
           (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
           !((id->dev_class ^ dev->dev_class) & id->class_mask);
}

int pci_bus_match(device *dev, device_driver *drv)
{
    return pci_match_id(to_pci_driver(drv)->id_table, to_pci_dev(dev)) ? 1 : 0;
}

int pci_device_probe(device *d)
{
    pci_dev *dev = to_pci_dev(d);
    pci_driver *drv = to_pci_driver(d->driver);
    const pci_device_id *id = pci_match_id(drv->id_table, dev);
    if (!id || !drv->probe)
        return -ENODEV;
    // The reference and the driver pointer are set before the call, so the driver's probe can rely
    // on both; a failure takes back both.
    pci_dev_get(dev);
    dev->driver = drv;
    int err = drv->probe(dev, id);
    if (err) {
        dev->driver = nullptr;
        pci_dev_put(dev);
    }
    return err;
}

void pci_device_remove(device *d)
{
    pci_dev *dev = to_pci_dev(d);
    pci_driver *drv = dev->driver;
    // A driver without a remove callback is still unbound: the pointer is cleared and the
    // reference dropped. The put comes last because it may free the device.
    if (drv && drv->remove)
        drv->remove(dev);
    dev->driver = nullptr;
    pci_dev_put(dev);
}

} // namespace

bus_type pci_bus_type = {
    .name = "pci",
    .dev_groups = pci_dev_groups,
    .match = pci_bus_match,
    .uevent = pci_uevent,
    .probe = pci_device_probe,
    .remove = pci_device_remove,
};

// Returns the first matching entry, so specific entries must come before wildcard ones. PCI_ANY_ID
// is not zero, so an entry of wildcards does not end the table.
const pci_device_id *pci_match_id(const pci_device_id *ids, const pci_dev *dev)
{
    if (!ids)
        return nullptr;
    // The table ends with an entry of all zeroes.
    for (; ids->vendor || ids->subvendor || ids->class_mask; ids++)
        if (id_matches(ids, dev))
            return ids;
    return nullptr;
}

int __pci_register_driver(pci_driver *drv)
{
    drv->driver.name = drv->name;
    drv->driver.bus = &pci_bus_type;
    return driver_register(&drv->driver);
}

void pci_unregister_driver(pci_driver *drv)
{
    driver_unregister(&drv->driver);
}

int pci_driver_init(void)
{
    return bus_register(&pci_bus_type);
}
