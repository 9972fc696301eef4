// Alloc/free pairs per second of the object allocator (a named cache and
// kmalloc) on the host shim, next to the host's malloc/free measured in the
// same run. Usage: slab_bench [pairs]
#include <kavro/slub_def.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "test_arena.h"

namespace {

// Times the same allocate-and-free pattern on the kernel allocator and on the host's malloc, and
// prints both rates with their ratio. pairs_per_second fills a whole batch before freeing it in
// the same order, so the batch size sets how many objects are live at once. main runs it for a
// 96-byte cache and for 200-byte kmalloc at three batch sizes.
template <typename Alloc, typename Free> double pairs_per_second(long pairs, size_t batch, Alloc a, Free f)
{
    // Allocated before the clock starts, so the vector's own memory is not part of the
    // measurement.
    std::vector<void *> held(batch);
    auto t0 = std::chrono::steady_clock::now();
    for (long done = 0; done < pairs; done += (long)batch) {
        for (size_t i = 0; i < batch; i++)
            held[i] = a();
        for (size_t i = 0; i < batch; i++)
            f(held[i]);
    }
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return (double)pairs / d.count();
}

} // namespace

int main(int argc, char **argv)
{
    long pairs = argc > 1 ? atol(argv[1]) : 4000000;
    mmtest::Arena arena;
    // The arena is booted before the allocator is initialised, and the cache is created last; the
    // end of main undoes this in reverse, destroying the cache before the arena.
    arena.boot(256 << 20);
    kmem_cache_init();
    kmem_cache *c = kmem_cache_create("bench_96", 96, 0, SLAB_HWCACHE_ALIGN, nullptr);
    printf("%-28s %14s %14s %8s\n", "workload", "kavro pairs/s", "malloc pairs/s", "ratio");
    for (size_t batch : {1ul, 64ul, 1024ul}) {
        for (int kind = 0; kind < 2; kind++) {
            double k = kind == 0
                           ? pairs_per_second(pairs, batch, [&] { return kmem_cache_alloc(c, GFP_KERNEL); },
                                              [&](void *p) { kmem_cache_free(c, p); })
                           : pairs_per_second(pairs, batch, [] { return __kmalloc(200, GFP_KERNEL); },
                                              [](void *p) { kfree(p); });
            size_t sz = kind == 0 ? 96 : 200;
            double m = pairs_per_second(pairs, batch, [sz] { return malloc(sz); }, [](void *p) { free(p); });
            char name[64];
            snprintf(name, sizeof name, "%s batch %zu", kind == 0 ? "cache 96B" : "kmalloc 200B", batch);
            printf("%-28s %14.0f %14.0f %8.2f\n", name, k, m, k / m);
        }
    }
    kmem_cache_destroy(c);
    arena.shutdown();
    return 0;
}
