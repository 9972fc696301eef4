// /proc/cpu/alignment (the alignment fix-up's counts and user mode, which a
// written mode digit sets) and /proc/cpu/swp_emulation (the SWP emulation's
// counts).
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/seq_file.h>
#include <kavro/uaccess.h>

extern "C" {
int alignment_proc_show(char *buf, size_t len);
long alignment_proc_write(const char *buf, size_t len);
int swp_emulation_proc_show(char *buf, size_t len);
}

namespace {

int alignment_show(seq_file *m, void *)
{
    char text[256];
    alignment_proc_show(text, sizeof text);
    seq_puts(m, text);
    return 0;
}

int swp_show(seq_file *m, void *)
{
    char text[160];
    swp_emulation_proc_show(text, sizeof text);
    seq_puts(m, text);
    return 0;
}

int alignment_open(inode *, file *f) { return single_open(f, alignment_show, nullptr); }

ssize_t_k alignment_write(file *, const char *ubuf, size_t count, loff_t_k *)
{
    // A mode digit, perhaps with a newline: only the first bytes matter.
    char buf[8];
    size_t n = count < sizeof buf ? count : sizeof buf;
    if (copy_from_user(buf, (const void __user *)ubuf, n))
        return -EFAULT;
    long r = alignment_proc_write(buf, n);
    return r < 0 ? r : (ssize_t_k)count;
}

const proc_ops alignment_proc_ops = {
    .proc_flags = 0,
    .proc_open = alignment_open,
    .proc_read = seq_read,
    .proc_read_iter = nullptr,
    .proc_write = alignment_write,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
    .proc_poll = nullptr,
    .proc_ioctl = nullptr,
    .proc_mmap = nullptr,
    .proc_get_unmapped_area = nullptr,
};

int alignment_proc_init(void)
{
    proc_dir_entry *cpu = proc_mkdir("cpu", nullptr);
    if (!cpu || !proc_create("alignment", S_IFREG | 0644, cpu, &alignment_proc_ops) ||
        !proc_create_single_data("swp_emulation", S_IFREG | 0444, cpu, swp_show, nullptr))
        printk(KERN_ERR "alignment: cannot create /proc/cpu entries\n");
    return 0;
}

} // namespace

device_initcall(alignment_proc_init);
