// Directory entries and the name cache: every dentry links one name in one
// directory to an inode, or records that the name does not exist.
#pragma once

#include <kavro/kref.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct inode;
struct super_block;
struct vfsmount;
struct dentry;
struct path;

// A name with its hash: `hash_len` packs both (length high, hash low).
struct qstr {
    u32 hash;
    u32 len;
    const unsigned char *name;
};
#define QSTR_INIT(n, l) {0, (u32)(l), (const unsigned char *)(n)}

#define DNAME_INLINE_LEN 36

// Dentry flags.
#define DCACHE_OP_HASH 0x1
#define DCACHE_OP_COMPARE 0x2
#define DCACHE_OP_REVALIDATE 0x4
#define DCACHE_OP_DELETE 0x8
#define DCACHE_DISCONNECTED 0x20
#define DCACHE_MOUNTED 0x10000
#define DCACHE_NEED_AUTOMOUNT 0x20000
#define DCACHE_MANAGE_TRANSIT 0x40000
#define DCACHE_MANAGED_DENTRY (DCACHE_MOUNTED | DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT)
#define DCACHE_ENTRY_TYPE 0x700000
#define DCACHE_MISS_TYPE 0x000000
#define DCACHE_WHITEOUT_TYPE 0x100000
#define DCACHE_DIRECTORY_TYPE 0x200000
#define DCACHE_AUTODIR_TYPE 0x300000
#define DCACHE_REGULAR_TYPE 0x400000
#define DCACHE_SPECIAL_TYPE 0x500000
#define DCACHE_SYMLINK_TYPE 0x600000
#define DCACHE_PAR_LOOKUP 0x10000000
// The dentry is in the hash table (kept as a flag beside the hash link).
#define DCACHE_HASHED 0x80000000u

// Slot order is fixed: revalidate .. real.
struct dentry_ops_table {
    int (*revalidate)(dentry *, unsigned int);
    int (*weak_revalidate)(dentry *, unsigned int);
    int (*hash)(const dentry *, qstr *);
    int (*compare)(const dentry *, unsigned int, const char *, const qstr *);
    int (*delete_)(const dentry *);
    int (*init)(dentry *);
    void (*release)(dentry *);
    void (*prune)(dentry *);
    void (*iput)(dentry *, inode *);
    char *(*dname)(dentry *, char *, int);
    vfsmount *(*automount)(path *);
    int (*manage)(const path *, bool);
    dentry *(*real)(dentry *, const inode *);
};
static_assert(sizeof(dentry_ops_table) == 13 * sizeof(void *), "13 slots");

// A name kept outside the dentry (36 bytes and more).
struct external_name {
    int count;
    int spare;
    unsigned char name[];
};

struct dentry {
    unsigned int d_flags;
    unsigned int d_seq;
    hlist_node d_hash;
    dentry *d_parent;
    qstr d_name;
    inode *d_inode;
    unsigned char d_iname[DNAME_INLINE_LEN];
    int d_count;
    const dentry_ops_table *d_op;
    super_block *d_sb;
    unsigned long d_time;
    void *d_fsdata;
    list_head d_lru;
    list_head d_child;    // in the parent's d_subdirs
    list_head d_subdirs;  // the children
    list_head d_alias;    // in the inode's i_dentry
    int d_mounted;        // mounts on this dentry
};

extern "C" {
// The name hash, a word at a time: bit for bit the one every lookup uses.
u32 full_name_hash(const void *salt, const char *name, unsigned int len);
// Hash and length of a NUL-terminated string: (len << 32) | hash.
u64 hashlen_string(const void *salt, const char *name);
// Hash and length of a path component, which ends at '/' or NUL.
u64 hash_name(const void *salt, const char *name);

dentry *d_alloc(dentry *parent, const qstr *name);
dentry *d_alloc_anon(super_block *sb);
// The name of a file outside the tree (a pipe, a socket), formatted at the
// end of `buf` as the name-space walk leaves a path; -ENAMETOOLONG when it
// does not fit.
char *dynamic_dname(char *buf, int buflen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
dentry *d_alloc_name(dentry *parent, const char *name);
dentry *d_make_root(inode *root_inode);
void d_instantiate(dentry *d, inode *ino);
void d_instantiate_new(dentry *d, inode *ino);
// O_TMPFILE's file: its unhashed dentry (f->f_path.dentry) takes the new
// inode, named "#<inode number>", which keeps no link.
void d_tmpfile(struct file *f, inode *ino);
void d_add(dentry *d, inode *ino);
dentry *d_splice_alias(inode *ino, dentry *d);
dentry *d_lookup(const dentry *parent, const qstr *name);
dentry *d_hash_and_lookup(dentry *dir, qstr *name);
dentry *d_find_alias(inode *ino);
void d_drop(dentry *d);
void __d_drop(dentry *d);
void d_rehash(dentry *d);
void d_delete(dentry *d);
void d_move(dentry *d, dentry *target);
void d_set_d_op(dentry *d, const dentry_ops_table *op);
void d_genocide(dentry *root);
void shrink_dcache_parent(dentry *parent);
void shrink_dcache_sb(super_block *sb);
dentry *dget(dentry *d);
dentry *dget_parent(dentry *d);
void dput(dentry *d);
bool is_subdir(dentry *d, dentry *ancestor);
// Counts of the dentry-state file: total and unused dentries.
void dentry_stat(unsigned long *nr, unsigned long *unused, unsigned long *negative);
// The table of name buckets, given at start-up (order = log2 of buckets).
void dcache_init_table(hlist_head *table, unsigned int order);
// Takes and drops the tree lock that guards the parent/child lists.
void dcache_tree_lock();
void dcache_tree_unlock();
}

static inline bool d_unhashed(const dentry *d) { return !(d->d_flags & DCACHE_HASHED); }
static inline bool d_really_is_negative(const dentry *d) { return !d->d_inode; }
static inline bool d_is_negative(const dentry *d) { return (d->d_flags & DCACHE_ENTRY_TYPE) == DCACHE_MISS_TYPE; }
static inline bool d_is_positive(const dentry *d) { return !d_is_negative(d); }
static inline bool d_is_dir(const dentry *d)
{
    unsigned int t = d->d_flags & DCACHE_ENTRY_TYPE;
    return t == DCACHE_DIRECTORY_TYPE || t == DCACHE_AUTODIR_TYPE;
}
static inline bool d_is_symlink(const dentry *d) { return (d->d_flags & DCACHE_ENTRY_TYPE) == DCACHE_SYMLINK_TYPE; }
static inline bool d_is_reg(const dentry *d) { return (d->d_flags & DCACHE_ENTRY_TYPE) == DCACHE_REGULAR_TYPE; }
static inline bool d_mountpoint(const dentry *d) { return d->d_flags & DCACHE_MOUNTED; }
static inline inode *d_inode(const dentry *d) { return d->d_inode; }
static inline bool IS_ROOT(const dentry *d) { return d == d->d_parent; }
static inline bool d_name_inline(const dentry *d) { return d->d_name.name == d->d_iname; }
