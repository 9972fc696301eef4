// Finding algorithms by name, larvals, and transform allocation.
#include "internal.h"

#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

LIST_HEAD(crypto_alg_list);
DEFINE_SPINLOCK(crypto_alg_lock);

namespace {

notifier_block *crypto_chain;
DEFINE_SPINLOCK(crypto_chain_lock);

void crypto_larval_destroy(crypto_alg *alg)
{
    crypto_larval *larval = (crypto_larval *)alg;
    if (larval->adult && !IS_ERR(larval->adult))
        crypto_mod_put(larval->adult);
    kfree(larval);
}

// The best entry for `name` under the list lock: an exact driver-name match
// wins at once, otherwise the highest priority among the name matches.
// With skip_failed, request larvals that completed without an answer are
// passed over.
crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask, bool skip_failed = false)
{
    crypto_alg *q, *alg = nullptr;
    int best = -2;

    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (crypto_is_moribund(q))
            continue;
        if (skip_failed && crypto_is_larval(q)) {
            crypto_larval *l = (crypto_larval *)q;
            if (__atomic_load_n(&l->completed, __ATOMIC_ACQUIRE) && !l->adult)
                continue;
        }
        if ((q->cra_flags ^ type) & mask)
            continue;
        bool exact = !strcmp(q->cra_driver_name, name);
        bool fuzzy = !strcmp(q->cra_name, name);
        if (!exact && !(fuzzy && q->cra_priority > best))
            continue;
        crypto_alg_get(q);
        best = q->cra_priority;
        if (alg)
            __atomic_sub_fetch(&alg->cra_refcnt, 1, __ATOMIC_RELAXED); // still listed: never the last
        alg = q;
        if (exact)
            break;
    }
    return alg;
}

crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
    spin_lock(&crypto_alg_lock);
    crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
    spin_unlock(&crypto_alg_lock);
    return alg;
}

// Waits for a larval to be completed and returns its adult with a reference,
// dropping the caller's reference to the larval. The manager finishes its
// work in the requesting context, so a larval that this thread created is
// complete when it gets here; one created by another thread completes as
// soon as that thread's instantiation returns.
crypto_alg *crypto_larval_wait(crypto_alg *alg)
{
    crypto_larval *larval = (crypto_larval *)alg;

    while (!__atomic_load_n(&larval->completed, __ATOMIC_ACQUIRE))
        cpu_relax();

    spin_lock(&crypto_alg_lock);
    crypto_alg *adult = larval->adult;
    if (!adult) {
        // The manager came back empty-handed. That also happens when a
        // concurrent lookup of the same algorithm (under another type or
        // mask) registered it first, making this instantiation a duplicate:
        // look once more, past the larvals that failed like this one.
        crypto_alg *q = __crypto_alg_lookup(alg->cra_name, alg->cra_flags & ~CRYPTO_ALG_LARVAL, larval->mask, true);
        spin_unlock(&crypto_alg_lock);
        crypto_mod_put(alg);
        if (!q)
            return (crypto_alg *)ERR_PTR(-ENOENT);
        return crypto_is_larval(q) ? crypto_larval_wait(q) : q;
    }
    if (IS_ERR(adult))
        ;
    else if (crypto_is_test_larval(larval) && !(adult->cra_flags & CRYPTO_ALG_TESTED))
        adult = (crypto_alg *)ERR_PTR(-EAGAIN);
    else if (crypto_is_moribund(adult))
        adult = (crypto_alg *)ERR_PTR(-EAGAIN);
    else
        crypto_alg_get(adult);
    spin_unlock(&crypto_alg_lock);

    crypto_mod_put(alg);
    return adult;
}

crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
    crypto_alg *larval = crypto_larval_alloc(name, type, mask);
    if (IS_ERR(larval))
        return larval;

    larval->cra_refcnt = 2; // the list's and the caller's

    spin_lock(&crypto_alg_lock);
    crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
    if (!alg) {
        alg = larval;
        list_add(&alg->cra_list, &crypto_alg_list);
    }
    spin_unlock(&crypto_alg_lock);

    if (alg != larval) {
        kfree(larval);
        if (crypto_is_larval(alg))
            alg = crypto_larval_wait(alg);
    }
    return alg;
}

unsigned int crypto_ctxsize(crypto_alg *alg, u32 type, u32 mask)
{
    if (alg->cra_type && alg->cra_type->ctxsize)
        return alg->cra_type->ctxsize(alg, type, mask);
    return alg->cra_ctxsize;
}

} // namespace

void crypto_alg_put(crypto_alg *alg)
{
    if (__atomic_sub_fetch(&alg->cra_refcnt, 1, __ATOMIC_ACQ_REL) == 0 && alg->cra_destroy)
        alg->cra_destroy(alg);
}

crypto_alg *crypto_mod_get(crypto_alg *alg)
{
    // Module references come with the module loader; built-in code never
    // goes away, so the algorithm's own count is all there is to keep.
    crypto_alg_get(alg);
    return alg;
}

void crypto_mod_put(crypto_alg *alg) { crypto_alg_put(alg); }

void crypto_larval_complete(crypto_larval *larval)
{
    __atomic_store_n(&larval->completed, 1, __ATOMIC_RELEASE);
}

crypto_alg *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
    crypto_larval *larval = (crypto_larval *)kzalloc(sizeof(*larval), GFP_KERNEL);
    if (!larval)
        return (crypto_alg *)ERR_PTR(-ENOMEM);

    larval->mask = mask;
    larval->alg.cra_flags = CRYPTO_ALG_LARVAL | type;
    larval->alg.cra_priority = -1;
    larval->alg.cra_destroy = crypto_larval_destroy;
    larval->alg.cra_refcnt = 1;
    INIT_LIST_HEAD(&larval->alg.cra_list);
    INIT_LIST_HEAD(&larval->alg.cra_users);
    strncpy(larval->alg.cra_name, name, CRYPTO_MAX_ALG_NAME - 1);
    return &larval->alg;
}

void crypto_larval_kill(crypto_alg *alg)
{
    crypto_larval *larval = (crypto_larval *)alg;
    bool listed = false;

    spin_lock(&crypto_alg_lock);
    crypto_alg *q;
    list_for_each_entry(q, &crypto_alg_list, cra_list)
        if (q == alg) {
            listed = true;
            break;
        }
    if (listed)
        list_del_init(&alg->cra_list);
    spin_unlock(&crypto_alg_lock);

    crypto_larval_complete(larval);
    if (listed)
        crypto_alg_put(alg);
}

crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask)
{
    if (!name || !name[0])
        return (crypto_alg *)ERR_PTR(-ENOENT);

    type &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
    mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);

    crypto_alg *alg = crypto_alg_lookup(name, type, mask);
    if (!alg && !(mask & CRYPTO_NOLOAD)) {
        request_module("crypto-%s", name);
        if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
            request_module("crypto-%s-all", name);
        alg = crypto_alg_lookup(name, type, mask);
    }

    if (alg && crypto_is_larval(alg))
        alg = crypto_larval_wait(alg);
    else if (!alg)
        alg = crypto_larval_add(name, type, mask);
    return alg;
}

int crypto_register_notifier(notifier_block *nb)
{
    spin_guard g(&crypto_chain_lock);
    return notifier_chain_register(&crypto_chain, nb);
}

int crypto_unregister_notifier(notifier_block *nb)
{
    spin_guard g(&crypto_chain_lock);
    return notifier_chain_unregister(&crypto_chain, nb);
}

// The chain is walked without the lock: its callbacks look algorithms up
// and register instances, which ask the chain again. Entries are added at
// start-up and removed only when their owner goes away.
int crypto_probing_notify(unsigned long val, void *v)
{
    int ok = notifier_call_chain(__atomic_load_n(&crypto_chain, __ATOMIC_ACQUIRE), val, v);
    if (ok == NOTIFY_DONE) {
        request_module("cryptomgr");
        ok = notifier_call_chain(__atomic_load_n(&crypto_chain, __ATOMIC_ACQUIRE), val, v);
    }
    return ok;
}

crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
    // Internal algorithms are found only by callers that ask for them.
    if (!((type | mask) & CRYPTO_ALG_INTERNAL))
        mask |= CRYPTO_ALG_INTERNAL;

    crypto_alg *larval = crypto_larval_lookup(name, type, mask);
    if (IS_ERR(larval) || !crypto_is_larval(larval))
        return larval;

    crypto_alg *alg;
    int ok = crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval);
    if (ok == NOTIFY_STOP) {
        alg = crypto_larval_wait(larval); // drops the caller's reference
    } else {
        crypto_mod_put(larval);
        alg = (crypto_alg *)ERR_PTR(-ENOENT);
    }
    crypto_larval_kill(larval); // drops the list's
    return alg;
}

crypto_alg *crypto_find_alg(const char *alg_name, const crypto_type *frontend, u32 type, u32 mask)
{
    if (frontend) {
        type &= frontend->maskclear;
        mask &= frontend->maskclear;
        type |= frontend->type;
        mask |= frontend->maskset;
    }
    return crypto_alg_mod_lookup(alg_name, type, mask);
}

int crypto_has_alg(const char *name, u32 type, u32 mask)
{
    crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}

unsigned int crypto_alg_extsize(crypto_alg *alg)
{
    return alg->cra_ctxsize + (alg->cra_alignmask & ~(CRYPTO_MINALIGN - 1));
}

// A transform of the plain classes (cipher, compression) that have no class
// record of their own.
crypto_alg *__crypto_alloc_tfm_base(crypto_alg *alg, u32 type, u32 mask, crypto_tfm **out)
{
    unsigned int size = sizeof(crypto_tfm) + crypto_ctxsize(alg, type, mask);
    crypto_tfm *tfm = (crypto_tfm *)kzalloc(size, GFP_KERNEL);
    if (!tfm)
        return (crypto_alg *)ERR_PTR(-ENOMEM);
    tfm->__crt_alg = alg;
    tfm->node = -1;
    if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER &&
        alg->cra_cipher.cia_min_keysize)
        tfm->crt_flags |= CRYPTO_TFM_NEED_KEY;
    if (alg->cra_init) {
        int err = alg->cra_init(tfm);
        if (err) {
            kfree(tfm);
            return (crypto_alg *)ERR_PTR(err);
        }
    }
    *out = tfm;
    return alg;
}

crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask)
{
    for (;;) {
        crypto_alg *alg = crypto_alg_mod_lookup(alg_name, type, mask);
        if (IS_ERR(alg))
            return (crypto_tfm *)alg;
        crypto_tfm *tfm = nullptr;
        crypto_alg *r = __crypto_alloc_tfm_base(alg, type, mask, &tfm);
        if (!IS_ERR(r))
            return tfm;
        crypto_mod_put(alg);
        if (PTR_ERR(r) != -EAGAIN)
            return (crypto_tfm *)r;
    }
}

void *crypto_create_tfm_node(crypto_alg *alg, const crypto_type *frontend, int node)
{
    unsigned int tfmsize = frontend->tfmsize;
    unsigned int total = tfmsize + sizeof(crypto_tfm) + frontend->extsize(alg);
    char *mem = (char *)kzalloc(total, GFP_KERNEL);
    if (!mem)
        return ERR_PTR(-ENOMEM);

    crypto_tfm *tfm = (crypto_tfm *)(mem + tfmsize);
    tfm->__crt_alg = alg;
    tfm->node = node;

    int err = frontend->init_tfm(tfm);
    if (!err && !tfm->exit && alg->cra_init) {
        err = alg->cra_init(tfm);
        if (err && tfm->exit)
            tfm->exit(tfm);
    }
    if (err) {
        crypto_memzero(mem, total);
        kfree(mem);
        return ERR_PTR(err);
    }
    return mem;
}

void *crypto_alloc_tfm_node(const char *alg_name, const crypto_type *frontend, u32 type, u32 mask,
                            int node)
{
    for (;;) {
        crypto_alg *alg = crypto_find_alg(alg_name, frontend, type, mask);
        if (IS_ERR(alg))
            return alg;
        void *tfm = crypto_create_tfm_node(alg, frontend, node);
        if (!IS_ERR(tfm))
            return tfm;
        crypto_mod_put(alg);
        if (PTR_ERR(tfm) != -EAGAIN)
            return tfm;
    }
}

void crypto_destroy_tfm(void *mem, crypto_tfm *tfm)
{
    if (IS_ERR_OR_NULL(mem))
        return;
    crypto_alg *alg = tfm->__crt_alg;
    if (!tfm->exit && alg->cra_exit)
        alg->cra_exit(tfm);
    if (tfm->exit)
        tfm->exit(tfm);
    crypto_mod_put(alg);
    // The context holds keys and schedules.
    crypto_memzero(mem, ksize(mem));
    kfree(mem);
}

void crypto_memzero(void *p, size_t n)
{
    volatile u8 *v = (volatile u8 *)p;
    while (n--)
        *v++ = 0;
}

int crypto_memneq(const void *a, const void *b, size_t n)
{
    const u8 *x = (const u8 *)a, *y = (const u8 *)b;
    u8 d = 0;
    for (size_t i = 0; i < n; i++)
        d |= x[i] ^ y[i];
    return d != 0;
}

void crypto_req_done(void *data, int err)
{
    crypto_wait *wait = (crypto_wait *)data;
    if (err == -EINPROGRESS)
        return;
    wait->err = err;
    __atomic_store_n(&wait->done, 1, __ATOMIC_RELEASE);
}

int crypto_wait_req(int err, crypto_wait *wait)
{
    if (err == -EINPROGRESS || err == -EBUSY) {
        while (!__atomic_load_n(&wait->done, __ATOMIC_ACQUIRE))
            cpu_relax();
        err = wait->err;
        wait->done = 0;
    }
    return err;
}

namespace {
int (*module_loader)(const char *name);
} // namespace

void crypto_set_module_loader(int (*load)(const char *name)) { __atomic_store_n(&module_loader, load, __ATOMIC_RELEASE); }

int crypto_request_module(const char *name)
{
    int (*load)(const char *) = __atomic_load_n(&module_loader, __ATOMIC_ACQUIRE);
    return load ? load(name) : -ENOENT;
}
