// Descriptor tables: finding the lowest free number, growing the table,
// installing and closing; the tables of new tasks (shared or copied) and
// their end. A task without a table yet uses the first task's.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/printk.h>
#include <kavro/proc.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <uapi/kavro/fcntl.h>

extern "C" {
// Ceiling on descriptor numbers for every table, apart from each task's own limit: expand_files
// refuses to grow for a number at or above it.
unsigned int sysctl_nr_open = 1024 * 1024;
files_struct init_files;
}

namespace {

unsigned long nofile_limit = 1024;
#define CLONE_FILES 0x00000400
// Given to dup_fd as its cut-off, this means copy everything.
#define NR_OPEN_MAX 0xffffffffu
// Set with release order after init_files is filled in and read with acquire order, so a reader
// that sees true also sees the initialised table.
bool init_files_ready;

inline bool test_bit32(const u32 *map, unsigned int nr) { return (map[nr / 32] >> (nr % 32)) & 1; }
inline void set_bit32(u32 *map, unsigned int nr) { map[nr / 32] |= 1u << (nr % 32); }
inline void clear_bit32(u32 *map, unsigned int nr) { map[nr / 32] &= ~(1u << (nr % 32)); }

// The first clear bit at or after `from`, or `size`.
unsigned int find_next_zero(const u32 *map, unsigned int size, unsigned int from)
{
    for (unsigned int i = from; i < size;) {
        // Bits below the start within its word are forced to one so they cannot be chosen. With
        // from = 3 and a word of 0b11111 the lowest zero is bit 5. Later rounds start on a word
        // boundary, where this mask is zero.
        u32 w = map[i / 32] | ((1u << (i % 32)) - 1);
        if (w != 0xffffffffu) {
            unsigned int bit = (unsigned int)__builtin_ctz(~w);
            unsigned int r = (i & ~31u) + bit;
            return r < size ? r : size;
        }
        i = (i & ~31u) + 32;
    }
    return size;
}

// Searches in two levels. The full-words bitmap, one bit per 32 descriptors, skips words without a
// free bit, then the open bitmap is searched inside the first word that has one. With start = 5
// and word 0 full, the search moves on to 32. A result of max_fds means the table has no free
// number, which makes alloc_fd grow it.
unsigned int find_next_fd(fdtable *fdt, unsigned int start)
{
    unsigned int maxfd = fdt->max_fds;
    unsigned int maxbit = maxfd / 32;
    unsigned int bitbit = start / 32;
    bitbit = find_next_zero(fdt->full_fds_bits, maxbit, bitbit) * 32;
    if (bitbit >= maxfd)
        return maxfd;
    // When the word holding start still has room, bitbit is that word's first number and may lie
    // below start; start must then stay, or a number below the requested minimum could be
    // returned.
    if (bitbit > start)
        start = bitbit;
    return find_next_zero(fdt->open_fds, maxfd, start);
}

void fdt_free(fdtable *fdt)
{
    kfree(fdt->fd);
    kfree(fdt->open_fds);
    kfree(fdt);
}

// Returns an empty table, or null when an allocation fails. It takes no lock and may sleep, so
// callers drop file_lock around it. The size is capped by sysctl_nr_open and can end up too small
// for nr, which expand_files checks afterwards.
fdtable *alloc_fdtable(unsigned int nr)
{
    nr = fdtable_new_size(nr);
    // Rounds the ceiling up to a multiple of 32 because the bitmaps are handled in whole words: a
    // ceiling of 1000 gives 1024.
    if (nr > sysctl_nr_open)
        nr = ((sysctl_nr_open - 1) | 31) + 1;
    fdtable *fdt = (fdtable *)kzalloc(sizeof *fdt, GFP_KERNEL);
    if (!fdt)
        return nullptr;
    fdt->max_fds = nr;
    fdt->fd = (file **)kcalloc(nr, sizeof(file *), GFP_KERNEL);
    // One block: the open bitmap, the close-on-exec bitmap, the full-words
    // bitmap; at least 64 bytes.
    size_t words = nr / 32;
    // One bit per bitmap word, rounded up. For 256 descriptors there are 8 words and 1 full word,
    // so the block takes (16 + 1) * 4 = 68 bytes, with close_on_exec at word 8 and full_fds_bits
    // at word 16.
    size_t full_words = (words + 31) / 32;
    size_t bytes = (2 * words + full_words) * sizeof(u32);
    if (bytes < 64)
        bytes = 64;
    u32 *data = (u32 *)kzalloc(bytes, GFP_KERNEL);
    // Both allocations are tested together; kfree accepts null, so whichever one succeeded is
    // released.
    if (!fdt->fd || !data) {
        kfree(fdt->fd);
        kfree(data);
        kfree(fdt);
        return nullptr;
    }
    fdt->open_fds = data;
    fdt->close_on_exec = data + words;
    fdt->full_fds_bits = data + 2 * words;
    return fdt;
}

// Copies pointers without taking references: the files move to the new table, and the old one is
// then dropped without closing them. The new table must be at least as large; its extra slots stay
// zero from allocation. Needs file_lock held.
void copy_fdtable(fdtable *nfdt, const fdtable *ofdt)
{
    unsigned int n = ofdt->max_fds;
    memcpy(nfdt->fd, ofdt->fd, n * sizeof(file *));
    memcpy(nfdt->open_fds, ofdt->open_fds, n / 8);
    memcpy(nfdt->close_on_exec, ofdt->close_on_exec, n / 8);
    unsigned int full_words = (n / 32 + 31) / 32;
    memcpy(nfdt->full_fds_bits, ofdt->full_fds_bits, full_words * sizeof(u32));
}

// 0: no change, 1: the table grew, or a negative error. Drops and takes
// the table lock around the allocation.
int expand_files(files_struct *files, unsigned int nr)
{
    // Runs with file_lock held and returns with it held. Each pass reloads files->fdt, since the
    // table may have been replaced while the lock was free.
    for (;;) {
        fdtable *fdt = files->fdt;
        if (nr < fdt->max_fds)
            return 0;
        if (nr >= sysctl_nr_open)
            return -EMFILE;
        if (!files->resize_in_progress)
            break;
        // Another thread grows the table: wait for it.
        spin_unlock(&files->file_lock);
        while (__atomic_load_n(&files->resize_in_progress, __ATOMIC_ACQUIRE)) {
        }
        spin_lock(&files->file_lock);
    }
    // Claims the resize before unlocking, so that two threads cannot both build a new table and
    // one overwrite the other's.
    files->resize_in_progress = true;
    spin_unlock(&files->file_lock);
    fdtable *nfdt = alloc_fdtable(nr);
    spin_lock(&files->file_lock);
    int ret = 1;
    if (!nfdt) {
        ret = -ENOMEM;
    } else if (nr >= nfdt->max_fds) {
        // Happens when sysctl_nr_open fell after the check above, so the capped table does not
        // reach nr.
        fdt_free(nfdt);
        ret = -EMFILE;
    } else {
        // The copy is made after the lock is retaken, so descriptors opened or closed during the
        // allocation are carried over correctly.
        fdtable *cur = files->fdt;
        copy_fdtable(nfdt, cur);
        __atomic_store_n(&files->fdt, nfdt, __ATOMIC_RELEASE);
        // The first table is embedded in files_struct and was not allocated separately, so it must
        // not go to fdt_free.
        if (cur != &files->fdtab)
            fdt_free(cur);
    }
    // Cleared on failure too, otherwise threads spinning above would wait forever.
    __atomic_store_n(&files->resize_in_progress, false, __ATOMIC_RELEASE);
    return ret;
}

// Keeps the two bitmaps in step: a full_fds_bits bit is set exactly when its 32 open bits are all
// ones. Change open_fds through this and __clear_open_fd, or find_next_fd will skip free numbers
// or search full words.
void __set_open_fd(unsigned int fd, fdtable *fdt)
{
    set_bit32(fdt->open_fds, fd);
    if (fdt->open_fds[fd / 32] == 0xffffffffu)
        set_bit32(fdt->full_fds_bits, fd / 32);
}

void __clear_open_fd(unsigned int fd, fdtable *fdt)
{
    clear_bit32(fdt->open_fds, fd);
    // The word has at least one free bit now, so its full mark goes without a test.
    clear_bit32(fdt->full_fds_bits, fd / 32);
}

// next_fd is a lower bound for the search: no number below it is free. Freeing a smaller number
// must therefore pull it down, or alloc_fd would miss that number. Needs file_lock held.
void __put_unused_fd(files_struct *files, unsigned int fd)
{
    __clear_open_fd(fd, files->fdt);
    if (fd < files->next_fd)
        files->next_fd = fd;
}

files_struct *first_files()
{
    if (!__atomic_load_n(&init_files_ready, __ATOMIC_ACQUIRE)) {
        files_init(&init_files);
        __atomic_store_n(&init_files_ready, true, __ATOMIC_RELEASE);
    }
    return &init_files;
}

files_struct *cur()
{
    files_struct *f = current->files;
    // A task whose files pointer names init_files also goes through first_files, so that table is
    // set up before its first use.
    return f && f != &init_files ? f : first_files();
}

// One past the highest open descriptor (0 when none is open).
unsigned int last_open_fd(const fdtable *fdt)
{
    // Scans words from the top. For word 0 holding 0b1011, clz is 28 and the result is 32 - 28 =
    // 4, one past descriptor 3. Reserved numbers count too, as their open bit is already set.
    for (unsigned int w = fdt->max_fds / 32; w-- > 0;)
        if (fdt->open_fds[w])
            return w * 32 + 32 - (unsigned int)__builtin_clz(fdt->open_fds[w]);
    return 0;
}

// Empties the slot and frees the number under file_lock, handing the table's reference to the
// caller, who passes it to filp_close after unlocking. A null result covers a number past the
// table, an empty slot and a number reserved but not yet installed; the reservation stays.
file *pick_file(files_struct *files, unsigned int fd)
{
    fdtable *fdt = files->fdt;
    if (fd >= fdt->max_fds)
        return nullptr;
    file *f = fdt->fd[fd];
    if (f) {
        fdt->fd[fd] = nullptr;
        __put_unused_fd(files, fd);
    }
    return f;
}

// Restart codes become -EINTR because the number is already free: a repeated close would find
// nothing, or close a file another thread has since opened under it.
int close_result(int ret)
{
    // The descriptor is gone whatever the flush said.
    if (ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND || ret == -ERESTART_RESTARTBLOCK)
        ret = -EINTR;
    return ret;
}

} // namespace

extern "C" {

// Gives a size larger than nr: 256 times the smallest power of two that is at least nr / 256 + 1.
// So 255 gives 256, 256 gives 512 and 600 gives 1024. Doubling keeps the number of table copies
// small as descriptors are added.
unsigned int fdtable_new_size(unsigned int nr)
{
    nr /= 256;
    unsigned int p = 1;
    while (p < nr + 1)
        p <<= 1;
    nr = p * 256;
    return (nr + 31) & ~31u;
}

// Points fdt at the embedded table and its arrays, so a new files_struct needs no further
// allocation until it outgrows NR_OPEN_DEFAULT. The pointers refer into this same object, so the
// struct cannot be copied bytewise.
void files_init(files_struct *files)
{
    memset(files, 0, sizeof *files);
    files->count = 1;
    spin_lock_init(&files->file_lock);
    init_waitqueue_head(&files->resize_wait);
    files->fdtab.max_fds = NR_OPEN_DEFAULT;
    files->fdtab.fd = files->fd_array;
    files->fdtab.close_on_exec = files->close_on_exec_init;
    files->fdtab.open_fds = files->open_fds_init;
    files->fdtab.full_fds_bits = files->full_fds_bits_init;
    files->fdt = &files->fdtab;
}

// Closes everything without taking file_lock, so no other user may be left: put_files_struct calls
// it after the last reference, dup_fd on a copy nobody else has seen. The final files_init leaves
// an empty, usable table with a count of 1.
void files_release(files_struct *files)
{
    fdtable *fdt = files->fdt;
    for (unsigned int i = 0; i < fdt->max_fds; i++) {
        file *f = fdt->fd[i];
        if (f) {
            fdt->fd[i] = nullptr;
            filp_close(f, files);
        }
    }
    if (fdt != &files->fdtab)
        fdt_free(fdt);
    files_init(files);
}

files_struct *current_files() { return cur(); }

// The caller's RLIMIT_NOFILE; a task without a signal record (the host
// tests' threads) has the fixed limit.
unsigned long current_nofile_limit()
{
    task_struct *t = current;
    if (t && t->signal)
        return __atomic_load_n(&t->signal->rlim[RLIMIT_NOFILE].rlim_cur, __ATOMIC_RELAXED);
    return nofile_limit;
}

void set_nofile_limit_for_test(unsigned long limit) { nofile_limit = limit; }

// Reserves the lowest free number in [start, end) and returns it, or a negative error. The open
// bit is set but the slot stays null until fd_install; closers and lookups treat such a number as
// not open. Whoever reserves it must finish with fd_install or put_unused_fd.
int alloc_fd(files_struct *files, unsigned int start, unsigned int end, unsigned int flags)
{
    int error;
    unsigned int fd;
    spin_lock(&files->file_lock);
repeat:
    {
        fdtable *fdt = files->fdt;
        // The search starts at the larger of start and next_fd, since numbers below next_fd are
        // known to be taken.
        fd = start;
        if (fd < files->next_fd)
            fd = files->next_fd;
        if (fd < fdt->max_fds)
            fd = find_next_fd(fdt, fd);
        error = -EMFILE;
        if (fd >= end)
            goto out;
        // fd equals max_fds when the table is full, so this grows it. A result of 1 means the lock
        // was dropped on the way and another thread may have taken fd, hence the new search.
        error = expand_files(files, fd);
        if (error < 0)
            goto out;
        if (error)
            goto repeat;
        fdt = files->fdt;
        // The bound moves only if the search covered everything from it upwards. With next_fd = 3
        // and start = 10, taking 10 says nothing about 3 to 9, so next_fd stays at 3.
        if (start <= files->next_fd)
            files->next_fd = fd + 1;
        __set_open_fd(fd, fdt);
        // Written in both cases because pick_file does not clear this bit; a reused number would
        // otherwise inherit its previous owner's setting.
        if (flags & O_CLOEXEC)
            set_bit32(fdt->close_on_exec, fd);
        else
            clear_bit32(fdt->close_on_exec, fd);
        error = (int)fd;
        if (fdt->fd[fd]) {
            printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
            fdt->fd[fd] = nullptr;
        }
    }
out:
    spin_unlock(&files->file_lock);
    return error;
}

int get_unused_fd_flags(unsigned int flags)
{
    unsigned long lim = current_nofile_limit();
    return alloc_fd(cur(), 0, lim > 0x7fffffffu ? 0x7fffffffu : (unsigned int)lim, flags);
}

void put_unused_fd(unsigned int fd)
{
    files_struct *files = cur();
    spin_lock(&files->file_lock);
    __put_unused_fd(files, fd);
    spin_unlock(&files->file_lock);
}

// Fills the slot reserved by alloc_fd and takes over the caller's reference without adding one.
// From here on other threads sharing the table can find and close f, so a caller that still needs
// it must hold a second reference.
void fd_install(unsigned int fd, file *f)
{
    files_struct *files = cur();
    spin_lock(&files->file_lock);
    fdtable *fdt = files->fdt;
    if (fd < fdt->max_fds && !fdt->fd[fd])
        fdt->fd[fd] = f;
    spin_unlock(&files->file_lock);
}

// The slot is cleared under the lock and the file closed after it, so two threads closing the same
// number cannot both get the file: the second sees -EBADF.
int close_fd(unsigned int fd)
{
    files_struct *files = cur();
    spin_lock(&files->file_lock);
    file *f = pick_file(files, fd);
    spin_unlock(&files->file_lock);
    if (!f)
        return -EBADF;
    return close_result(filp_close(f, files));
}

int ksys_close_range(unsigned int fd, unsigned int max_fd, unsigned int flags)
{
    if (flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC))
        return -EINVAL;
    if (fd > max_fd)
        return -EINVAL;
    files_struct *files = cur();
    if ((flags & CLOSE_RANGE_UNSHARE) && __atomic_load_n(&files->count, __ATOMIC_ACQUIRE) > 1) {
        // A private copy first; when the range reaches past every open
        // descriptor, the copy stops at its start.
        spin_lock(&files->file_lock);
        unsigned int last = last_open_fd(files->fdt);
        spin_unlock(&files->file_lock);
        // last is one past the highest open number. With 0 to 9 open, closing from 3 to the
        // maximum gives last = 10 and a limit of 3, so just 0 to 2 are copied. With
        // CLOSE_RANGE_CLOEXEC the descriptors stay open and are merely marked, so all of them must
        // be copied.
        unsigned int limit = (max_fd >= last && !(flags & CLOSE_RANGE_CLOEXEC)) ? fd : NR_OPEN_MAX;
        int err = 0;
        files_struct *copy = dup_fd(files, limit, &err);
        if (!copy)
            return err;
        spin_lock(&task_alloc_lock);
        current->files = copy;
        spin_unlock(&task_alloc_lock);
        put_files_struct(files);
        files = copy;
    }
    spin_lock(&files->file_lock);
    fdtable *fdt = files->fdt;
    if (flags & CLOSE_RANGE_CLOEXEC) {
        // Clamps the end to the table so a max_fd of 0xffffffff cannot make i wrap. Unused numbers
        // in the range are marked too, which does no harm because alloc_fd and replace_fd_flags
        // rewrite the bit when the number is next used.
        unsigned int last = max_fd < fdt->max_fds - 1 ? max_fd : fdt->max_fds - 1;
        for (unsigned int i = fd; i <= last && i < fdt->max_fds; i++)
            set_bit32(fdt->close_on_exec, i);
        spin_unlock(&files->file_lock);
        return 0;
    }
    for (unsigned int i = fd; i <= max_fd; i++) {
        fdt = files->fdt;
        if (i >= fdt->max_fds)
            break;
        file *f = pick_file(files, i);
        if (!f)
            continue;
        // filp_close runs without the spinlock, so the table can grow meanwhile; that is why fdt
        // is reloaded on each round.
        spin_unlock(&files->file_lock);
        filp_close(f, files);
        spin_lock(&files->file_lock);
        if (i == 0xffffffffu)
            break;
    }
    spin_unlock(&files->file_lock);
    return 0;
}

// Builds a private copy holding the descriptors below max_fds, with a new reference on each file.
// Returns null and sets *errorp on failure. The source lock is held throughout the copy, so the
// result is one consistent snapshot.
files_struct *dup_fd(files_struct *oldf, unsigned int max_fds, int *errorp)
{
    files_struct *newf = (files_struct *)kmalloc(sizeof *newf, GFP_KERNEL);
    if (!newf) {
        *errorp = -ENOMEM;
        return nullptr;
    }
    files_init(newf);
    spin_lock(&oldf->file_lock);
    // The old table may gain descriptors while the lock is dropped for allocation, so the need is
    // measured again until the copy is large enough. With 100 as the bound, 100 rounds to 128 and
    // alloc_fdtable(127) yields 256 slots.
    for (;;) {
        fdtable *old_fdt = oldf->fdt;
        unsigned int open_files = last_open_fd(old_fdt);
        if (open_files > max_fds)
            open_files = max_fds;
        open_files = (open_files + 31) & ~31u;
        if (open_files <= newf->fdt->max_fds)
            break;
        // A bigger table for the copy, allocated without the lock.
        spin_unlock(&oldf->file_lock);
        fdtable *nfdt = alloc_fdtable(open_files - 1);
        if (!nfdt) {
            files_release(newf);
            kfree(newf);
            *errorp = -ENOMEM;
            return nullptr;
        }
        if (newf->fdt != &newf->fdtab)
            fdt_free(newf->fdt);
        newf->fdt = nfdt;
        spin_lock(&oldf->file_lock);
    }
    fdtable *old_fdt = oldf->fdt;
    fdtable *new_fdt = newf->fdt;
    unsigned int n = last_open_fd(old_fdt);
    if (n > max_fds)
        n = max_fds;
    for (unsigned int i = 0; i < n; i++) {
        file *f = old_fdt->fd[i];
        if (f) {
            get_file(f);
            new_fdt->fd[i] = f;
            __set_open_fd(i, new_fdt);
            if (test_bit32(old_fdt->close_on_exec, i))
                set_bit32(new_fdt->close_on_exec, i);
        }
        // A number only reserved by an open in progress stays free here.
    }
    // The copy can have gaps, so its first search starts from zero.
    newf->next_fd = 0;
    spin_unlock(&oldf->file_lock);
    return newf;
}

void put_files_struct(files_struct *files)
{
    // The thread that brings the count to zero does the teardown; acquire-release order makes the
    // other holders' earlier changes visible to it.
    if (__atomic_sub_fetch(&files->count, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    if (files == &init_files) {
        files->count = 1; // the first table is never freed
        return;
    }
    files_release(files);
    kfree(files);
}

// With CLONE_FILES parent and child share one table, so an open or close in either shows in both.
// Otherwise the child gets a copy, and tsk->files is null when that fails.
int copy_files(unsigned long clone_flags, task_struct *tsk)
{
    files_struct *oldf = cur();
    if (clone_flags & CLONE_FILES) {
        __atomic_add_fetch(&oldf->count, 1, __ATOMIC_ACQ_REL);
        tsk->files = oldf;
        return 0;
    }
    int err = 0;
    tsk->files = dup_fd(oldf, NR_OPEN_MAX, &err);
    return tsk->files ? 0 : err;
}

void exit_files(task_struct *tsk)
{
    files_struct *files = tsk->files;
    if (!files)
        return;
    // The pointer is cleared before the reference is dropped, so the task does not keep pointing
    // at a table that may be freed.
    spin_lock(&task_alloc_lock);
    tsk->files = nullptr;
    spin_unlock(&task_alloc_lock);
    put_files_struct(files);
}

int unshare_files(void)
{
    files_struct *files = cur();
    // A count of 1 proves the table private only if the task has its own pointer. A task without
    // one is borrowing init_files, whose count does not include it, and so still needs a copy.
    if (__atomic_load_n(&files->count, __ATOMIC_ACQUIRE) == 1 && current->files)
        return 0;
    int err = 0;
    files_struct *copy = dup_fd(files, NR_OPEN_MAX, &err);
    if (!copy)
        return err;
    bool had = current->files != nullptr;
    spin_lock(&task_alloc_lock);
    current->files = copy;
    spin_unlock(&task_alloc_lock);
    // A borrowed init_files carried no reference for this task, so there is none to drop.
    if (had)
        put_files_struct(files);
    return 0;
}

// Closes the marked descriptors one at a time, releasing the lock around each filp_close. The mark
// is cleared first, so numbers that were marked but not open lose it as well. A null argument
// means the current task's table.
void do_close_on_exec(files_struct *files)
{
    if (!files)
        files = cur();
    spin_lock(&files->file_lock);
    for (unsigned int i = 0;; i++) {
        fdtable *fdt = files->fdt;
        if (i >= fdt->max_fds)
            break;
        if (!test_bit32(fdt->close_on_exec, i))
            continue;
        clear_bit32(fdt->close_on_exec, i);
        file *f = pick_file(files, i);
        if (!f)
            continue;
        spin_unlock(&files->file_lock);
        filp_close(f, files);
        spin_lock(&files->file_lock);
    }
    spin_unlock(&files->file_lock);
}

void set_close_on_exec(unsigned int fd, int flag)
{
    files_struct *files = cur();
    spin_lock(&files->file_lock);
    fdtable *fdt = files->fdt;
    if (fd < fdt->max_fds) {
        if (flag)
            set_bit32(fdt->close_on_exec, fd);
        else
            clear_bit32(fdt->close_on_exec, fd);
    }
    spin_unlock(&files->file_lock);
}

// Installs f at exactly fd, closing whatever was there, and returns fd. The swap happens in one
// locked step, so no other thread can grab the number in between. f gains a reference for the
// table; the caller keeps its own.
int replace_fd_flags(unsigned int fd, file *f, unsigned int flags)
{
    files_struct *files = cur();
    if (fd >= current_nofile_limit())
        return -EBADF;
    spin_lock(&files->file_lock);
    int err = expand_files(files, fd);
    if (err < 0) {
        spin_unlock(&files->file_lock);
        // The caller named the number, so one beyond the ceiling is reported as a bad descriptor,
        // not as a full table.
        return err == -EMFILE ? -EBADF : err;
    }
    fdtable *fdt = files->fdt;
    file *old = fdt->fd[fd];
    // An open bit with a null slot means alloc_fd gave the number out but fd_install has not run.
    // Filling it now would make that later fd_install find the slot taken.
    if (!old && test_bit32(fdt->open_fds, fd)) {
        // Reserved by an open in progress on another thread.
        spin_unlock(&files->file_lock);
        return -EBUSY;
    }
    get_file(f);
    fdt->fd[fd] = f;
    __set_open_fd(fd, fdt);
    if (flags & O_CLOEXEC)
        set_bit32(fdt->close_on_exec, fd);
    else
        clear_bit32(fdt->close_on_exec, fd);
    spin_unlock(&files->file_lock);
    // The old file's table reference ends here, outside the lock. The result of the close is
    // dropped, as the new descriptor is already in place.
    if (old)
        filp_close(old, files);
    return (int)fd;
}

// Takes no reference and no lock. The caller must hold file_lock for as long as it uses the
// pointer, or take a reference first as __fget does.
file *files_lookup_fd(files_struct *files, unsigned int fd)
{
    fdtable *fdt = files->fdt;
    return fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
}

// The reference is taken under file_lock, so a concurrent close cannot free the file between
// lookup and get_file. Files with any f_mode bit in mask count as missing: fget hides path-only
// files this way, while fget_raw passes 0 and finds them all. The caller must fput the result.
static file *__fget(unsigned int fd, unsigned int mask)
{
    files_struct *files = cur();
    spin_lock(&files->file_lock);
    file *f = files_lookup_fd(files, fd);
    if (f && (f->f_mode & mask))
        f = nullptr;
    if (f)
        get_file(f);
    spin_unlock(&files->file_lock);
    return f;
}

file *fget(unsigned int fd) { return __fget(fd, FMODE_PATH); }
file *fget_raw(unsigned int fd) { return __fget(fd, 0); }

bool fd_is_cloexec(unsigned int fd)
{
    files_struct *files = cur();
    spin_lock(&files->file_lock);
    fdtable *fdt = files->fdt;
    bool r = fd < fdt->max_fds && test_bit32(fdt->close_on_exec, fd);
    spin_unlock(&files->file_lock);
    return r;
}

// Calls f for each open file from n upwards and stops at the first nonzero result, which it
// returns; 0 means the end was reached. The callback runs with file_lock held, so it must not
// sleep or call functions here that take the lock, such as fget or close_fd.
int iterate_fd(files_struct *files, unsigned int n, int (*f)(const void *, file *, unsigned int), const void *p)
{
    int res = 0;
    spin_lock(&files->file_lock);
    for (fdtable *fdt = files->fdt; n < fdt->max_fds; n++) {
        file *fl = fdt->fd[n];
        if (fl && (res = f(p, fl, n)) != 0)
            break;
    }
    spin_unlock(&files->file_lock);
    return res;
}

} // extern "C"
