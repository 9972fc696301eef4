// Test fixture helper: a block of host memory stands in for the machine's
// RAM at 0x40000000; memblock registers it and the page allocator takes it
// over exactly as at start-up.
#pragma once

#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <host_shim.h>

#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace mmtest {

constexpr phys_addr_t kRamBase = 0x40000000;
// The memory file behind the current arena (for the vmalloc mapping hooks).
extern int ram_fd;
// Reserves a virtual window for vmalloc and sets vmalloc_start/end.
void vmalloc_window(size_t bytes);
void vmalloc_window_release();
// The TLB flushes vmalloc asked for: how many, and the last range.
struct tlb_flush_record {
    unsigned long count, start, end;
};
extern tlb_flush_record tlb_flushes;

struct Arena {
    void *mem = nullptr;
    size_t size = 0;

    // Brings up memblock and the page allocator over `bytes` of RAM, with
    // the first `reserved` bytes kept back as the "kernel image".
    void boot(size_t bytes, size_t reserved = 1 << 20, unsigned int cpus = 1,
              unsigned long movable_bytes = 0)
    {
        size = bytes;
        // RAM is a shared memory file so that vmalloc can map its pages a
        // second time in the virtual window, as the MMU would.
        fd = memfd_create("ram", 0);
        if (ftruncate(fd, (off_t)bytes) != 0)
            abort();
        mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        memset(mem, 0xa5, bytes);
        ram_fd = fd;
        mm_direct_phys_base = kRamBase;
        mm_direct_virt_base = (uintptr_t)mem;
        mm_lowmem_end = kRamBase + bytes;
        nr_cpu_ids = cpus;
        for (unsigned int c = 0; c < NR_CPUS; c++)
            mm_set_cpu_online(c, c < cpus);
        host_set_cpu(0);
        memblock_reset();
        memblock_add(kRamBase, bytes);
        if (reserved)
            memblock_reserve(kRamBase, reserved);
        if (movable_bytes) {
            char buf[32];
            snprintf(buf, sizeof buf, "%luK", movable_bytes >> 10);
            cmdline_parse_movablecore(buf);
        } else {
            cmdline_parse_movablecore("0");
        }
        unsigned long end_pfn = PHYS_PFN(kRamBase + bytes);
        unsigned long max_zone_pfn[MAX_NR_ZONES] = {end_pfn, end_pfn};
        free_area_init(max_zone_pfn);
        build_all_zonelists();
        mem_init(nullptr);
        setup_per_cpu_pageset();
        init_per_zone_wmark_min();
    }

    void shutdown()
    {
        mem_map = nullptr;
        if (mem)
            munmap(mem, size);
        if (fd >= 0)
            close(fd);
        mem = nullptr;
        fd = -1;
    }
    int fd = -1;
};

} // namespace mmtest
