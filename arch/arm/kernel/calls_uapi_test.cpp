// The user-space numbers, gathered where no host system header can define
// numbers of its own under the same names.
#include <uapi/kavro/unistd.h>

struct uapi_number {
    const char *name;
    unsigned int nr;
};

#define N(x) {#x, __NR_##x}
extern const uapi_number uapi_numbers[] = {
    N(restart_syscall), N(exit), N(fork), N(read), N(write), N(open), N(close),
    N(execve), N(ioctl), N(clone), N(mmap2), N(futex), N(exit_group), N(arm_fadvise64_64),
    N(socket), N(openat), N(arm_sync_file_range), N(pipe2), N(getrandom), N(statx),
    N(clock_gettime64), N(clone3), N(process_mrelease), N(cachestat), N(getpid), N(acct),
    {"__ARM_NR_set_tls", __ARM_NR_set_tls}, {"__NR_syscalls", __NR_syscalls}, {nullptr, 0},
};
