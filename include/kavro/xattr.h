// Extended attributes: the per-prefix handlers a file system lists in
// sb->s_xattr, and the in-memory attribute lists of memory-only file
// systems.
//
// The system calls resolve a name with xattr_resolve_name(sb->s_xattr,
// &name) (-EOPNOTSUPP: no handler for the prefix, -EINVAL: a prefix
// handler's name with nothing after the prefix), then call the handler's
// get or set with the name after the prefix; set with a null value
// removes. Listing goes through the inode operation listxattr. Permission
// checks (who may touch "trusted." and so on) and the size limits are the
// callers'.
#pragma once

#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/types.h>

struct dentry;
struct inode;

#define XATTR_CREATE 0x1  // fail with -EEXIST if it exists
#define XATTR_REPLACE 0x2 // fail with -ENODATA if it does not
#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_TRUSTED_PREFIX_LEN (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_USER_PREFIX "user."
#define XATTR_USER_PREFIX_LEN (sizeof(XATTR_USER_PREFIX) - 1)

struct xattr_handler {
    const char *name;   // a whole name, or
    const char *prefix; // a prefix ("trusted.")
    int flags;
    // Whether names of this handler are listed to the caller.
    bool (*list)(dentry *d);
    // Copies the value of prefix + name into buffer (size 0: only its
    // length); the length, -ENODATA, -ERANGE.
    int (*get)(const xattr_handler *h, dentry *d, inode *ino, const char *name, void *buffer, size_t size);
    // Sets (value null: removes) prefix + name; 0 or a negative error.
    int (*set)(const xattr_handler *h, dentry *d, inode *ino, const char *name, const void *value, size_t size,
               int flags);
};

static inline const char *xattr_prefix(const xattr_handler *h) { return h->prefix ? h->prefix : h->name; }

// The handler of *name in the null-ended table; *name is moved past the
// prefix. ERR_PTR(-EOPNOTSUPP) or ERR_PTR(-EINVAL).
static inline const xattr_handler *xattr_resolve_name(const xattr_handler *const *handlers, const char **name)
{
    if (!handlers)
        return (const xattr_handler *)ERR_PTR(-EOPNOTSUPP);
    for (const xattr_handler *const *hp = handlers; *hp; hp++) {
        const xattr_handler *h = *hp;
        const char *p = xattr_prefix(h);
        size_t n = strlen(p);
        if (strncmp(*name, p, n) != 0)
            continue;
        const char *rest = *name + n;
        if (h->prefix) {
            if (!*rest)
                return (const xattr_handler *)ERR_PTR(-EINVAL);
        } else if (*rest) {
            continue;
        }
        *name = rest;
        return h;
    }
    return (const xattr_handler *)ERR_PTR(-EOPNOTSUPP);
}

// One attribute: its whole name and value.
struct simple_xattr {
    list_head list;
    char *name;
    size_t size;
    char value[];
};

struct simple_xattrs {
    list_head head;
    spinlock_t lock;
};

extern "C" {
void simple_xattrs_init(simple_xattrs *xattrs);
void simple_xattrs_free(simple_xattrs *xattrs);
// The value of `name` into buffer (size 0: the length only).
int simple_xattr_get(simple_xattrs *xattrs, const char *name, void *buffer, size_t size);
// Sets, replaces or (value null) removes `name` as XATTR_CREATE /
// XATTR_REPLACE allow.
int simple_xattr_set(simple_xattrs *xattrs, const char *name, const void *value, size_t size, int flags);
// Appends the names (each ending in a zero byte) for which keep(name) is
// true to buffer, after `used` bytes already there; the new total, or
// -ERANGE when it does not fit (size 0: only counts).
ssize_t_k simple_xattr_list(simple_xattrs *xattrs, bool (*keep)(const char *name), char *buffer, size_t size,
                            size_t used);
}
