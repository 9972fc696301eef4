// Faults caught inside a test program: the signal, its code and address
// are kept, and the program goes on after the faulting step.
#pragma once

#include <setjmp.h>
#include <signal.h>

namespace faults_caught {

inline sigjmp_buf fault_jmp;
inline volatile int fault_sig, fault_code;
inline void *volatile fault_addr;

inline void on_fault(int sig, siginfo_t *si, void *)
{
    fault_sig = sig;
    fault_code = si->si_code;
    fault_addr = si->si_addr;
    siglongjmp(fault_jmp, 1);
}

// SIGSEGV, SIGBUS and SIGILL from now on end the step that took them.
inline void catch_faults()
{
    struct sigaction sa = {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    sigaction(SIGILL, &sa, nullptr);
}

// Runs f; the signal it took (0: none), its code and address in the globals.
template <typename F> int faults(F f)
{
    fault_sig = 0;
    fault_code = 0;
    fault_addr = nullptr;
    if (sigsetjmp(fault_jmp, 1) == 0)
        f();
    return fault_sig;
}

} // namespace faults_caught
