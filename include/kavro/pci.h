// The PCI bus: host bridges that give configuration access and address
// windows, the devices found on their buses with their BARs and
// interrupts, and the drivers that bind to them by id.
#pragma once

#include <kavro/device.h>
#include <kavro/ioport.h>
#include <kavro/list.h>
#include <kavro/pci_regs.h>
#include <kavro/types.h>

#define PCI_ANY_ID (~0u)
#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)

// Configuration accessors' results.
#define PCIBIOS_SUCCESSFUL 0x00
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87

// Six BARs and the expansion ROM.
#define PCI_ROM_RESOURCE 6
#define PCI_NUM_RESOURCES 7

struct pci_bus;
struct pci_dev;

struct pci_ops {
    // The address of register `where` of (bus, devfn), or null when the
    // host cannot reach it.
    void *(*map_bus)(pci_bus *bus, unsigned int devfn, int where);
    int (*read)(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
    int (*write)(pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

// One address window of a host bridge: CPU addresses [cpu_start,
// cpu_start + size) answer bus addresses from bus_start on. I/O windows
// are seen by drivers as port numbers: their "CPU" side is the port range
// the host mapped them at.
struct pci_host_window {
    unsigned long flags; // IORESOURCE_IO or IORESOURCE_MEM (| MEM_64, PREFETCH)
    u64 cpu_start;
    u64 bus_start;
    u64 size;
    u64 used; // bytes from the start handed out to BARs
};

#define PCI_HOST_MAX_WINDOWS 8

struct pci_host_bridge {
    device dev; // "pci<domain>:<bus>"
    pci_bus *bus;
    pci_ops *ops;
    void *sysdata;
    int domain_nr;
    u8 busnr;
    u8 bus_end;
    pci_host_window windows[PCI_HOST_MAX_WINDOWS];
    int nr_windows;
    // The interrupt of (slot, pin) on the root bus, 0 for none.
    int (*map_irq)(const pci_dev *dev, u8 slot, u8 pin);
    void *private_data;
};

struct pci_bus {
    list_head devices;
    pci_bus *parent;
    pci_dev *self; // the bridge above, null on the root bus
    pci_ops *ops;
    void *sysdata;
    pci_host_bridge *bridge;
    unsigned char number;
};

struct pci_device_id {
    u32 vendor, device;
    u32 subvendor, subdevice;
    u32 dev_class, class_mask;
    unsigned long driver_data;
};

struct pci_driver {
    const char *name;
    const pci_device_id *id_table;
    int (*probe)(pci_dev *dev, const pci_device_id *id);
    void (*remove)(pci_dev *dev);
    device_driver driver;
};

struct pci_dev {
    list_head bus_list;
    pci_bus *bus;
    unsigned int devfn;
    u16 vendor, device;
    u16 subsystem_vendor, subsystem_device;
    u32 dev_class; // base class, sub-class, programming interface
    u8 revision;
    u8 hdr_type;
    u8 pin; // 1..4 = INTA..INTD, 0 none
    unsigned int irq;
    int cfg_size;
    int enable_cnt;
    bool is_busmaster;
    bool is_added;
    struct resource resource[PCI_NUM_RESOURCES];
    const char *region_owner[PCI_NUM_RESOURCES];
    pci_driver *driver;
    struct device dev;
};

static inline pci_dev *to_pci_dev(device *d) { return container_of(d, pci_dev, dev); }
static inline const pci_dev *to_pci_dev(const device *d) { return container_of(d, pci_dev, dev); }
static inline pci_driver *to_pci_driver(device_driver *d) { return container_of(d, pci_driver, driver); }
static inline const char *pci_name(const pci_dev *dev) { return dev_name(&dev->dev); }
static inline void *pci_get_drvdata(pci_dev *dev) { return dev_get_drvdata(&dev->dev); }
static inline void pci_set_drvdata(pci_dev *dev, void *data) { dev_set_drvdata(&dev->dev, data); }
static inline int pci_domain_nr(const pci_bus *bus) { return bus->bridge ? bus->bridge->domain_nr : 0; }

static inline phys_addr_t pci_resource_start(const pci_dev *dev, int bar) { return dev->resource[bar].start; }
static inline phys_addr_t pci_resource_end(const pci_dev *dev, int bar) { return dev->resource[bar].end; }
static inline unsigned long pci_resource_flags(const pci_dev *dev, int bar) { return dev->resource[bar].flags; }
static inline u64 pci_resource_len(const pci_dev *dev, int bar)
{
    const resource &r = dev->resource[bar];
    return r.end || r.start ? (u64)(r.end - r.start + 1) : 0;
}

extern bus_type pci_bus_type;

extern "C" {
// Registers the bus; 0 or a negative error.
int pci_driver_init(void);

// Configuration access by bus and device/function, and by device.
int pci_bus_read_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 *val);
int pci_bus_read_config_word(pci_bus *bus, unsigned int devfn, int where, u16 *val);
int pci_bus_read_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 val);
int pci_read_config_byte(const pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const pci_dev *dev, int where, u8 val);
int pci_write_config_word(const pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const pci_dev *dev, int where, u32 val);
// Accessors over map_bus: 1-, 2- and 4-byte accesses of the register.
int pci_generic_config_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val);

// The capability list: the offset of the first capability `cap` (after
// `pos` for the next one), 0 when there is none.
u8 pci_find_capability(const pci_dev *dev, int cap);
u8 pci_find_next_capability(const pci_dev *dev, u8 pos, int cap);

// Host bridges: allocated by the host driver, filled with its accessors,
// windows and interrupt lookup, then probed: the root bus is scanned, the
// BARs are sized and placed in the windows, interrupts are looked up and
// the devices added (drivers bind then).
pci_host_bridge *pci_alloc_host_bridge(device *parent);
int pci_host_probe(pci_host_bridge *bridge);
// Removes the devices and the bridge (the windows' users are gone).
void pci_remove_host_bridge(pci_host_bridge *bridge);

// INTx through bridges: the pin seen one bus up, and the pin and slot on
// the root bus.
u8 pci_swizzle_interrupt_pin(const pci_dev *dev, u8 pin);
u8 pci_common_swizzle(const pci_dev *dev, u8 *pinp);

int pci_enable_device(pci_dev *dev);
void pci_disable_device(pci_dev *dev);
void pci_set_master(pci_dev *dev);
void pci_clear_master(pci_dev *dev);

// BAR ownership: -EBUSY when someone holds the BAR, -EINVAL for an
// empty one.
int pci_request_region(pci_dev *dev, int bar, const char *name);
void pci_release_region(pci_dev *dev, int bar);
int pci_request_selected_regions(pci_dev *dev, int bars, const char *name);
void pci_release_selected_regions(pci_dev *dev, int bars);
// The BAR's memory or ports from `offset` on, at most `maxlen` bytes (0:
// to its end); null when the BAR is empty or the range lies outside.
void *pci_iomap_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void *pci_iomap(pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(void *dev, void *addr);

int __pci_register_driver(pci_driver *drv);
static inline int pci_register_driver(pci_driver *drv) { return __pci_register_driver(drv); }
void pci_unregister_driver(pci_driver *drv);
// The driver's id entry that matches the device, or null.
const pci_device_id *pci_match_id(const pci_device_id *ids, const pci_dev *dev);
pci_dev *pci_dev_get(pci_dev *dev);
void pci_dev_put(pci_dev *dev);
// The device at (domain, bus, devfn) with a reference, or null.
pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
}

#ifdef KAVRO_HOST
// Host tests stand a model behind BAR addresses: map turns a CPU address
// range into a pointer (null: nothing there).
extern void *(*pci_host_iomap)(u64 cpu, u64 len, bool io);
#endif
