// The host shim: memory from malloc and messages into a buffer, so that
// portable kernel code runs in unit tests. The printing and allocating
// routines are objects of their own in the shim library (shim_printk.cpp,
// shim_kmalloc.cpp): a test that links the kernel's own log buffer or
// allocator gets those instead. This file keeps their state and what tests
// ask of it.
#include <asm/spinlock.h>
#include <host_shim.h>

#include "shim_internal.h"

#include <signal.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>

namespace {
std::mutex g_lock;
std::string g_log;
long g_fail_after = -1;

bool may_allocate()
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_fail_after < 0)
        return true;
    if (g_fail_after == 0)
        return false;
    g_fail_after--;
    return true;
}
std::atomic<void (*)()> g_irq_handler{nullptr};

void run_irq_handler()
{
    host_irq.pending = 0;
    host_irq.masked = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (auto *h = g_irq_handler.load())
        h();
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    host_irq.masked = 0;
}

void irq_signal(int)
{
    if (host_irq.masked)
        host_irq.pending = 1;
    else
        run_irq_handler();
}
} // namespace

void host_irq_replay()
{
    // The pending interrupt is taken now, as if it had waited at the mask.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    if (host_irq.pending && !host_irq.masked)
        run_irq_handler();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void host_set_irq_handler(void (*handler)())
{
    g_irq_handler = handler;
    struct sigaction sa = {};
    sa.sa_handler = irq_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, nullptr);
}

void host_raise_irq(pthread_t thread) { pthread_kill(thread, SIGUSR2); }

std::string host_printk_output()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_log;
}

void host_printk_clear()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_log.clear();
}

void host_kmalloc_fail_after(long n)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_fail_after = n;
}

void host_log_append(const char *text)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_log += text;
}

bool host_may_allocate() { return may_allocate(); }

extern "C" {

// A panic ends the test process (death tests look for the message).
__attribute__((weak)) void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("Kernel panic - not syncing: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    abort();
}

} // extern "C"
