// The AMBA bus registers with the driver core before the device tree's
// devices are created.
#include <kavro/init.h>

#include "amba_internal.h"

namespace {
int amba_init(void)
{
    amba_set_id_reader(amba_read_ids);
    return amba_bus_init();
}
postcore_initcall(amba_init);
} // namespace
