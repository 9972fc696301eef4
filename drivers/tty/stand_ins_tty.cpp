// Stand-ins for the services of the process file system and the device
// model that the terminal core calls; each is removed when its owner lands.
#include <kavro/device.h>
#include <kavro/proc_fs.h>

extern "C" {

// removed when procfs lands
proc_dir_entry *proc_create(const char *, umode_t, proc_dir_entry *, const proc_ops *) { return nullptr; }

// removed when devmodel lands
class_type_record *class_create(const char *) { return nullptr; }
device *device_create(const class_type_record *, device *, kdev_t, void *, const char *, ...) { return nullptr; }
void device_destroy(const class_type_record *, kdev_t) {}

} // extern "C"
