// Starting a CPU, for the host-thread tests that do not start any (a test
// that does defines its own): there is no architecture to start it with.
// An object of its own in the host scheduler's library.
#include <kavro/errno.h>
#include <kavro/sched.h>

extern "C" {
task_struct *fork_idle(unsigned int) { return nullptr; }
int __cpu_up(unsigned int, task_struct *) { return -ENOSYS; }
}
