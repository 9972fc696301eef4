// The unpacker of the initial RAM file system: cpio "newc" entries written
// into the root through the kernel's own file calls. The parser never reads
// past the buffer it is given; a malformed entry ends the unpacking with
// its reason.
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/initramfs.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/xz.h>

namespace {

constexpr unsigned long HEADER = 110;

struct link_entry {
    link_entry *next;
    unsigned long ino, major, minor;
    umode_t mode;
    char name[];
};

struct dir_entry {
    dir_entry *next;
    s64 mtime;
    char name[];
};

struct unpacker {
    const char *message;
    link_entry *links;
    dir_entry *dirs;
};

unsigned long align4(unsigned long x) { return (x + 3) & ~3ul; }

// Eight hexadecimal digits; parsing stops at the first other character.
unsigned long parse_hex8(const char *p)
{
    unsigned long v = 0;
    for (int i = 0; i < 8; i++) {
        char c = p[i];
        unsigned int d;
        if (c >= '0' && c <= '9')
            d = (unsigned int)(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = (unsigned int)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = (unsigned int)(c - 'A' + 10);
        else
            break;
        v = v << 4 | d;
    }
    return v;
}

void free_links(unpacker *u)
{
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

void dir_utime(unpacker *u)
{
    while (u->dirs) {
        dir_entry *d = u->dirs;
        u->dirs = d->next;
        set_mtime(d->name, d->mtime, false);
        kfree(d);
    }
}

// What is at `name`: its mode, or 0 when nothing is there.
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

bool find_link(unpacker *u, unsigned long ino, unsigned long major, unsigned long minor, umode_t mode,
               const char *name, const char **target)
{
    for (link_entry *l = u->links; l; l = l->next)
        if (l->ino == ino && l->major == major && l->minor == minor && l->mode == mode) {
            *target = l->name;
            return true;
        }
    size_t len = strlen(name);
    link_entry *l = (link_entry *)kmalloc(sizeof(link_entry) + len + 1, GFP_KERNEL);
    if (!l) {
        u->message = "can't allocate link hash entry";
        return false;
    }
    l->ino = ino;
    l->major = major;
    l->minor = minor;
    l->mode = mode;
    memcpy(l->name, name, len + 1);
    l->next = u->links;
    u->links = l;
    return false;
}

void do_entry(unpacker *u, const char *name, const unsigned long *f, const char *data, unsigned long size)
{
    umode_t mode = (umode_t)f[1];
    kuid_t uid = (kuid_t)f[2];
    kgid_t gid = (kgid_t)f[3];
    unsigned long nlink = f[4];
    s64 mtime = (s64)f[5];
    unsigned long major = f[7], minor = f[8];
    kdev_t rdev = MKDEV((u32)f[9] & 0xfff, (u32)f[10] & MINORMASK);
    if (S_ISREG(mode)) {
        if (nlink >= 2) {
            const char *target;
            bool linked = find_link(u, f[0], major, minor, mode, name, &target);
            if (u->message)
                return;
            if (linked) {
                // The data may come with any of the names (GNU cpio gives
                // it to the last): it is written through the new link.
                clean_path(name);
                do_linkat(AT_FDCWD, getname_kernel(target), AT_FDCWD, getname_kernel(name), 0);
                if (!size)
                    return;
            }
            if (!linked)
                clean_path(name);
        } else {
            clean_path(name);
        }
        file *fl = filp_open(name, O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, mode);
        if (IS_ERR(fl))
            return;
        loff_t_k pos = 0;
        unsigned long done = 0;
        while (done < size) {
            ssize_t_k n = kernel_write(fl, data + done, size - done, &pos);
            if (n <= 0) {
                u->message = "write error";
                break;
            }
            done += (unsigned long)n;
        }
        filp_close(fl, nullptr);
        do_fchownat(AT_FDCWD, name, uid, gid, 0);
        do_fchmodat(AT_FDCWD, name, mode);
        set_mtime(name, mtime, false);
    } else if (S_ISDIR(mode)) {
        umode_t m = existing_mode(name);
        if (m && !S_ISDIR(m))
            clean_path(name);
        if (!S_ISDIR(m))
            do_mkdirat(AT_FDCWD, getname_kernel(name), mode);
        do_fchownat(AT_FDCWD, name, uid, gid, 0);
        do_fchmodat(AT_FDCWD, name, mode);
        size_t len = strlen(name);
        dir_entry *d = (dir_entry *)kmalloc(sizeof(dir_entry) + len + 1, GFP_KERNEL);
        if (!d) {
            u->message = "can't allocate dir_entry buffer";
            return;
        }
        memcpy(d->name, name, len + 1);
        d->mtime = mtime;
        d->next = u->dirs;
        u->dirs = d;
    } else if (S_ISLNK(mode)) {
        // The target is the data as written; one final zero is dropped.
        unsigned long tlen = size;
        if (tlen && !data[tlen - 1])
            tlen--;
        if (!tlen || tlen >= PATH_MAX || memchr(data, 0, tlen)) {
            printk(KERN_ERR "initramfs symlink without nulterm: %.*s\n", (int)(tlen < 256 ? tlen : 256), data);
            u->message = "malformed archive";
            return;
        }
        char *target = (char *)kmalloc(tlen + 1, GFP_KERNEL);
        if (!target) {
            u->message = "can't allocate buffers";
            return;
        }
        memcpy(target, data, tlen);
        target[tlen] = 0;
        clean_path(name);
        do_symlinkat(getname_kernel(target), AT_FDCWD, getname_kernel(name));
        kfree(target);
        do_fchownat(AT_FDCWD, name, uid, gid, AT_SYMLINK_NOFOLLOW);
        set_mtime(name, mtime, true);
    } else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
        clean_path(name);
        do_mknodat(AT_FDCWD, getname_kernel(name), mode, rdev);
        do_fchownat(AT_FDCWD, name, uid, gid, 0);
        do_fchmodat(AT_FDCWD, name, mode);
        set_mtime(name, mtime, false);
    }
}

// One archive's entries from buf[*pos]; *pos ends past its trailer.
void parse_archive(unpacker *u, const char *buf, unsigned long len, unsigned long *pos)
{
    for (;;) {
        unsigned long p = *pos;
        if (len - p < HEADER) {
            u->message = "malformed archive";
            return;
        }
        const char *h = buf + p;
        if (!memcmp(h, "070707", 6)) {
            u->message = "incorrect cpio method used: use -H newc option";
            return;
        }
        if (memcmp(h, "070701", 6)) {
            u->message = "no cpio magic";
            return;
        }
        unsigned long f[12];
        for (int i = 0; i < 12; i++)
            f[i] = parse_hex8(h + 6 + 8 * i);
        unsigned long filesize = f[6], namesize = f[11];
        p += HEADER;
        if (namesize > len - p) {
            u->message = "malformed archive";
            return;
        }
        const char *name = buf + p;
        if (!namesize || name[namesize - 1]) {
            printk(KERN_ERR "initramfs name without nulterm: %.*s\n", (int)(namesize < 256 ? namesize : 256), name);
            u->message = "malformed archive";
            return;
        }
        unsigned long data = align4(p + namesize);
        if (data > len || filesize > len - data) {
            u->message = "malformed archive";
            return;
        }
        unsigned long next = align4(data + filesize);
        *pos = next < len ? next : len;
        if (!strcmp(name, "TRAILER!!!")) {
            free_links(u);
            return;
        }
        // Names are taken as given ("./a" and "a" alike); an empty one or
        // "." names the root itself.
        const char *n = name;
        while (n[0] == '.' && n[1] == '/')
            n += 2;
        if (*n && strcmp(n, ".") != 0)
            do_entry(u, n, f, buf + data, filesize);
        if (u->message)
            return;
    }
}

void unpack_buffer(unpacker *u, const char *buf, unsigned long len, int depth);

// The size of the data of an xz stream, from its index, when the stream
// fills the rest of the buffer; 0 when unknown.
unsigned long xz_guess(unsigned long in_len) { return in_len < (1ul << 26) ? in_len * 8 + 4096 : in_len * 4; }

void unpack_xz(unpacker *u, const char *buf, unsigned long len, unsigned long *pos, int depth)
{
    unsigned long in_len = len - *pos;
    xz_crc32_init();
    for (unsigned long out_size = xz_guess(in_len);; out_size *= 2) {
        if (out_size > (1ul << 30) || out_size / 2 > (~0ul) / 4) {
            u->message = "decompressor failed";
            return;
        }
        u8 *out = (u8 *)kmalloc(out_size, GFP_KERNEL);
        xz_dec *s = out ? xz_dec_init(XZ_SINGLE, 0) : nullptr;
        if (!s) {
            kfree(out);
            u->message = "can't allocate buffers";
            return;
        }
        xz_buf b = {(const u8 *)buf + *pos, 0, in_len, out, 0, out_size};
        xz_ret r = xz_dec_run(s, &b);
        xz_dec_end(s);
        if (r == XZ_STREAM_END) {
            *pos += b.in_pos;
            unpack_buffer(u, (const char *)out, b.out_pos, depth + 1);
            kfree(out);
            return;
        }
        kfree(out);
        if (r != XZ_BUF_ERROR || b.in_pos >= in_len) {
            u->message = r == XZ_FORMAT_ERROR ? "invalid magic at start of compressed archive" : "decompressor failed";
            return;
        }
        // The output did not fit: try again with more room.
    }
}

const char *compressed_name(const unsigned char *p, unsigned long n)
{
    if (n >= 2 && p[0] == 0x1f && (p[1] == 0x8b || p[1] == 0x9e))
        return "gzip";
    if (n >= 3 && p[0] == 'B' && p[1] == 'Z' && p[2] == 'h')
        return "bzip2";
    if (n >= 3 && p[0] == 0x5d && p[1] == 0 && p[2] == 0)
        return "lzma";
    if (n >= 3 && p[0] == 0x89 && p[1] == 'L' && p[2] == 'Z')
        return "lzo";
    if (n >= 4 && p[0] == 0x02 && p[1] == 0x21 && p[2] == 0x4c && p[3] == 0x18)
        return "lz4";
    if (n >= 4 && p[0] == 0x28 && p[1] == 0xb5 && p[2] == 0x2f && p[3] == 0xfd)
        return "zstd";
    return nullptr;
}

void unpack_buffer(unpacker *u, const char *buf, unsigned long len, int depth)
{
    unsigned long pos = 0;
    while (!u->message && pos < len) {
        // Zero padding between archives.
        while (pos < len && !buf[pos])
            pos++;
        if (pos == len)
            break;
        if (pos & 3) {
            u->message = "broken padding";
            break;
        }
        const unsigned char *p = (const unsigned char *)buf + pos;
        unsigned long n = len - pos;
        if (n >= 6 && p[0] == 0xfd && p[1] == '7' && p[2] == 'z' && p[3] == 'X' && p[4] == 'Z' && p[5] == 0) {
            if (depth) {
                u->message = "junk within compressed archive";
                break;
            }
            unpack_xz(u, buf, len, &pos, depth);
            continue;
        }
        if (const char *c = compressed_name(p, n)) {
            static char msg[64];
            KAVRO_PRINTFN(snprintf)(msg, sizeof msg, "compression method %s not configured", c);
            u->message = msg;
            break;
        }
        parse_archive(u, buf, len, &pos);
    }
}

} // namespace

extern "C" const char *unpack_to_rootfs(const char *buf, unsigned long len)
{
    unpacker u = {nullptr, nullptr, nullptr};
    unpack_buffer(&u, buf, len, 0);
    dir_utime(&u);
    free_links(&u);
    return u.message;
}
