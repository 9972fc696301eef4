// Stand-ins for the services of the device model that the terminal core
// calls; removed when devmodel lands.
#include <kavro/device.h>

extern "C" {

// removed when devmodel lands
class_type_record *class_create(const char *) { return nullptr; }
device *device_create(const class_type_record *, device *, kdev_t, void *, const char *, ...) { return nullptr; }
void device_destroy(const class_type_record *, kdev_t) {}

} // extern "C"
