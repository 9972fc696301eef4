// The areas of an address space: lookup, insertion, split and merge, the
// placement of new mappings, the limits (area count, lowest address,
// commit accounting) and the area calls (mmap, munmap, mprotect, mremap,
// brk, mlock, madvise, msync). The page-table side is behind
// zap_page_range, change_protection, move_page_tables and friends.
//
// The areas sit in a red-black tree by start address (lookup) and a list
// in address order (neighbours, walks).
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/mount.h>
#include <kavro/printk.h>
#include <kavro/printk_ring.h>
#include <kavro/resource.h>
#include <kavro/sched.h>
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/mutex.h>
#include <kavro/shmem_fs.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/personality.h>


// The area operations keep their slot order.
#define VMOPS_SLOT(name, n) static_assert(offsetof(vm_area_ops_table, name) == (n) * sizeof(void *), #name)
// Each line stops the build if the member is not exactly n pointers from the start of the table,
// so inserting or reordering a member shows up here and not as a call through the wrong slot. With
// 8-byte pointers, for example, pagesize in slot 8 must lie at byte 64.
VMOPS_SLOT(open, 0);
VMOPS_SLOT(close, 1);
VMOPS_SLOT(may_split, 2);
VMOPS_SLOT(mremap, 3);
VMOPS_SLOT(mprotect, 4);
VMOPS_SLOT(fault, 5);
VMOPS_SLOT(huge_fault, 6);
VMOPS_SLOT(map_pages, 7);
VMOPS_SLOT(pagesize, 8);
VMOPS_SLOT(page_mkwrite, 9);
VMOPS_SLOT(pfn_mkwrite, 10);
VMOPS_SLOT(access, 11);
VMOPS_SLOT(name, 12);
VMOPS_SLOT(find_special_page, 13);
// The offset checks cannot see a member added after the last slot; the total size can.
static_assert(sizeof(vm_area_ops_table) == 14 * sizeof(void *));
#undef VMOPS_SLOT

extern "C" {

// The list head points at itself, which vma_next and vma_prev read as an address space without
// areas. The lock initialisers also name the object itself, so the fields cannot be copied to set
// up another mm_struct.
mm_struct init_mm = {
    .mm_rb = RB_ROOT,
    .mmap_list = LIST_HEAD_INIT(init_mm.mmap_list),
    .task_size = TASK_SIZE,
    .mm_users = 2,
    .mm_count = 1,
    .mmap_lock = __RWSEM_INITIALIZER(init_mm.mmap_lock),
    .page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
};

} // extern "C"

namespace {

// ---------------------------------------------------------------------------
// Commit accounting.

long committed_pages;

// Null when there is no current task or the task has no address space of its own, so the entry
// points below test the result before they take mmap_lock.
inline mm_struct *cur_mm() { return current ? current->mm : nullptr; }

// A program that runs with read-implies-exec (one built before stacks were
// marked) may execute whatever it may read.
inline bool read_implies_exec() { return current && (current->personality & READ_IMPLIES_EXEC); }

// A file on a mount that forbids execution is never mapped executable.
inline bool file_noexec(const file *fl) { return fl->f_path.mnt && (fl->f_path.mnt->mnt_flags & MNT_NOEXEC); }

} // namespace

extern "C" {

// The limit in pages that __vm_enough_memory applies in its strict mode. A non-zero kbytes setting
// wins over the ratio; the setters of the two clear each other, so one of them counts at a time.
// With 65536 pages of memory and a ratio of 50 the limit is 32768 pages.
unsigned long vm_commit_limit(void)
{
    unsigned long total = totalram_pages();
    unsigned long allowed;
    // KiB become pages by shifting out PAGE_SHIFT - 10 bits: with 4096-byte pages, 4096 KiB >> 2
    // is 1024 pages.
    if (sysctl_overcommit_kbytes)
        allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
    else
        allowed = total * (unsigned long)sysctl_overcommit_ratio / 100;
    return allowed; // no swap yet
}

// Relaxed order is enough, here and in the two updates, because the counter stands alone: no other
// memory is published through it.
long vm_committed_pages(void) { return __atomic_load_n(&committed_pages, __ATOMIC_RELAXED); }

// Gives back a charge taken by __vm_enough_memory. Whoever was granted pages must return the same
// number once, either on its own error path or, through VM_ACCOUNT, when the area is unmapped.
void vm_unacct_memory(long pages) { __atomic_sub_fetch(&committed_pages, pages, __ATOMIC_RELAXED); }

// Charges first and tests afterwards, so two callers racing for the last pages see each other's
// request. On 0 the charge stands and belongs to the caller; on -ENOMEM it has been taken back
// here. The charge is counted even when overcommit is unrestricted, so that the later
// vm_unacct_memory still balances.
int __vm_enough_memory(mm_struct *mm, long pages, int cap_sys_admin)
{
    __atomic_add_fetch(&committed_pages, pages, __ATOMIC_RELAXED);
    if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
        return 0;
    if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
        // Heuristic: what is free now (page cache and reclaimable slab
        // are not counted apart yet), less the admin reserve for others.
        unsigned long avail = global_free_pages();
        // The guess weighs this one request against free memory and ignores what is already
        // committed. A reserve of 8192 KiB is 2048 pages, so with 10000 pages free a caller
        // without the capability may ask for up to 7952. When the reserve exceeds what is free,
        // the answer is 0 and not a wrapped huge number.
        unsigned long reserve = sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10);
        if (!cap_sys_admin)
            avail = avail > reserve ? avail - reserve : 0;
        if ((unsigned long)pages <= avail)
            return 0;
        vm_unacct_memory(pages);
        return -ENOMEM;
    }
    // Signed on purpose: the reserves taken off below can push the allowance under zero, and the
    // comparison must then refuse instead of seeing a huge limit.
    long allowed = (long)vm_commit_limit();
    if (!cap_sys_admin)
        allowed -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
    if (mm) {
        // The smaller of a 32nd of the caller's own size and the user reserve is held back. A
        // process of 3200 pages gives up 100 pages, far below the 32768 pages of a 131072 KiB
        // reserve, so a small process is hardly restricted.
        long reserve = (long)(mm->total_vm / 32);
        long user = (long)(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
        allowed -= reserve < user ? reserve : user;
    }
    // The total already contains the pages of this request, so they are not added again.
    if (vm_committed_pages() <= allowed)
        return 0;
    vm_unacct_memory(pages);
    return -ENOMEM;
}

} // extern "C"

namespace {

int security_vm_enough_memory_mm(mm_struct *mm, long pages)
{
    return __vm_enough_memory(mm, pages, capable(CAP_SYS_ADMIN));
}

// True for a private writable mapping that has not opted out with VM_NORESERVE. Shared mappings
// are not charged here, and a private read-only one is charged later, in change_range_flags, if it
// becomes writable.
inline bool accountable_mapping(file *fl, unsigned long vm_flags)
{
    (void)fl;
    return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

inline unsigned long vma_pages(const vm_area_struct *v) { return (v->vm_end - v->vm_start) >> PAGE_SHIFT; }

// ---------------------------------------------------------------------------
// The tree.

// The file areas, for finding the mappings of a file's pages (truncation).
DEFINE_MUTEX(file_vmas_lock);
// One list for the areas of all address spaces, guarded by file_vmas_lock. vma_link puts an area
// on it and vma_unlink takes it off, so an area has to have its vm_file set before it is linked.
LIST_HEAD(file_vmas);

// Enters an area into the tree, the address list and, for a file area, the file list. `prev` must
// be the area directly below, or null for the lowest: the tree finds its own place from vm_start
// but the list trusts `prev`, and a wrong one makes the two orders disagree. Overlap, the count
// limit and the page totals are the caller's business.
void vma_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev)
{
    if (vma->vm_file) {
        mutex_lock(&file_vmas_lock);
        list_add_tail(&vma->vm_file_list, &file_vmas);
        mutex_unlock(&file_vmas_lock);
    }
    // Descends until it reaches an empty child pointer, keeping the address of that pointer so
    // that rb_link_node can store the new node there. An empty tree ends at once with the root
    // pointer and a null parent.
    rb_node **link = &mm->mm_rb.rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        vm_area_struct *v = rb_entry(parent, vm_area_struct, vm_rb);
        link = vma->vm_start < v->vm_start ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&vma->vm_rb, parent, link);
    rb_insert_color(&vma->vm_rb, &mm->mm_rb);
    list_add(&vma->vm_list, prev ? &prev->vm_list : &mm->mmap_list);
    mm->map_count++;
}

// Takes the area out of all that vma_link entered it into, but neither frees it nor touches the
// page totals. Its range, flags and file stay readable, which do_munmap relies on while it clears
// the tables and settles the accounts.
void vma_unlink(mm_struct *mm, vm_area_struct *vma)
{
    if (vma->vm_file) {
        mutex_lock(&file_vmas_lock);
        list_del_init(&vma->vm_file_list);
        mutex_unlock(&file_vmas_lock);
    }
    rb_erase(&vma->vm_rb, &mm->mm_rb);
    list_del(&vma->vm_list);
    mm->map_count--;
}

inline vm_area_struct *vma_next(mm_struct *mm, vm_area_struct *v)
{
    // A null area stands for the list head, so the next one after null is the lowest area.
    // Reaching the head again means the end, since the head is not embedded in an area.
    list_head *n = v ? v->vm_list.next : mm->mmap_list.next;
    return n == &mm->mmap_list ? nullptr : list_entry(n, vm_area_struct, vm_list);
}
inline vm_area_struct *vma_prev(mm_struct *mm, vm_area_struct *v)
{
    // The mirror image: before null comes the highest area, which is where unmapped_area_topdown
    // starts.
    list_head *p = v ? v->vm_list.prev : mm->mmap_list.prev;
    return p == &mm->mmap_list ? nullptr : list_entry(p, vm_area_struct, vm_list);
}

// Adds npages, negative to remove, to the total and to at most one class, tested in the order
// exec, stack, data. A read-exec area of 4 pages counts as exec, a shared writable or a plain
// read-only one in the total alone. Removal must pass the flags used for adding, or the pages
// leave a different class than they entered.
void vm_stat_account(mm_struct *mm, unsigned long flags, long npages)
{
    mm->total_vm += npages;
    if ((flags & (VM_EXEC | VM_WRITE)) == VM_EXEC)
        mm->exec_vm += npages;
    else if (flags & VM_GROWSDOWN)
        mm->stack_vm += npages;
    else if ((flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE)
        mm->data_vm += npages;
}

} // namespace
// The end of an area that is no longer linked, or never was. The close operation runs first, while
// the file and the reverse-map links are still there for it to use; after that the references go,
// and the memory last. The pointer is dead on return.
extern "C" void remove_vma(vm_area_struct *vma)
{
    if (vma->vm_ops && vma->vm_ops->close)
        vma->vm_ops->close(vma);
    unlink_anon_vmas(vma);
    if (vma->vm_file)
        fput(vma->vm_file);
    vm_area_free(vma);
}
namespace {

bool anon_compatible(const vm_area_struct *a, const vm_area_struct *b)
{
    return !a->vma_anon || !b->vma_anon || a->vma_anon == b->vma_anon;
}

// Whether `a` (below) and `b` (above, adjacent) can become one area.
bool can_merge(const vm_area_struct *a, const vm_area_struct *b)
{
    // Adjacency, flags, file, operations and private data must all be equal, as one area has room
    // for just one value of each.
    if (a->vm_end != b->vm_start || a->vm_flags != b->vm_flags || a->vm_file != b->vm_file ||
        a->vm_ops != b->vm_ops || a->vm_private_data != b->vm_private_data)
        return false;
    // Merging ends one area through remove_vma, which would call close although its range lives on
    // in the other. The operations were found equal above, so testing those of `a` covers both.
    if (a->vm_ops && a->vm_ops->close)
        return false;
    // The page offsets must run on: with `a` 4 pages long at offset 10, `b` has to begin at offset
    // 14. Anonymous areas carry their page address as offset, so neighbours pass, unless one was
    // moved by move_vma and kept its old offset.
    if (a->vm_pgoff + vma_pages(a) != b->vm_pgoff)
        return false;
    // Two anonymous areas with different reverse maps cannot share one.
    if (a->vma_anon && b->vma_anon && a->vma_anon != b->vma_anon)
        return false;
    return anon_compatible(a, b);
}

// Moves b's reverse-map link to a when a has none.
void adopt_anon(vm_area_struct *a, vm_area_struct *b)
{
    if (!a->vma_anon && b->vma_anon)
        anon_vma_clone(a, b);
}

bool stack_rlimit_unlimited(unsigned long rl) { return rl == RLIM_INFINITY; }

// Zero stands for not seeded yet. The three shift steps are invertible, so a non-zero state never
// turns back into zero and seeding is not repeated.
u64 random_state;

// Advances the state and returns its low `bits` bits as a page count. With 8 bits that is 0 to 255
// pages, so the layout moves by at most 1020 KiB once the caller has shifted it by PAGE_SHIFT.
unsigned long mmap_random_pages(int bits)
{
    if (!random_state)
        random_state = local_clock() ^ 0x9e3779b97f4a7c15ull;
    random_state ^= random_state << 13;
    random_state ^= random_state >> 7;
    random_state ^= random_state << 17;
    return (unsigned long)(random_state & ((1ull << bits) - 1));
}

} // namespace

extern "C" {

// Calls fn for each linked area, of whatever address space, that maps the given file. fn runs with
// file_vmas_lock held, so it must not link or unlink a file area, which would take the same mutex
// again. The mapping calls take mmap_lock first and this mutex second, so fn must not wait for
// mmap_lock either.
void mapping_walk_vmas(address_space *mapping, void (*fn)(vm_area_struct *vma, void *arg), void *arg)
{
    mutex_lock(&file_vmas_lock);
    for (list_head *it = file_vmas.next; it != &file_vmas; it = it->next) {
        vm_area_struct *v = list_entry(it, vm_area_struct, vm_file_list);
        // Compares the address_space and not the file object, because separate opens of one file
        // have separate file objects but share their pages.
        if (v->vm_file && v->vm_file->f_mapping == mapping)
            fn(v, arg);
    }
    mutex_unlock(&file_vmas_lock);
}

void vma_detach(mm_struct *mm, vm_area_struct *vma) { vma_unlink(mm, vma); }

// Returns a zeroed area that is not yet linked, or null. The list heads are made to point at
// themselves so that they read as empty. Range, flags, offset and file are for the caller to fill
// in.
vm_area_struct *vm_area_alloc(mm_struct *mm)
{
    vm_area_struct *v = (vm_area_struct *)kzalloc(sizeof *v, GFP_KERNEL);
    if (!v)
        return nullptr;
    v->vm_mm = mm;
    INIT_LIST_HEAD(&v->vm_list);
    INIT_LIST_HEAD(&v->anon_vma_chain);
    INIT_LIST_HEAD(&v->vm_file_list);
    RB_CLEAR_NODE(&v->vm_rb);
    return v;
}

void vm_area_free(vm_area_struct *vma) { kfree(vma); }

vm_area_struct *vm_area_dup(vm_area_struct *orig)
{
    vm_area_struct *v = (vm_area_struct *)kmalloc(sizeof *v, GFP_KERNEL);
    if (!v)
        return nullptr;
    *v = *orig;
    // The copied links still point among the original's neighbours. They are reset so that working
    // on the copy cannot damage the lists and the tree that the original sits in.
    INIT_LIST_HEAD(&v->vm_list);
    INIT_LIST_HEAD(&v->anon_vma_chain);
    INIT_LIST_HEAD(&v->vm_file_list);
    RB_CLEAR_NODE(&v->vm_rb);
    // The copy starts without a reverse map, and without a file reference of its own although
    // vm_file was copied. __split_vma and move_vma add both with anon_vma_clone and get_file;
    // until then the copy may be dropped with vm_area_free but not with remove_vma, which would
    // put a reference it does not hold.
    v->vma_anon = nullptr;
    return v;
}

// Finds the lowest area that ends above addr. It need not contain addr, so callers also compare
// vm_start. With areas [0x1000, 0x3000) and [0x5000, 0x6000), address 0x3000 gives the second, as
// ends are exclusive, and 0x6000 gives null.
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr)
{
    rb_node *n = mm->mm_rb.rb_node;
    vm_area_struct *best = nullptr;
    while (n) {
        vm_area_struct *v = rb_entry(n, vm_area_struct, vm_rb);
        if (v->vm_end > addr) {
            // An area ending above addr is a candidate, but a lower one may also do, so the search
            // goes left. If it contains addr, all lower areas end at or below addr and the search
            // is over.
            best = v;
            if (v->vm_start <= addr)
                break;
            n = n->rb_left;
        } else {
            n = n->rb_right;
        }
    }
    return best;
}

// Also hands back the area just below the one found. When nothing ends above addr, that is the
// highest area, or null in an empty address space, which makes *pprev fit as the `prev` argument
// of vma_link.
vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev)
{
    vm_area_struct *v = find_vma(mm, addr);
    *pprev = v ? vma_prev(mm, v) : vma_prev(mm, nullptr);
    return v;
}

vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end)
{
    // find_vma has already ensured that the area ends above `start`, so beginning below `end` is
    // all that is left to test for an overlap.
    vm_area_struct *v = find_vma(mm, start);
    return v && v->vm_start < end ? v : nullptr;
}

// Links an area prepared by the caller. The tests and the charge come before the first change to
// the address space, and the charge is the last step that can fail, so no error path has anything
// to undo. On failure the caller still owns the area.
int insert_vm_struct(mm_struct *mm, vm_area_struct *vma)
{
    if (find_vma_intersection(mm, vma->vm_start, vma->vm_end))
        return -ENOMEM;
    if (mm->map_count >= sysctl_max_map_count)
        return -ENOMEM;
    // An anonymous area takes its page address as offset; this is what lets can_merge see two
    // neighbours as continuous.
    if (!vma->vm_file && !vma->vm_pgoff)
        vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
    if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, (long)vma_pages(vma)))
        return -ENOMEM;
    if (!vma->vm_page_prot)
        vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    vm_area_struct *prev;
    find_vma_prev(mm, vma->vm_start, &prev);
    vma->vm_mm = mm;
    vma_link(mm, vma, prev);
    vm_stat_account(mm, vma->vm_flags, (long)vma_pages(vma));
    return 0;
}

} // extern "C"

namespace {

// The split itself; callers that checked the area count beforehand (an
// unmap that ends with no more areas than it started with) skip the check.
int __split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below, bool check_count)
{
    // The split point must be page-aligned and strictly inside: at either end one half would be
    // empty.
    if (addr <= vma->vm_start || addr >= vma->vm_end || (addr & ~PAGE_MASK))
        return -EINVAL;
    if (vma->vm_ops && vma->vm_ops->may_split) {
        // The owner of the area may veto the split, and is asked before anything has been
        // allocated or changed.
        int err = vma->vm_ops->may_split(vma, addr);
        if (err)
            return err;
    }
    if (check_count && mm->map_count >= sysctl_max_map_count)
        return -ENOMEM;
    vm_area_struct *n = vm_area_dup(vma);
    if (!n)
        return -ENOMEM;
    // So far the copy has no file reference and has not been opened, so vm_area_free is the right
    // way to drop it. After this point nothing can fail, and the halves are cut without an undo
    // path.
    if (vma->vma_anon && anon_vma_clone(n, vma)) {
        vm_area_free(n);
        return -ENOMEM;
    }
    if (n->vm_file)
        get_file(n->vm_file);
    if (n->vm_ops && n->vm_ops->open)
        n->vm_ops->open(n);
    if (new_below) {
        // With new_below the new area gets the lower half and `vma` keeps the upper. Splitting
        // [0x1000, 0x5000) with offset 1 at 0x3000 gives a new [0x1000, 0x3000) with offset 1,
        // while `vma` becomes [0x3000, 0x5000) with offset 3.
        n->vm_end = addr;
        // vm_start is the key in the tree, so the area has to leave the tree before its start
        // moves. It goes back in after the lower half, which serves as its `prev`.
        vma_unlink(mm, vma);
        vma->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
        vma->vm_start = addr;
        vm_area_struct *prev;
        find_vma_prev(mm, addr, &prev);
        vma_link(mm, n, prev);
        vma_link(mm, vma, n);
    } else {
        // Here `vma` keeps the lower half. Its start and so its place in the tree stay the same,
        // and cutting its end needs no relinking.
        n->vm_start = addr;
        n->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
        vma->vm_end = addr;
        vma_link(mm, n, vma);
    }
    return 0;
}

} // namespace

extern "C" {

// The split for callers outside do_munmap: it ends with one more area, so the count limit is
// enforced.
int split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
{
    return __split_vma(mm, vma, addr, new_below, true);
}

// Merges `vma` with its neighbours where they are compatible; returns the
// area that now covers vma's range.
vm_area_struct *vma_merge_prev_next(mm_struct *mm, vm_area_struct *vma)
{
    // Whichever neighbour is compatible, the lower area of a pair survives, since its start and
    // tree position do not change. `vma` itself may be freed here, so a caller that goes on must
    // use the returned pointer. The page totals are left alone, because the merged area has the
    // same pages and flags as the two had.
    vm_area_struct *prev = vma_prev(mm, vma);
    if (prev && can_merge(prev, vma)) {
        adopt_anon(prev, vma);
        vma_unlink(mm, vma);
        // The end is read from the absorbed area before remove_vma frees it. remove_vma also drops
        // that area's own file reference; the survivor keeps the one it had.
        prev->vm_end = vma->vm_end;
        remove_vma(vma);
        vma = prev;
    }
    vm_area_struct *next = vma_next(mm, vma);
    if (next && can_merge(vma, next)) {
        adopt_anon(vma, next);
        vma_unlink(mm, next);
        vma->vm_end = next->vm_end;
        remove_vma(next);
    }
    return vma;
}

// Just the access bits and the shared bit pass through. Flags such as VM_LOCKED or VM_DONTCOPY do
// not affect the protection, so changing them needs no page-table update.
u64 vm_get_page_prot(unsigned long vm_flags) { return (u64)(vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)); }

// Names a single flag bit. The comparison is for equality, so a combination of bits gives null, as
// does a bit that is not in the table.
const char *vma_flag_name(unsigned long bit)
{
    static const struct {
        unsigned long bit;
        const char *name;
    } names[] = {
        {VM_READ, "read"}, {VM_WRITE, "write"}, {VM_EXEC, "exec"}, {VM_SHARED, "shared"},
        {VM_MAYREAD, "mayread"}, {VM_MAYWRITE, "maywrite"}, {VM_MAYEXEC, "mayexec"}, {VM_MAYSHARE, "mayshare"},
        {VM_GROWSDOWN, "growsdown"}, {VM_UFFD_MISSING, "uffd_missing"}, {VM_PFNMAP, "pfnmap"},
        {VM_UFFD_WP, "uffd_wp"}, {VM_LOCKED, "locked"}, {VM_IO, "io"}, {VM_SEQ_READ, "seqread"},
        {VM_RAND_READ, "randread"}, {VM_DONTCOPY, "dontcopy"}, {VM_DONTEXPAND, "dontexpand"},
        {VM_LOCKONFAULT, "lockonfault"}, {VM_ACCOUNT, "account"}, {VM_NORESERVE, "noreserve"},
        {VM_HUGETLB, "hugetlb"}, {VM_SYNC, "sync"}, {VM_ARCH_1, "arch_1"}, {VM_WIPEONFORK, "wipeonfork"},
        {VM_DONTDUMP, "dontdump"}, {VM_MIXEDMAP, "mixedmap"}, {VM_HUGEPAGE, "hugepage"},
        {VM_NOHUGEPAGE, "nohugepage"}, {VM_MERGEABLE, "mergeable"},
    };
    for (const auto &n : names)
        if (n.bit == bit)
            return n.name;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Placement.

void arch_pick_mmap_layout(mm_struct *mm, unsigned long stack_rlimit)
{
    // A fixed base unless the program's layout is randomised.
    unsigned long rnd = (current->flags & PF_RANDOMIZE) ? mmap_random_pages(mmap_rnd_bits) << PAGE_SHIFT : 0;
    mm->task_size = TASK_SIZE;
    // Filled in for both layouts: the top-down layout needs it too, as the place where
    // get_unmapped_area searches on when the space below mmap_base is full.
    mm->mmap_legacy_base = PAGE_ALIGN(TASK_SIZE / 3) + rnd;
    // An unlimited stack has no finite size to keep free below it, so mappings then grow upwards
    // from the low base, away from the stack.
    if (sysctl_legacy_va_layout || stack_rlimit_unlimited(stack_rlimit)) {
        mm->mmap_topdown = false;
        mm->mmap_base = mm->mmap_legacy_base;
        return;
    }
    // The gap below the stack: the stack limit plus the guard gap, at
    // least 128 MiB, at most 5/6 of the space.
    unsigned long gap = stack_rlimit + stack_guard_gap;
    // A stack limit near the top of the number range wraps when the guard gap is added. It is
    // treated as the largest gap and then cut to max_gap.
    if (gap < stack_rlimit)
        gap = ~0ul;
    // With a stack limit of 8 MiB and a guard gap of 1 MiB the sum of 9 MiB is raised to 128 MiB.
    // mmap_base then lies 128 MiB below TASK_SIZE, less the random part.
    const unsigned long min_gap = 128ul << 20, max_gap = TASK_SIZE / 6 * 5;
    if (gap < min_gap)
        gap = min_gap;
    else if (gap > max_gap)
        gap = max_gap;
    mm->mmap_topdown = true;
    mm->mmap_base = PAGE_ALIGN(TASK_SIZE - gap - rnd);
}

} // extern "C"

namespace {

// The gap an area leaves free below itself (its guard gap if it grows down).
inline unsigned long vm_start_gap(const vm_area_struct *v)
{
    unsigned long s = v->vm_start;
    if (v->vm_flags & VM_GROWSDOWN) {
        // An area that grows down and starts at 0x10000000 counts as starting at 0xff00000 with a
        // gap of 1 MiB. If the gap is larger than the start address, the subtraction wraps and the
        // result is set to 0: nothing fits below.
        s -= stack_guard_gap;
        if (s > v->vm_start)
            s = 0;
    }
    return s;
}

// First fit from `low` upwards. `start` is the lowest address not yet ruled out; each area either
// leaves enough room before its guarded start or pushes `start` to its end. With low 0x10000, an
// area [0x14000, 0x18000) and a len of 0x5000, the first gap of 0x4000 is too small and the result
// is 0x18000.
unsigned long unmapped_area_bottomup(mm_struct *mm, unsigned long len, unsigned long low, unsigned long high)
{
    unsigned long start = low;
    for (vm_area_struct *v = find_vma(mm, low); v; v = vma_next(mm, v)) {
        unsigned long gs = vm_start_gap(v);
        // The first comparison is needed because the guarded start may lie below `start`, and the
        // unsigned difference would then look like a huge gap.
        if (gs >= start && gs - start >= len)
            break;
        if (v->vm_end > start)
            start = v->vm_end;
        if (start >= high)
            return (unsigned long)-ENOMEM;
    }
    // Reached with a gap that fits or with no area left above. The gap may still run past `high`,
    // so the end is tested for both cases, and for wrapping.
    if (start + len > high || start + len < start)
        return (unsigned long)-ENOMEM;
    return start;
}

unsigned long unmapped_area_topdown(mm_struct *mm, unsigned long len, unsigned long low, unsigned long high)
{
    // The gaps from the top down: below `next` and above `v`.
    vm_area_struct *next = nullptr;
    // Begins with the highest area and no `next`, so the first gap is the space above it. After
    // the lowest area `v` is null and the gap down to `low` is tried; the loop must return on that
    // round, as vma_prev of null would start again at the top.
    for (vm_area_struct *v = vma_prev(mm, nullptr);; next = v, v = vma_prev(mm, v)) {
        unsigned long gap_start = v ? v->vm_end : 0;
        unsigned long gap_end = next ? vm_start_gap(next) : TASK_SIZE;
        if (gap_end > high)
            gap_end = high;
        if (gap_start < low)
            gap_start = low;
        // Takes the upper end of the gap, so mappings pack downwards. A gap [0x30000000,
        // 0x38000000) and a len of 0x2000 give 0x37ffe000.
        if (gap_end > gap_start && gap_end - gap_start >= len)
            return (gap_end - len) & PAGE_MASK;
        if (!v || v->vm_end <= low)
            return (unsigned long)-ENOMEM;
    }
}

// Whether [addr, addr + len) is free, with the guard gap of a stack above.
bool range_free(mm_struct *mm, unsigned long addr, unsigned long len)
{
    // One lookup is enough: areas above the one found start higher still. If that area contains
    // addr, its start is not above addr and the comparison fails. addr + len must not wrap, which
    // the caller has checked.
    vm_area_struct *v = find_vma(mm, addr);
    return !v || addr + len <= vm_start_gap(v);
}

} // namespace

// Picks an address and reserves nothing, so mmap_lock has to stay held until the area is linked.
// The result is an address or a negative error number in unsigned form, to be tested with
// IS_ERR_VALUE. `len` has to be page-aligned already.
extern "C" unsigned long get_unmapped_area(file *fl, unsigned long addr, unsigned long len, unsigned long pgoff,
                                           unsigned long flags)
{
    (void)pgoff;
    mm_struct *mm = cur_mm();
    if (!mm)
        return (unsigned long)-ENOMEM;
    // Bounding len first keeps the later TASK_SIZE - len from wrapping.
    if (len > TASK_SIZE - mmap_min_addr)
        return (unsigned long)-ENOMEM;
    // A fixed address is returned even if it is in use; mmap_region unmaps what is there.
    // Alignment and the lowest-address rule are tested by the callers.
    if (flags & MAP_FIXED) {
        if (addr > TASK_SIZE - len)
            return (unsigned long)-ENOMEM;
        return addr;
    }
    (void)fl;
    // At least one page, even with mmap_min_addr set to 0, so that a search never hands out
    // address 0. A setting of 5000 is rounded up to 8192.
    unsigned long low = mmap_min_addr > PAGE_SIZE ? PAGE_ALIGN(mmap_min_addr) : PAGE_SIZE;
    if (addr) {
        // An address without MAP_FIXED is a wish: rounded up to a page and taken if the range is
        // free. Otherwise the search below goes on without an error.
        addr = PAGE_ALIGN(addr);
        if (addr >= low && addr <= TASK_SIZE - len && range_free(mm, addr, len))
            return addr;
    }
    if (mm->mmap_topdown) {
        unsigned long a = unmapped_area_topdown(mm, len, low, mm->mmap_base);
        if (!IS_ERR_VALUE(a))
            return a;
        // Fall back to the space above the base.
    }
    unsigned long base = mm->mmap_topdown ? mm->mmap_legacy_base : mm->mmap_base;
    if (!base)
        base = PAGE_ALIGN(TASK_SIZE / 3);
    // The second search starts from the lowest allowed address, so the space under the base is
    // used before the call gives up.
    unsigned long a = unmapped_area_bottomup(mm, len, base, TASK_SIZE);
    if (IS_ERR_VALUE(a))
        a = unmapped_area_bottomup(mm, len, low, TASK_SIZE);
    return a;
}

// ---------------------------------------------------------------------------
// Unmapping.

extern "C" int do_munmap(mm_struct *mm, unsigned long start, unsigned long len)
{
    // Written as a subtraction from TASK_SIZE, so that a huge len cannot wrap start + len past the
    // test.
    if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
        return -EINVAL;
    len = PAGE_ALIGN(len);
    if (!len)
        return -EINVAL;
    unsigned long end = start + len;
    vm_area_struct *v = find_vma(mm, start);
    // Unmapping a range in which nothing is mapped is a success.
    if (!v || v->vm_start >= end)
        return 0;
    // Splitting both ends may need two more areas: refuse before changing
    // anything if that would pass the limit.
    if (v->vm_start < start) {
        // Just a hole inside a single area leaves one area more than before. When the two ends cut
        // different areas, the count rises by two for a moment and falls again as the middle
        // pieces go, so the splits skip the check.
        if (end < v->vm_end && mm->map_count >= sysctl_max_map_count)
            return -ENOMEM;
        // The lower part stays in `v` and remains mapped; the piece to be removed is the new area
        // right after it.
        int err = __split_vma(mm, v, start, 0, false);
        if (err)
            return err;
        v = vma_next(mm, v);
    }
    vm_area_struct *last = find_vma(mm, end);
    if (last && last->vm_start < end) {
        // This split leaves the upper part in `last`. Unmapping [0x3000, 0x5000) from [0x1000,
        // 0x9000), the first split makes `v` the area [0x3000, 0x9000); after the second that same
        // object is [0x5000, 0x9000), which must survive, and a new one holds the part to remove.
        int err = __split_vma(mm, last, end, 1, false);
        if (err)
            return err;
        // `v` may have been the area just split: start again at `start`.
        v = find_vma(mm, start);
    }
    // The order matters: the successor is read before the links go, the tables are cleared and the
    // accounts settled while the area's fields are still there, and remove_vma frees it last.
    while (v && v->vm_start < end) {
        vm_area_struct *next = vma_next(mm, v);
        vma_unlink(mm, v);
        zap_page_range(v, v->vm_start, v->vm_end);
        if (v->vm_flags & VM_ACCOUNT)
            vm_unacct_memory((long)vma_pages(v));
        if (v->vm_flags & VM_LOCKED)
            mm->locked_vm -= vma_pages(v);
        vm_stat_account(mm, v->vm_flags, -(long)vma_pages(v));
        remove_vma(v);
        v = next;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Mapping.

namespace {

// The flags the mapping calls know (the top six bits carry a huge-page
// size with MAP_HUGETLB, and MAP_UNINITIALIZED among them is ignored).
constexpr unsigned long MAP_KNOWN_FLAGS = MAP_TYPE | MAP_FIXED | MAP_ANONYMOUS | MAP_GROWSDOWN | MAP_DENYWRITE |
                                          MAP_EXECUTABLE | MAP_LOCKED | MAP_NORESERVE | MAP_POPULATE |
                                          MAP_NONBLOCK | MAP_STACK | MAP_HUGETLB | MAP_FIXED_NOREPLACE |
                                          0xfc000000ul;

unsigned long calc_vm_prot_bits(unsigned long prot)
{
    return (prot & PROT_READ ? VM_READ : 0) | (prot & PROT_WRITE ? VM_WRITE : 0) | (prot & PROT_EXEC ? VM_EXEC : 0);
}

unsigned long calc_vm_flag_bits(unsigned long flags)
{
    return (flags & MAP_GROWSDOWN ? VM_GROWSDOWN : 0) | (flags & MAP_LOCKED ? VM_LOCKED : 0) |
           (flags & MAP_SYNC ? VM_SYNC : 0);
}

// Applies the data limit to private writable areas that do not grow down; others pass. A limit of
// 1 MiB is 256 pages, so with 250 in use 10 more are too many. With ignore_rlimit_data set,
// passing the limit gives just the warning, and that once for the whole system.
bool may_expand_vm(mm_struct *mm, unsigned long flags, unsigned long npages)
{
    if (((flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE)) {
        unsigned long lim = rlimit(RLIMIT_DATA);
        if (lim != RLIM_INFINITY && mm->data_vm + npages > lim >> PAGE_SHIFT) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n", current->comm,
                         current->pid, (mm->data_vm + npages) << PAGE_SHIFT, lim,
                        ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
            }
            if (!ignore_rlimit_data)
                return false;
        }
    }
    return true;
}

int can_do_mlock(unsigned long pages, mm_struct *mm);

// A locked new area must fit under the lock limit (EAGAIN past it).
bool mlock_future_ok(mm_struct *mm, unsigned long vm_flags, unsigned long npages)
{
    if (!(vm_flags & VM_LOCKED))
        return true;
    return can_do_mlock(npages, mm) != -ENOMEM;
}

// Puts a new area at an exact, page-aligned address, replacing what is there, and returns that
// address even if the area has merged into a lower one. Callers hold mmap_lock for writing. The
// data and lock limits are tested before the old areas are removed.
unsigned long mmap_region(mm_struct *mm, file *fl, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff)
{
    unsigned long npages = len >> PAGE_SHIFT;
    if (!may_expand_vm(mm, vm_flags, npages))
        return (unsigned long)-ENOMEM;
    if (!mlock_future_ok(mm, vm_flags, npages))
        return (unsigned long)-EAGAIN;
    // A fixed mapping replaces what was there.
    if (find_vma_intersection(mm, addr, addr + len)) {
        int err = do_munmap(mm, addr, len);
        if (err)
            return (unsigned long)(long)err;
    }
    unsigned long charged = 0;
    if (accountable_mapping(fl, vm_flags)) {
        if (security_vm_enough_memory_mm(mm, (long)npages))
            return (unsigned long)-ENOMEM;
        // `charged` remembers what the error paths must give back. Once the area is linked,
        // VM_ACCOUNT carries that duty on to do_munmap.
        charged = npages;
        vm_flags |= VM_ACCOUNT;
    }
    vm_area_struct *vma = vm_area_alloc(mm);
    if (!vma) {
        vm_unacct_memory((long)charged);
        return (unsigned long)-ENOMEM;
    }
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_flags = vm_flags;
    vma->vm_page_prot = vm_get_page_prot(vm_flags);
    vma->vm_pgoff = pgoff;
    int err = 0;
    if (fl) {
        vma->vm_file = get_file(fl);
        // The file's mmap operation may alter the area, its flags and operations included, so the
        // code further down reads vma->vm_flags and not the local copy. A file without the
        // operation cannot be mapped.
        err = fl->f_op && fl->f_op->mmap ? fl->f_op->mmap(fl, vma) : -ENODEV;
    } else if (vm_flags & VM_SHARED) {
        err = shmem_zero_setup(vma);
    } else {
        // Overrides the offset passed in: a private anonymous area is numbered by its own address
        // so that it can merge with its neighbours.
        vma->vm_pgoff = addr >> PAGE_SHIFT;
    }
    if (err) {
        // The setup failed, so the area was never opened as far as its owner is concerned. The
        // file reference is dropped by hand, as remove_vma would call close.
        if (vma->vm_file)
            fput(vma->vm_file);
        vm_area_free(vma);
        vm_unacct_memory((long)charged);
        return (unsigned long)(long)err;
    }
    vm_area_struct *prev;
    vm_area_struct *next = find_vma_prev(mm, addr, &prev);
    // A new area must fit under the count limit; one that merges into a
    // neighbour adds none.
    if (mm->map_count >= sysctl_max_map_count && !(prev && can_merge(prev, vma)) &&
        !(next && can_merge(vma, next))) {
        // Here the setup has succeeded, so the area is ended with remove_vma, close included.
        remove_vma(vma);
        vm_unacct_memory((long)charged);
        return (unsigned long)-ENOMEM;
    }
    vma_link(mm, vma, prev);
    vm_stat_account(mm, vma->vm_flags, (long)npages);
    if (vma->vm_flags & VM_LOCKED)
        mm->locked_vm += npages;
    // Comes last because it may free `vma`; the totals above still read its flags.
    vma_merge_prev_next(mm, vma);
    return addr;
}

} // namespace

// Checks a request, turns its protection and flags into area flags and has mmap_region build the
// area. The caller holds mmap_lock for writing. *populate is set to the number of bytes the caller
// should fault in afterwards, or 0, also on errors past this point.
extern "C" unsigned long do_mmap(file *fl, unsigned long addr, unsigned long len, unsigned long prot,
                                 unsigned long flags, unsigned long pgoff, unsigned long *populate)
{
    mm_struct *mm = cur_mm();
    *populate = 0;
    if (!mm)
        return (unsigned long)-EINVAL;
    if (!len)
        return (unsigned long)-EINVAL;
    if (!(flags & MAP_FIXED))
        addr &= PAGE_MASK;
    len = PAGE_ALIGN(len);
    // A len in the last page of the number range rounds up to 0. A len of 0 was refused above, so
    // 0 here means overflow.
    if (!len)
        return (unsigned long)-ENOMEM;
    if (pgoff + (len >> PAGE_SHIFT) < pgoff)
        return (unsigned long)-EOVERFLOW;
    // Lets a count exactly at the limit through, because the new area may merge into a neighbour.
    // mmap_region makes the exact decision.
    if (mm->map_count > sysctl_max_map_count)
        return (unsigned long)-ENOMEM;
    unsigned long type = flags & MAP_TYPE;
    if (type != MAP_SHARED && type != MAP_PRIVATE && type != MAP_SHARED_VALIDATE)
        return (unsigned long)-EINVAL;
    if (type == MAP_SHARED_VALIDATE) {
        // The validating type refuses what it does not know, and MAP_SYNC
        // (no file here writes through to its medium on a store).
        if ((flags & ~MAP_KNOWN_FLAGS) || (flags & MAP_SYNC))
            return (unsigned long)-EOPNOTSUPP;
    } else {
        // The other types take unknown bits, and MAP_SYNC, as noise.
        flags &= ~(unsigned long)MAP_SYNC;
    }
    // Treated as fixed so that the address is not moved by the search; the overlap test after
    // get_unmapped_area then refuses with EEXIST before mmap_region could replace anything.
    if ((flags & MAP_FIXED_NOREPLACE))
        flags |= MAP_FIXED;
    if ((flags & MAP_FIXED) && (addr & ~PAGE_MASK))
        return (unsigned long)-EINVAL;
    // The lowest pages stay unmapped (null-pointer accesses keep faulting)
    // unless the caller may do raw I/O.
    if ((flags & MAP_FIXED) && addr < mmap_min_addr && !capable(CAP_SYS_RAWIO))
        return (unsigned long)-EPERM;
    unsigned long a = get_unmapped_area(fl, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(a))
        return a;
    if ((flags & MAP_FIXED_NOREPLACE) && find_vma_intersection(mm, a, a + len))
        return (unsigned long)-EEXIST;
    if ((prot & PROT_READ) && read_implies_exec() && !(fl && file_noexec(fl)))
        prot |= PROT_EXEC;
    if (fl && (prot & PROT_EXEC) && file_noexec(fl))
        return (unsigned long)-EPERM;
    // The VM_MAY bits record what the area may ever be given, and do_mprotect measures later
    // requests against them. mm->def_flags brings in the locking asked for by do_mlockall.
    unsigned long vm_flags = calc_vm_prot_bits(prot) | calc_vm_flag_bits(flags) | mm->def_flags | VM_MAYREAD |
                             VM_MAYWRITE | VM_MAYEXEC;
    if (fl && file_noexec(fl))
        vm_flags &= ~VM_MAYEXEC;
    // Asking for a locked mapping without the right to lock at all.
    if ((flags & MAP_LOCKED) && can_do_mlock(0, mm) == -EPERM)
        return (unsigned long)-EPERM;
    if (fl) {
        unsigned int mode = fl->f_mode;
        if (type == MAP_SHARED || type == MAP_SHARED_VALIDATE) {
            if ((prot & PROT_WRITE) && !(mode & FMODE_WRITE))
                return (unsigned long)-EACCES;
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            // A shared mapping of a file not open for writing can never become writable through
            // do_mprotect. It also loses VM_SHARED and keeps VM_MAYSHARE, so do_msync, which tests
            // VM_SHARED, has nothing to write back for it.
            if (!(mode & FMODE_WRITE))
                vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
        }
        // Required for private and shared mappings, and even for a purely writable one.
        if (!(mode & FMODE_READ))
            return (unsigned long)-EACCES;
    } else {
        if (type == MAP_SHARED || type == MAP_SHARED_VALIDATE) {
            if (flags & MAP_GROWSDOWN)
                return (unsigned long)-EINVAL;
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            // A shared anonymous area gets an object of its own, and the mapping starts at its
            // first page whatever offset was passed.
            pgoff = 0;
        }
    }
    // Without overcommit a mapping cannot opt out of the charge: the
    // limit would mean nothing.
    if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
        vm_flags |= VM_NORESERVE;
    a = mmap_region(mm, fl, a, len, vm_flags, pgoff);
    // MAP_POPULATE together with MAP_NONBLOCK asks for nothing to be faulted in, but a locked
    // mapping is filled in either way.
    if (!IS_ERR_VALUE(a) && ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
        *populate = len;
    return a;
}

// The form for callers that have a byte offset and hold no lock. The offset must be page-aligned,
// and offset plus length must not wrap.
extern "C" unsigned long vm_mmap(file *fl, unsigned long addr, unsigned long len, unsigned long prot,
                                 unsigned long flag, unsigned long offset)
{
    if (offset & ~PAGE_MASK)
        return (unsigned long)-EINVAL;
    if (len && PAGE_ALIGN(len) + offset < offset)
        return (unsigned long)-EINVAL;
    mm_struct *mm = cur_mm();
    if (!mm)
        return (unsigned long)-EINVAL;
    unsigned long populate;
    down_write(&mm->mmap_lock);
    unsigned long ret = do_mmap(fl, addr, len, prot, flag, offset >> PAGE_SHIFT, &populate);
    if (!IS_ERR_VALUE(ret) && populate) {
        vm_area_struct *v = find_vma(mm, ret);
        // The new range may have merged into a larger area, so each part is clamped to the bytes
        // just mapped. The result of populating is not looked at: the mapping stands even if its
        // pages could not all be brought in.
        for (; v && v->vm_start < ret + populate; v = vma_next(mm, v))
            populate_vma_range(v, v->vm_start > ret ? v->vm_start : ret,
                               v->vm_end < ret + populate ? v->vm_end : ret + populate);
    }
    up_write(&mm->mmap_lock);
    return ret;
}

extern "C" int vm_munmap(unsigned long start, unsigned long len)
{
    mm_struct *mm = cur_mm();
    if (!mm)
        return -EINVAL;
    down_write(&mm->mmap_lock);
    int r = do_munmap(mm, start, len);
    up_write(&mm->mmap_lock);
    return r;
}

// ---------------------------------------------------------------------------
// brk.

namespace {

// Maps private writable memory at exactly addr for the program break. It may be made executable,
// and other extra flags are refused. With MAP_FIXED, get_unmapped_area searches for nothing and
// just tests the range against the address-space bounds.
int do_brk_flags(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long flags)
{
    if (flags & ~VM_EXEC)
        return -EINVAL;
    unsigned long vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | flags | mm->def_flags;
    unsigned long a = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
    if (IS_ERR_VALUE(a))
        return (int)(long)a;
    if (addr < mmap_min_addr && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    unsigned long r = mmap_region(mm, nullptr, addr, len, vm_flags, addr >> PAGE_SHIFT);
    return IS_ERR_VALUE(r) ? (int)(long)r : 0;
}

} // namespace

// Rounds len up to whole pages; a len that wraps in doing so gives ENOMEM, and one of 0 is a
// success with nothing mapped. If new areas are locked by default, the new pages are faulted in
// before the lock is released.
extern "C" int vm_brk_flags(unsigned long addr, unsigned long len, unsigned long flags)
{
    mm_struct *mm = cur_mm();
    if (!mm)
        return -EINVAL;
    unsigned long l = PAGE_ALIGN(len);
    if (l < len)
        return -ENOMEM;
    if (addr & ~PAGE_MASK)
        return -EINVAL;
    len = l;
    if (!len)
        return 0;
    if (addr + len < addr || addr + len > TASK_SIZE)
        return -ENOMEM;
    down_write(&mm->mmap_lock);
    int r = do_brk_flags(mm, addr, len, flags);
    if (!r && (mm->def_flags & VM_LOCKED))
        if (vm_area_struct *v = find_vma(mm, addr))
            populate_vma_range(v, addr, addr + len);
    up_write(&mm->mmap_lock);
    return r;
}

// Returns the break in force afterwards, whether or not it moved, so a refusal shows as an
// unchanged value. A brk below start_brk, such as 0, is therefore a plain query.
extern "C" unsigned long do_brk(unsigned long brk)
{
    mm_struct *mm = cur_mm();
    if (!mm)
        return 0;
    down_write(&mm->mmap_lock);
    unsigned long min_brk = mm->start_brk;
    if (brk < min_brk)
        goto out;
    {
        unsigned long lim = rlimit(RLIMIT_DATA);
        // The limit is in bytes and covers the heap and the program's initialised data together.
        if (lim != RLIM_INFINITY && brk - mm->start_brk + (mm->end_data - mm->start_data) > lim)
            goto out;
        unsigned long newbrk = PAGE_ALIGN(brk), oldbrk = PAGE_ALIGN(mm->brk);
        // The break is kept to the byte but memory is mapped by page. Moving from 0x5100 to 0x5f00
        // changes just the number, as both round up to 0x6000.
        if (oldbrk == newbrk) {
            mm->brk = brk;
            goto out;
        }
        if (brk <= mm->brk) {
            // Shrinking from 0x8100 to 0x6200 unmaps [0x7000, 0x9000): the page that holds the new
            // break stays.
            if (!do_munmap(mm, newbrk, oldbrk - newbrk))
                mm->brk = brk;
            goto out;
        }
        vm_area_struct *next = find_vma(mm, oldbrk);
        // Growth stops a page short of the next area, or short of the guard gap if that area grows
        // down.
        if (next && newbrk + PAGE_SIZE > vm_start_gap(next))
            goto out;
        if (do_brk_flags(mm, oldbrk, newbrk - oldbrk, 0) < 0)
            goto out;
        mm->brk = brk;
    }
out:
    unsigned long ret = mm->brk;
    up_write(&mm->mmap_lock);
    return ret;
}

// ---------------------------------------------------------------------------
// Changing the flags of a range: mprotect, mlock, madvise.

namespace {

// Applies `newflags` to [start, end) of `vma` (splitting as needed) and
// merges the result; *pvma is the area covering start afterwards.
int change_range_flags(mm_struct *mm, vm_area_struct *vma, unsigned long start, unsigned long end,
                       unsigned long newflags, bool tables)
{
    if (newflags == vma->vm_flags)
        return 0;
    if (start > vma->vm_start) {
        // After this split `vma` is the part from `start` on, and the split at `end` leaves it the
        // lower part. The same pointer thus ends up covering exactly [start, end), and both
        // neighbours keep their old flags.
        int err = split_vma(mm, vma, start, 1);
        if (err)
            return err;
    }
    if (end < vma->vm_end) {
        int err = split_vma(mm, vma, end, 0);
        if (err)
            return err;
    }
    unsigned long old = vma->vm_flags;
    // A private area that becomes writable is charged now.
    if ((newflags & VM_WRITE) && !(old & (VM_ACCOUNT | VM_WRITE | VM_SHARED | VM_NORESERVE))) {
        if (security_vm_enough_memory_mm(mm, (long)vma_pages(vma)))
            return -ENOMEM;
        // The mark stays when the area later loses write access, and so does the charge. Making it
        // writable again finds VM_ACCOUNT set and does not charge twice.
        newflags |= VM_ACCOUNT;
    }
    if ((old ^ newflags) & VM_LOCKED) {
        if (newflags & VM_LOCKED)
            mm->locked_vm += vma_pages(vma);
        else
            mm->locked_vm -= vma_pages(vma);
    }
    // The pages leave their class under the old flags and come back under the new. An area going
    // from read-write to read-exec moves from data to exec while total_vm ends up the same.
    vm_stat_account(mm, old, -(long)vma_pages(vma));
    vma->vm_flags = newflags;
    vma->vm_page_prot = vm_get_page_prot(newflags);
    vm_stat_account(mm, newflags, (long)vma_pages(vma));
    // Needed when the access bits change. Locking and advice alter flags that the page tables do
    // not hold, so those callers pass false.
    if (tables)
        change_protection(vma, vma->vm_start, vma->vm_end, newflags);
    vma_merge_prev_next(mm, vma);
    return 0;
}

// Walks the areas of [start, end), calling fn(vma, s, e) for each part;
// -ENOMEM when a hole is found (after the parts before it).
template <typename F> int for_each_part(mm_struct *mm, unsigned long start, unsigned long end, F fn)
{
    unsigned long a = start;
    int err = 0;
    while (a < end) {
        // Looks the area up again by address on every round, because fn may split, merge or free
        // the one it was given.
        vm_area_struct *v = find_vma(mm, a);
        if (!v || v->vm_start >= end)
            return -ENOMEM;
        // A hole in the middle is remembered and the walk goes on. Over [0x1000, 0x5000) with
        // areas [0x1000, 0x2000) and [0x3000, 0x5000), fn runs for both and the result is still
        // -ENOMEM. An error from fn ends the walk at once.
        if (v->vm_start > a)
            err = -ENOMEM;
        unsigned long s = v->vm_start > a ? v->vm_start : a;
        unsigned long e = v->vm_end < end ? v->vm_end : end;
        int r = fn(v, s, e);
        if (r)
            return r;
        a = e;
    }
    return err;
}

} // namespace

extern "C" int do_mprotect(unsigned long start, unsigned long len, unsigned long prot)
{
    mm_struct *mm = cur_mm();
    if (!mm)
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (prot & ~(unsigned long)(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_GROWSDOWN | PROT_GROWSUP))
        return -EINVAL;
    if ((prot & PROT_GROWSDOWN) && (prot & PROT_GROWSUP))
        return -EINVAL;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    // A len of 0 is a success that changes nothing; otherwise the sum has wrapped.
    if (end <= start)
        return len ? -ENOMEM : 0;
    if (end > TASK_SIZE)
        return -ENOMEM;
    unsigned long want = calc_vm_prot_bits(prot);
    bool rier = read_implies_exec();
    down_write(&mm->mmap_lock);
    vm_area_struct *first = find_vma(mm, start);
    int err;
    if (!first || first->vm_start > start) {
        err = (prot & PROT_GROWSDOWN) && first && (first->vm_flags & VM_GROWSDOWN) ? 0 : -ENOMEM;
        if (err)
            goto out;
        start = first->vm_start;
    }
    // Every area must allow the new protection before any changes. Under
    // read-implies-exec a readable area becomes executable where it may.
    err = for_each_part(mm, start, end, [&](vm_area_struct *v, unsigned long, unsigned long) {
        // Each VM_MAY bit sits four places above the access bit it permits, so the shift lines
        // them up with `want`. Asking for write on an area without VM_MAYWRITE leaves the write
        // bit in want & ~may, which gives EACCES.
        unsigned long may = (v->vm_flags & (VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC)) >> 4;
        return (want & ~may) ? -EACCES : 0;
    });
    // Holes and forbidden areas were found by a pass that modifies nothing, so such a call leaves
    // the whole range as it was.
    if (err)
        goto out;
    err = for_each_part(mm, start, end, [&](vm_area_struct *v, unsigned long s, unsigned long e) {
        unsigned long area_want = want;
        // Worked out per area, so that one mapped from a noexec mount, which lacks VM_MAYEXEC,
        // stays non-executable instead of failing the call.
        if ((want & VM_READ) && rier && (v->vm_flags & VM_MAYEXEC))
            area_want |= VM_EXEC;
        unsigned long nf = (v->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC)) | area_want;
        if (v->vm_ops && v->vm_ops->mprotect) {
            int r = v->vm_ops->mprotect(v, s, e, nf);
            if (r)
                return r;
        }
        return change_range_flags(mm, v, s, e, nf, true);
    });
out:
    up_write(&mm->mmap_lock);
    return err;
}

namespace {

// Replaces both lock flags on the range by lockflags, 0 meaning unlock. The flags are set over the
// whole range first, and a hole or an error there ends the call before any page is faulted in.
int apply_lock(mm_struct *mm, unsigned long start, unsigned long end, unsigned long lockflags, bool populate)
{
    int err = for_each_part(mm, start, end, [&](vm_area_struct *v, unsigned long s, unsigned long e) {
        // Device and raw page-frame areas are passed over without an error, and their flags stay
        // as they are.
        if (v->vm_flags & (VM_IO | VM_PFNMAP))
            return 0;
        unsigned long nf = (v->vm_flags & ~(VM_LOCKED | VM_LOCKONFAULT)) | lockflags;
        return change_range_flags(mm, v, s, e, nf, false);
    });
    // The second walk faults pages in, which makes sense for a full lock but not for unlocking or
    // for locking on fault.
    if (err || !populate || !(lockflags & VM_LOCKED) || (lockflags & VM_LOCKONFAULT))
        return err;
    return for_each_part(mm, start, end, [&](vm_area_struct *v, unsigned long s, unsigned long e) {
        int r = populate_vma_range(v, s, e);
        return r == -EFAULT ? -ENOMEM : r;
    });
}

// Whether `pages` more may be locked: 0, -EPERM without the right to lock
// at all (a limit of 0), -ENOMEM past the limit.
int can_do_mlock(unsigned long pages, mm_struct *mm)
{
    // The capability overrides even a limit of 0. The limit is in bytes: 64 KiB is 16 pages, so
    // with 10 locked 6 more pass and 7 do not. Callers pass 0 pages to ask just whether the
    // process may lock at all.
    unsigned long lim = rlimit(RLIMIT_MEMLOCK);
    if (capable(CAP_IPC_LOCK))
        return 0;
    if (!lim)
        return -EPERM;
    return lim == RLIM_INFINITY || mm->locked_vm + pages <= lim >> PAGE_SHIFT ? 0 : -ENOMEM;
}

// The pages of [start, end) that are locked already (locking them again
// costs nothing).
unsigned long locked_pages_in(mm_struct *mm, unsigned long start, unsigned long end)
{
    unsigned long n = 0;
    for (vm_area_struct *v = find_vma(mm, start); v && v->vm_start < end; v = vma_next(mm, v)) {
        if (!(v->vm_flags & VM_LOCKED))
            continue;
        unsigned long s = v->vm_start > start ? v->vm_start : start;
        unsigned long e = v->vm_end < end ? v->vm_end : end;
        n += (e - s) >> PAGE_SHIFT;
    }
    return n;
}

} // namespace

extern "C" int do_mlock(unsigned long start, unsigned long len, unsigned long flags)
{
    mm_struct *mm = cur_mm();
    if (!mm)
        return -EINVAL;
    if (flags & ~(unsigned long)MLOCK_ONFAULT)
        return -EINVAL;
    // The offset into the first page is added before rounding, so that each page touched is
    // covered. A start of 0x1800 with a len of 0x1000 becomes two pages from 0x1000.
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    if (start + len < start)
        return -ENOMEM;
    down_write(&mm->mmap_lock);
    // Pages in the range that are locked already are in mm->locked_vm, and counting them again
    // would make a repeated lock fail near the limit.
    int err = can_do_mlock((len >> PAGE_SHIFT) - locked_pages_in(mm, start, start + len), mm);
    if (!err)
        err = apply_lock(mm, start, start + len, VM_LOCKED | (flags ? VM_LOCKONFAULT : 0), true);
    up_write(&mm->mmap_lock);
    return err;
}

extern "C" int do_munlock(unsigned long start, unsigned long len)
{
    mm_struct *mm = cur_mm();
    if (!mm)
        return -EINVAL;
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    if (start + len < start)
        return -ENOMEM;
    down_write(&mm->mmap_lock);
    int err = apply_lock(mm, start, start + len, 0, false);
    up_write(&mm->mmap_lock);
    return err;
}

extern "C" int do_mlockall(int flags)
{
    mm_struct *mm = cur_mm();
    if (!mm)
        return -EINVAL;
    // MCL_ONFAULT says how to lock, not what, so it is refused on its own.
    if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT)
        return -EINVAL;
    // No right to lock at all: nothing changes, future areas included.
    if (can_do_mlock(0, mm) == -EPERM)
        return -EPERM;
    down_write(&mm->mmap_lock);
    unsigned long lf = VM_LOCKED | ((flags & MCL_ONFAULT) ? VM_LOCKONFAULT : 0);
    // Rebuilt on each call: MCL_CURRENT without MCL_FUTURE ends the default locking that an
    // earlier call set up.
    mm->def_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
    if (flags & MCL_FUTURE)
        mm->def_flags |= lf;
    int err = 0;
    if (flags & MCL_CURRENT) {
        err = can_do_mlock(mm->total_vm - mm->locked_vm, mm);
        if (!err) {
            for (vm_area_struct *v = vma_next(mm, nullptr); v;) {
                vm_area_struct *next = vma_next(mm, v);
                // The end is saved before apply_lock, which may merge or free both `v` and `next`.
                // `next` then tells just whether there was more to do, and the next area is looked
                // up by address.
                unsigned long s = v->vm_start, e = v->vm_end;
                // The result is dropped, so an area whose pages cannot be brought in does not keep
                // the rest from being locked.
                apply_lock(mm, s, e, lf, true);
                v = next ? find_vma(mm, e) : nullptr;
            }
        }
    }
    up_write(&mm->mmap_lock);
    return err;
}

extern "C" int do_munlockall(void)
{
    mm_struct *mm = cur_mm();
    if (!mm)
        return -EINVAL;
    down_write(&mm->mmap_lock);
    mm->def_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
    for (vm_area_struct *v = vma_next(mm, nullptr); v;) {
        // As in do_mlockall, the walk goes on from a saved address because the area may merge
        // away.
        unsigned long e = v->vm_end;
        apply_lock(mm, v->vm_start, e, 0, false);
        v = find_vma(mm, e);
    }
    up_write(&mm->mmap_lock);
    return 0;
}

namespace {

// MADV_REMOVE: the file's pages behind [start, end) are punched out (their
// blocks freed, later reads see zeros), area by area, with the address
// space unlocked while the file system works. Only shared writable file
// areas take it (EACCES otherwise; EINVAL without a file).
int madvise_remove(mm_struct *mm, unsigned long start, unsigned long end)
{
    int unmapped = 0;
    // Each round handles one area under a fresh read lock and goes on by address, as the areas may
    // have changed while the lock was released. A hole is skipped and reported at the end, but one
    // that reaches to `end` is reported at once.
    while (start < end) {
        down_read(&mm->mmap_lock);
        vm_area_struct *v = find_vma(mm, start);
        if (!v || v->vm_start >= end) {
            up_read(&mm->mmap_lock);
            return -ENOMEM;
        }
        if (v->vm_start > start) {
            unmapped = -ENOMEM;
            start = v->vm_start;
        }
        if (v->vm_flags & (VM_LOCKED | VM_PFNMAP)) {
            up_read(&mm->mmap_lock);
            return -EINVAL;
        }
        if (!v->vm_file) {
            up_read(&mm->mmap_lock);
            return -EINVAL;
        }
        if ((v->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE)) {
            up_read(&mm->mmap_lock);
            return -EACCES;
        }
        unsigned long stop = end < v->vm_end ? end : v->vm_end;
        // The offset inside the area plus the area's place in the file: start 0x11000 in an area
        // that begins at 0x10000 with vm_pgoff 2 gives 0x1000 + 0x2000 = 0x3000.
        loff_t_k offset = (loff_t_k)(start - v->vm_start) + ((loff_t_k)v->vm_pgoff << PAGE_SHIFT);
        // Once the lock is gone the area may be unmapped and its file reference with it, so the
        // file is held by a reference of its own during the call.
        file *f = get_file(v->vm_file);
        up_read(&mm->mmap_lock);
        int err = vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, (loff_t_k)(stop - start));
        fput(f);
        if (err)
            return err;
        start = stop;
    }
    return unmapped;
}

} // namespace

extern "C" int do_madvise(mm_struct *mm, unsigned long start, unsigned long len, int behavior)
{
    if (start & ~PAGE_MASK)
        return -EINVAL;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    switch (behavior) {
    case MADV_NORMAL: case MADV_RANDOM: case MADV_SEQUENTIAL: case MADV_WILLNEED: case MADV_DONTNEED:
    case MADV_FREE: case MADV_REMOVE: case MADV_DONTFORK: case MADV_DOFORK: case MADV_DONTDUMP:
    case MADV_DODUMP: case MADV_WIPEONFORK: case MADV_KEEPONFORK: case MADV_COLD: case MADV_PAGEOUT:
    case MADV_MERGEABLE: case MADV_UNMERGEABLE: case MADV_HUGEPAGE: case MADV_NOHUGEPAGE:
        break;
    default:
        return -EINVAL;
    }
    // Branches off before a lock is taken, because madvise_remove takes and drops mmap_lock
    // itself.
    if (behavior == MADV_REMOVE)
        return madvise_remove(mm, start, end);
    // The advice left out here changes no area, so readers may go on beside it. The rest may split
    // and merge areas, which needs the write lock.
    bool write = behavior != MADV_WILLNEED && behavior != MADV_DONTNEED && behavior != MADV_FREE &&
                 behavior != MADV_COLD && behavior != MADV_PAGEOUT;
    if (write)
        down_write(&mm->mmap_lock);
    else
        down_read(&mm->mmap_lock);
    int err = for_each_part(mm, start, end, [&](vm_area_struct *v, unsigned long s, unsigned long e) {
        unsigned long nf = v->vm_flags;
        switch (behavior) {
        case MADV_NORMAL: nf &= ~(VM_RAND_READ | VM_SEQ_READ); break;
        case MADV_RANDOM: nf = (nf & ~VM_SEQ_READ) | VM_RAND_READ; break;
        case MADV_SEQUENTIAL: nf = (nf & ~VM_RAND_READ) | VM_SEQ_READ; break;
        case MADV_DONTFORK: nf |= VM_DONTCOPY; break;
        case MADV_DOFORK:
            // The owner of a device area decides about copying it, and advice cannot turn that
            // back on.
            if (nf & VM_IO)
                return -EINVAL;
            nf &= ~VM_DONTCOPY;
            break;
        case MADV_WIPEONFORK:
            // Wiping on fork is accepted just for private anonymous memory.
            if (v->vm_file || (nf & VM_SHARED))
                return -EINVAL;
            nf |= VM_WIPEONFORK;
            break;
        case MADV_KEEPONFORK: nf &= ~VM_WIPEONFORK; break;
        case MADV_DONTDUMP: nf |= VM_DONTDUMP; break;
        case MADV_DODUMP: nf &= ~VM_DONTDUMP; break;
        case MADV_MERGEABLE: case MADV_UNMERGEABLE: return 0;
        case MADV_HUGEPAGE: nf = (nf & ~VM_NOHUGEPAGE) | VM_HUGEPAGE; break;
        case MADV_NOHUGEPAGE: nf = (nf & ~VM_HUGEPAGE) | VM_NOHUGEPAGE; break;
        case MADV_DONTNEED:
        case MADV_FREE:
            // Locked pages must stay resident, so they cannot be dropped by advice. Both cases
            // discard the pages at once; MADV_FREE takes anonymous areas alone.
            if (v->vm_flags & (VM_LOCKED | VM_PFNMAP))
                return -EINVAL;
            if (behavior == MADV_FREE && v->vm_file)
                return -EINVAL;
            zap_page_range(v, s, e);
            return 0;
        default: return 0; // WILLNEED, COLD, PAGEOUT: hints only
        }
        return change_range_flags(mm, v, s, e, nf, false);
    });
    if (write)
        up_write(&mm->mmap_lock);
    else
        up_read(&mm->mmap_lock);
    return err;
}

// Writes the shared file pages of [start, start + len) back: the page
// tables' dirty bits go to the pages, and MS_SYNC has each file's range
// written out (its fsync slot) before returning. A hole in the range is
// ENOMEM (at once for MS_SYNC, at the end otherwise); MS_INVALIDATE on a
// locked area is EBUSY.
extern "C" int do_msync(unsigned long start, unsigned long len, int flags)
{
    mm_struct *mm = cur_mm();
    if (!mm)
        return -EINVAL;
    if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
        return -EINVAL;
    if ((start & ~PAGE_MASK) || ((flags & MS_ASYNC) && (flags & MS_SYNC)))
        return -EINVAL;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    if (end < start)
        return -ENOMEM;
    if (end == start)
        return 0;
    int unmapped = 0;
    // The read lock is enough, as no area is changed here.
    down_read(&mm->mmap_lock);
    vm_area_struct *v = find_vma(mm, start);
    for (;;) {
        if (!v) {
            up_read(&mm->mmap_lock);
            return -ENOMEM;
        }
        if (start < v->vm_start) {
            // The comparison is with the whole of flags, so MS_SYNC combined with MS_INVALIDATE
            // skips a hole and reports it at the end. A hole that reaches to `end` leaves nothing
            // more to do in any mode.
            if (flags == MS_SYNC || v->vm_start >= end) {
                up_read(&mm->mmap_lock);
                return -ENOMEM;
            }
            start = v->vm_start;
            unmapped = -ENOMEM;
        }
        if ((flags & MS_INVALIDATE) && (v->vm_flags & VM_LOCKED)) {
            up_read(&mm->mmap_lock);
            return -EBUSY;
        }
        unsigned long stop = end < v->vm_end ? end : v->vm_end;
        file *f = v->vm_file;
        bool shared_file = f && (v->vm_flags & VM_SHARED);
        if (shared_file)
            msync_mark_dirty(v, start, stop);
        loff_t_k fstart = (loff_t_k)(start - v->vm_start) + ((loff_t_k)v->vm_pgoff << PAGE_SHIFT);
        // The last byte is inclusive. In an area that begins at 0x1000 with offset 0, the part
        // [0x2000, 0x4000) is file bytes 0x1000 to 0x2fff.
        loff_t_k fend = fstart + (loff_t_k)(stop - start) - 1;
        // Taken from the area before the lock may be dropped, after which `v` must not be used.
        start = v->vm_end;
        if ((flags & MS_SYNC) && shared_file) {
            // The write-out may sleep: the area may change meanwhile, so
            // the walk goes on from the address where it stopped.
            get_file(f);
            up_read(&mm->mmap_lock);
            int err = vfs_fsync_range(f, fstart, fend, 1);
            fput(f);
            if (err)
                return err;
            if (start >= end)
                return unmapped;
            down_read(&mm->mmap_lock);
            v = find_vma(mm, start);
        } else {
            if (start >= end)
                break;
            v = find_vma(mm, start);
        }
    }
    up_read(&mm->mmap_lock);
    return unmapped;
}

// ---------------------------------------------------------------------------
// mremap.

namespace {

unsigned long move_vma(mm_struct *mm, vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
                       unsigned long new_len, unsigned long new_addr)
{
    // Keeps room for the new area and for the splits that unmapping the old range can cause,
    // before anything is changed.
    if (mm->map_count >= sysctl_max_map_count - 3)
        return (unsigned long)-ENOMEM;
    if (vma->vm_ops && vma->vm_ops->may_split) {
        // Moving from the middle of an area means splitting it there later, so its owner is asked
        // now, while refusing costs nothing.
        if (vma->vm_start != old_addr && vma->vm_ops->may_split(vma, old_addr))
            return (unsigned long)-ENOMEM;
    }
    vm_area_struct *n = vm_area_dup(vma);
    if (!n)
        return (unsigned long)-ENOMEM;
    if (vma->vma_anon && anon_vma_clone(n, vma)) {
        vm_area_free(n);
        return (unsigned long)-ENOMEM;
    }
    n->vm_start = new_addr;
    n->vm_end = new_addr + new_len;
    // The moved part keeps its place in the file, or its old numbering if anonymous. Moving from
    // 0x12000 out of an area at 0x10000 with offset 16 gives offset 18.
    n->vm_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
    if (n->vm_file)
        get_file(n->vm_file);
    if (n->vm_ops && n->vm_ops->open)
        n->vm_ops->open(n);
    // The grown part of an accounted area is charged.
    if ((vma->vm_flags & VM_ACCOUNT) && new_len > old_len &&
        security_vm_enough_memory_mm(mm, (long)((new_len - old_len) >> PAGE_SHIFT))) {
        remove_vma(n);
        return (unsigned long)-ENOMEM;
    }
    vm_area_struct *prev;
    find_vma_prev(mm, new_addr, &prev);
    vma_link(mm, n, prev);
    vm_stat_account(mm, n->vm_flags, (long)(new_len >> PAGE_SHIFT));
    // Moves the pages that both lengths have in common; a grown tail starts out empty.
    int err = move_page_tables(vma, old_addr, n, new_addr, old_len < new_len ? old_len : new_len);
    if (!err && n->vm_ops && n->vm_ops->mremap)
        err = n->vm_ops->mremap(n);
    if (err) {
        vma_unlink(mm, n);
        vm_stat_account(mm, n->vm_flags, -(long)(new_len >> PAGE_SHIFT));
        zap_page_range(n, n->vm_start, n->vm_end);
        remove_vma(n);
        return (unsigned long)(long)err;
    }
    if (n->vm_flags & VM_LOCKED)
        mm->locked_vm += new_len >> PAGE_SHIFT;
    // With an old_len of 0 this call refuses the empty range and the original stays, so the new
    // area is a second mapping of the same shared object. Otherwise `vma` may be split or freed
    // here and must not be used again.
    do_munmap(mm, old_addr, old_len);
    vma_merge_prev_next(mm, n);
    return new_addr;
}

} // namespace

extern "C" unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
                                   unsigned long flags, unsigned long new_addr)
{
    mm_struct *mm = cur_mm();
    if (!mm)
        return (unsigned long)-EINVAL;
    if (flags & ~(unsigned long)(MREMAP_FIXED | MREMAP_MAYMOVE | MREMAP_DONTUNMAP))
        return (unsigned long)-EINVAL;
    if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
        return (unsigned long)-EINVAL;
    // A known flag, so it passes the first test, but it is not supported.
    if (flags & MREMAP_DONTUNMAP)
        return (unsigned long)-EINVAL;
    if (addr & ~PAGE_MASK)
        return (unsigned long)-EINVAL;
    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    if (!new_len)
        return (unsigned long)-EINVAL;
    down_write(&mm->mmap_lock);
    unsigned long ret;
    vm_area_struct *vma = find_vma(mm, addr);
    if (!vma || vma->vm_start > addr) {
        ret = (unsigned long)-EFAULT;
        goto out;
    }
    if (!old_len && !(vma->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
                    current->comm, current->pid);
        }
        ret = (unsigned long)-EINVAL;
        goto out;
    }
    // The old range has to lie within one area, as move_vma copies a single set of flags and
    // offsets.
    if (old_len > vma->vm_end - addr) {
        ret = (unsigned long)-EFAULT;
        goto out;
    }
    if (flags & MREMAP_FIXED) {
        // The two ranges must not overlap, since the target is cleared first and that would
        // destroy part of the source.
        if ((new_addr & ~PAGE_MASK) || new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len ||
            (new_addr < addr + old_len && addr < new_addr + new_len)) {
            ret = (unsigned long)-EINVAL;
            goto out;
        }
        if (new_addr < mmap_min_addr && !capable(CAP_SYS_RAWIO)) {
            ret = (unsigned long)-EPERM;
            goto out;
        }
        do_munmap(mm, new_addr, new_len);
        if (old_len > new_len) {
            // Cutting the surplus off first leaves equal lengths to move.
            do_munmap(mm, addr + new_len, old_len - new_len);
            old_len = new_len;
        }
        // The unmapping above may have split the area, leaving the old pointer on another part, so
        // it is looked up again.
        vma = find_vma(mm, addr);
        ret = move_vma(mm, vma, addr, old_len, new_len, new_addr);
        goto out;
    }
    // Shrinking happens in place and needs no MREMAP_MAYMOVE. Equal lengths change nothing and
    // return the old address.
    if (old_len >= new_len) {
        if (old_len > new_len)
            do_munmap(mm, addr + new_len, old_len - new_len);
        ret = addr;
        goto out;
    }
    if (vma->vm_flags & VM_DONTEXPAND) {
        ret = (unsigned long)-EFAULT;
        goto out;
    }
    if (!may_expand_vm(mm, vma->vm_flags, (new_len - old_len) >> PAGE_SHIFT)) {
        ret = (unsigned long)-ENOMEM;
        goto out;
    }
    // A locked area grows only within the lock limit.
    if (!mlock_future_ok(mm, vma->vm_flags, (new_len - old_len) >> PAGE_SHIFT)) {
        ret = (unsigned long)-EAGAIN;
        goto out;
    }
    // Grow in place when the area ends here and the space above is free.
    if (old_len == vma->vm_end - addr) {
        vm_area_struct *next = vma_next(mm, vma);
        unsigned long want_end = addr + new_len;
        if (want_end <= TASK_SIZE && (!next || next->vm_start >= want_end)) {
            long pages = (long)((new_len - old_len) >> PAGE_SHIFT);
            // The charge is the one step that can fail, so it comes before the totals and the end
            // are changed.
            if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, pages)) {
                ret = (unsigned long)-ENOMEM;
                goto out;
            }
            vm_stat_account(mm, vma->vm_flags, pages);
            if (vma->vm_flags & VM_LOCKED)
                mm->locked_vm += (unsigned long)pages;
            // The end is not part of the tree key, so the area can grow without being relinked. It
            // may now touch the next area, which the merge looks at; after that `vma` may no
            // longer be valid.
            vma->vm_end = want_end;
            vma_merge_prev_next(mm, vma);
            ret = addr;
            goto out;
        }
    }
    if (!(flags & MREMAP_MAYMOVE)) {
        ret = (unsigned long)-ENOMEM;
        goto out;
    }
    {
        // Neither a wish nor MAP_FIXED is passed, so this finds free space, and move_vma has
        // nothing to clear at the target.
        unsigned long a = get_unmapped_area(vma->vm_file, 0, new_len,
                                            vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT),
                                            (vma->vm_flags & VM_SHARED) ? MAP_SHARED : 0);
        if (IS_ERR_VALUE(a)) {
            ret = a;
            goto out;
        }
        ret = move_vma(mm, vma, addr, old_len, new_len, a);
    }
out:
    up_write(&mm->mmap_lock);
    return ret;
}

// ---------------------------------------------------------------------------
// Stack growth.

extern "C" int expand_stack(vm_area_struct *vma, unsigned long address)
{
    // Stretches a grows-down area so that it includes `address`. An address already covered is a
    // success, since the area may have grown meanwhile.
    if (!(vma->vm_flags & VM_GROWSDOWN))
        return -EFAULT;
    address &= PAGE_MASK;
    if (address >= vma->vm_start)
        return 0;
    if (address < mmap_min_addr)
        return -EPERM;
    mm_struct *mm = vma->vm_mm;
    vm_area_struct *prev = vma_prev(mm, vma);
    // Keep the guard gap above the area below.
    if (prev && !(prev->vm_flags & VM_GROWSDOWN) && (prev->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) {
        // An address below the end of the lower area makes the unsigned difference wrap to a huge
        // value, which would pass the first test; the second one catches it. An inaccessible area
        // below, or one that itself grows down, needs no gap.
        if (address - prev->vm_end < stack_guard_gap || address < prev->vm_end)
            return -ENOMEM;
    }
    unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
    // The stack limit is compared with the whole area in bytes, not just with the pages being
    // added.
    unsigned long size = vma->vm_end - address;
    unsigned long lim = rlimit(RLIMIT_STACK);
    if (lim != RLIM_INFINITY && size > lim)
        return -ENOMEM;
    if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, (long)grow))
        return -ENOMEM;
    // Start and offset change together under the spin lock, so whoever holds that lock sees a
    // matching pair. The start moves down into the gap below, which keeps the tree order, so no
    // relinking is needed.
    spin_lock(&mm->page_table_lock);
    vma->vm_start = address;
    // Pages already present keep their numbers: growing from 0x80000 with offset 0x80 to 0x7e000
    // adds 2 pages and makes the offset 0x7e.
    vma->vm_pgoff -= grow;
    spin_unlock(&mm->page_table_lock);
    vm_stat_account(mm, vma->vm_flags, (long)grow);
    if (vma->vm_flags & VM_LOCKED)
        mm->locked_vm += grow;
    return 0;
}

// ---------------------------------------------------------------------------
// The system calls.

namespace {
void pr_remap_once()
{
    static bool warned;
    if (!warned) {
        warned = true;
        pr_warn("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See Documentation/vm/remap_file_pages.rst.\n",
                current->comm, current->pid);
    }
}
} // namespace

extern "C" {

// Looks up the file unless the mapping is anonymous, in which case fd is ignored, then maps and
// populates under one hold of mmap_lock.
long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                     unsigned long fd, unsigned long pgoff)
{
    file *fl = nullptr;
    if (!(flags & MAP_ANONYMOUS)) {
        fl = fget((unsigned int)fd);
        if (!fl)
            return -EBADF;
    }
    flags &= ~(unsigned long)(MAP_EXECUTABLE | MAP_DENYWRITE);
    mm_struct *mm = cur_mm();
    long ret;
    if (!mm) {
        ret = -EINVAL;
    } else {
        unsigned long populate;
        down_write(&mm->mmap_lock);
        ret = (long)do_mmap(fl, addr, len, prot, flags, pgoff, &populate);
        if (!IS_ERR_VALUE((unsigned long)ret) && populate) {
            for (vm_area_struct *v = find_vma(mm, (unsigned long)ret);
                 v && v->vm_start < (unsigned long)ret + populate; v = vma_next(mm, v))
                populate_vma_range(v, v->vm_start, v->vm_end < (unsigned long)ret + populate
                                                       ? v->vm_end : (unsigned long)ret + populate);
        }
        up_write(&mm->mmap_lock);
    }
    // The reference from fget is dropped on success too: mmap_region took one for the area.
    if (fl)
        fput(fl);
    return ret;
}

long sys_mmap2(long addr, long len, long prot, long flags, long fd, long pgoff)
{
    // The offset comes in 4096-byte units, which are pages here.
    return ksys_mmap_pgoff((unsigned long)addr, (unsigned long)len, (unsigned long)prot, (unsigned long)flags,
                           (unsigned long)fd, (unsigned long)pgoff);
}

long sys_munmap(long addr, long len, long, long, long, long) { return vm_munmap((unsigned long)addr, (unsigned long)len); }

long sys_mprotect(long start, long len, long prot, long, long, long)
{
    return do_mprotect((unsigned long)start, (unsigned long)len, (unsigned long)prot);
}

long sys_mremap(long addr, long old_len, long new_len, long flags, long new_addr, long)
{
    return (long)do_mremap((unsigned long)addr, (unsigned long)old_len, (unsigned long)new_len,
                           (unsigned long)flags, (unsigned long)new_addr);
}

long sys_brk(long brk, long, long, long, long, long) { return (long)do_brk((unsigned long)brk); }

long sys_mlock(long start, long len, long, long, long, long) { return do_mlock((unsigned long)start, (unsigned long)len, 0); }
long sys_mlock2(long start, long len, long flags, long, long, long)
{
    return do_mlock((unsigned long)start, (unsigned long)len, (unsigned long)flags);
}
long sys_munlock(long start, long len, long, long, long, long) { return do_munlock((unsigned long)start, (unsigned long)len); }
long sys_mlockall(long flags, long, long, long, long, long) { return do_mlockall((int)flags); }
long sys_munlockall(long, long, long, long, long, long) { return do_munlockall(); }

long sys_madvise(long start, long len, long behavior, long, long, long)
{
    mm_struct *mm = cur_mm();
    if (!mm)
        return -EINVAL;
    return do_madvise(mm, (unsigned long)start, (unsigned long)len, (int)behavior);
}

long sys_msync(long start, long len, long flags, long, long, long)
{
    return do_msync((unsigned long)start, (unsigned long)len, (int)flags);
}

long sys_mincore(long start, long len, long vec, long, long, long)
{
    mm_struct *mm = cur_mm();
    unsigned long s = (unsigned long)start;
    if (!mm || (s & ~PAGE_MASK))
        return -EINVAL;
    unsigned long pages = PAGE_ALIGN((unsigned long)len) >> PAGE_SHIFT;
    // Compared in pages against the room left above `s`, so that s plus the length cannot wrap.
    if (s > TASK_SIZE || pages > (TASK_SIZE - s) >> PAGE_SHIFT)
        return -ENOMEM;
    if (!access_ok((void __user *)vec, pages))
        return -EFAULT;
    // A byte per page: bit 0 set when the page is resident (for a file
    // area: in the file's page cache). Unmapped pages in the range give
    // ENOMEM.
    unsigned char buf[64];
    for (unsigned long done = 0; done < pages;) {
        // Works in batches of up to 64 pages so that the buffer fits on the stack: 100 pages are
        // done as 64 and 36. Batches before a hole have already reached the caller when ENOMEM is
        // returned.
        unsigned long n = pages - done < sizeof buf ? pages - done : sizeof buf;
        down_read(&mm->mmap_lock);
        for (unsigned long i = 0; i < n; i++) {
            unsigned long a = s + (done + i) * PAGE_SIZE;
            vm_area_struct *v = find_vma(mm, a);
            if (!v || v->vm_start > a) {
                up_read(&mm->mmap_lock);
                return -ENOMEM;
            }
            buf[i] = (unsigned char)(mincore_vma_page(v, a) ? 1 : 0);
        }
        up_read(&mm->mmap_lock);
        // Copied after the lock is released, because writing to user memory may itself fault.
        if (copy_to_user((void __user *)(vec + (long)done), buf, n))
            return -EFAULT;
        done += n;
    }
    return 0;
}

long sys_remap_file_pages(long start, long size, long prot, long pgoff, long flags, long)
{
    pr_remap_once();
    mm_struct *mm = cur_mm();
    if (!mm || prot)
        return -EINVAL;
    unsigned long s = (unsigned long)start & PAGE_MASK, sz = PAGE_ALIGN((unsigned long)size);
    if (s + sz <= s)
        return -EINVAL;
    // Emulated: the range is mapped again, from the same file at the new
    // offset, over the old pages.
    down_read(&mm->mmap_lock);
    vm_area_struct *v = find_vma(mm, s);
    // The whole range must lie in one shared file area, since a single file and protection are
    // used to map it again.
    if (!v || v->vm_start > s || s + sz > v->vm_end || !(v->vm_flags & VM_SHARED) || !v->vm_file) {
        up_read(&mm->mmap_lock);
        return -EINVAL;
    }
    // vm_mmap unmaps the old area, which drops that area's reference, and the lock is released in
    // between; the file must outlive both.
    file *fl = get_file(v->vm_file);
    // The current protection is carried over, turned back from area flags to the PROT bits that
    // vm_mmap expects.
    unsigned long p = (v->vm_flags & VM_READ ? PROT_READ : 0) | (v->vm_flags & VM_WRITE ? PROT_WRITE : 0) |
                      (v->vm_flags & VM_EXEC ? PROT_EXEC : 0);
    unsigned long f = MAP_SHARED | MAP_FIXED | ((unsigned long)flags & MAP_NONBLOCK);
    up_read(&mm->mmap_lock);
    unsigned long r = vm_mmap(fl, s, sz, p, f, (unsigned long)pgoff << PAGE_SHIFT);
    fput(fl);
    // Success is 0 here, not the address that vm_mmap returns.
    return IS_ERR_VALUE(r) ? (long)r : 0;
}

} // extern "C"
