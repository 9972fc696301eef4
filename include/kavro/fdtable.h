// Descriptor tables: the numbers a task's files are known by.
#pragma once

#include <kavro/fs.h>
#include <kavro/wait.h>

struct task_struct;

#define NR_OPEN_DEFAULT 32

struct fdtable {
    unsigned int max_fds;
    file **fd;
    u32 *close_on_exec;
    u32 *open_fds;
    u32 *full_fds_bits; // a bit per 32-slot word of open_fds that is full
};

struct files_struct {
    int count;
    bool resize_in_progress;
    wait_queue_head resize_wait;
    fdtable *fdt;
    fdtable fdtab;
    spinlock_t file_lock;
    unsigned int next_fd;
    u32 close_on_exec_init[1];
    u32 open_fds_init[1];
    u32 full_fds_bits_init[1];
    file *fd_array[NR_OPEN_DEFAULT];
};

extern "C" {
// The largest table size (`nr_open`, 32 .. 0x3fffffe0).
extern unsigned int sysctl_nr_open;
extern files_struct init_files;
files_struct *current_files();
// The limit for new descriptors (RLIMIT_NOFILE's soft value).
unsigned long current_nofile_limit();
void set_nofile_limit_for_test(unsigned long limit);

// The size a table grows to for slot nr (before the nr_open cap).
unsigned int fdtable_new_size(unsigned int nr);
int alloc_fd(files_struct *files, unsigned int start, unsigned int end, unsigned int flags);
int get_unused_fd_flags(unsigned int flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, file *fl);
int close_fd(unsigned int fd);
int ksys_close_range(unsigned int fd, unsigned int max_fd, unsigned int flags);
file *fget(unsigned int fd);
file *fget_raw(unsigned int fd);
file *files_lookup_fd(files_struct *files, unsigned int fd);
int iterate_fd(files_struct *files, unsigned int n, int (*f)(const void *, file *, unsigned int),
               const void *p);
bool fd_is_cloexec(unsigned int fd);
void files_init(files_struct *files);
// A copy of the table with the descriptors below max_fds (each file gets a
// reference; close-on-exec bits are kept); null with *errorp set on failure.
files_struct *dup_fd(files_struct *oldf, unsigned int max_fds, int *errorp);
void put_files_struct(files_struct *files);
// The tables of new and ending tasks: CLONE_FILES shares the caller's,
// otherwise the new task gets a copy.
int copy_files(unsigned long clone_flags, task_struct *tsk);
void exit_files(task_struct *tsk);
// The caller gets a private copy of a shared table.
int unshare_files(void);
// Closes the descriptors marked close-on-exec (exec).
void do_close_on_exec(files_struct *files);
void set_close_on_exec(unsigned int fd, int flag);
// Installs f (a new reference) at fd, closing what was there (dup2, dup3);
// fd or a negative error.
int replace_fd_flags(unsigned int fd, file *f, unsigned int flags);
// Closes every descriptor and frees the grown table.
void files_release(files_struct *files);
}
