// Mount contexts: the parameters of a mount given one by one, the message
// ring, and the legacy context for types that take one option string.
#include <kavro/err.h>
#include <kavro/fs_context.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <uapi/kavro/mount.h>

#include "internal.h"

namespace {

// Private state of the legacy context, kept in fc->fs_private. legacy_parse_param appends items to
// the string, or legacy_parse_monolithic stores it whole, and legacy_get_tree hands it to the
// type's mount function. data_size counts the bytes without the terminating zero, so it is also
// the offset at which the next item is appended.
struct legacy_fs_context {
    char *legacy_data; // the accumulated option string
    size_t data_size;
    int param_type; // 0 none yet, 1 individual, 2 monolithic
};

// Unset must stay 0: the context comes from kzalloc and starts in that state without being
// assigned.
enum { LEGACY_FS_UNSET_PARAMS, LEGACY_FS_MONOLITHIC_PARAMS, LEGACY_FS_INDIVIDUAL_PARAMS };

struct common_flag {
    const char *name;
    unsigned int flag;
};

const common_flag common_set_sb_flag[] = {
    {"dirsync", SB_DIRSYNC}, {"lazytime", SB_LAZYTIME}, {"mand", SB_MANDLOCK}, {"ro", SB_RDONLY},
    {"sync", SB_SYNCHRONOUS},
};
// These names clear the flag they are paired with, so "async" removes SB_SYNCHRONOUS and "rw"
// removes SB_RDONLY.
const common_flag common_clear_sb_flag[] = {
    {"async", SB_SYNCHRONOUS}, {"nolazytime", SB_LAZYTIME}, {"nomand", SB_MANDLOCK}, {"rw", SB_RDONLY},
};

// Both tables set the bit in sb_flags_mask, because the mask records that the flag was named at
// all. With "rw" the flag is 0 and the mask 1, which is how reconfigure_super knows to clear it
// rather than leave it alone. -ENOPARAM means the key is not a common flag and the caller should
// go on looking.
int vfs_parse_sb_flag(fs_context *fc, const char *key)
{
    for (const common_flag &f : common_set_sb_flag)
        if (!strcmp(key, f.name)) {
            fc->sb_flags |= f.flag;
            fc->sb_flags_mask |= f.flag;
            return 0;
        }
    for (const common_flag &f : common_clear_sb_flag)
        if (!strcmp(key, f.name)) {
            fc->sb_flags &= ~f.flag;
            fc->sb_flags_mask |= f.flag;
            return 0;
        }
    return -ENOPARAM;
}

// Accepts a null fs_private, which is what a context has after vfs_clean_context.
void legacy_fs_context_free(fs_context *fc)
{
    legacy_fs_context *ctx = (legacy_fs_context *)fc->fs_private;
    if (ctx) {
        kfree(ctx->legacy_data);
        kfree(ctx);
    }
}

// Rebuilds one option string from separate parameters, as "key" or "key=value" joined by commas.
// The source is taken out first and stays out of the string, and it is accepted even after
// monolithic data.
int legacy_parse_param(fs_context *fc, fs_parameter *param)
{
    legacy_fs_context *ctx = (legacy_fs_context *)fc->fs_private;
    int ret = vfs_parse_fs_param_source(fc, param);
    if (ret != -ENOPARAM)
        return ret;
    if (ctx->param_type == LEGACY_FS_MONOLITHIC_PARAMS)
        return invalf(fc, "VFS: Legacy: Can't mix monolithic and individual options");
    size_t len = 0;
    switch (param->type) {
    case fs_value_is_string:
        len = 1 + param->size;
        [[fallthrough]];
    case fs_value_is_flag:
        len += strlen(param->key);
        break;
    default:
        return invalf(fc, "VFS: Legacy: Parameter type for '%s' not supported", param->key);
    }
    // The comma separates items in the string, so one inside a key or value would later be read as
    // the start of another option.
    if (strchr(param->key, ',') || (param->type == fs_value_is_string && memchr(param->string, ',', param->size)))
        return invalf(fc, "VFS: Legacy: Option '%s' contained comma", param->key);
    if (!ctx->legacy_data) {
        // Up to PATH_MAX bytes of items and the terminating zero.
        ctx->legacy_data = (char *)kmalloc(PATH_MAX + 1, GFP_KERNEL);
        if (!ctx->legacy_data)
            return -ENOMEM;
    }
    // With "a=1" stored and "bc=5" to add, size is 3 plus 1 for the comma and len is 4, giving the
    // 8 bytes of "a=1,bc=5". Everything is checked before the first byte is written, so a refused
    // option leaves the string as it was.
    size_t size = ctx->data_size;
    if (size)
        size++; // the separating comma
    if (size + len > PATH_MAX)
        return invalf(fc, "VFS: Legacy: Cumulative options too large");
    if (ctx->data_size)
        ctx->legacy_data[ctx->data_size++] = ',';
    len = strlen(param->key);
    memcpy(ctx->legacy_data + ctx->data_size, param->key, len);
    ctx->data_size += len;
    if (param->type == fs_value_is_string) {
        ctx->legacy_data[ctx->data_size++] = '=';
        memcpy(ctx->legacy_data + ctx->data_size, param->string, param->size);
        ctx->data_size += param->size;
    }
    ctx->legacy_data[ctx->data_size] = '\0';
    ctx->param_type = LEGACY_FS_INDIVIDUAL_PARAMS;
    return 0;
}

// Works once per context: a second call, or one after individual options, is refused. Null data is
// valid and leaves the string null, yet still fixes the style as monolithic.
int legacy_parse_monolithic(fs_context *fc, void *data)
{
    legacy_fs_context *ctx = (legacy_fs_context *)fc->fs_private;
    if (ctx->param_type != LEGACY_FS_UNSET_PARAMS)
        return invalf(fc, "VFS: Legacy: Can't mix monolithic and individual options");
    kfree(ctx->legacy_data);
    ctx->legacy_data = data ? kstrndup((const char *)data, PATH_MAX - 1, GFP_KERNEL) : nullptr;
    if (data && !ctx->legacy_data)
        return -ENOMEM;
    ctx->data_size = ctx->legacy_data ? strlen(ctx->legacy_data) : 0;
    ctx->param_type = LEGACY_FS_MONOLITHIC_PARAMS;
    return 0;
}

// The mount function reports failure as an error pointer. On success its root dentry is kept in
// fc->root, to be released by put_fs_context together with the super block's active reference.
int legacy_get_tree(fs_context *fc)
{
    legacy_fs_context *ctx = (legacy_fs_context *)fc->fs_private;
    dentry *root = fc->fs_type->mount(fc->fs_type, (int)fc->sb_flags, fc->source, ctx->legacy_data);
    if (IS_ERR(root))
        return (int)PTR_ERR(root);
    fc->root = root;
    return 0;
}

const fs_context_operations legacy_fs_context_ops = {
    legacy_fs_context_free, nullptr, legacy_parse_param, legacy_parse_monolithic, legacy_get_tree, nullptr,
};

int legacy_init_fs_context(fs_context *fc)
{
    fc->fs_private = kzalloc(sizeof(legacy_fs_context), GFP_KERNEL);
    if (!fc->fs_private)
        return -ENOMEM;
    fc->ops = &legacy_fs_context_ops;
    return 0;
}

// Common constructor behind the three fs_context_for_ functions. It fills in the context, pins the
// reference's super block if there is one, and then lets the type's init_fs_context, or the legacy
// one, set ops and fs_private.
fs_context *alloc_fs_context(fs_type_record *fs_type, dentry *reference, unsigned int sb_flags,
                             unsigned int sb_flags_mask, fs_context_purpose purpose)
{
    fs_context *fc = (fs_context *)kzalloc(sizeof *fc, GFP_KERNEL);
    if (!fc)
        return (fs_context *)ERR_PTR(-ENOMEM);
    fc->purpose = purpose;
    fc->sb_flags = sb_flags;
    fc->sb_flags_mask = sb_flags_mask;
    fc->fs_type = fs_type;
    fc->cred = current_cred();
    fc->log.prefix = fs_type->name;
    mutex_init(&fc->uapi_mutex);
    if (reference) {
        // The context holds the super block active, as put_fs_context
        // expects (a reconfiguration must not end the mount's).
        super_block *sb = reference->d_sb;
        down_write(&sb->s_umount);
        sb->s_active++;
        up_write(&sb->s_umount);
        fc->root = dget(reference);
    }
    int (*init)(fs_context *) = fs_type->init_fs_context;
    if (!init)
        init = legacy_init_fs_context;
    int ret = init(fc);
    // need_free is still false here, so put_fs_context does not call the type's free operation: an
    // init function that fails has to release what it allocated itself.
    if (ret < 0) {
        put_fs_context(fc);
        return (fs_context *)ERR_PTR(ret);
    }
    fc->need_free = true;
    if (purpose == FS_CONTEXT_FOR_RECONFIGURE)
        fc->phase = FS_CONTEXT_RECONF_PARAMS;
    return fc;
}

} // namespace

extern "C" {

// Formats twice: the first pass into a one-byte buffer gives the length, the second writes the
// text. Each pass consumes its argument list, hence the copy. The caller frees the result, which
// is null when memory runs out.
char *fs_kvasprintf(const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    char probe[1];
    int len = KAVRO_PRINTFN(vsnprintf)(probe, sizeof probe, fmt, aq);
    va_end(aq);
    char *p = (char *)kmalloc((size_t)len + 1, GFP_KERNEL);
    if (p)
        KAVRO_PRINTFN(vsnprintf)(p, (size_t)len + 1, fmt, ap);
    return p;
}

char *fs_kasprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *p = fs_kvasprintf(fmt, ap);
    va_end(ap);
    return p;
}

fs_context *fs_context_for_mount(fs_type_record *fs_type, unsigned int sb_flags)
{
    return alloc_fs_context(fs_type, nullptr, sb_flags, 0, FS_CONTEXT_FOR_MOUNT);
}

fs_context *fs_context_for_reconfigure(dentry *d, unsigned int sb_flags, unsigned int sb_flags_mask)
{
    return alloc_fs_context(d->d_sb->s_type, d, sb_flags, sb_flags_mask, FS_CONTEXT_FOR_RECONFIGURE);
}

fs_context *fs_context_for_submount(fs_type_record *type, dentry *reference)
{
    return alloc_fs_context(type, reference, 0, 0, FS_CONTEXT_FOR_SUBMOUNT);
}

// Releases the context and all it owns, at any stage from a failed init to a finished mount. A
// root still held here also stands for an active reference on its super block, and both are
// dropped.
void put_fs_context(fs_context *fc)
{
    if (fc->root) {
        // Read before dput, since the dentry may be gone afterwards.
        super_block *sb = fc->root->d_sb;
        dput(fc->root);
        fc->root = nullptr;
        deactivate_super(sb);
    }
    if (fc->need_free && fc->ops && fc->ops->free)
        fc->ops->free(fc);
    else if (!fc->need_free && fc->ops == &legacy_fs_context_ops)
        legacy_fs_context_free(fc);
    if (fc->log.log) {
        fc_log *log = fc->log.log;
        for (int i = 0; i < 8; i++)
            if (log->need_free & (1u << i))
                kfree(log->buffer[i]);
        kfree(log);
    }
    kfree(fc->source);
    kfree(fc);
}

// Moves the string into the context instead of copying it, so it must come from kmalloc:
// put_fs_context frees it.
int vfs_parse_fs_param_source(fs_context *fc, fs_parameter *param)
{
    if (strcmp(param->key, "source") != 0)
        return -ENOPARAM;
    if (param->type != fs_value_is_string)
        return invalf(fc, "Non-string source");
    if (fc->source)
        return invalf(fc, "Multiple sources");
    fc->source = param->string;
    // Ownership has passed to fc. The null keeps the caller's own kfree, as in
    // vfs_parse_fs_string, from freeing the source.
    param->string = nullptr;
    return 0;
}

// Offers the parameter to the common flags, then to the file system, then to the source handler.
// -ENOPARAM passes it on to the next; any other result, success or error, ends the search. Because
// the file system comes before the source handler, it can treat "source" in its own way.
int vfs_parse_fs_param(fs_context *fc, fs_parameter *param)
{
    if (!param->key)
        return invalf(fc, "Unnamed parameter\n");
    int ret = vfs_parse_sb_flag(fc, param->key);
    if (ret != -ENOPARAM)
        return ret;
    if (fc->ops->parse_param) {
        ret = fc->ops->parse_param(fc, param);
        if (ret != -ENOPARAM)
            return ret;
    }
    ret = vfs_parse_fs_param_source(fc, param);
    if (ret != -ENOPARAM)
        return ret;
    return invalf(fc, "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
}

// A null value makes a flag, while an empty one makes a string of size 0, so "key" and "key="
// remain distinct.
int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value, size_t v_size)
{
    fs_parameter param = {};
    param.key = key;
    param.type = fs_value_is_flag;
    if (value) {
        param.string = kstrndup(value, v_size, GFP_KERNEL);
        if (!param.string)
            return -ENOMEM;
        param.type = fs_value_is_string;
    }
    param.size = v_size;
    int ret = vfs_parse_fs_param(fc, &param);
    kfree(param.string);
    return ret;
}

// Works on a copy because it cuts the text up in place. "ro,,size=4k,=x" yields the flag "ro" and
// "size" with "4k"; the empty item and the one without a key are skipped. The first error stops
// the loop, and items already applied stay applied.
int generic_parse_monolithic(fs_context *fc, void *data)
{
    char *options = (char *)data;
    if (!options)
        return 0;
    // Comma-separated items, each a key or key=value.
    size_t total = strlen(options);
    char *copy = (char *)kmalloc(total + 1, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    memcpy(copy, options, total + 1);
    int ret = 0;
    char *p = copy;
    while (p) {
        char *key = p;
        char *comma = strchr(p, ',');
        if (comma) {
            *comma = 0;
            p = comma + 1;
        } else {
            p = nullptr;
        }
        if (!*key)
            continue;
        char *value = strchr(key, '=');
        size_t v_len = 0;
        if (value) {
            if (value == key)
                continue;
            *value++ = 0;
            v_len = strlen(value);
        }
        ret = vfs_parse_fs_string(fc, key, value, v_len);
        if (ret < 0)
            break;
    }
    kfree(copy);
    return ret;
}

int parse_monolithic_mount_data(fs_context *fc, void *data)
{
    int (*fn)(fs_context *, void *) = fc->ops->parse_monolithic;
    if (!fn)
        fn = generic_parse_monolithic;
    return fn(fc, data);
}

bool fs_context_is_legacy(const fs_context *fc) { return fc->ops == &legacy_fs_context_ops; }

int reconfigure_super(fs_context *fc)
{
    super_block *sb = fc->root->d_sb;
    int err = fc->ops->reconfigure ? fc->ops->reconfigure(fc) : 0;
    // Changes just the flags in the mask, and only once the file system has agreed. Flags 1010
    // with mask 0011 and new flags 0101 become 1001 in binary.
    if (!err)
        sb->s_flags = (sb->s_flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask);
    return err;
}

// Empties the context for reuse in a reconfiguration but keeps root, ops and the log. The type's
// private data is not set up again until finish_clean_context runs.
void vfs_clean_context(fs_context *fc)
{
    if (fc->need_free && fc->ops && fc->ops->free)
        fc->ops->free(fc);
    fc->need_free = false;
    fc->fs_private = nullptr;
    fc->s_fs_info = nullptr;
    // The next reconfiguration changes only the flags it names.
    fc->sb_flags = 0;
    fc->sb_flags_mask = 0;
    kfree(fc->source);
    fc->source = nullptr;
    fc->exclusive = false;
    fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
    fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

// Does the postponed init, and does nothing in any other phase, so it can be called repeatedly. A
// failure moves the phase to failed, so a later call will not retry.
int finish_clean_context(fs_context *fc)
{
    if (fc->phase != FS_CONTEXT_AWAITING_RECONF)
        return 0;
    int (*init)(fs_context *) = fc->fs_type->init_fs_context;
    if (!init)
        init = legacy_init_fs_context;
    int err = init(fc);
    if (err) {
        fc->phase = FS_CONTEXT_FAILED;
        return err;
    }
    fc->need_free = true;
    fc->phase = FS_CONTEXT_RECONF_PARAMS;
    return 0;
}

static const char oom_text[] = "OOM: Can't store error string";

// Without a log the message goes straight to printk; with one it is stored as the level letter,
// the prefix and the text.
void logfc(fc_log *log, const char *prefix, char level, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    if (!log) {
        char *msg = fs_kvasprintf(fmt, va);
        const char *kl = level == 'e' ? KERN_ERR : level == 'w' ? KERN_WARNING : KERN_NOTICE;
        printk("%s%s%s%s\n", kl, prefix ? prefix : "", prefix ? ": " : "", msg ? msg : oom_text);
        kfree(msg);
        va_end(va);
        return;
    }
    char *body = fs_kvasprintf(fmt, va);
    va_end(va);
    char *q = body ? fs_kasprintf("%c %s%s%s\n", level, prefix ? prefix : "", prefix ? ": " : "", body) : nullptr;
    kfree(body);
    unsigned int index = log->head & 7;
    // head and tail keep counting and are masked to a slot. With head 10 and tail 2 the ring is
    // full and both give slot 2, so the slot emptied here is the one written below.
    if ((u8)(log->head - log->tail) == 8) {
        // All slots in use: the oldest message goes.
        unsigned int old = log->tail & 7;
        if (log->need_free & (1u << old))
            kfree(log->buffer[old]);
        log->need_free &= (u8) ~(1u << old);
        log->buffer[old] = nullptr;
        log->tail++;
    }
    if (q) {
        log->buffer[index] = q;
        log->need_free |= (u8)(1u << index);
    } else {
        // This text is static, so its need_free bit must be clear or it would reach kfree.
        log->buffer[index] = (char *)oom_text;
        log->need_free &= (u8) ~(1u << index);
    }
    log->head++;
}

int fs_context_alloc_log(fs_context *fc)
{
    if (fc->log.log)
        return 0;
    fc->log.log = (fc_log *)kzalloc(sizeof(fc_log), GFP_KERNEL);
    if (!fc->log.log)
        return -ENOMEM;
    fc->log.log->usage = 1;
    fc->log.log->owner = fc->fs_type;
    return 0;
}

// Takes the oldest message out of the ring. If owned is set the caller must kfree the text;
// otherwise it is the static one. An empty or absent log returns null and leaves owned unwritten.
char *fc_log_take(fc_log *log, bool *owned)
{
    if (!log || log->head == log->tail)
        return nullptr;
    unsigned int index = log->tail & 7;
    char *p = log->buffer[index];
    *owned = log->need_free & (1u << index);
    log->need_free &= (u8) ~(1u << index);
    log->buffer[index] = nullptr;
    log->tail++;
    return p;
}

} // extern "C"
