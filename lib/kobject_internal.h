// What the kobject files share: the directory side that sysfs installs
// (kobject_set_dir_ops), or none.
#pragma once

#include <kavro/kobject.h>

extern const kobject_dir_ops *kobject_dirs;
