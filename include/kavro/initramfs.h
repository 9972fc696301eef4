// The initial RAM file system: cpio "newc" archives, the parser and the
// unpacker into the root.
#pragma once

#include <kavro/types.h>

// One entry as the archive gives it; for a symbolic link the data is the
// target without a final zero.
struct cpio_entry {
    const char *name;
    unsigned long ino, mode, uid, gid, nlink, mtime, filesize;
    unsigned long devmajor, devminor, rdevmajor, rdevminor;
    const char *data;
};

// What the parser hands the entries to. entry returns null or the reason
// to stop; trailer runs at the end of each archive.
struct cpio_sink {
    void *arg;
    const char *(*entry)(void *arg, const cpio_entry *e);
    void (*trailer)(void *arg);
};

extern "C" {
// Parses every archive in buf (plain or xz-compressed, joined with zero
// padding), never reading past buf + len. Null on success, else the reason.
const char *cpio_parse(const char *buf, unsigned long len, const cpio_sink *sink);
// Unpacks them into the current root.
const char *unpack_to_rootfs(const char *buf, unsigned long len);
}
