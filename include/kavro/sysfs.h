// sysfs: the attribute files of kernel objects, and the formatting rules of
// their show routines.
#pragma once

#include <kavro/fs.h>
#include <kavro/kobject.h>
#include <kavro/types.h>

struct attribute {
    const char *name;
    umode_t mode;
};

struct bin_attribute;

struct attribute_group {
    const char *name; // a subdirectory, or none
    umode_t (*is_visible)(kobject *kobj, attribute *attr, int index);
    umode_t (*is_bin_visible)(kobject *kobj, bin_attribute *attr, int index);
    attribute **attrs;
    bin_attribute **bin_attrs;
};

struct bin_attribute {
    attribute attr;
    size_t size;
    void *private_data;
    ssize_t_k (*read)(file *f, kobject *kobj, bin_attribute *attr, char *buf, loff_t_k off, size_t count);
    ssize_t_k (*write)(file *f, kobject *kobj, bin_attribute *attr, char *buf, loff_t_k off, size_t count);
};

struct sysfs_ops {
    ssize_t_k (*show)(kobject *kobj, attribute *attr, char *buf);
    ssize_t_k (*store)(kobject *kobj, attribute *attr, const char *buf, size_t count);
};

// An attribute of a plain kobject.
struct kobj_attribute {
    attribute attr;
    ssize_t_k (*show)(kobject *kobj, kobj_attribute *attr, char *buf);
    ssize_t_k (*store)(kobject *kobj, kobj_attribute *attr, const char *buf, size_t count);
};
extern const sysfs_ops kobj_sysfs_ops;

extern "C" {
// Formats into a show routine's page buffer: buf must be page-aligned and
// the output stops at the page's end.
int sysfs_emit(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int sysfs_emit_at(char *buf, int at, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

int sysfs_create_file(kobject *kobj, const attribute *attr);
void sysfs_remove_file(kobject *kobj, const attribute *attr);
int sysfs_create_files(kobject *kobj, const attribute *const *attrs);
void sysfs_remove_files(kobject *kobj, const attribute *const *attrs);
int sysfs_create_bin_file(kobject *kobj, const bin_attribute *attr);
void sysfs_remove_bin_file(kobject *kobj, const bin_attribute *attr);
int sysfs_create_group(kobject *kobj, const attribute_group *grp);
void sysfs_remove_group(kobject *kobj, const attribute_group *grp);
int sysfs_create_groups(kobject *kobj, const attribute_group **groups);
void sysfs_remove_groups(kobject *kobj, const attribute_group **groups);
int sysfs_create_link(kobject *kobj, kobject *target, const char *name);
void sysfs_remove_link(kobject *kobj, const char *name);
// Wakes pollers of an attribute (dir may be null).
void sysfs_notify(kobject *kobj, const char *dir, const char *attr);
// The object whose sysfs directory is being removed may call this from one
// of its own store routines (removal would otherwise wait for it).
bool sysfs_break_active_protection_for(kobject *kobj, const attribute *attr, void **cookie);
void sysfs_unbreak_active_protection(void *cookie);

int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns);
void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns);
// Removes an attribute from its own store routine; true for the caller
// that removed it.
bool sysfs_remove_file_self(kobject *kobj, const attribute *attr);
int sysfs_update_group(kobject *kobj, const attribute_group *grp);
int sysfs_update_groups(kobject *kobj, const attribute_group **groups);
int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group);
void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group);
int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name);
// The tree's root node and the start-up step: the "sysfs" file system and
// the directories of kobjects from then on.
kernfs_node *sysfs_root_node(void);
int sysfs_init(void);
// The kernel's own directory ("kernel") with its uevent files.
extern kobject *kernel_kobj;
int ksysfs_init(void);
}
