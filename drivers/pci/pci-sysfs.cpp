// The files of a PCI device's directory: the ids, class, revision and
// interrupt as hexadecimal or decimal lines, the BARs' "resource" table,
// the enable count, the module alias, and the configuration space as a
// binary file (the first 64 bytes for everyone, the rest for the
// administrator: reading some devices' registers has side effects).
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/pci.h>
#include <kavro/string.h>

#include "pci.h"

namespace {

// Shows a PCI device's state as sysfs files and describes it in uevents. The driver core picks up
// the files through pci_dev_groups and calls pci_uevent through the bus type. Most files just
// format a field; "enable" can change the device, under its lock, and "config" reads the
// hardware's registers. The alias is built both for the file and for the uevent, and the two
// formats must stay the same.
pci_dev *dev_of(device *d) { return to_pci_dev(d); }

// Makes a show function and a read-only attribute from one field name, which is also the file's
// name. The attribute must be listed in pci_dev_attrs as well, or no file appears.
#define PCI_ID_ATTR(field, fmt)                                                                                    \
    ssize_t_k field##_show(device *d, device_attribute *, char *buf)                                               \
    {                                                                                                              \
        return sysfs_emit(buf, fmt "\n", dev_of(d)->field);                                                        \
    }                                                                                                              \
    device_attribute dev_attr_##field = {{#field, 0444}, field##_show, nullptr};

PCI_ID_ATTR(vendor, "0x%04x")
PCI_ID_ATTR(device, "0x%04x")
PCI_ID_ATTR(subsystem_vendor, "0x%04x")
PCI_ID_ATTR(subsystem_device, "0x%04x")
PCI_ID_ATTR(revision, "0x%02x")
PCI_ID_ATTR(irq, "%u")

ssize_t_k class_show(device *d, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "0x%06x\n", dev_of(d)->dev_class);
}
device_attribute dev_attr_class = {{"class", 0444}, class_show, nullptr};

// One line per BAR and the ROM: start, end and flags.
ssize_t_k resource_show(device *d, device_attribute *, char *buf)
{
    pci_dev *dev = dev_of(d);
    int at = 0;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        const resource &r = dev->resource[i];
        unsigned long long start = 0, end = 0;
        // A BAR without an assigned address prints zeroes for start and end but keeps its flags.
        // No line is left out, so the line number tells which resource it is.
        if (r.flags && !(r.flags & IORESOURCE_UNSET)) {
            start = r.start;
            end = r.end;
        }
        // Each line is 57 bytes: three numbers of 18 characters, two spaces and a newline.
        at += sysfs_emit_at(buf, at, "0x%016llx 0x%016llx 0x%016llx\n", start, end, (unsigned long long)r.flags);
    }
    return at;
}
device_attribute dev_attr_resource = {{"resource", 0444}, resource_show, nullptr};

ssize_t_k enable_show(device *d, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", dev_of(d)->enable_cnt > 0 ? 1u : 0u);
}

// Takes a number in any base that kstrtoull detects; any non-zero value means enable. The file's
// mode alone does not decide: the writer needs CAP_SYS_ADMIN too.
ssize_t_k enable_store(device *d, device_attribute *, const char *buf, size_t count)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned long long val;
    char word[24];
    size_t n = count < sizeof word - 1 ? count : sizeof word - 1;
    // The input is const, so the word is copied to be terminated and to lose its newline: "1\n"
    // becomes "1".
    memcpy(word, buf, n);
    word[n] = '\0';
    if (n && word[n - 1] == '\n')
        word[n - 1] = '\0';
    if (kstrtoull(word, 0, &val))
        return -EINVAL;
    pci_dev *dev = dev_of(d);
    // Held over both the test of the count and the call, so two writers can't act on the same old
    // count.
    device_lock(d);
    int err = 0;
    // Enabling an enabled device succeeds and leaves the count alone. Disabling one that is not
    // enabled gives -EIO.
    if (val && dev->enable_cnt <= 0)
        err = pci_enable_device(dev);
    else if (!val && dev->enable_cnt > 0)
        pci_disable_device(dev);
    else if (!val)
        err = -EIO;
    device_unlock(d);
    return err ? err : (ssize_t_k)count;
}
device_attribute dev_attr_enable = {{"enable", 0600}, enable_show, enable_store};

// The class is split into its three bytes: 0x010802 ends the line with "bc01sc08i02".
ssize_t_k modalias_show(device *d, device_attribute *, char *buf)
{
    pci_dev *dev = dev_of(d);
    return sysfs_emit(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", dev->vendor, dev->device,
                      dev->subsystem_vendor, dev->subsystem_device, (u8)(dev->dev_class >> 16),
                      (u8)(dev->dev_class >> 8), (u8)dev->dev_class);
}
device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

attribute *pci_dev_attrs[] = {
    &dev_attr_vendor.attr,   &dev_attr_device.attr, &dev_attr_subsystem_vendor.attr, &dev_attr_subsystem_device.attr,
    &dev_attr_class.attr,    &dev_attr_revision.attr, &dev_attr_irq.attr,            &dev_attr_resource.attr,
    &dev_attr_enable.attr,   &dev_attr_modalias.attr, nullptr,
};

ssize_t_k config_read(file *, kobject *kobj, bin_attribute *, char *buf, loff_t_k off, size_t count)
{
    pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
    loff_t_k size = dev->cfg_size;
    // Past the header, only for the administrator.
    if (!capable(CAP_SYS_ADMIN))
        size = PCI_STD_HEADER_SIZEOF;
    // Zero tells the reader that the file has ended. An ordinary user reaches this at offset 64,
    // whatever size the file shows.
    if (off >= size)
        return 0;
    // For an ordinary user, 16 bytes from offset 60 are cut to 4.
    if (off + (loff_t_k)count > size)
        count = (size_t)(size - off);
    int pos = (int)off;
    size_t done = 0;
    while (done < count) {
        size_t left = count - done;
        // Each step uses the widest access that is aligned and still fits. Seven bytes from offset
        // 1 are read as a byte at 1, a word at 2 and a dword at 4.
        if ((pos & 3) == 0 && left >= 4) {
            u32 v;
            pci_read_config_dword(dev, pos, &v);
            memcpy(buf + done, &v, 4);
            pos += 4;
            done += 4;
        } else if ((pos & 1) == 0 && left >= 2) {
            u16 v;
            pci_read_config_word(dev, pos, &v);
            memcpy(buf + done, &v, 2);
            pos += 2;
            done += 2;
        } else {
            u8 v;
            pci_read_config_byte(dev, pos, &v);
            buf[done] = (char)v;
            pos += 1;
            done += 1;
        }
    }
    return (ssize_t_k)count;
}

// Conventional and extended configuration spaces: one of the two files
// appears, after the device's size.
bin_attribute bin_attr_config = {{"config", 0644}, PCI_CFG_SPACE_SIZE, nullptr, config_read, nullptr};
bin_attribute bin_attr_config_ext = {{"config", 0644}, PCI_CFG_SPACE_EXP_SIZE, nullptr, config_read, nullptr};
bin_attribute *pci_dev_bin_attrs[] = {&bin_attr_config, &bin_attr_config_ext, nullptr};

// Both attributes have the same file name, so exactly the one whose size equals cfg_size may be
// shown. The mode returned here is read-only, unlike the 0644 in the tables.
umode_t config_visible(kobject *kobj, bin_attribute *attr, int)
{
    pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
    return attr->size == (size_t)dev->cfg_size ? (umode_t)0444 : (umode_t)0;
}

const attribute_group pci_dev_group = {nullptr, nullptr, config_visible, pci_dev_attrs, pci_dev_bin_attrs};

} // namespace

const attribute_group *pci_dev_groups[] = {&pci_dev_group, nullptr};

// Adds the variables in order and stops at the first that does not fit, reporting -ENOMEM. The
// class has a minimum width of four digits, so 0x010802 appears as 10802.
int pci_uevent(const device *d, kobj_uevent_env *env)
{
    const pci_dev *dev = to_pci_dev(d);
    if (add_uevent_var(env, "PCI_CLASS=%04X", dev->dev_class) ||
        add_uevent_var(env, "PCI_ID=%04X:%04X", dev->vendor, dev->device) ||
        add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", dev->subsystem_vendor, dev->subsystem_device) ||
        add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(dev)) ||
        add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X", dev->vendor, dev->device,
                       dev->subsystem_vendor, dev->subsystem_device, (u8)(dev->dev_class >> 16),
                       (u8)(dev->dev_class >> 8), (u8)dev->dev_class))
        return -ENOMEM;
    return 0;
}
