// Exec: the execution request the formats are offered, the format list,
// and the string rules shared by the loaders (the pure parts are
// host-tested).
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

struct file;
struct mm_struct;
struct vm_area_struct;
struct cred;
struct inode;
struct module;
struct coredump_params;

#define BINPRM_BUF_SIZE 256
// One argument or environment string, its NUL included.
#define MAX_ARG_STRLEN 0x20000ul
#define MAX_ARG_STRINGS 0x7fffffff
// The string area: a quarter of the stack limit, within these bounds.
#define ARG_AREA_MIN 0x20000ul
#define ARG_AREA_MAX 0x600000ul
// How far the stack may grow beyond the strings at exec.
#define STACK_EXPAND_AT_EXEC 0x20000ul
// The usual stack limit (RLIMIT_STACK), as tests set it.
#define EXEC_DEFAULT_STACK_LIMIT (8ul << 20)

// Interpreter rewrites a request may go through; one more is ELOOP.
#define BINPRM_MAX_REWRITES 5

// The "unsafe" reasons that keep set-ID bits from raising the ids.
#define LSM_UNSAFE_SHARE 0x1
#define LSM_UNSAFE_PTRACE 0x2
#define LSM_UNSAFE_NO_NEW_PRIVS 0x4

struct binprm {
    mm_struct *mm;
    vm_area_struct *vma;
    unsigned long p;       // the lowest byte of the strings copied so far
    unsigned long argmin;  // p may not go below this
    unsigned int have_execfd : 1;
    unsigned int execfd_creds : 1;
    unsigned int secureexec : 1;
    unsigned int point_of_no_return : 1;
    unsigned int preserve_argv0 : 1;
    unsigned int unsafe;
    int argc, envc;
    struct file *file;     // what the current pass reads
    struct file *interpreter; // set by a handler: the file of the next pass
    struct file *executable; // the file behind an exec descriptor
    const char *filename;  // the name given (or /dev/fd/N[/name])
    const char *interp;    // the name the next pass runs under
    const char *fdpath;    // built for a descriptor-relative exec
    unsigned long rlim_stack; // the stack limit, a copy
    struct cred *cred;     // the new credentials
    int execfd;
    unsigned long exec;    // where the file name lies on the new stack
    unsigned long interp_flags;
    bool inaccessible;     // the path cannot be reached after exec (close-on-exec descriptor)
    unsigned int per_clear; // personality bits the commit drops (a set-ID exec)
    bool comm_from_dentry;  // run through a descriptor alone: the command name is the file's
    // Reads or writes len bytes at addr of the new address space: the bytes
    // done (exec: the remote access of the memory code).
    int (*stack_access)(binprm *bprm, unsigned long addr, void *buf, int len, bool write);
    char buf[BINPRM_BUF_SIZE];
};

struct binfmt_handler_record {
    list_head lh;
    struct module *module;
    int (*load_binary)(binprm *);
    int (*load_shlib)(struct file *);
    int (*core_dump)(coredump_params *cprm);
    unsigned long min_coredump;
};

// A parsed "#!" line: offsets into the request's buffer, which the parser
// cuts with NULs.
struct script_line {
    const char *interp;     // the interpreter name
    const char *arg;        // the optional argument (one string), or null
};

extern "C" {
void __register_binfmt(binfmt_handler_record *fmt, int insert);
void unregister_binfmt(binfmt_handler_record *fmt);
static inline void register_binfmt(binfmt_handler_record *fmt) { __register_binfmt(fmt, 0); }

// The bytes the strings may take for a stack limit of `rlim_stack` and
// the given counts: the area (within ARG_AREA_MIN..ARG_AREA_MAX) minus the
// pointer space, or -E2BIG when the pointers alone do not fit.
long exec_string_room(unsigned long rlim_stack, unsigned long argc, unsigned long envc);
// Whether a string of len bytes (with its NUL) may go below p.
static inline bool exec_arg_fits(const binprm *bprm, unsigned long len)
{
    return len <= MAX_ARG_STRLEN && len <= bprm->p && bprm->p - len >= bprm->argmin;
}
// Sets bprm->argmin for counts already in bprm (argc, envc): 0 or -E2BIG.
int bprm_stack_limits(binprm *bprm);
// Copies a kernel string onto the new stack below p: 0, -E2BIG or -EFAULT.
int copy_string_kernel(const char *arg, binprm *bprm);
// Copies count user strings (argv or envp, an array of user pointers) onto
// the new stack, last first: 0, -E2BIG, -EFAULT.
int copy_strings(int count, const char *const *user_array, binprm *bprm);
// The number of entries of a user pointer array before its null (max
// bounds it): the count, -E2BIG or -EFAULT.
int count_strings(const char *const *user_array, int max);
// Drops argv[0] from the stack (the script loader): 0 or -EFAULT.
int remove_arg_zero(binprm *bprm);
// Writes len bytes at addr of the request's new address space.
int bprm_write_stack(binprm *bprm, unsigned long addr, const void *src, unsigned long len);
int bprm_read_stack(binprm *bprm, unsigned long addr, void *dst, unsigned long len);

// Parses the "#!" line in buf (BINPRM_BUF_SIZE bytes, modified): 0 or
// -ENOEXEC.
int script_parse_line(char *buf, script_line *out);

// The set-ID rule of exec: raises the effective (and saved) ids from the
// file's set-user-ID and set-group-ID bits unless the mount is nosuid or
// an unsafe reason is set (then the ids stay). The group bit counts only
// with group execute permission.
void bprm_apply_setid(struct cred *new_cred, unsigned short mode, u32 file_uid, u32 file_gid, bool nosuid,
                      unsigned int unsafe);

// The exec machinery the loaders commit through.
int begin_new_exec(binprm *bprm);
void setup_new_exec(binprm *bprm);
// Where the heap of a program whose image ends at `end` starts: moved up
// by a random number of pages when the layout is randomised and
// randomize_va_space is 2.
unsigned long exec_heap_start(unsigned long end);
void finalize_exec(binprm *bprm);
// Whether the new image's layout is randomised: randomize_va_space is not
// 0 and the personality it runs with (after a set-ID exec's clearing) does
// not ask for a fixed layout.
bool exec_will_randomize(const binprm *bprm);
int setup_arg_pages(binprm *bprm, unsigned long stack_top, int executable_stack);
int bprm_change_interp(const char *interp, binprm *bprm);
void would_dump(binprm *bprm, struct file *f);
void set_binfmt(binfmt_handler_record *fmt);
struct file *open_exec(const char *name);
char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk);
int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);
}
