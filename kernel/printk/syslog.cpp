// The syslog call: reading, clearing and sizing the kernel log in the plain
// line format ("<N>[seconds.micros] text"), and the console level. The
// destructive reader position is shared by the call and /proc/kmsg; a
// read that does not take a whole line keeps its place inside it.
#define pr_fmt(fmt) "printk: " fmt
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/printk_ring.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/syslog.h>
#include <kavro/uaccess.h>

extern "C" int dmesg_restrict;

namespace {

DEFINE_MUTEX(syslog_lock);
u64 syslog_seq;          // the next record for READ and /proc/kmsg
size_t syslog_partial;   // bytes of that record's lines already read
bool syslog_time;        // the time prefix as it was when the record was begun
u64 clear_seq;           // the first record READ_ALL returns
int saved_console_loglevel = -1;
bool warned_sys_admin;

// A record's lines, each with the plain prefix; a text with newlines
// gives one line per part. Returns the length, cut at `size`.
size_t print_text(const log_record_info *info, const char *text, bool time, char *buf, size_t size)
{
    char prefix[48];
    size_t plen = syslog_format_prefix(info, true, time, prefix, sizeof prefix);
    size_t n = 0;
    auto put = [&](const char *s, size_t len) {
        for (size_t i = 0; i < len && n < size; i++)
            buf[n++] = s[i];
    };
    size_t start = 0, len = info->text_len;
    for (;;) {
        size_t end = start;
        while (end < len && text[end] != '\n')
            end++;
        put(prefix, plen);
        put(text + start, end - start);
        put("\n", 1);
        if (end >= len)
            break;
        start = end + 1;
    }
    return n;
}

// One record in plain form, into `line` (LOG_LINE_MAX-sized text, lines
// below the worst-case length). Returns false when no record is left at
// or after `*seq`; *seq becomes the record read.
struct plain_reader {
    char *text;
    char *line;
    static constexpr size_t text_size = LOG_LINE_MAX + 32;
    static constexpr size_t line_size = 2 * LOG_LINE_MAX + 1024;
    bool ok() const { return text && line; }
    plain_reader()
        : text((char *)kmalloc(text_size, GFP_KERNEL)), line((char *)kmalloc(line_size, GFP_KERNEL))
    {
    }
    ~plain_reader()
    {
        kfree(text);
        kfree(line);
    }
    bool read(u64 *seq, bool time, size_t *len)
    {
        log_record_info info;
        u64 found;
        if (!printk_read_record(*seq, &found, &info, text, text_size))
            return false;
        *seq = found;
        *len = print_text(&info, text, time, line, line_size);
        return true;
    }
};

// Waits (interruptibly, looking once a tick: the store has no wait queue)
// until a record is unread.
int wait_for_unread()
{
    for (;;) {
        mutex_lock(&syslog_lock);
        bool ready = syslog_seq < printk_next_seq();
        mutex_unlock(&syslog_lock);
        if (ready)
            return 0;
        schedule_timeout_interruptible(1);
        if (signal_pending(current))
            return -ERESTARTSYS;
    }
}

// The destructive read: whole lines while they fit, then the beginning of
// a line when nothing was copied yet.
int syslog_print(char __user *buf, int size)
{
    plain_reader r;
    if (!r.ok())
        return -ENOMEM;
    int copied = 0;
    mutex_lock(&syslog_lock);
    while (size > 0) {
        u64 seq = syslog_seq;
        if (!syslog_partial)
            syslog_time = printk_time;
        size_t n;
        if (!r.read(&seq, syslog_time, &n))
            break;
        if (seq != syslog_seq) { // overwritten meanwhile: the oldest left
            syslog_seq = seq;
            syslog_partial = 0;
            syslog_time = printk_time;
            r.read(&seq, syslog_time, &n);
        }
        size_t skip = syslog_partial;
        if (n - skip <= (size_t)size) {
            syslog_seq = seq + 1;
            n -= skip;
            syslog_partial = 0;
        } else if (!copied) {
            n = (size_t)size;
            syslog_partial += n;
        } else {
            break;
        }
        if (copy_to_user(buf, r.line + skip, n)) {
            if (!copied)
                copied = -EFAULT;
            break;
        }
        copied += (int)n;
        size -= (int)n;
        buf += n;
    }
    mutex_unlock(&syslog_lock);
    return copied;
}

// READ_ALL and READ_CLEAR: the newest records from the clear point on
// that fit, oldest first.
int syslog_print_all(char __user *buf, int size, bool clear)
{
    plain_reader r;
    if (!r.ok())
        return -ENOMEM;
    bool time = printk_time;
    mutex_lock(&syslog_lock);
    u64 first = clear_seq > printk_first_seq() ? clear_seq : printk_first_seq();
    u64 next = printk_next_seq();
    // The total length from `first`, then the oldest dropped until the
    // rest fits.
    size_t total = 0, n;
    for (u64 seq = first; seq < next && r.read(&seq, time, &n); seq++)
        total += n;
    u64 seq = first;
    while (total > (size_t)size && seq < next && r.read(&seq, time, &n)) {
        total -= n;
        seq++;
    }
    int len = 0;
    for (; seq < next && r.read(&seq, time, &n); seq++) {
        if ((size_t)len + n > (size_t)size)
            break;
        if (copy_to_user(buf + len, r.line, n)) {
            len = len ? len : -EFAULT;
            break;
        }
        len += (int)n;
    }
    if (clear)
        clear_seq = next;
    mutex_unlock(&syslog_lock);
    return len;
}

// Unread bytes: the whole lines left from the reader's position, or, for
// the proc file's poll, the number of unread records.
int syslog_unread(int source)
{
    mutex_lock(&syslog_lock);
    if (syslog_seq < printk_first_seq()) {
        syslog_seq = printk_first_seq();
        syslog_partial = 0;
    }
    long total = 0;
    if (source == SYSLOG_FROM_PROC) {
        total = (long)(printk_next_seq() - syslog_seq);
    } else {
        plain_reader r;
        if (!r.ok()) {
            mutex_unlock(&syslog_lock);
            return -ENOMEM;
        }
        size_t n;
        bool time = syslog_partial ? syslog_time : printk_time;
        for (u64 seq = syslog_seq; seq < printk_next_seq() && r.read(&seq, time, &n); seq++) {
            total += (long)n;
            time = printk_time;
        }
        total -= (long)syslog_partial;
    }
    mutex_unlock(&syslog_lock);
    return (int)total;
}

bool action_restricted(int type)
{
    if (dmesg_restrict)
        return true;
    // Without the restriction anyone may read the whole log and its size.
    return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

} // namespace

extern "C" {

// The proc file is checked when it is opened; its reads are not checked
// again.
int check_syslog_permissions(int type, int source)
{
    if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
        return 0;
    if (!action_restricted(type) || capable(CAP_SYSLOG))
        return 0;
    if (capable(CAP_SYS_ADMIN)) {
        if (!warned_sys_admin) {
            warned_sys_admin = true;
            pr_warn("%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n",
                    current->comm, current->pid);
        }
        return 0;
    }
    return -EPERM;
}

int do_syslog(int type, char __user *buf, int len, int source)
{
    int err = check_syslog_permissions(type, source);
    if (err)
        return err;
    switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
        return 0;
    case SYSLOG_ACTION_READ:
    case SYSLOG_ACTION_READ_CLEAR:
    case SYSLOG_ACTION_READ_ALL:
        // The reads: a buffer, a length that is not negative (0 reads
        // nothing), and user memory behind it.
        if (!buf || len < 0)
            return -EINVAL;
        if (!len)
            return 0;
        if (!access_ok(buf, (unsigned long)len))
            return -EFAULT;
        if (type != SYSLOG_ACTION_READ)
            return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
        err = wait_for_unread();
        return err ? err : syslog_print(buf, len);
    case SYSLOG_ACTION_CLEAR:
        mutex_lock(&syslog_lock);
        clear_seq = printk_next_seq();
        mutex_unlock(&syslog_lock);
        return 0;
    case SYSLOG_ACTION_CONSOLE_OFF:
        if (saved_console_loglevel == -1)
            saved_console_loglevel = console_loglevel;
        console_loglevel = minimum_console_loglevel;
        return 0;
    case SYSLOG_ACTION_CONSOLE_ON:
        if (saved_console_loglevel != -1) {
            console_loglevel = saved_console_loglevel;
            saved_console_loglevel = -1;
        }
        return 0;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
        if (len < 1 || len > 8)
            return -EINVAL;
        if (len < minimum_console_loglevel)
            len = minimum_console_loglevel;
        console_loglevel = len;
        saved_console_loglevel = -1; // an explicit level ends a CONSOLE_OFF
        return 0;
    case SYSLOG_ACTION_SIZE_UNREAD:
        return syslog_unread(source);
    case SYSLOG_ACTION_SIZE_BUFFER:
        return (int)printk_log_buf_len();
    default:
        return -EINVAL;
    }
}

long sys_syslog(long type, long buf, long len, long, long, long)
{
    return do_syslog((int)type, (char __user *)buf, (int)len, SYSLOG_FROM_READER);
}

void syslog_reset_for_test()
{
    syslog_seq = 0;
    syslog_partial = 0;
    clear_seq = 0;
    saved_console_loglevel = -1;
    warned_sys_admin = false;
}

} // extern "C"
