// The base sysctl tables join at start-up, before the subsystems that add
// their own directories.
#include <kavro/init.h>
#include <kavro/sysctl.h>

namespace {
int sysctl_boot_init()
{
    sysctl_init_bases();
    return 0;
}
} // namespace

core_initcall(sysctl_boot_init);
