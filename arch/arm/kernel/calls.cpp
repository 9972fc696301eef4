// The system-call table. Every implemented number's handler sys_<name> is
// declared weak and bound to sys_ni_syscall, so that a call whose subsystem
// is not part of the kernel yet answers -ENOSYS; the subsystem's own strong
// definition replaces it at link time. Numbers without an implementation
// point at sys_ni_syscall directly.
#include <kavro/syscalls.h>

#include <kavro/errno.h>

extern "C" long sys_ni_syscall(long, long, long, long, long, long) { return -ENOSYS; }

#define SYSCALL(nr, name)                                                                             \
    extern "C" long sys_##name(long, long, long, long, long, long) __attribute__((weak, alias("sys_ni_syscall")));
#define SYSCALL_NI(nr, name)
#include <kavro/syscall_list.h>
#undef SYSCALL
#undef SYSCALL_NI

extern "C" const syscall_fn_t sys_call_table[NR_syscalls] = {
#define SYSCALL(nr, name) [nr] = sys_##name,
#define SYSCALL_NI(nr, name) [nr] = sys_ni_syscall,
#include <kavro/syscall_list.h>
#undef SYSCALL
#undef SYSCALL_NI
};

namespace {
struct entry {
    const char *name;
    bool ni;
};
constexpr entry entries[NR_syscalls] = {
#define SYSCALL(nr, name) [nr] = {#name, false},
#define SYSCALL_NI(nr, name) [nr] = {name, true},
#include <kavro/syscall_list.h>
#undef SYSCALL
#undef SYSCALL_NI
};
} // namespace

const char *syscall_name(unsigned int nr) { return nr < NR_syscalls ? entries[nr].name : nullptr; }
bool syscall_is_ni_slot(unsigned int nr) { return nr < NR_syscalls && entries[nr].ni; }

long syscall_dispatch(unsigned long nr, long a0, long a1, long a2, long a3, long a4, long a5)
{
    // The index is clamped before the table is read, so that even a
    // mispredicted bound check cannot read beyond it.
    unsigned long idx = nr < NR_syscalls ? nr : 0;
    if (nr >= NR_syscalls)
        return -ENOSYS;
    return sys_call_table[idx](a0, a1, a2, a3, a4, a5);
}
