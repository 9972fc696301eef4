// The parameter files of built-in modules: /sys/module/<module>/parameters/
// <name> for each parameter with a non-zero mode, the module being the
// text of the parameter's name before its first '.' ("kernel" for a name
// without one). Reads and writes go through the parameter's operations,
// one at a time.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kobject.h>
#include <kavro/moduleparam.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/sysfs.h>

namespace {

DEFINE_MUTEX(param_lock);

struct param_attribute {
    kobj_attribute kattr;
    const kernel_param *param;
    param_attribute *next;
};

struct module_dir {
    kobject *kobj;   // /sys/module/<name>
    kobject *params; // its "parameters" directory
    char name[56];
    param_attribute *attrs;
    module_dir *next;
};

kobject *module_root;
module_dir *modules;

ssize_t_k param_attr_show(kobject *, kobj_attribute *a, char *buf)
{
    const kernel_param *kp = container_of(a, param_attribute, kattr)->param;
    if (!kp->ops->get)
        return -EPERM;
    mutex_lock(&param_lock);
    int n = kp->ops->get(buf, kp);
    mutex_unlock(&param_lock);
    return n;
}

ssize_t_k param_attr_store(kobject *, kobj_attribute *a, const char *buf, size_t count)
{
    const kernel_param *kp = container_of(a, param_attribute, kattr)->param;
    if (!kp->ops->set)
        return -EPERM;
    // The routines read a string; the one trailing newline of an echo is
    // no part of the value.
    size_t len = count;
    if (len && buf[len - 1] == '\n')
        len--;
    char *val = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!val)
        return -ENOMEM;
    memcpy(val, buf, len);
    val[len] = '\0';
    mutex_lock(&param_lock);
    int err = kp->ops->set(val, kp);
    mutex_unlock(&param_lock);
    // A string parameter keeps the text it was given: that copy stays.
    if (err || kp->ops != &param_ops_charp)
        kfree(val);
    return err ? err : (ssize_t_k)count;
}

module_dir *module_dir_get(const char *name, size_t len)
{
    for (module_dir *m = modules; m; m = m->next)
        if (strlen(m->name) == len && memcmp(m->name, name, len) == 0)
            return m;
    module_dir *m = (module_dir *)kzalloc(sizeof *m, GFP_KERNEL);
    if (!m)
        return nullptr;
    memcpy(m->name, name, len);
    m->kobj = kobject_create_and_add(m->name, module_root);
    if (m->kobj)
        m->params = kobject_create_and_add("parameters", m->kobj);
    if (!m->params) {
        if (m->kobj)
            kobject_put(m->kobj);
        kfree(m);
        return nullptr;
    }
    m->next = modules;
    modules = m;
    return m;
}

} // namespace

int module_param_sysfs_add(const kernel_param *params, unsigned int num)
{
    if (!module_root) {
        module_root = kobject_create_and_add("module", nullptr);
        if (!module_root)
            return -ENOMEM;
    }
    int ret = 0;
    for (unsigned int i = 0; i < num; i++) {
        const kernel_param *kp = &params[i];
        if (!kp->perm)
            continue;
        const char *dot = strchr(kp->name, '.');
        const char *mod = dot ? kp->name : "kernel";
        size_t mlen = dot ? (size_t)(dot - kp->name) : strlen(mod);
        const char *name = dot ? dot + 1 : kp->name;
        if (!mlen || mlen >= sizeof(module_dir::name) || !*name) {
            printk(KERN_WARNING "params: no file for parameter '%s'\n", kp->name);
            continue;
        }
        module_dir *m = module_dir_get(mod, mlen);
        param_attribute *pa = m ? (param_attribute *)kzalloc(sizeof *pa, GFP_KERNEL) : nullptr;
        if (!pa) {
            ret = -ENOMEM;
            continue;
        }
        pa->param = kp;
        pa->kattr.attr.name = name;
        pa->kattr.attr.mode = (umode_t)(kp->perm & 0777);
        pa->kattr.show = kp->ops->get ? param_attr_show : nullptr;
        pa->kattr.store = kp->ops->set ? param_attr_store : nullptr;
        int err = sysfs_create_file(m->params, &pa->kattr.attr);
        if (err) {
            kfree(pa);
            if (!ret)
                ret = err;
            continue;
        }
        pa->next = m->attrs;
        m->attrs = pa;
    }
    return ret;
}

kobject *module_param_sysfs_root(void) { return module_root; }
