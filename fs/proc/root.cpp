// The "proc" type: its mount options, super block and root directory, which
// shows the registered entries, "self", "thread-self" and one directory per
// process.
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/proc.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "internal.h"

namespace {

// Turns mount options into a proc super block and serves its root directory. A mount context
// starts zeroed, parsing fills it and marks in its mask what was given, and proc_fill_super or
// proc_reconfigure copies the marked settings into the super block's proc_fs_info. Root lookup and
// readdir consult that info to decide whether registered entries show, then continue with the
// per-process half through proc_pid_hooks_installed, which may be null. Inode allocation and
// freeing both choose their allocator by proc_inode_cachep, so that pointer must not change while
// inodes exist.
enum { Opt_gid, Opt_hidepid, Opt_subset };

const fs_parameter_spec proc_fs_parameters[] = {
    fsparam_u32("gid", Opt_gid),
    fsparam_string("hidepid", Opt_hidepid),
    fsparam_string("subset", Opt_subset),
    {},
};

// Read in both directions: proc_parse_hidepid_name goes from name to value for the parser,
// proc_hidepid_name from value to name for the options shown.
const struct {
    const char *name;
    int value;
} hidepid_names[] = {
    {"off", HIDEPID_OFF},
    {"noaccess", HIDEPID_NO_ACCESS},
    {"invisible", HIDEPID_INVISIBLE},
    {"ptraceable", HIDEPID_NOT_PTRACEABLE},
};

// The settings a mount context collects before they reach the super block.
struct proc_fs_context {
    int hidepid;
    int pidonly;
    kgid_t gid;
    unsigned int mask; // which of them were given
};
// One mask bit per option, because a zero in the context is ambiguous: gid=0 sets its bit and
// replaces an earlier gid, while an absent gid leaves it alone.
#define PROC_SET_GID 1u
#define PROC_SET_HIDEPID 2u
#define PROC_SET_SUBSET 4u

// Compares with the named constants one by one instead of a range, so a number between or beyond
// them is refused.
bool valid_hidepid(long v)
{
    return v == HIDEPID_OFF || v == HIDEPID_NO_ACCESS || v == HIDEPID_INVISIBLE || v == HIDEPID_NOT_PTRACEABLE;
}

// Takes a number or a name. The first character decides: a digit commits to the numeric form, so
// "4x" fails as a bad number and is not tried as a name, while "-1" and the empty string go to the
// name table. ctx changes only on success.
int proc_parse_hidepid_param(proc_fs_context *ctx, fs_parameter *param)
{
    if (param->type != fs_value_is_string || !param->string) {
        printk(KERN_ERR "proc: unexpected type of hidepid value\n");
        return -EINVAL;
    }
    const char *s = param->string;
    if (*s >= '0' && *s <= '9') {
        unsigned int v;
        if (kstrtouint(s, 10, &v) || !valid_hidepid(v)) {
            // Out-of-range numbers are shown as the int they parse to.
            long long shown = 0;
            // Stops once the value reaches the int limit, so a long digit string cannot overflow
            // the sum. "99999999999" stops after ten digits at 9999999999 and is printed as
            // 2147483647; "4x" prints 4.
            for (const char *p = s; *p >= '0' && *p <= '9' && shown < 0x7fffffff; p++)
                shown = shown * 10 + (*p - '0');
            printk(KERN_ERR "bad hide_pid value: %d\n", (int)(shown > 0x7fffffff ? 0x7fffffff : shown));
            return -EINVAL;
        }
        ctx->hidepid = (int)v;
        return 0;
    }
    int v = proc_parse_hidepid_name(s);
    if (v < 0) {
        printk(KERN_ERR "proc: unknown value of hidepid - %s\n", s);
        return -EINVAL;
    }
    ctx->hidepid = v;
    return 0;
}

// Empty members are skipped, so "pid,,pid" is accepted, and an empty or null value succeeds with
// the setting off. "pid,net" fails after pidonly was already switched on; the caller then leaves
// the mask bit alone.
int proc_parse_subset_param(proc_fs_context *ctx, const char *value)
{
    // A list separated by commas is possible in principle; "pid" is the
    // only member known.
    ctx->pidonly = PROC_PIDONLY_OFF;
    while (value && *value) {
        const char *comma = strchr(value, ',');
        size_t len = comma ? (size_t)(comma - value) : strlen(value);
        if (len == 3 && !memcmp(value, "pid", 3)) {
            ctx->pidonly = PROC_PIDONLY_ON;
        } else if (len) {
            printk(KERN_ERR "proc: unsupported subset option - %.*s\n", (int)len, value);
            return -EINVAL;
        }
        value = comma ? comma + 1 : nullptr;
    }
    return 0;
}

// Sets a mask bit only after its value parsed. A key the table does not know is offered as the
// mount source, and if that is refused too the result is EINVAL, not ENOPARAM.
int proc_parse_param(fs_context *fc, fs_parameter *param)
{
    proc_fs_context *ctx = (proc_fs_context *)fc->fs_private;
    fs_parse_result result;
    if (param->key && !strcmp(param->key, "hidepid")) {
        // Parsed here: the table's string check would hide the type message.
        int err = proc_parse_hidepid_param(ctx, param);
        if (!err)
            ctx->mask |= PROC_SET_HIDEPID;
        return err;
    }
    int opt = fs_parse(fc, proc_fs_parameters, param, &result);
    if (opt == -ENOPARAM) {
        opt = vfs_parse_fs_param_source(fc, param);
        return opt == -ENOPARAM ? -EINVAL : opt;
    }
    if (opt < 0)
        return opt;
    switch (opt) {
    case Opt_gid:
        ctx->gid = (kgid_t)result.uint_32;
        ctx->mask |= PROC_SET_GID;
        break;
    case Opt_subset:
        if (proc_parse_subset_param(ctx, param->string))
            return -EINVAL;
        ctx->mask |= PROC_SET_SUBSET;
        break;
    }
    return 0;
}

// Copies only what the mask marks. On a remount with just gid=5, pid_gid becomes 5 while hide_pid
// and pidonly keep their present values.
void proc_apply_options(proc_fs_info *fsi, const proc_fs_context *ctx)
{
    if (ctx->mask & PROC_SET_GID)
        fsi->pid_gid = ctx->gid;
    if (ctx->mask & PROC_SET_HIDEPID)
        fsi->hide_pid = ctx->hidepid;
    if (ctx->mask & PROC_SET_SUBSET)
        fsi->pidonly = ctx->pidonly;
}

// ---- the root directory ----

// Root positions: 0 and 1 the dots, from 2 the registered entries; from
// PROC_POS_SELF on what the per-process half lists.
constexpr loff_t_k PROC_POS_SELF = 0x10000000;

// Registered entries come first, so one of them wins over a process entry of the same name. Only
// ENOENT moves on to the hooks; another error, or a result found, is returned as it is. With
// subset=pid the registered entries are skipped entirely.
dentry *proc_root_lookup(inode *dir, dentry *d, unsigned int flags)
{
    proc_fs_info *fsi = proc_sb_info(dir->i_sb);
    if (fsi->pidonly != PROC_PIDONLY_ON) {
        dentry *r = proc_lookup_de(dir, d, &proc_root);
        if (!IS_ERR(r) || PTR_ERR(r) != -ENOENT)
            return r;
    }
    if (proc_pid_hooks_installed)
        return proc_pid_hooks_installed->lookup(dir, d, flags);
    return (dentry *)ERR_PTR(-ENOENT);
}

// The position tells which half to list, so a listing resumes where the previous call stopped. A
// zero from proc_readdir_de ends this call before the position jumps to PROC_POS_SELF; otherwise
// the process half would begin with entries still unlisted.
int proc_root_readdir(file *f, dir_context *ctx)
{
    proc_fs_info *fsi = proc_sb_info(file_inode(f)->i_sb);
    if (ctx->pos < PROC_POS_SELF) {
        if (fsi->pidonly == PROC_PIDONLY_ON) {
            if (ctx->pos < 2) {
                // An entry with no children, on the stack, lets the same routine emit the dots
                // alone. Its list head must be initialized, since a zeroed one is not an empty
                // list.
                proc_dir_entry empty = {};
                INIT_LIST_HEAD(&empty.subdir);
                if (!proc_readdir_de(f, ctx, &empty, 2))
                    return 0;
            }
        } else if (!proc_readdir_de(f, ctx, &proc_root, 2)) {
            return 0;
        }
        ctx->pos = PROC_POS_SELF;
    }
    return proc_pid_hooks_installed ? proc_pid_hooks_installed->readdir(f, ctx, PROC_POS_SELF) : 0;
}

const file_ops_table proc_root_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_root_readdir,
};

const inode_ops_table proc_root_inode_operations = {
    .lookup = proc_root_lookup,
};

// ---- inodes and the super block ----

inode *proc_alloc_inode(super_block *)
{
    // Zeroed memory matters: proc_free_inode tests pid, i_private and pde, and frees sysctl_path,
    // in inodes where they may not have been set.
    proc_inode *pi = (proc_inode *)(proc_inode_cachep ? kmem_cache_zalloc(proc_inode_cachep, GFP_KERNEL)
                                                      : kzalloc(sizeof(proc_inode), GFP_KERNEL));
    return pi ? &pi->vfs_inode : nullptr;
}

// Gives back the references the inode holds before its own memory goes. The allocator test mirrors
// proc_alloc_inode.
void proc_free_inode(inode *i)
{
    proc_inode *pi = PROC_I(i);
    if (pi->pid && proc_pid_hooks_installed)
        proc_pid_hooks_installed->put_pid(pi->pid);
    if (pi->vfs_inode.i_private && proc_pid_hooks_installed && proc_pid_hooks_installed->drop_net)
        proc_pid_hooks_installed->drop_net(pi->vfs_inode.i_private);
    if (pi->pde)
        pde_put(pi->pde);
    kfree(pi->sysctl_path);
    if (proc_inode_cachep)
        kmem_cache_free(proc_inode_cachep, pi);
    else
        kfree(pi);
}

// Prints settings that differ from the defaults, each with a leading comma to extend the mount
// line. A hidepid given as a number is shown by name.
int proc_show_options(seq_file *m, dentry *root)
{
    proc_fs_info *fsi = proc_sb_info(root->d_sb);
    if (fsi->pid_gid != GLOBAL_ROOT_GID)
        seq_printf(m, ",gid=%u", (unsigned int)fsi->pid_gid);
    if (fsi->hide_pid != HIDEPID_OFF)
        seq_printf(m, ",hidepid=%s", proc_hidepid_name(fsi->hide_pid));
    if (fsi->pidonly != PROC_PIDONLY_OFF)
        seq_printf(m, ",subset=pid");
    return 0;
}

const super_ops_table proc_sops = {
    .alloc_inode = proc_alloc_inode,
    .free_inode = proc_free_inode,
    .drop_inode = nullptr,
    .statfs = simple_statfs,
    .show_options = proc_show_options,
};

int proc_fill_super(super_block *sb, fs_context *fc)
{
    proc_fs_context *ctx = (proc_fs_context *)fc->fs_private;
    proc_fs_info *fsi = (proc_fs_info *)kzalloc(sizeof *fsi, GFP_KERNEL);
    if (!fsi)
        return -ENOMEM;
    // fsi is fresh from kzalloc, so options that were not given stay zero.
    proc_apply_options(fsi, ctx);
    // From here proc_kill_sb frees fsi, which is why the later error returns do not.
    sb->s_fs_info = fsi;
    sb->s_flags |= SB_NODIRATIME | SB_NOSUID | SB_NOEXEC;
    sb->s_blocksize = 1024;
    sb->s_magic = PROC_SUPER_MAGIC;
    sb->s_op = &proc_sops;
    sb->s_d_op = &proc_misc_dentry_ops;
    sb->s_time_gran = 1;
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    inode *root = proc_get_inode(sb, &proc_root);
    if (!root) {
        printk(KERN_ERR "proc_fill_super: get root inode failed\n");
        return -ENOMEM;
    }
    // Replaces the operations proc_get_inode chose, before d_make_root makes the inode reachable,
    // so that the root also finds processes.
    root->i_op = &proc_root_inode_operations;
    root->i_fop = &proc_root_operations;
    sb->s_root = d_make_root(root);
    if (!sb->s_root) {
        printk(KERN_ERR "proc_fill_super: allocate dentry failed\n");
        return -ENOMEM;
    }
    return 0;
}

int proc_get_tree(fs_context *fc) { return get_tree_nodev(fc, proc_fill_super); }

int proc_reconfigure(fs_context *fc)
{
    super_block *sb = fc->root->d_sb;
    proc_apply_options(proc_sb_info(sb), (proc_fs_context *)fc->fs_private);
    return 0;
}

// The context can be freed after a successful mount as well: proc_apply_options copied its values
// and the super block keeps no pointer to it.
void proc_fs_context_free(fs_context *fc) { kfree(fc->fs_private); }

const fs_context_operations proc_fs_context_ops = {
    .free = proc_fs_context_free,
    .parse_param = proc_parse_param,
    .get_tree = proc_get_tree,
    .reconfigure = proc_reconfigure,
};

int proc_init_fs_context(fs_context *fc)
{
    proc_fs_context *ctx = (proc_fs_context *)kzalloc(sizeof *ctx, GFP_KERNEL);
    if (!ctx)
        return -ENOMEM;
    fc->fs_private = ctx;
    fc->ops = &proc_fs_context_ops;
    return 0;
}

void proc_kill_sb(super_block *sb)
{
    // Fetched before the teardown and freed after it, because inodes and operations may still
    // consult the info while the super block is shut down.
    proc_fs_info *fsi = proc_sb_info(sb);
    kill_anon_super(sb);
    kfree(fsi);
}

fs_type_record proc_fs_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT | FS_DISALLOW_NOTIFY_PERM,
    .init_fs_context = proc_init_fs_context,
    .parameters = proc_fs_parameters,
    .kill_sb = proc_kill_sb,
};

} // namespace

extern "C" {

// The caller still has to set operations and owner details; here the inode gets a number, its mode
// and three equal timestamps. Returns null when no inode can be had.
inode *proc_new_inode(super_block *sb, umode_t mode)
{
    inode *i = new_inode(sb);
    if (!i)
        return nullptr;
    i->i_ino = get_next_ino();
    i->i_mode = mode;
    i->i_atime = i->i_mtime = i->i_ctime = current_time(i);
    return i;
}

int proc_parse_hidepid_name(const char *s)
{
    for (auto &h : hidepid_names)
        if (h.value != HIDEPID_OFF && !strcmp(s, h.name))
            return h.value;
    return -EINVAL;
}

const char *proc_hidepid_name(int v)
{
    for (auto &h : hidepid_names)
        if (h.value == v)
            return h.name;
    return "off";
}

// Null until the process part is installed; the users in lookup, readdir and inode freeing test it
// first.
const proc_pid_hooks *proc_pid_hooks_installed;
kmem_cache *proc_inode_cachep;

// The tree's fixed entries and the type.
int proc_fs_register()
{
    proc_symlink("mounts", nullptr, "self/mounts");
    proc_symlink("net", nullptr, "self/net");
    // The pointer is needed as the parent of "nfsd". Without it that child is skipped, since a
    // null parent would place it in the root.
    proc_dir_entry *fs = proc_mkdir("fs", nullptr);
    if (fs) {
        proc_dir_entry *nfsd = proc_mkdir("nfsd", fs);
        if (nfsd)
            nfsd->flags |= PDE_PERMANENT_EMPTY;
    }
    // Must precede the two paths below, which are created inside it.
    proc_mkdir("tty", nullptr);
    proc_mkdir("tty/ldisc", nullptr);
    proc_mkdir("tty/driver", nullptr);
    // Registered last, so the fixed entries are in place before the type can be mounted.
    return register_filesystem(&proc_fs_type);
}

} // extern "C"
