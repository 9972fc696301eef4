// poll, ppoll, select, pselect6: the readiness of many descriptors. A
// first pass asks every file's poll slot with a table that queues an entry
// on each wait queue named; when nothing is ready the task sleeps until
// one of them wakes it, the timeout runs out or a signal comes, and asks
// again without queueing more.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/jiffies.h>
#include <kavro/poll.h>
#include <kavro/proc.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

namespace {

// The poll and select system calls each turn their timeout into jiffies, copy the descriptors in
// from user memory and run a scan loop over them, then copy the results and, for most of them, the
// time left back out. Both loops share one poll_wqueues on the stack, which must be set up by
// poll_initwait before the first scan and emptied by poll_freewait on the way out. Clearing _qproc
// in its table is how the loops stop further queueing while the entries already queued stay live
// across sleeps. Wakers reach the sleeping task through pollwake, which raises the shared
// triggered flag that poll_schedule_timeout checks.
struct poll_wqueues;

// One place on one wait queue. It holds its own reference on filp from __pollwait until
// free_entry, because the scan loops drop theirs right after vfs_poll while the entry stays
// queued.
struct poll_table_entry {
    file *filp;
    // Events this entry wakes for, copied from the table's _key at queueing time, so later changes
    // to _key do not affect it.
    unsigned int key;
    wait_queue_entry wait;
    wait_queue_head *wait_address;
    poll_wqueues *pwq;
};

#define ENTRIES_PER_PAGE 32

// Overflow storage once the 8 inline entries are used up. The 9th to 40th entries share one page
// and the 41st starts another.
struct poll_table_page {
    poll_table_page *next;
    unsigned int used;
    poll_table_entry entries[ENTRIES_PER_PAGE];
};

struct poll_wqueues {
    poll_table pt;
    // Newest page first; only this head page can have free slots.
    poll_table_page *table;
    task_struct *polling_task;
    int triggered;
    // Set to -ENOMEM when an entry could not be allocated; the scan loops return it when no
    // descriptor was ready.
    int error;
    unsigned int inline_used;
    poll_table_entry inline_entries[8];
};

// Runs from the waker's side. A wakeup that names its events and shares none with the entry is
// ignored by returning 0; one with a null key always passes.
int pollwake(wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
    poll_table_entry *entry = container_of(wait, poll_table_entry, wait);
    if (key && !(key_to_poll(key) & entry->key))
        return 0;
    poll_wqueues *pwq = entry->pwq;
    // The flag first: a poll about to sleep sees it and does not.
    __atomic_store_n(&pwq->triggered, 1, __ATOMIC_SEQ_CST);
    wait_queue_entry dummy = {};
    dummy.private_ = pwq->polling_task;
    return default_wake_function(&dummy, mode, sync, key);
}

poll_table_entry *poll_get_entry(poll_wqueues *p)
{
    if (p->inline_used < 8)
        return p->inline_entries + p->inline_used++;
    poll_table_page *t = p->table;
    if (!t || t->used == ENTRIES_PER_PAGE) {
        poll_table_page *n = (poll_table_page *)kmalloc(sizeof *n, GFP_KERNEL);
        if (!n) {
            p->error = -ENOMEM;
            return nullptr;
        }
        // kmalloc does not clear the page, so the count and link are set before it becomes the
        // head.
        n->used = 0;
        n->next = t;
        p->table = t = n;
    }
    return t->entries + t->used++;
}

// The table's _qproc callback. When no entry can be had it returns without queueing, and the
// failure travels through pwq->error.
void __pollwait(file *filp, wait_queue_head *wq, poll_table *pt)
{
    poll_wqueues *pwq = container_of(pt, poll_wqueues, pt);
    poll_table_entry *e = poll_get_entry(pwq);
    if (!e)
        return;
    e->filp = get_file(filp);
    e->wait_address = wq;
    e->key = pt->_key;
    e->pwq = pwq;
    e->wait = {};
    e->wait.private_ = pwq->polling_task;
    e->wait.func = pollwake;
    INIT_LIST_HEAD(&e->wait.entry);
    add_wait_queue(wq, &e->wait);
}

void poll_initwait(poll_wqueues *pwq)
{
    // Zeroing also resets the inline count, page list, error and flag, which the other helpers
    // rely on.
    memset(pwq, 0, sizeof *pwq);
    pwq->pt._qproc = __pollwait;
    pwq->pt._key = ~0u;
    pwq->polling_task = current;
}

void free_entry(poll_table_entry *e)
{
    // Off the queue first, then the reference: the queue may live only as long as the file does.
    remove_wait_queue(e->wait_address, &e->wait);
    fput(e->filp);
}

void poll_freewait(poll_wqueues *pwq)
{
    for (unsigned int k = 0; k < pwq->inline_used; k++)
        free_entry(pwq->inline_entries + k);
    poll_table_page *t = pwq->table;
    while (t) {
        for (unsigned int k = 0; k < t->used; k++)
            free_entry(t->entries + k);
        // The link is read before the page holding it is freed.
        poll_table_page *n = t->next;
        kfree(t);
        t = n;
    }
}

// Sleeps until woken or the timeout (jiffies) ends; the time left.
long poll_schedule_timeout(poll_wqueues *pwq, long timeout)
{
    // The state must change before the flag is tested. A wakeup landing between the test and
    // schedule_timeout then puts the task back to running, so the sleep ends at once instead of
    // the event being lost.
    set_current_state(TASK_INTERRUPTIBLE);
    if (!__atomic_load_n(&pwq->triggered, __ATOMIC_SEQ_CST) && !signal_pending(current))
        timeout = schedule_timeout(timeout);
    __set_current_state(TASK_RUNNING);
    // Cleared before the caller scans again: an event before this point is seen by that scan, and
    // a later one sets the flag anew and prevents the next sleep.
    __atomic_store_n(&pwq->triggered, 0, __ATOMIC_SEQ_CST);
    return timeout;
}

// A timeout as a count of jiffies: MAX_SCHEDULE_TIMEOUT for none (wait
// forever), 0 for "do not wait".
long timeout_jiffies(const timespec64 *ts)
{
    if (!ts)
        return MAX_SCHEDULE_TIMEOUT;
    if (!ts->tv_sec && !ts->tv_nsec)
        return 0;
    // Huge timeouts are capped one below MAX_SCHEDULE_TIMEOUT, so they stay distinct from waiting
    // forever; the margin leaves room for the nanoseconds and the extra tick.
    if (ts->tv_sec >= (s64)(MAX_SCHEDULE_TIMEOUT / HZ) - 1)
        return MAX_SCHEDULE_TIMEOUT - 1;
    // Rounded up, and one more tick: never shorter than asked for.
    unsigned long j = timespec64_to_jiffies(ts);
    // Half a tick, for example, becomes 1 by rounding and 2 here, since the current tick is
    // already partly over.
    return (long)j + 1;
}

bool valid_ts(const timespec64 *ts) { return ts->tv_sec >= 0 && ts->tv_nsec >= 0 && ts->tv_nsec < NSEC_PER_SEC; }

// The time left of a timeout with `left` jiffies remaining.
void remaining_ts(long left, timespec64 *ts)
{
    if (left <= 0) {
        *ts = {0, 0};
        return;
    }
    jiffies_to_timespec64((unsigned long)left, ts);
}

// ---- poll ----

struct pollfd_user {
    s32 fd;
    s16 events;
    s16 revents;
};

// Negative descriptors are skipped and yield 0, while an unopened one yields POLLNVAL, which
// counts as an answer and ends the wait.
unsigned int do_pollfd(pollfd_user *pfd, poll_table *pt)
{
    int fd = pfd->fd;
    if (fd < 0)
        return 0;
    file *f = fget((unsigned int)fd);
    if (!f)
        return POLLNVAL;
    // POLLERR and POLLHUP are reported whether asked for or not.
    unsigned int filter = ((unsigned int)(u16)pfd->events) | POLLERR | POLLHUP;
    // Set before vfs_poll, because __pollwait copies it into the entries queued during that call.
    if (pt)
        pt->_key = filter;
    unsigned int mask = vfs_poll(f, pt) & filter;
    fput(f);
    return mask;
}

// Returns the number of entries with a nonzero mask, 0 on timeout, or a negative error. When the
// sleep uses up the timeout, *timeout becomes 0 and one last scan runs before the loop ends.
long do_poll(pollfd_user *fds, unsigned int nfds, poll_wqueues *wait, long *timeout)
{
    poll_table *pt = &wait->pt;
    long count = 0;
    if (!*timeout)
        pt->_qproc = nullptr;
    for (;;) {
        for (unsigned int k = 0; k < nfds; k++) {
            unsigned int mask = do_pollfd(fds + k, pt);
            fds[k].revents = (s16)mask;
            if (mask) {
                count++;
                pt->_qproc = nullptr; // one answer is enough: queue no more
            }
        }
        pt->_qproc = nullptr;
        if (!count) {
            // Only reached with nothing ready; a pending signal takes precedence over a failed
            // allocation.
            count = wait->error;
            if (signal_pending(current))
                count = -ERESTARTNOHAND;
        }
        if (count || !*timeout)
            break;
        *timeout = poll_schedule_timeout(wait, *timeout);
    }
    return count;
}

long do_sys_poll(pollfd_user __user *ufds, unsigned int nfds, long *timeout)
{
    if (nfds > current_nofile_limit())
        return -EINVAL;
    pollfd_user fast[32];
    pollfd_user *fds = fast;
    // Up to 32 entries stay on the stack; 33 need a heap copy of 33 * 8 = 264 bytes.
    if (nfds > 32) {
        fds = (pollfd_user *)kmalloc(nfds * sizeof *fds, GFP_KERNEL);
        if (!fds)
            return -ENOMEM;
    }
    long err = -EFAULT;
    if (!copy_from_user(fds, ufds, nfds * sizeof *fds)) {
        poll_wqueues table;
        poll_initwait(&table);
        err = do_poll(fds, nfds, &table, timeout);
        poll_freewait(&table);
        // Only the results go back.
        for (unsigned int k = 0; k < nfds && err >= 0; k++)
            if (copy_to_user(&ufds[k].revents, &fds[k].revents, sizeof fds[k].revents))
                err = -EFAULT;
    }
    if (fds != fast)
        kfree(fds);
    return err;
}

// ---- select ----

#define POLLIN_SET (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR)
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR)
// A hangup counts as readable but not writable, an error as both, and neither as exceptional.
#define POLLEX_SET (POLLPRI)

// The sets as arrays of 32-bit words (the user's fd_set words).
struct fd_sets {
    u32 *in, *out, *ex, *res_in, *res_out, *res_ex;
};

// Descriptor 37 is bit 5 of word 1.
inline bool bit(const u32 *set, unsigned int n) { return (set[n / 32] >> (n % 32)) & 1; }
inline void set_bit(u32 *set, unsigned int n) { set[n / 32] |= 1u << (n % 32); }

// The highest descriptor asked for, plus one; EBADF for a closed one.
int max_select_fd(unsigned int n, const fd_sets *fds)
{
    files_struct *files = current_files();
    int max = -1;
    spin_lock(&files->file_lock);
    fdtable *fdt = files->fdt;
    for (unsigned int i = 0; i < n; i++) {
        if (!bit(fds->in, i) && !bit(fds->out, i) && !bit(fds->ex, i))
            continue;
        if (i >= fdt->max_fds || !fdt->fd[i]) {
            spin_unlock(&files->file_lock);
            return -EBADF;
        }
        max = (int)i;
    }
    spin_unlock(&files->file_lock);
    return max + 1;
}

long do_select(unsigned int n, fd_sets *fds, long *timeout)
{
    poll_wqueues table;
    poll_initwait(&table);
    int max = max_select_fd(n, fds);
    if (max < 0) {
        poll_freewait(&table);
        return max;
    }
    n = (unsigned int)max;
    poll_table *wait = &table.pt;
    if (!*timeout)
        wait->_qproc = nullptr;
    // Counts result bits, not descriptors: one that is both readable and writable adds 2.
    long retval = 0;
    for (;;) {
        for (unsigned int i = 0; i < n; i++) {
            bool want_in = bit(fds->in, i), want_out = bit(fds->out, i), want_ex = bit(fds->ex, i);
            if (!want_in && !want_out && !want_ex)
                continue;
            file *f = fget(i);
            // A descriptor closed since max_select_fd checked it is passed over.
            if (!f)
                continue;
            wait->_key = (want_in ? POLLIN_SET : 0) | (want_out ? POLLOUT_SET : 0) | (want_ex ? POLLEX_SET : 0);
            unsigned int mask = vfs_poll(f, wait);
            fput(f);
            if (want_in && (mask & POLLIN_SET)) {
                set_bit(fds->res_in, i);
                retval++;
                wait->_qproc = nullptr;
            }
            if (want_out && (mask & POLLOUT_SET)) {
                set_bit(fds->res_out, i);
                retval++;
                wait->_qproc = nullptr;
            }
            if (want_ex && (mask & POLLEX_SET)) {
                set_bit(fds->res_ex, i);
                retval++;
                wait->_qproc = nullptr;
            }
        }
        wait->_qproc = nullptr;
        if (retval || !*timeout)
            break;
        if (table.error) {
            retval = table.error;
            break;
        }
        if (signal_pending(current)) {
            retval = -ERESTARTNOHAND;
            break;
        }
        *timeout = poll_schedule_timeout(&table, *timeout);
    }
    poll_freewait(&table);
    return retval;
}

long core_sys_select(int n, u32 __user *inp, u32 __user *outp, u32 __user *exp, long *timeout)
{
    if (n < 0)
        return -EINVAL;
    files_struct *files = current_files();
    spin_lock(&files->file_lock);
    unsigned int max_fds = files->fdt->max_fds;
    spin_unlock(&files->file_lock);
    // Clamped to the table size, which bounds the allocation and the words copied each way.
    if ((unsigned int)n > max_fds)
        n = (int)max_fds;
    size_t words = ((size_t)n + 31) / 32;
    size_t bytes = words * 4;
    // For n = 70 each set takes 3 words, 12 bytes, so this is 6 * 12 + 4 = 76 bytes. Zeroing makes
    // an absent input set empty and lets results start clear.
    u32 *bits = (u32 *)kzalloc(6 * bytes + 4, GFP_KERNEL);
    if (!bits)
        return -ENOMEM;
    fd_sets fds = {bits, bits + words, bits + 2 * words, bits + 3 * words, bits + 4 * words, bits + 5 * words};
    long ret = -EFAULT;
    if ((!inp || !copy_from_user(fds.in, inp, bytes)) && (!outp || !copy_from_user(fds.out, outp, bytes)) &&
        (!exp || !copy_from_user(fds.ex, exp, bytes))) {
        ret = do_select((unsigned int)n, &fds, timeout);
        if (ret >= 0 && ((inp && copy_to_user(inp, fds.res_in, bytes)) ||
                         (outp && copy_to_user(outp, fds.res_out, bytes)) ||
                         (exp && copy_to_user(exp, fds.res_ex, bytes))))
            ret = -EFAULT;
    }
    kfree(bits);
    return ret;
}

struct old_timespec32 {
    s32 tv_sec;
    s32 tv_nsec;
};
struct timespec64_user {
    s64 tv_sec;
    s64 tv_nsec;
};
struct old_timeval32 {
    s32 tv_sec;
    s32 tv_usec;
};

int get_ts(const void __user *u, bool time64, timespec64 *ts)
{
    if (time64) {
        timespec64_user t;
        if (copy_from_user(&t, u, sizeof t))
            return -EFAULT;
        // 32-bit callers leave the upper word of the nanoseconds undefined.
        *ts = {t.tv_sec, (long)(s32)t.tv_nsec};
    } else {
        old_timespec32 t;
        if (copy_from_user(&t, u, sizeof t))
            return -EFAULT;
        *ts = {t.tv_sec, t.tv_nsec};
    }
    // Checked after narrowing, so only the low word of the nanoseconds decides.
    return valid_ts(ts) ? 0 : -EINVAL;
}

int put_ts(void __user *u, bool time64, const timespec64 *ts)
{
    if (time64) {
        timespec64_user t = {ts->tv_sec, ts->tv_nsec};
        return copy_to_user(u, &t, sizeof t) ? -EFAULT : 0;
    }
    old_timespec32 t = {(s32)ts->tv_sec, (s32)ts->tv_nsec};
    return copy_to_user(u, &t, sizeof t) ? -EFAULT : 0;
}

long do_ppoll(long ufds, long nfds, long tsp, long sigmask, long sigsetsize, bool time64)
{
    timespec64 ts;
    long timeout = MAX_SCHEDULE_TIMEOUT;
    if (tsp) {
        int err = get_ts((const void *)tsp, time64, &ts);
        if (err)
            return err;
        timeout = timeout_jiffies(&ts);
    }
    int err = set_user_sigmask((const void *)sigmask, (unsigned long)sigsetsize);
    if (err)
        return err;
    long ret = do_sys_poll((pollfd_user *)ufds, (unsigned int)nfds, &timeout);
    // On -ERESTARTNOHAND the temporary mask stays in place so the signal can be handled under it.
    restore_saved_sigmask_unless(ret == -ERESTARTNOHAND);
    if (tsp && ret != -EFAULT && ret != -EINVAL) {
        timespec64 left;
        remaining_ts(timeout, &left);
        put_ts((void *)tsp, time64, &left);
    }
    return ret;
}

long do_pselect6(long n, long inp, long outp, long exp, long tsp, long sig, bool time64)
{
    timespec64 ts;
    long timeout = MAX_SCHEDULE_TIMEOUT;
    if (tsp) {
        int err = get_ts((const void *)tsp, time64, &ts);
        if (err)
            return err;
        timeout = timeout_jiffies(&ts);
    }
    if (sig) {
        // {mask pointer, mask size}, two words.
        unsigned long pair[2];
        if (copy_from_user(pair, (const void *)sig, sizeof pair))
            return -EFAULT;
        int err = set_user_sigmask((const void *)pair[0], pair[1]);
        if (err)
            return err;
    }
    long ret = core_sys_select((int)n, (u32 *)inp, (u32 *)outp, (u32 *)exp, &timeout);
    restore_saved_sigmask_unless(ret == -ERESTARTNOHAND);
    if (tsp && ret != -EFAULT && ret != -EINVAL && ret != -EBADF) {
        timespec64 left;
        remaining_ts(timeout, &left);
        put_ts((void *)tsp, time64, &left);
    }
    return ret;
}

} // namespace

extern "C" {

long sys_poll(long ufds, long nfds, long timeout_msecs)
{
    long timeout = MAX_SCHEDULE_TIMEOUT;
    // Any negative value waits forever; 1500 becomes 1 second and 500 milliseconds.
    if ((int)timeout_msecs >= 0) {
        timespec64 ts = {(int)timeout_msecs / 1000, (long)((int)timeout_msecs % 1000) * NSEC_PER_MSEC};
        timeout = timeout_jiffies(&ts);
    }
    long ret = do_sys_poll((pollfd_user *)ufds, (unsigned int)nfds, &timeout);
    // Without a restart record the interrupted poll ends with EINTR.
    return ret == -ERESTARTNOHAND ? -EINTR : ret;
}

long sys_ppoll(long ufds, long nfds, long tsp, long sigmask, long sigsetsize)
{
    return do_ppoll(ufds, nfds, tsp, sigmask, sigsetsize, false);
}

long sys_ppoll_time64(long ufds, long nfds, long tsp, long sigmask, long sigsetsize)
{
    return do_ppoll(ufds, nfds, tsp, sigmask, sigsetsize, true);
}

long sys__newselect(long n, long inp, long outp, long exp, long tvp)
{
    long timeout = MAX_SCHEDULE_TIMEOUT;
    if (tvp) {
        old_timeval32 tv;
        if (copy_from_user(&tv, (const void *)tvp, sizeof tv))
            return -EFAULT;
        // Only negatives are refused: 2500000 microseconds becomes 2 seconds and 500000000
        // nanoseconds.
        if (tv.tv_sec < 0 || tv.tv_usec < 0)
            return -EINVAL;
        // Microseconds beyond a second carry over, as programs expect.
        timespec64 ts = {(s64)tv.tv_sec + tv.tv_usec / 1000000, (long)(tv.tv_usec % 1000000) * 1000};
        timeout = timeout_jiffies(&ts);
    }
    long ret = core_sys_select((int)n, (u32 *)inp, (u32 *)outp, (u32 *)exp, &timeout);
    if (tvp && ret != -EFAULT && ret != -EINVAL && ret != -EBADF) {
        timespec64 left;
        remaining_ts(timeout, &left);
        old_timeval32 tv = {(s32)left.tv_sec, (s32)(left.tv_nsec / 1000)};
        copy_to_user((void *)tvp, &tv, sizeof tv);
    }
    return ret;
}

long sys_pselect6(long n, long inp, long outp, long exp, long tsp, long sig)
{
    return do_pselect6(n, inp, outp, exp, tsp, sig, false);
}

long sys_pselect6_time64(long n, long inp, long outp, long exp, long tsp, long sig)
{
    return do_pselect6(n, inp, outp, exp, tsp, sig, true);
}

} // extern "C"
