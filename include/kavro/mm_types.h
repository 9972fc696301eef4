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
};

extern "C" {
extern mm_struct init_mm;

// A new, empty address space (its first-level table allocated).
mm_struct *mm_alloc(void);
static inline void mmgrab(mm_struct *mm) { __atomic_fetch_add(&mm->mm_count, 1, __ATOMIC_RELAXED); }
void mmdrop(mm_struct *mm);
static inline void mmget(mm_struct *mm) { __atomic_fetch_add(&mm->mm_users, 1, __ATOMIC_RELAXED); }
// Drops a user: the last one unmaps everything (exit_mmap) and drops the record.
void mmput(mm_struct *mm);
// The copy of `oldmm` a fork makes: every area, private pages shared
// copy-on-write; null on failure.
mm_struct *dup_mm(task_struct *tsk, mm_struct *oldmm);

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
#define FOLL_FORCE 0x10u
}
