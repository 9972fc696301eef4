// Registering algorithms, templates and instances; spawns and template
// parameters.
#include "internal.h"

#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

// Keeps the algorithms and templates on lists guarded by crypto_alg_lock. A registration checks
// the algorithm, lists it together with a test larval and then waits, unlocked, until
// crypto_alg_tested reports. Instances depend on other algorithms through spawns: grabbing one
// takes a reference, registering the instance links it into the inner algorithm's users, and
// removing the inner algorithm removes those instances too. Removal gathers its victims on a
// private list, so that references are dropped after unlocking. The remaining functions read
// template parameters and handle scatter lists.
LIST_HEAD(crypto_template_list);

namespace {

bool crypto_alg_listed(crypto_alg *alg)
{
    // The caller holds crypto_alg_lock. Entries are compared by address, so an algorithm that was
    // never registered can be asked about without reading its cra_list.
    crypto_alg *q;
    list_for_each_entry(q, &crypto_alg_list, cra_list)
        if (q == alg)
            return true;
    return false;
}

void crypto_destroy_instance(crypto_alg *alg)
{
    // Runs from crypto_alg_put when the last reference goes. alg is a member of the instance, so
    // container_of leads back to the whole block, which the class's free function releases.
    crypto_instance *inst = container_of(alg, crypto_instance, alg);
    alg->cra_type->free(inst);
}

// Takes `alg` out of the list under the lock, together with every instance
// built on it (their list references are moved to `dead` for the caller to
// drop once the lock is released).
void crypto_remove_alg_locked(crypto_alg *alg, list_head *dead)
{
    // The flag also stops the recursion from removing an instance twice. Removing aes reaches
    // ccm(aes) through ctr(aes) and again through cbcmac(aes); the second time it is found dead
    // and left alone.
    alg->cra_flags |= CRYPTO_ALG_DEAD;
    list_del_init(&alg->cra_list);
    list_add_tail(&alg->cra_list, dead);

    // The instances that use this algorithm through a spawn go too.
    while (!list_empty(&alg->cra_users)) {
        crypto_spawn *spawn = list_first_entry(&alg->cra_users, crypto_spawn, list);
        // Unlinking the spawn is what makes the loop end, and the dead mark tells
        // crypto_drop_spawn not to unlink it again. The spawn keeps its algorithm reference until
        // it is dropped.
        list_del_init(&spawn->list);
        spawn->dead = true;
        crypto_instance *inst = spawn->inst;
        if (!crypto_is_dead(&inst->alg)) {
            list_del_init(&inst->list);
            crypto_remove_alg_locked(&inst->alg, dead);
        }
    }
}

void crypto_put_dead(list_head *dead)
{
    // Must run without crypto_alg_lock: the last put can free an instance, and its free function
    // may call crypto_drop_spawn, which takes that lock. An algorithm still in use just loses the
    // list's reference.
    while (!list_empty(dead)) {
        crypto_alg *alg = list_first_entry(dead, crypto_alg, cra_list);
        list_del_init(&alg->cra_list);
        crypto_alg_put(alg);
    }
}

// Inserts `alg` (and its test larval) into the list; the lock is held.
int __crypto_register_alg(crypto_alg *alg, crypto_larval *larval)
{
    crypto_alg *q;
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        // Comes before the moribund test, so the same object is refused whatever its flags say;
        // linking it a second time would corrupt the list.
        if (q == alg)
            return -EEXIST;
        if (crypto_is_moribund(q))
            continue;
        // A larval clashes by driver name alone. Two algorithms with one driver name cannot be
        // under test together, yet a larval waiting for a lookup does not block the algorithm that
        // would answer it.
        if (crypto_is_larval(q)) {
            if (!strcmp(alg->cra_driver_name, q->cra_driver_name))
                return -EEXIST;
            continue;
        }
        // Sharing cra_name alone is allowed, and priority then decides. With name aes and driver
        // aes-generic listed, a new aes with driver aes-fast passes, but one whose driver name is
        // plain aes fails the third comparison.
        if (!strcmp(q->cra_driver_name, alg->cra_name) ||
            !strcmp(q->cra_driver_name, alg->cra_driver_name) ||
            !strcmp(q->cra_name, alg->cra_driver_name))
            return -EEXIST;
    }

    // Nothing fails from here on. Clearing the flag lets an algorithm that was unregistered
    // earlier be listed again.
    alg->cra_flags &= ~CRYPTO_ALG_DEAD;
    INIT_LIST_HEAD(&alg->cra_users);
    alg->cra_refcnt = 1;
    list_add(&alg->cra_list, &crypto_alg_list);

    // The larval's own reference, which brings the count to 2; crypto_larval_destroy gives it
    // back.
    larval->adult = crypto_mod_get(alg);
    larval->alg.cra_priority = alg->cra_priority;
    // crypto_alg_tested finds the larval by this driver name.
    memcpy(larval->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
    // Added after alg and therefore in front of it. At equal priority __crypto_alg_lookup keeps
    // the first match, so a lookup that fits both gets the larval and waits for the test.
    list_add(&larval->alg.cra_list, &crypto_alg_list);
    return 0;
}

// Announces a registered algorithm to the manager, which tests it; without
// a manager it counts as tested at once.
void crypto_wait_for_test(crypto_larval *larval)
{
    int err = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);
    // Without a callback that took the test on, nobody else would complete the larval and the loop
    // below would not end.
    if (err != NOTIFY_STOP)
        crypto_alg_tested(larval->alg.cra_driver_name, 0);
    while (!__atomic_load_n(&larval->completed, __ATOMIC_ACQUIRE))
        cpu_relax();
    // Unlinks the larval and drops the list's reference; its last put frees it and releases its
    // hold on the algorithm.
    crypto_larval_kill(&larval->alg);
}

// Registers a plain algorithm, or an instance when inst and tmpl are given. Errors are found
// before anything is listed, so on failure the caller still owns the algorithm. The return value
// does not carry the test's result: after a failed test the algorithm stays listed without
// CRYPTO_ALG_TESTED.
int crypto_register_alg_common(crypto_alg *alg, crypto_instance *inst, crypto_template *tmpl)
{
    int err = crypto_check_alg(alg);
    if (err)
        return err;

    // Allocated before the spinlock is taken, because a GFP_KERNEL allocation may sleep.
    crypto_alg *l = crypto_larval_alloc(alg->cra_name, alg->cra_flags | CRYPTO_ALG_TESTED, 0);
    if (IS_ERR(l))
        return PTR_ERR(l);
    crypto_larval *larval = (crypto_larval *)l;
    larval->test_started = true;

    spin_lock(&crypto_alg_lock);
    if (inst) {
        // An inner algorithm that died while the instance was being built
        // makes the manager build it again.
        for (crypto_spawn *s = inst->spawns; s; s = s->next)
            if (crypto_is_dead(s->alg)) {
                spin_unlock(&crypto_alg_lock);
                kfree(larval);
                return -EAGAIN;
            }
    }
    err = __crypto_register_alg(alg, larval);
    if (err) {
        spin_unlock(&crypto_alg_lock);
        // A plain kfree is enough: the larval is not listed, and __crypto_register_alg fails
        // before it takes the adult reference.
        kfree(larval);
        return err;
    }
    // Once linked, the instance is found when one of its inner algorithms is removed. The
    // registered mark tells crypto_drop_spawn that there is a link to undo.
    if (inst) {
        crypto_spawn *s = inst->spawns;
        while (s) {
            crypto_spawn *next = s->next;
            s->inst = inst;
            s->registered = true;
            list_add(&s->list, &s->alg->cra_users);
            s = next;
        }
        inst->tmpl = tmpl;
        list_add(&inst->list, &tmpl->instances);
    }
    larval->alg.cra_refcnt = 1; // the list's
    spin_unlock(&crypto_alg_lock);

    // Called unlocked, since the notifier callbacks look algorithms up and register instances
    // themselves.
    crypto_wait_for_test(larval);
    return 0;
}

} // namespace

int crypto_check_alg(crypto_alg *alg)
{
    if (!alg->cra_name[0] || !alg->cra_driver_name[0])
        return -EINVAL;
    // The mask must be a power of two less one: 15 & 16 is 0 and passes, 12 & 13 is 12 and is
    // refused.
    if (alg->cra_alignmask & (alg->cra_alignmask + 1))
        return -EINVAL;
    if (alg->cra_alignmask > MAX_ALGAPI_ALIGNMASK)
        return -EINVAL;
    if (alg->cra_blocksize > MAX_ALGAPI_BLOCKSIZE)
        return -EINVAL;
    // Plain ciphers, which have no class record, get tighter limits than the general ones above.
    if (!alg->cra_type && (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
        if (alg->cra_alignmask > MAX_CIPHER_ALIGNMASK)
            return -EINVAL;
        if (alg->cra_blocksize > MAX_CIPHER_BLOCKSIZE)
            return -EINVAL;
    }
    // Request larvals carry priority -1, so a real match, at 0 or more, outranks them in a lookup.
    if (alg->cra_priority < 0)
        return -EINVAL;
    // The reference count starts at 1 once the algorithm is listed (set
    // under the lock, so that a second registration of a listed algorithm
    // fails without touching it).
    return 0;
}

int crypto_register_alg(crypto_alg *alg) { return crypto_register_alg_common(alg, nullptr, nullptr); }

// Instances built on alg are removed with it. Holders of other references keep the algorithm; just
// the list's reference is dropped here.
int crypto_unregister_alg(crypto_alg *alg)
{
    LIST_HEAD(dead);
    spin_lock(&crypto_alg_lock);
    if (crypto_is_larval(alg) || !crypto_alg_listed(alg)) {
        spin_unlock(&crypto_alg_lock);
        pr_warn("Algorithm %s is not registered\n", alg->cra_driver_name);
        return -ENOENT;
    }
    crypto_remove_alg_locked(alg, &dead);
    spin_unlock(&crypto_alg_lock);
    crypto_put_dead(&dead);
    return 0;
}

// All or nothing: if entry 3 fails, entries 2, 1 and 0 are unregistered again and the error is
// returned.
int crypto_register_algs(crypto_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_alg(&algs[i]);
        if (ret) {
            while (--i >= 0)
                crypto_unregister_alg(&algs[i]);
            return ret;
        }
    }
    return 0;
}

void crypto_unregister_algs(crypto_alg *algs, int count)
{
    for (int i = 0; i < count; i++)
        crypto_unregister_alg(&algs[i]);
}

// Called with the driver name under test and the test's result. It may run inside the registering
// call itself, before crypto_wait_for_test starts to wait.
void crypto_alg_tested(const char *name, int err)
{
    spin_lock(&crypto_alg_lock);
    crypto_larval *test = nullptr;
    crypto_alg *q;
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (crypto_is_moribund(q) || !crypto_is_larval(q))
            continue;
        crypto_larval *l = (crypto_larval *)q;
        // A completed larval can still be listed until its owner kills it, and must not take a
        // second result.
        if (!crypto_is_test_larval(l) || l->completed)
            continue;
        if (!strcmp(q->cra_driver_name, name)) {
            test = l;
            break;
        }
    }
    if (!test) {
        spin_unlock(&crypto_alg_lock);
        pr_err("alg: Unexpected test result for %s: %d\n", name, err);
        return;
    }

    crypto_alg *alg = test->adult;
    // The larval is marked whatever the result; the algorithm gets the mark on success alone, and
    // crypto_larval_wait turns its absence into -EAGAIN.
    test->alg.cra_flags |= CRYPTO_ALG_TESTED;
    if (!err)
        alg->cra_flags |= CRYPTO_ALG_TESTED;

    // Lookups waiting for this name get it as their answer.
    if (!err && !crypto_is_moribund(alg)) {
        list_for_each_entry(q, &crypto_alg_list, cra_list) {
            if (q == &test->alg || !crypto_is_larval(q) || crypto_is_moribund(q))
                continue;
            crypto_larval *l = (crypto_larval *)q;
            if (crypto_is_test_larval(l) || l->adult)
                continue;
            if (strcmp(alg->cra_name, q->cra_name) && strcmp(alg->cra_driver_name, q->cra_name))
                continue;
            // Bits outside the requester's mask may differ. The larval bit set in q does not
            // count, because crypto_larval_lookup clears it from the mask.
            if ((q->cra_flags ^ alg->cra_flags) & l->mask)
                continue;
            l->adult = crypto_mod_get(alg);
        }
    }
    spin_unlock(&crypto_alg_lock);
    // Safe to touch after unlocking, as crypto_wait_for_test kills the larval after it has seen it
    // completed.
    crypto_larval_complete(test);
}

// Templates.

int crypto_register_template(crypto_template *tmpl)
{
    // The guard holds the lock until return, so the check for a duplicate name and the insertion
    // are one step.
    spin_guard g(&crypto_alg_lock);
    crypto_template *q;
    list_for_each_entry(q, &crypto_template_list, list)
        if (q == tmpl || !strcmp(q->name, tmpl->name))
            return -EEXIST;
    INIT_LIST_HEAD(&tmpl->instances);
    list_add(&tmpl->list, &crypto_template_list);
    return 0;
}

int crypto_register_templates(crypto_template *tmpls, int count)
{
    for (int i = 0; i < count; i++) {
        int err = crypto_register_template(&tmpls[i]);
        if (err) {
            while (--i >= 0)
                crypto_unregister_template(&tmpls[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_template(crypto_template *tmpl)
{
    LIST_HEAD(dead);
    spin_lock(&crypto_alg_lock);
    list_del_init(&tmpl->list);
    // The head is read afresh on each pass, because removing one instance can also unlink others
    // of this template that were built on it.
    while (!list_empty(&tmpl->instances)) {
        crypto_instance *inst = list_first_entry(&tmpl->instances, crypto_instance, list);
        list_del_init(&inst->list);
        if (!crypto_is_dead(&inst->alg))
            crypto_remove_alg_locked(&inst->alg, &dead);
    }
    spin_unlock(&crypto_alg_lock);
    crypto_put_dead(&dead);
}

void crypto_unregister_templates(crypto_template *tmpls, int count)
{
    for (int i = count - 1; i >= 0; i--)
        crypto_unregister_template(&tmpls[i]);
}

static crypto_template *__crypto_lookup_template(const char *name)
{
    spin_guard g(&crypto_alg_lock);
    crypto_template *q;
    list_for_each_entry(q, &crypto_template_list, list)
        if (!strcmp(q->name, name))
            return q;
    return nullptr;
}

crypto_template *crypto_lookup_template(const char *name)
{
    crypto_template *t = __crypto_lookup_template(name);
    if (!t) {
        // Loading runs with the lock released, since a module registers its templates under the
        // same lock. The second search picks up what it added; null means there is still no such
        // template.
        request_module("crypto-%s", name);
        t = __crypto_lookup_template(name);
    }
    return t;
}

// Sets cra_destroy so that the last put frees the instance. On failure the instance was not
// listed, and the caller must free it.
int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst)
{
    inst->alg.cra_module = tmpl->owner;
    inst->alg.cra_flags |= CRYPTO_ALG_INSTANCE;
    inst->alg.cra_destroy = crypto_destroy_instance;
    return crypto_register_alg_common(&inst->alg, inst, tmpl);
}

void crypto_unregister_instance(crypto_instance *inst)
{
    LIST_HEAD(dead);
    spin_lock(&crypto_alg_lock);
    // An instance that already went away with an inner algorithm is left alone, so the call is
    // harmless then.
    if (!crypto_is_dead(&inst->alg) && crypto_alg_listed(&inst->alg)) {
        list_del_init(&inst->list);
        crypto_remove_alg_locked(&inst->alg, &dead);
    }
    spin_unlock(&crypto_alg_lock);
    crypto_put_dead(&dead);
}

void *crypto_alloc_instance_mem(size_t head, size_t ctxsize)
{
    // The zeroing matters: a spawn placed in this memory starts with a null alg, so
    // crypto_drop_spawn can be called on it before it was grabbed.
    return kzalloc(head + ctxsize, GFP_KERNEL);
}

// Spawns.

int crypto_grab_spawn(crypto_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask)
{
    if (!inst)
        return -EINVAL;
    // Instances use only tested inner algorithms; internal ones only when
    // the caller names the flag.
    crypto_alg *alg = crypto_find_alg(name, spawn->frontend, type, mask);
    if (IS_ERR(alg))
        return PTR_ERR(alg);

    int err = -EAGAIN;
    spin_lock(&crypto_alg_lock);
    // The algorithm may have been removed since the lookup. If so, its reference is returned and
    // the caller gets -EAGAIN; otherwise the reference passes to the spawn.
    if (!crypto_is_moribund(alg)) {
        spawn->alg = alg;
        spawn->mask = mask;
        spawn->next = inst->spawns;
        INIT_LIST_HEAD(&spawn->list);
        inst->spawns = spawn;
        err = 0;
    }
    spin_unlock(&crypto_alg_lock);
    if (err)
        crypto_mod_put(alg);
    return err;
}

void crypto_drop_spawn(crypto_spawn *spawn)
{
    if (!spawn->alg)
        return;
    spin_lock(&crypto_alg_lock);
    // A spawn sits in its algorithm's user list only between registration and the removal of that
    // algorithm.
    if (spawn->registered && !spawn->dead)
        list_del_init(&spawn->list);
    spin_unlock(&crypto_alg_lock);
    // A spawn keeps its algorithm referenced for the life of the instance.
    crypto_mod_put(spawn->alg);
    spawn->alg = nullptr;
}

static crypto_alg *crypto_spawn_alg(crypto_spawn *spawn)
{
    spin_guard g(&crypto_alg_lock);
    crypto_alg *alg = spawn->alg;
    if (spawn->dead || crypto_is_moribund(alg))
        return (crypto_alg *)ERR_PTR(-EAGAIN);
    // A reference for the new transform, separate from the spawn's own; crypto_destroy_tfm drops
    // it, or the callers below if creation fails.
    crypto_alg_get(alg);
    return alg;
}

crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask)
{
    crypto_alg *alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return (crypto_tfm *)alg;
    crypto_tfm *tfm = nullptr;
    crypto_alg *r = __crypto_alloc_tfm_base(alg, type, mask, &tfm);
    if (IS_ERR(r)) {
        crypto_mod_put(alg);
        return (crypto_tfm *)r;
    }
    return tfm;
}

void *crypto_spawn_tfm2(crypto_spawn *spawn)
{
    crypto_alg *alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return alg;
    void *tfm = crypto_create_tfm_node(alg, spawn->frontend, -1);
    if (IS_ERR(tfm))
        crypto_mod_put(alg);
    return tfm;
}

// Template parameters.

crypto_attr_type *crypto_get_attr_type(rtattr **tb)
{
    rtattr *rta = tb[0];
    if (!rta)
        return (crypto_attr_type *)ERR_PTR(-ENOENT);
    // The size is checked before the payload is used. The result points into the attribute, so it
    // lives as long as tb does.
    if (RTA_PAYLOAD(rta) < (int)sizeof(crypto_attr_type))
        return (crypto_attr_type *)ERR_PTR(-EINVAL);
    if (rta->rta_type != CRYPTOA_TYPE)
        return (crypto_attr_type *)ERR_PTR(-EINVAL);
    return (crypto_attr_type *)RTA_DATA(rta);
}

int crypto_check_attr_type(rtattr **tb, u32 type, u32 *mask_ret)
{
    crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return PTR_ERR(algt);
    // Compares just the bits the request cares about. Asked type 5 against 4 with mask 15 gives 1
    // and fails; with mask 14 it gives 0 and passes.
    if ((algt->type ^ type) & algt->mask)
        return -EINVAL;
    *mask_ret = crypto_algt_inherited_mask(algt);
    return 0;
}

const char *crypto_attr_alg_name(rtattr *rta)
{
    if (!rta)
        return (const char *)ERR_PTR(-ENOENT);
    if (RTA_PAYLOAD(rta) < (int)sizeof(crypto_attr_alg))
        return (const char *)ERR_PTR(-EINVAL);
    if (rta->rta_type != CRYPTOA_ALG)
        return (const char *)ERR_PTR(-EINVAL);
    crypto_attr_alg *alga = (crypto_attr_alg *)RTA_DATA(rta);
    // Forces an end on the string inside the caller's attribute, so later string calls stay within
    // the field.
    alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
    return alga->name;
}

int crypto_inst_setname(crypto_instance *inst, const char *name, crypto_alg *alg)
{
    // Template ctr over name aes and driver aes-generic gives ctr(aes) and ctr(aes-generic). A
    // name that would be cut short is refused, since it could match another algorithm.
    if (crypto_snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >=
        CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    if (crypto_snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name,
                        alg->cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return 0;
}

// Scatter lists.

int sg_nents(scatterlist *sg)
{
    int n = 0;
    for (; sg; sg = sg_next(sg))
        n++;
    return n;
}

static size_t sg_copy(scatterlist *sg, void *buf, size_t buflen, size_t skip, bool to_buffer)
{
    size_t done = 0;
    for (; sg && done < buflen; sg = sg_next(sg)) {
        size_t len = sg->length;
        // With entries of 10 and 20 bytes, skip 12 and buflen 5, the first entry is passed and
        // skip becomes 2; bytes 2 to 6 of the second are copied.
        if (skip >= len) {
            skip -= len;
            continue;
        }
        size_t n = len - skip;
        if (n > buflen - done)
            n = buflen - done;
        u8 *p = (u8 *)sg->addr + skip;
        if (to_buffer)
            memcpy((u8 *)buf + done, p, n);
        else
            memmove(p, (u8 *)buf + done, n);
        done += n;
        skip = 0;
    }
    // Less than buflen when the list ran out, which callers compare to detect a short list.
    return done;
}

size_t sg_pcopy_to_buffer(scatterlist *sgl, void *buf, size_t buflen, size_t skip)
{
    return sg_copy(sgl, buf, buflen, skip, true);
}

size_t sg_pcopy_from_buffer(scatterlist *sgl, const void *buf, size_t buflen, size_t skip)
{
    // The cast is harmless, because sg_copy reads from buf in this direction.
    return sg_copy(sgl, const_cast<void *>(buf), buflen, skip, false);
}

void scatterwalk_map_and_copy(void *buf, scatterlist *sg, unsigned int start, unsigned int nbytes, int out)
{
    if (!nbytes)
        return;
    if (out)
        sg_pcopy_from_buffer(sg, buf, nbytes, start);
    else
        sg_pcopy_to_buffer(sg, buf, nbytes, start);
}

scatterlist *scatterwalk_ffwd(scatterlist dst[2], scatterlist *src, unsigned int len)
{
    for (;;) {
        // On an entry boundary the entry is returned as it stands and dst stays unused: with
        // entries of 10 and 20 bytes, len 10 gives the second entry.
        if (!len)
            return src;
        if (src->length > len)
            break;
        len -= src->length;
        scatterlist *next = sg_next(src);
        if (!next) {
            // Exactly at the end: an empty list.
            sg_init_one(&dst[0], (u8 *)src->addr + src->length, 0);
            return dst;
        }
        src = next;
    }
    // For entries of 10 and 20 bytes and len 12, dst[0] covers the last 18 bytes of the second
    // entry, and dst[1] links to whatever follows. dst must therefore outlive the returned list.
    sg_init_table(dst, 2);
    sg_set_buf(dst, (u8 *)src->addr + len, src->length - len);
    scatterlist *next = sg_next(src);
    if (next)
        sg_chain(dst, 2, next);
    return dst;
}
