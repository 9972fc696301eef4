// The mount context through which a file system is configured, the
// parameter tables and the parsing helpers.
#pragma once

#include <kavro/fs.h>

enum fs_context_purpose {
    FS_CONTEXT_FOR_MOUNT,
    FS_CONTEXT_FOR_SUBMOUNT,
    FS_CONTEXT_FOR_RECONFIGURE,
};

// Where a context is in its life: the new mount interface refuses a
// command out of turn with EBUSY.
enum fs_context_phase {
    FS_CONTEXT_CREATE_PARAMS,   // loading parameters for a new super block
    FS_CONTEXT_CREATING,        // get_tree running
    FS_CONTEXT_AWAITING_MOUNT,  // a tree made, fsmount may take it
    FS_CONTEXT_AWAITING_RECONF, // reconfigured, to be cleaned for more
    FS_CONTEXT_RECONF_PARAMS,   // loading parameters for a reconfiguration
    FS_CONTEXT_RECONFIGURING,   // reconfigure running
    FS_CONTEXT_FAILED,          // a step failed: only close is left
};

enum fs_value_type {
    fs_value_is_undefined,
    fs_value_is_flag,
    fs_value_is_string,
    fs_value_is_blob,
    fs_value_is_filename,
    fs_value_is_file,
};

struct fs_parameter {
    const char *key;
    fs_value_type type : 8;
    union {
        char *string;
        void *blob;
        filename *name;
        struct file *file;
    };
    size_t size;
    int dirfd;
};

struct fs_parse_result {
    bool negated;
    union {
        bool boolean;
        int int_32;
        unsigned int uint_32;
        u64 uint_64;
    };
};

struct fs_parameter_spec;
typedef int fs_param_type(struct p_log *, const fs_parameter_spec *, fs_parameter *, fs_parse_result *);

#define fs_param_neg_with_no 0x0002
#define fs_param_can_be_empty 0x0004
#define fs_param_deprecated 0x0008

struct fs_parameter_spec {
    const char *name;
    fs_param_type *type;
    u8 opt;
    unsigned short flags;
    const void *data;
};

struct constant_table {
    const char *name;
    int value;
};

// The message ring of a context: 8 slots, a bit per slot saying whether
// the slot owns its text.
struct fc_log {
    int usage;
    u8 head;
    u8 tail;
    u8 need_free;
    void *owner;
    char *buffer[8];
};

struct p_log {
    const char *prefix;
    fc_log *log;
};

// Slot order is fixed: free .. reconfigure.
struct fs_context_operations {
    void (*free)(fs_context *fc);
    int (*dup)(fs_context *fc, fs_context *src_fc);
    int (*parse_param)(fs_context *fc, fs_parameter *param);
    int (*parse_monolithic)(fs_context *fc, void *data);
    int (*get_tree)(fs_context *fc);
    int (*reconfigure)(fs_context *fc);
};

struct fs_context {
    const fs_context_operations *ops;
    mutex uapi_mutex;
    fs_type_record *fs_type;
    void *fs_private;
    void *sget_key;
    dentry *root;
    const struct cred *cred;
    p_log log;
    const char *source;
    void *s_fs_info;
    unsigned int sb_flags;
    unsigned int sb_flags_mask;
    unsigned int s_iflags;
    fs_context_purpose purpose : 8;
    fs_context_phase phase : 8;
    bool exclusive : 1; // a new super block only (FSCONFIG_CMD_CREATE_EXCL)
    bool need_free : 1;
    bool global : 1;
    bool oldapi : 1;
};

extern "C" {
fs_context *fs_context_for_mount(fs_type_record *fs_type, unsigned int sb_flags);
fs_context *fs_context_for_reconfigure(dentry *de, unsigned int sb_flags, unsigned int sb_flags_mask);
fs_context *fs_context_for_submount(fs_type_record *fs_type, dentry *reference);
void put_fs_context(fs_context *fc);
int vfs_parse_fs_param(fs_context *fc, fs_parameter *param);
int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value, size_t v_size);
int vfs_parse_fs_param_source(fs_context *fc, fs_parameter *param);
int generic_parse_monolithic(fs_context *fc, void *data);
int parse_monolithic_mount_data(fs_context *fc, void *data);
// Applies a reconfiguration context to its super block (the caller holds
// s_umount for writing): the file system's reconfigure slot, then the
// super-block flags the context set.
int reconfigure_super(fs_context *fc);
// Whether the context is the one older file systems get (one option
// string, no binary, path or descriptor values).
bool fs_context_is_legacy(const fs_context *fc);
// Gets a reconfiguration context ready for further parameters after a
// reconfiguration has run (the file system's state is made afresh).
int finish_clean_context(fs_context *fc);
void vfs_clean_context(fs_context *fc);

// Messages: to the context's ring when it has one, else the kernel log.
void logfc(fc_log *log, const char *prefix, char level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Gives the context a message ring (the new mount interface reads it).
int fs_context_alloc_log(fs_context *fc);
// Takes the oldest message of the ring (the caller frees it with kfree),
// or null when the ring is empty. For the new mount interface.
char *fc_log_take(fc_log *log, bool *owned);

int __fs_parse(p_log *log, const fs_parameter_spec *desc, fs_parameter *value, fs_parse_result *result);
int lookup_constant(const constant_table *tbl, const char *name, int not_found);

// Looks up the path a parameter names (a string, or a name already copied
// in, relative to its dirfd); with want_bdev it must be a block device.
int fs_lookup_param(fs_context *fc, fs_parameter *param, bool want_bdev, unsigned int flags, struct path *result);

fs_param_type fs_param_is_bool, fs_param_is_u32, fs_param_is_s32, fs_param_is_u64, fs_param_is_enum,
    fs_param_is_string, fs_param_is_blob, fs_param_is_blockdev, fs_param_is_path, fs_param_is_fd;
}

static inline int fs_parse(fs_context *fc, const fs_parameter_spec *desc, fs_parameter *param,
                           fs_parse_result *result)
{
    return __fs_parse(&fc->log, desc, param, result);
}

#define errorf(fc, fmt, ...) logfc((fc)->log.log, (fc)->log.prefix, 'e', fmt, ##__VA_ARGS__)
#define warnf(fc, fmt, ...) logfc((fc)->log.log, (fc)->log.prefix, 'w', fmt, ##__VA_ARGS__)
#define infof(fc, fmt, ...) logfc((fc)->log.log, (fc)->log.prefix, 'i', fmt, ##__VA_ARGS__)
#define invalf(fc, fmt, ...) (errorf(fc, fmt, ##__VA_ARGS__), -EINVAL)
#define error_plog(p, fmt, ...) logfc((p)->log, (p)->prefix, 'e', fmt, ##__VA_ARGS__)
#define inval_plog(p, fmt, ...) (error_plog(p, fmt, ##__VA_ARGS__), -EINVAL)

#define __fsparam(TYPE, NAME, OPT, FLAGS, DATA) {NAME, TYPE, OPT, FLAGS, DATA}
#define fsparam_flag(NAME, OPT) __fsparam(nullptr, NAME, OPT, 0, nullptr)
#define fsparam_flag_no(NAME, OPT) __fsparam(nullptr, NAME, OPT, fs_param_neg_with_no, nullptr)
#define fsparam_bool(NAME, OPT) __fsparam(fs_param_is_bool, NAME, OPT, 0, nullptr)
#define fsparam_u32(NAME, OPT) __fsparam(fs_param_is_u32, NAME, OPT, 0, nullptr)
#define fsparam_u32oct(NAME, OPT) __fsparam(fs_param_is_u32, NAME, OPT, 0, (void *)8)
#define fsparam_u32hex(NAME, OPT) __fsparam(fs_param_is_u32, NAME, OPT, 0, (void *)16)
#define fsparam_s32(NAME, OPT) __fsparam(fs_param_is_s32, NAME, OPT, 0, nullptr)
#define fsparam_u64(NAME, OPT) __fsparam(fs_param_is_u64, NAME, OPT, 0, nullptr)
#define fsparam_enum(NAME, OPT, array) __fsparam(fs_param_is_enum, NAME, OPT, 0, array)
#define fsparam_string(NAME, OPT) __fsparam(fs_param_is_string, NAME, OPT, 0, nullptr)
#define fsparam_blob(NAME, OPT) __fsparam(fs_param_is_blob, NAME, OPT, 0, nullptr)
#define fsparam_fd(NAME, OPT) __fsparam(fs_param_is_fd, NAME, OPT, 0, nullptr)
#define fsparam_path(NAME, OPT) __fsparam(fs_param_is_path, NAME, OPT, 0, nullptr)
