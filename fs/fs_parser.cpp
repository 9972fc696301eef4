// Parameter tables: matching a parameter against a file system's table and
// converting its value.
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/string.h>

#include "internal.h"

namespace {

// Finds the table entry for a key; the table ends at an entry with a null name. An entry whose
// kind, flag or value, fits the parameter wins at once. Next comes the "no" form: "noacl" matches
// an "acl" entry marked fs_param_neg_with_no and sets negated. The last resort is an entry of the
// wrong kind, so that __fs_parse can complain about the value instead of calling the key unknown.
const fs_parameter_spec *fs_lookup_key(const fs_parameter_spec *desc, fs_parameter *param, bool *negated)
{
    bool want_flag = param->type == fs_value_is_flag;
    const fs_parameter_spec *other = nullptr;
    *negated = false;
    for (const fs_parameter_spec *p = desc; p->name; p++) {
        if (strcmp(p->name, param->key) != 0)
            continue;
        // A table may list a key twice: once as a flag, once with a value.
        if (!!p->type == !want_flag)
            return p;
        if (!other)
            other = p;
    }
    if (want_flag && param->key[0] == 'n' && param->key[1] == 'o') {
        const char *key = param->key + 2;
        for (const fs_parameter_spec *p = desc; p->name; p++) {
            if (!(p->flags & fs_param_neg_with_no) || strcmp(p->name, key) != 0)
                continue;
            *negated = true;
            return p;
        }
    }
    return other;
}

int fs_param_bad_value(p_log *log, fs_parameter *param)
{
    return inval_plog(log, "Bad value for '%s'", param->key);
}

bool is_string(const fs_parameter *param) { return param->type == fs_value_is_string; }

} // namespace

extern "C" {

// Returns the entry's opt number, or a negative error. -ENOPARAM is given without a message, which
// lets vfs_parse_fs_param try its other handlers. An entry without a type function is a plain
// flag, and result->negated then tells "noacl" from "acl".
int __fs_parse(p_log *log, const fs_parameter_spec *desc, fs_parameter *param, fs_parse_result *result)
{
    result->uint_64 = 0;
    const fs_parameter_spec *p = fs_lookup_key(desc, param, &result->negated);
    if (!p)
        return -ENOPARAM;
    if (p->flags & fs_param_deprecated)
        logfc(log->log, log->prefix, 'w', "Deprecated parameter '%s'", param->key);
    if (!p->type) {
        if (param->type != fs_value_is_flag)
            return inval_plog(log, "Unexpected value for '%s'", param->key);
        return p->opt;
    }
    // A "no" form carries no value, so it cannot satisfy an entry that needs one converted.
    if (result->negated)
        return inval_plog(log, "Unexpected value for '%s'", param->key);
    int ret = p->type(log, p, param, result);
    if (ret)
        return ret;
    return p->opt;
}

// not_found should be a value absent from the table, or a miss looks like a hit.
int lookup_constant(const constant_table *p, const char *name, int not_found)
{
    for (; p->name; p++)
        if (!strcmp(name, p->name))
            return p->value;
    return not_found;
}

// The words are matched exactly, so "Yes" is refused. The table holds 0 and 1, which leaves -1
// free to mean no match.
int fs_param_is_bool(p_log *log, const fs_parameter_spec *, fs_parameter *param, fs_parse_result *result)
{
    static const constant_table bool_names[] = {
        {"0", false}, {"1", true}, {"false", false}, {"no", false}, {"true", true}, {"yes", true}, {nullptr, 0},
    };
    if (!is_string(param))
        return fs_param_bad_value(log, param);
    int b = lookup_constant(bool_names, param->string, -1);
    if (b == -1)
        return fs_param_bad_value(log, param);
    result->boolean = b;
    return 0;
}

// The entry's data pointer carries the number base itself, not an address. With base 8, "755"
// becomes 493; a null pointer means base 0, where the prefix decides and "0x10" becomes 16.
int fs_param_is_u32(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *result)
{
    int base = (int)(uintptr_t)p->data;
    if (!is_string(param) || kstrtouint(param->string, (unsigned int)base, &result->uint_32) < 0)
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_s32(p_log *log, const fs_parameter_spec *, fs_parameter *param, fs_parse_result *result)
{
    if (!is_string(param) || kstrtoint(param->string, 0, &result->int_32) < 0)
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_u64(p_log *log, const fs_parameter_spec *, fs_parameter *param, fs_parse_result *result)
{
    unsigned long long v;
    if (!is_string(param) || kstrtoull(param->string, 0, &v) < 0)
        return fs_param_bad_value(log, param);
    result->uint_64 = v;
    return 0;
}

// The entry's data points to a constant_table closed by a null name.
int fs_param_is_enum(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *result)
{
    if (!is_string(param))
        return fs_param_bad_value(log, param);
    for (const constant_table *c = (const constant_table *)p->data; c->name; c++)
        if (!strcmp(c->name, param->string)) {
            result->uint_32 = (unsigned int)c->value;
            return 0;
        }
    return fs_param_bad_value(log, param);
}

// Checks without converting: the text stays in param->string, and result is left alone.
int fs_param_is_string(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *)
{
    if (!is_string(param) || (!*param->string && !(p->flags & fs_param_can_be_empty)))
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_blob(p_log *log, const fs_parameter_spec *, fs_parameter *param, fs_parse_result *)
{
    if (param->type != fs_value_is_blob)
        return fs_param_bad_value(log, param);
    return 0;
}

// Yields a descriptor number without looking it up. Text above 0x7fffffff is refused, since
// descriptors are signed ints: "2147483648" fails although it fits 32 bits.
int fs_param_is_fd(p_log *log, const fs_parameter_spec *, fs_parameter *param, fs_parse_result *result)
{
    switch (param->type) {
    case fs_value_is_string: {
        if (kstrtouint(param->string, 0, &result->uint_32) < 0 || result->uint_32 > 0x7fffffffu)
            return fs_param_bad_value(log, param);
        return 0;
    }
    case fs_value_is_file:
        result->uint_32 = (unsigned int)param->dirfd;
        return 0;
    default:
        return fs_param_bad_value(log, param);
    }
}

// Resolves a string or filename parameter to a path, which the caller must release on success.
int fs_lookup_param(fs_context *fc, fs_parameter *param, bool want_bdev, unsigned int flags, path *result)
{
    filename *f;
    int dfd = AT_FDCWD;
    switch (param->type) {
    case fs_value_is_string:
        f = getname_kernel(param->string);
        if (IS_ERR(f))
            return (int)PTR_ERR(f);
        break;
    case fs_value_is_filename:
        f = param->name;
        // The parameter keeps its own reference; this extra one is what the putname at the end
        // drops, so both cases finish alike.
        f->refcnt++;
        dfd = param->dirfd;
        break;
    default:
        return invalf(fc, "%s: not usable as path", param->key);
    }
    int ret = filename_lookup(dfd, f, flags, result, nullptr);
    if (ret < 0) {
        errorf(fc, "%s: Lookup failure for '%s'", param->key, f->name);
    } else if (want_bdev && !S_ISBLK(result->dentry->d_inode->i_mode)) {
        // The lookup succeeded, so its references are dropped and the result cleared before the
        // error is returned.
        path_put(result);
        *result = {};
        errorf(fc, "%s: Non-blockdev passed as '%s'", param->key, f->name);
        ret = -ENOTBLK;
    }
    putname(f);
    return ret;
}

// Accepts the parameter unresolved, as the blockdev variant does; fs_lookup_param is what turns
// such a value into a path.
int fs_param_is_path(p_log *, const fs_parameter_spec *, fs_parameter *, fs_parse_result *) { return 0; }

int fs_param_is_blockdev(p_log *, const fs_parameter_spec *, fs_parameter *, fs_parse_result *) { return 0; }

} // extern "C"
