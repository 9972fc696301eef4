// Managed mappings of device memory.
#include <kavro/err.h>
#include <kavro/platform_device.h>

#include <asm/io.h>

extern "C" {

void *devm_ioremap(device *dev, phys_addr_t offset, size_t size)
{
    void *addr = ioremap(offset, size);
    if (!addr)
        return nullptr;
    if (devm_add_action_or_reset(dev, [](void *p) { iounmap(p); }, addr))
        return nullptr;
    return addr;
}

void *devm_platform_ioremap_resource(platform_device *pdev, unsigned int index)
{
    resource *r = platform_get_resource(pdev, IORESOURCE_MEM, index);
    if (!r)
        return ERR_PTR(-EINVAL);
    void *addr = devm_ioremap(&pdev->dev, r->start, (size_t)(r->end - r->start + 1));
    return addr ? addr : ERR_PTR(-ENOMEM);
}

} // extern "C"
