// The layouts of the per-process and root text files.
#include <kavro/errno.h>
#include <kavro/signal_defs.h>
#include <kavro/resource.h>
#include <kavro/string.h>

#include "format.h"

namespace {

// Turns values that the caller has already gathered into the text of the process files, and parses
// the numbers written back to them. The show functions look nothing up: they take plain values or
// a filled record and append to a seq_file, so the order of the calls is the order of the output.
// Small helpers in the unnamed namespace render masks, lists and kB lines, mostly for the status
// file. The two parsers share is_space and store a result only on success. Nothing here keeps
// state between calls.
const struct {
    // A row's place in the table is the limit's number, because proc_limits_show uses one index
    // for lnames, soft and hard. A new limit needs its row at the same position.
    const char *name;
    // Null for the two priority limits, which are plain numbers; their rows then end after the
    // hard value.
    const char *unit;
} lnames[RLIM_NLIMITS] = {
    {"Max cpu time", "seconds"},  {"Max file size", "bytes"},      {"Max data size", "bytes"},
    {"Max stack size", "bytes"},  {"Max core file size", "bytes"}, {"Max resident set", "bytes"},
    {"Max processes", "processes"}, {"Max open files", "files"},   {"Max locked memory", "bytes"},
    {"Max address space", "bytes"}, {"Max file locks", "locks"},   {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"}, {"Max nice priority", nullptr}, {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};

void render_sigset(seq_file *m, const char *header, u64 set)
{
    // Most significant digit first: signal 64 is the top bit.
    seq_puts(m, header);
    // One hexadecimal digit for four signals, plus the terminating zero that seq_puts needs.
    char digits[_NSIG / 4 + 1];
    // Digit i comes from the nibble counted from the top. Signal 9 is bit 8, so with 64 signals it
    // shows as a 1 in the third digit from the right: 0000000000000100.
    for (int i = 0; i < _NSIG / 4; i++)
        digits[i] = "0123456789abcdef"[(set >> (4 * (_NSIG / 4 - 1 - i))) & 15];
    digits[_NSIG / 4] = 0;
    seq_puts(m, digits);
    seq_putc(m, '\n');
}

// Sixteen digits with leading zeros, so the capability lines keep one width whatever the value.
void render_cap(seq_file *m, const char *header, u64 cap) { seq_printf(m, "%s%016llx\n", header, (unsigned long long)cap); }

// The mask as hexadecimal words of 32 bits ("%*pb") and as ranges ("%*pbl")
// over nbits.
void render_cpumask(seq_file *m, unsigned long mask, unsigned int nbits)
{
    // Rounded up to whole digits: 6 CPUs need 2 digits, 64 need 16.
    unsigned int digits = (nbits + 3) / 4;
    // With nbits 0 a single 0 is still printed, so the field is not empty.
    if (!digits)
        digits = 1;
    // Clears bits beyond nbits, which would otherwise show in the top digit when nbits is no
    // multiple of 4. The test also keeps the shift below the width of the word, since shifting by
    // the full width is undefined.
    if (nbits < 8 * sizeof mask)
        mask &= (1ul << nbits) - 1;
    // d is signed so that the loop can end by going below 0.
    for (int d = (int)digits - 1; d >= 0; d--) {
        // Digits above the word print as 0 when nbits is larger than the mask can hold; shifting
        // that far would be undefined.
        unsigned int nib = d < (int)(sizeof mask * 2) ? (unsigned int)((mask >> (4 * d)) & 15) : 0;
        seq_putc(m, "0123456789abcdef"[nib]);
        // A comma follows each digit that has a multiple of 8 digits after it, except the last.
        // Forty set bits give ff,ffffffff.
        if (d && d % 8 == 0)
            seq_putc(m, ',');
    }
}

void render_cpulist(seq_file *m, unsigned long mask, unsigned int nbits)
{
    // Commas go before a range, not after it, so the list has no trailing one and an empty mask
    // prints nothing.
    bool first = true;
    for (unsigned int i = 0; i < nbits && i < 8 * sizeof mask;) {
        if (!(mask >> i & 1)) {
            i++;
            continue;
        }
        // Extends j to the last set bit of the run. Mask 0x17 with nbits 8 gives the run 0 to 2,
        // then the single bit 4, printed as 0-2,4.
        unsigned int j = i;
        while (j + 1 < nbits && j + 1 < 8 * sizeof mask && (mask >> (j + 1) & 1))
            j++;
        if (!first)
            seq_putc(m, ',');
        first = false;
        if (j > i)
            seq_printf(m, "%u-%u", i, j);
        else
            seq_printf(m, "%u", i);
        // Bit j + 1 is clear or out of range, so the scan goes on there and cannot report the run
        // twice.
        i = j + 1;
    }
}

// The label brings its own tab. The width of 8 is a minimum: larger numbers widen the line and are
// not cut.
void render_kb(seq_file *m, const char *label, unsigned long kb) { seq_printf(m, "%s%8lu kB\n", label, kb); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

} // namespace

extern "C" {

const char *proc_state_text(char state)
{
    // Case matters: T and t are different states. The text includes the letter, so the status line
    // prints it unchanged.
    switch (state) {
    case 'R': return "R (running)";
    case 'S': return "S (sleeping)";
    case 'D': return "D (disk sleep)";
    case 'T': return "T (stopped)";
    case 't': return "t (tracing stop)";
    case 'X': return "X (dead)";
    case 'Z': return "Z (zombie)";
    case 'P': return "P (parked)";
    case 'I': return "I (idle)";
    default: return "? (unknown)";
    }
}

void proc_limits_show(seq_file *m, const unsigned long *soft, const unsigned long *hard)
{
    seq_puts(m, "Limit                     Soft Limit           Hard Limit           Units     \n");
    // Both arrays must hold RLIM_NLIMITS values. The widths 25, 20, 20 and 10, each of the first
    // three followed by a space, line up with the heading above.
    for (int i = 0; i < RLIM_NLIMITS; i++) {
        seq_printf(m, "%-25s ", lnames[i].name);
        // The infinity value is shown as a word, not as the huge number it is stored as.
        if (soft[i] == RLIM_INFINITY)
            seq_printf(m, "%-20s ", "unlimited");
        else
            seq_printf(m, "%-20lu ", soft[i]);
        if (hard[i] == RLIM_INFINITY)
            seq_printf(m, "%-20s ", "unlimited");
        else
            seq_printf(m, "%-20lu ", hard[i]);
        if (lnames[i].unit)
            seq_printf(m, "%-10s\n", lnames[i].unit);
        else
            seq_putc(m, '\n');
    }
}

void proc_syscall_show(seq_file *m, long nr, const unsigned long args[6], unsigned long sp, unsigned long pc)
{
    // The arguments are read only for nr of 0 or more, so for a negative nr the contents of args
    // do not matter. With -2, sp and pc are ignored too; with -1 the line is the number followed
    // by sp and pc.
    if (nr == -2)
        seq_puts(m, "running\n");
    else if (nr < 0)
        seq_printf(m, "%d 0x%llx 0x%llx\n", (int)nr, (unsigned long long)sp, (unsigned long long)pc);
    else
        seq_printf(m, "%d 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx\n", (int)nr,
                   (unsigned long long)args[0], (unsigned long long)args[1], (unsigned long long)args[2],
                   (unsigned long long)args[3], (unsigned long long)args[4], (unsigned long long)args[5],
                   (unsigned long long)sp, (unsigned long long)pc);
}

void proc_status_show(seq_file *m, const proc_status_values *v)
{
    seq_puts(m, "Name:\t");
    // Newline, tab and backslash are escaped, so a task name cannot start a line of its own or be
    // mistaken for an escape.
    seq_escape(m, v->name, "\n\t\\");
    seq_putc(m, '\n');
    // "%#04o": the leading 0 and three digits, also for a umask of 0.
    if (v->umask >= 0)
        seq_printf(m, "Umask:\t0%03o\n", v->umask & 0777);
    seq_printf(m, "State:\t%s\n", proc_state_text(v->state));
    seq_printf(m, "Tgid:\t%d\nNgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\n", v->tgid, v->ngid, v->pid, v->ppid,
               v->tracer_pid);
    seq_printf(m, "Uid:\t%u\t%u\t%u\t%u\n", v->uid[0], v->uid[1], v->uid[2], v->uid[3]);
    seq_printf(m, "Gid:\t%u\t%u\t%u\t%u\n", v->gid[0], v->gid[1], v->gid[2], v->gid[3]);
    seq_printf(m, "FDSize:\t%u\n", v->fd_size);
    seq_puts(m, "Groups:\t");
    // Each group is followed by a space, the last one included. With ngroups 0 the groups pointer
    // is not touched and the line holds only its label.
    for (unsigned int i = 0; i < v->ngroups; i++)
        seq_printf(m, "%u ", v->groups[i]);
    seq_putc(m, '\n');
    seq_printf(m, "NStgid:\t%d\nNSpid:\t%d\nNSpgid:\t%d\nNSsid:\t%d\n", v->nstgid, v->nspid, v->nspgid, v->nssid);
    // The memory values are read only when has_mm is set, so a caller without them can leave them
    // unfilled.
    if (v->has_mm) {
        render_kb(m, "VmPeak:\t", v->vm_peak);
        render_kb(m, "VmSize:\t", v->vm_size);
        render_kb(m, "VmLck:\t", v->vm_lck);
        render_kb(m, "VmPin:\t", v->vm_pin);
        render_kb(m, "VmHWM:\t", v->vm_hwm);
        render_kb(m, "VmRSS:\t", v->vm_rss);
        render_kb(m, "RssAnon:\t", v->rss_anon);
        render_kb(m, "RssFile:\t", v->rss_file);
        render_kb(m, "RssShmem:\t", v->rss_shmem);
        render_kb(m, "VmData:\t", v->vm_data);
        render_kb(m, "VmStk:\t", v->vm_stk);
        render_kb(m, "VmExe:\t", v->vm_exe);
        render_kb(m, "VmLib:\t", v->vm_lib);
        render_kb(m, "VmPTE:\t", v->vm_pte);
        render_kb(m, "VmSwap:\t", v->vm_swap);
    }
    seq_printf(m, "CoreDumping:\t%d\n", v->core_dumping);
    seq_printf(m, "THP_enabled:\t%d\n", v->thp_enabled);
    seq_printf(m, "Threads:\t%d\n", v->threads);
    seq_printf(m, "SigQ:\t%u/%lu\n", v->sigq_queued, v->sigq_limit);
    render_sigset(m, "SigPnd:\t", v->sig_pnd);
    render_sigset(m, "ShdPnd:\t", v->shd_pnd);
    render_sigset(m, "SigBlk:\t", v->sig_blk);
    render_sigset(m, "SigIgn:\t", v->sig_ign);
    render_sigset(m, "SigCgt:\t", v->sig_cgt);
    render_cap(m, "CapInh:\t", v->cap_inh);
    render_cap(m, "CapPrm:\t", v->cap_prm);
    render_cap(m, "CapEff:\t", v->cap_eff);
    render_cap(m, "CapBnd:\t", v->cap_bnd);
    render_cap(m, "CapAmb:\t", v->cap_amb);
    seq_printf(m, "NoNewPrivs:\t%d\n", v->no_new_privs);
    seq_printf(m, "Seccomp:\t%d\n", v->seccomp);
    seq_printf(m, "Seccomp_filters:\t%d\n", v->seccomp_filters);
    // A null pointer stands for a state that is not known; the same holds for the next line.
    seq_printf(m, "Speculation_Store_Bypass:\t%s\n", v->spec_store_bypass ? v->spec_store_bypass : "unknown");
    seq_printf(m, "SpeculationIndirectBranch:\t%s\n", v->spec_indirect_branch ? v->spec_indirect_branch : "unknown");
    seq_puts(m, "Cpus_allowed:\t");
    render_cpumask(m, v->cpus_allowed, v->nr_cpu_ids);
    // The mask helper ends no line, hence the newline in front of this label.
    seq_puts(m, "\nCpus_allowed_list:\t");
    render_cpulist(m, v->cpus_allowed, v->nr_cpu_ids);
    seq_putc(m, '\n');
    seq_printf(m, "voluntary_ctxt_switches:\t%lu\n", v->voluntary_ctxt_switches);
    seq_printf(m, "nonvoluntary_ctxt_switches:\t%lu\n", v->nonvoluntary_ctxt_switches);
}

void proc_stat_show(seq_file *m, const proc_stat_values *v)
{
    // The line is written in several pieces without a newline until the last. Readers find fields
    // by position, so none may be dropped or inserted. The literal zeros in the formats hold the
    // places of fields 21, 36 and 37.
    seq_printf(m, "%d (", v->pid);
    seq_puts(m, v->comm);
    seq_printf(m, ") %c %d %d %d %d %d %u %lu %lu %lu %lu %llu %llu %llu %llu %ld %ld %ld 0 %llu %lu %ld %lu",
               v->state, v->ppid, v->pgrp, v->session, v->tty_nr, v->tpgid, v->flags, v->min_flt, v->cmin_flt,
               v->maj_flt, v->cmaj_flt, v->utime, v->stime, v->cutime, v->cstime, v->priority, v->nice,
               v->num_threads, v->start_time, v->vsize, v->rss, v->rsslim);
    seq_printf(m, " %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu 0 0 %d %d %u %u %llu %lu %ld", v->start_code,
               v->end_code, v->start_stack, v->kstk_esp, v->kstk_eip, v->signal, v->blocked, v->sigignore,
               v->sigcatch, v->wchan, v->exit_signal, v->processor, v->rt_priority, v->policy,
               v->delayacct_blkio_ticks, v->guest_time, v->cguest_time);
    seq_printf(m, " %lu %lu %lu %lu %lu %lu %lu %d\n", v->start_data, v->end_data, v->start_brk, v->arg_start,
               v->arg_end, v->env_start, v->env_end, v->exit_code);
}

// The index ties each label to its value in kb, so a change of order here must be made in whatever
// fills that array too.
const char *const proc_meminfo_labels[PROC_MEMINFO_ROWS] = {
    "MemTotal:", "MemFree:", "MemAvailable:", "Buffers:", "Cached:", "SwapCached:", "Active:", "Inactive:",
    "Active(anon):", "Inactive(anon):", "Active(file):", "Inactive(file):", "Unevictable:", "Mlocked:",
    "SwapTotal:", "SwapFree:", "Dirty:", "Writeback:", "AnonPages:", "Mapped:", "Shmem:", "KReclaimable:", "Slab:",
    "SReclaimable:", "SUnreclaim:", "KernelStack:", "PageTables:", "NFS_Unstable:", "Bounce:", "WritebackTmp:",
    "CommitLimit:", "Committed_AS:", "VmallocTotal:", "VmallocUsed:", "VmallocChunk:", "Percpu:",
};

void proc_meminfo_show(seq_file *m, const unsigned long kb[PROC_MEMINFO_ROWS])
{
    for (int i = 0; i < PROC_MEMINFO_ROWS; i++)
        seq_printf(m, "%-16s%8lu kB\n", proc_meminfo_labels[i], kb[i]);
}

void proc_statm_show(seq_file *m, unsigned long size, unsigned long resident, unsigned long shared,
                     unsigned long text, unsigned long data)
{
    // The fifth and seventh columns are constant zeros that keep the data value in sixth place.
    seq_printf(m, "%lu %lu %lu %lu 0 %lu 0\n", size, resident, shared, text, data);
}

void proc_uptime_show(seq_file *m, u64 uptime_ns, u64 idle_ns)
{
    // Nanoseconds to hundredths of a second, cut and not rounded: 12345678901 ns becomes 1234,
    // printed as 12.34.
    unsigned long long up_cs = uptime_ns / 10000000ull, idle_cs = idle_ns / 10000000ull;
    seq_printf(m, "%llu.%02llu %llu.%02llu\n", up_cs / 100, up_cs % 100, idle_cs / 100, idle_cs % 100);
}

void proc_loadavg_show(seq_file *m, const unsigned long avg[3], unsigned int running, unsigned int total,
                       int last_pid)
{
    // 11 fraction bits; two decimals, rounded as the averages are.
    unsigned long v[3][2];
    for (int i = 0; i < 3; i++) {
        // Adds 10, about 0.005 in units of 1/2048, so that the cut to two decimals rounds. An
        // average of 2047 becomes 2057 and prints as 1.00 instead of 0.99.
        unsigned long a = avg[i] + (1ul << 11) / 200;
        v[i][0] = a >> 11;
        // The low 11 bits are the fraction, scaled to hundredths. For 3072, that is 1.5, the sum
        // is 3082, the fraction 1034, and 103400 >> 11 gives 50.
        v[i][1] = ((a & ((1ul << 11) - 1)) * 100) >> 11;
    }
    seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %u/%u %d\n", v[0][0], v[0][1], v[1][0], v[1][1], v[2][0], v[2][1],
               running, total, last_pid);
}

int proc_parse_int(const char *buf, size_t len, long min, long max, long *out)
{
    // Each access to buf is checked against len first, so the text needs no terminating zero.
    size_t i = 0;
    while (i < len && is_space(buf[i]))
        i++;
    bool neg = false;
    if (i < len && (buf[i] == '-' || buf[i] == '+'))
        neg = buf[i++] == '-';
    // At least one digit must follow the optional sign; empty input, blanks alone or a lone sign
    // fail here.
    if (i >= len || buf[i] < '0' || buf[i] > '9')
        return -EINVAL;
    long long v = 0;
    for (; i < len && buf[i] >= '0' && buf[i] <= '9'; i++) {
        v = v * 10 + (buf[i] - '0');
        // Checked after each digit, so v is at most 2 to the 40th before the next multiplication
        // and cannot overflow, however many digits follow.
        if (v > (long long)1 << 40)
            return -EINVAL;
    }
    while (i < len && is_space(buf[i]))
        i++;
    // A zero byte ends the input, and what lies behind it is not looked at. Thus "12\n" is
    // accepted and "12 3" is not.
    if (i < len && buf[i]) // trailing garbage
        return -EINVAL;
    if (neg)
        v = -v;
    // The range is tested after the sign is applied, and both ends are allowed.
    if (v < min || v > max)
        return -EINVAL;
    *out = (long)v;
    return 0;
}

int proc_parse_u64(const char *buf, size_t len, unsigned long long *out)
{
    size_t i = 0;
    while (i < len && is_space(buf[i]))
        i++;
    // No sign is accepted here, not even a plus.
    if (i >= len || buf[i] < '0' || buf[i] > '9')
        return -EINVAL;
    unsigned long long v = 0;
    for (; i < len && buf[i] >= '0' && buf[i] <= '9'; i++) {
        unsigned d = (unsigned)(buf[i] - '0');
        // Tests before multiplying whether v * 10 + d still fits. With v at 1844674407370955161 a
        // final digit 5 gives the largest value and passes, while 6 is refused.
        if (v > (~0ull - d) / 10)
            return -EINVAL;
        v = v * 10 + d;
    }
    while (i < len && is_space(buf[i]))
        i++;
    if (i < len && buf[i])
        return -EINVAL;
    *out = v;
    return 0;
}

} // extern "C"
