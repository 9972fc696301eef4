// debugfs: diagnostic files on their own kernfs tree ("debugfs", mounted
// on /sys/kernel/debug by user space), the typed value helpers and the
// mount options uid, gid and mode (default 0700).
#include <kavro/debugfs.h>
#include <kavro/err.h>
#include <kavro/fs_context.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/page.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#define DEBUGFS_MAGIC 0x64626720
#define DEBUGFS_DEFAULT_MODE 0700

namespace {

kernfs_root *debugfs_root;

struct debugfs_mount_opts {
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
};
debugfs_mount_opts mount_opts = {0, 0, DEBUGFS_DEFAULT_MODE};

kernfs_node *parent_or_root(debugfs_entry *parent) { return parent ? parent : kernfs_root_to_node(debugfs_root); }

void parent_name(kernfs_node *parent, char *buf, size_t size)
{
    if (parent->parent)
        kernfs_name(parent, buf, size);
    else
        KAVRO_PRINTFN(snprintf)(buf, size, "(null)");
}

// The record behind a file: its operations and the creator's data.
struct debugfs_file {
    const debugfs_file_ops *ops;
    void *data;
};

ssize_t_k debugfs_kf_read(kernfs_open_file *of, char *buf, size_t count, loff_t_k pos)
{
    debugfs_file *df = (debugfs_file *)of->kn->priv;
    if (!df->ops->show)
        return -EIO;
    char *page = (char *)get_zeroed_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    seq_file m{};
    seq_init_buffer(&m, page, PAGE_SIZE);
    int err = df->ops->show(&m, df->data);
    ssize_t_k n = 0;
    if (err) {
        n = err;
    } else {
        size_t len = m.count < PAGE_SIZE ? m.count : PAGE_SIZE;
        if ((size_t)pos < len) {
            n = (ssize_t_k)(len - (size_t)pos);
            if ((size_t)n > count)
                n = (ssize_t_k)count;
            memcpy(buf, page + pos, (size_t)n);
        }
    }
    free_page((unsigned long)page);
    return n;
}

ssize_t_k debugfs_kf_write(kernfs_open_file *of, char *buf, size_t count, loff_t_k)
{
    debugfs_file *df = (debugfs_file *)of->kn->priv;
    if (!df->ops->write)
        return -EIO;
    return df->ops->write(df->data, buf, count);
}

const kernfs_ops debugfs_kfops = {
    .read = debugfs_kf_read,
    .write = debugfs_kf_write,
};

// Typed values.
enum value_kind { V_U8, V_U16, V_U32, V_U64, V_X8, V_X16, V_X32, V_X64, V_BOOL };

struct value_file {
    debugfs_file df;
    value_kind kind;
    void *ptr;
};

unsigned long long load(const value_file *v)
{
    switch (v->kind) {
    case V_U8:
    case V_X8:
        return *(u8 *)v->ptr;
    case V_U16:
    case V_X16:
        return *(u16 *)v->ptr;
    case V_U32:
    case V_X32:
        return *(u32 *)v->ptr;
    case V_BOOL:
        return *(bool *)v->ptr;
    default:
        return *(u64 *)v->ptr;
    }
}

int value_show(seq_file *m, void *data)
{
    value_file *v = (value_file *)data;
    unsigned long long x = load(v);
    switch (v->kind) {
    case V_X8:
        seq_printf(m, "0x%02llx\n", x);
        break;
    case V_X16:
        seq_printf(m, "0x%04llx\n", x);
        break;
    case V_X32:
        seq_printf(m, "0x%08llx\n", x);
        break;
    case V_X64:
        seq_printf(m, "0x%016llx\n", x);
        break;
    case V_BOOL:
        seq_printf(m, "%c\n", x ? 'Y' : 'N');
        break;
    default:
        seq_printf(m, "%llu\n", x);
        break;
    }
    return 0;
}

ssize_t_k value_write(void *data, const char *buf, size_t count)
{
    value_file *v = (value_file *)data;
    if (v->kind == V_BOOL) {
        bool b;
        if (kstrtobool(buf, &b))
            return -EINVAL;
        *(bool *)v->ptr = b;
        return (ssize_t_k)count;
    }
    char tmp[32];
    size_t n = count < sizeof tmp - 1 ? count : sizeof tmp - 1;
    memcpy(tmp, buf, n);
    tmp[n] = '\0';
    if (n && tmp[n - 1] == '\n')
        tmp[n - 1] = '\0';
    unsigned long long x;
    if (kstrtoull(tmp, 0, &x))
        return -EINVAL;
    switch (v->kind) {
    case V_U8:
    case V_X8:
        if (x > 0xff)
            return -ERANGE;
        *(u8 *)v->ptr = (u8)x;
        break;
    case V_U16:
    case V_X16:
        if (x > 0xffff)
            return -ERANGE;
        *(u16 *)v->ptr = (u16)x;
        break;
    case V_U32:
    case V_X32:
        if (x > 0xffffffffull)
            return -ERANGE;
        *(u32 *)v->ptr = (u32)x;
        break;
    default:
        *(u64 *)v->ptr = x;
        break;
    }
    return (ssize_t_k)count;
}

const debugfs_file_ops value_ops = {value_show, value_write};
const debugfs_file_ops value_ro_ops = {value_show, nullptr};

int u32_array_show(seq_file *m, void *data)
{
    debugfs_u32_array *a = (debugfs_u32_array *)((value_file *)data)->ptr;
    for (u32 i = 0; i < a->n_elements; i++)
        seq_printf(m, "%u%c", a->array[i], i + 1 == a->n_elements ? '\n' : ' ');
    return 0;
}
const debugfs_file_ops u32_array_ops = {u32_array_show, nullptr};

int regset_show(seq_file *m, void *data)
{
    debugfs_regset32 *r = (debugfs_regset32 *)((value_file *)data)->ptr;
    for (int i = 0; i < r->nregs; i++) {
        u32 v = *(volatile u32 *)((char *)r->base + r->regs[i].offset);
        seq_printf(m, "%s = 0x%08x\n", r->regs[i].name, v);
    }
    return 0;
}
const debugfs_file_ops regset_ops = {regset_show, nullptr};

// The records of files live as long as their node: freed when the node is
// removed through debugfs_remove.
debugfs_entry *create_file(const char *name, umode_t mode, debugfs_entry *parent, debugfs_file *df)
{
    if (!debugfs_root)
        return nullptr;
    kernfs_node *p = parent_or_root(parent);
    kernfs_node *kn = kernfs_create_file_ns(p, name, (umode_t)(mode & 07777), mount_opts.uid, mount_opts.gid, 0,
                                            &debugfs_kfops, df, nullptr);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST) {
            char pn[NAME_MAX + 1];
            parent_name(p, pn, sizeof pn);
            printk(KERN_WARNING "debugfs: File '%s' in directory '%s' already present!\n", name, pn);
        } else {
            printk(KERN_ERR "debugfs: out of free dentries, can not create file '%s'\n", name);
        }
        return nullptr;
    }
    kernfs_put(kn);
    return kn;
}

void create_value(const char *name, umode_t mode, debugfs_entry *parent, void *ptr, value_kind kind,
                  const debugfs_file_ops *ops)
{
    value_file *v = (value_file *)kzalloc(sizeof *v, GFP_KERNEL);
    if (!v) {
        printk(KERN_ERR "debugfs: out of free dentries, can not create file '%s'\n", name);
        return;
    }
    v->kind = kind;
    v->ptr = ptr;
    v->df.ops = ops;
    v->df.data = v;
    if (!(mode & 0222) && ops == &value_ops)
        v->df.ops = &value_ro_ops;
    if (!create_file(name, mode, parent, &v->df))
        kfree(v);
}

// A file's record goes with its node.
void release_node(kernfs_node *kn)
{
    if (kn->type == KERNFS_FILE && kn->ops == &debugfs_kfops)
        kfree(kn->priv);
}

// ---- the file system ----

enum { Opt_uid, Opt_gid, Opt_mode };
const fs_parameter_spec debugfs_params[] = {
    fsparam_u32("uid", Opt_uid),
    fsparam_u32("gid", Opt_gid),
    fsparam_u32oct("mode", Opt_mode),
    {},
};

int debugfs_parse_param(fs_context *fc, fs_parameter *param)
{
    debugfs_mount_opts *opts = (debugfs_mount_opts *)fc->s_fs_info;
    fs_parse_result result;
    int opt = fs_parse(fc, debugfs_params, param, &result);
    // Unknown options are ignored, as they always were here.
    if (opt == -ENOPARAM)
        return 0;
    if (opt < 0)
        return opt;
    switch (opt) {
    case Opt_uid:
        opts->uid = result.uint_32;
        break;
    case Opt_gid:
        opts->gid = result.uint_32;
        break;
    case Opt_mode:
        opts->mode = (umode_t)(result.uint_32 & 07777);
        break;
    }
    return 0;
}

int debugfs_show_options(seq_file *m, kernfs_root *)
{
    if (mount_opts.uid)
        seq_printf(m, ",uid=%u", mount_opts.uid);
    if (mount_opts.gid)
        seq_printf(m, ",gid=%u", mount_opts.gid);
    if (mount_opts.mode != DEBUGFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", mount_opts.mode);
    return 0;
}

int debugfs_get_tree(fs_context *fc)
{
    // One tree for every mount: the options of the last mount apply.
    mount_opts = *(debugfs_mount_opts *)fc->s_fs_info;
    // The super block's own record is the tree's root.
    kfree(fc->s_fs_info);
    fc->s_fs_info = nullptr;
    kernfs_node *root = kernfs_root_to_node(debugfs_root);
    root->mode = mount_opts.mode;
    root->uid = mount_opts.uid;
    root->gid = mount_opts.gid;
    return get_tree_single(fc, [](super_block *sb, fs_context *) {
        return kernfs_fill_super(sb, debugfs_root, DEBUGFS_MAGIC);
    });
}

void debugfs_free_fc(fs_context *fc) { kfree(fc->s_fs_info); }

const fs_context_operations debugfs_context_ops = {
    .free = debugfs_free_fc,
    .parse_param = debugfs_parse_param,
    .get_tree = debugfs_get_tree,
};

int debugfs_init_fs_context(fs_context *fc)
{
    debugfs_mount_opts *opts = (debugfs_mount_opts *)kzalloc(sizeof *opts, GFP_KERNEL);
    if (!opts)
        return -ENOMEM;
    opts->mode = DEBUGFS_DEFAULT_MODE;
    fc->s_fs_info = opts;
    fc->ops = &debugfs_context_ops;
    return 0;
}

fs_type_record debug_fs_type = {
    .name = "debugfs",
    .init_fs_context = debugfs_init_fs_context,
    .parameters = debugfs_params,
    .kill_sb = kill_anon_super,
};

} // namespace

extern "C" {

bool debugfs_initialized(void) { return debugfs_root != nullptr; }

debugfs_entry *debugfs_create_dir(const char *name, debugfs_entry *parent)
{
    if (!debugfs_root)
        return nullptr;
    kernfs_node *p = parent_or_root(parent);
    kernfs_node *kn = kernfs_create_dir_ns(p, name, 0755, mount_opts.uid, mount_opts.gid, nullptr, nullptr);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST) {
            char pn[NAME_MAX + 1];
            parent_name(p, pn, sizeof pn);
            printk(KERN_WARNING "debugfs: Directory '%s' with parent '%s' already present!\n", name, pn);
        } else {
            printk(KERN_ERR "debugfs: out of free dentries, can not create directory '%s'\n", name);
        }
        return nullptr;
    }
    kernfs_put(kn);
    return kn;
}

debugfs_entry *debugfs_create_file(const char *name, umode_t mode, debugfs_entry *parent, void *data,
                                   const debugfs_file_ops *ops)
{
    debugfs_file *df = (debugfs_file *)kzalloc(sizeof *df, GFP_KERNEL);
    if (!df)
        return nullptr;
    df->ops = ops;
    df->data = data;
    debugfs_entry *e = create_file(name, mode, parent, df);
    if (!e)
        kfree(df);
    return e;
}

debugfs_entry *debugfs_create_symlink(const char *name, debugfs_entry *parent, const char *target)
{
    if (!debugfs_root || !target)
        return nullptr;
    kernfs_node *p = parent_or_root(parent);
    kernfs_node *t = kernfs_find_and_get_ns(p, target, nullptr);
    if (!t) {
        printk(KERN_ERR "debugfs: out of free dentries, can not create symlink '%s'\n", name);
        return nullptr;
    }
    kernfs_node *kn = kernfs_create_link(p, name, t);
    kernfs_put(t);
    if (IS_ERR(kn))
        return nullptr;
    kernfs_put(kn);
    return kn;
}

debugfs_entry *debugfs_lookup(const char *name, debugfs_entry *parent)
{
    if (!debugfs_root || !name)
        return nullptr;
    return kernfs_find_and_get_ns(parent_or_root(parent), name, nullptr);
}

void debugfs_put(debugfs_entry *entry) { kernfs_put(entry); }

void debugfs_remove(debugfs_entry *entry)
{
    if (IS_ERR_OR_NULL(entry) || !entry->parent)
        return;
    kernfs_remove(entry);
}

void debugfs_lookup_and_remove(const char *name, debugfs_entry *parent)
{
    debugfs_entry *e = debugfs_lookup(name, parent);
    if (!e)
        return;
    debugfs_remove(e);
    kernfs_put(e);
}

void debugfs_create_u8(const char *name, umode_t mode, debugfs_entry *parent, u8 *value)
{
    create_value(name, mode, parent, value, V_U8, &value_ops);
}
void debugfs_create_u16(const char *name, umode_t mode, debugfs_entry *parent, u16 *value)
{
    create_value(name, mode, parent, value, V_U16, &value_ops);
}
void debugfs_create_u32(const char *name, umode_t mode, debugfs_entry *parent, u32 *value)
{
    create_value(name, mode, parent, value, V_U32, &value_ops);
}
void debugfs_create_u64(const char *name, umode_t mode, debugfs_entry *parent, u64 *value)
{
    create_value(name, mode, parent, value, V_U64, &value_ops);
}
void debugfs_create_x8(const char *name, umode_t mode, debugfs_entry *parent, u8 *value)
{
    create_value(name, mode, parent, value, V_X8, &value_ops);
}
void debugfs_create_x16(const char *name, umode_t mode, debugfs_entry *parent, u16 *value)
{
    create_value(name, mode, parent, value, V_X16, &value_ops);
}
void debugfs_create_x32(const char *name, umode_t mode, debugfs_entry *parent, u32 *value)
{
    create_value(name, mode, parent, value, V_X32, &value_ops);
}
void debugfs_create_x64(const char *name, umode_t mode, debugfs_entry *parent, u64 *value)
{
    create_value(name, mode, parent, value, V_X64, &value_ops);
}
void debugfs_create_bool(const char *name, umode_t mode, debugfs_entry *parent, bool *value)
{
    create_value(name, mode, parent, value, V_BOOL, &value_ops);
}
void debugfs_create_u32_array(const char *name, umode_t mode, debugfs_entry *parent, debugfs_u32_array *array)
{
    create_value(name, (umode_t)(mode & ~0222), parent, array, V_U32, &u32_array_ops);
}
void debugfs_create_regset32(const char *name, umode_t mode, debugfs_entry *parent, debugfs_regset32 *regset)
{
    create_value(name, (umode_t)(mode & ~0222), parent, regset, V_U32, &regset_ops);
}

int debugfs_init(void)
{
    if (debugfs_root)
        return 0;
    kernfs_root *root = kernfs_create_root(0, nullptr);
    if (IS_ERR(root))
        return (int)PTR_ERR(root);
    root->show_options = debugfs_show_options;
    root->release_node = release_node;
    kernfs_root_to_node(root)->mode = DEBUGFS_DEFAULT_MODE;
    int err = register_filesystem(&debug_fs_type);
    if (err) {
        kernfs_destroy_root(root);
        return err;
    }
    debugfs_root = root;
    return 0;
}

} // extern "C"
