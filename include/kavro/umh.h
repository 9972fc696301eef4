// The user-mode helper: a kernel thread that becomes a user program
// (core-dump pipes).
#pragma once

#include <kavro/types.h>

struct cred;
struct file;
struct completion;

#define UMH_NO_WAIT 0
#define UMH_WAIT_EXEC 1
// Waits until the helper has ended; returns its wait status.
#define UMH_WAIT_PROC 2

struct subprocess_info {
    const char *path;
    char **argv;
    char **envp;
    int wait;
    int retval;
    // Runs in the new thread before the exec (0 or an error).
    int (*init)(subprocess_info *info, cred *new_cred);
    void (*cleanup)(subprocess_info *info);
    void *data;
    completion *complete;
};

extern "C" {
subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, unsigned int gfp,
                                           int (*init)(subprocess_info *, cred *),
                                           void (*cleanup)(subprocess_info *), void *data);
// Starts the helper; with UMH_WAIT_EXEC, waits until its exec is done and
// returns its result. The record is freed here.
int call_usermodehelper_exec(subprocess_info *info, int wait);
// Asks the module loader program (kernel.modprobe) for a module by name,
// as "-q -- NAME", and waits for it: its wait status, or a negative error
// when it could not run (or module requests are off: an empty path, or
// the caller is itself a helper that has not started its program yet).
int request_module(const char *name);
}
