// The unpacker of the initial RAM file system: the entries of the cpio
// parser written into the root through the kernel's own file calls. An
// entry that cannot be created is skipped, as a file that already exists
// elsewhere would be; what stops the unpacking is a malformed archive or a
// failed allocation or write.
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/initramfs.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

struct link_entry {
    link_entry *next;
    unsigned long ino, major, minor, mode;
    char name[];
};

struct dir_entry {
    dir_entry *next;
    s64 mtime;
    char name[];
};

struct unpacker {
    link_entry *links;
    dir_entry *dirs;
};

void free_links(void *arg)
{
    unpacker *u = (unpacker *)arg;
    while (u->links) {
        link_entry *n = u->links->next;
        kfree(u->links);
        u->links = n;
    }
}

void set_mtime(const char *name, s64 mtime, bool nofollow)
{
    timespec64 t[2] = {{mtime, 0}, {mtime, 0}};
    do_utimes_kernel(AT_FDCWD, name, t, nofollow ? AT_SYMLINK_NOFOLLOW : 0);
}

// Directory times are set last: the entries below them change them.
void dir_utime(unpacker *u)
{
    while (u->dirs) {
        dir_entry *d = u->dirs;
        u->dirs = d->next;
        set_mtime(d->name, d->mtime, false);
        kfree(d);
    }
}

// What is at `name` (not following a final link): its mode, or 0.
umode_t existing_mode(const char *name)
{
    path p;
    if (kern_path(name, 0, &p))
        return 0;
    umode_t m = p.dentry->d_inode->i_mode;
    path_put(&p);
    return m;
}

// A later entry replaces a file, link or node of the same name; an
// existing directory stays.
void clean_path(const char *name)
{
    umode_t m = existing_mode(name);
    if (m && !S_ISDIR(m))
        do_unlinkat(AT_FDCWD, getname_kernel(name));
}

// For a file with several names: the first name of the same (inode,
// device, mode), or null when this is the first (then remembered).
const char *find_link(unpacker *u, const cpio_entry *e, const char *name, bool *oom)
{
    for (link_entry *l = u->links; l; l = l->next)
        if (l->ino == e->ino && l->major == e->devmajor && l->minor == e->devminor && l->mode == e->mode)
            return l->name;
    size_t len = strlen(name);
    link_entry *l = (link_entry *)kmalloc(sizeof(link_entry) + len + 1, GFP_KERNEL);
    if (!l) {
        *oom = true;
        return nullptr;
    }
    l->ino = e->ino;
    l->major = e->devmajor;
    l->minor = e->devminor;
    l->mode = e->mode;
    memcpy(l->name, name, len + 1);
    l->next = u->links;
    u->links = l;
    return nullptr;
}

const char *do_regular(unpacker *u, const cpio_entry *e, const char *name)
{
    umode_t mode = (umode_t)e->mode;
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE;
    const char *target = nullptr;
    clean_path(name);
    if (e->nlink >= 2) {
        bool oom = false;
        target = find_link(u, e, name, &oom);
        if (oom)
            return "can't allocate link hash entry";
        if (target) {
            do_linkat(AT_FDCWD, getname_kernel(target), AT_FDCWD, getname_kernel(name), 0);
            // The data may come with any of the names (GNU cpio gives it to
            // the last); it is written through the new one.
            if (!e->filesize)
                return nullptr;
            flags &= ~O_TRUNC;
        }
    }
    file *f = filp_open(name, flags, mode);
    if (IS_ERR(f))
        return nullptr;
    const char *msg = nullptr;
    loff_t_k pos = 0;
    unsigned long done = 0;
    while (done < e->filesize) {
        ssize_t_k n = kernel_write(f, e->data + done, e->filesize - done, &pos);
        if (n <= 0) {
            msg = "write error";
            break;
        }
        done += (unsigned long)n;
    }
    filp_close(f, nullptr);
    do_fchownat(AT_FDCWD, name, e->uid, e->gid, 0);
    do_fchmodat(AT_FDCWD, name, mode);
    set_mtime(name, (s64)e->mtime, false);
    return msg;
}

const char *do_entry(void *arg, const cpio_entry *e)
{
    unpacker *u = (unpacker *)arg;
    // "./a" and "a" alike; "." names the root itself, which takes the
    // entry's owner, mode and time as any existing directory does.
    const char *name = e->name;
    while (name[0] == '.' && name[1] == '/')
        name += 2;
    umode_t mode = (umode_t)e->mode;
    if (!*name || !strcmp(name, ".")) {
        if (!S_ISDIR(mode))
            return nullptr;
        name = "/";
    }
    kuid_t uid = (kuid_t)e->uid;
    kgid_t gid = (kgid_t)e->gid;
    if (S_ISREG(mode))
        return do_regular(u, e, name);
    if (S_ISDIR(mode)) {
        umode_t m = existing_mode(name);
        if (m && !S_ISDIR(m))
            clean_path(name);
        if (!S_ISDIR(m))
            do_mkdirat(AT_FDCWD, getname_kernel(name), mode);
        do_fchownat(AT_FDCWD, name, uid, gid, 0);
        do_fchmodat(AT_FDCWD, name, mode);
        size_t len = strlen(name);
        dir_entry *d = (dir_entry *)kmalloc(sizeof(dir_entry) + len + 1, GFP_KERNEL);
        if (!d)
            return "can't allocate dir_entry buffer";
        memcpy(d->name, name, len + 1);
        d->mtime = (s64)e->mtime;
        d->next = u->dirs;
        u->dirs = d;
        return nullptr;
    }
    if (S_ISLNK(mode)) {
        char *target = kstrndup(e->data, e->filesize, GFP_KERNEL);
        if (!target)
            return "can't allocate buffers";
        clean_path(name);
        do_symlinkat(getname_kernel(target), AT_FDCWD, getname_kernel(name));
        kfree(target);
        do_fchownat(AT_FDCWD, name, uid, gid, AT_SYMLINK_NOFOLLOW);
        set_mtime(name, (s64)e->mtime, true);
        return nullptr;
    }
    if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
        clean_path(name);
        kdev_t rdev = MKDEV((u32)e->rdevmajor & 0xfff, (u32)e->rdevminor & MINORMASK);
        do_mknodat(AT_FDCWD, getname_kernel(name), mode, rdev);
        do_fchownat(AT_FDCWD, name, uid, gid, 0);
        do_fchmodat(AT_FDCWD, name, mode);
        set_mtime(name, (s64)e->mtime, false);
    }
    return nullptr;
}

} // namespace

extern "C" const char *unpack_to_rootfs(const char *buf, unsigned long len)
{
    unpacker u = {nullptr, nullptr};
    cpio_sink sink = {&u, do_entry, free_links};
    const char *msg = cpio_parse(buf, len, &sink);
    dir_utime(&u);
    free_links(&u);
    return msg;
}
