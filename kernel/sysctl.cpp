// The sysctl machinery: registered tables, lookup by path, the text
// handlers and the boot parameters.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>

extern "C" {
// Keeps a fixed array of registered tables, resolves a path such as kernel/panic to one entry, and
// lets that entry's handler convert between its variable and text. A read or write runs
// sysctl_lookup, then the mode check, then the handler, which updates the length and the position
// it is given. The numeric handlers differ only in what they pass to do_vec; strings have their
// own handler. Boot parameters go through sysctl_write as well, so they meet the same modes and
// bounds. The lock covers claiming and releasing a slot.
const int sysctl_vals[] = {-1, 0, 1, 2, 4, 100, 200, 1000, 3000, 0x7fffffff};
// With 1, a numeric write away from position 0 is ignored and a string write lands at its
// position. With any other value, each write replaces the value from its start.
int sysctl_writes_strict = 1;
}

// One slot of the array below. The other fields count only while `used` is set, and the slot's
// address is the handle that unregister_sysctl_table takes back.
struct ctl_table_header {
    char path[64];
    ctl_table *table;
    const void *owner; // null: seen by everyone
    bool used;
};

namespace {

// Room for the base tables and the per-device ones of a few name spaces.
constexpr int MAX_HEADERS = 256;
bool (*owner_visible)(const void *owner);

// Whether the caller sees the table (one owned by another network name
// space is not there for it).
bool visible(const ctl_table_header &h)
{
    bool (*check)(const void *) = __atomic_load_n(&owner_visible, __ATOMIC_ACQUIRE);
    // A table without an owner passes at once. Until a check is installed, owned tables are
    // visible to everyone as well.
    return !h.owner || !check || check(h.owner);
}
ctl_table_header headers[MAX_HEADERS];
spinlock_t headers_lock = __SPIN_LOCK_UNLOCKED(headers_lock);

// The largest text a numeric vector produces here (the longest table has
// a few entries).
constexpr size_t TEXT_MAX = 512;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Copies the part of `text` from *ppos into the reader's buffer.
int emit(const char *text, size_t n, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    // Must come before the cast: a negative position would turn into a huge size_t.
    if (*ppos < 0)
        return -EINVAL;
    size_t pos = (size_t)*ppos;
    // A length of zero tells the reader that the text has ended.
    if (pos >= n) {
        *lenp = 0;
        return 0;
    }
    // A text of 4 bytes read through a 3-byte buffer gives 3 bytes, then 1, then 0, because the
    // position moves by what was copied.
    size_t len = n - pos < *lenp ? n - pos : *lenp;
    memcpy(buffer, text + pos, len);
    *lenp = len;
    *ppos += (loff_t_k)len;
    return 0;
}

// One number of a written vector: optional sign, decimal digits, then
// white space or the end. -EINVAL for anything else or an overflow.
int parse_number(const char *&p, const char *end, bool *neg, unsigned long long *val)
{
    while (p < end && is_space(*p))
        p++;
    // Not an error to the user: it tells do_vec that only white space was left, so the vector ends
    // here.
    if (p == end)
        return -ENODATA;
    *neg = false;
    if (*p == '-') {
        *neg = true;
        p++;
    }
    if (p == end || *p < '0' || *p > '9')
        return -EINVAL;
    unsigned long long v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        unsigned long long next = v * 10 + (unsigned)(*p - '0');
        // Dividing back finds a wrapped product or sum. 18446744073709551619 wraps to 3, and 3 /
        // 10 is 0, not the previous v.
        if (next / 10 != v)
            return -EINVAL;
        v = next;
        p++;
    }
    // "12 34" stops at the space and leaves it for the next call; "12abc" is refused as a whole.
    if (p < end && !is_space(*p) && *p != '\0')
        return -EINVAL;
    *val = v;
    return 0;
}

enum class kind { s32, u32, ulong };

// The common vector handler over int, unsigned int or unsigned long
// values; bounds from extra1/extra2 when `bounded`. A written vector is
// checked whole before any element changes.
int do_vec(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos, kind k, bool bounded)
{
    size_t esize = k == kind::s32 ? sizeof(int) : k == kind::u32 ? sizeof(unsigned int) : sizeof(unsigned long);
    // maxlen is in bytes, so a row of 12 bytes with 4-byte ints holds three values.
    size_t count = (size_t)t->maxlen / esize;
    if (!t->data || !count) {
        *lenp = 0;
        return 0;
    }
    if (!write) {
        char text[TEXT_MAX];
        size_t n = 0;
        for (size_t i = 0; i < count && n < sizeof text; i++) {
            const char *sep = i ? "\t" : "";
            if (k == kind::s32)
                n += KAVRO_PRINTFN(scnprintf)(text + n, sizeof text - n, "%s%d", sep, ((const int *)t->data)[i]);
            else if (k == kind::u32)
                n += KAVRO_PRINTFN(scnprintf)(text + n, sizeof text - n, "%s%u", sep,
                                              ((const unsigned int *)t->data)[i]);
            else
                n += KAVRO_PRINTFN(scnprintf)(text + n, sizeof text - n, "%s%lu", sep,
                                              ((const unsigned long *)t->data)[i]);
        }
        n += KAVRO_PRINTFN(scnprintf)(text + n, sizeof text - n, "\n");
        return emit(text, n, buffer, lenp, ppos);
    }
    // *lenp stays as it is, so sysctl_write reports the ignored text as fully written.
    if (*ppos && sysctl_writes_strict == 1) {
        // Not at the start of the file: ignored.
        return 0;
    }
    long long vals[64];
    // vals has 64 places, so elements of a longer vector beyond those cannot be written.
    if (count > 64)
        count = 64;
    const char *p = buffer, *end = buffer + *lenp;
    // Text after a terminating zero is not part of the value.
    for (const char *q = p; q < end; q++)
        if (!*q) {
            end = q;
            break;
        }
    size_t got = 0;
    // Fewer numbers than elements leave the rest unchanged; numbers after the last element are not
    // even parsed.
    while (got < count) {
        bool neg;
        unsigned long long v;
        int err = parse_number(p, end, &neg, &v);
        if (err == -ENODATA)
            break;
        if (err)
            return err;
        if (k == kind::s32) {
            // The negative side reaches one further, so -2147483648 is accepted and 2147483648 is
            // not. The sign is applied in long long, where both fit.
            if (neg ? v > 0x80000000ull : v > 0x7fffffffull)
                return -EINVAL;
            long long sv = neg ? -(long long)v : (long long)v;
            if (bounded && ((t->extra1 && sv < *(const int *)t->extra1) || (t->extra2 && sv > *(const int *)t->extra2)))
                return -EINVAL;
            vals[got++] = sv;
        } else {
            unsigned long long maxv = k == kind::u32 ? 0xffffffffull : (unsigned long long)(unsigned long)-1;
            // Any minus sign is refused for unsigned kinds, even in "-0".
            if (neg || v > maxv)
                return -EINVAL;
            if (bounded) {
                // A missing bound falls back to the limits of the type. The bound pointers are
                // read with the row's own type, so extra1 and extra2 must point at objects of that
                // type's width.
                unsigned long long lo = 0, hi = maxv;
                if (k == kind::u32) {
                    if (t->extra1) lo = *(const unsigned int *)t->extra1;
                    if (t->extra2) hi = *(const unsigned int *)t->extra2;
                } else {
                    if (t->extra1) lo = *(const unsigned long *)t->extra1;
                    if (t->extra2) hi = *(const unsigned long *)t->extra2;
                }
                if (v < lo || v > hi)
                    return -EINVAL;
            }
            vals[got++] = (long long)v;
        }
    }
    // An empty or blank write is an error, not a zero.
    if (!got)
        return -EINVAL;
    // Reached only when each parsed number has passed, so one bad number leaves the whole vector
    // as it was. Each element is stored atomically on its own, not the vector as a unit.
    for (size_t i = 0; i < got; i++) {
        if (k == kind::s32)
            __atomic_store_n(&((int *)t->data)[i], (int)vals[i], __ATOMIC_RELAXED);
        else if (k == kind::u32)
            __atomic_store_n(&((unsigned int *)t->data)[i], (unsigned int)vals[i], __ATOMIC_RELAXED);
        else
            __atomic_store_n(&((unsigned long *)t->data)[i], (unsigned long)vals[i], __ATOMIC_RELAXED);
    }
    if (t->poll)
        __atomic_add_fetch(&t->poll->event, 1, __ATOMIC_RELAXED);
    *ppos += (loff_t_k)*lenp;
    return 0;
}

// "kernel/pid_max" -> directory "kernel", name "pid_max".
bool split_path(const char *path, char *dir, size_t dirlen, const char **name)
{
    // Splits at the last slash: "net/core/somaxconn" gives "net/core" and "somaxconn". A path
    // without a slash belongs to the root directory, whose name is empty. *name points into the
    // caller's path and lives as long as it does.
    const char *slash = strrchr(path, '/');
    if (!slash) {
        dir[0] = 0;
        *name = path;
        return true;
    }
    size_t n = (size_t)(slash - path);
    if (n >= dirlen)
        return false;
    memcpy(dir, path, n);
    dir[n] = 0;
    *name = slash + 1;
    return true;
}

// Root is judged by the owner bits and everyone else by the lowest three; the group bits play no
// part. With 0644, root gets 6 (read and write) and others get 4 (read). Root is bound by the mode
// too: a 0444 entry refuses its write.
bool may_access(const ctl_table *t, int mask)
{
    unsigned int mode = t->mode;
    mode = current_cred()->euid == GLOBAL_ROOT_UID ? mode >> 6 : mode;
    return (mode & (unsigned)mask) == (unsigned)mask;
}

} // namespace

extern "C" {

int proc_dostring(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    char *data = (char *)t->data;
    size_t maxlen = (size_t)t->maxlen;
    if (!data || !maxlen) {
        *lenp = 0;
        return 0;
    }
    size_t cur = strnlen(data, maxlen);
    if (!write) {
        char text[TEXT_MAX + 2];
        // The two spare bytes of the local buffer leave room for the newline after a value cut to
        // TEXT_MAX.
        size_t n = cur < TEXT_MAX ? cur : TEXT_MAX;
        memcpy(text, data, n);
        text[n++] = '\n';
        return emit(text, n, buffer, lenp, ppos);
    }
    size_t pos = 0;
    if (sysctl_writes_strict == 1) {
        // A write continues the value at its position; beyond its end it
        // is ignored.
        if (*ppos < 0 || (size_t)*ppos > cur) {
            *ppos += (loff_t_k)*lenp;
            return 0;
        }
        pos = (size_t)*ppos;
    }
    size_t len = 0;
    // Stops at a zero, a newline or the last byte of the room, which is kept for the terminator.
    // Writing "op" at position 2 of "start" gives "stop", since the terminator goes right after
    // the new text.
    while (len < *lenp && buffer[len] && buffer[len] != '\n' && pos + len < maxlen - 1)
        len++;
    memcpy(data + pos, buffer, len);
    data[pos + len] = 0;
    if (t->poll)
        __atomic_add_fetch(&t->poll->event, 1, __ATOMIC_RELAXED);
    *ppos += (loff_t_k)*lenp;
    return 0;
}

int proc_dointvec(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    return do_vec(t, write, buffer, lenp, ppos, kind::s32, false);
}
int proc_dointvec_minmax(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    return do_vec(t, write, buffer, lenp, ppos, kind::s32, true);
}
int proc_douintvec(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    return do_vec(t, write, buffer, lenp, ppos, kind::u32, false);
}
int proc_douintvec_minmax(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    return do_vec(t, write, buffer, lenp, ppos, kind::u32, true);
}
int proc_doulongvec_minmax(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    return do_vec(t, write, buffer, lenp, ppos, kind::ulong, true);
}
int proc_dointvec_minmax_sysadmin(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    // Asked on top of the entry's mode, and for writes only: reading stays open to whoever the
    // mode admits.
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_dointvec_minmax(t, write, buffer, lenp, ppos);
}

ctl_table_header *register_sysctl(const char *path, ctl_table *table) { return register_sysctl_owned(path, table, nullptr); }

// The release store pairs with the acquire load in visible(), so a caller that sees the new check
// also sees what was set up before it was installed.
void sysctl_set_owner_check(bool (*check)(const void *owner)) { __atomic_store_n(&owner_visible, check, __ATOMIC_RELEASE); }

ctl_table_header *register_sysctl_owned(const char *path, ctl_table *table, const void *owner)
{
    // The path must fit with its terminator, so 63 characters is the most.
    if (strlen(path) >= sizeof headers[0].path)
        return nullptr;
    unsigned long flags;
    spin_lock_irqsave(&headers_lock, flags);
    // Takes the first free slot. Lookups walk in slot order, so when two tables of one directory
    // hold the same name, the lower slot wins.
    for (ctl_table_header &h : headers) {
        if (h.used)
            continue;
        strcpy(h.path, path);
        h.table = table;
        h.owner = owner;
        h.used = true;
        spin_unlock_irqrestore(&headers_lock, flags);
        return &h;
    }
    spin_unlock_irqrestore(&headers_lock, flags);
    printk(KERN_ERR "sysctl: no room to register %s\n", path);
    return nullptr;
}

void unregister_sysctl_table(ctl_table_header *h)
{
    // Null is accepted, so the result of a failed registration can be passed here.
    if (!h)
        return;
    unsigned long flags;
    spin_lock_irqsave(&headers_lock, flags);
    h->used = false;
    h->table = nullptr;
    h->owner = nullptr;
    spin_unlock_irqrestore(&headers_lock, flags);
}

// A miss in one table goes on to the next, so several tables can share a directory. A path that
// ends in a slash has an empty name and finds nothing. The entry is returned for directories too;
// the callers tell them by their null handler.
const ctl_table *sysctl_lookup(const char *path)
{
    char dir[64];
    const char *name;
    if (!path || !split_path(path, dir, sizeof dir, &name) || !*name)
        return nullptr;
    for (const ctl_table_header &h : headers) {
        if (!h.used || strcmp(h.path, dir) || !visible(h))
            continue;
        for (const ctl_table *t = h.table; t->procname; t++)
            if (!strcmp(t->procname, name))
                return t;
    }
    return nullptr;
}

long sysctl_read(const char *path, char *buf, size_t len, loff_t_k *pos)
{
    const ctl_table *t = sysctl_lookup(path);
    if (!t)
        return -ENOENT;
    if (!t->proc_handler)
        return -EISDIR;
    if (!may_access(t, 4))
        return -EACCES;
    // The handler gets the room in n and leaves the byte count there, which becomes the result.
    size_t n = len;
    int err = t->proc_handler(t, 0, buf, &n, pos);
    return err ? err : (long)n;
}

long sysctl_write(const char *path, const char *buf, size_t len, loff_t_k *pos)
{
    const ctl_table *t = sysctl_lookup(path);
    if (!t)
        return -ENOENT;
    if (!t->proc_handler)
        return -EISDIR;
    if (!may_access(t, 2))
        return -EACCES;
    // The handlers take a writable buffer; the text is copied (bounded).
    char text[TEXT_MAX];
    // At most 511 bytes are taken in one call. The return value is then smaller than len, which
    // tells the caller that it was a partial write.
    size_t n = len < sizeof text - 1 ? len : sizeof text - 1;
    memcpy(text, buf, n);
    text[n] = 0;
    int err = t->proc_handler(t, 1, text, &n, pos);
    return err ? err : (long)n;
}

// Visits entries in slot order and skips tables the caller may not see. The path lives in a local
// buffer for the length of the callback, so fn must copy it to keep it.
void sysctl_for_each(void (*fn)(const char *path, const ctl_table *entry, void *arg), void *arg)
{
    for (const ctl_table_header &h : headers) {
        if (!h.used || !visible(h))
            continue;
        for (const ctl_table *t = h.table; t->procname; t++) {
            char full[128];
            KAVRO_PRINTFN(scnprintf)(full, sizeof full, "%s%s%s", h.path, h.path[0] ? "/" : "", t->procname);
            fn(full, t, arg);
        }
    }
}

// Takes each word of the form sysctl.name=value and returns how many were applied; a failed one is
// logged and the rest go on. "sysctl.kernel.panic=5" becomes the path "kernel/panic" and the text
// "5".
int do_sysctl_args(const char *cmdline)
{
    int applied = 0;
    const char *p = cmdline;
    while (p && *p) {
        while (*p == ' ')
            p++;
        const char *w = p;
        while (*p && *p != ' ')
            p++;
        size_t wl = (size_t)(p - w);
        // Other boot parameters share the command line and are passed over silently. p already
        // stands behind the word, so continuing makes progress.
        if (wl <= 7 || strncmp(w, "sysctl.", 7))
            continue;
        char word[192];
        if (wl >= sizeof word) {
            printk(KERN_ERR "Failed to set sysctl parameter '%.*s': parameter too long\n", (int)wl, w);
            continue;
        }
        memcpy(word, w + 7, wl - 7);
        word[wl - 7] = 0;
        char *eq = strchr(word, '=');
        if (!eq) {
            printk(KERN_ERR "Failed to set sysctl parameter '%s': no value\n", word);
            continue;
        }
        *eq = 0;
        // The word was cut at the equals sign just before, so dots in the value survive.
        for (char *c = word; *c; c++)
            if (*c == '.')
                *c = '/';
        loff_t_k pos = 0;
        const char *val = eq + 1;
        long r = sysctl_write(word, val, strlen(val), &pos);
        if (r < 0)
            printk(KERN_ERR "Failed to set sysctl parameter '%s=%s': error %ld\n", word, val, r);
        else
            applied++;
    }
    return applied;
}

} // extern "C"
