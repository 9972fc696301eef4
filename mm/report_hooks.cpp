// What the kernel's reports print through hooks of the portable code: the
// flag printer's names, the running task as the one a page-allocator report
// is about, and its stack.
#include <kavro/init.h>
#include <kavro/mm_types.h>
#include <kavro/sched.h>
#include <kavro/vsprintf_ext.h>

extern const char *(*mm_current_comm)();
extern void (*mm_dump_stack)();
extern "C" void dump_stack(void);

namespace {

vsprintf_hooks kernel_hooks;

const char *running_comm() { return current ? current->comm : "swapper/0"; }

// Before anything can be reported.
int report_hooks_init()
{
    mm_flag_names_init();
    kernel_hooks.flag_names = mm_flag_names;
    vsprintf_set_hooks(&kernel_hooks);
    mm_current_comm = running_comm;
    mm_dump_stack = dump_stack;
    return 0;
}
early_initcall(report_hooks_init);

} // namespace
