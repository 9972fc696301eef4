// The device-tree side of devices: match tables against a node's
// compatible strings (best first), and the node's uevent variables and
// module alias. Nodes are offsets in the flat tree.
#include <kavro/device.h>
#include <kavro/kernel.h>
#include <kavro/of_fdt.h>
#include <kavro/string.h>

extern "C" {
#include <libfdt.h>
}

namespace {

const void *tree(const device *dev)
{
    const void *fdt = initial_boot_params;
    if (!fdt || !dev || dev->of_node < 0)
        return nullptr;
    return fdt;
}

// The node's name without its unit address.
int node_name(const void *fdt, int node, char *buf, size_t size)
{
    const char *name = fdt_get_name(fdt, node, nullptr);
    if (!name)
        return -1;
    const char *at = strchr(name, '@');
    size_t n = at ? (size_t)(at - name) : strlen(name);
    if (n >= size)
        n = size - 1;
    memcpy(buf, name, n);
    buf[n] = '\0';
    return 0;
}

} // namespace

const of_device_id *of_match_device(const of_device_id *matches, const device *dev)
{
    const void *fdt = tree(dev);
    if (!fdt || !matches)
        return nullptr;
    int len;
    const char *compat = (const char *)fdt_getprop(fdt, dev->of_node, "compatible", &len);
    if (!compat)
        return nullptr;
    // The node's first compatible string is its most specific one.
    for (const char *c = compat; c < compat + len; c += strlen(c) + 1) {
        for (const of_device_id *m = matches; m->name[0] || m->type[0] || m->compatible[0]; m++)
            if (m->compatible[0] && strcmp(m->compatible, c) == 0)
                return m;
    }
    return nullptr;
}

int of_device_modalias_text(const device *dev, char *buf, size_t size)
{
    const void *fdt = tree(dev);
    if (!fdt)
        return -ENODEV;
    char name[64];
    if (node_name(fdt, dev->of_node, name, sizeof name))
        return -ENODEV;
    const char *type = (const char *)fdt_getprop(fdt, dev->of_node, "device_type", nullptr);
    size_t at = (size_t)KAVRO_PRINTFN(snprintf)(buf, size, "of:N%sT%s", name, type ? type : "<NULL>");
    int len;
    const char *compat = (const char *)fdt_getprop(fdt, dev->of_node, "compatible", &len);
    for (const char *c = compat; compat && c < compat + len && at < size; c += strlen(c) + 1) {
        at += (size_t)KAVRO_PRINTFN(snprintf)(buf + at, size - at, "C%s", c);
    }
    // Blanks would split the alias.
    for (char *p = buf; *p; p++)
        if (*p == ' ')
            *p = '_';
    return at >= size ? -ENOMEM : (int)at;
}

int of_device_uevent_modalias(const device *dev, kobj_uevent_env *env)
{
    char alias[512];
    int n = of_device_modalias_text(dev, alias, sizeof alias);
    if (n < 0)
        return n;
    return add_uevent_var(env, "MODALIAS=%s", alias);
}

int of_uevent_vars(const device *dev, kobj_uevent_env *env)
{
    const void *fdt = tree(dev);
    if (!fdt)
        return 0;
    char name[64];
    if (node_name(fdt, dev->of_node, name, sizeof name))
        return 0;
    add_uevent_var(env, "OF_NAME=%s", name);
    char path[256];
    if (fdt_get_path(fdt, dev->of_node, path, sizeof path) == 0)
        add_uevent_var(env, "OF_FULLNAME=%s", path);
    const char *type = (const char *)fdt_getprop(fdt, dev->of_node, "device_type", nullptr);
    if (type)
        add_uevent_var(env, "OF_TYPE=%s", type);
    int len, n = 0;
    const char *compat = (const char *)fdt_getprop(fdt, dev->of_node, "compatible", &len);
    for (const char *c = compat; compat && c < compat + len; c += strlen(c) + 1)
        add_uevent_var(env, "OF_COMPATIBLE_%d=%s", n++, c);
    add_uevent_var(env, "OF_COMPATIBLE_N=%d", n);
    return 0;
}
