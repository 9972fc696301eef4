// Files without a name: the event descriptors, pidfds and the like share
// one inode of the anonymous-inode file system; each file carries its own
// object as private data and its name in its dentry ("[eventpoll]"...),
// which shows as "anon_inode:<name>" in the descriptor's link.
#pragma once

#include <kavro/fs.h>

extern "C" {
// A read-write file named `name` with `fops`, `priv` as private data and
// the status bits of `flags` (O_NONBLOCK; O_RDWR is implied); an error
// pointer on failure. The caller owns `priv` until the call succeeds.
file *anon_inode_getfile(const char *name, const file_ops_table *fops, void *priv, int flags);
// The same, installed at a new descriptor (O_CLOEXEC of `flags` applies):
// the descriptor or a negative error.
int anon_inode_getfd(const char *name, const file_ops_table *fops, void *priv, int flags);
// The shared inode and the file system's mount (for fdinfo and tests).
inode *anon_inode_inode(void);
int anon_inode_init(void);
}
