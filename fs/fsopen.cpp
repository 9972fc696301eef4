// The descriptors of the new mount interface that carry a mount context:
// fsopen (a context for a new super block), fspick (one for reconfiguring
// a mounted super block) and fsconfig (parameters and the create and
// reconfigure commands). Reading the descriptor takes the context's
// messages, oldest first. fsmount (namespace.cpp) turns a created tree
// into a mount.
#include <kavro/anon_inodes.h>
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs_context.h>
#include <kavro/fs_syscalls.h>
#include <kavro/mount.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/fcntl.h>
#include <uapi/kavro/mount.h>

#include "internal.h"

namespace {

// Keys and string values are short; a binary value at most 1 MiB.
constexpr long FSCONFIG_STRING_MAX = 256;
constexpr long FSCONFIG_BINARY_MAX = 1024 * 1024;

// Each read hands out one whole message and returns its length without the terminator. A 40-byte
// message read into a 32-byte buffer gives -EMSGSIZE, and the next read gets the message after it.
// The mutex is the one fsconfig holds while it runs a command, so the log does not change during
// the take.
ssize_t_k fscontext_read(file *f, char __user *buf, size_t len, loff_t_k *)
{
    fs_context *fc = (fs_context *)f->private_data;
    mutex_lock(&fc->uapi_mutex);
    bool owned = false;
    char *msg = fc_log_take(fc->log.log, &owned);
    mutex_unlock(&fc->uapi_mutex);
    if (!msg)
        return -ENODATA;
    // A message too long for the buffer is gone all the same, as the
    // reader cannot take part of one.
    size_t n = strlen(msg);
    ssize_t_k ret = (ssize_t_k)n;
    if (n > len)
        ret = -EMSGSIZE;
    else if (copy_to_user(buf, msg, n))
        ret = -EFAULT;
    // The log says through `owned` whether the text was handed over; other text must not be freed
    // here.
    if (owned)
        kfree(msg);
    return ret;
}

int fscontext_release(inode *, file *f)
{
    fs_context *fc = (fs_context *)f->private_data;
    if (fc) {
        // Cleared before the put, so the file no longer points at a context that may be gone.
        f->private_data = nullptr;
        put_fs_context(fc);
    }
    return 0;
}

const file_ops_table fscontext_fops = {
    .read = fscontext_read,
    .release = fscontext_release,
};

// The context goes to a new descriptor (the descriptor owns it, also on
// failure).
long fscontext_create_fd(fs_context *fc, unsigned int o_flags)
{
    // The log is allocated before the descriptor exists, because fscontext_read uses fc->log.log
    // without a test.
    int err = fs_context_alloc_log(fc);
    if (err) {
        put_fs_context(fc);
        return err;
    }
    int fd = anon_inode_getfd("[fscontext]", &fscontext_fops, fc, O_RDWR | (int)o_flags);
    if (fd < 0)
        put_fs_context(fc);
    return fd;
}

// Copies a user string of at most FSCONFIG_STRING_MAX - 1 bytes.
char *fsconfig_string(const char __user *u, long *err)
{
    // On success *err holds the string's length, not zero, so callers must reset it before they
    // use it as a status: "ro" leaves 2. A result equal to the buffer size means that no
    // terminator was found, so 255 bytes pass and 256 give -EINVAL.
    char *s = (char *)kmalloc(FSCONFIG_STRING_MAX, GFP_KERNEL);
    if (!s) {
        *err = -ENOMEM;
        return nullptr;
    }
    long n = strncpy_from_user(s, u, FSCONFIG_STRING_MAX);
    if (n < 0 || n == FSCONFIG_STRING_MAX) {
        kfree(s);
        *err = n < 0 ? n : -EINVAL;
        return nullptr;
    }
    *err = n;
    return s;
}

// The type decides what is released, so sys_fsconfig sets it only once the value is held. Strings
// and blobs are both freed through `string`. A parser that keeps a name or file must null the
// pointer, or the reference is dropped here as well.
void fs_param_free(fs_parameter *param)
{
    switch (param->type) {
    case fs_value_is_string:
    case fs_value_is_blob:
        kfree(param->string);
        break;
    case fs_value_is_filename:
        // A parser may have taken the name or the file for itself.
        if (param->name)
            putname(param->name);
        break;
    case fs_value_is_file:
        if (param->file)
            fput(param->file);
        break;
    default:
        break;
    }
    param->string = nullptr;
}

// CMD_CREATE and CMD_CREATE_EXCL: the tree is made and waits for fsmount.
int vfs_cmd_create(fs_context *fc, bool exclusive)
{
    // The phase allows one create per context: CREATE_PARAMS goes to CREATING and then to
    // AWAITING_MOUNT or FAILED, and a second create gets -EBUSY. A missing capability is reported
    // before the phase moves, so the context still accepts parameters afterwards.
    if (fc->phase != FS_CONTEXT_CREATE_PARAMS)
        return -EBUSY;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    fc->phase = FS_CONTEXT_CREATING;
    fc->exclusive = exclusive;
    int err = vfs_get_tree(fc);
    if (err) {
        fc->phase = FS_CONTEXT_FAILED;
        return err;
    }
    fc->phase = FS_CONTEXT_AWAITING_MOUNT;
    return 0;
}

int vfs_cmd_reconfigure(fs_context *fc)
{
    if (fc->phase != FS_CONTEXT_RECONF_PARAMS)
        return -EBUSY;
    // Unlike in vfs_cmd_create, the phase moves before the capability test, so a refusal here
    // leaves the context FAILED and later commands that need RECONF_PARAMS do not get through on
    // that phase.
    fc->phase = FS_CONTEXT_RECONFIGURING;
    if (!capable(CAP_SYS_ADMIN)) {
        fc->phase = FS_CONTEXT_FAILED;
        return -EPERM;
    }
    super_block *sb = fc->root->d_sb;
    // Reconfiguring runs with s_umount held for writing, which keeps out other holders of that
    // lock on the super block.
    down_write(&sb->s_umount);
    int err = reconfigure_super(fc);
    up_write(&sb->s_umount);
    if (err) {
        fc->phase = FS_CONTEXT_FAILED;
        return err;
    }
    vfs_clean_context(fc);
    return 0;
}

// The caller holds uapi_mutex, so testing the phase and changing it are one step for threads that
// share the descriptor.
int vfs_fsconfig_locked(fs_context *fc, int cmd, fs_parameter *param)
{
    // Comes before the phase tests below, and an error here ends the command before anything is
    // parsed.
    int err = finish_clean_context(fc);
    if (err)
        return err;
    switch (cmd) {
    case FSCONFIG_CMD_CREATE:
        return vfs_cmd_create(fc, false);
    case FSCONFIG_CMD_CREATE_EXCL:
        return vfs_cmd_create(fc, true);
    case FSCONFIG_CMD_RECONFIGURE:
        return vfs_cmd_reconfigure(fc);
    default:
        // Parameters are accepted only while they are being collected; after a create or a failure
        // they give -EBUSY.
        if (fc->phase != FS_CONTEXT_CREATE_PARAMS && fc->phase != FS_CONTEXT_RECONF_PARAMS)
            return -EBUSY;
        return vfs_parse_fs_param(fc, param);
    }
}

} // namespace

extern "C" {

fs_context *fscontext_of(file *f)
{
    // The operations table identifies the descriptor: private_data is an fs_context only in files
    // that carry this table. Callers may pass a null file and must handle a null result.
    return f && f->f_op == &fscontext_fops ? (fs_context *)f->private_data : nullptr;
}

long sys_fsopen(long ufs_name, long flags)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if ((unsigned long)flags & ~(unsigned long)FSOPEN_CLOEXEC)
        return -EINVAL;
    long err;
    char *name = fsconfig_string((const char __user *)ufs_name, &err);
    if (!name)
        return err;
    fs_type_record *type = get_fs_type(name);
    kfree(name);
    if (!type)
        return -ENODEV;
    fs_context *fc = fs_context_for_mount(type, 0);
    // Dropped before the result is looked at, so the type reference from get_fs_type is released
    // on success and failure alike.
    put_filesystem(type);
    if (IS_ERR(fc))
        return PTR_ERR(fc);
    fc->phase = FS_CONTEXT_CREATE_PARAMS;
    return fscontext_create_fd(fc, (flags & FSOPEN_CLOEXEC) ? O_CLOEXEC : 0);
}

long sys_fspick(long dfd, long upath, long flags)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if ((unsigned long)flags &
        ~(unsigned long)(FSPICK_CLOEXEC | FSPICK_SYMLINK_NOFOLLOW | FSPICK_NO_AUTOMOUNT | FSPICK_EMPTY_PATH))
        return -EINVAL;
    unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;
    if (flags & FSPICK_SYMLINK_NOFOLLOW)
        lookup_flags &= ~LOOKUP_FOLLOW;
    if (flags & FSPICK_NO_AUTOMOUNT)
        lookup_flags &= ~LOOKUP_AUTOMOUNT;
    if (flags & FSPICK_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    path target;
    int err = user_path_at((int)dfd, (const char __user *)upath, lookup_flags, &target);
    if (err)
        return err;
    // Only the root of a mount names a super block to reconfigure.
    err = -EINVAL;
    // A directory below the mount's root is refused with -EINVAL, the value err keeps when this
    // test fails.
    if (target.dentry == target.mnt->mnt_root) {
        fs_context *fc = fs_context_for_reconfigure(target.dentry, 0, 0);
        if (IS_ERR(fc)) {
            err = (int)PTR_ERR(fc);
        } else {
            fc->phase = FS_CONTEXT_RECONF_PARAMS;
            // Either the new descriptor or a negative error, returned through err after the path
            // reference is dropped.
            err = (int)fscontext_create_fd(fc, (flags & FSPICK_CLOEXEC) ? O_CLOEXEC : 0);
        }
    }
    path_put(&target);
    return err;
}

// The arguments are checked against the command first, so an unknown command gives -EOPNOTSUPP
// even with a bad descriptor. Then the key and value are copied in without the mutex, and only the
// finished parameter is handed over under it.
long sys_fsconfig(long fd, long cmd, long ukey, long uvalue, long aux)
{
    if (fd < 0)
        return -EINVAL;
    // Which arguments each command takes.
    switch (cmd) {
    case FSCONFIG_SET_FLAG:
        if (!ukey || uvalue || aux)
            return -EINVAL;
        break;
    case FSCONFIG_SET_STRING:
        if (!ukey || !uvalue || aux)
            return -EINVAL;
        break;
    case FSCONFIG_SET_BINARY:
        // For a binary value aux is the length, from 1 to 1048576 bytes. Rejecting zero and
        // negatives here keeps the later cast to size_t from producing a huge size.
        if (!ukey || !uvalue || aux <= 0 || aux > FSCONFIG_BINARY_MAX)
            return -EINVAL;
        break;
    case FSCONFIG_SET_PATH:
    case FSCONFIG_SET_PATH_EMPTY:
        // aux is the directory descriptor of the path. AT_FDCWD is itself negative, so it has to
        // be let through before negative values are refused.
        if (!ukey || !uvalue || (aux != AT_FDCWD && aux < 0))
            return -EINVAL;
        break;
    case FSCONFIG_SET_FD:
        // The descriptor passed as the value travels in aux, so uvalue must be zero.
        if (!ukey || uvalue || aux < 0)
            return -EINVAL;
        break;
    case FSCONFIG_CMD_CREATE:
    case FSCONFIG_CMD_CREATE_EXCL:
    case FSCONFIG_CMD_RECONFIGURE:
        if (ukey || uvalue || aux)
            return -EINVAL;
        break;
    default:
        return -EOPNOTSUPP;
    }
    file *f = fget((unsigned int)fd);
    if (!f)
        return -EBADF;
    long err = -EINVAL;
    fs_context *fc = fscontext_of(f);
    if (!fc)
        goto out_f;
    if (fs_context_is_legacy(fc)) {
        // One option string: no binary, path or descriptor values.
        switch (cmd) {
        case FSCONFIG_SET_BINARY:
        case FSCONFIG_SET_PATH:
        case FSCONFIG_SET_PATH_EMPTY:
        case FSCONFIG_SET_FD:
        case FSCONFIG_CMD_CREATE_EXCL:
            err = -EOPNOTSUPP;
            goto out_f;
        default:
            break;
        }
    }
    {
        fs_parameter param = {};
        char *key = nullptr;
        if (ukey) {
            key = fsconfig_string((const char __user *)ukey, &err);
            if (!key)
                goto out_f;
            param.key = key;
        }
        // The key copy left its length in err; a key of "source" leaves 6. Without the reset the
        // test before the locked call would take that for a failure.
        err = 0;
        switch (cmd) {
        case FSCONFIG_SET_FLAG:
            param.type = fs_value_is_flag;
            break;
        case FSCONFIG_SET_STRING: {
            param.string = fsconfig_string((const char __user *)uvalue, &err);
            if (param.string) {
                param.type = fs_value_is_string;
                // fsconfig_string returned the length through err, so it is moved to size and err
                // becomes a status again.
                param.size = (size_t)err;
                err = 0;
            }
            break;
        }
        case FSCONFIG_SET_BINARY:
            param.blob = kmalloc((size_t)aux, GFP_KERNEL);
            if (!param.blob) {
                err = -ENOMEM;
            } else if (copy_from_user(param.blob, (const void __user *)uvalue, (unsigned long)aux)) {
                // copy_from_user returns the number of bytes it could not copy, so a partial copy
                // fails too. The type is not set yet, so the buffer is freed here.
                kfree(param.blob);
                param.blob = nullptr;
                err = -EFAULT;
            } else {
                param.type = fs_value_is_blob;
                param.size = (size_t)aux;
            }
            break;
        case FSCONFIG_SET_PATH:
        case FSCONFIG_SET_PATH_EMPTY:
            param.name = getname_flags((const char __user *)uvalue,
                                       cmd == FSCONFIG_SET_PATH_EMPTY ? LOOKUP_EMPTY : 0);
            if (IS_ERR(param.name)) {
                err = PTR_ERR(param.name);
                // An error pointer must not stay in the parameter, as the cleanup would treat it
                // as a real name.
                param.name = nullptr;
            } else {
                param.type = fs_value_is_filename;
                param.dirfd = (int)aux;
                param.size = strlen(param.name->name);
            }
            break;
        case FSCONFIG_SET_FD:
            param.file = fget((unsigned int)aux);
            if (!param.file) {
                err = -EBADF;
            } else {
                param.type = fs_value_is_file;
                param.dirfd = (int)aux;
            }
            break;
        default:
            break;
        }
        if (!err) {
            mutex_lock(&fc->uapi_mutex);
            err = vfs_fsconfig_locked(fc, (int)cmd, &param);
            mutex_unlock(&fc->uapi_mutex);
        }
        // Runs outside the mutex and whether or not the parser was called. The key is freed too,
        // so a parser that wants to keep it needs its own copy.
        fs_param_free(&param);
        kfree(key);
    }
out_f:
    fput(f);
    return err;
}

} // extern "C"
