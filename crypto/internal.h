// The registry's own state, shared by the files of the crypto core.
#pragma once

#include <kavro/crypto.h>
#include <kavro/crypto/algapi.h>
#include <kavro/crypto/acompress.h>
#include <kavro/crypto/rng.h>
#include <kavro/spinlock.h>

// A placeholder in the algorithm list for an algorithm that is being looked
// for (request larval) or tested (test larval, which has an adult from the
// start).
struct crypto_larval {
    crypto_alg alg;
    crypto_alg *adult;
    volatile int completed;
    u32 mask;
    bool test_started;
};

// The algorithm list and the template list, both under crypto_alg_lock.
// Readers and writers both take the lock; nothing that can call back into
// the registry runs while it is held.
extern list_head crypto_alg_list;
extern list_head crypto_template_list;
extern spinlock_t crypto_alg_lock;

static inline bool crypto_is_larval(const crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_LARVAL; }
static inline bool crypto_is_dead(const crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_DEAD; }
static inline bool crypto_is_moribund(const crypto_alg *alg)
{
    return alg->cra_flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}
static inline bool crypto_is_test_larval(const crypto_larval *larval) { return larval->alg.cra_driver_name[0]; }

static inline void crypto_alg_get(crypto_alg *alg) { __atomic_add_fetch(&alg->cra_refcnt, 1, __ATOMIC_RELAXED); }
// Drops a reference; the last one destroys the algorithm.
void crypto_alg_put(crypto_alg *alg);

int crypto_check_alg(crypto_alg *alg);
crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask);
crypto_alg *__crypto_alloc_tfm_base(crypto_alg *alg, u32 type, u32 mask, crypto_tfm **out);
unsigned int crypto_alg_extsize(crypto_alg *alg);
void crypto_larval_complete(crypto_larval *larval);

// Module requests go to the module loader, which installs itself when it
// starts; until then nothing answers and every request fails as for a
// missing module (-ENOENT). The name is formatted first.
int crypto_request_module(const char *name);
void crypto_set_module_loader(int (*load)(const char *name));
#define request_module(...)                                                    \
    ({                                                                         \
        char _rm_name[CRYPTO_MAX_ALG_NAME + 16];                               \
        crypto_snprintf(_rm_name, sizeof(_rm_name), __VA_ARGS__);              \
        crypto_request_module(_rm_name);                                       \
    })

// Bounded formatting for names: the output is always terminated; returns the
// length the full text needs (as snprintf does). Supports %s %d %u %x %c %%.
int crypto_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The class-independent parts of /proc/crypto.
void crypto_show_alg(crypto_text *t, crypto_alg *alg);

int cryptomgr_init();
void cryptomgr_exit();

// Built-in algorithms and templates, one init function each.
int crypto_null_mod_init();
int aes_generic_init();
int crc32c_generic_init();
int crc32_generic_init();
int ghash_generic_init();
int crypto_ctr_module_init();
int crypto_gcm_module_init();
int crypto_ccm_module_init();
int pcrypt_init();

// Walks `len` bytes of two scatter lists side by side (they may be the same
// list), calling fn(dst, src, n) on each stretch that is contiguous in both.
// Returns -EINVAL when either list is shorter than `len`, else fn's first
// non-zero result or 0.
template <typename F>
int crypto_sg_walk_pair(scatterlist *dst, scatterlist *src, unsigned int len, F &&fn)
{
    unsigned int doff = 0, soff = 0;
    while (len) {
        while (dst && doff == dst->length) {
            dst = sg_next(dst);
            doff = 0;
        }
        while (src && soff == src->length) {
            src = sg_next(src);
            soff = 0;
        }
        if (!dst || !src)
            return -EINVAL;
        unsigned int n = dst->length - doff;
        if (src->length - soff < n)
            n = src->length - soff;
        if (n > len)
            n = len;
        int err = fn((u8 *)dst->addr + doff, (const u8 *)src->addr + soff, n);
        if (err)
            return err;
        doff += n;
        soff += n;
        len -= n;
    }
    return 0;
}

// Total bytes of a scatter list.
unsigned int crypto_sg_len(scatterlist *sg);
// AEADs made of a counter mode and a keyed hash (GCM, CCM). The transform
// context is a ctr_hash_ctx; `kind` says the family's name ("gcm" gives
// "gcm(<cipher>)" and "gcm_base(<ctr>,<hash>)"), which hashes fit the
// counter mode, the size of the family's own request context (the counter
// mode's follows it) and, in `own`, the operations and the IV and tag sizes.
struct ctr_hash_ctx {
    crypto_skcipher *ctr;
    crypto_shash *hash;
};
struct ctr_hash_kind {
    const char *family;
    bool (*fits)(const shash_alg *hash, const skcipher_alg *ctr);
    unsigned int reqsize;
    aead_alg own;
};
int crypto_ctr_hash_create(crypto_template *tmpl, rtattr **tb, const ctr_hash_kind &kind, const char *ctr_name,
                           const char *hash_name);
// Copies `len` bytes between two scatter lists; nothing when they are the
// same list.
int crypto_sg_move(scatterlist *dst, scatterlist *src, unsigned int len);
// The lists an ESP form hands its inner AEAD: the first `alen` bytes of the
// associated data, copied to `assoc`, then what follows req->assoclen (the
// IV in between is left out). src and dst have three entries each; the
// destination list is the source list unless the request has its own.
scatterlist *crypto_esp_lists(aead_request *req, scatterlist src[3], scatterlist dst[3], u8 *assoc,
                              unsigned int alen);
void crypto_null_mod_fini();
void crypto_ctr_module_exit();
void crypto_gcm_module_exit();
void crypto_ccm_module_exit();
void pcrypt_exit();
