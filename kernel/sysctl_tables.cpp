// The sysctl tables of the kernel core (kernel/), the file systems (fs/)
// and virtual memory (vm/), in the order they are listed, with their
// special handlers. Entries whose variables belong to code that is not
// built yet point at variables defined here, with the start-up values.
#include <kavro/bug.h>
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/highuid.h>
#include <kavro/kernel.h>
#include <kavro/kobject.h>
#include <kavro/mm.h>
#include <kavro/mount.h>
#include <kavro/page.h>
#include <kavro/pagemap.h>
#include <kavro/printk.h>
#include <kavro/printk_ring.h>
#include <kavro/rtmutex.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/eventpoll.h>
#include <kavro/fsnotify.h>
#include <kavro/sysctl.h>
#include <kavro/sysrq.h>
#include <kavro/version.h>

// Defines the rows of the base sysctl directories, many of the variables behind them, and handlers
// for settings that need more than a plain store. A row joins a name, a variable, a mode, a
// handler and optional bounds. The generic handlers do the text work; several special handlers run
// one of them on a copy of the row that points at a local value, then check or apply the result
// themselves. sysctl_init_bases registers the tables, and until it has run none of these paths
// resolves.
extern "C" task_struct *find_get_task_by_vpid(pid_t_k nr);

extern "C" {
// Taint, warning and oops limits.
unsigned int oops_limit = 10000;
// Owned by other code and only exposed by kern_table. The row treats it as a plain int, so its
// type here has to match both sides.
extern int panic_timeout;
extern int panic_on_oops;
unsigned long panic_print;
// The scheduler's real-time, deadline and bandwidth knobs.
unsigned int sysctl_sched_child_runs_first;
unsigned int sysctl_sched_rt_period = 1000000;
// In microseconds, as the row name says: 950000 of a period of 1000000 is 95 percent. The row
// accepts values down to SYSCTL_NEG_ONE, so this one is signed while the period is not.
int sysctl_sched_rt_runtime = 950000;
// 1 << 22 is 4194304, about 4.2 seconds in the microseconds of the row name; the minimum below is
// 100 microseconds.
unsigned int sysctl_sched_dl_period_max = 1u << 22;
unsigned int sysctl_sched_dl_period_min = 100;
int sysctl_sched_rr_timeslice = 100;
unsigned int sysctl_sched_cfs_bandwidth_slice = 5000;
// Core dumps.
int core_uses_pid;
// proc_dostring keeps the last byte for the terminator, so the longest pattern is 127 characters.
// The STR rows take their size from the array, so resizing it needs no change in the table.
char core_pattern[128] = "core";
unsigned int core_pipe_limit;
int suid_dumpable;
// Processes, signals, reboot and modules.
int real_root_dev;
int print_fatal_signals;
int C_A_D = 1;
char modprobe_path[256] = "/sbin/modprobe";
int modules_disabled;
// The system-request setting (drivers/tty/sysrq.cpp reads it).
int sysctl_sysrq = SYSRQ_DEFAULT_ENABLE;
int cad_pid_nr = 1;
extern int max_threads;
// Starts at its upper bound. A write can lower it as far as pid_max_min and raise it again up to
// pid_max_max, but not beyond.
int pid_max = 32768;
int pid_max_min = 301;
int pid_max_max = 32768;
char poweroff_cmd[256] = "/sbin/poweroff";
// Shown with mode 0444, as is cap_last_cap. may_access holds root to the owner bits as well, so
// neither can be changed through sysctl.
int ngroups_max = 65536;
int cap_last_cap = 40;
// Socket memory and queues (net.core, net.unix).
int sysctl_wmem_max = 180224;
int sysctl_rmem_max = 180224;
int sysctl_wmem_default = 180224;
int sysctl_rmem_default = 180224;
int sysctl_optmem_max = 10240;
int sysctl_max_skb_frags = 17;
int sysctl_somaxconn = 4096;
int sysctl_unix_max_dgram_qlen = 10;
int randomize_va_space = 2;
// The log buffer's restrictions and delay.
int printk_delay_msec;
int dmesg_restrict = 1;
// BPF.
int sysctl_unprivileged_bpf_disabled = 2;
int sysctl_bpf_stats_enabled;
// File locks, asynchronous I/O and pipes.
int leases_enable = 1;
int lease_break_time = 45;
unsigned long aio_nr;
unsigned long aio_max_nr = 0x10000;
// 1048576 is a power of two, which pipe_max_size_handler relies on: when a write is ignored it
// rounds the current value again, and that must give the same number.
unsigned int pipe_max_size = 1048576;
unsigned long pipe_user_pages_hard;
unsigned long pipe_user_pages_soft = 16384;
// Virtual memory: out-of-memory, writeback, reclaim and compaction (the
// overcommit and mapping settings are the address-space code's,
// mm/mm_settings.cpp).
int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;
int page_cluster;
// Each ratio has a partner in bytes, and the handlers keep at most one of the two in force by
// setting the other to zero. At start the ratios are set and the byte values are zero.
int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
// Counted in hundredths of a second, as the row names say: 500 is 5 seconds, and the 3000 below is
// 30 seconds.
unsigned int dirty_writeback_interval = 500;
unsigned int dirty_expire_interval = 3000;
// In whole seconds, unlike the two above: 43200 is 12 hours.
unsigned int dirtytime_expire_interval = 43200;
int vm_swappiness = 60;
int sysctl_drop_caches;
int sysctl_compact_memory;
unsigned int sysctl_compaction_proactiveness = 20;
int sysctl_extfrag_threshold = 500;
int sysctl_compact_unevictable_allowed = 1;
int laptop_mode;
int sysctl_vfs_cache_pressure = 100;
int sysctl_stat_interval = 100;
// The two bounds of the mmap_rnd_bits row, which accepts 8 to 16. They have no rows of their own,
// so they cannot be moved through sysctl.
int mmap_rnd_bits_min = 8;
int mmap_rnd_bits_max = 16;
// The UTS names until the name spaces carry them.
char uts_ostype[65] = "Kavro";
char uts_osrelease[65] = KAVRO_RELEASE;
// Room for 64 characters and the terminator. The same holds for the domain name, and both can be
// written, while the type and release above are read-only rows.
char uts_hostname[65] = "(none)";
char uts_domainname[65] = "(none)";
}

namespace {

// proc_dostring adds one to the event count after each write it stores, which is how a waiter can
// tell that the name was written. The two counters are separate, so setting the domain name does
// not disturb those who watch the host name.
ctl_table_poll hostname_poll, domainname_poll;
// Bounds of unsigned long rows need objects of that type: do_vec reads a full unsigned long
// through the pointer, and the shared int constants would be too short wherever long is wider than
// int.
const unsigned long ulong_one = 1;
// The least value the dirty_bytes row accepts. A user therefore cannot write 0 there; the zero
// that hands control back to the ratio is stored by dirty_ratio_handler.
const unsigned long dirty_bytes_min = 8192;
const unsigned int uint_one = 1;
// The bounds of the descriptor-table size.
const unsigned int nr_open_min = 32;
const unsigned int nr_open_max = 0x3fffffe0;
// sysctl_init_bases clamps its computed limit with the same two numbers, 20 and 0x3fffffff, so
// change them together or the start-up value could be one the row itself refuses.
const int int_max_threads_min = 20;
const int int_max_threads_max = 0x3fffffff;
const int int_printk_delay_max = 10000;
const int int_overflow_max = 65535;
const int int_extfrag_max = 1000;
const int int_watermark_scale_max = 3000;

// Runs the integer handler on a copy, so that a special handler sees the
// old and the new value.
int intvec_into(const ctl_table *t, int *tmp, int write, char *buffer, size_t *lenp, loff_t_k *ppos, bool bounded)
{
    // Only the copy is redirected, so the shared row stays untouched for others who read it at the
    // same time. Name, mode and bounds are kept, and the bounds still apply to the local value.
    ctl_table copy = *t;
    copy.data = tmp;
    copy.maxlen = sizeof(int);
    *tmp = *(int *)t->data;
    // *tmp holds the current value before the handler runs. A read therefore prints it, and a
    // write that is ignored for its position hands the old value back to the special handler
    // instead of an unset one.
    return bounded ? proc_dointvec_minmax(&copy, write, buffer, lenp, ppos)
                   : proc_dointvec(&copy, write, buffer, lenp, ppos);
}

// Ratio and size settings are alternatives: writing one clears the other.
int overcommit_ratio_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    // The row's own variable is stored by the generic handler first. The partner is cleared only
    // when that succeeded, so a refused number leaves both settings as they were.
    int ret = proc_dointvec(t, write, buffer, lenp, ppos);
    if (!ret && write)
        sysctl_overcommit_kbytes = 0;
    return ret;
}
int overcommit_kbytes_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    // The mirror of the ratio handler, for a value of type unsigned long; hence the other vector
    // handler.
    int ret = proc_doulongvec_minmax(t, write, buffer, lenp, ppos);
    if (!ret && write)
        sysctl_overcommit_ratio = 0;
    return ret;
}
// The writeback pairs: a change to a new value clears the other.
int dirty_background_ratio_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    // Clears the partner after any accepted write, even one that repeats the current ratio.
    // dirty_ratio_handler below differs: it compares with the old value first.
    int ret = proc_dointvec_minmax(t, write, buffer, lenp, ppos);
    if (!ret && write)
        dirty_background_bytes = 0;
    return ret;
}
int dirty_background_bytes_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    int ret = proc_doulongvec_minmax(t, write, buffer, lenp, ppos);
    if (!ret && write)
        dirty_background_ratio = 0;
    return ret;
}
int dirty_ratio_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    // Remembered before the store, because the handler overwrites the variable. With a ratio of
    // 20, writing "20" again keeps vm_dirty_bytes, while "30" sets it to zero.
    int old = vm_dirty_ratio;
    int ret = proc_dointvec_minmax(t, write, buffer, lenp, ppos);
    if (!ret && write && vm_dirty_ratio != old)
        vm_dirty_bytes = 0;
    return ret;
}
int dirty_bytes_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    // The same comparison from the other side: repeating the byte value that is already set does
    // not clear the ratio.
    unsigned long old = vm_dirty_bytes;
    int ret = proc_doulongvec_minmax(t, write, buffer, lenp, ppos);
    if (!ret && write && vm_dirty_bytes != old)
        vm_dirty_ratio = 0;
    return ret;
}

// The page allocator's knobs go through its own setters, which recompute
// the watermarks and reserves.
int mm_int_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos, int (*set)(int))
{
    int tmp;
    // The bounds of the row are checked here, on the local value, before the setter sees it. The
    // variable itself is not stored by this function, so the setter is the one place where the new
    // value takes effect, and its error becomes the result of the write.
    int ret = intvec_into(t, &tmp, write, buffer, lenp, ppos, true);
    if (!ret && write)
        ret = set(tmp);
    return ret;
}
int min_free_kbytes_handler(const ctl_table *t, int w, char *b, size_t *l, loff_t_k *p)
{
    // This wrapper and the three after it exist only to bind a setter, since a table row can hold
    // a handler but no extra argument for it.
    return mm_int_handler(t, w, b, l, p, sysctl_min_free_kbytes_write);
}
int watermark_boost_factor_handler(const ctl_table *t, int w, char *b, size_t *l, loff_t_k *p)
{
    return mm_int_handler(t, w, b, l, p, sysctl_watermark_boost_factor_write);
}
int watermark_scale_factor_handler(const ctl_table *t, int w, char *b, size_t *l, loff_t_k *p)
{
    return mm_int_handler(t, w, b, l, p, sysctl_watermark_scale_factor_write);
}
int percpu_pagelist_high_fraction_handler(const ctl_table *t, int w, char *b, size_t *l, loff_t_k *p)
{
    return mm_int_handler(t, w, b, l, p, sysctl_percpu_pagelist_high_fraction_write);
}
int lowmem_reserve_ratio_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    int tmp[MAX_NR_ZONES];
    // Starting from the current ratios lets a write with fewer numbers than zones change just the
    // leading ones; the setter then gets a complete array in one call.
    memcpy(tmp, sysctl_lowmem_reserve_ratio, sizeof tmp);
    ctl_table copy = *t;
    // maxlen is kept from the row, so the row must not describe more than MAX_NR_ZONES ints: the
    // handler reads and writes that many bytes of tmp.
    copy.data = tmp;
    int ret = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
    if (!ret && write)
        ret = sysctl_lowmem_reserve_ratio_write(tmp, MAX_NR_ZONES);
    return ret;
}

// "nr_dentry nr_unused age_limit want_pages nr_negative dummy".
int dentry_state_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    // A snapshot built for each call. Only places 0, 1 and 4 come from the directory cache; the 45
    // and the zeros are fixed.
    unsigned long v[6] = {0, 0, 45, 0, 0, 0};
    dentry_stat(&v[0], &v[1], &v[4]);
    ctl_table copy = *t;
    // The row has no variable of its own. Without this pointer do_vec would see null data and
    // present an empty file.
    copy.data = v;
    copy.maxlen = sizeof v;
    return proc_doulongvec_minmax(&copy, write, buffer, lenp, ppos);
}

// The open files: allocated, free (always 0) and the most there may be.
int file_nr_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    unsigned long v[3] = {0, 0, 0};
    // Fills the first and third place and leaves the middle one at the constant zero.
    files_stat(&v[0], &v[2]);
    ctl_table copy = *t;
    copy.data = v;
    copy.maxlen = sizeof v;
    return proc_doulongvec_minmax(&copy, write, buffer, lenp, ppos);
}

// The inodes in memory and the unused ones; inode-state adds five zeros.
int inode_nr_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    unsigned long v[7] = {0, 0, 0, 0, 0, 0, 0};
    inode_stat(&v[0], &v[1]);
    ctl_table copy = *t;
    // maxlen is deliberately left to the row, which is how one handler serves two files: inode-nr
    // asks for 2 longs and prints two numbers, inode-state asks for 7 and prints the same two with
    // five zeros. No row may ask for more than the 7 that v holds.
    copy.data = v;
    return proc_doulongvec_minmax(&copy, write, buffer, lenp, ppos);
}

// Reads the taint mask; a write adds bits (never clears them).
int taint_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    // Asked before anything is parsed, in addition to the row's mode.
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    // The generic handler prints this local on a read and replaces it on a write, so the real mask
    // is touched only by add_taint.
    unsigned long mask = get_taint();
    ctl_table copy = *t;
    copy.data = &mask;
    copy.maxlen = sizeof mask;
    int ret = proc_doulongvec_minmax(&copy, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    // Writing 5 adds taints 0 and 2; writing 0 adds none. Set bits at or above TAINT_FLAGS_COUNT
    // are dropped without an error.
    for (unsigned int bit = 0; bit < TAINT_FLAGS_COUNT; bit++)
        if ((mask >> bit) & 1)
            add_taint(bit, true);
    return 0;
}

// The process to signal on Ctrl-Alt-Del: a write names an existing one.
int cad_pid_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    int tmp;
    int ret = intvec_into(t, &tmp, write, buffer, lenp, ppos, false);
    if (ret || !write)
        return ret;
    // Zero and negative numbers never reach the lookup and end in the same -ESRCH as a process
    // that does not exist.
    task_struct *p = tmp > 0 ? find_get_task_by_vpid(tmp) : nullptr;
    if (!p)
        return -ESRCH;
    // The lookup returned a counted reference, needed only to prove that the process exists. What
    // is kept is the number, so the task may exit later while cad_pid_nr still names it.
    put_task_struct(p);
    cad_pid_nr = tmp;
    return 0;
}

// "on", "off" or "ratelimit".
int devkmsg_handler(const ctl_table *, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    // The position in this list is the value of printk_devkmsg, so the order is part of the
    // setting: "off" stores 1.
    static const char *const names[] = {"on", "off", "ratelimit"};
    char text[16];
    if (!write) {
        int v = printk_devkmsg;
        // A value outside the list is shown as "ratelimit" rather than used as an index.
        const char *name = v >= 0 && v < 3 ? names[v] : "ratelimit";
        // A row made up for this call, so that proc_dostring adds the newline and handles the
        // position. Its handler field is null because the function is called directly and nobody
        // looks it up.
        ctl_table view = {"printk_devkmsg", text, (int)sizeof text, 0644, nullptr, nullptr, nullptr, nullptr, nullptr};
        strcpy(text, name);
        return proc_dostring(&view, 0, buffer, lenp, ppos);
    }
    size_t n = 0;
    // Reads up to a zero, a newline or 15 characters. Longer text is cut, but the longest name has
    // 9 characters, so a cut word cannot match one and is refused.
    while (n < *lenp && n < sizeof text - 1 && buffer[n] && buffer[n] != '\n')
        n++;
    memcpy(text, buffer, n);
    text[n] = 0;
    for (int i = 0; i < 3; i++)
        if (!strcmp(text, names[i])) {
            printk_devkmsg = i;
            *ppos += (loff_t_k)*lenp;
            return 0;
        }
    return -EINVAL;
}

// A pipe's size limit is a power of two of at least one page.
int pipe_max_size_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    unsigned int tmp = pipe_max_size;
    ctl_table copy = *t;
    copy.data = &tmp;
    int ret = proc_douintvec(&copy, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    // The upper limit keeps the loop below finite: 0x80000000 is the largest power of two in 32
    // bits, and one more doubling would give 0, which stays below tmp for ever.
    if (!tmp || tmp > 0x80000000u)
        return -EINVAL;
    // Rounds up from one page. With pages of 4096 bytes, a write of 5000 stores 8192, and a write
    // of 1 stores 4096.
    unsigned int size = PAGE_SIZE;
    while (size < tmp)
        size <<= 1;
    pipe_max_size = size;
    return 0;
}

// The lowest mapping address protects against null dereferences: only a
// raw-I/O-capable administrator may lower or raise it.
int mmap_min_addr_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    // Refused before the generic handler runs, since that one would store the new address at once.
    if (write && !capable(17 /* CAP_SYS_RAWIO */))
        return -EPERM;
    return proc_doulongvec_minmax(t, write, buffer, lenp, ppos);
}

// Write-only triggers whose work is not built: the value is accepted.
int compact_memory_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    // The row's mode of 0200 already turns readers away in sysctl_read; this refuses a read from a
    // caller that invokes the handler directly.
    return write ? proc_dointvec(t, write, buffer, lenp, ppos) : -EINVAL;
}
int stat_refresh_handler(const ctl_table *, int write, char *, size_t *lenp, loff_t_k *ppos)
{
    // The text is not looked at: moving the position and leaving *lenp alone counts it as
    // consumed. A read returns zero bytes, which is the end of the file.
    if (write)
        *ppos += (loff_t_k)*lenp;
    else
        *lenp = 0;
    return 0;
}

// The null handler is what marks a directory: sysctl_read and sysctl_write answer -EISDIR when
// they find one.
#define DIR(name) {name, nullptr, 0, 0555, nullptr, nullptr, nullptr, nullptr, nullptr}
// Always one int and no bounds, whatever handler is named. A handler that checks bounds would find
// none here.
#define INT(name, var, mode, handler) {name, &(var), sizeof(int), mode, nullptr, handler, nullptr, nullptr, nullptr}
// The size comes from the variable, so naming an array here would make the row a vector with the
// same bounds for each element. A null lo or hi leaves that side to the limits of int. The casts
// drop const because the row's fields are plain pointers.
#define INTB(name, var, mode, handler, lo, hi)                                                                     \
    {name, &(var), sizeof(var), mode, nullptr, handler, nullptr, (void *)(lo), (void *)(hi)}
#define UINT(name, var, mode) {name, &(var), sizeof(unsigned int), mode, nullptr, proc_douintvec, nullptr, nullptr, nullptr}
// Uses the bounded handler even without bounds; null for both then means the full range of
// unsigned long.
#define ULONG(name, var, mode, lo, hi)                                                                             \
    {name, &(var), sizeof(unsigned long), mode, nullptr, proc_doulongvec_minmax, nullptr, (void *)(lo), (void *)(hi)}
// Needs a real array: with a pointer, sizeof would give the size of the pointer and cut the string
// to that.
#define STR(name, var, mode) {name, var, sizeof(var), mode, nullptr, proc_dostring, nullptr, nullptr, nullptr}
// The walks in sysctl_lookup and sysctl_for_each stop at the null name, so each table must end
// with this row.
#define END {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr}

// Registered under the empty path, so a single name such as "kernel" is found here. Lookup
// compares a table's whole path and does not descend through these rows; they let the directories
// themselves be found and listed.
ctl_table sysctl_base_table[] = {
    DIR("kernel"), DIR("vm"), DIR("fs"), DIR("debug"), DIR("dev"), DIR("net"), DIR("user"), END,
};

// A directory needs a row in its parent's table as well as a table registered under its own path.
// These two rows are the parent side of net/core and net/unix.
ctl_table net_dir_table[] = {
    DIR("core"), DIR("unix"), END,
};

int net_sysctl_one = 1;
int net_sysctl_min_sndbuf = 4480;
int net_sysctl_min_rcvbuf = 2240;
int net_sysctl_max_frags = 17;

// The send sizes share one lower bound and the receive sizes another, both with no upper bound but
// the int itself. max_skb_frags starts at its maximum of 17, so it can only be lowered, down to 1.
// optmem_max goes through the unbounded handler, so it takes negative numbers too.
ctl_table net_core_table[] = {
    INTB("wmem_max", sysctl_wmem_max, 0644, proc_dointvec_minmax, &net_sysctl_min_sndbuf, nullptr),
    INTB("rmem_max", sysctl_rmem_max, 0644, proc_dointvec_minmax, &net_sysctl_min_rcvbuf, nullptr),
    INTB("wmem_default", sysctl_wmem_default, 0644, proc_dointvec_minmax, &net_sysctl_min_sndbuf, nullptr),
    INTB("rmem_default", sysctl_rmem_default, 0644, proc_dointvec_minmax, &net_sysctl_min_rcvbuf, nullptr),
    INT("optmem_max", sysctl_optmem_max, 0644, proc_dointvec),
    INTB("max_skb_frags", sysctl_max_skb_frags, 0644, proc_dointvec_minmax, &net_sysctl_one, &net_sysctl_max_frags),
    INTB("somaxconn", sysctl_somaxconn, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    END,
};

ctl_table net_unix_table[] = {
    INT("max_dgram_qlen", sysctl_unix_max_dgram_qlen, 0644, proc_dointvec),
    END,
};

// Rows with null data depend on their own handler to supply the values; with a generic one they
// would read as empty. Their size still matters, since inode-nr and inode-state share a handler
// and differ only in it. The protected_ rows use 0600, so users other than root cannot even read
// them.
ctl_table fs_table[] = {
    {"dentry-state", nullptr, 6 * sizeof(long), 0444, nullptr, dentry_state_handler, nullptr, nullptr, nullptr},
    INTB("overflowuid", overflowuid, 0644, proc_dointvec_minmax, SYSCTL_ZERO, &int_overflow_max),
    INTB("overflowgid", overflowgid, 0644, proc_dointvec_minmax, SYSCTL_ZERO, &int_overflow_max),
    INT("leases-enable", leases_enable, 0644, proc_dointvec),
    INT("lease-break-time", lease_break_time, 0644, proc_dointvec),
    ULONG("aio-nr", aio_nr, 0444, nullptr, nullptr),
    ULONG("aio-max-nr", aio_max_nr, 0644, nullptr, nullptr),
    DIR("inotify"),
    DIR("fanotify"),
    DIR("epoll"),
    INTB("protected_symlinks", sysctl_protected_symlinks, 0600, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    INTB("protected_hardlinks", sysctl_protected_hardlinks, 0600, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    INTB("protected_fifos", sysctl_protected_fifos, 0600, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_TWO),
    INTB("protected_regular", sysctl_protected_regular, 0600, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_TWO),
    INTB("suid_dumpable", suid_dumpable, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_TWO),
    {"pipe-max-size", &pipe_max_size, sizeof(unsigned int), 0644, nullptr, pipe_max_size_handler, nullptr, nullptr,
     nullptr},
    ULONG("pipe-user-pages-hard", pipe_user_pages_hard, 0644, nullptr, nullptr),
    ULONG("pipe-user-pages-soft", pipe_user_pages_soft, 0644, nullptr, nullptr),
    {"mount-max", &sysctl_mount_max, sizeof(unsigned int), 0644, nullptr, proc_douintvec_minmax, nullptr,
     (void *)&uint_one, nullptr},
    {"file-nr", nullptr, 3 * sizeof(long), 0444, nullptr, file_nr_handler, nullptr, nullptr, nullptr},
    ULONG("file-max", files_stat_max_files, 0644, nullptr, nullptr),
    {"nr_open", &sysctl_nr_open, sizeof(unsigned int), 0644, nullptr, proc_douintvec_minmax, nullptr,
     (void *)&nr_open_min, (void *)&nr_open_max},
    {"inode-nr", nullptr, 2 * sizeof(long), 0444, nullptr, inode_nr_handler, nullptr, nullptr, nullptr},
    {"inode-state", nullptr, 7 * sizeof(long), 0444, nullptr, inode_nr_handler, nullptr, nullptr, nullptr},
    END,
};

// Bounds in a row with a special handler still count, because those handlers pass the row or a
// copy of it to a bounded function. drop_caches and compact_memory have mode 0200, so through
// sysctl_read even root gets -EACCES. The byte limits start at 1 and 8192 while the ratios accept
// 0, so of each pair only the ratio can be written as zero.
ctl_table vm_table[] = {
    INTB("overcommit_memory", sysctl_overcommit_memory, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_TWO),
    INTB("panic_on_oom", sysctl_panic_on_oom, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_TWO),
    INT("oom_kill_allocating_task", sysctl_oom_kill_allocating_task, 0644, proc_dointvec),
    INT("oom_dump_tasks", sysctl_oom_dump_tasks, 0644, proc_dointvec),
    INT("overcommit_ratio", sysctl_overcommit_ratio, 0644, overcommit_ratio_handler),
    {"overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long), 0644, nullptr, overcommit_kbytes_handler,
     nullptr, nullptr, nullptr},
    INTB("page-cluster", page_cluster, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    INTB("dirty_background_ratio", dirty_background_ratio, 0644, dirty_background_ratio_handler, SYSCTL_ZERO,
         SYSCTL_ONE_HUNDRED),
    {"dirty_background_bytes", &dirty_background_bytes, sizeof(unsigned long), 0644, nullptr,
     dirty_background_bytes_handler, nullptr, (void *)&ulong_one, nullptr},
    INTB("dirty_ratio", vm_dirty_ratio, 0644, dirty_ratio_handler, SYSCTL_ZERO, SYSCTL_ONE_HUNDRED),
    {"dirty_bytes", &vm_dirty_bytes, sizeof(unsigned long), 0644, nullptr, dirty_bytes_handler, nullptr,
     (void *)&dirty_bytes_min, nullptr},
    UINT("dirty_writeback_centisecs", dirty_writeback_interval, 0644),
    {"dirty_expire_centisecs", &dirty_expire_interval, sizeof(unsigned int), 0644, nullptr, proc_douintvec_minmax,
     nullptr, SYSCTL_ZERO, nullptr},
    {"dirtytime_expire_seconds", &dirtytime_expire_interval, sizeof(unsigned int), 0644, nullptr,
     proc_douintvec_minmax, nullptr, SYSCTL_ZERO, nullptr},
    INTB("swappiness", vm_swappiness, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_TWO_HUNDRED),
    {"lowmem_reserve_ratio", sysctl_lowmem_reserve_ratio, sizeof(sysctl_lowmem_reserve_ratio), 0644, nullptr,
     lowmem_reserve_ratio_handler, nullptr, SYSCTL_ZERO, nullptr},
    INTB("drop_caches", sysctl_drop_caches, 0200, proc_dointvec_minmax, SYSCTL_ONE, SYSCTL_FOUR),
    INT("compact_memory", sysctl_compact_memory, 0200, compact_memory_handler),
    {"compaction_proactiveness", &sysctl_compaction_proactiveness, sizeof(unsigned int), 0644, nullptr,
     proc_douintvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_ONE_HUNDRED},
    INTB("extfrag_threshold", sysctl_extfrag_threshold, 0644, proc_dointvec_minmax, SYSCTL_ZERO, &int_extfrag_max),
    INTB("compact_unevictable_allowed", sysctl_compact_unevictable_allowed, 0644, proc_dointvec_minmax, SYSCTL_ZERO,
         SYSCTL_ONE),
    INTB("min_free_kbytes", min_free_kbytes, 0644, min_free_kbytes_handler, SYSCTL_ZERO, nullptr),
    INTB("watermark_boost_factor", watermark_boost_factor, 0644, watermark_boost_factor_handler, SYSCTL_ZERO, nullptr),
    INTB("watermark_scale_factor", watermark_scale_factor, 0644, watermark_scale_factor_handler, SYSCTL_ONE,
         &int_watermark_scale_max),
    INTB("percpu_pagelist_high_fraction", percpu_pagelist_high_fraction, 0644, percpu_pagelist_high_fraction_handler,
         SYSCTL_ZERO, nullptr),
    INTB("page_lock_unfairness", sysctl_page_lock_unfairness, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    INTB("max_map_count", sysctl_max_map_count, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    INT("laptop_mode", laptop_mode, 0644, proc_dointvec),
    INTB("vfs_cache_pressure", sysctl_vfs_cache_pressure, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    INTB("legacy_va_layout", sysctl_legacy_va_layout, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    INT("stat_interval", sysctl_stat_interval, 0644, proc_dointvec),
    {"stat_refresh", nullptr, 0, 0600, nullptr, stat_refresh_handler, nullptr, nullptr, nullptr},
    {"mmap_min_addr", &mmap_min_addr, sizeof(unsigned long), 0644, nullptr, mmap_min_addr_handler, nullptr, nullptr,
     nullptr},
    ULONG("user_reserve_kbytes", sysctl_user_reserve_kbytes, 0644, nullptr, nullptr),
    ULONG("admin_reserve_kbytes", sysctl_admin_reserve_kbytes, 0644, nullptr, nullptr),
    INTB("mmap_rnd_bits", mmap_rnd_bits, 0600, proc_dointvec_minmax, &mmap_rnd_bits_min, &mmap_rnd_bits_max),
    END,
};

// The event descriptors' per-user limits (fs/eventpoll.cpp, fs/notify).
ctl_table fs_epoll_table[] = {
    INTB("max_user_watches", max_user_watches, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX),
    END,
};

// max_queued_events has no upper bound pointer, but the value is parsed as an int, so 2147483647
// is the most in all three rows.
ctl_table fs_inotify_table[] = {
    INTB("max_user_instances", inotify_max_user_instances, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX),
    INTB("max_user_watches", inotify_max_user_watches, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX),
    INTB("max_queued_events", inotify_max_queued_events, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    END,
};

ctl_table fs_fanotify_table[] = {
    INTB("max_user_groups", fanotify_max_user_groups, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX),
    INTB("max_user_marks", fanotify_max_user_marks, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX),
    INTB("max_queued_events", fanotify_max_queued_events, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    END,
};

// The same per-user limits under the names of the user name space that
// holds them. Only the first user name space exists, so these rows share
// their storage with the fs/inotify and fs/fanotify rows: a write to either
// name changes the one limit.
ctl_table user_table[] = {
    INTB("max_inotify_instances", inotify_max_user_instances, 0644, proc_dointvec_minmax, SYSCTL_ZERO,
         SYSCTL_INT_MAX),
    INTB("max_inotify_watches", inotify_max_user_watches, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX),
    INTB("max_fanotify_groups", fanotify_max_user_groups, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX),
    INTB("max_fanotify_marks", fanotify_max_user_marks, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX),
    END,
};

// modules_disabled has 1 as both bounds, so it can be switched on but not off again through
// sysctl. dmesg_restrict and kptr_restrict also ask for CAP_SYS_ADMIN on writes, whatever the mode
// says. The printk row covers the whole console_printk array, so writing a single number changes
// its first element and keeps the rest. Only the host and domain names carry a poll object, so
// only their writes are counted for waiters.
ctl_table kern_table[] = {
    {"warn_limit", &warn_limit, sizeof(int), 0644, nullptr, proc_douintvec, nullptr, nullptr, nullptr},
    UINT("oops_limit", oops_limit, 0644),
    UINT("sched_child_runs_first", sysctl_sched_child_runs_first, 0644),
    {"sched_rt_period_us", &sysctl_sched_rt_period, sizeof(unsigned int), 0644, nullptr, proc_douintvec_minmax,
     nullptr, (void *)&uint_one, SYSCTL_INT_MAX},
    INTB("sched_rt_runtime_us", sysctl_sched_rt_runtime, 0644, proc_dointvec_minmax, SYSCTL_NEG_ONE, SYSCTL_INT_MAX),
    UINT("sched_deadline_period_max_us", sysctl_sched_dl_period_max, 0644),
    UINT("sched_deadline_period_min_us", sysctl_sched_dl_period_min, 0644),
    INT("sched_rr_timeslice_ms", sysctl_sched_rr_timeslice, 0644, proc_dointvec),
    {"sched_cfs_bandwidth_slice_us", &sysctl_sched_cfs_bandwidth_slice, sizeof(unsigned int), 0644, nullptr,
     proc_douintvec_minmax, nullptr, (void *)&uint_one, nullptr},
    INT("panic", panic_timeout, 0644, proc_dointvec),
    INT("core_uses_pid", core_uses_pid, 0644, proc_dointvec),
    STR("core_pattern", core_pattern, 0644),
    UINT("core_pipe_limit", core_pipe_limit, 0644),
    {"tainted", nullptr, sizeof(long), 0644, nullptr, taint_handler, nullptr, nullptr, nullptr},
    INTB("sysctl_writes_strict", sysctl_writes_strict, 0644, proc_dointvec_minmax, SYSCTL_NEG_ONE, SYSCTL_ONE),
    INT("real-root-dev", real_root_dev, 0644, proc_dointvec),
    INT("print-fatal-signals", print_fatal_signals, 0644, proc_dointvec),
    INT("ctrl-alt-del", C_A_D, 0644, proc_dointvec),
    STR("modprobe", modprobe_path, 0644),
    INTB("modules_disabled", modules_disabled, 0644, proc_dointvec_minmax, SYSCTL_ONE, SYSCTL_ONE),
    STR("hotplug", uevent_helper, 0644),
    INT("sysrq", sysctl_sysrq, 0644, proc_dointvec),
    INT("cad_pid", cad_pid_nr, 0600, cad_pid_handler),
    INTB("threads-max", max_threads, 0644, proc_dointvec_minmax, &int_max_threads_min, &int_max_threads_max),
    DIR("random"),
    DIR("usermodehelper"),
    DIR("firmware_config"),
    INTB("pid_max", pid_max, 0644, proc_dointvec_minmax, &pid_max_min, &pid_max_max),
    INT("panic_on_oops", panic_on_oops, 0644, proc_dointvec),
    ULONG("panic_print", panic_print, 0644, nullptr, nullptr),
    {"printk", console_printk, sizeof(console_printk), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    INT("printk_ratelimit", printk_ratelimit_state.interval, 0644, proc_dointvec),
    INT("printk_ratelimit_burst", printk_ratelimit_state.burst, 0644, proc_dointvec),
    INTB("printk_delay", printk_delay_msec, 0644, proc_dointvec_minmax, SYSCTL_ZERO, &int_printk_delay_max),
    {"printk_devkmsg", nullptr, 10, 0644, nullptr, devkmsg_handler, nullptr, nullptr, nullptr},
    INTB("dmesg_restrict", dmesg_restrict, 0644, proc_dointvec_minmax_sysadmin, SYSCTL_ZERO, SYSCTL_ONE),
    INTB("kptr_restrict", kptr_restrict, 0644, proc_dointvec_minmax_sysadmin, SYSCTL_ZERO, SYSCTL_TWO),
    INT("ngroups_max", ngroups_max, 0444, proc_dointvec),
    INT("cap_last_cap", cap_last_cap, 0444, proc_dointvec),
    INT("randomize_va_space", randomize_va_space, 0644, proc_dointvec),
    INT("max_lock_depth", max_lock_depth, 0644, proc_dointvec),
    STR("poweroff_cmd", poweroff_cmd, 0644),
    DIR("keys"),
    INTB("panic_on_warn", panic_on_warn, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    INTB("unprivileged_bpf_disabled", sysctl_unprivileged_bpf_disabled, 0644, proc_dointvec_minmax, SYSCTL_ZERO,
         SYSCTL_TWO),
    INT("bpf_stats_enabled", sysctl_bpf_stats_enabled, 0644, proc_dointvec),
    // The UTS names (the host and domain names writable; pollers see changes).
    {"ostype", uts_ostype, sizeof(uts_ostype), 0444, nullptr, proc_dostring, nullptr, nullptr, nullptr},
    {"osrelease", uts_osrelease, sizeof(uts_osrelease), 0444, nullptr, proc_dostring, nullptr, nullptr, nullptr},
    {"hostname", uts_hostname, sizeof(uts_hostname), 0644, nullptr, proc_dostring, &hostname_poll, nullptr, nullptr},
    {"domainname", uts_domainname, sizeof(uts_domainname), 0644, nullptr, proc_dostring, &domainname_poll, nullptr,
     nullptr},
    END,
};

} // namespace

extern "C" void sysctl_init_bases(void)
{
    // The threads limit from memory: an eighth of it in kernel stacks.
    unsigned long threads = totalram_pages() * PAGE_SIZE / (8ul * THREAD_SIZE);
    // A limit that is already set is kept. Otherwise, with stacks of 16 KiB, 512 MiB of memory
    // gives 536870912 / 131072 = 4096 threads; a result below 20 is raised to 20, and one above
    // 0x3fffffff is cut to it before the cast to int.
    if (!max_threads)
        max_threads = threads < 20 ? 20 : threads > 0x3fffffff ? 0x3fffffff : (int)threads;
    // The first table here is the root. Parents come before their children for the reader's sake
    // only: lookup matches whole paths, so the order affects just the listing and which table wins
    // if a directory holds the same name twice.
    register_sysctl("", sysctl_base_table);
    register_sysctl("fs", fs_table);
    register_sysctl("fs/inotify", fs_inotify_table);
    register_sysctl("fs/fanotify", fs_fanotify_table);
    register_sysctl("fs/epoll", fs_epoll_table);
    register_sysctl("vm", vm_table);
    register_sysctl("kernel", kern_table);
    register_sysctl("net", net_dir_table);
    register_sysctl("net/core", net_core_table);
    register_sysctl("net/unix", net_unix_table);
    register_sysctl("user", user_table);
}
