// debugfs: a tree of diagnostic files that drivers create with typed
// helpers. Entries are kernfs nodes, so a file's operations run under an
// active reference and its removal waits for them (the removal proxy).
#pragma once

#include <kavro/kernfs.h>
#include <kavro/types.h>

struct seq_file;

// What a debugfs file does: show writes its text, write takes what was
// written (NUL-terminated). data is the creator's pointer.
struct debugfs_file_ops {
    int (*show)(seq_file *m, void *data);
    ssize_t_k (*write)(void *data, const char *buf, size_t count);
};

struct debugfs_reg32 {
    const char *name;
    unsigned long offset;
};

struct debugfs_regset32 {
    const debugfs_reg32 *regs;
    int nregs;
    void *base; // the registers (read as 32-bit words)
};

struct debugfs_u32_array {
    u32 *array;
    u32 n_elements;
};

using debugfs_entry = kernfs_node;

extern "C" {
bool debugfs_initialized(void);
// Entries are null when debugfs cannot make them (the helpers log why).
debugfs_entry *debugfs_create_dir(const char *name, debugfs_entry *parent);
debugfs_entry *debugfs_create_file(const char *name, umode_t mode, debugfs_entry *parent, void *data,
                                   const debugfs_file_ops *ops);
debugfs_entry *debugfs_create_symlink(const char *name, debugfs_entry *parent, const char *target);
debugfs_entry *debugfs_lookup(const char *name, debugfs_entry *parent);
void debugfs_lookup_and_remove(const char *name, debugfs_entry *parent);
void debugfs_remove(debugfs_entry *entry);
void debugfs_put(debugfs_entry *entry);

// Typed values: "%llu\n" for the u helpers, fixed-width hexadecimal for
// the x helpers ("0x%02llx\n", "0x%04llx\n", "0x%08llx\n", "0x%016llx\n");
// writes parse a number.
void debugfs_create_u8(const char *name, umode_t mode, debugfs_entry *parent, u8 *value);
void debugfs_create_u16(const char *name, umode_t mode, debugfs_entry *parent, u16 *value);
void debugfs_create_u32(const char *name, umode_t mode, debugfs_entry *parent, u32 *value);
void debugfs_create_u64(const char *name, umode_t mode, debugfs_entry *parent, u64 *value);
void debugfs_create_x8(const char *name, umode_t mode, debugfs_entry *parent, u8 *value);
void debugfs_create_x16(const char *name, umode_t mode, debugfs_entry *parent, u16 *value);
void debugfs_create_x32(const char *name, umode_t mode, debugfs_entry *parent, u32 *value);
void debugfs_create_x64(const char *name, umode_t mode, debugfs_entry *parent, u64 *value);
void debugfs_create_bool(const char *name, umode_t mode, debugfs_entry *parent, bool *value);
// "%u%c" items: the values with blanks between and a newline last.
void debugfs_create_u32_array(const char *name, umode_t mode, debugfs_entry *parent, debugfs_u32_array *array);
// "%s = 0x%08x\n" per register.
void debugfs_create_regset32(const char *name, umode_t mode, debugfs_entry *parent, debugfs_regset32 *regset);

int debugfs_init(void);
}
