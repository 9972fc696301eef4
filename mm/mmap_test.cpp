// The area side of user address spaces on the host: merging and splitting,
// the area count limit, the lowest mapping address, placement (top-down,
// bottom-up, the stack guard gap, randomisation), commit accounting, brk,
// mremap and the flag calls. The page-table side is stubbed: these tests
// see the areas only.
#include <gtest/gtest.h>

#include <host_shim.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/vsprintf_ext.h>
#include <kavro/mm_types.h>
#include <kavro/page.h>
#include <kavro/resource.h>
#include <kavro/sched.h>
#include <kavro/slab.h>

#include <cstring>
#include <vector>

namespace {
bool cap_ok;
unsigned long data_limit = RLIM_INFINITY;
unsigned long stack_limit = 8ul << 20;
unsigned long memlock_limit = RLIM_INFINITY;
int zapped, moved;
} // namespace

// The table side and the neighbours' functions, as the area code sees them.
extern "C" {
void zap_page_range(vm_area_struct *, unsigned long, unsigned long) { zapped++; }
void change_protection(vm_area_struct *, unsigned long, unsigned long, unsigned long) {}
int move_page_tables(vm_area_struct *, unsigned long, vm_area_struct *, unsigned long, unsigned long)
{
    moved++;
    return 0;
}
int populate_vma_range(vm_area_struct *, unsigned long, unsigned long) { return 0; }
int mincore_vma_page(vm_area_struct *, unsigned long addr) { return (addr >> PAGE_SHIFT) & 1; }
void msync_mark_dirty(vm_area_struct *, unsigned long, unsigned long) {}
int vfs_fsync_range(file *, loff_t_k, loff_t_k, int) { return 0; }
struct punch {
    file *f;
    int mode;
    loff_t_k offset, len;
    bool operator==(const punch &) const = default;
};
std::vector<punch> punched;
int vfs_fallocate(file *f, int mode, loff_t_k offset, loff_t_k len)
{
    punched.push_back({f, mode, offset, len});
    return 0;
}
int anon_vma_clone(vm_area_struct *, vm_area_struct *) { return 0; }
void unlink_anon_vmas(vm_area_struct *) {}
bool capable(int) { return cap_ok; }
unsigned long rlimit(unsigned int which)
{
    return which == RLIMIT_DATA ? data_limit : which == RLIMIT_STACK ? stack_limit
                                            : which == RLIMIT_MEMLOCK ? memlock_limit : RLIM_INFINITY;
}
int shmem_zero_setup(vm_area_struct *) { return 0; }
file *fget(unsigned int) { return nullptr; }
void fput(file *) {}
file *get_file(file *f) { return f; }
}
// The page allocator's totals: 256 MiB, half of it free.
unsigned long totalram_pages_count = 65536;
unsigned long global_free_pages() { return 32768; }

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;

class MmapTest : public ::testing::Test {
protected:
    mm_struct mm{};

    void SetUp() override
    {
        mm.mm_rb = RB_ROOT;
        INIT_LIST_HEAD(&mm.mmap_list);
        init_rwsem(&mm.mmap_lock);
        mm.mm_users = mm.mm_count = 1;
        stack_limit = 8ul << 20;
        data_limit = RLIM_INFINITY;
        memlock_limit = RLIM_INFINITY;
        cap_ok = false;
        current->flags |= PF_RANDOMIZE; // as exec sets it by default
        arch_pick_mmap_layout(&mm, stack_limit);
        current->mm = &mm;
        saved = {sysctl_max_map_count, sysctl_overcommit_memory, sysctl_overcommit_ratio, mmap_rnd_bits,
                 sysctl_legacy_va_layout};
        saved_kbytes = sysctl_overcommit_kbytes;
    }
    void TearDown() override
    {
        // Every area goes, and with it its charge.
        while (!list_empty(&mm.mmap_list)) {
            vm_area_struct *v = list_entry(mm.mmap_list.next, vm_area_struct, vm_list);
            ASSERT_EQ(do_munmap(&mm, v->vm_start, v->vm_end - v->vm_start), 0);
        }
        current->mm = nullptr;
        current->flags &= ~PF_RANDOMIZE;
        sysctl_max_map_count = saved[0];
        sysctl_overcommit_memory = saved[1];
        sysctl_overcommit_ratio = saved[2];
        mmap_rnd_bits = saved[3];
        sysctl_legacy_va_layout = saved[4];
        sysctl_overcommit_kbytes = saved_kbytes;
        ignore_rlimit_data = false;
    }

    unsigned long map(unsigned long addr, unsigned long len, unsigned long prot = RW, unsigned long flags = ANON)
    {
        return vm_mmap(nullptr, addr, len, prot, flags, 0);
    }
    std::vector<std::pair<unsigned long, unsigned long>> areas()
    {
        std::vector<std::pair<unsigned long, unsigned long>> r;
        for (list_head *it = mm.mmap_list.next; it != &mm.mmap_list; it = it->next) {
            vm_area_struct *v = list_entry(it, vm_area_struct, vm_list);
            r.emplace_back(v->vm_start, v->vm_end);
        }
        EXPECT_EQ((int)r.size(), mm.map_count);
        return r;
    }

    std::vector<int> saved;
    unsigned long saved_kbytes = 0;
};

using Areas = std::vector<std::pair<unsigned long, unsigned long>>;

TEST_F(MmapTest, AdjacentCompatibleAreasMergeAndSplitBack)
{
    const unsigned long a = 0x10000000;
    EXPECT_EQ(map(a, 4 * P, RW, ANON | MAP_FIXED), a);
    EXPECT_EQ(map(a + 4 * P, 4 * P, RW, ANON | MAP_FIXED), a + 4 * P);
    EXPECT_EQ(areas(), (Areas{{a, a + 8 * P}}));
    // A different protection does not merge.
    EXPECT_EQ(map(a + 8 * P, P, PROT_READ, ANON | MAP_FIXED), a + 8 * P);
    EXPECT_EQ(areas(), (Areas{{a, a + 8 * P}, {a + 8 * P, a + 9 * P}}));
    // mprotect of a middle part splits into three; undoing it merges again.
    EXPECT_EQ(do_mprotect(a + 2 * P, 2 * P, PROT_READ), 0);
    EXPECT_EQ(areas(), (Areas{{a, a + 2 * P}, {a + 2 * P, a + 4 * P}, {a + 4 * P, a + 8 * P}, {a + 8 * P, a + 9 * P}}));
    EXPECT_EQ(do_mprotect(a + 2 * P, 2 * P, RW), 0);
    EXPECT_EQ(areas(), (Areas{{a, a + 8 * P}, {a + 8 * P, a + 9 * P}}));
    // The read-only neighbour made writable is charged like the rest and
    // joins it; a protected tail keeps its charge and stays apart.
    EXPECT_EQ(do_mprotect(a + 8 * P, P, RW), 0);
    EXPECT_EQ(areas(), (Areas{{a, a + 9 * P}}));
    EXPECT_EQ(do_mprotect(a + 6 * P, 3 * P, PROT_READ), 0);
    EXPECT_EQ(areas(), (Areas{{a, a + 6 * P}, {a + 6 * P, a + 9 * P}}));
    vm_area_struct *v = find_vma(&mm, a + 7 * P);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->vm_start, a + 6 * P);
    EXPECT_EQ(v->vm_pgoff, (a + 6 * P) >> PAGE_SHIFT);
}

TEST_F(MmapTest, MunmapSplitsAndRemovesAcrossAreas)
{
    const unsigned long a = 0x20000000;
    ASSERT_EQ(map(a, 10 * P, RW, ANON | MAP_FIXED), a);
    ASSERT_EQ(map(a + 10 * P, 4 * P, PROT_READ, ANON | MAP_FIXED), a + 10 * P);
    EXPECT_EQ(vm_munmap(a + 2 * P, 3 * P), 0);
    EXPECT_EQ(areas(), (Areas{{a, a + 2 * P}, {a + 5 * P, a + 10 * P}, {a + 10 * P, a + 14 * P}}));
    // One range through the end of one area and into the next.
    EXPECT_EQ(vm_munmap(a + 8 * P, 4 * P), 0);
    EXPECT_EQ(areas(), (Areas{{a, a + 2 * P}, {a + 5 * P, a + 8 * P}, {a + 12 * P, a + 14 * P}}));
    // A range strictly inside one area.
    EXPECT_EQ(vm_munmap(a + 6 * P, P), 0);
    EXPECT_EQ(areas(), (Areas{{a, a + 2 * P}, {a + 5 * P, a + 6 * P}, {a + 7 * P, a + 8 * P}, {a + 12 * P, a + 14 * P}}));
    EXPECT_EQ(find_vma(&mm, a + 6 * P)->vm_start, a + 7 * P);
    EXPECT_EQ(vm_munmap(a + 1, P), -EINVAL);
    EXPECT_EQ(vm_munmap(a, 0), -EINVAL);
    // Nothing mapped there: fine.
    EXPECT_EQ(vm_munmap(0x30000000, P), 0);
}

TEST_F(MmapTest, MappingCountLimit)
{
    // Areas that cannot merge (a page apart) up to the limit; one more is
    // refused, and so is a split that would need one more.
    const unsigned long base = 0x01000000;
    for (int i = 0; i < DEFAULT_MAX_MAP_COUNT; i++)
        ASSERT_EQ(map(base + (unsigned long)i * 2 * P, P, RW, ANON | MAP_FIXED), base + (unsigned long)i * 2 * P) << i;
    EXPECT_EQ(mm.map_count, 65530);
    EXPECT_EQ(map(base + 65530ul * 2 * P, P, RW, ANON | MAP_FIXED), (unsigned long)-ENOMEM);
    EXPECT_EQ(map(0, P), (unsigned long)-ENOMEM);
    // Extending an existing area by merging still works.
    EXPECT_EQ(map(base + P, P, RW, ANON | MAP_FIXED), base + P);
    EXPECT_EQ(mm.map_count, 65529);
    // Dropping the whole mapping set at once in the tear-down is the
    // remaining check (each munmap removes an area without splitting).
}

TEST_F(MmapTest, SplitRefusedAtTheLimit)
{
    sysctl_max_map_count = 3;
    const unsigned long a = 0x10000000;
    ASSERT_EQ(map(a, 8 * P, RW, ANON | MAP_FIXED), a);
    ASSERT_EQ(map(a + 10 * P, P, RW, ANON | MAP_FIXED), a + 10 * P);
    EXPECT_EQ(vm_munmap(a + 2 * P, P), 0); // three areas now
    EXPECT_EQ(mm.map_count, 3);
    EXPECT_EQ(vm_munmap(a + 4 * P, P), -ENOMEM);
    EXPECT_EQ(do_mprotect(a + 4 * P, P, PROT_READ), -ENOMEM);
    EXPECT_EQ(mm.map_count, 3);
}

TEST_F(MmapTest, LowestAddressForFixedMappings)
{
    EXPECT_EQ(mmap_min_addr, 4096ul);
    EXPECT_EQ(map(0, P, RW, ANON | MAP_FIXED), (unsigned long)-EPERM);
    EXPECT_EQ(map(4096, P, RW, ANON | MAP_FIXED), 4096ul);
    // The raw-I/O capability lifts the limit.
    cap_ok = true;
    EXPECT_EQ(map(0, P, RW, ANON | MAP_FIXED), 0ul);
    cap_ok = false;
    // A hint below it is only a hint.
    unsigned long a = map(0, P, RW, ANON);
    EXPECT_FALSE(IS_ERR_VALUE(a));
    EXPECT_GE(a, 4096ul);
    EXPECT_EQ(mm_set_mmap_min_addr(TASK_SIZE), -EINVAL);
}

TEST_F(MmapTest, TopDownBelowTheStackGapWithRandomBase)
{
    // 8 MiB stack + 1 MiB guard is below the 128 MiB minimum gap; the base
    // then moves down by up to 2^8 - 1 pages.
    EXPECT_TRUE(mm.mmap_topdown);
    unsigned long top = TASK_SIZE - (128ul << 20);
    EXPECT_LE(mm.mmap_base, top);
    EXPECT_GE(mm.mmap_base, top - 255 * P);
    unsigned long a = map(0, 4 * P);
    EXPECT_EQ(a, mm.mmap_base - 4 * P);
    unsigned long b = map(0, P);
    EXPECT_EQ(b, a - P);
    // With 16 bits the spread grows; out-of-range values are refused.
    EXPECT_EQ(mm_set_mmap_rnd_bits(7), -EINVAL);
    EXPECT_EQ(mm_set_mmap_rnd_bits(17), -EINVAL);
    EXPECT_EQ(mm_set_mmap_rnd_bits(16), 0);
    unsigned long lo = ~0ul, hi = 0;
    for (int i = 0; i < 32; i++) {
        mm_struct m{};
        arch_pick_mmap_layout(&m, stack_limit);
        lo = std::min(lo, m.mmap_base);
        hi = std::max(hi, m.mmap_base);
        EXPECT_GE(m.mmap_base, top - 65535 * P);
    }
    EXPECT_GT(hi - lo, 256 * P);
}

TEST_F(MmapTest, FixedBaseWithoutRandomisation)
{
    // A program exec'd with randomize_va_space 0 or ADDR_NO_RANDOMIZE:
    // the base sits right below the gap, and bottom-up at a third.
    current->flags &= ~PF_RANDOMIZE;
    ASSERT_EQ(mm_set_mmap_rnd_bits(16), 0);
    for (int i = 0; i < 8; i++) {
        mm_struct m{};
        arch_pick_mmap_layout(&m, stack_limit);
        EXPECT_EQ(m.mmap_base, TASK_SIZE - (128ul << 20));
        arch_pick_mmap_layout(&m, RLIM_INFINITY);
        EXPECT_EQ(m.mmap_base, PAGE_ALIGN(TASK_SIZE / 3));
    }
}

TEST_F(MmapTest, BottomUpForLegacyLayoutAndUnlimitedStack)
{
    for (int legacy = 0; legacy < 2; legacy++) {
        mm_struct m{};
        sysctl_legacy_va_layout = legacy;
        arch_pick_mmap_layout(&m, legacy ? 8ul << 20 : RLIM_INFINITY);
        EXPECT_FALSE(m.mmap_topdown);
        EXPECT_GE(m.mmap_base, PAGE_ALIGN(TASK_SIZE / 3));
        EXPECT_LT(m.mmap_base, PAGE_ALIGN(TASK_SIZE / 3) + 256 * P);
    }
    sysctl_legacy_va_layout = 0;
    mm.mmap_topdown = false;
    mm.mmap_base = 0x40000000;
    EXPECT_EQ(map(0, 2 * P), 0x40000000ul);
    EXPECT_EQ(map(0, P, PROT_READ), 0x40000000ul + 2 * P);
}

TEST_F(MmapTest, StackGuardGapKeepsPlacementAway)
{
    const unsigned long stack = 0x90000000;
    ASSERT_EQ(map(stack, 4 * P, RW, ANON | MAP_FIXED | MAP_GROWSDOWN), stack);
    // A hint just below the stack falls inside the gap: placed elsewhere.
    unsigned long a = map(stack - 2 * P, P);
    EXPECT_FALSE(IS_ERR_VALUE(a));
    EXPECT_TRUE(a + P <= stack - stack_guard_gap || a >= stack + 4 * P) << std::hex << a;
    // Top-down placement below the base skips the gap as well.
    mm.mmap_base = stack + 4 * P;
    unsigned long b = map(0, P, PROT_READ);
    EXPECT_LE(b + P, stack - stack_guard_gap);
    EXPECT_EQ(stack_guard_gap, 1ul << 20);
}

TEST_F(MmapTest, OvercommitSettingsClearEachOther)
{
    EXPECT_EQ(sysctl_overcommit_ratio, 50);
    EXPECT_EQ(mm_set_overcommit_kbytes(4096), 0);
    EXPECT_EQ(sysctl_overcommit_ratio, 0);
    EXPECT_EQ(sysctl_overcommit_kbytes, 4096ul);
    EXPECT_EQ(mm_set_overcommit_ratio(60), 0);
    EXPECT_EQ(sysctl_overcommit_kbytes, 0ul);
    EXPECT_EQ(sysctl_overcommit_ratio, 60);
    EXPECT_EQ(mm_set_overcommit_memory(3), -EINVAL);
    EXPECT_EQ(mm_set_overcommit_memory(-1), -EINVAL);
    EXPECT_EQ(sysctl_user_reserve_kbytes, 131072ul);
    EXPECT_EQ(sysctl_admin_reserve_kbytes, 8192ul);
}

TEST_F(MmapTest, StrictOvercommitChargesPrivateWritableMappings)
{
    ASSERT_EQ(mm_set_overcommit_memory(OVERCOMMIT_NEVER), 0);
    long before = vm_committed_pages();
    // A limit of 4 MiB (1024 pages) less the 8 MiB admin reserve: nothing
    // private and writable fits for an unprivileged caller.
    ASSERT_EQ(mm_set_overcommit_kbytes(4096), 0);
    EXPECT_EQ(map(0, P), (unsigned long)-ENOMEM);
    // Read-only and shared mappings are not charged; without overcommit
    // asking for no reserve changes nothing.
    EXPECT_FALSE(IS_ERR_VALUE(map(0, P, PROT_READ)));
    EXPECT_FALSE(IS_ERR_VALUE(map(0, P, RW, MAP_SHARED | MAP_ANONYMOUS)));
    EXPECT_EQ(map(0, P, RW, ANON | MAP_NORESERVE), (unsigned long)-ENOMEM);
    EXPECT_EQ(vm_committed_pages(), before);
    // With overcommit allowed, a no-reserve mapping is left uncharged.
    ASSERT_EQ(mm_set_overcommit_memory(OVERCOMMIT_GUESS), 0);
    unsigned long nr = map(0, P, RW, ANON | MAP_NORESERVE);
    ASSERT_FALSE(IS_ERR_VALUE(nr));
    EXPECT_FALSE(find_vma(&mm, nr)->vm_flags & VM_ACCOUNT);
    EXPECT_EQ(vm_committed_pages(), before);
    ASSERT_EQ(mm_set_overcommit_memory(OVERCOMMIT_NEVER), 0);
    // A larger limit lets it through, charged until unmapped.
    ASSERT_EQ(mm_set_overcommit_kbytes(1ul << 20), 0);
    unsigned long a = map(0, 16 * P);
    ASSERT_FALSE(IS_ERR_VALUE(a));
    EXPECT_EQ(vm_committed_pages(), before + 16);
    EXPECT_TRUE(find_vma(&mm, a)->vm_flags & VM_ACCOUNT);
    EXPECT_EQ(vm_munmap(a + 4 * P, 4 * P), 0);
    EXPECT_EQ(vm_committed_pages(), before + 12);
    // Making a read-only private area writable charges it then.
    unsigned long r = map(0, 2 * P, PROT_READ);
    EXPECT_EQ(do_mprotect(r, 2 * P, RW), 0);
    EXPECT_EQ(vm_committed_pages(), before + 14);
    // Mode 1 never refuses.
    ASSERT_EQ(mm_set_overcommit_kbytes(4), 0);
    ASSERT_EQ(mm_set_overcommit_memory(OVERCOMMIT_ALWAYS), 0);
    EXPECT_FALSE(IS_ERR_VALUE(map(0, 64 * P)));
}

TEST_F(MmapTest, BrkGrowsShrinksAndHonoursTheDataLimit)
{
    mm.start_brk = mm.brk = 0x00400000;
    EXPECT_EQ(do_brk(0x00400000 + 3 * P + 5), 0x00400000 + 3 * P + 5);
    vm_area_struct *v = find_vma(&mm, 0x00400000);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->vm_end, 0x00400000 + 4 * P);
    EXPECT_EQ(do_brk(0x00400000 + P), 0x00400000 + P);
    EXPECT_EQ(find_vma(&mm, 0x00400000)->vm_end, 0x00400000 + P);
    // Below the start: unchanged.
    EXPECT_EQ(do_brk(0x00300000), 0x00400000 + P);
    // A data limit refuses growth beyond it; the mmap path warns and
    // refuses too unless the limit is only to be warned about.
    data_limit = 2 * P;
    EXPECT_EQ(do_brk(0x00400000 + 8 * P), 0x00400000 + P);
    host_printk_clear();
    EXPECT_EQ(map(0, 4 * P), (unsigned long)-ENOMEM);
    // The warning names the task and gives both sizes in bytes: the one
    // page of heap and the four asked for, against the two-page limit.
    char want[160];
    snprintf(want, sizeof want,
             "mmap: %s (%d): VmData 20480 exceed data ulimit 8192. Update limits or use boot option "
             "ignore_rlimit_data.\n", current->comm, current->pid);
    EXPECT_NE(host_printk_output().find(want), std::string::npos) << host_printk_output();
    ignore_rlimit_data = true;
    EXPECT_FALSE(IS_ERR_VALUE(map(0, 4 * P)));
}

TEST_F(MmapTest, MremapGrowsInPlaceMovesOrRefuses)
{
    const unsigned long a = 0x50000000;
    ASSERT_EQ(map(a, 2 * P, RW, ANON | MAP_FIXED), a);
    EXPECT_EQ(do_mremap(a, 2 * P, 4 * P, 0, 0), a);
    EXPECT_EQ(areas(), (Areas{{a, a + 4 * P}}));
    ASSERT_EQ(map(a + 4 * P, P, PROT_READ, ANON | MAP_FIXED), a + 4 * P);
    // Blocked above: refused without MAYMOVE, moved with it.
    EXPECT_EQ(do_mremap(a, 4 * P, 8 * P, 0, 0), (unsigned long)-ENOMEM);
    moved = 0;
    unsigned long n = do_mremap(a, 4 * P, 8 * P, MREMAP_MAYMOVE, 0);
    ASSERT_FALSE(IS_ERR_VALUE(n));
    EXPECT_NE(n, a);
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(find_vma(&mm, n)->vm_end, n + 8 * P);
    EXPECT_EQ(find_vma(&mm, a)->vm_start, a + 4 * P);
    // Shrinking unmaps the tail.
    EXPECT_EQ(do_mremap(n, 8 * P, 2 * P, 0, 0), n);
    EXPECT_EQ(find_vma(&mm, n)->vm_end, n + 2 * P);
    // Duplicating a private mapping (old size 0) is refused.
    host_printk_clear();
    EXPECT_EQ(do_mremap(n, 0, P, MREMAP_MAYMOVE, 0), (unsigned long)-EINVAL);
    EXPECT_NE(host_printk_output().find("attempted to duplicate a private mapping with mremap.  This is not supported."),
              std::string::npos);
    EXPECT_EQ(do_mremap(n + 1, P, P, 0, 0), (unsigned long)-EINVAL);
}

TEST_F(MmapTest, LockAndAdviceFlagsSplitTheirRange)
{
    const unsigned long a = 0x60000000;
    ASSERT_EQ(map(a, 6 * P, RW, ANON | MAP_FIXED), a);
    EXPECT_EQ(do_mlock(a + P, 2 * P, 0), 0);
    EXPECT_TRUE(find_vma(&mm, a + P)->vm_flags & VM_LOCKED);
    EXPECT_FALSE(find_vma(&mm, a)->vm_flags & VM_LOCKED);
    EXPECT_EQ(mm.locked_vm, 2ul);
    EXPECT_EQ(do_munlock(a, 6 * P), 0);
    EXPECT_EQ(mm.locked_vm, 0ul);
    EXPECT_EQ(areas(), (Areas{{a, a + 6 * P}}));
    EXPECT_EQ(do_madvise(&mm, a + 2 * P, P, MADV_DONTFORK), 0);
    EXPECT_TRUE(find_vma(&mm, a + 2 * P)->vm_flags & VM_DONTCOPY);
    EXPECT_EQ(mm.map_count, 3);
    EXPECT_EQ(do_madvise(&mm, a + 2 * P, P, MADV_DOFORK), 0);
    EXPECT_EQ(mm.map_count, 1);
    EXPECT_EQ(do_madvise(&mm, a, 6 * P, MADV_WIPEONFORK), 0);
    EXPECT_TRUE(find_vma(&mm, a)->vm_flags & VM_WIPEONFORK);
    zapped = 0;
    EXPECT_EQ(do_madvise(&mm, a, P, MADV_DONTNEED), 0);
    EXPECT_EQ(zapped, 1);
    EXPECT_EQ(do_madvise(&mm, a, P, 99), -EINVAL);
    // A hole in the range: the parts around it are done, ENOMEM returned.
    EXPECT_EQ(do_madvise(&mm, a + 4 * P, 4 * P, MADV_DONTNEED), -ENOMEM);
    EXPECT_EQ(do_mlockall(0), -EINVAL);
    EXPECT_EQ(do_mlockall(MCL_CURRENT | MCL_FUTURE), 0);
    EXPECT_TRUE(mm.def_flags & VM_LOCKED);
    EXPECT_TRUE(find_vma(&mm, a)->vm_flags & VM_LOCKED);
    EXPECT_EQ(do_munlockall(), 0);
    EXPECT_FALSE(mm.def_flags & VM_LOCKED);
    EXPECT_FALSE(find_vma(&mm, a)->vm_flags & VM_LOCKED);
}

TEST_F(MmapTest, LockLimits)
{
    const unsigned long a = 0x61000000;
    ASSERT_EQ(map(a, 8 * P, RW, ANON | MAP_FIXED), a);
    struct Case {
        const char *name;
        unsigned long limit;
        bool cap;
        unsigned long start, pages; // locked in this order, each case from none
        int err;
        unsigned long locked_after;
    };
    const std::vector<Case> cases = {
        {"a limit of 0: no right to lock", 0, false, a, 1, -EPERM, 0},
        {"the capability needs no limit", 0, true, a, 8, 0, 8},
        {"within the limit", 4 * P, false, a, 4, 0, 4},
        {"past the limit", 4 * P, false, a, 5, -ENOMEM, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memlock_limit = c.limit;
        cap_ok = c.cap;
        EXPECT_EQ(do_mlock(c.start, c.pages * P, 0), c.err);
        EXPECT_EQ(mm.locked_vm, c.locked_after);
        cap_ok = true;
        ASSERT_EQ(do_munlock(a, 8 * P), 0);
        ASSERT_EQ(mm.locked_vm, 0ul);
    }
    // Pages locked already cost nothing again: the same four twice, then
    // an overlapping range that adds only two, within a six-page limit.
    cap_ok = false;
    memlock_limit = 6 * P;
    EXPECT_EQ(do_mlock(a, 4 * P, 0), 0);
    EXPECT_EQ(do_mlock(a, 4 * P, 0), 0);
    EXPECT_EQ(do_mlock(a + 2 * P, 4 * P, 0), 0);
    EXPECT_EQ(mm.locked_vm, 6ul);
    EXPECT_EQ(do_mlock(a + 2 * P, 5 * P, 0), -ENOMEM);
    EXPECT_EQ(mm.locked_vm, 6ul);
    // A locked mapping: EPERM without the right to lock, EAGAIN past the
    // limit, fine within it (counted as locked).
    memlock_limit = 0;
    EXPECT_EQ(map(0, P, RW, ANON | MAP_LOCKED), (unsigned long)-EPERM);
    memlock_limit = 8 * P;
    EXPECT_EQ(map(0, 3 * P, RW, ANON | MAP_LOCKED), (unsigned long)-EAGAIN);
    unsigned long l = map(0, 2 * P, RW, ANON | MAP_LOCKED);
    ASSERT_FALSE(IS_ERR_VALUE(l));
    EXPECT_EQ(mm.locked_vm, 8ul);
    // Growing it past the limit is EAGAIN too.
    EXPECT_EQ(do_mremap(l, 2 * P, 3 * P, MREMAP_MAYMOVE, 0), (unsigned long)-EAGAIN);
    EXPECT_EQ(vm_munmap(l, 2 * P), 0);
    EXPECT_EQ(mm.locked_vm, 6ul);
    // mlockall: refused outright with a limit of 0, future areas too.
    memlock_limit = 0;
    EXPECT_EQ(do_mlockall(MCL_FUTURE), -EPERM);
    EXPECT_FALSE(mm.def_flags & VM_LOCKED);
    memlock_limit = 4 * P;
    EXPECT_EQ(do_mlockall(MCL_CURRENT), -ENOMEM);
    EXPECT_EQ(do_munlockall(), 0);
    EXPECT_EQ(mm.locked_vm, 0ul);
}

TEST_F(MmapTest, MapTypesAndTheValidatingType)
{
    constexpr unsigned long SV = MAP_SHARED_VALIDATE | MAP_ANONYMOUS;
    struct Case {
        const char *name;
        unsigned long flags;
        long err; // 0: mapped
        bool sync;
    };
    const std::vector<Case> cases = {
        {"no type", MAP_ANONYMOUS, -EINVAL, false},
        {"type 4", 4 | MAP_ANONYMOUS, -EINVAL, false},
        {"validating, known flags", SV | MAP_NORESERVE | MAP_POPULATE, 0, false},
        {"validating, an unknown bit", SV | 0x40, -EOPNOTSUPP, false},
        {"validating, another unknown bit", SV | 0x400000, -EOPNOTSUPP, false},
        {"validating, MAP_SYNC", SV | MAP_SYNC, -EOPNOTSUPP, false},
        {"shared ignores an unknown bit", MAP_SHARED | MAP_ANONYMOUS | 0x40, 0, false},
        {"private ignores MAP_SYNC", ANON | MAP_SYNC, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long a = map(0, P, RW, c.flags);
        if (c.err) {
            EXPECT_EQ(a, (unsigned long)c.err);
            continue;
        }
        ASSERT_FALSE(IS_ERR_VALUE(a));
        EXPECT_EQ(!!(find_vma(&mm, a)->vm_flags & VM_SYNC), c.sync);
        EXPECT_EQ(vm_munmap(a, P), 0);
    }
}

TEST_F(MmapTest, MadviseRemovePunchesTheFile)
{
    static file_ops_table fops{};
    fops.mmap = [](file *, vm_area_struct *) { return 0; };
    file f{};
    f.f_op = &fops;
    f.f_mode = FMODE_READ | FMODE_WRITE;
    const unsigned long a = 0x62000000;
    ASSERT_EQ(vm_mmap(&f, a, 4 * P, RW, MAP_SHARED | MAP_FIXED, 2 * P), a);
    ASSERT_EQ(vm_mmap(&f, a + 5 * P, P, RW, MAP_SHARED | MAP_FIXED, 0), a + 5 * P);
    ASSERT_EQ(vm_mmap(&f, a + 8 * P, P, PROT_READ, MAP_SHARED | MAP_FIXED, 0), a + 8 * P);
    ASSERT_EQ(vm_mmap(&f, a + 10 * P, P, RW, MAP_PRIVATE | MAP_FIXED, 0), a + 10 * P);
    ASSERT_EQ(map(a + 12 * P, P, RW, ANON | MAP_FIXED), a + 12 * P);
    // The file offset of each part: the area's own plus the page offset.
    punched.clear();
    EXPECT_EQ(do_madvise(&mm, a + P, 2 * P, MADV_REMOVE), 0);
    std::vector<punch> want = {{&f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 3 * (loff_t_k)P, 2 * (loff_t_k)P}};
    EXPECT_EQ(punched, want);
    // Across a hole: both parts are punched, then ENOMEM.
    punched.clear();
    EXPECT_EQ(do_madvise(&mm, a + 3 * P, 3 * P, MADV_REMOVE), -ENOMEM);
    want = {{&f, 3, 5 * (loff_t_k)P, (loff_t_k)P}, {&f, 3, 0, (loff_t_k)P}};
    EXPECT_EQ(punched, want);
    // Not shared and writable: EACCES; no file: EINVAL. Nothing punched.
    punched.clear();
    EXPECT_EQ(do_madvise(&mm, a + 8 * P, P, MADV_REMOVE), -EACCES);
    EXPECT_EQ(do_madvise(&mm, a + 10 * P, P, MADV_REMOVE), -EACCES);
    EXPECT_EQ(do_madvise(&mm, a + 12 * P, P, MADV_REMOVE), -EINVAL);
    EXPECT_TRUE(punched.empty());
}

extern "C" long sys_mincore(long, long, long, long, long, long);

TEST_F(MmapTest, MincoreReportsResidencyAndRefusesHoles)
{
    const unsigned long a = 0x70000000;
    ASSERT_EQ(map(a, 3 * P, RW, ANON | MAP_FIXED), a);
    unsigned char vec[4] = {9, 9, 9, 9};
    EXPECT_EQ(sys_mincore((long)a, (long)(3 * P), (long)vec, 0, 0, 0), 0);
    EXPECT_EQ(vec[0], 0);
    EXPECT_EQ(vec[1], 1);
    EXPECT_EQ(vec[2], 0);
    EXPECT_EQ(vec[3], 9);
    EXPECT_EQ(sys_mincore((long)a, (long)(4 * P), (long)vec, 0, 0, 0), -ENOMEM);
    EXPECT_EQ(sys_mincore((long)a + 1, (long)P, (long)vec, 0, 0, 0), -EINVAL);
}

TEST_F(MmapTest, ExecSideCallsInsertAndBrkFlags)
{
    // A stack area inserted directly; overlapping insertion refused.
    vm_area_struct *st = vm_area_alloc(&mm);
    ASSERT_NE(st, nullptr);
    st->vm_start = 0xbe000000;
    st->vm_end = 0xbe001000;
    st->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_GROWSDOWN;
    ASSERT_EQ(insert_vm_struct(&mm, st), 0);
    vm_area_struct *dup = vm_area_alloc(&mm);
    dup->vm_start = 0xbe000000;
    dup->vm_end = 0xbe002000;
    EXPECT_EQ(insert_vm_struct(&mm, dup), -ENOMEM);
    vm_area_free(dup);
    // find_vma gives the first area ending above the address.
    EXPECT_EQ(find_vma(&mm, 0x10000000), st);
    EXPECT_EQ(find_vma(&mm, 0xbe001000), nullptr);
    EXPECT_EQ(find_vma_intersection(&mm, 0xbdfff000, 0xbe000000), nullptr);
    // Stack growth stops at the guard gap above the area below.
    ASSERT_EQ(map(0xbde00000, P, RW, ANON | MAP_FIXED), 0xbde00000ul);
    EXPECT_EQ(expand_stack(st, 0xbdf00000), -ENOMEM); // within 1 MiB of it
    EXPECT_EQ(expand_stack(st, 0xbdfff000), 0);
    EXPECT_EQ(st->vm_start, 0xbdfff000ul);
    // brk-style areas: flags other than exec refused, a wrapping length too.
    EXPECT_EQ(vm_brk_flags(0x00800000, P, VM_WRITE), -EINVAL);
    EXPECT_EQ(vm_brk_flags(0x00800000, ~0ul - 10, 0), -ENOMEM);
    EXPECT_EQ(vm_brk_flags(0x00800001, P, 0), -EINVAL);
    EXPECT_EQ(vm_brk_flags(0x00800000, 2 * P, 0), 0);
    vm_area_struct *b = find_vma(&mm, 0x00800000);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->vm_end, 0x00800000ul + 2 * P);
    EXPECT_TRUE(b->vm_flags & VM_WRITE);
    // Nothing as large as the user space fits.
    EXPECT_EQ(map(0, TASK_SIZE), (unsigned long)-ENOMEM);
}

TEST_F(MmapTest, FlagNamesFollowThePrinterTable)
{
    // Every area flag by its number, as the flag printer names it.
    const std::vector<std::pair<unsigned long, const char *>> table = {
        {0x1, "read"}, {0x2, "write"}, {0x4, "exec"}, {0x8, "shared"},
        {0x10, "mayread"}, {0x20, "maywrite"}, {0x40, "mayexec"}, {0x80, "mayshare"},
        {0x100, "growsdown"}, {0x200, "uffd_missing"}, {0x400, "pfnmap"}, {0x1000, "uffd_wp"},
        {0x2000, "locked"}, {0x4000, "io"}, {0x8000, "seqread"}, {0x10000, "randread"},
        {0x20000, "dontcopy"}, {0x40000, "dontexpand"}, {0x80000, "lockonfault"}, {0x100000, "account"},
        {0x200000, "noreserve"}, {0x400000, "hugetlb"}, {0x800000, "sync"}, {0x1000000, "arch_1"},
        {0x2000000, "wipeonfork"}, {0x4000000, "dontdump"}, {0x10000000, "mixedmap"},
        {0x20000000, "hugepage"}, {0x40000000, "nohugepage"}, {0x80000000, "mergeable"},
    };
    unsigned long named = 0;
    for (const auto &[bit, name] : table) {
        SCOPED_TRACE(name);
        EXPECT_STREQ(vma_flag_name(bit), name);
        named |= bit;
    }
    // The bits without a name have none.
    for (int b = 0; b < 32; b++) {
        if (!(named & (1ul << b))) {
            EXPECT_EQ(vma_flag_name(1ul << b), nullptr) << b;
        }
    }
    // The flag constants are those numbers.
    EXPECT_EQ(VM_UFFD_WP, 0x1000ul);
    EXPECT_EQ(VM_LOCKED, 0x2000ul);
    EXPECT_EQ(VM_ACCOUNT, 0x100000ul);
    EXPECT_EQ(VM_WIPEONFORK, 0x2000000ul);
    EXPECT_EQ(VM_DONTDUMP, 0x4000000ul);
    EXPECT_EQ(VM_MIXEDMAP, 0x10000000ul);
}

TEST_F(MmapTest, BootParametersOfTheStackGapAndTheDataLimit)
{
    auto record = [](const char *name) -> const boot_param_record * {
        for (const boot_param_record *p = __start_kavro_setup; p < __stop_kavro_setup; p++)
            if (!strcmp(p->str, name))
                return p;
        return nullptr;
    };
    const boot_param_record *gap = record("stack_guard_gap="), *ignore = record("ignore_rlimit_data");
    ASSERT_NE(gap, nullptr);
    ASSERT_NE(ignore, nullptr);
    EXPECT_FALSE(gap->early);
    EXPECT_FALSE(ignore->early);
    // The gap is given in pages; the handlers take their words (non-zero),
    // so that they do not reach the first program.
    const unsigned long saved = stack_guard_gap;
    char pages[] = "16";
    EXPECT_NE(gap->setup_func(pages), 0);
    EXPECT_EQ(stack_guard_gap, 16 * P);
    char none[] = "";
    EXPECT_NE(ignore->setup_func(none), 0);
    EXPECT_TRUE(ignore_rlimit_data);
    // A 16-page gap below a stack: placement 20 pages below it is fine now,
    // 10 pages below is not.
    const unsigned long stack = 0x90000000;
    ASSERT_EQ(map(stack, 4 * P, RW, ANON | MAP_FIXED | MAP_GROWSDOWN), stack);
    EXPECT_EQ(map(stack - 20 * P, P), stack - 20 * P);
    EXPECT_NE(map(stack - 10 * P, P), stack - 10 * P);
    stack_guard_gap = saved;
}

TEST_F(MmapTest, FaultAroundWindowIsAPowerOfTwoNumberOfPages)
{
    EXPECT_EQ(fault_around_bytes, 65536ul);
    struct Case {
        unsigned long written;
        int err;
        unsigned long kept;
    };
    const std::vector<Case> cases = {
        {0, 0, P},                 // never less than a page
        {100, 0, P},
        {P, 0, P},
        {3 * P, 0, 2 * P},         // rounded down
        {65536, 0, 65536},
        {100000, 0, 65536},
        {512 * P, 0, 512 * P},     // a whole page table
        {513 * P, -EINVAL, 512 * P}, // more is refused, the value stays
        {~0ul, -EINVAL, 512 * P},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(mm_set_fault_around_bytes(c.written), c.err);
        EXPECT_EQ(fault_around_bytes, c.kept);
    }
    ASSERT_EQ(mm_set_fault_around_bytes(65536), 0);
}

// The flag printer reads masks through the memory code's names: the
// composites as one name, what is left over bit by bit, then in hex.
TEST(FlagNames, MasksPrintAsTheirShortestNameList)
{
    mm_flag_names_init();
    vsprintf_hooks hooks;
    hooks.flag_names = mm_flag_names;
    vsprintf_set_hooks(&hooks);
    struct Case {
        const char *format;
        unsigned long value;
        const char *text;
    };
    const Case cases[] = {
        {"%pGg", 0x1100cca, "GFP_HIGHUSER_MOVABLE"},
        {"%pGg", 0xcc0, "GFP_KERNEL"},
        {"%pGg", 0x40cc0, "GFP_KERNEL|__GFP_COMP"},
        {"%pGg", 0x400cc0 | 0x2000, "GFP_KERNEL_ACCOUNT|__GFP_NOWARN"},
        {"%pGg", 0xa20, "GFP_ATOMIC"},
        {"%pGg", 0xa20 | 0x100, "GFP_ATOMIC|__GFP_ZERO"},
        {"%pGg", 0xc40, "GFP_NOFS"},
        {"%pGg", 0x800, "GFP_NOWAIT"},
        {"%pGg", 0x11c24ca, "GFP_TRANSHUGE"},
        {"%pGg", 0x2 | 0x8, "__GFP_HIGHMEM|__GFP_MOVABLE"},
        {"%pGg", 0x6000000, "0x6000000"},
        {"%pGg", 0xcc0 | 0x6000000, "GFP_KERNEL|0x6000000"},
        {"%pGp", 0x9, "locked|dirty"},
        {"%pGp", 0x200000 | 0x10, "lru|mlocked"},
        {"%pGv", VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC,
         "read|write|mayread|maywrite|mayexec"},
        {"%pGv", VM_GROWSDOWN | VM_ACCOUNT, "growsdown|account"},
    };
    for (const Case &c : cases) {
        char buf[256];
        host_snprintf(buf, sizeof buf, c.format, &c.value);
        EXPECT_STREQ(buf, c.text) << c.format << " " << std::hex << c.value;
    }
    vsprintf_set_hooks(nullptr);
}

} // namespace
