// Path lookup: names to (mount, dentry) pairs, with symbolic links, "..",
// mount crossing and the openat2 restrictions; and the name-space calls
// built on it. The walk takes a reference on every step.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/fsnotify.h>
#include <kavro/mount.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

#include "internal.h"

extern "C" {
// Zero, the starting value of these four settings, switches the matching check off. When this one
// is set, pick_link refuses certain trailing links in sticky, world-writable directories.
int sysctl_protected_symlinks;
// Read by may_linkat: when set, a caller who does not own the inode must pass extra checks before
// adding a hard link to it.
int sysctl_protected_hardlinks;
// Levels for O_CREAT on an existing FIFO in a sticky directory: 0 allows it, 1 guards directories
// that others may write, and 2 or more guards group-writable ones too.
int sysctl_protected_fifos;
// Same levels as for FIFOs, applied to regular files by may_create_in_sticky.
int sysctl_protected_regular;
// Bumped by every mount-table change and every rename: a scoped lookup
// that saw a change after a ".." retries.
u64 vfs_mount_seq;
u64 vfs_rename_seq;
}

namespace {

// Kind of the last component parsed. LAST_ROOT means that the name held nothing but slashes, or
// was empty, so there is no component to look up.
enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT };
// WALK_TRAILING marks the final component, where following a link depends on LOOKUP_FOLLOW.
// WALK_MORE says that text of the current body remains, so the link on top of the stack must be
// kept. WALK_NOFOLLOW steps onto the dentry whatever its type.
enum { WALK_TRAILING = 1, WALK_MORE = 2, WALK_NOFOLLOW = 4 };
#define ND_JUMPED 0x4
// The link just followed moved the walk itself (a /proc link).
#define ND_MAGIC_JUMP 0x40
// Two followed links fit inside nameidata itself; pushing a third makes pick_link allocate the
// full-size stack.
#define EMBEDDED_LEVELS 2

// One followed symbolic link. The entry holds the link's path and its body for as long as the walk
// may still read text from that body.
struct saved {
    path link;
    // Cleanup that get_link may register for the body it returned; put_link runs it when the body
    // is finished with.
    delayed_call done;
    // Where to resume in the enclosing text once a nested link's body has been walked. Written by
    // link_path_walk, whose own depth counter picks the slot, so it need not belong to the link in
    // the same slot.
    const char *name;
};

// State of one walk. It must stay where it was initialised, because stack points into the object
// itself until the links outgrow the embedded slots. The references in path, root and the stack
// belong to the walk and are released by terminate_walk.
struct nameidata {
    struct path path;
    // Points into the text being walked, which is the caller's name or a link body, and is not
    // terminated at len. The character at name[len] tells whether a slash followed the component.
    qstr last;
    // Limit for ".." and start of absolute names. An empty mnt means it has not been needed yet;
    // set_root then fills it in from the task.
    struct path root;
    struct inode *inode;
    unsigned int flags, state;
    // Number of stack slots in use. It falls again as bodies are finished, while total_link_count
    // keeps growing over the whole walk.
    unsigned int depth;
    int total_link_count;
    saved *stack;
    saved internal[EMBEDDED_LEVELS];
    int last_type;
    int dfd;
    filename *name;
    // Owner and mode of the directory holding the last component, recorded by link_path_walk for
    // the sticky-directory checks.
    kuid_t dir_uid;
    umode_t dir_mode;
    // Values of the mount and rename counters at the start of the walk; handle_dots compares them
    // after a ".." in a scoped lookup.
    u64 m_seq, r_seq;
};

// Prepares a walk without starting it. A root given by the caller gets a reference of the walk's
// own, so the caller's path stays untouched, and a retry has to call this again because
// terminate_walk has dropped everything.
void nd_init(nameidata *nd, int dfd, filename *name, const path *root)
{
    memset(nd, 0, sizeof *nd);
    nd->stack = nd->internal;
    nd->dfd = dfd;
    nd->name = name;
    if (root) {
        nd->root = *root;
        path_get(&nd->root);
    }
    // Sampled before the first step, so a mount or rename counted at any later point of the walk
    // shows up as a difference.
    nd->m_seq = __atomic_load_n(&vfs_mount_seq, __ATOMIC_ACQUIRE);
    nd->r_seq = __atomic_load_n(&vfs_rename_seq, __ATOMIC_ACQUIRE);
}

// Pops the top link. The body may be freed here, so no name, including nd->last, may still point
// into it afterwards.
void put_link(nameidata *nd)
{
    saved *last = nd->stack + --nd->depth;
    do_delayed_call(&last->done);
    path_put(&last->link);
}

// Releases whatever the walk still holds, on success and on failure alike. A caller that wants to
// keep the result copies nd->path out and empties it first, otherwise the reference would be
// dropped here.
void terminate_walk(nameidata *nd)
{
    while (nd->depth)
        put_link(nd);
    path_put(&nd->path);
    nd->path = {};
    if (nd->root.mnt)
        path_put(&nd->root);
    nd->root = {};
    // Freed after the links have been popped, since put_link reads its entries from this array.
    if (nd->stack != nd->internal)
        kfree(nd->stack);
    nd->stack = nd->internal;
}

void set_root(nameidata *nd)
{
    get_fs_root(current_fs(), &nd->root);
}

// Restarts the walk at the root for an absolute link body. In an in-root lookup path_init has
// already made the starting directory the root, so such a link stays inside it.
int nd_jump_root(nameidata *nd)
{
    if (nd->flags & LOOKUP_BENEATH)
        return -EXDEV;
    if (nd->flags & LOOKUP_NO_XDEV) {
        // Absolute symlinks (and "/") may not leave the starting mount.
        if (nd->path.mnt != nd->root.mnt)
            return -EXDEV;
    }
    // The task's root is fetched on first use and then kept, so every later absolute link and ".."
    // of the same walk sees the same root.
    if (!nd->root.mnt)
        set_root(nd);
    path_put(&nd->path);
    nd->path = nd->root;
    path_get(&nd->path);
    nd->inode = nd->path.dentry->d_inode;
    nd->state |= ND_JUMPED;
    return 0;
}

} // namespace

// Called from within a get_link operation to move the current walk straight to p. Returns 1 when
// no walk is in progress, 0 after moving, and a negative error when a restriction of the walk
// forbids the jump. The caller keeps its own reference on p.
extern "C" int nd_jump_link(const path *p)
{
    auto *nd = (nameidata *)current->link_walk;
    if (!nd)
        return 1;
    if (nd->flags & LOOKUP_NO_MAGICLINKS)
        return -ELOOP;
    if ((nd->flags & LOOKUP_NO_XDEV) && nd->path.mnt != p->mnt)
        return -EXDEV;
    if (nd->flags & LOOKUP_BENEATH)
        return -EXDEV;
    path_put(&nd->path);
    nd->path = *p;
    path_get(&nd->path);
    nd->inode = p->dentry->d_inode;
    nd->state |= ND_JUMPED | ND_MAGIC_JUMP;
    return 0;
}

namespace {

// Chooses the starting point and stores the text to walk in *sp. It may fail with some references
// already taken, so callers run terminate_walk on failure too.
int path_init(nameidata *nd, const char **sp, unsigned int flags)
{
    const char *s = nd->name->name;
    nd->flags = flags;
    nd->state = 0;
    // The mask covers both scoped modes, beneath and in-root; asking for the two together is
    // contradictory and refused.
    if ((flags & LOOKUP_IS_SCOPED) == LOOKUP_IS_SCOPED)
        return -EINVAL;
    *sp = s;
    if (nd->root.mnt && !(flags & LOOKUP_IS_SCOPED)) {
        // A root given by the caller (file_open_root, vfs_path_lookup).
        if (*s == '/')
            goto absolute;
        // A relative name starts at the caller's root, so here dfd is not consulted at all.
        nd->path = nd->root;
        path_get(&nd->path);
        nd->inode = nd->path.dentry->d_inode;
        return 0;
    }
    if (*s == '/' && !(flags & LOOKUP_IS_SCOPED)) {
    absolute:
        if (!nd->root.mnt)
            set_root(nd);
        nd->path = nd->root;
        path_get(&nd->path);
    } else if (nd->dfd == AT_FDCWD) {
        get_fs_pwd(current_fs(), &nd->path);
    } else {
        file *f = fget_raw((unsigned int)nd->dfd);
        if (!f)
            return -EBADF;
        // An empty name may refer to the descriptor itself, whatever its type; any other name
        // needs a directory to start from.
        if (*s && !d_is_dir(f->f_path.dentry)) {
            fput(f);
            return -ENOTDIR;
        }
        nd->path = f->f_path;
        path_get(&nd->path);
        fput(f);
    }
    // The inode is kept in step with the path on each move, because may_lookup checks permission
    // on nd->inode.
    nd->inode = nd->path.dentry->d_inode;
    if (flags & LOOKUP_IS_SCOPED) {
        // The starting directory is the root of the lookup: absolute names
        // start there (in-root) or are refused (beneath).
        if (*s == '/' && (flags & LOOKUP_BENEATH))
            return -EXDEV;
        if (nd->root.mnt)
            path_put(&nd->root);
        // Replaces a root given by the caller, whose reference was dropped just above. The extra
        // reference is needed because path and root are released separately.
        nd->root = nd->path;
        path_get(&nd->root);
    }
    return 0;
}

// Search permission on the current directory, asked before each component is looked up in it.
int may_lookup(nameidata *nd) { return inode_permission(nd->inode, MAY_EXEC); }

// Moves onto whatever is mounted on path (repeatedly).
int traverse_mounts(path *p, bool *jumped, unsigned int flags)
{
    *jumped = false;
    // Loops because mounts can be stacked: the root of the mount just entered may itself be a
    // mount point. For example, two file systems mounted one over the other on /mnt take two
    // rounds.
    while (d_mountpoint(p->dentry)) {
        vfsmount *m = lookup_mnt(p);
        if (!m)
            break;
        // The path has not been changed in this round, so only the newly found mount is given
        // back; the caller still owns the path it passed in.
        if (flags & LOOKUP_NO_XDEV) {
            mntput(m);
            return -EXDEV;
        }
        dput(p->dentry);
        if (p->mnt != m)
            mntput(p->mnt);
        p->mnt = m;
        p->dentry = dget(m->mnt_root);
        *jumped = true;
    }
    return 0;
}

// Looks in the dentry cache alone. Null means a miss and sends walk_component to the file system;
// an error pointer ends the walk.
dentry *lookup_fast(nameidata *nd)
{
    dentry *parent = nd->path.dentry;
    dentry *d = d_lookup(parent, &nd->last);
    if (!d)
        return nullptr;
    if (d->d_flags & DCACHE_OP_REVALIDATE) {
        int status = d->d_op->revalidate(d, nd->flags);
        // A positive status keeps the cached entry. Zero means it is stale: it is dropped and
        // reported as a miss, so a fresh lookup follows. A negative status is passed on as an
        // error.
        if (status <= 0) {
            d_drop(d);
            dput(d);
            return status < 0 ? (dentry *)ERR_PTR(status) : nullptr;
        }
    }
    return d;
}

// Cache first, then the file system's lookup operation. The caller must hold the directory's inode
// lock. The result carries a reference and may be negative: a name that does not exist is not an
// error here.
dentry *lookup_slow_locked(const qstr *name, dentry *dir, unsigned int flags)
{
    inode *di = dir->d_inode;
    dentry *d = d_lookup(dir, name);
    if (d)
        return d;
    if (!di->i_op || !di->i_op->lookup)
        return (dentry *)ERR_PTR(-ENOTDIR);
    d = d_alloc(dir, name);
    if (!d)
        return (dentry *)ERR_PTR(-ENOMEM);
    // Null means that the file system filled in the dentry it was given. Anything else, another
    // dentry or an error pointer, takes its place, so the new one is released.
    dentry *old = di->i_op->lookup(di, d, flags);
    if (old) {
        dput(d);
        d = old;
    }
    return d;
}

dentry *lookup_slow(const qstr *name, dentry *dir, unsigned int flags)
{
    inode *di = dir->d_inode;
    inode_lock_shared(di);
    dentry *d = lookup_slow_locked(name, dir, flags);
    inode_unlock_shared(di);
    return d;
}

// Pushes the link and returns the text still to be walked, or null when the link needed no further
// walking. It takes over the reference in link: before the push a failure must release it here,
// after the push terminate_walk does so through the stack.
const char *pick_link(nameidata *nd, path *link, int flags)
{
    // The embedded slots are full. Room for MAXSYMLINKS entries is enough for good, since each
    // push is also counted in total_link_count and refused at that number.
    if (nd->depth == EMBEDDED_LEVELS && nd->stack == nd->internal) {
        saved *p = (saved *)kmalloc(MAXSYMLINKS * sizeof(saved), GFP_KERNEL);
        if (!p) {
            path_put(link);
            return (const char *)ERR_PTR(-ENOMEM);
        }
        memcpy(p, nd->internal, sizeof(nd->internal));
        nd->stack = p;
    }
    // Counts every link of the walk, not just the nested ones, which is what ends a loop such as a
    // -> b, b -> a.
    if (nd->total_link_count++ >= MAXSYMLINKS) {
        path_put(link);
        return (const char *)ERR_PTR(-ELOOP);
    }
    saved *last = nd->stack + nd->depth++;
    last->link = *link;
    last->done = {};
    last->name = nullptr;
    inode *inode = link->dentry->d_inode;
    if (flags & WALK_TRAILING) {
        int err = 0;
        // With the protection on, a link in a sticky, world-writable directory is followed if the
        // follower or the directory's owner owns it. In a 01777 directory of uid 0, a link of uid
        // 1000 gives -EACCES to uid 1001, while a link of uid 0 is followed.
        if (sysctl_protected_symlinks && current_fsuid() != inode->i_uid &&
            (nd->dir_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
            !(uid_valid(nd->dir_uid) && nd->dir_uid == inode->i_uid))
            err = -EACCES;
        if (err)
            return (const char *)ERR_PTR(err);
    }
    if ((nd->flags & LOOKUP_NO_SYMLINKS) || (link->mnt->mnt_flags & MNT_NOSYMFOLLOW))
        return (const char *)ERR_PTR(-ELOOP);
    touch_atime(&last->link);
    const char *res = inode->i_link;
    if (!res) {
        if (!inode->i_op || !inode->i_op->get_link)
            return (const char *)ERR_PTR(-EINVAL);
        // A link that stands for an open file or a task's directory moves
        // the walk there through nd_jump_link.
        task_struct *t = current;
        // The previous value is put back afterwards, so a walk started inside another walk's
        // get_link does not leave the outer one without its nameidata.
        void *outer = t->link_walk;
        t->link_walk = nd;
        // Cleared first, so that the flag afterwards tells whether this very call jumped and not
        // an earlier link.
        nd->state &= ~ND_MAGIC_JUMP;
        res = inode->i_op->get_link(link->dentry, inode, &last->done);
        t->link_walk = outer;
        // nd_jump_link has already moved nd->path, so there is no body to walk and the link can be
        // popped. Null without a jump is treated as an error below.
        if (!res && (nd->state & ND_MAGIC_JUMP)) {
            put_link(nd);
            return nullptr;
        }
        if (IS_ERR_OR_NULL(res))
            return res ? res : (const char *)ERR_PTR(-ENOENT);
    }
    if (*res == '/') {
        int err = nd_jump_root(nd);
        if (err)
            return (const char *)ERR_PTR(err);
        // The walk already stands at the root, so the leading slashes are skipped and the rest is
        // walked as a relative name. A body of just "/" leaves nothing.
        while (*++res == '/') {
        }
    }
    if (*res)
        return res;
    // A pure jump: nothing left to walk in the body.
    put_link(nd);
    return nullptr;
}

// Steps onto d (a reference the caller gives up): mounts are crossed, a
// symlink that is to be followed returns its body.
const char *step_into(nameidata *nd, int flags, dentry *d)
{
    // Builds the new position beside the old one. nd->path must stay on the directory for now,
    // because a relative link body is resolved from the directory that contains the link.
    path p = {nd->path.mnt, d};
    mntget(p.mnt);
    bool jumped;
    int err = traverse_mounts(&p, &jumped, nd->flags);
    if (err) {
        path_put(&p);
        return (const char *)ERR_PTR(err);
    }
    if (jumped)
        nd->state |= ND_JUMPED;
    // Checked after crossing mounts, on the dentry really arrived at. This is where a missing
    // component becomes -ENOENT, since the lookups return negative dentries without an error.
    if (d_is_negative(p.dentry)) {
        path_put(&p);
        return (const char *)ERR_PTR(-ENOENT);
    }
    // Not a link, or a link to be taken as itself: the final component without LOOKUP_FOLLOW, or a
    // step made by "..". A link in the middle of a name is followed regardless of LOOKUP_FOLLOW.
    if (!d_is_symlink(p.dentry) || ((flags & WALK_TRAILING) && !(nd->flags & LOOKUP_FOLLOW)) ||
        (flags & WALK_NOFOLLOW)) {
        path_put(&nd->path);
        nd->path = p;
        nd->inode = p.dentry->d_inode;
        return nullptr;
    }
    return pick_link(nd, &p, flags);
}

// A mount of a whole file system contains all its dentries. A mount of a subdirectory may not: a
// rename can move a directory out from under mnt_root, and ".." from there would then leave the
// mounted part.
bool path_connected(vfsmount *mnt, dentry *d)
{
    super_block *sb = mnt->mnt_sb;
    if (mnt->mnt_root == sb->s_root)
        return true;
    return is_subdir(d, mnt->mnt_root);
}

// Handles the components that are not names. "." and an empty remainder stay in place and return
// null at once; ".." is resolved by the loop, then entered through step_into so that a mount on
// the parent is crossed.
const char *handle_dots(nameidata *nd, int type)
{
    if (type != LAST_DOTDOT)
        return nullptr;
    if (!nd->root.mnt)
        set_root(nd);
    dentry *parent;
    for (;;) {
        // At the root ".." stays where it is, except in a beneath lookup, where trying to go above
        // the starting directory is an error.
        if (path_equal(&nd->path, &nd->root)) {
            if (nd->flags & LOOKUP_BENEATH)
                return (const char *)ERR_PTR(-EXDEV);
            parent = dget(nd->path.dentry);
            break;
        }
        // The ordinary case: the parent lies in the same mount.
        if (nd->path.dentry != nd->path.mnt->mnt_root) {
            parent = dget_parent(nd->path.dentry);
            if (!path_connected(nd->path.mnt, parent)) {
                dput(parent);
                return (const char *)ERR_PTR(-ENOENT);
            }
            break;
        }
        // At the top of a mount, go to the place it is mounted on and try again. The loop is
        // needed because that place can itself be the top of another mount, or the walk's root.
        path up;
        if (!choose_mountpoint(&nd->path, &up)) {
            // No mount above this one: ".." stays put, as it does at the root.
            parent = dget(nd->path.dentry);
            break;
        }
        if (nd->flags & LOOKUP_NO_XDEV) {
            path_put(&up);
            return (const char *)ERR_PTR(-EXDEV);
        }
        path_put(&nd->path);
        nd->path = up;
        nd->inode = up.dentry->d_inode;
    }
    const char *r = step_into(nd, WALK_NOFOLLOW, parent);
    if (r)
        return r;
    // A concurrent mount or rename may have moved the directory outside the scope while ".." was
    // being resolved. The result cannot be relied on then, so the caller gets -EAGAIN and may try
    // again.
    if (nd->flags & LOOKUP_IS_SCOPED) {
        if (__atomic_load_n(&vfs_mount_seq, __ATOMIC_ACQUIRE) != nd->m_seq ||
            __atomic_load_n(&vfs_rename_seq, __ATOMIC_ACQUIRE) != nd->r_seq)
            return (const char *)ERR_PTR(-EAGAIN);
    }
    return nullptr;
}

// Takes one step for nd->last. Returns null when the step is complete, a link body that must be
// walked next, or an error pointer.
const char *walk_component(nameidata *nd, int flags)
{
    if (nd->last_type != LAST_NORM) {
        if (!(flags & WALK_MORE) && nd->depth)
            put_link(nd);
        return handle_dots(nd, nd->last_type);
    }
    dentry *d = lookup_fast(nd);
    if (IS_ERR(d))
        return (const char *)d;
    if (!d) {
        // Cached-only lookups do not ask the file system.
        if (nd->flags & LOOKUP_CACHED)
            return (const char *)ERR_PTR(-EAGAIN);
        d = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
        if (IS_ERR(d))
            return (const char *)d;
    }
    // Only now may the finished link go: nd->last can point into its body, and both lookups above
    // read the name.
    if (!(flags & WALK_MORE) && nd->depth)
        put_link(nd);
    return step_into(nd, flags, d);
}

// Walks all components but the last, leaving that one in nd->last and its directory in nd->path.
// Links met on the way are walked in the same loop instead of by recursion; depth counts the
// enclosing texts that are waiting to be resumed.
int link_path_walk(const char *name, nameidata *nd)
{
    int depth = 0;
    nd->last_type = LAST_ROOT;
    nd->flags |= LOOKUP_PARENT;
    while (*name == '/')
        name++;
    // The name was empty or only slashes. last_type stays LAST_ROOT, and the zero mode keeps the
    // sticky-directory checks from applying.
    if (!*name) {
        nd->dir_mode = 0;
        return 0;
    }
    for (;;) {
        int err = may_lookup(nd);
        if (err)
            return err;
        // The result packs the component's length in the upper 32 bits and its hash in the lower
        // 32.
        u64 hl = hash_name(nd->path.dentry, name);
        u32 len = (u32)(hl >> 32);
        int type = LAST_NORM;
        if (name[0] == '.') {
            // Both length and characters count: "..." has length 3 and ".a" has another second
            // character, so both are ordinary names.
            if (len == 2 && name[1] == '.') {
                type = LAST_DOTDOT;
                nd->state |= ND_JUMPED;
            } else if (len == 1) {
                type = LAST_DOT;
            }
        }
        if (type == LAST_NORM) {
            nd->state &= ~ND_JUMPED;
            dentry *parent = nd->path.dentry;
            // The file system may use a hash of its own. Length and hash are both read back, since
            // the operation is allowed to change them.
            if (parent->d_flags & DCACHE_OP_HASH) {
                qstr q = {(u32)hl, len, (const unsigned char *)name};
                err = parent->d_op->hash(parent, &q);
                if (err < 0)
                    return err;
                hl = (u64)q.len << 32 | q.hash;
                len = q.len;
            }
        }
        nd->last.hash = (u32)hl;
        nd->last.len = len;
        nd->last.name = (const unsigned char *)name;
        nd->last_type = type;
        name += len;
        const char *link;
        if (!*name)
            goto OK;
        do {
            name++;
        } while (*name == '/');
        // Trailing slashes do not start a new component: for "a/b/" the last one is "b", and
        // nd->last.name[len] is still the slash, which callers test for.
        if (!*name) {
        OK:
            if (!depth) {
                nd->dir_uid = nd->inode->i_uid;
                nd->dir_mode = nd->inode->i_mode;
                nd->flags &= ~LOOKUP_PARENT;
                return 0;
            }
            // The last component of a nested link.
            name = nd->stack[--depth].name;
            link = walk_component(nd, 0);
        } else {
            link = walk_component(nd, WALK_MORE);
        }
        if (link) {
            if (IS_ERR(link))
                return (int)PTR_ERR(link);
            // Remembers the rest of the current text and continues with the link's body. The
            // position has not moved onto a new directory, so the directory test below is skipped.
            nd->stack[depth++].name = name;
            name = link;
            continue;
        }
        // More components follow, so the one just entered has to be a directory.
        if (!d_is_dir(nd->path.dentry))
            return -ENOTDIR;
    }
}

// Steps onto the final component. A character after its name is a slash, so "link/" follows the
// link even without LOOKUP_FOLLOW and must end at a directory.
const char *lookup_last(nameidata *nd)
{
    if (nd->last_type == LAST_NORM && nd->last.name[nd->last.len])
        nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
    return walk_component(nd, WALK_TRAILING);
}

// The walk ends. Scoped lookups stay below their root by the rules of
// ".." and of absolute links; nothing is left to check.
int complete_walk(nameidata *)
{
    return 0;
}

// Opening an existing FIFO or regular file with O_CREAT in a sticky
// directory that others may write, when the protection asks for it.
int may_create_in_sticky(umode_t dir_mode, kuid_t dir_uid, inode *inode)
{
    // No objection if the protection for this file type is off, the directory is not sticky, or
    // the file belongs to the directory's owner or to the caller.
    if ((!sysctl_protected_fifos && S_ISFIFO(inode->i_mode)) ||
        (!sysctl_protected_regular && S_ISREG(inode->i_mode)) || !(dir_mode & S_ISVTX) ||
        inode->i_uid == dir_uid || current_fsuid() == inode->i_uid)
        return 0;
    // With level 1, a file of uid 1000 in a 01777 directory of uid 0 is refused to uid 1001. In a
    // 01770 directory the same open is refused from level 2 on.
    if ((dir_mode & S_IWOTH) ||
        ((dir_mode & S_IWGRP) && ((sysctl_protected_fifos >= 2 && S_ISFIFO(inode->i_mode)) ||
                                  (sysctl_protected_regular >= 2 && S_ISREG(inode->i_mode)))))
        return -EACCES;
    return 0;
}

// Full lookup. On success the references move to out; on failure out is not written. The nameidata
// is finished either way and needs nd_init before another use.
int path_lookupat(nameidata *nd, unsigned int flags, path *out)
{
    const char *s;
    int err = path_init(nd, &s, flags);
    if (!err && (flags & LOOKUP_DOWN)) {
        bool jumped;
        err = traverse_mounts(&nd->path, &jumped, nd->flags);
    }
    if (!err) {
        // Each round walks one text up to its last component. If that is a link to follow,
        // lookup_last returns its body and the next round walks it; null means the end has been
        // reached.
        while (!(err = link_path_walk(s, nd)) && (s = lookup_last(nd)) != nullptr) {
            if (IS_ERR(s)) {
                err = (int)PTR_ERR(s);
                break;
            }
        }
    }
    if (!err)
        err = complete_walk(nd);
    if (!err && (nd->flags & LOOKUP_DIRECTORY) && !d_is_dir(nd->path.dentry))
        err = -ENOTDIR;
    if (!err) {
        *out = nd->path;
        // Emptied so that terminate_walk does not drop the references just handed to the caller.
        nd->path = {};
    }
    terminate_walk(nd);
    return err;
}

// The walk up to the last component: the parent path and the last name.
int path_parentat(nameidata *nd, unsigned int flags, path *parent)
{
    const char *s;
    int err = path_init(nd, &s, flags);
    if (!err)
        err = link_path_walk(s, nd);
    if (!err)
        err = complete_walk(nd);
    if (!err) {
        *parent = nd->path;
        nd->path = {};
    }
    terminate_walk(nd);
    return err;
}

// Result of a walk to the parent. The parent path holds references that the caller must put, and
// last is valid only while name is.
struct parent_result {
    path parent;
    qstr last;
    int type;
    filename *name; // holds the text `last` points into
};

// Fills r on success alone. The remaining last component comes from the original name even if
// links were followed on the way, because link_path_walk returns only after nested bodies are used
// up. So putname must wait until r->last is no longer needed.
int filename_parentat(int dfd, filename *name, unsigned int flags, parent_result *r)
{
    if (IS_ERR(name))
        return (int)PTR_ERR(name);
    nameidata nd;
    nd_init(&nd, dfd, name, nullptr);
    int err = path_parentat(&nd, flags, &r->parent);
    if (!err) {
        r->last = nd.last;
        r->type = nd.last_type;
        r->name = name;
    }
    return err;
}

// A negative dentry for the last component, with the parent locked.
dentry *filename_create(int dfd, filename *name, path *p, unsigned int lookup_flags)
{
    bool want_dir = lookup_flags & LOOKUP_DIRECTORY;
    parent_result r;
    int err = filename_parentat(dfd, name, lookup_flags & LOOKUP_REVAL, &r);
    if (err)
        return (dentry *)ERR_PTR(err);
    if (r.type != LAST_NORM) {
        path_put(&r.parent);
        return (dentry *)ERR_PTR(-EEXIST);
    }
    inode *dir = r.parent.dentry->d_inode;
    inode_lock(dir);
    dentry *d = lookup_slow_locked(&r.last, r.parent.dentry, LOOKUP_CREATE | LOOKUP_EXCL);
    if (IS_ERR(d))
        goto unlock;
    // An existing entry is reported before the trailing slash is looked at, so "a/" gives -EEXIST
    // when a exists and -ENOENT when it does not.
    err = -EEXIST;
    if (d_is_positive(d))
        goto fail;
    // "a/" names a directory: only mkdir may create it.
    if (r.last.name[r.last.len] && !want_dir) {
        err = -ENOENT;
        goto fail;
    }
    *p = r.parent;
    return d;
fail:
    dput(d);
    d = (dentry *)ERR_PTR(err);
unlock:
    inode_unlock(dir);
    path_put(&r.parent);
    return d;
}

int may_create(inode *dir, dentry *child)
{
    if (d_is_positive(child))
        return -EEXIST;
    if (!dir->i_nlink && S_ISDIR(dir->i_mode))
        return -ENOENT; // a removed directory
    return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}

// True when the sticky bit forbids removal: the caller owns neither the entry nor the directory
// and lacks CAP_FOWNER.
bool check_sticky(inode *dir, inode *inode)
{
    if (!(dir->i_mode & S_ISVTX))
        return false;
    kuid_t fsuid = current_fsuid();
    if (inode->i_uid == fsuid || dir->i_uid == fsuid)
        return false;
    return !capable(CAP_FOWNER);
}

// Checks for removing victim or replacing it. isdir states what the caller expects: -ENOTDIR if a
// directory was expected and not found, -EISDIR the other way round.
int may_delete(inode *dir, dentry *victim, bool isdir)
{
    if (d_is_negative(victim))
        return -ENOENT;
    inode *inode = victim->d_inode;
    int err = inode_permission(dir, MAY_WRITE | MAY_EXEC);
    if (err)
        return err;
    if (check_sticky(dir, inode))
        return -EPERM;
    if (isdir) {
        if (!d_is_dir(victim))
            return -ENOTDIR;
        if (IS_ROOT(victim))
            return -EBUSY;
    } else if (d_is_dir(victim)) {
        return -EISDIR;
    }
    return 0;
}

} // namespace

extern "C" {

// Copies a kernel string into a single object with the text behind the header. An empty name needs
// LOOKUP_EMPTY, and PATH_MAX counts the terminator, so the longest text is PATH_MAX - 1
// characters.
filename *getname_flags_kernel(const char *name, int flags)
{
    size_t len = strnlen(name, PATH_MAX);
    if (len >= PATH_MAX)
        return (filename *)ERR_PTR(-ENAMETOOLONG);
    if (!len && !(flags & LOOKUP_EMPTY))
        return (filename *)ERR_PTR(-ENOENT);
    filename *r = (filename *)kmalloc(sizeof(filename) + len + 1, GFP_KERNEL);
    if (!r)
        return (filename *)ERR_PTR(-ENOMEM);
    memcpy(r->iname, name, len + 1);
    r->name = r->iname;
    r->uptr = nullptr;
    r->aname = nullptr;
    r->refcnt = 1;
    return r;
}

filename *getname_kernel(const char *name) { return getname_flags_kernel(name, 0); }

// Copies a name from user space and returns it with one reference, or an error pointer. Callers
// may pass the error on unchecked: the lookups report it and putname ignores it.
filename *getname_flags(const char __user *name, int flags)
{
    // One 4096-byte object: the header and, when it fits, the text.
    filename *r = (filename *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!r)
        return (filename *)ERR_PTR(-ENOMEM);
    r->name = r->iname;
    r->uptr = name;
    r->aname = nullptr;
    r->refcnt = 1;
    long len = strncpy_from_user(r->iname, name, EMBEDDED_NAME_MAX);
    if (len < 0) {
        kfree(r);
        return (filename *)ERR_PTR(len);
    }
    // The whole space was filled without meeting a terminator. The text is then copied again from
    // its start, now over the header too, which is why a separate header is allocated first.
    if (len == EMBEDDED_NAME_MAX) {
        // Too long for the embedded space: a header of its own, and the
        // whole object for the text.
        filename *h = (filename *)kmalloc(sizeof(filename), GFP_KERNEL);
        if (!h) {
            kfree(r);
            return (filename *)ERR_PTR(-ENOMEM);
        }
        char *text = (char *)r;
        *h = {text, name, 1, nullptr};
        r = h;
        len = strncpy_from_user(text, name, PATH_MAX);
        if (len < 0 || len == PATH_MAX) {
            putname(r);
            return (filename *)ERR_PTR(len < 0 ? len : -ENAMETOOLONG);
        }
    }
    if (!len && !(flags & LOOKUP_EMPTY)) {
        putname(r);
        return (filename *)ERR_PTR(-ENOENT);
    }
    return r;
}

filename *getname(const char __user *name) { return getname_flags(name, 0); }

filename *getname_uflags(const char __user *name, int uflags)
{
    return getname_flags(name, (uflags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0);
}

// Drops one reference. Null and error pointers are ignored, which lets the do_ functions release
// their names on one common exit path.
void putname(filename *name)
{
    if (IS_ERR_OR_NULL(name))
        return;
    if (--name->refcnt > 0)
        return;
    if (name->name != name->iname)
        kfree((void *)name->name); // the separately held text
    kfree(name);
}

void path_get(const path *p)
{
    mntget(p->mnt);
    dget(p->dentry);
}

void path_put(const path *p)
{
    dput(p->dentry);
    mntput(p->mnt);
}

bool path_equal(const path *a, const path *b) { return a->dentry == b->dentry && a->mnt == b->mnt; }

// Looks name up and fills out with references the caller must put. The name stays the caller's.
// After -ESTALE the whole walk is repeated once with LOOKUP_REVAL.
int filename_lookup(int dfd, filename *name, unsigned int flags, path *out, const path *root)
{
    if (IS_ERR(name))
        return (int)PTR_ERR(name);
    nameidata nd;
    nd_init(&nd, dfd, name, root);
    int err = path_lookupat(&nd, flags, out);
    if (err == -ESTALE) {
        nd_init(&nd, dfd, name, root);
        err = path_lookupat(&nd, flags | LOOKUP_REVAL, out);
    }
    return err;
}

int kern_path(const char *name, unsigned int flags, path *out)
{
    filename *f = getname_kernel(name);
    int err = filename_lookup(AT_FDCWD, f, flags, out, nullptr);
    putname(f);
    return err;
}

// The given directory serves as the start and also as the root, so absolute names begin there and
// ".." does not climb above it.
int vfs_path_lookup(dentry *d, vfsmount *mnt, const char *name, unsigned int flags, path *out)
{
    path root = {mnt, d};
    filename *f = getname_kernel(name);
    int err = filename_lookup(AT_FDCWD, f, flags, out, &root);
    putname(f);
    return err;
}

dentry *kern_path_create(int dfd, const char *name, path *p, unsigned int lookup_flags)
{
    filename *f = getname_kernel(name);
    if (IS_ERR(f))
        return (dentry *)f;
    dentry *d = filename_create(dfd, f, p, lookup_flags);
    putname(f);
    return d;
}

// Ends what filename_create began. The path goes last, since its dentry is still needed to find
// the inode to unlock.
void done_path_create(path *p, dentry *d)
{
    dput(d);
    inode_unlock(p->dentry->d_inode);
    path_put(p);
}

// Looks up one component under base, without crossing mounts or following links. The caller must
// hold base's inode lock. name needs no terminator at len, but may contain no slash or zero byte
// within it, and "." and ".." are refused.
dentry *lookup_one_len(const char *name, dentry *base, int len)
{
    if (len <= 0)
        return (dentry *)ERR_PTR(-EACCES);
    for (int i = 0; i < len; i++)
        if (name[i] == '/' || !name[i])
            return (dentry *)ERR_PTR(-EACCES);
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
        return (dentry *)ERR_PTR(-EACCES);
    qstr q = {full_name_hash(base, name, (unsigned int)len), (u32)len, (const unsigned char *)name};
    if (base->d_flags & DCACHE_OP_HASH) {
        int err = base->d_op->hash(base, &q);
        if (err < 0)
            return (dentry *)ERR_PTR(err);
    }
    int err = inode_permission(base->d_inode, MAY_EXEC);
    if (err)
        return (dentry *)ERR_PTR(err);
    return lookup_slow_locked(&q, base, 0);
}

// Like the other vfs_ creators, expects the directory locked and a negative dentry in it. Any type
// bits in mode are replaced by those of a regular file.
int vfs_create(inode *dir, dentry *d, umode_t mode, bool want_excl)
{
    int err = may_create(dir, d);
    if (err)
        return err;
    if (!dir->i_op || !dir->i_op->create)
        return -EACCES;
    mode &= 07777;
    mode |= S_IFREG;
    err = dir->i_op->create(dir, d, mode, want_excl);
    if (!err)
        fsnotify_create(dir, d);
    return err;
}

int vfs_mkdir(inode *dir, dentry *d, umode_t mode)
{
    int err = may_create(dir, d);
    if (err)
        return err;
    if (!dir->i_op || !dir->i_op->mkdir)
        return -EPERM;
    // Keeps the permission and sticky bits: a request for 07777 reaches the file system as 01777.
    mode &= (S_IRWXU | S_IRWXG | S_IRWXO | S_ISVTX);
    err = dir->i_op->mkdir(dir, d, mode);
    if (!err)
        fsnotify_create(dir, d);
    return err;
}

int vfs_mknod(inode *dir, dentry *d, umode_t mode, kdev_t dev)
{
    int err = may_create(dir, d);
    if (err)
        return err;
    // Device nodes need the capability; FIFOs and sockets do not.
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
        return -EPERM;
    if (!dir->i_op || !dir->i_op->mknod)
        return -EPERM;
    err = dir->i_op->mknod(dir, d, mode, dev);
    if (!err)
        fsnotify_create(dir, d);
    return err;
}

int vfs_symlink(inode *dir, dentry *d, const char *oldname)
{
    int err = may_create(dir, d);
    if (err)
        return err;
    if (!dir->i_op || !dir->i_op->symlink)
        return -EPERM;
    err = dir->i_op->symlink(dir, d, oldname);
    if (!err)
        fsnotify_create(dir, d);
    return err;
}

// Gives an existing inode a further name in dir, which the caller has locked. Both must be on the
// same superblock, and directories are refused.
int vfs_link(dentry *old_dentry, inode *dir, dentry *new_dentry)
{
    inode *inode = old_dentry->d_inode;
    if (!inode)
        return -ENOENT;
    int err = may_create(dir, new_dentry);
    if (err)
        return err;
    if (dir->i_sb != inode->i_sb)
        return -EXDEV;
    if (S_ISDIR(inode->i_mode))
        return -EPERM;
    if (!dir->i_op || !dir->i_op->link)
        return -EPERM;
    // An unnamed file may get a name only when it was made linkable.
    if (!inode->i_nlink && !(inode->i_state & I_LINKABLE))
        return -ENOENT;
    inode_lock(inode);
    err = dir->i_op->link(old_dentry, dir, new_dentry);
    // Linkable status is good for one successful link; from then on the inode is judged by its
    // link count like any other.
    if (!err && (inode->i_state & I_LINKABLE)) {
        spin_lock(&inode->i_lock);
        inode->i_state &= ~I_LINKABLE;
        spin_unlock(&inode->i_lock);
    }
    inode_unlock(inode);
    if (!err)
        fsnotify_link(dir, inode, new_dentry);
    return err;
}

// Unlink and rmdir differ only in the operation they call and in the
// directory's cached children, which go before its dentry does.
static int vfs_remove(inode *dir, dentry *d, bool isdir)
{
    int err = may_delete(dir, d, isdir);
    if (err)
        return err;
    int (*op)(inode *, dentry *) = nullptr;
    if (dir->i_op)
        op = isdir ? dir->i_op->rmdir : dir->i_op->unlink;
    if (!op)
        return -EPERM;
    // Remembered now because d_delete may detach the inode from the dentry, while the unlock and
    // the notification still need it.
    inode *target = d->d_inode;
    inode_lock(target);
    // Tested with the target locked. An entry that something is mounted on stays.
    if (d_mountpoint(d))
        err = -EBUSY;
    else
        err = op(dir, d);
    inode_unlock(target);
    if (!err) {
        fsnotify_remove(dir, d, target, isdir);
        if (isdir)
            shrink_dcache_parent(d);
        d_delete(d);
    }
    return err;
}

int vfs_unlink(inode *dir, dentry *d) { return vfs_remove(dir, d, false); }

int vfs_rmdir(inode *dir, dentry *d) { return vfs_remove(dir, d, true); }

// The caller must hold the locks on both directories. The checks come first, then the file
// system's rename, and the cached tree follows last, so a failure leaves the dentries where they
// were.
int vfs_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags)
{
    // Two names of the same inode: nothing is done, both names remain and the call succeeds.
    if (old_dentry->d_inode == new_dentry->d_inode)
        return 0;
    bool is_dir = d_is_dir(old_dentry);
    int err = may_delete(old_dir, old_dentry, is_dir);
    if (err)
        return err;
    if (d_is_negative(new_dentry))
        err = may_create(new_dir, new_dentry);
    else
        err = may_delete(new_dir, new_dentry, is_dir);
    if (err)
        return err;
    if (!old_dir->i_op || !old_dir->i_op->rename)
        return -EPERM;
    // Moving a directory to another parent changes its own ".." entry, so the directory itself
    // must be writable as well.
    if (is_dir && new_dir != old_dir) {
        err = inode_permission(old_dentry->d_inode, MAY_WRITE);
        if (err)
            return err;
    }
    if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
        return -EBUSY;
    // Read before the move, so the notification can still name the inode that was overwritten.
    inode *replaced = new_dentry->d_inode;
    err = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry, flags);
    if (err)
        return err;
    fsnotify_move(old_dir, old_dentry, new_dir, new_dentry, old_dentry->d_inode, replaced);
    __atomic_add_fetch(&vfs_rename_seq, 1, __ATOMIC_ACQ_REL);
    d_move(old_dentry, new_dentry);
    return 0;
}

// Copies at most buflen bytes and returns their number. The result is cut short silently and has
// no terminator, as with readlink.
int vfs_readlink(dentry *d, char *buf, int buflen)
{
    inode *inode = d->d_inode;
    if (!d_is_symlink(d))
        return -EINVAL;
    if (inode->i_op && inode->i_op->readlink)
        return inode->i_op->readlink(d, buf, buflen);
    delayed_call done = {};
    const char *link = inode->i_link;
    if (!link) {
        if (!inode->i_op || !inode->i_op->get_link)
            return -EINVAL;
        link = inode->i_op->get_link(d, inode, &done);
        if (IS_ERR(link))
            return (int)PTR_ERR(link);
    }
    int len = (int)strlen(link);
    if (len > buflen)
        len = buflen;
    // The copy must come before do_delayed_call, which may free the body.
    memcpy(buf, link, (size_t)len);
    do_delayed_call(&done);
    return len;
}

// Decides whether the caller may hard-link this inode when the protection is on. Owners and
// suitably privileged callers pass; others must meet the conditions below.
int may_linkat(const path *link)
{
    if (!sysctl_protected_hardlinks)
        return 0;
    inode *inode = link->dentry->d_inode;
    if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
        return -EOVERFLOW;
    if (inode_owner_or_capable(inode))
        return 0;
    // A regular file that is neither set-user-id nor set-group-id with
    // group execute, and that the caller may read and write.
    umode_t mode = inode->i_mode;
    if (S_ISREG(mode) && !(mode & S_ISUID) && (mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP) &&
        !inode_permission(inode, MAY_READ | MAY_WRITE))
        return 0;
    return -EPERM;
}

// Like the do_ functions below that take a filename, uses up name on every path. The umask is
// applied here: 0777 with umask 022 asks for 0755.
int do_mkdirat(int dfd, filename *name, umode_t mode)
{
    path p;
    dentry *d = filename_create(dfd, name, &p, LOOKUP_DIRECTORY);
    int err = IS_ERR(d) ? (int)PTR_ERR(d) : 0;
    if (!err) {
        err = vfs_mkdir(p.dentry->d_inode, d, (umode_t)(mode & ~current_fs()->umask));
        done_path_create(&p, d);
    }
    putname(name);
    return err;
}

int do_mknodat(int dfd, filename *name, umode_t mode, kdev_t dev)
{
    int err = 0;
    switch (mode & S_IFMT) {
    // A mode without type bits means a regular file.
    case 0:
        mode |= S_IFREG;
        break;
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        break;
    case S_IFDIR:
        err = -EPERM;
        break;
    default:
        err = -EINVAL;
    }
    if (!err) {
        path p;
        dentry *d = filename_create(dfd, name, &p, 0);
        err = IS_ERR(d) ? (int)PTR_ERR(d) : 0;
        if (!err) {
            // The umask may clear permission bits but not the type: S_IFIFO | 0666 with umask 022
            // becomes S_IFIFO | 0644.
            umode_t m = (umode_t)((mode & S_IFMT) | (mode & ~S_IFMT & ~current_fs()->umask));
            if (S_ISREG(m))
                err = vfs_create(p.dentry->d_inode, d, m, true);
            else
                err = vfs_mknod(p.dentry->d_inode, d, m, dev);
            done_path_create(&p, d);
        }
    }
    putname(name);
    return err;
}

int do_symlinkat(filename *from, int newdfd, filename *to)
{
    int err = IS_ERR(from) ? (int)PTR_ERR(from) : 0;
    if (!err) {
        path p;
        dentry *d = filename_create(newdfd, to, &p, 0);
        err = IS_ERR(d) ? (int)PTR_ERR(d) : 0;
        if (!err) {
            err = vfs_symlink(p.dentry->d_inode, d, from->name);
            done_path_create(&p, d);
        }
    }
    putname(from);
    putname(to);
    return err;
}

int do_linkat(int olddfd, filename *old, int newdfd, filename *new_, int flags)
{
    int err;
    // The paths are declared before the first goto because the jumps to out may not pass over an
    // initialisation.
    path old_path = {}, new_path;
    dentry *d;
    if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) {
        err = -EINVAL;
        goto out;
    }
    err = filename_lookup(olddfd, old, (flags & AT_SYMLINK_FOLLOW) ? LOOKUP_FOLLOW : 0, &old_path, nullptr);
    if (err)
        goto out;
    d = filename_create(newdfd, new_, &new_path, 0);
    err = IS_ERR(d) ? (int)PTR_ERR(d) : 0;
    if (!err) {
        err = -EXDEV;
        // The mounts are compared, not the file systems, so a link between two mounts of the same
        // file system fails with -EXDEV.
        if (old_path.mnt == new_path.mnt) {
            err = may_linkat(&old_path);
            if (!err)
                err = vfs_link(old_path.dentry, new_path.dentry->d_inode, d);
        }
        done_path_create(&new_path, d);
    }
    path_put(&old_path);
out:
    putname(old);
    putname(new_);
    return err;
}

// Shared body of unlink and rmdir: walks to the parent, then looks up and removes the last name
// with the parent locked.
static int do_remove(int dfd, filename *name, bool isdir)
{
    parent_result r;
    int err = filename_parentat(dfd, name, 0, &r);
    if (err)
        goto out;
    // Names without a removable last component. For rmdir, ".." gives -ENOTEMPTY, "." gives
    // -EINVAL and "/" gives -EBUSY; unlink answers -EISDIR to all three.
    if (r.type != LAST_NORM) {
        if (isdir)
            err = r.type == LAST_DOTDOT ? -ENOTEMPTY : r.type == LAST_DOT ? -EINVAL : -EBUSY;
        else
            err = -EISDIR;
        goto put;
    }
    {
        inode *dir = r.parent.dentry->d_inode;
        inode_lock(dir);
        dentry *d = lookup_slow_locked(&r.last, r.parent.dentry, 0);
        err = IS_ERR(d) ? (int)PTR_ERR(d) : 0;
        if (!err) {
            // "name/" can only mean a directory, which unlink does not remove, so the entry is
            // examined just to choose the error.
            if (!isdir && r.last.name[r.last.len])
                err = d_is_negative(d) ? -ENOENT : d_is_dir(d) ? -EISDIR : -ENOTDIR;
            else
                err = isdir ? vfs_rmdir(dir, d) : vfs_unlink(dir, d);
            dput(d);
        }
        inode_unlock(dir);
    }
put:
    path_put(&r.parent);
out:
    putname(name);
    return err;
}

int do_unlinkat(int dfd, filename *name) { return do_remove(dfd, name, false); }
int do_rmdir(int dfd, filename *name) { return do_remove(dfd, name, true); }

// Both parents are resolved before any lock is taken; the last names are looked up afterwards
// under the locks, so the checks and the rename see the same entries.
int do_renameat2(int olddfd, filename *from, int newdfd, filename *to, unsigned int flags)
{
    parent_result o, n;
    int err = -EINVAL;
    if (flags & ~1u) // only RENAME_NOREPLACE
        goto out;
    err = filename_parentat(olddfd, from, 0, &o);
    if (err)
        goto out;
    err = filename_parentat(newdfd, to, 0, &n);
    if (err)
        goto put_old;
    err = -EXDEV;
    if (o.parent.mnt != n.parent.mnt)
        goto put_new;
    err = -EBUSY;
    if (o.type != LAST_NORM || n.type != LAST_NORM)
        goto put_new;
    {
        super_block *sb = o.parent.dentry->d_sb;
        // Taken before the directory locks. It keeps other renames made through here on this file
        // system from changing the tree while is_subdir looks at it.
        mutex_lock(&sb->s_vfs_rename_mutex);
        inode *odir = o.parent.dentry->d_inode, *ndir = n.parent.dentry->d_inode;
        inode_lock(odir);
        // Both names may lie in one directory, whose lock must not be taken twice. The unlock
        // below repeats the test.
        if (ndir != odir)
            inode_lock(ndir);
        dentry *od = lookup_slow_locked(&o.last, o.parent.dentry, 0);
        // Null marks a lookup not made because the first one failed; the cleanup below therefore
        // tests for null as well as for errors.
        dentry *nd = IS_ERR(od) ? nullptr : lookup_slow_locked(&n.last, n.parent.dentry, LOOKUP_RENAME_TARGET);
        if (IS_ERR(od))
            err = (int)PTR_ERR(od);
        else if (IS_ERR(nd))
            err = (int)PTR_ERR(nd);
        else if (d_is_negative(od))
            err = -ENOENT;
        else if ((flags & 1u) && d_is_positive(nd))
            err = -EEXIST;
        else if (is_subdir(n.parent.dentry, od))
            err = -EINVAL; // into its own subtree
        else if (!d_is_dir(od) && (o.last.name[o.last.len] || n.last.name[n.last.len]))
            err = -ENOTDIR;
        else
            err = vfs_rename(odir, od, ndir, nd, flags);
        if (!IS_ERR_OR_NULL(nd))
            dput(nd);
        if (!IS_ERR(od))
            dput(od);
        if (ndir != odir)
            inode_unlock(ndir);
        inode_unlock(odir);
        mutex_unlock(&sb->s_vfs_rename_mutex);
    }
put_new:
    path_put(&n.parent);
put_old:
    path_put(&o.parent);
out:
    putname(from);
    putname(to);
    return err;
}

int do_readlinkat(int dfd, const char *name, char *buf, int bufsiz)
{
    if (bufsiz <= 0)
        return -EINVAL;
    filename *f = getname_flags_kernel(name, LOOKUP_EMPTY);
    path p;
    int err = filename_lookup(dfd, f, LOOKUP_EMPTY, &p, nullptr);
    putname(f);
    if (err)
        return err;
    err = d_is_symlink(p.dentry) ? vfs_readlink(p.dentry, buf, bufsiz) : -EINVAL;
    path_put(&p);
    return err;
}

// The open of the last component: lookup or create, then the checks and
// the open itself.
// The last step of an open: the checks on the kind of file, the mount and
// the permissions, O_TRUNC, then the file's own open. Takes over `target`'s
// references and `f` (freed on failure).
static file *open_target(file *f, path *target, int open_flag, int acc_mode, bool created)
{
    int err = 0;
    // A file created by this very open is already empty, so there is nothing to truncate.
    if (created)
        open_flag &= ~O_TRUNC;
    inode *inode = target->dentry->d_inode;
    if (!(open_flag & O_PATH)) {
        switch (inode->i_mode & S_IFMT) {
        // Reached when the walk ended on the link itself; a link has no contents to open without
        // O_PATH.
        case S_IFLNK:
            err = -ELOOP;
            break;
        case S_IFDIR:
            if (acc_mode & MAY_WRITE)
                err = -EISDIR;
            else if (acc_mode & MAY_EXEC)
                err = -EACCES;
            break;
        case S_IFBLK:
        case S_IFCHR:
            if (target->mnt->mnt_flags & MNT_NODEV)
                err = -EACCES;
            [[fallthrough]];
        case S_IFIFO:
        case S_IFSOCK:
            // Truncation has no meaning for devices, FIFOs and sockets, so the flag is ignored for
            // them instead of failing the open.
            open_flag &= ~O_TRUNC;
            break;
        case S_IFREG:
            if ((acc_mode & MAY_EXEC) && (target->mnt->mnt_flags & MNT_NOEXEC))
                err = -EACCES;
            break;
        }
        if (!err && (acc_mode & MAY_WRITE) && (target->mnt->mnt_flags & MNT_READONLY))
            err = -EROFS;
        if (!err)
            err = inode_permission(inode, MAY_OPEN | acc_mode);
        if (!err && (open_flag & O_NOATIME) && !inode_owner_or_capable(inode))
            err = -EPERM;
        // Runs after the permission checks, so a refused open leaves the contents alone.
        if (!err && (open_flag & O_TRUNC) && S_ISREG(inode->i_mode)) {
            inode_lock(inode);
            err = simple_setattr_size(inode, 0);
            inode_unlock(inode);
        }
    }
    if (!err) {
        f->f_path = *target;
        f->f_inode = inode;
        f->f_mapping = inode->i_mapping;
        // The file takes its own references.
        err = vfs_open_file(f);
        path_put(target);
        if (!err)
            return f;
        // The path's references were given up just above. Clearing it keeps fput from dropping
        // them a second time.
        f->f_path = {};
        fput(f);
        return (file *)ERR_PTR(err);
    }
    path_put(target);
    fput(f);
    return (file *)ERR_PTR(err);
}

file *open_path(const path *p, const open_flags *op)
{
    file *f = alloc_empty_file(op->open_flag, current_cred());
    if (IS_ERR(f))
        return f;
    path target = *p;
    // open_target gives up the references it is passed, so it gets its own and the caller's p
    // stays valid.
    path_get(&target);
    if ((op->lookup_flags & LOOKUP_DIRECTORY) && !d_is_dir(target.dentry)) {
        path_put(&target);
        fput(f);
        return (file *)ERR_PTR(-ENOTDIR);
    }
    return open_target(f, &target, op->open_flag, op->acc_mode, false);
}

// Opens by name, creating the file if asked. The file object is allocated before the walk, so
// running out of memory for it cannot leave a newly created file behind. The name remains the
// caller's.
file *path_openat_ex(int dfd, filename *name, const open_flags *op, const path *root)
{
    int open_flag = op->open_flag;
    file *f = alloc_empty_file(open_flag, current_cred());
    if (IS_ERR(f))
        return f;
    nameidata nd;
    nd_init(&nd, dfd, name, root);
    int err;
    const char *s;
    dentry *d = nullptr;
    bool created = false;
    path target;
    unsigned int flags = (unsigned int)op->lookup_flags;
    if (open_flag & O_PATH) {
        err = path_lookupat(&nd, flags, &target);
        // path_lookupat has already ended the walk, so just the file object is left to release.
        if (err)
            goto fail_noterm;
        goto do_open;
    }
    err = path_init(&nd, &s, flags | LOOKUP_OPEN | ((open_flag & O_CREAT) ? LOOKUP_CREATE : 0));
    if (err)
        goto fail;
    for (;;) {
        err = link_path_walk(s, &nd);
        if (err)
            goto fail;
        // The last component.
        if (nd.last_type != LAST_NORM) {
            if (open_flag & O_CREAT) {
                err = -EISDIR;
                goto fail;
            }
            // "." , ".." or "/" as the last component: there is no name to look up, just a place
            // to go to.
            s = handle_dots(&nd, nd.last_type);
        } else if (!(open_flag & O_CREAT)) {
            if (nd.last.name[nd.last.len])
                nd.flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
            s = walk_component(&nd, WALK_TRAILING);
        } else {
            if (nd.last.name[nd.last.len]) {
                err = -EISDIR;
                goto fail;
            }
            inode *dir = nd.path.dentry->d_inode;
            // Held from the lookup to the creation, so that two opens with O_CREAT cannot both
            // find the name missing and create it.
            inode_lock(dir);
            d = lookup_slow_locked(&nd.last, nd.path.dentry, nd.flags);
            if (IS_ERR(d)) {
                inode_unlock(dir);
                err = (int)PTR_ERR(d);
                goto fail;
            }
            if (d_is_negative(d)) {
                err = may_create(dir, d);
                if (!err && (nd.path.mnt->mnt_flags & MNT_READONLY))
                    err = -EROFS;
                if (!err && (!dir->i_op || !dir->i_op->create))
                    err = -EACCES;
                if (!err)
                    err = dir->i_op->create(dir, d, (umode_t)(op->mode & ~current_fs()->umask) | S_IFREG,
                                            open_flag & O_EXCL);
                if (err) {
                    inode_unlock(dir);
                    dput(d);
                    goto fail;
                }
                fsnotify_create(dir, d);
                created = true;
                f->f_mode |= FMODE_CREATED;
            } else if (open_flag & O_EXCL) {
                inode_unlock(dir);
                dput(d);
                err = -EEXIST;
                goto fail;
            }
            inode_unlock(dir);
            // As in walk_component, the link is released after the lookup, because nd.last may
            // point into its body.
            if (nd.depth)
                put_link(&nd);
            s = step_into(&nd, WALK_TRAILING, d);
        }
        if (!s)
            break;
        if (IS_ERR(s)) {
            err = (int)PTR_ERR(s);
            goto fail;
        }
    }
    err = complete_walk(&nd);
    if (err)
        goto fail;
    // An existing file was reached through O_CREAT. Directories cannot be opened this way, and
    // sticky directories may add a restriction.
    if ((open_flag & O_CREAT) && !created) {
        err = d_is_dir(nd.path.dentry) ? -EISDIR : may_create_in_sticky(nd.dir_mode, nd.dir_uid, nd.inode);
        if (err)
            goto fail;
    }
    if ((nd.flags & LOOKUP_DIRECTORY) && !d_is_dir(nd.path.dentry)) {
        err = -ENOTDIR;
        goto fail;
    }
    target = nd.path;
    nd.path = {};
    terminate_walk(&nd);
do_open:
    // The requested access is not checked against a new file's own mode, so O_CREAT | O_WRONLY
    // with mode 0444 still yields a writable descriptor.
    return open_target(f, &target, open_flag, created ? 0 : op->acc_mode, created);
fail:
    terminate_walk(&nd);
fail_noterm:
    fput(f);
    return (file *)ERR_PTR(err);
}

// O_TMPFILE: an unnamed regular file in the directory the name leads to,
// made by the directory's tmpfile operation; unless O_EXCL was given,
// linkat may give it a name later.
file *path_open_tmpfile(int dfd, filename *name, const open_flags *op)
{
    nameidata nd;
    nd_init(&nd, dfd, name, nullptr);
    path dir;
    int err = path_lookupat(&nd, (unsigned int)op->lookup_flags | LOOKUP_DIRECTORY, &dir);
    if (err)
        return (file *)ERR_PTR(err);
    inode *di = dir.dentry->d_inode;
    file *f = nullptr;
    dentry *child = nullptr;
    if (!di->i_op || !di->i_op->tmpfile)
        err = -EOPNOTSUPP;
    else if (dir.mnt->mnt_flags & MNT_READONLY)
        err = -EROFS;
    else
        err = inode_permission(di, MAY_WRITE | MAY_EXEC);
    if (!err) {
        f = alloc_empty_file(op->open_flag, current_cred());
        if (IS_ERR(f)) {
            err = (int)PTR_ERR(f);
            f = nullptr;
        }
    }
    if (!err) {
        // No directory entry can be called "/", so the placeholder name cannot clash with a real
        // file.
        child = d_alloc_name(dir.dentry, "/");
        if (!child)
            err = -ENOMEM;
    }
    if (!err) {
        // Borrowed references: the file system needs the path to find the dentry, but dir and
        // child are still released below.
        f->f_path = {dir.mnt, child};
        inode_lock(di);
        err = di->i_op->tmpfile(di, f, (umode_t)(op->mode & ~current_fs()->umask) | S_IFREG);
        inode_unlock(di);
    }
    if (!err) {
        inode *ino = child->d_inode;
        // O_EXCL here means that the file must stay unnamed. Without it vfs_link accepts the inode
        // despite its link count of zero.
        if (!(op->open_flag & O_EXCL)) {
            spin_lock(&ino->i_lock);
            ino->i_state |= I_LINKABLE;
            spin_unlock(&ino->i_lock);
        }
        f->f_path = {dir.mnt, child};
        f->f_inode = ino;
        f->f_mapping = ino->i_mapping;
        f->f_mode |= FMODE_CREATED;
        err = vfs_open_file(f); // takes its own references
    }
    // The file holds its own references once open.
    if (child)
        dput(child);
    path_put(&dir);
    if (err) {
        if (f) {
            // The borrowed path was released above, so it is cleared before fput can try to
            // release it again.
            f->f_path = {};
            f->f_inode = nullptr;
            fput(f);
        }
        return (file *)ERR_PTR(err);
    }
    return f;
}

// ---- the system calls ----

#define RENAME_NOREPLACE 0x1

// A device number as user space encodes it in 32 bits: minor bits 0-7 and
// 20-31, major bits 8-19.
static kdev_t new_decode_dev(u32 dev)
{
    // Example: 0x00100801 gives major 8; its minor has 0x01 from the low byte and 0x100 from bit
    // 20, together 257.
    unsigned int major = (dev & 0xfff00) >> 8;
    unsigned int minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return MKDEV(major, minor);
}

long sys_mkdirat(long dfd, long name, long mode) { return do_mkdirat((int)dfd, getname((const char *)name), (umode_t)mode); }
long sys_mkdir(long name, long mode) { return do_mkdirat(AT_FDCWD, getname((const char *)name), (umode_t)mode); }
long sys_mknodat(long dfd, long name, long mode, long dev)
{
    return do_mknodat((int)dfd, getname((const char *)name), (umode_t)mode, new_decode_dev((u32)dev));
}
long sys_mknod(long name, long mode, long dev) { return sys_mknodat(AT_FDCWD, name, mode, dev); }
long sys_rmdir(long name) { return do_rmdir(AT_FDCWD, getname((const char *)name)); }
long sys_unlink(long name) { return do_unlinkat(AT_FDCWD, getname((const char *)name)); }
long sys_unlinkat(long dfd, long name, long flag)
{
    // Flags are checked before the name is copied in, so the early return has nothing to release.
    if (flag & ~AT_REMOVEDIR)
        return -EINVAL;
    if (flag & AT_REMOVEDIR)
        return do_rmdir((int)dfd, getname((const char *)name));
    return do_unlinkat((int)dfd, getname((const char *)name));
}
long sys_symlinkat(long oldname, long newdfd, long newname)
{
    return do_symlinkat(getname((const char *)oldname), (int)newdfd, getname((const char *)newname));
}
long sys_symlink(long oldname, long newname) { return sys_symlinkat(oldname, AT_FDCWD, newname); }
long sys_linkat(long olddfd, long oldname, long newdfd, long newname, long flags)
{
    if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    // Linking an open descriptor by an empty name needs the right to find
    // files by their handles.
    if ((flags & AT_EMPTY_PATH) && !capable(CAP_DAC_READ_SEARCH))
        return -ENOENT;
    // AT_EMPTY_PATH allows the old name to be empty, in which case olddfd itself is linked; the
    // new name must not be empty.
    return do_linkat((int)olddfd, getname_uflags((const char *)oldname, (int)flags), (int)newdfd,
                     getname((const char *)newname), (int)flags);
}
long sys_link(long oldname, long newname) { return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0); }
long sys_renameat2(long olddfd, long oldname, long newdfd, long newname, long flags)
{
    if (flags & ~(long)RENAME_NOREPLACE)
        return -EINVAL;
    return do_renameat2((int)olddfd, getname((const char *)oldname), (int)newdfd, getname((const char *)newname),
                        (unsigned int)flags);
}
long sys_renameat(long olddfd, long oldname, long newdfd, long newname)
{
    return sys_renameat2(olddfd, oldname, newdfd, newname, 0);
}
long sys_rename(long oldname, long newname) { return sys_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0); }

// An empty name is accepted and refers to dfd itself, which can be a descriptor opened on a link
// with O_PATH.
long sys_readlinkat(long dfd, long name, long ubuf, long bufsiz)
{
    if ((int)bufsiz <= 0)
        return -EINVAL;
    filename *f = getname_flags((const char *)name, LOOKUP_EMPTY);
    path p;
    int err = filename_lookup((int)dfd, f, LOOKUP_EMPTY, &p, nullptr);
    putname(f);
    if (err)
        return err;
    // The kernel buffer holds PATH_MAX bytes, so a larger request is cut to that; a bufsiz of
    // 10000 is handled as PATH_MAX.
    int size = (int)bufsiz < PATH_MAX ? (int)bufsiz : PATH_MAX;
    char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!buf) {
        path_put(&p);
        return -ENOMEM;
    }
    err = d_is_symlink(p.dentry) ? vfs_readlink(p.dentry, buf, size) : -EINVAL;
    path_put(&p);
    // Only the bytes of the body are copied out, without a terminator, and their count is the
    // return value.
    if (err > 0 && copy_to_user((void *)ubuf, buf, (unsigned long)err))
        err = -EFAULT;
    kfree(buf);
    return err;
}
long sys_readlink(long name, long buf, long bufsiz) { return sys_readlinkat(AT_FDCWD, name, buf, bufsiz); }

} // extern "C"
