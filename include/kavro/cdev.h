// Character devices: device numbers registered per major, and the cdev
// records whose operations a device node's open takes on.
#pragma once

#include <kavro/fs.h>
#include <kavro/list.h>

#define CHRDEV_MAJOR_MAX 512
// Dynamic majors are taken from these ranges, highest first.
#define CHRDEV_MAJOR_DYN_END 234
#define CHRDEV_MAJOR_DYN_EXT_START 511
#define CHRDEV_MAJOR_DYN_EXT_END 384

struct cdev {
    module *owner;
    const file_ops_table *ops;
    list_head list;
    kdev_t dev;
    unsigned int count;
    bool added;
};

extern "C" {
// The operations of every character-device node until its open finds the
// driver.
extern const file_ops_table def_chr_fops;

int register_chrdev_region(kdev_t from, unsigned int count, const char *name);
int alloc_chrdev_region(kdev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
void unregister_chrdev_region(kdev_t from, unsigned int count);
// A major (0: a free one) with minors [baseminor, baseminor + count) served
// by fops; the major or a negative error.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const file_ops_table *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
void cdev_init(cdev *c, const file_ops_table *fops);
cdev *cdev_alloc(void);
int cdev_add(cdev *c, kdev_t dev, unsigned int count);
void cdev_del(cdev *c);
// The character majors as "%3d %s\n" lines (the /proc/devices part); the
// length it needs.
size_t chrdev_show(char *buf, size_t size);
}

static inline int register_chrdev(unsigned int major, const char *name, const file_ops_table *fops)
{
    return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name)
{
    __unregister_chrdev(major, 0, 256, name);
}
