// Stand-ins for the process file system's entry points the sockets call
// (removed when procfs lands): the listings are not reachable until then.
#include <kavro/proc_fs.h>

proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, proc_dir_entry *parent,
                                        const seq_operations *ops, unsigned int state_size,
                                        void *data)
{
    return nullptr;
}
