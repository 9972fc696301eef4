// The boot self-test of user address spaces, run with the kernel parameter
// "kavro.mm_selftest" (with the kernel-mapping checks): on every online CPU a kernel thread builds address
// spaces, works in them through the user copies (faults, the zero page,
// copy on write after dup_mm, protection and unmapped-address failures that
// must return short instead of oopsing), and cycles through enough address
// spaces to wrap the address-space ids.
#include <asm/spinlock.h>

#include <kavro/completion.h>
#include <kavro/err.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kthread.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

// Set by "kavro.mm_selftest" (arch/arm/mm/init.cpp).
extern "C" bool mm_selftest;

namespace {

constexpr unsigned long PAGES = 8;
constexpr int CYCLE_MMS = 96; // per CPU: with four CPUs, past the 255 ids

struct worker {
    completion done;
    unsigned int cpu;
    bool leader;
    int failures;
    int cow_ok;
    int short_ok;
    int ids_ok;
    int shared_ok;
    int exec_ok;
    char first_failure[96];
};

// One address space used by every worker at once: the leader replaces a
// page while the others have it in their TLBs; they must see the new one.
int nworkers;
int arrived[4];
mm_struct *shared_mm;
unsigned long shared_addr;

void rendezvous(int round)
{
    __atomic_add_fetch(&arrived[round], 1, __ATOMIC_ACQ_REL);
    while (__atomic_load_n(&arrived[round], __ATOMIC_ACQUIRE) < nworkers)
        cpu_relax();
}

void fail(worker *w, const char *what, unsigned long a, unsigned long b)
{
    if (!w->failures++)
        KAVRO_PRINTFN(snprintf)(w->first_failure, sizeof w->first_failure, "%s (%lx, %lx)", what, a, b);
}

unsigned long map_anon(unsigned long len, unsigned long prot)
{
    return vm_mmap(nullptr, 0, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, 0);
}

// Fills every page of [addr, addr + PAGES pages) with `seed` + page index.
bool fill(unsigned long addr, u32 seed)
{
    for (unsigned long i = 0; i < PAGES; i++) {
        u32 buf[64];
        for (u32 &x : buf)
            x = seed + (u32)i;
        if (copy_to_user((void __user *)(addr + i * PAGE_SIZE + 128), buf, sizeof buf))
            return false;
    }
    return true;
}

bool check(unsigned long addr, u32 seed)
{
    for (unsigned long i = 0; i < PAGES; i++) {
        u32 buf[64];
        if (copy_from_user(buf, (const void __user *)(addr + i * PAGE_SIZE + 128), sizeof buf))
            return false;
        for (u32 x : buf)
            if (x != seed + (u32)i)
                return false;
    }
    return true;
}

void run_basic(worker *w)
{
    mm_struct *mm = mm_alloc();
    if (!mm) {
        fail(w, "mm_alloc", 0, 0);
        return;
    }
    kthread_use_mm(mm);
    unsigned long len = PAGES * PAGE_SIZE;
    unsigned long a = map_anon(len, PROT_READ | PROT_WRITE);
    if (IS_ERR_VALUE(a)) {
        fail(w, "mmap", a, 0);
        goto out;
    }
    {
        // A fresh page reads as zeroes (the shared zero page).
        u32 z[16];
        memset(z, 0xaa, sizeof z);
        if (copy_from_user(z, (const void __user *)a, sizeof z))
            fail(w, "read fresh", a, 0);
        for (u32 x : z)
            if (x)
                fail(w, "fresh not zero", a, x);
        u32 seed = 0x1000u * (w->cpu + 1);
        if (!fill(a, seed) || !check(a, seed))
            fail(w, "fill/check", a, seed);
        // get_user/put_user and the string copies.
        u32 v = 0;
        if (put_user(0x5a5a1234u, (u32 __user *)(a + 8)) || get_user(v, (u32 __user *)(a + 8)) || v != 0x5a5a1234u)
            fail(w, "put/get_user", a, v);
        if (copy_to_user((void __user *)(a + 64), "hello", 6))
            fail(w, "copy string", a, 0);
        char s[16];
        long n = strncpy_from_user(s, (const char __user *)(a + 64), sizeof s);
        if (n != 5 || strcmp(s, "hello") || strnlen_user((const char __user *)(a + 64), 16) != 6)
            fail(w, "strncpy/strnlen", (unsigned long)n, 0);
        if (clear_user((void __user *)(a + 64), 6) || strnlen_user((const char __user *)(a + 64), 16) != 1)
            fail(w, "clear_user", a, 0);

        // A shared page stays shared with the fork copy.
        unsigned long sh = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, 0);
        if (IS_ERR_VALUE(sh) || put_user(0xabcd0000u | w->cpu, (u32 __user *)sh))
            fail(w, "shared anonymous", sh, 0);

        // Fork: the copy sees the same bytes; writes on either side stay
        // on that side.
        mm_struct *child = dup_mm(current, mm);
        if (!child) {
            fail(w, "dup_mm", 0, 0);
            goto out;
        }
        kthread_use_mm(child);
        bool same = check(a, seed);
        bool wrote = fill(a, seed + 0x100);
        if (!IS_ERR_VALUE(sh) && put_user(0x5eed0000u | w->cpu, (u32 __user *)sh))
            fail(w, "shared write in the copy", sh, 0);
        kthread_use_mm(mm);
        if (!IS_ERR_VALUE(sh) && (get_user(v, (u32 __user *)sh) || v != (0x5eed0000u | w->cpu)))
            fail(w, "shared page not shared with the copy", v, 0);
        bool parent_kept = check(a, seed);
        bool parent_wrote = fill(a, seed + 0x200);
        kthread_use_mm(child);
        bool child_kept = check(a, seed + 0x100);
        kthread_use_mm(mm);
        bool parent_ok = check(a, seed + 0x200);
        if (same && wrote && parent_kept && parent_wrote && child_kept && parent_ok)
            w->cow_ok++;
        else
            fail(w, "copy on write", (unsigned long)same << 4 | wrote << 3 | parent_kept << 2 | child_kept << 1 | parent_ok, 0);
        mmput(child);

        // Pinning: the pages behind the addresses, with their bytes.
        page *pinned[2] = {};
        int np = pin_user_pages_fast(a + 2 * PAGE_SIZE, 2, FOLL_WRITE, pinned);
        if (np != 2 || *(u32 *)((char *)page_address(pinned[0]) + 128) != seed + 0x200 + 2 ||
            *(u32 *)((char *)page_address(pinned[1]) + 128) != seed + 0x200 + 3)
            fail(w, "pin_user_pages_fast", (unsigned long)np, 0);
        if (np > 0)
            unpin_user_pages(pinned, (unsigned long)np);

        // A read-only area refuses a write; an unmapped range and a copy
        // running off the end of an area come back short.
        int shorts = 0;
        if (vm_munmap(a + 4 * PAGE_SIZE, 4 * PAGE_SIZE) == 0)
            shorts++;
        char *buf = (char *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
        if (!buf) {
            fail(w, "kmalloc", 0, 0);
            goto out;
        }
        if (copy_from_user(buf, (const void __user *)(a + 4 * PAGE_SIZE), 64) == 64)
            shorts++;
        if (copy_from_user(buf, (const void __user *)(a + 3 * PAGE_SIZE), 2 * PAGE_SIZE) == PAGE_SIZE)
            shorts++;
        if (do_mprotect(a, PAGE_SIZE, PROT_READ) == 0 && copy_to_user((void __user *)a, buf, 16) == 16)
            shorts++;
        if (get_user(v, (u32 __user *)(a + 5 * PAGE_SIZE)) == -EFAULT)
            shorts++;
        if (strncpy_from_user(s, (const char __user *)(a + 6 * PAGE_SIZE), 8) == -EFAULT)
            shorts++;
        if (copy_from_user(buf, (const void __user *)(a + PAGE_SIZE), 64) == 0)
            shorts++;
        kfree(buf);
        if (shorts == 7)
            w->short_ok++;
        else
            fail(w, "short copies", (unsigned long)shorts, 0);
    }
out:
    kthread_unuse_mm(mm);
    mmput(mm);
}

// What exec does with a fresh address space before it runs in it: a stack
// area that grows down, the argument bytes written from outside, then
// read back from inside.
void run_exec_like(worker *w)
{
    mm_struct *mm = mm_alloc();
    if (!mm) {
        fail(w, "mm_alloc", 0, 0);
        return;
    }
    const unsigned long top = TASK_SIZE - 16 * PAGE_SIZE;
    vm_area_struct *st = vm_area_alloc(mm);
    if (st) {
        st->vm_start = top - PAGE_SIZE;
        st->vm_end = top;
        st->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN;
    }
    static const char args[] = "/sbin/init\0--test\0";
    if (!st || insert_vm_struct(mm, st)) {
        fail(w, "stack area", 0, 0);
        if (st)
            vm_area_free(st);
    } else {
        // Three pages below the area's start: the stack grows to them.
        unsigned long at = top - 3 * PAGE_SIZE - 8;
        int n = access_remote_vm(mm, at, (void *)args, sizeof args, FOLL_WRITE | FOLL_FORCE);
        kthread_use_mm(mm);
        char back[sizeof args];
        if (n != (int)sizeof args || copy_from_user(back, (const void __user *)at, sizeof back) ||
            memcmp(back, args, sizeof args) || find_vma(mm, at)->vm_start > at)
            fail(w, "remote write into a fresh space", (unsigned long)n, 0);
        else
            w->exec_ok++;
        kthread_unuse_mm(mm);
    }
    mmput(mm);
}

// Many address spaces alive at once and cycled through: each keeps its own
// bytes across switches and id generations.
void run_cycle(worker *w)
{
    mm_struct *live[3] = {};
    unsigned long addr[3] = {};
    u32 seed[3] = {};
    for (int i = 0; i < CYCLE_MMS; i++) {
        int slot = i % 3;
        if (live[slot]) {
            kthread_use_mm(live[slot]);
            if (!check(addr[slot], seed[slot]))
                fail(w, "cycled space lost its bytes", (unsigned long)i, seed[slot]);
            kthread_unuse_mm(live[slot]);
            mmput(live[slot]);
            live[slot] = nullptr;
        }
        mm_struct *mm = mm_alloc();
        if (!mm) {
            fail(w, "mm_alloc", (unsigned long)i, 0);
            break;
        }
        kthread_use_mm(mm);
        addr[slot] = map_anon(PAGES * PAGE_SIZE, PROT_READ | PROT_WRITE);
        seed[slot] = (w->cpu << 24) | ((u32)i << 8);
        if (IS_ERR_VALUE(addr[slot]) || !fill(addr[slot], seed[slot]))
            fail(w, "cycle fill", (unsigned long)i, addr[slot]);
        live[slot] = mm;
        // Revisit the others.
        for (int j = 0; j < 3; j++) {
            if (!live[j] || j == slot)
                continue;
            kthread_use_mm(live[j]);
            if (!check(addr[j], seed[j]))
                fail(w, "revisited space lost its bytes", (unsigned long)i, (unsigned long)j);
        }
        kthread_use_mm(mm);
        kthread_unuse_mm(mm);
    }
    for (int j = 0; j < 3; j++)
        if (live[j])
            mmput(live[j]);
    if (!w->failures)
        w->ids_ok++;
}

void run_shared(worker *w)
{
    u32 v = 0;
    if (w->leader) {
        shared_mm = mm_alloc();
        if (shared_mm) {
            kthread_use_mm(shared_mm);
            shared_addr = map_anon(PAGE_SIZE, PROT_READ | PROT_WRITE);
            if (IS_ERR_VALUE(shared_addr) || put_user(0x11111111u, (u32 __user *)shared_addr))
                fail(w, "shared map", shared_addr, 0);
        }
    }
    rendezvous(0);
    mm_struct *mm = shared_mm;
    if (!mm)
        return;
    if (!w->leader) {
        mmget(mm);
        kthread_use_mm(mm);
    }
    // Every CPU now holds the first page in its TLB.
    if (get_user(v, (u32 __user *)shared_addr) || v != 0x11111111u)
        fail(w, "shared first read", v, 0);
    rendezvous(1);
    page *old = nullptr;
    if (w->leader) {
        // The old page leaves the space (held here, so that it keeps its
        // bytes and a stale translation would show them); a new one takes
        // its address.
        unsigned long a = shared_addr;
        if (get_user_pages_remote(mm, a, 1, 0, &old, nullptr, nullptr) != 1)
            old = nullptr;
        if (!old || vm_munmap(a, PAGE_SIZE) ||
            vm_mmap(nullptr, a, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) != a ||
            put_user(0x22222222u, (u32 __user *)a))
            fail(w, "shared replace", a, 0);
    }
    rendezvous(2);
    if (get_user(v, (u32 __user *)shared_addr) || v != 0x22222222u)
        fail(w, "stale translation after unmap", v, 0);
    else
        w->shared_ok++;
    rendezvous(3);
    if (old)
        put_page(old);
    kthread_unuse_mm(mm);
    mmput(mm);
}

int worker_fn(void *arg)
{
    worker *w = (worker *)arg;
    run_basic(w);
    run_exec_like(w);
    run_cycle(w);
    run_shared(w);
    complete(&w->done);
    return 0;
}

int mm_selftest_run()
{
    if (!mm_selftest)
        return 0;
    static worker workers[NR_CPUS];
    task_struct *threads[NR_CPUS] = {};
    unsigned long started = 0;
    // All threads exist before any runs: they meet in the shared phase.
    for (unsigned int cpu = 0; cpu < NR_CPUS && nworkers < 4; cpu++) {
        if (!cpu_active(cpu))
            continue;
        worker *w = &workers[cpu];
        init_completion(&w->done);
        w->cpu = cpu;
        w->leader = !started;
        task_struct *t = kthread_create_on_cpu(worker_fn, w, cpu, "mm_selftest/%u");
        if (IS_ERR_OR_NULL(t))
            continue;
        threads[cpu] = t;
        started |= 1ul << cpu;
        nworkers++;
    }
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (threads[cpu])
            wake_up_process(threads[cpu]);
    int failures = 0, cow = 0, shorts = 0, ids = 0, shared = 0, execs = 0;
    const char *first = nullptr;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!(started & (1ul << cpu)))
            continue;
        worker *w = &workers[cpu];
        wait_for_completion(&w->done);
        if (w->failures && !first)
            first = w->first_failure;
        failures += w->failures;
        cow += w->cow_ok;
        shorts += w->short_ok;
        ids += w->ids_ok;
        shared += w->shared_ok;
        execs += w->exec_ok;
    }
    printk(KERN_INFO "mm self-test: CPUs %#lx, copy-on-write separate in %d, short copies in %d, id cycling in %d, "
                     "shared space current in %d, remote stack writes in %d, %d failures%s%s\n",
           started, cow, shorts, ids, shared, execs, failures, first ? ": " : "", first ? first : "");
    return 0;
}
late_initcall(mm_selftest_run);

} // namespace
