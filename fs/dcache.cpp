// The dentry cache: name hashing, the hash table of (parent, name) pairs and
// the dentry tree. Lookups take references; the walk never runs without
// them, so one spinlock guards the table and the parent/child lists.
#include <kavro/dcache.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

// Keeps named dentries in a tree and a hash table and manages their lifetime by reference count. A
// new dentry starts with one reference, no inode and no place in the table; d_instantiate gives it
// an inode and d_rehash makes it visible to d_lookup. Each child holds a reference on its parent,
// so a parent outlives its children. When the last reference goes, dput either parks a hashed
// dentry on the unused list or unlinks and frees it, then carries on with the parent. The table,
// tree links, counts and statistics change under dcache_lock, while inode release and freeing
// happen after it is dropped.
DEFINE_SPINLOCK(dcache_lock);
hlist_head *dentry_hashtable;
// The value 32 is only a placeholder: shifting a 32-bit hash by 32 is undefined, so users of
// d_hash first check that the table exists.
unsigned int d_hash_shift = 32;
// All live dentries, those parked on dentry_lru, and those without an inode. A dentry can be in
// all three counts at once.
unsigned long nr_dentry, nr_unused, nr_negative;
LIST_HEAD(dentry_lru);

// Valid for s from 1 to 31; 0 would shift right by the full width.
inline u32 rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

// One mixing round over a 4-byte word.
inline void hash_mix(u32 &x, u32 &y, u32 a)
{
    x ^= a;
    y ^= x;
    x = rol32(x, 7);
    x += y;
    y = rol32(y, 20);
    y *= 9;
}

// Multiplication carries low bits upwards, which matters because d_hash picks the bucket from the
// top bits.
inline u32 fold_hash(u32 x, u32 y) { return (y ^ (x * 0x61c88647u)) * 0x61c88647u; }

// Assembles the same value as word_len does for four full bytes, on any byte order and alignment;
// full_name_hash and hash_until agree only because of this.
inline u32 load_le32(const char *p)
{
    const unsigned char *b = (const unsigned char *)p;
    return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}

// Bytes of `p` before the first 0 or (with slash) '/', at most 4: the word
// is read byte by byte, so nothing past the terminator is touched.
inline unsigned int word_len(const char *p, bool slash, u32 *word)
{
    u32 w = 0;
    unsigned int i = 0;
    for (; i < 4; i++) {
        unsigned char c = (unsigned char)p[i];
        if (!c || (slash && c == '/'))
            break;
        w |= (u32)c << (8 * i);
    }
    *word = w;
    return i;
}

// Returns the length in the high 32 bits and the hash in the low 32. "abcdef" mixes "abcd" as a
// full word, folds "ef" in as the tail and yields length 6. A length that is a multiple of 4 ends
// on an empty tail of 0, which leaves x unchanged. Only the low 32 bits of the salt count.
u64 hash_until(const void *salt, const char *name, bool slash)
{
    u32 x = 0, y = (u32)(uintptr_t)salt;
    u64 len = 0;
    for (;;) {
        u32 a;
        unsigned int n = word_len(name + len, slash, &a);
        if (n < 4) {
            x ^= a; // the partial word, masked to its bytes
            len += n;
            break;
        }
        hash_mix(x, y, a);
        len += 4;
    }
    return len << 32 | fold_hash(x, y);
}

hlist_head *d_hash(u32 hash) { return dentry_hashtable + (hash >> d_hash_shift); }

// A long name may be shared between dentries after d_move, so its block goes only with the last
// user. The count sits in a header in front of the characters, found back from the name pointer.
void dentry_free(dentry *d)
{
    if (!d_name_inline(d)) {
        external_name *p = container_of((unsigned char *)d->d_name.name, external_name, name[0]);
        if (__atomic_sub_fetch(&p->count, 1, __ATOMIC_ACQ_REL) == 0)
            kfree(p);
    }
    kfree(d);
}

// Swaps only the type bits and keeps all other flags. Must run whenever d_inode changes, or the
// cached type no longer matches the inode.
void set_type_flags(dentry *d, inode *inode)
{
    unsigned int t = DCACHE_MISS_TYPE;
    if (inode) {
        switch (inode->i_mode & S_IFMT) {
        case S_IFDIR:
            t = DCACHE_DIRECTORY_TYPE;
            break;
        case S_IFLNK:
            t = DCACHE_SYMLINK_TYPE;
            break;
        case S_IFREG:
            t = DCACHE_REGULAR_TYPE;
            break;
        default:
            t = DCACHE_SPECIAL_TYPE;
            break;
        }
    }
    d->d_flags = (d->d_flags & ~DCACHE_ENTRY_TYPE) | t;
}

// Takes a reference under dcache_lock; the first one takes the dentry off
// the unused list.
static void dget_dlock(dentry *d)
{
    if (d->d_count++ == 0 && !list_empty(&d->d_lru)) {
        list_del_init(&d->d_lru);
        nr_unused--;
    }
}

// Unlinks a dentry whose count fell to zero from everything; returns its
// parent (still referenced by the child) and inode for the caller to drop.
void dentry_kill_locked(dentry *d, dentry **parent, inode **inode)
{
    if (d->d_flags & DCACHE_HASHED) {
        hlist_del_init(&d->d_hash);
        d->d_flags &= ~DCACHE_HASHED;
    }
    if (!list_empty(&d->d_lru)) {
        list_del_init(&d->d_lru);
        nr_unused--;
    }
    list_del_init(&d->d_child);
    *inode = d->d_inode;
    if (d->d_inode) {
        list_del_init(&d->d_alias);
        d->d_inode = nullptr;
    } else {
        // A dentry without an inode was counted as negative; one with an inode left that count in
        // d_instantiate.
        nr_negative--;
    }
    *parent = IS_ROOT(d) ? nullptr : d->d_parent;
    nr_dentry--;
}

// Decides whether an unused dentry stays cached. It runs with dcache_lock held, so a delete_
// callback must not call anything that takes that lock; a nonzero result from it refuses caching.
bool retain_dentry(dentry *d)
{
    if (d_unhashed(d))
        return false;
    if (d->d_op && d->d_op->delete_ && d->d_op->delete_(d))
        return false;
    return true;
}

} // namespace

extern "C" {

// Must give the same hash as hash_until for the same bytes and salt, since entries hashed by one
// are looked up through the other. Here the length is given, so a 0 or '/' byte is hashed like any
// other.
u32 full_name_hash(const void *salt, const char *name, unsigned int len)
{
    u32 x = 0, y = (u32)(uintptr_t)salt;
    for (; len >= 4; len -= 4, name += 4)
        hash_mix(x, y, load_le32(name));
    u32 a = 0;
    for (unsigned int i = 0; i < len; i++)
        a |= (u32)(unsigned char)name[i] << (8 * i);
    x ^= a;
    return fold_hash(x, y);
}

u64 hashlen_string(const void *salt, const char *name) { return hash_until(salt, name, false); }

u64 hash_name(const void *salt, const char *name) { return hash_until(salt, name, true); }

void dcache_init_table(hlist_head *table, unsigned int order)
{
    dentry_hashtable = table;
    // With order 10 the shift is 22, so the top ten bits select one of 1024 buckets. The table
    // must have 1 << order heads, and order must be at least 1.
    d_hash_shift = 32 - order;
}

// For callers that walk the tree themselves. Between lock and unlock they must not call dget, dput
// or other functions here that take the lock, as that would deadlock.
void dcache_tree_lock() { spin_lock(&dcache_lock); }
void dcache_tree_unlock() { spin_unlock(&dcache_lock); }

static dentry *__d_alloc(super_block *sb, const qstr *name)
{
    dentry *d = (dentry *)kzalloc(sizeof *d, GFP_KERNEL);
    if (!d)
        return nullptr;
    unsigned char *dname = d->d_iname;
    // The terminator needs a byte too, so the longest inline name is DNAME_INLINE_LEN - 1 bytes.
    if (name->len >= DNAME_INLINE_LEN) {
        external_name *p = (external_name *)kmalloc(sizeof(external_name) + name->len + 1, GFP_KERNEL);
        if (!p) {
            kfree(d);
            return nullptr;
        }
        p->count = 1;
        p->spare = 0;
        dname = p->name;
    }
    memcpy(dname, name->name, name->len);
    dname[name->len] = 0;
    d->d_name.name = dname;
    d->d_name.len = name->len;
    d->d_name.hash = name->hash;
    d->d_count = 1;
    // Being its own parent marks a dentry as a root; d_alloc replaces this with the real parent.
    d->d_parent = d;
    d->d_sb = sb;
    INIT_HLIST_NODE(&d->d_hash);
    INIT_LIST_HEAD(&d->d_lru);
    INIT_LIST_HEAD(&d->d_child);
    INIT_LIST_HEAD(&d->d_subdirs);
    INIT_LIST_HEAD(&d->d_alias);
    if (sb && sb->s_d_op)
        d_set_d_op(d, sb->s_d_op);
    // Runs before the dentry is counted, so a failure can free it without correcting the
    // statistics.
    if (d->d_op && d->d_op->init) {
        int err = d->d_op->init(d);
        if (err) {
            dentry_free(d);
            return nullptr;
        }
    }
    spin_lock(&dcache_lock);
    nr_dentry++;
    nr_negative++;
    spin_unlock(&dcache_lock);
    return d;
}

dentry *d_alloc(dentry *parent, const qstr *name)
{
    dentry *d = __d_alloc(parent->d_sb, name);
    if (!d)
        return nullptr;
    spin_lock(&dcache_lock);
    // The child's reference, given back by dput when the child is killed. A plain increment does
    // not take the parent off the unused list, so the caller must already hold a reference on it.
    parent->d_count++;
    d->d_parent = parent;
    list_add(&d->d_child, &parent->d_subdirs);
    spin_unlock(&dcache_lock);
    return d;
}

// Places the text at the end of the buffer and returns its start. Eight characters in a 32-byte
// buffer begin at offset 23, with the terminator in the last byte. Text of 64 characters or more
// fails even if the buffer is larger.
char *dynamic_dname(char *buf, int buflen, const char *fmt, ...)
{
    char tmp[64];
    va_list args;
    va_start(args, fmt);
    int n = KAVRO_PRINTFN(vsnprintf)(tmp, sizeof tmp, fmt, args);
    va_end(args);
    if (n < 0 || n >= (int)sizeof tmp || n + 1 > buflen)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    char *out = buf + buflen - (n + 1);
    memcpy(out, tmp, (size_t)n + 1);
    return out;
}

dentry *d_alloc_anon(super_block *sb)
{
    static const qstr anon = QSTR_INIT("/", 1);
    return __d_alloc(sb, &anon);
}

dentry *d_alloc_name(dentry *parent, const char *name)
{
    qstr q;
    q.name = (const unsigned char *)name;
    // The parent is the salt, as in d_hash_and_lookup, so equal names in different directories
    // usually hash differently.
    u64 hl = hashlen_string(parent, name);
    q.hash = (u32)hl;
    q.len = (u32)(hl >> 32);
    return d_alloc(parent, &q);
}

// Records in the flags which callbacks exist, so that hot paths such as name_matches test a bit
// rather than follow the table pointer.
void d_set_d_op(dentry *d, const dentry_ops_table *op)
{
    d->d_op = op;
    if (!op)
        return;
    if (op->hash)
        d->d_flags |= DCACHE_OP_HASH;
    if (op->compare)
        d->d_flags |= DCACHE_OP_COMPARE;
    if (op->revalidate)
        d->d_flags |= DCACHE_OP_REVALIDATE;
    if (op->delete_)
        d->d_flags |= DCACHE_OP_DELETE;
}

// Consumes the caller's inode reference either way: the new root keeps it, or it is dropped when
// allocation fails.
dentry *d_make_root(inode *root_inode)
{
    if (!root_inode)
        return nullptr;
    dentry *d = d_alloc_anon(root_inode->i_sb);
    if (!d) {
        iput(root_inode);
        return nullptr;
    }
    d_instantiate(d, root_inode);
    return d;
}

// Takes over the caller's inode reference rather than adding one. The dentry must have no inode
// yet, because nr_negative is lowered without a check. A null inode leaves it negative and just
// sets the type.
void d_instantiate(dentry *d, inode *inode)
{
    spin_lock(&dcache_lock);
    if (inode) {
        list_add(&d->d_alias, &inode->i_dentry);
        d->d_inode = inode;
        nr_negative--;
    }
    set_type_flags(d, inode);
    spin_unlock(&dcache_lock);
}

void d_tmpfile(file *f, inode *inode)
{
    dentry *d = f->f_path.dentry;
    drop_nlink(inode);
    spin_lock(&dcache_lock);
    int n = snprintf((char *)d->d_iname, DNAME_INLINE_LEN, "#%lu", inode->i_ino);
    d->d_name.name = d->d_iname;
    // snprintf returns the untruncated length, so it is clamped to what fits. Inode 42 gives "#42"
    // and length 3.
    d->d_name.len = (u32)(n < DNAME_INLINE_LEN ? n : DNAME_INLINE_LEN - 1);
    spin_unlock(&dcache_lock);
    d_instantiate(d, inode);
}

void d_instantiate_new(dentry *d, inode *inode)
{
    // The dentry gets its inode before those waiting on the new inode are let go.
    d_instantiate(d, inode);
    unlock_new_inode(inode);
}

// Needs dcache_lock held and the name's hash final, since that selects the bucket. Does nothing if
// already hashed, as a second insertion would corrupt the chain.
static void __d_rehash_locked(dentry *d)
{
    if (!(d->d_flags & DCACHE_HASHED) && dentry_hashtable) {
        hlist_add_head(&d->d_hash, d_hash(d->d_name.hash));
        d->d_flags |= DCACHE_HASHED;
    }
}

void d_rehash(dentry *d)
{
    spin_lock(&dcache_lock);
    __d_rehash_locked(d);
    spin_unlock(&dcache_lock);
}

// The inode goes in before hashing, so a lookup cannot find the dentry half set up. With a null
// inode this caches the fact that the name does not exist.
void d_add(dentry *d, inode *inode)
{
    d_instantiate(d, inode);
    d_rehash(d);
}

dentry *d_splice_alias(inode *inode, dentry *d)
{
    // Directories have one alias; a second one would be a loop in the tree.
    if (inode && S_ISDIR(inode->i_mode)) {
        // Unhashed aliases other than roots are not found, so a directory whose old dentry was
        // dropped can be attached again.
        dentry *alias = d_find_alias(inode);
        if (alias) {
            // The inode reference is used up on refusal just as on success.
            iput(inode);
            dput(alias);
            return (dentry *)ERR_PTR(-ELOOP);
        }
    }
    d_add(d, inode);
    return nullptr;
}

// The hash is compared before any callback, so a file system whose compare treats "A" and "a" as
// equal must also hash them equally. The callback returns 0 for a match.
static bool name_matches(const dentry *parent, const dentry *d, const qstr *name)
{
    if (d->d_name.hash != name->hash || d->d_parent != parent)
        return false;
    if (parent->d_flags & DCACHE_OP_COMPARE)
        return !parent->d_op->compare(d, d->d_name.len, (const char *)d->d_name.name, name);
    return d->d_name.len == name->len && !memcmp(d->d_name.name, name->name, name->len);
}

// Returns a referenced dentry, possibly a negative one, or null on a miss. The reference is taken
// under the same lock as the match, so the dentry cannot be freed in between.
dentry *d_lookup(const dentry *parent, const qstr *name)
{
    if (!dentry_hashtable)
        return nullptr;
    dentry *found = nullptr, *d;
    spin_lock(&dcache_lock);
    hlist_for_each_entry(d, d_hash(name->hash), d_hash) {
        if (name_matches(parent, d, name)) {
            dget_dlock(d);
            found = d;
            break;
        }
    }
    spin_unlock(&dcache_lock);
    return found;
}

// Overwrites name->hash, which the directory's own hash callback may then replace. Callers must
// tell apart an error pointer, null for a miss, and a dentry.
dentry *d_hash_and_lookup(dentry *dir, qstr *name)
{
    name->hash = full_name_hash(dir, (const char *)name->name, name->len);
    if (dir->d_flags & DCACHE_OP_HASH) {
        int err = dir->d_op->hash(dir, name);
        if (err < 0)
            return (dentry *)ERR_PTR(err);
    }
    return d_lookup(dir, name);
}

dentry *d_find_alias(inode *inode)
{
    dentry *found = nullptr, *d;
    spin_lock(&dcache_lock);
    list_for_each_entry(d, &inode->i_dentry, d_alias) {
        if (!d_unhashed(d) || IS_ROOT(d)) {
            dget_dlock(d);
            found = d;
            break;
        }
    }
    spin_unlock(&dcache_lock);
    return found;
}

// Needs dcache_lock held. Once unhashed, a dentry is refused by retain_dentry, so its last dput
// frees it instead of parking it.
void __d_drop(dentry *d)
{
    if (d->d_flags & DCACHE_HASHED) {
        hlist_del_init(&d->d_hash);
        d->d_flags &= ~DCACHE_HASHED;
    }
}

void d_drop(dentry *d)
{
    spin_lock(&dcache_lock);
    __d_drop(d);
    spin_unlock(&dcache_lock);
}

void d_delete(dentry *d)
{
    // The last user turns the dentry negative; others see it unhashed.
    spin_lock(&dcache_lock);
    inode *inode = d->d_inode;
    // With a single user the dentry stays hashed and now answers lookups with "no such file".
    // Otherwise the other holders keep the inode until the last of them calls dput.
    if (d->d_count == 1 && inode) {
        list_del_init(&d->d_alias);
        d->d_inode = nullptr;
        nr_negative++;
        set_type_flags(d, nullptr);
        spin_unlock(&dcache_lock);
        iput(inode);
        return;
    }
    __d_drop(d);
    spin_unlock(&dcache_lock);
}

// Moving "a" under P onto "b" under Q leaves d as "b" under Q; Q gains a reference and P loses
// one. The target keeps its own name, parent and reference.
void d_move(dentry *d, dentry *target)
{
    // d takes target's name and place; target leaves the table.
    spin_lock(&dcache_lock);
    // The bucket depends on the hash, so d must leave the table before its name changes.
    __d_drop(d);
    __d_drop(target);
    unsigned char *dname = d->d_iname;
    // Remembered now because the name pointer is overwritten below; the block is released after
    // unlocking.
    external_name *old_ext = d_name_inline(d) ? nullptr
                                              : container_of((unsigned char *)d->d_name.name, external_name, name[0]);
    if (!d_name_inline(target)) {
        external_name *p = container_of((unsigned char *)target->d_name.name, external_name, name[0]);
        // Sharing the long name needs no allocation, so the move cannot fail halfway.
        __atomic_add_fetch(&p->count, 1, __ATOMIC_ACQ_REL);
        dname = p->name;
    } else {
        memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
    }
    d->d_name.name = dname;
    d->d_name.len = target->d_name.len;
    d->d_name.hash = target->d_name.hash;
    dentry *old_parent = d->d_parent, *new_parent = target->d_parent;
    list_del(&d->d_child);
    d->d_parent = new_parent;
    list_add(&d->d_child, &new_parent->d_subdirs);
    bool reparent = old_parent != new_parent;
    if (reparent)
        new_parent->d_count++;
    __d_rehash_locked(d);
    spin_unlock(&dcache_lock);
    if (old_ext && __atomic_sub_fetch(&old_ext->count, 1, __ATOMIC_ACQ_REL) == 0)
        kfree(old_ext);
    // Has to wait until the lock is released, since dput takes it and may free the old parent.
    if (reparent)
        dput(old_parent);
}

dentry *dget(dentry *d)
{
    if (d) {
        spin_lock(&dcache_lock);
        dget_dlock(d);
        spin_unlock(&dcache_lock);
    }
    return d;
}

// A root returns itself. The caller's hold on d keeps the parent's count above zero, so the unused
// list needs no attention here.
dentry *dget_parent(dentry *d)
{
    spin_lock(&dcache_lock);
    dentry *p = d->d_parent;
    p->d_count++;
    spin_unlock(&dcache_lock);
    return p;
}

// Loops up the tree instead of recursing, so a deep chain does not use up the stack. If b is the
// only user of its parent a, killing b brings a to zero and the next round handles a. Null is
// accepted.
void dput(dentry *d)
{
    while (d) {
        spin_lock(&dcache_lock);
        if (--d->d_count > 0) {
            spin_unlock(&dcache_lock);
            return;
        }
        if (retain_dentry(d)) {
            // Unused: kept for the next lookup until pruned.
            list_add_tail(&d->d_lru, &dentry_lru);
            nr_unused++;
            spin_unlock(&dcache_lock);
            return;
        }
        dentry *parent;
        inode *inode;
        dentry_kill_locked(d, &parent, &inode);
        spin_unlock(&dcache_lock);
        // Nothing links to the dentry any more, so callbacks can run without the lock. They see
        // d_inode already cleared, but the name is still valid until dentry_free.
        if (d->d_op && d->d_op->release)
            d->d_op->release(d);
        if (inode) {
            if (d->d_op && d->d_op->iput)
                d->d_op->iput(d, inode);
            else
                iput(inode);
        }
        dentry_free(d);
        d = parent;
    }
}

// Frees the unused dentries below `parent`, leaves first.
void shrink_dcache_parent(dentry *parent)
{
    // Dropping the lock to free a victim makes saved positions stale, so each round searches again
    // from the top. If unused b lies in a and nothing else holds a, the first round frees b, which
    // parks a, and the second frees a.
    for (;;) {
        dentry *victim = nullptr;
        spin_lock(&dcache_lock);
        // Depth-first search for an unused leaf.
        dentry *this_parent = parent;
        list_head *next = this_parent->d_subdirs.next;
        while (next != &this_parent->d_subdirs || this_parent != parent) {
            // End of a child list: climb to the parent and go on with the next sibling.
            if (next == &this_parent->d_subdirs) {
                dentry *child = this_parent;
                this_parent = child->d_parent;
                next = child->d_child.next;
                continue;
            }
            dentry *d = list_entry(next, dentry, d_child);
            if (!list_empty(&d->d_subdirs)) {
                this_parent = d;
                next = d->d_subdirs.next;
                continue;
            }
            if (d->d_count == 0) {
                victim = d;
                break;
            }
            next = next->next;
        }
        if (!victim) {
            spin_unlock(&dcache_lock);
            return;
        }
        // One reference is made up so that dput brings the count back to zero and runs the normal
        // kill path, including the drop on the parent.
        victim->d_count = 1; // taken off the LRU by the kill below
        if (!list_empty(&victim->d_lru)) {
            list_del_init(&victim->d_lru);
            nr_unused--;
        }
        // Without this, retain_dentry could park the victim again and the search would find it
        // forever.
        __d_drop(victim);
        spin_unlock(&dcache_lock);
        dput(victim);
    }
}

void shrink_dcache_sb(super_block *sb)
{
    if (sb->s_root)
        shrink_dcache_parent(sb->s_root);
}

// Drops the references the in-memory file systems hold on their pinned
// dentries (one per positive dentry), below and including root.
void d_genocide(dentry *root)
{
    for (;;) {
        dentry *victim = nullptr;
        spin_lock(&dcache_lock);
        // Post-order: a directory is taken after its children.
        dentry *this_parent = root;
        list_head *next = this_parent->d_subdirs.next;
        for (;;) {
            if (next == &this_parent->d_subdirs) {
                // Reached once a directory's children are done. The starting dentry itself is
                // never picked, and unhashed ones count as handled, which is what makes the rounds
                // end.
                if (!d_unhashed(this_parent) && !d_really_is_negative(this_parent) && this_parent != root) {
                    victim = this_parent;
                    break;
                }
                if (this_parent == root)
                    break;
                dentry *child = this_parent;
                this_parent = child->d_parent;
                next = child->d_child.next;
                continue;
            }
            dentry *d = list_entry(next, dentry, d_child);
            if (!list_empty(&d->d_subdirs)) {
                this_parent = d;
                next = d->d_subdirs.next;
                continue;
            }
            if (!d_unhashed(d) && !d_really_is_negative(d)) {
                victim = d;
                break;
            }
            next = next->next;
        }
        if (!victim) {
            spin_unlock(&dcache_lock);
            return;
        }
        // Unhashed, the dentry goes with its last reference.
        __d_drop(victim);
        spin_unlock(&dcache_lock);
        // Drops just the pinning reference; a dentry still in use elsewhere survives, unhashed,
        // until its last user lets go.
        dput(victim);
    }
}

// A dentry counts as lying below itself. The lock is held for the whole climb so that d_move
// cannot change a parent midway.
bool is_subdir(dentry *d, dentry *ancestor)
{
    spin_lock(&dcache_lock);
    bool r = false;
    for (;;) {
        if (d == ancestor) {
            r = true;
            break;
        }
        if (IS_ROOT(d))
            break;
        d = d->d_parent;
    }
    spin_unlock(&dcache_lock);
    return r;
}

void dentry_stat(unsigned long *nr, unsigned long *unused, unsigned long *negative)
{
    // One lock section for all three, so the numbers belong to the same moment.
    spin_lock(&dcache_lock);
    *nr = nr_dentry;
    *unused = nr_unused;
    *negative = nr_negative;
    spin_unlock(&dcache_lock);
}

} // extern "C"
