// User address spaces: the address space of a process and its mapped areas.
#pragma once

#include <kavro/list.h>
#include <kavro/rbtree.h>
#include <kavro/rwsem.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct file;
struct page;
struct task_struct;
struct anon_vma;
struct vm_area_struct;
struct pt_regs;

// User space ends here; a user copy whose range ends above it is refused.
#define TASK_SIZE 0xbf000000ul

// Area flags.
#define VM_NONE 0x00000000ul
#define VM_READ 0x00000001ul
#define VM_WRITE 0x00000002ul
#define VM_EXEC 0x00000004ul
#define VM_SHARED 0x00000008ul
#define VM_MAYREAD 0x00000010ul
#define VM_MAYWRITE 0x00000020ul
#define VM_MAYEXEC 0x00000040ul
#define VM_MAYSHARE 0x00000080ul
#define VM_GROWSDOWN 0x00000100ul
#define VM_UFFD_MISSING 0x00000200ul
#define VM_PFNMAP 0x00000400ul
#define VM_UFFD_WP 0x00001000ul
#define VM_LOCKED 0x00002000ul
#define VM_IO 0x00004000ul
#define VM_SEQ_READ 0x00008000ul
#define VM_RAND_READ 0x00010000ul
#define VM_DONTCOPY 0x00020000ul
#define VM_DONTEXPAND 0x00040000ul
#define VM_LOCKONFAULT 0x00080000ul
#define VM_ACCOUNT 0x00100000ul
#define VM_NORESERVE 0x00200000ul
#define VM_HUGETLB 0x00400000ul
#define VM_SYNC 0x00800000ul
#define VM_ARCH_1 0x01000000ul
#define VM_WIPEONFORK 0x02000000ul
#define VM_DONTDUMP 0x04000000ul
#define VM_MIXEDMAP 0x10000000ul
#define VM_HUGEPAGE 0x20000000ul
#define VM_NOHUGEPAGE 0x40000000ul
#define VM_MERGEABLE 0x80000000ul

// Fault flags passed to handle_mm_fault.
#define FAULT_FLAG_WRITE 0x01u
#define FAULT_FLAG_MKWRITE 0x02u
#define FAULT_FLAG_ALLOW_RETRY 0x04u
#define FAULT_FLAG_RETRY_NOWAIT 0x08u
#define FAULT_FLAG_KILLABLE 0x10u
#define FAULT_FLAG_TRIED 0x20u
#define FAULT_FLAG_USER 0x40u
#define FAULT_FLAG_REMOTE 0x80u
#define FAULT_FLAG_INSTRUCTION 0x100u
#define FAULT_FLAG_INTERRUPTIBLE 0x200u

// Fault result bits.
typedef unsigned int vm_fault_t;
#define VM_FAULT_OOM 0x000001u
#define VM_FAULT_SIGBUS 0x000002u
#define VM_FAULT_MAJOR 0x000004u
#define VM_FAULT_WRITE 0x000008u
#define VM_FAULT_HWPOISON 0x000010u
#define VM_FAULT_SIGSEGV 0x000040u
#define VM_FAULT_NOPAGE 0x000100u
#define VM_FAULT_LOCKED 0x000200u
#define VM_FAULT_RETRY 0x000400u
#define VM_FAULT_FALLBACK 0x000800u
#define VM_FAULT_DONE_COW 0x001000u
#define VM_FAULT_NEEDDSYNC 0x002000u
#define VM_FAULT_ERROR (VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON)

// One fault being handled: what the area's fault operation is asked for.
struct vm_fault {
    vm_area_struct *vma;
    unsigned int flags;      // FAULT_FLAG_*
    unsigned long pgoff;     // page index in the area's file
    unsigned long address;   // faulting address, page aligned
    struct page *page;            // out: the page the fault operation found (locked if VM_FAULT_LOCKED)
    struct page *cow_page;          // private copy for a write fault on a private file mapping
};

// An area's operations, in this slot order.
struct vm_area_ops_table {
    void (*open)(vm_area_struct *area);
    void (*close)(vm_area_struct *area);
    int (*may_split)(vm_area_struct *area, unsigned long addr);
    int (*mremap)(vm_area_struct *area);
    int (*mprotect)(vm_area_struct *area, unsigned long start, unsigned long end, unsigned long newflags);
    vm_fault_t (*fault)(vm_fault *vmf);
    vm_fault_t (*huge_fault)(vm_fault *vmf, unsigned int order);
    vm_fault_t (*map_pages)(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
    unsigned long (*pagesize)(vm_area_struct *area);
    vm_fault_t (*page_mkwrite)(vm_fault *vmf);
    vm_fault_t (*pfn_mkwrite)(vm_fault *vmf);
    int (*access)(vm_area_struct *area, unsigned long addr, void *buf, int len, int write);
    const char *(*name)(vm_area_struct *area);
    struct page *(*find_special_page)(vm_area_struct *area, unsigned long addr);
};

// A mapped area [vm_start, vm_end) of an address space.
struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;
    struct mm_struct *vm_mm;
    u64 vm_page_prot;        // the architecture's page-table protection bits
    unsigned long vm_flags;  // VM_*
    rb_node vm_rb;           // in the address space's area tree
    list_head vm_list;       // in the address space's list, by address
    list_head anon_vma_chain;
    anon_vma *vma_anon;
    const vm_area_ops_table *vm_ops;
    unsigned long vm_pgoff;  // offset in the file, in pages
    file *vm_file;
    void *vm_private_data;
    list_head vm_file_list;  // among the areas of its file's mapping
};

struct mm_struct {
    rb_root mm_rb;           // the areas by address
    list_head mmap_list;     // the areas in address order
    int map_count;
    unsigned long mmap_base;
    unsigned long task_size;
    void *pgd;               // the first-level table (the architecture's)
    u64 pgd_phys;
    int mm_users;            // tasks using the address space
    int mm_count;            // references to the record itself
    rw_semaphore mmap_lock;
    spinlock_t page_table_lock;
    unsigned long total_vm, locked_vm, pinned_vm, data_vm, exec_vm, stack_vm;
    unsigned long def_flags;
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long start_brk, brk, start_stack;
    unsigned long arg_start, arg_end, env_start, env_end;
    unsigned long saved_auxv[2 * 24]; // (type, value) pairs ending in AT_NULL
    u64 context_id;          // the architecture's address-space id and its generation
    unsigned long cpu_mask;  // CPUs that have run it (for TLB invalidation)
    file *exe_file;
    unsigned long flags;     // MMF_*
    int membarrier_state;    // MEMBARRIER_STATE_* registrations of the processes using it
    // Added by the address-space code.
    unsigned long mmap_legacy_base; // bottom-up placement starts here
    bool mmap_topdown;       // top-down placement below mmap_base
    unsigned long committed; // pages charged to the commit limit
    struct anon_vma *root_anon_vma; // the process tree's reverse-map root (shared by forks)
};

// The reverse map of anonymous pages: one per process tree; areas link to
// it through chain entries.
struct anon_vma {
    struct anon_vma *root;
    rw_semaphore rwsem;
    int refcount;
    list_head chains;        // the chain entries of every area linked here
};
struct anon_vma_chain {
    vm_area_struct *vma;
    struct anon_vma *av;
    list_head same_vma;      // in vma->anon_vma_chain
    list_head same_anon_vma; // in av->chains
};
#define PAGE_MAPPING_ANON 0x1ul

// Flags of an address space.
#define MMF_OOM_SKIP 0x1ul

// mmap protections and flags as the calls take them.
#define PROT_NONE 0x0
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4
#define PROT_GROWSDOWN 0x01000000
#define PROT_GROWSUP 0x02000000
#define MAP_SHARED 0x01
#define MAP_PRIVATE 0x02
#define MAP_SHARED_VALIDATE 0x03
#define MAP_TYPE 0x0f
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x20
#define MAP_GROWSDOWN 0x0100
#define MAP_DENYWRITE 0x0800
#define MAP_EXECUTABLE 0x1000
#define MAP_LOCKED 0x2000
#define MAP_NORESERVE 0x4000
#define MAP_POPULATE 0x8000
#define MAP_NONBLOCK 0x10000
#define MAP_STACK 0x20000
#define MAP_HUGETLB 0x40000
#define MAP_SYNC 0x80000
#define MAP_FIXED_NOREPLACE 0x100000
#define MREMAP_MAYMOVE 1
#define MREMAP_FIXED 2
#define MREMAP_DONTUNMAP 4
#define MCL_CURRENT 1
#define MCL_FUTURE 2
#define MCL_ONFAULT 4
#define MLOCK_ONFAULT 1
#define MS_ASYNC 1
#define MS_INVALIDATE 2
#define MS_SYNC 4
#define MADV_NORMAL 0
#define MADV_RANDOM 1
#define MADV_SEQUENTIAL 2
#define MADV_WILLNEED 3
#define MADV_DONTNEED 4
#define MADV_FREE 8
#define MADV_REMOVE 9
#define MADV_DONTFORK 10
#define MADV_DOFORK 11
#define MADV_MERGEABLE 12
#define MADV_UNMERGEABLE 13
#define MADV_HUGEPAGE 14
#define MADV_NOHUGEPAGE 15
#define MADV_DONTDUMP 16
#define MADV_DODUMP 17
#define MADV_WIPEONFORK 18
#define MADV_KEEPONFORK 19
#define MADV_COLD 20
#define MADV_PAGEOUT 21

// The vm settings kept by the address-space code (with setters that keep
// their rules).
#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2
#define DEFAULT_MAX_MAP_COUNT 65530

extern "C" {
extern mm_struct init_mm;

// A new, empty address space (its first-level table allocated).
mm_struct *mm_alloc(void);
static inline void mmgrab(mm_struct *mm) { __atomic_fetch_add(&mm->mm_count, 1, __ATOMIC_RELAXED); }
void mmdrop(mm_struct *mm);
static inline void mmget(mm_struct *mm) { __atomic_fetch_add(&mm->mm_users, 1, __ATOMIC_RELAXED); }
// A user reference unless the last user is gone already.
static inline bool mmget_not_zero(mm_struct *mm)
{
    int n = __atomic_load_n(&mm->mm_users, __ATOMIC_RELAXED);
    while (n > 0)
        if (__atomic_compare_exchange_n(&mm->mm_users, &n, n + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return true;
    return false;
}
// Drops a user: the last one unmaps everything (exit_mmap) and drops the record.
void mmput(mm_struct *mm);
// The copy of `oldmm` a fork makes: every area, private pages shared
// copy-on-write; null on failure.
mm_struct *dup_mm(task_struct *tsk, mm_struct *oldmm);

// A kernel thread working in a user address space (the reference taken is
// kept while the space stays the thread's borrowed one).
void kthread_use_mm(mm_struct *mm);
void kthread_unuse_mm(mm_struct *mm);
// Maps a cached file page read-only at `addr` of vmf->vma when nothing is
// mapped there (for an area's map_pages operation); takes its own
// reference; true when mapped.
bool do_set_pte(vm_fault *vmf, struct page *p, unsigned long addr);

// Loads `next`'s tables on this CPU (called by the scheduler's switch and by exec).
void switch_mm(mm_struct *prev, mm_struct *next, task_struct *tsk);

vm_area_struct *find_vma(mm_struct *mm, unsigned long addr);
vm_area_struct *vm_area_alloc(mm_struct *mm);
void vm_area_free(vm_area_struct *vma);
int insert_vm_struct(mm_struct *mm, vm_area_struct *vma);

// The address-space calls on behalf of the kernel (exec, the loader).
unsigned long vm_mmap(file *fl, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flag, unsigned long offset);
int vm_munmap(unsigned long start, unsigned long len);
int vm_brk_flags(unsigned long addr, unsigned long len, unsigned long flags);

vm_fault_t handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags, pt_regs *regs);

// Copies to or from another address space (exec's argument pages, core
// dumps, /proc/<pid>/mem); the bytes copied.
int access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);
#define FOLL_WRITE 0x01u
#define FOLL_TOUCH 0x02u
#define FOLL_GET 0x04u
#define FOLL_FORCE 0x10u
#define FOLL_NOWAIT 0x20u
#define FOLL_LONGTERM 0x10000u
#define FOLL_PIN 0x40000u
#define FOLL_FAST_ONLY 0x80000u

// Settings (the vm sysctl values) and their setters: 0 or -EINVAL.
extern int sysctl_max_map_count;
extern unsigned long mmap_min_addr;
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern int mmap_rnd_bits;
extern int sysctl_legacy_va_layout;
extern unsigned long stack_guard_gap;
extern unsigned long fault_around_bytes;
extern bool ignore_rlimit_data;
int mm_set_max_map_count(long v);
int mm_set_mmap_min_addr(unsigned long v);
int mm_set_overcommit_memory(long v);
int mm_set_overcommit_ratio(long v);   // clears overcommit_kbytes
int mm_set_overcommit_kbytes(unsigned long v); // clears overcommit_ratio
int mm_set_user_reserve_kbytes(unsigned long v);
int mm_set_admin_reserve_kbytes(unsigned long v);
int mm_set_mmap_rnd_bits(long v);      // 8..16
int mm_set_legacy_va_layout(long v);
int mm_set_fault_around_bytes(unsigned long v);

// Commit accounting: 0 when `pages` more may be committed, -ENOMEM when
// not; vm_unacct_memory gives pages back.
int __vm_enough_memory(mm_struct *mm, long pages, int cap_sys_admin);
void vm_unacct_memory(long pages);
long vm_committed_pages(void);
unsigned long vm_commit_limit(void);

// Placement: the layout of a fresh address space for a stack limit
// (bytes, ~0ul for unlimited), and a free range of `len` bytes.
void arch_pick_mmap_layout(mm_struct *mm, unsigned long stack_rlimit);
unsigned long get_unmapped_area(file *fl, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);

// The area calls on the calling task's address space (the system calls'
// bodies; mmap_lock taken inside).
unsigned long do_mmap(file *fl, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long pgoff, unsigned long *populate);
int do_munmap(mm_struct *mm, unsigned long start, unsigned long len);
int do_mprotect(unsigned long start, unsigned long len, unsigned long prot);
unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
                        unsigned long flags, unsigned long new_addr);
unsigned long do_brk(unsigned long brk);
int do_mlock(unsigned long start, unsigned long len, unsigned long flags);
int do_munlock(unsigned long start, unsigned long len);
int do_mlockall(int flags);
int do_munlockall(void);
int do_madvise(mm_struct *mm, unsigned long start, unsigned long len, int behavior);
int do_msync(unsigned long start, unsigned long len, int flags);

// The areas that map a file's pages: fn for each, under the lock that
// keeps them listed.
struct address_space;
void mapping_walk_vmas(struct address_space *mapping, void (*fn)(vm_area_struct *vma, void *arg), void *arg);
// Takes an area out of its address space (exit_mmap).
void vma_detach(mm_struct *mm, vm_area_struct *vma);

// Area-tree steps (mmap_lock held for writing).
vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev);
vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end);
int split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below);
vm_area_struct *vma_merge_prev_next(mm_struct *mm, vm_area_struct *vma);
int expand_stack(vm_area_struct *vma, unsigned long address);
vm_area_struct *vm_area_dup(vm_area_struct *orig);
u64 vm_get_page_prot(unsigned long vm_flags);
const char *vma_flag_name(unsigned long bit);
// The flag printer's names of allocation masks ('g'), page flags ('p') and
// area flags ('v'); the area names are there once init has run.
struct vsprintf_flag_name;
void mm_flag_names_init(void);
const vsprintf_flag_name *mm_flag_names(char kind);

// The page-table side the area code calls (the fault and table code).
void zap_page_range(vm_area_struct *vma, unsigned long start, unsigned long end);
void change_protection(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long newflags);
int move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                     unsigned long new_addr, unsigned long len);
int mincore_page(mm_struct *mm, unsigned long addr);
// What mincore reports for addr in vma: its entry is present, or (a file
// area) the file's page cache holds the page.
int mincore_vma_page(vm_area_struct *vma, unsigned long addr);
// Hands the dirty bits of the page-table entries of [start, end) in a
// shared file area to their pages, for writeback.
void msync_mark_dirty(vm_area_struct *vma, unsigned long start, unsigned long end);
int populate_vma_range(vm_area_struct *vma, unsigned long start, unsigned long end);
void exit_mmap(mm_struct *mm);
int anon_vma_prepare(vm_area_struct *vma);
int anon_vma_fork(vm_area_struct *vma, vm_area_struct *pvma);
void unlink_anon_vmas(vm_area_struct *vma);
int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src);

// Page pinning: the pages of [start, start + nr_pages * PAGE_SIZE),
// faulted in as needed; the number pinned or a negative error.
long get_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           struct page **pages, vm_area_struct **vmas, int *locked);
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                    vm_area_struct **vmas);
long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           struct page **pages, int *locked);
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
                             unsigned int gup_flags);
long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                    vm_area_struct **vmas);
long pin_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           struct page **pages, vm_area_struct **vmas, int *locked);
long pin_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           struct page **pages, int *locked);
long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
                             unsigned int gup_flags);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
int pin_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
void unpin_user_page(struct page *p);
void unpin_user_pages(struct page **pages, unsigned long npages);
}
