// The host shim: memory from malloc and messages into a buffer, so that
// portable kernel code runs in unit tests. Every definition is weak: where a
// test links the kernel's own allocator or log buffer, those win.
#include <asm/spinlock.h>
#include <host_shim.h>
#include <kavro/printk.h>
#include <kavro/slab.h>

#include <malloc.h>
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

extern "C" {

__attribute__((weak)) int vprintk(const char *fmt, va_list args)
{
    char buf[1024];
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    std::lock_guard<std::mutex> g(g_lock);
    g_log += buf;
    return n;
}

__attribute__((weak)) int _printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

__attribute__((weak)) void *kmalloc(size_t size, gfp_t flags)
{
    if (!may_allocate())
        return nullptr;
    void *p = malloc(size ? size : 1);
    if (p && (flags & __GFP_ZERO))
        memset(p, 0, size);
    return p;
}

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

__attribute__((weak)) void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

__attribute__((weak)) void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    if (size && n > SIZE_MAX / size)
        return nullptr;
    return kzalloc(n * size, flags);
}

__attribute__((weak)) void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (!may_allocate())
        return nullptr;
    return realloc(const_cast<void *>(p), new_size ? new_size : 1);
}

__attribute__((weak)) void kfree(const void *p) { free(const_cast<void *>(p)); }

__attribute__((weak)) size_t ksize(const void *p) { return p ? malloc_usable_size(const_cast<void *>(p)) : 0; }

__attribute__((weak)) char *kstrdup(const char *s, gfp_t flags)
{
    if (!s)
        return nullptr;
    return (char *)kmemdup(s, strlen(s) + 1, flags);
}

__attribute__((weak)) char *kstrndup(const char *s, size_t max, gfp_t flags)
{
    if (!s)
        return nullptr;
    size_t n = strnlen(s, max);
    char *d = (char *)kmalloc(n + 1, flags);
    if (d) {
        memcpy(d, s, n);
        d[n] = '\0';
    }
    return d;
}

__attribute__((weak)) void *kmemdup(const void *src, size_t len, gfp_t flags)
{
    void *d = kmalloc(len, flags);
    if (d)
        memcpy(d, src, len);
    return d;
}

} // extern "C"
