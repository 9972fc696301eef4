// Sysctl tables: the kernel's tunables, each a constant entry naming its
// variable, its size, file mode, handler and bounds. The files under
// /proc/sys read and write an entry through its handler in text form.
#pragma once

#include <kavro/types.h>

struct sysctl_entry_record;
typedef sysctl_entry_record ctl_table;

// Reads (write 0) or writes (write 1) the entry's value as text in a kernel
// buffer. On entry *lenp is the buffer's size (read) or the text's length
// (write), *ppos the file position; on return *lenp is the bytes produced
// or consumed and *ppos has advanced. 0 or a negative error.
typedef int proc_handler_t(const ctl_table *table, int write, char *buffer, size_t *lenp, loff_t_k *ppos);

struct ctl_table_poll {
    int event; // bumped on every change (pollers compare)
};

// Nine words: name, value, value length, mode, child table (null in this
// build's leaf entries), handler, poll hook, lower and upper bound. A table
// ends with an entry whose name is null; a directory has mode 0555 and no
// value.
struct sysctl_entry_record {
    const char *procname;
    void *data;
    int maxlen;
    unsigned short mode;
    sysctl_entry_record *child;
    proc_handler_t *proc_handler;
    ctl_table_poll *poll;
    void *extra1;
    void *extra2;
};
static_assert(sizeof(void *) != 4 || sizeof(sysctl_entry_record) == 9 * 4, "nine words");

struct ctl_table_header;

extern "C" {
// Bounds shared by many entries.
extern const int sysctl_vals[];
#define SYSCTL_NEG_ONE ((void *)&sysctl_vals[0])
#define SYSCTL_ZERO ((void *)&sysctl_vals[1])
#define SYSCTL_ONE ((void *)&sysctl_vals[2])
#define SYSCTL_TWO ((void *)&sysctl_vals[3])
#define SYSCTL_FOUR ((void *)&sysctl_vals[4])
#define SYSCTL_ONE_HUNDRED ((void *)&sysctl_vals[5])
#define SYSCTL_TWO_HUNDRED ((void *)&sysctl_vals[6])
#define SYSCTL_ONE_THOUSAND ((void *)&sysctl_vals[7])
#define SYSCTL_THREE_THOUSAND ((void *)&sysctl_vals[8])
#define SYSCTL_INT_MAX ((void *)&sysctl_vals[9])

// -1 legacy, 0 warn, 1 (default) strict: a numeric write that does not
// start at position 0 is ignored; a string write continues at the position.
extern int sysctl_writes_strict;

proc_handler_t proc_dostring;
proc_handler_t proc_dointvec;
proc_handler_t proc_dointvec_minmax;
proc_handler_t proc_douintvec;
proc_handler_t proc_douintvec_minmax;
proc_handler_t proc_doulongvec_minmax;
// Bounded integers that only the system administrator may write.
proc_handler_t proc_dointvec_minmax_sysadmin;

// Registers the entries of `table` under the directory `path` ("kernel",
// "fs/inotify", "" for the top). Null when out of slots.
ctl_table_header *register_sysctl(const char *path, ctl_table *table);
// The same for a table only some callers see: those for whom the check
// installed with sysctl_set_owner_check accepts owner (the network name
// space a device's settings belong to). Several owners may register the
// same path; each caller finds the one it sees.
ctl_table_header *register_sysctl_owned(const char *path, ctl_table *table, const void *owner);
void sysctl_set_owner_check(bool (*check)(const void *owner));
void unregister_sysctl_table(ctl_table_header *header);

// The entry at a path such as "kernel/pid_max" (directories included), or null.
const ctl_table *sysctl_lookup(const char *path);
// Reads or writes an entry by path through its handler, checking the
// mode against the caller (the owner's bits for root, the others' bits for
// anyone else). The bytes read or consumed, or -ENOENT, -EACCES, -EISDIR
// or the handler's error.
long sysctl_read(const char *path, char *buf, size_t len, loff_t_k *pos);
long sysctl_write(const char *path, const char *buf, size_t len, loff_t_k *pos);
// Calls fn for every leaf entry of every registered table with its full path.
void sysctl_for_each(void (*fn)(const char *path, const ctl_table *entry, void *arg), void *arg);

// The boot parameters "sysctl.<path>=<value>" (dots or slashes between the
// path's parts), applied once the system runs. The number applied.
int do_sysctl_args(const char *cmdline);

// The tables of kernel/, fs/ and vm/ (start-up).
void sysctl_init_bases(void);
}
