// Whether a process may be dumped and inspected by its own user: a mode
// kept in its address space's flags, so that threads sharing it agree and
// a new program starts afresh.
#pragma once

#include <kavro/mm_types.h>

// The modes (PR_GET_DUMPABLE's answers; fs.suid_dumpable's values).
#define SUID_DUMP_DISABLE 0 // no dump; /proc and tracing are root's only
#define SUID_DUMP_USER 1    // the process's own user may dump and trace it
#define SUID_DUMP_ROOT 2    // dumped as root, to an absolute path or a pipe

#define MMF_DUMPABLE_SHIFT 2
#define MMF_DUMPABLE_MASK (3ul << MMF_DUMPABLE_SHIFT)

static inline int get_dumpable(const mm_struct *mm)
{
    return (int)((__atomic_load_n(&mm->flags, __ATOMIC_RELAXED) & MMF_DUMPABLE_MASK) >> MMF_DUMPABLE_SHIFT);
}

static inline void set_dumpable(mm_struct *mm, int value)
{
    unsigned long old = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED), n;
    do {
        n = (old & ~MMF_DUMPABLE_MASK) | (((unsigned long)value << MMF_DUMPABLE_SHIFT) & MMF_DUMPABLE_MASK);
    } while (!__atomic_compare_exchange_n(&mm->flags, &old, n, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

struct task_struct;
extern "C" {
// Whether `t`'s address space is its user's to dump and trace (a task
// without one, a kernel thread or a zombie, is). Takes task_alloc_lock.
bool task_dumpable(task_struct *t);
}
