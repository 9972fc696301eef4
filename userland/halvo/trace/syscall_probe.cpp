// Build-machine helper: makes every system call number 0..511 once, each
// refused by a filter before it runs, so that "strace -n" names them all.
// Only calls whose sixth argument carries the marker are refused; the C
// library's own calls go through. Each number is tried in a child of its
// own, since a machine may answer an unknown number by killing the caller.
#include "kabi.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const uint32_t marker = 0x5ca1ab1e;
    sock_filter prog[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, SECCOMP_DATA_ARG + 5 * 8},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, marker},
        {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | ENOSYS},
        {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
    };
    sock_fprog fprog = {sizeof(prog) / sizeof(prog[0]), prog};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog))
        return 1;
    long first = argc > 1 ? atol(argv[1]) : 0, last = argc > 2 ? atol(argv[2]) : 511;
    for (long nr = first; nr <= last; nr++) {
        pid_t pid = fork();
        if (pid == 0) {
            syscall(nr, 0, 0, 0, 0, 0, long(marker));
            _exit(0);
        }
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    return 0;
}
