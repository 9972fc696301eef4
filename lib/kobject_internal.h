// What the kobject files share: the sysfs side, which the sysfs code
// supplies. The references are weak: until sysfs is linked, objects exist
// without directories (and without the name-clash check that sysfs makes).
#pragma once

#include <kavro/kobject.h>

int sysfs_create_dir_ns(kobject *kobj, const void *ns) __attribute__((weak));
void sysfs_remove_dir(kobject *kobj) __attribute__((weak));
int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns) __attribute__((weak));
int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent_kobj, const void *new_ns) __attribute__((weak));
int sysfs_create_groups(kobject *kobj, const attribute_group **groups) __attribute__((weak));
void sysfs_remove_groups(kobject *kobj, const attribute_group **groups) __attribute__((weak));
