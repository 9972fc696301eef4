// The initial RAM file system at start-up: the built-in archive, then the
// external one the boot loader passed, unpacked into "rootfs".
#include <kavro/cmdline.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/initramfs.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>

extern "C" {
extern char __initramfs_start[], __initramfs_end[];
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;
void *phys_to_virt_linear(phys_addr_t pa);
}

namespace {

bool ignore_initrd;

// "initrd=start,size" and "initrdmem=start,size" (sizes may carry K, M or
// G): the RAM disk's place, instead of the device tree's.
int early_initrd(char *arg)
{
    if (!arg)
        return -EINVAL;
    char *end;
    unsigned long long start = memparse(arg, &end);
    if (*end != ',')
        return -EINVAL;
    unsigned long long size = memparse(end + 1, &end);
    if (*end || !size || size > 0xffffffffull)
        return -EINVAL;
    phys_initrd_start = (phys_addr_t)start;
    phys_initrd_size = (unsigned long)size;
    return 0;
}

int no_initrd(char *)
{
    ignore_initrd = true;
    return 1;
}

// Unpacking is done at once; the choice is accepted as a boolean.
int initramfs_async_setup(char *arg)
{
    bool v;
    return kstrtobool(arg, &v) == 0;
}

int populate_rootfs()
{
    const char *err = unpack_to_rootfs(__initramfs_start, (unsigned long)(__initramfs_end - __initramfs_start));
    if (err)
        panic("%s", err);
    if (phys_initrd_size && !ignore_initrd) {
        printk(KERN_INFO "Unpacking initramfs...\n");
        err = unpack_to_rootfs((const char *)phys_to_virt_linear(phys_initrd_start), phys_initrd_size);
        if (err)
            printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
    }
    return 0;
}

} // namespace

early_param("initrd", early_initrd);
__setup_param("initrdmem", initrdmem, early_initrd, 1);
__setup("noinitrd", no_initrd);
__setup("initramfs_async=", initramfs_async_setup);
rootfs_initcall(populate_rootfs);

// Whether the first program exists in the root as a file that may be run.
extern "C" bool init_program_accessible(const char *name)
{
    path p;
    if (kern_path(name, LOOKUP_FOLLOW, &p))
        return false;
    inode *i = p.dentry->d_inode;
    bool ok = S_ISREG(i->i_mode) && !inode_permission(i, MAY_EXEC);
    path_put(&p);
    return ok;
}
