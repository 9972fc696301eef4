// The kernel's own sysfs directory: "kernel", with the uevent sequence
// number, the uevent helper's path and the mount point of debugfs.
#include <kavro/err.h>
#include <kavro/kernfs.h>
#include <kavro/kobject.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/sysfs.h>

// Creates the "kernel" object at the top of sysfs and hangs two attributes on it, whose reads and
// writes arrive through the show and store routines here. ksysfs_init sets the pointer once and
// clears it again if the attributes cannot be added.
kobject *kernel_kobj;

namespace {

ssize_t_k uevent_seqnum_show(kobject *, kobj_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)__atomic_load_n(&uevent_seqnum, __ATOMIC_RELAXED));
}

ssize_t_k uevent_helper_show(kobject *, kobj_attribute *, char *buf) { return sysfs_emit(buf, "%s\n", uevent_helper); }

ssize_t_k uevent_helper_store(kobject *, kobj_attribute *, const char *buf, size_t count)
{
    // The extra byte is for the terminator written behind the data.
    if (count + 1 > UEVENT_HELPER_PATH_LEN)
        return -ENOENT;
    memcpy(uevent_helper, buf, count);
    uevent_helper[count] = '\0';
    // Drops the newline that echo adds: "/sbin/hotplug\n" has count 14, so byte 13 becomes the
    // terminator. The full count is still returned, so the writer does not retry the rest.
    if (count && uevent_helper[count - 1] == '\n')
        uevent_helper[count - 1] = '\0';
    return (ssize_t_k)count;
}

kobj_attribute uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_show, nullptr};
kobj_attribute uevent_helper_attr = {{"uevent_helper", 0644}, uevent_helper_show, uevent_helper_store};

attribute *kernel_attrs[] = {&uevent_seqnum_attr.attr, &uevent_helper_attr.attr, nullptr};
const attribute_group kernel_attr_group = {nullptr, nullptr, nullptr, kernel_attrs, nullptr};

} // namespace

extern "C" int ksysfs_init(void)
{
    if (kernel_kobj)
        return 0;
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj)
        return -ENOMEM;
    int err = sysfs_create_group(kernel_kobj, &kernel_attr_group);
    if (err) {
        kobject_put(kernel_kobj);
        // Cleared so that a later call starts afresh instead of returning early.
        kernel_kobj = nullptr;
        return err;
    }
    // An empty directory for debugfs to be mounted on.
    kernfs_node *kn = kernfs_create_dir_ns(kernel_kobj->sd, "debug", 0755, 0, 0, nullptr, nullptr);
    // Failure is tolerated, as the attributes work without this directory. On success only the
    // creator's reference is dropped; the node stays in the tree.
    if (!IS_ERR(kn))
        kernfs_put(kn);
    return 0;
}
