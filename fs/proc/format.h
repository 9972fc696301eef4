// The text layouts of the process file system's files, apart from where
// their numbers come from: the per-process files fill these records from the
// task, the host tests fill them by hand.
#pragma once

#include <kavro/seq_file.h>
#include <kavro/types.h>

#define PROC_MEMINFO_ROWS 36

// The status file's values, in the order of its lines.
struct proc_status_values {
    const char *name;
    int umask; // -1: not known (no fs record)
    char state;
    int tgid, ngid, pid, ppid, tracer_pid;
    unsigned int uid[4], gid[4];
    unsigned int fd_size;
    const unsigned int *groups;
    unsigned int ngroups;
    int nstgid, nspid, nspgid, nssid;
    bool has_mm; // kernel threads have no memory lines
    unsigned long vm_peak, vm_size, vm_lck, vm_pin, vm_hwm, vm_rss, rss_anon, rss_file, rss_shmem, vm_data, vm_stk,
        vm_exe, vm_lib, vm_pte, vm_swap; // kB
    int core_dumping;
    int thp_enabled;
    int threads;
    unsigned int sigq_queued;
    unsigned long sigq_limit;
    u64 sig_pnd, shd_pnd, sig_blk, sig_ign, sig_cgt;
    u64 cap_inh, cap_prm, cap_eff, cap_bnd, cap_amb;
    int no_new_privs;
    int seccomp, seccomp_filters;
    const char *spec_store_bypass, *spec_indirect_branch;
    unsigned long cpus_allowed;
    unsigned int nr_cpu_ids;
    unsigned long voluntary_ctxt_switches, nonvoluntary_ctxt_switches;
};

// The stat file's values (one line, the published field order).
struct proc_stat_values {
    int pid;
    const char *comm;
    char state;
    int ppid, pgrp, session, tty_nr, tpgid;
    unsigned int flags;
    unsigned long min_flt, cmin_flt, maj_flt, cmaj_flt;
    unsigned long long utime, stime, cutime, cstime; // clock ticks
    long priority, nice, num_threads;
    unsigned long long start_time; // clock ticks since boot
    unsigned long vsize;           // bytes
    long rss;                      // pages
    unsigned long rsslim;
    unsigned long start_code, end_code, start_stack, kstk_esp, kstk_eip;
    unsigned long signal, blocked, sigignore, sigcatch, wchan;
    int exit_signal, processor;
    unsigned int rt_priority, policy;
    unsigned long long delayacct_blkio_ticks;
    unsigned long guest_time;
    long cguest_time;
    unsigned long start_data, end_data, start_brk, arg_start, arg_end, env_start, env_end;
    int exit_code;
};

extern "C" {
// The state letter's text ("R (running)"); "? (unknown)" for others.
const char *proc_state_text(char state);
// The soft and hard values of the 16 limits, in the order of their numbers.
void proc_limits_show(seq_file *m, const unsigned long *soft, const unsigned long *hard);
// The syscall file: nr -2 (running), -1 (not in a call) or the number.
void proc_syscall_show(seq_file *m, long nr, const unsigned long args[6], unsigned long sp, unsigned long pc);
void proc_status_show(seq_file *m, const proc_status_values *v);
void proc_stat_show(seq_file *m, const proc_stat_values *v);
// values in kB, in the order of the labels.
extern const char *const proc_meminfo_labels[PROC_MEMINFO_ROWS];
void proc_meminfo_show(seq_file *m, const unsigned long kb[PROC_MEMINFO_ROWS]);
void proc_statm_show(seq_file *m, unsigned long size, unsigned long resident, unsigned long shared,
                     unsigned long text, unsigned long data);
// "%lu.%02lu %lu.%02lu\n" of the uptime and the idle time, in ns.
void proc_uptime_show(seq_file *m, u64 uptime_ns, u64 idle_ns);
// The three averages (fixed point, 11 fraction bits), running/total and the
// last pid.
void proc_loadavg_show(seq_file *m, const unsigned long avg[3], unsigned int running, unsigned int total,
                       int last_pid);

// Parsers of the writable per-process files: 0 and the value, or -EINVAL.
int proc_parse_int(const char *buf, size_t len, long min, long max, long *out);
int proc_parse_u64(const char *buf, size_t len, unsigned long long *out);
}
