// The files at the root of /proc that describe the whole system.
#include <kavro/cdev.h>
#include <kavro/console.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/irqdesc.h>
#include <kavro/kernel.h>
#include <kavro/loadavg.h>
#include <kavro/mm.h>
#include <kavro/mm_cpu.h>
#include <kavro/mm_types.h>
#include <kavro/mount.h>
#include <kavro/poll.h>
#include <kavro/proc.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/softirq.h>
#include <kavro/string.h>
#include <kavro/syslog.h>
#include <kavro/timekeeping.h>
#include <kavro/tty_driver.h>
#include <kavro/tty_ldisc.h>
#include <kavro/vmalloc.h>
#include <kavro/version.h>

#include "format.h"
#include "internal.h"

extern "C" {
extern const char kavro_banner[];
extern unsigned long elf_hwcap;
}

namespace {

int version_show(seq_file *m, void *)
{
    seq_puts(m, kavro_banner);
    return 0;
}

unsigned long kb(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

int meminfo_show(seq_file *m, void *)
{
    sysinfo_k si;
    si_meminfo(&si);
    unsigned long v[PROC_MEMINFO_ROWS] = {};
    long avail = si_mem_available();
    long file_active = 0, file_inactive = 0, slab_r = 0, slab_u = 0;
    for (auto &z : mm_zones) {
        file_active += zone_page_state(&z, NR_ZONE_ACTIVE_FILE);
        file_inactive += zone_page_state(&z, NR_ZONE_INACTIVE_FILE);
        slab_r += zone_page_state(&z, NR_SLAB_RECLAIMABLE_B);
        slab_u += zone_page_state(&z, NR_SLAB_UNRECLAIMABLE_B);
    }
    if (file_active < 0)
        file_active = 0;
    if (file_inactive < 0)
        file_inactive = 0;
    long committed = vm_committed_pages();
    v[0] = kb(si.totalram);                 // MemTotal
    v[1] = kb(si.freeram);                  // MemFree
    v[2] = kb(avail > 0 ? (unsigned long)avail : 0); // MemAvailable
    v[4] = kb((unsigned long)(file_active + file_inactive)); // Cached
    v[6] = kb((unsigned long)file_active);  // Active
    v[7] = kb((unsigned long)file_inactive); // Inactive
    v[10] = kb((unsigned long)file_active);  // Active(file)
    v[11] = kb((unsigned long)file_inactive); // Inactive(file)
    // The slab counters count bytes.
    unsigned long sr = slab_r > 0 ? (unsigned long)slab_r >> 10 : 0, su = slab_u > 0 ? (unsigned long)slab_u >> 10 : 0;
    v[21] = sr;                             // KReclaimable
    v[22] = sr + su;                        // Slab
    v[23] = sr;                             // SReclaimable
    v[24] = su;                             // SUnreclaim
    v[30] = kb(vm_commit_limit());          // CommitLimit: overcommit_ratio or _kbytes of RAM
    v[31] = kb(committed > 0 ? (unsigned long)committed : 0); // Committed_AS
    v[32] = (vmalloc_end - vmalloc_start) >> 10; // VmallocTotal
    proc_meminfo_show(m, v);
    return 0;
}

int uptime_show(seq_file *m, void *)
{
    u64 up = (u64)ktime_get_boottime();
    // Idle time: what the CPUs did not spend on tasks.
    u64 busy = 0;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    task_struct *t;
    list_for_each_entry(t, proc_task_list(), tasks)
        busy += t->utime + t->stime;
    spin_unlock_irqrestore(&tasklist_lock, flags);
    unsigned int cpus = mm_num_online_cpus() ? mm_num_online_cpus() : 1;
    u64 total = up * cpus;
    proc_uptime_show(m, up, total > busy ? total - busy : 0);
    return 0;
}

int loadavg_show(seq_file *m, void *)
{
    unsigned long avg[3];
    get_avenrun(avg, 0, 0);
    proc_loadavg_show(m, avg, (unsigned int)nr_running(), (unsigned int)nr_threads, init_pid_ns.last_pid);
    return 0;
}

int stat_show(seq_file *m, void *)
{
    constexpr unsigned int MAXC = 8;
    u64 user[MAXC] = {}, sys[MAXC] = {};
    unsigned int running = 0, blocked = 0;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    task_struct *t;
    list_for_each_entry(t, proc_task_list(), tasks) {
        unsigned int c = t->cpu < MAXC ? t->cpu : 0;
        user[c] += t->utime;
        sys[c] += t->stime;
        unsigned int s = task_state(t);
        if (s == TASK_RUNNING)
            running++;
        else if ((s & TASK_UNINTERRUPTIBLE) && (s & TASK_IDLE) != TASK_IDLE)
            blocked++;
    }
    spin_unlock_irqrestore(&tasklist_lock, flags);
    u64 up = (u64)ktime_get_boottime();
    unsigned int ncpu = nr_cpu_ids < MAXC ? nr_cpu_ids : MAXC;
    u64 idle[MAXC] = {}, tu = 0, ts = 0, ti = 0;
    for (unsigned int c = 0; c < ncpu; c++) {
        u64 busy = user[c] + sys[c];
        idle[c] = mm_cpu_online(c) && up > busy ? up - busy : 0;
        tu += user[c];
        ts += sys[c];
        ti += idle[c];
    }
    const u64 tick = 10000000ull; // 100 Hz clock ticks
    seq_printf(m, "cpu  %llu 0 %llu %llu 0 0 0 0 0 0\n", tu / tick, ts / tick, ti / tick);
    for (unsigned int c = 0; c < ncpu; c++)
        if (mm_cpu_online(c))
            seq_printf(m, "cpu%u %llu 0 %llu %llu 0 0 0 0 0 0\n", c, user[c] / tick, sys[c] / tick, idle[c] / tick);
    unsigned long long intr = 0;
    for (unsigned int i = 0; i < nr_irqs; i++)
        intr += kstat_irqs(i);
    timespec64 boot;
    getboottime64(&boot);
    seq_printf(m, "intr %llu\nctxt %llu\nbtime %llu\nprocesses %d\nprocs_running %u\nprocs_blocked %u\n", intr,
               nr_context_switches(), (unsigned long long)boot.tv_sec, init_pid_ns.last_pid, running ? running : 1,
               blocked);
    unsigned long long per[NR_SOFTIRQS] = {}, all = 0;
    for (unsigned int c = 0; c < 4; c++)
        for (int i = 0; i < NR_SOFTIRQS; i++)
            per[i] += __atomic_load_n(&kstat_softirqs[c][i], __ATOMIC_RELAXED);
    for (int i = 0; i < NR_SOFTIRQS; i++)
        all += per[i];
    seq_printf(m, "softirq %llu", all);
    for (int i = 0; i < NR_SOFTIRQS; i++)
        seq_printf(m, " %llu", per[i]);
    seq_putc(m, '\n');
    return 0;
}

int cpuinfo_show(seq_file *m, void *)
{
    static const char *const hwcap_names[] = {"swp",  "half",  "thumb",    "26bit",  "fastmult", "fpa",
                                              "vfp",  "edsp",  "java",     "iwmmxt", "crunch",   "thumbee",
                                              "neon", "vfpv3", "vfpv3d16", "tls",    "vfpv4",    "idiva",
                                              "idivt", "vfpd32", "lpae",   "evtstrm"};
    u32 midr;
    asm volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(midr));
    for (unsigned int c = 0; c < nr_cpu_ids; c++) {
        if (!mm_cpu_online(c))
            continue;
        seq_printf(m, "processor\t: %u\n", c);
        seq_printf(m, "model name\t: ARMv7 Processor rev %u (v7l)\n", midr & 15);
        seq_puts(m, "BogoMIPS\t: 125.00\n");
        seq_puts(m, "Features\t: ");
        for (unsigned int b = 0; b < sizeof hwcap_names / sizeof hwcap_names[0]; b++)
            if (elf_hwcap & (1ul << b))
                seq_printf(m, "%s ", hwcap_names[b]);
        seq_putc(m, '\n');
        seq_printf(m, "CPU implementer\t: 0x%02x\n", midr >> 24);
        seq_puts(m, "CPU architecture: 7\n");
        seq_printf(m, "CPU variant\t: 0x%x\n", (midr >> 20) & 15);
        seq_printf(m, "CPU part\t: 0x%03x\n", (midr >> 4) & 0xfff);
        seq_printf(m, "CPU revision\t: %u\n\n", midr & 15);
    }
    seq_puts(m, "Hardware\t: Generic DT based system\nRevision\t: 0000\nSerial\t\t: 0000000000000000\n");
    return 0;
}

int interrupts_show(seq_file *m, void *)
{
    unsigned int ncpu = nr_cpu_ids;
    seq_printf(m, "%*s", 4, "");
    for (unsigned int c = 0; c < ncpu; c++)
        if (mm_cpu_online(c))
            seq_printf(m, "CPU%-8u", c);
    seq_putc(m, '\n');
    for (unsigned int i = 0; i < nr_irqs; i++) {
        irq_desc *d = irq_to_desc(i);
        if (!d || !d->action)
            continue;
        seq_printf(m, "%3u:", i);
        for (unsigned int c = 0; c < ncpu; c++)
            if (mm_cpu_online(c))
                seq_printf(m, " %10u", kstat_irqs_cpu(i, (int)c));
        const char *chip = d->irqd.chip && d->irqd.chip->name ? d->irqd.chip->name : "-";
        seq_printf(m, " %8s %8lu", chip, d->irqd.hwirq);
        seq_printf(m, "  %s\n", d->action->name ? d->action->name : "");
    }
    return 0;
}

int filesystems_show_seq(seq_file *m, void *)
{
    size_t need = filesystems_show(nullptr, 0);
    char *buf = (char *)kmalloc(need + 1, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    size_t n = filesystems_show(buf, need + 1);
    seq_write(m, buf, n < need ? n : need);
    kfree(buf);
    return 0;
}

int devices_show(seq_file *m, void *)
{
    seq_puts(m, "Character devices:\n");
    size_t need = chrdev_show(nullptr, 0);
    char *buf = (char *)kmalloc(need + 1, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    size_t n = chrdev_show(buf, need + 1);
    seq_write(m, buf, n < need ? n : need);
    kfree(buf);
    seq_puts(m, "\nBlock devices:\n");
    return 0;
}

int softirqs_show(seq_file *m, void *)
{
    unsigned int ncpu = nr_cpu_ids < 4 ? nr_cpu_ids : 4;
    seq_puts(m, "                    ");
    for (unsigned int c = 0; c < ncpu; c++)
        if (mm_cpu_online(c))
            seq_printf(m, "CPU%-8u", c);
    seq_putc(m, '\n');
    for (int i = 0; i < NR_SOFTIRQS; i++) {
        seq_printf(m, "%12s:", softirq_to_name[i]);
        for (unsigned int c = 0; c < ncpu; c++)
            if (mm_cpu_online(c))
                seq_printf(m, " %10u", __atomic_load_n(&kstat_softirqs[c][i], __ATOMIC_RELAXED));
        seq_putc(m, '\n');
    }
    return 0;
}

// One line per registered console: name and index, what it can do, its
// flags and the terminal device behind it.
int consoles_show(seq_file *m, void *)
{
    static const struct {
        short flag;
        char name;
    } flags[] = {{CON_ENABLED, 'E'}, {CON_CONSDEV, 'C'}, {CON_BOOT, 'B'}, {CON_PRINTBUFFER, 'p'}, {CON_ANYTIME, 'a'}};
    for (console *con = console_drivers; con; con = con->next) {
        char fl[sizeof flags / sizeof flags[0] + 1];
        size_t n = 0;
        for (auto &f : flags)
            fl[n++] = (con->flags & f.flag) ? f.name : ' ';
        fl[n] = 0;
        seq_setwidth(m, 21 - 1);
        seq_printf(m, "%s%d", con->name, con->index);
        seq_pad(m, ' ');
        seq_printf(m, "%c%c%c (%s)", '-', con->write ? 'W' : '-', '-', fl);
        int index = 0;
        tty_driver *drv = con->device ? con->device(con, &index) : nullptr;
        if (drv)
            seq_printf(m, " %4d:%d", drv->major, drv->minor_start + index);
        seq_putc(m, '\n');
    }
    return 0;
}

int cmdline_show(seq_file *m, void *)
{
    seq_printf(m, "%s\n", saved_cmdline ? saved_cmdline : "");
    return 0;
}

// /proc/kmsg: the log's destructive reader, one shared position with the
// syslog call; the right is checked when the file is opened.
int kmsg_open(inode *, file *) { return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC); }

int kmsg_release(inode *, file *)
{
    do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
    return 0;
}

ssize_t_k kmsg_read(file *f, char *ubuf, size_t count, loff_t_k *)
{
    if ((f->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return -EAGAIN;
    return do_syslog(SYSLOG_ACTION_READ, ubuf, count > 0x7fffffff ? 0x7fffffff : (int)count, SYSLOG_FROM_PROC);
}

unsigned int kmsg_poll(file *, poll_table_struct *)
{
    return do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC) > 0 ? POLLIN | POLLRDNORM : 0;
}

const proc_ops kmsg_proc_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = kmsg_open,
    .proc_read = kmsg_read,
    .proc_read_iter = nullptr,
    .proc_write = nullptr,
    .proc_lseek = nullptr,
    .proc_release = kmsg_release,
    .proc_poll = kmsg_poll,
    .proc_ioctl = nullptr,
    .proc_mmap = nullptr,
    .proc_get_unmapped_area = nullptr,
};

// The registered line disciplines ("%-10s %2d" per line) and terminal
// drivers.
int ldiscs_show(seq_file *m, void *)
{
    char buf[NR_LDISCS * 32]; // every slot's line is at most 31 bytes
    size_t n = tty_ldiscs_show(buf, sizeof buf);
    if (n < sizeof buf)
        seq_write(m, buf, n);
    return 0;
}

int tty_drivers_show_seq(seq_file *m, void *)
{
    tty_drivers_show(m);
    return 0;
}

} // namespace

extern "C" {

void proc_misc_init(void)
{
    proc_create_single_data("version", 0444, nullptr, version_show, nullptr);
    proc_create_single_data("meminfo", 0444, nullptr, meminfo_show, nullptr);
    proc_create_single_data("uptime", 0444, nullptr, uptime_show, nullptr);
    proc_create_single_data("loadavg", 0444, nullptr, loadavg_show, nullptr);
    proc_create_single_data("stat", 0444, nullptr, stat_show, nullptr);
    proc_create_single_data("cpuinfo", 0444, nullptr, cpuinfo_show, nullptr);
    proc_create_single_data("interrupts", 0444, nullptr, interrupts_show, nullptr);
    proc_create_single_data("filesystems", 0444, nullptr, filesystems_show_seq, nullptr);
    proc_create_single_data("devices", 0444, nullptr, devices_show, nullptr);
    proc_create_single_data("locks", 0444, nullptr, locks_show_all, nullptr);
    proc_create_single_data("cmdline", 0444, nullptr, cmdline_show, nullptr);
    proc_create_single_data("softirqs", 0444, nullptr, softirqs_show, nullptr);
    proc_create_single_data("consoles", 0444, nullptr, consoles_show, nullptr);
    proc_create("kmsg", 0400, nullptr, &kmsg_proc_ops);
    proc_create_single_data("tty/ldiscs", 0444, nullptr, ldiscs_show, nullptr);
    proc_create_single_data("tty/drivers", 0444, nullptr, tty_drivers_show_seq, nullptr);
}

} // extern "C"
