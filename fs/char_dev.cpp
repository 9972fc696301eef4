// Character-device numbers and the open of a device node: registrations
// are kept per major (sorted by minor), and opening a node finds the cdev
// covering its number and takes on its operations.
#include <kavro/cdev.h>
#include <kavro/err.h>
#include <kavro/kernel.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>


namespace {

// One reserved range of minors under one major. Entries sit in a hash chain ordered by major and
// then by baseminor; the overlap check depends on that order. A reservation alone does not make a
// device openable, as that takes a cdev in cdev_map.
struct char_device_struct {
    char_device_struct *next;
    unsigned int major;
    unsigned int baseminor;
    unsigned int minorct;
    char name[64];
    cdev *dev; // the cdev of __register_chrdev
};

// Guards the chains below. cdev_lock separately guards cdev_map, and no function here holds both
// at once.
DEFINE_MUTEX(chrdevs_lock);
char_device_struct *chrdevs[255];
DEFINE_MUTEX(cdev_lock);
LIST_HEAD(cdev_map);

// Majors 255 apart share a chain, for example 1 and 256 in slot 1, so a walker must still compare
// the major itself.
unsigned int major_to_index(unsigned int major) { return major % 255; }

// The caller holds chrdevs_lock, and find_dynamic_major relies on it still being held when the
// chosen major is entered.
bool major_used(unsigned int major)
{
    for (char_device_struct *cd = chrdevs[major_to_index(major)]; cd; cd = cd->next)
        if (cd->major == major)
            return true;
    return false;
}

// Searches downwards for a major with no reservation at all, first in the low range and then in
// the extended one. The first loop stops before 0, because 0 is the request to pick a major.
int find_dynamic_major()
{
    for (unsigned int i = CHRDEV_MAJOR_DYN_END; i > 0; i--)
        if (!major_used(i))
            return (int)i;
    for (unsigned int i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--)
        if (!major_used(i))
            return (int)i;
    return -EBUSY;
}

char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor, unsigned int minorct,
                                             const char *name)
{
    if (major >= CHRDEV_MAJOR_MAX)
        return (char_device_struct *)ERR_PTR(-EINVAL);
    // The range must end within one major: from baseminor 10 at most MINORMASK - 9 minors fit.
    if (minorct > MINORMASK + 1 - baseminor)
        return (char_device_struct *)ERR_PTR(-EINVAL);
    // Allocated before the lock is taken, so each refusal after this point has to free it again.
    char_device_struct *cd = (char_device_struct *)kzalloc(sizeof *cd, GFP_KERNEL);
    if (!cd)
        return (char_device_struct *)ERR_PTR(-ENOMEM);
    mutex_lock(&chrdevs_lock);
    if (major == 0) {
        int m = find_dynamic_major();
        if (m < 0) {
            mutex_unlock(&chrdevs_lock);
            kfree(cd);
            return (char_device_struct *)ERR_PTR(m);
        }
        major = (unsigned int)m;
    }
    unsigned int i = major_to_index(major);
    // The walk ends with prev as the last entry that sorts before the new one, or null when the
    // new one goes to the head of the chain.
    char_device_struct **cp = &chrdevs[i], *prev = nullptr;
    for (char_device_struct *c = *cp; c; prev = c, c = c->next) {
        if (c->major < major)
            continue;
        if (c->major > major)
            break;
        // Same major: the minor ranges may not overlap.
        if (c->baseminor + c->minorct <= baseminor)
            continue;
        if (c->baseminor >= baseminor + minorct)
            break;
        mutex_unlock(&chrdevs_lock);
        kfree(cd);
        return (char_device_struct *)ERR_PTR(-EBUSY);
    }
    cd->major = major;
    cd->baseminor = baseminor;
    cd->minorct = minorct;
    KAVRO_PRINTFN(snprintf)(cd->name, sizeof cd->name, "%s", name);
    if (!prev) {
        cd->next = *cp;
        *cp = cd;
    } else {
        cd->next = prev->next;
        prev->next = cd;
    }
    mutex_unlock(&chrdevs_lock);
    return cd;
}

// Takes out the entry whose three numbers match exactly; part of a range cannot be given back. The
// caller frees the result, which is null when nothing matched.
char_device_struct *__unregister_chrdev_region(unsigned int major, unsigned int baseminor, unsigned int minorct)
{
    mutex_lock(&chrdevs_lock);
    char_device_struct **cp = &chrdevs[major_to_index(major)], *cd = nullptr;
    for (; *cp; cp = &(*cp)->next) {
        char_device_struct *c = *cp;
        if (c->major == major && c->baseminor == baseminor && c->minorct == minorct) {
            cd = c;
            *cp = c->next;
            break;
        }
    }
    mutex_unlock(&chrdevs_lock);
    return cd;
}

cdev *cdev_lookup(kdev_t dev)
{
    cdev *found = nullptr, *c;
    mutex_lock(&cdev_lock);
    // The subtraction is made after dev >= c->dev is known, so it cannot wrap. New cdevs go to the
    // front of the list, so where ranges overlap the latest one is found.
    list_for_each_entry(c, &cdev_map, list)
        if (dev >= c->dev && dev - c->dev < c->count) {
            found = c;
            break;
        }
    mutex_unlock(&cdev_lock);
    return found;
}

int chrdev_open(inode *ino, file *filp)
{
    cdev *c = cdev_lookup(ino->i_rdev);
    if (!c || !c->ops)
        return -ENXIO; // no driver for the number
    // Later calls on this open file go straight to the driver. Its own open, if it has one,
    // decides the result.
    filp->f_op = c->ops;
    if (c->ops->open)
        return c->ops->open(ino, filp);
    return 0;
}

} // namespace

extern "C" {

const file_ops_table def_chr_fops = {
    .llseek = noop_llseek,
    .open = chrdev_open,
};

// A range may run over several majors and is reserved in one piece for each. Four numbers from the
// second-last minor of major 10 become two under 10 and two under 11.
int register_chrdev_region(kdev_t from, unsigned int count, const char *name)
{
    kdev_t to = from + count;
    for (kdev_t n = from; n < to;) {
        kdev_t next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        char_device_struct *cd = __register_chrdev_region(MAJOR(n), MINOR(n), next - n, name);
        if (IS_ERR(cd)) {
            // Gives back the pieces already reserved, cut at the same major boundaries, since the
            // removal needs exact matches. The piece that failed starts at n and was never
            // entered.
            for (kdev_t m = from; m < n;) {
                kdev_t mn = MKDEV(MAJOR(m) + 1, 0);
                kfree(__unregister_chrdev_region(MAJOR(m), MINOR(m), (mn > to ? to : mn) - m));
                m = mn;
            }
            return (int)PTR_ERR(cd);
        }
        n = next;
    }
    return 0;
}

int alloc_chrdev_region(kdev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
    char_device_struct *cd = __register_chrdev_region(0, baseminor, count, name);
    if (IS_ERR(cd))
        return (int)PTR_ERR(cd);
    *dev = MKDEV(cd->major, cd->baseminor);
    return 0;
}

void unregister_chrdev_region(kdev_t from, unsigned int count)
{
    kdev_t to = from + count;
    for (kdev_t n = from; n < to;) {
        kdev_t next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
        n = next;
    }
}

// Wipes the list links and the added flag too, so it must not be used on a cdev that is still in
// cdev_map.
void cdev_init(cdev *c, const file_ops_table *fops)
{
    memset(c, 0, sizeof *c);
    INIT_LIST_HEAD(&c->list);
    c->ops = fops;
}

cdev *cdev_alloc(void)
{
    cdev *c = (cdev *)kzalloc(sizeof *c, GFP_KERNEL);
    if (c)
        INIT_LIST_HEAD(&c->list);
    return c;
}

// From here on an open can reach the driver, so it must be ready before the call. Nothing checks
// that the numbers were reserved.
int cdev_add(cdev *c, kdev_t dev, unsigned int count)
{
    if (!count)
        return -EINVAL;
    c->dev = dev;
    c->count = count;
    mutex_lock(&cdev_lock);
    list_add(&c->list, &cdev_map);
    c->added = true;
    mutex_unlock(&cdev_lock);
    return 0;
}

void cdev_del(cdev *c)
{
    mutex_lock(&cdev_lock);
    // The flag makes a second removal, or one of a cdev that was never added, do nothing.
    if (c->added) {
        list_del_init(&c->list);
        c->added = false;
    }
    mutex_unlock(&cdev_lock);
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const file_ops_table *fops)
{
    char_device_struct *cd = __register_chrdev_region(major, baseminor, count, name);
    if (IS_ERR(cd))
        return (int)PTR_ERR(cd);
    cdev *c = cdev_alloc();
    int err = c ? 0 : -ENOMEM;
    if (c) {
        c->ops = fops;
        err = cdev_add(c, MKDEV(cd->major, baseminor), count);
    }
    if (err) {
        kfree(c);
        // Undoes the reservation with cd->major rather than major, which is 0 when the number was
        // picked here.
        kfree(__unregister_chrdev_region(cd->major, baseminor, count));
        return err;
    }
    cd->dev = c;
    // A caller that asked for major 0 learns the chosen one from the result; with a given major
    // success is 0.
    return major ? 0 : (int)cd->major;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *)
{
    char_device_struct *cd = __unregister_chrdev_region(major, baseminor, count);
    // dev is null for ranges reserved without __register_chrdev, whose cdevs belong to their
    // drivers.
    if (cd && cd->dev) {
        cdev_del(cd->dev);
        kfree(cd->dev);
    }
    kfree(cd);
}

size_t chrdev_show(char *buf, size_t size)
{
    size_t len = 0;
    mutex_lock(&chrdevs_lock);
    // Going by major and filtering the shared chains lists the entries in numerical order.
    for (unsigned int major = 0; major < CHRDEV_MAJOR_MAX; major++) {
        for (char_device_struct *cd = chrdevs[major_to_index(major)]; cd; cd = cd->next) {
            if (cd->major != major)
                continue;
            // Once the buffer is full the calls go on with size 0 just to measure. The result is
            // therefore the full length, which can be larger than size.
            int n = KAVRO_PRINTFN(snprintf)(len < size ? buf + len : nullptr, len < size ? size - len : 0, "%3d %s\n", cd->major,
                             cd->name);
            len += (size_t)n;
        }
    }
    mutex_unlock(&chrdevs_lock);
    return len;
}

} // extern "C"
