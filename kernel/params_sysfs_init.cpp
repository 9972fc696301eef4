// The built-in parameters' files, once sysfs is up (the driver core's start
// comes before the init calls).
#include <kavro/init.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>

namespace {

int param_sysfs_init(void)
{
    int err = module_param_sysfs_add(__start___param, (unsigned int)(__stop___param - __start___param));
    if (err)
        printk(KERN_WARNING "params: module parameter files incomplete (%d)\n", err);
    return 0;
}
subsys_initcall(param_sysfs_init);

} // namespace
