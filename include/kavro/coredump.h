// Core dumps: the name template, the dump parameters and the writers.
#pragma once

#include <kavro/types.h>

struct file;
struct task_struct;

#define CORENAME_MAX_SIZE 128
// The expanded name (or helper command line) may not grow beyond this.
#define CORENAME_EXPANDED_MAX 4096
#define CORE_MAX_HELPER_ARGS 64

// What the "%" specifiers of the template stand for.
struct core_name_info {
    long pid, global_pid, tid, global_tid;
    u32 uid, gid;
    int dump_mode;
    int signr;
    long long time;
    const char *hostname;
    const char *comm;
    const char *exe_path; // null: unknown
    unsigned long core_limit;
    long pipe_F;          // "%F" in a pipe template
};

// The expansion: a file name, or a helper's argument vector (words split
// from the template before expansion, so that an expanded value is never
// split into further arguments).
struct core_name {
    char *buf;            // the strings, back to back (kmalloc'd)
    size_t used, size;
    bool is_pipe;
    int argc;
    char *argv[CORE_MAX_HELPER_ARGS + 1];
};

struct coredump_params {
    int signr;
    void *regs;
    struct file *file;
    unsigned long limit;
    unsigned long mm_flags;
    loff_t_k written;
    loff_t_k pos;
    loff_t_k to_skip;
};

extern "C" {
// The tunables (kernel and fs directories of the sysctl tree, kept by the
// sysctl tables).
extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern unsigned int core_pipe_limit;
extern int suid_dumpable;

// Expands `pattern` into cn: 0, or -ENOMEM (the name could not be
// allocated or grew beyond CORENAME_EXPANDED_MAX), or -EINVAL (a pipe
// template without a program or with too many words).
int format_corename(const char *pattern, const core_name_info *info, bool uses_pid, core_name *cn);
void core_name_free(core_name *cn);

// Writers of dump data: false when the dump must stop.
bool dump_emit(coredump_params *cprm, const void *addr, int nr);
bool dump_skip(coredump_params *cprm, size_t nr);
bool dump_skip_to(coredump_params *cprm, unsigned long to);
bool dump_align(coredump_params *cprm, int align);

// Called by signal delivery for a fatal signal whose default action dumps,
// once the other threads are gone; true when a core was written or handed
// to the helper.
bool do_coredump(int signr, void *regs);
}
