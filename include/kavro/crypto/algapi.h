// For algorithm and template authors: templates, instances, spawns, the
// template parameters and the scatter-list copy helpers.
#pragma once

#include <kavro/crypto.h>
#include <kavro/crypto/aead.h>
#include <kavro/crypto/hash.h>
#include <kavro/crypto/skcipher.h>
#include <kavro/scatterlist.h>

struct crypto_instance;
struct crypto_template;
struct rtattr;

struct crypto_spawn {
    list_head list; // on the inner algorithm's users once the instance is registered
    crypto_alg *alg;
    union {
        crypto_instance *inst; // once registered
        crypto_spawn *next;    // before: the instance's chain of spawns
    };
    const crypto_type *frontend;
    u32 mask;
    bool dead;
    bool registered;
};

struct crypto_instance {
    crypto_alg alg;
    crypto_template *tmpl;
    list_head list; // on the template's instance list
    crypto_spawn *spawns;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_template {
    list_head list;
    list_head instances;
    module *owner;
    int (*create)(crypto_template *tmpl, rtattr **tb);
    char name[CRYPTO_MAX_ALG_NAME];
};

// Template parameters: {length, type, payload} with the length counting
// the 4-byte header.
struct rtattr {
    u16 rta_len;
    u16 rta_type;
};
#define CRYPTOA_UNSPEC 0
#define CRYPTOA_TYPE 1
#define CRYPTOA_ALG 2
#define CRYPTO_MAX_ATTRS 32
#define RTA_DATA(rta) ((void *)((char *)(rta) + sizeof(rtattr)))
#define RTA_PAYLOAD(rta) ((int)(rta)->rta_len - (int)sizeof(rtattr))

struct crypto_attr_alg {
    char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
    u32 type;
    u32 mask;
};

int crypto_register_template(crypto_template *tmpl);
int crypto_register_templates(crypto_template *tmpls, int count);
void crypto_unregister_template(crypto_template *tmpl);
void crypto_unregister_templates(crypto_template *tmpls, int count);
crypto_template *crypto_lookup_template(const char *name);

int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst);
void crypto_unregister_instance(crypto_instance *inst);

int crypto_grab_spawn(crypto_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask);
void crypto_drop_spawn(crypto_spawn *spawn);
crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(crypto_spawn *spawn);

const char *crypto_attr_alg_name(rtattr *rta);
int crypto_check_attr_type(rtattr **tb, u32 type, u32 *mask_ret);
crypto_attr_type *crypto_get_attr_type(rtattr **tb);
// "%s(%s)" of the template and the inner algorithm, for both names.
int crypto_inst_setname(crypto_instance *inst, const char *name, crypto_alg *alg);
static inline void *crypto_instance_ctx(crypto_instance *inst) { return inst->__ctx; }
static inline crypto_instance *crypto_tfm_alg_instance(crypto_tfm *tfm)
{
    return container_of(tfm->__crt_alg, crypto_instance, alg);
}

// The mask bits a template passes on to its inner algorithms.
static inline u32 crypto_algt_inherited_mask(crypto_attr_type *algt)
{
    return (algt->type ^ CRYPTO_ALG_INTERNAL) & algt->mask & (CRYPTO_ALG_INTERNAL | CRYPTO_ALG_NEED_FALLBACK);
}

// Copies nbytes between buf and the list at offset start (out: to the list).
void scatterwalk_map_and_copy(void *buf, scatterlist *sg, unsigned int start, unsigned int nbytes, int out);
// The list `src` without its first `len` bytes, using dst[2] when needed.
scatterlist *scatterwalk_ffwd(scatterlist dst[2], scatterlist *src, unsigned int len);

static inline void crypto_xor(u8 *dst, const u8 *src, unsigned int n)
{
    while (n--)
        *dst++ ^= *src++;
}
static inline void crypto_xor_cpy(u8 *dst, const u8 *a, const u8 *b, unsigned int n)
{
    while (n--)
        *dst++ = *a++ ^ *b++;
}
// Adds one to a big-endian counter of `size` bytes.
static inline void crypto_inc(u8 *a, unsigned int size)
{
    while (size--)
        if (++a[size])
            break;
}
int crypto_memneq(const void *a, const void *b, size_t n);

// Class instances: the class record overlays the instance's crypto_alg.
#define CRYPTO_CLASS_INSTANCE(klass)                                   \
    struct klass##_instance {                                          \
        void (*free)(klass##_instance *inst);                          \
        union {                                                        \
            struct {                                                   \
                char head[offsetof(klass##_alg, base)];                \
                crypto_instance base;                                  \
            } s;                                                       \
            klass##_alg alg;                                           \
        };                                                             \
    };                                                                 \
    static_assert(offsetof(klass##_instance, s.base.alg) ==            \
                  offsetof(klass##_instance, alg.base))

CRYPTO_CLASS_INSTANCE(skcipher);
CRYPTO_CLASS_INSTANCE(aead);
CRYPTO_CLASS_INSTANCE(shash);
CRYPTO_CLASS_INSTANCE(ahash);

static inline crypto_instance *skcipher_crypto_instance(skcipher_instance *i) { return &i->s.base; }
static inline crypto_instance *aead_crypto_instance(aead_instance *i) { return &i->s.base; }
static inline crypto_instance *shash_crypto_instance(shash_instance *i) { return &i->s.base; }
static inline crypto_instance *ahash_crypto_instance(ahash_instance *i) { return &i->s.base; }
static inline void *skcipher_instance_ctx(skcipher_instance *i) { return crypto_instance_ctx(&i->s.base); }
static inline void *aead_instance_ctx(aead_instance *i) { return crypto_instance_ctx(&i->s.base); }
static inline void *shash_instance_ctx(shash_instance *i) { return crypto_instance_ctx(&i->s.base); }
static inline void *ahash_instance_ctx(ahash_instance *i) { return crypto_instance_ctx(&i->s.base); }
static inline skcipher_instance *skcipher_alg_instance(crypto_skcipher *t)
{
    return container_of(crypto_tfm_alg_instance(&t->base), skcipher_instance, s.base);
}
static inline aead_instance *aead_alg_instance(crypto_aead *t)
{
    return container_of(crypto_tfm_alg_instance(&t->base), aead_instance, s.base);
}
static inline shash_instance *shash_alg_instance(crypto_shash *t)
{
    return container_of(crypto_tfm_alg_instance(&t->base), shash_instance, s.base);
}

// Allocates a class instance with `ctxsize` bytes of instance context.
void *crypto_alloc_instance_mem(size_t head, size_t ctxsize);

int skcipher_register_instance(crypto_template *tmpl, skcipher_instance *inst);
int aead_register_instance(crypto_template *tmpl, aead_instance *inst);
int shash_register_instance(crypto_template *tmpl, shash_instance *inst);
int ahash_register_instance(crypto_template *tmpl, ahash_instance *inst);

// Spawns of each class.
struct crypto_cipher_spawn { crypto_spawn base; };
struct crypto_skcipher_spawn { crypto_spawn base; };
struct crypto_aead_spawn { crypto_spawn base; };
struct crypto_shash_spawn { crypto_spawn base; };

int crypto_grab_cipher(crypto_cipher_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask);
int crypto_grab_skcipher(crypto_skcipher_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask);
int crypto_grab_aead(crypto_aead_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask);
int crypto_grab_shash(crypto_shash_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask);
static inline crypto_alg *crypto_spawn_cipher_alg(crypto_cipher_spawn *s) { return s->base.alg; }
static inline skcipher_alg *crypto_spawn_skcipher_alg(crypto_skcipher_spawn *s) { return container_of(s->base.alg, skcipher_alg, base); }
static inline aead_alg *crypto_spawn_aead_alg(crypto_aead_spawn *s) { return container_of(s->base.alg, aead_alg, base); }
static inline shash_alg *crypto_spawn_shash_alg(crypto_shash_spawn *s) { return container_of(s->base.alg, shash_alg, base); }
crypto_cipher *crypto_spawn_cipher(crypto_cipher_spawn *spawn);
crypto_skcipher *crypto_spawn_skcipher(crypto_skcipher_spawn *spawn);
crypto_aead *crypto_spawn_aead(crypto_aead_spawn *spawn);
crypto_shash *crypto_spawn_shash(crypto_shash_spawn *spawn);

// A counter-mode style skcipher instance over one single-block cipher:
// the instance context holds the cipher spawn, the transform context the
// cipher transform.
skcipher_instance *skcipher_alloc_instance_simple(crypto_template *tmpl, rtattr **tb);
static inline crypto_cipher *skcipher_cipher_simple(crypto_skcipher *tfm)
{
    return *(crypto_cipher **)crypto_skcipher_ctx(tfm);
}
static inline crypto_alg *skcipher_ialg_simple(skcipher_instance *inst)
{
    return crypto_spawn_cipher_alg((crypto_cipher_spawn *)skcipher_instance_ctx(inst));
}

// An AEAD instance over one inner AEAD (IV generators, the ESP forms, the
// parallel wrapper): the instance context is the inner algorithm's spawn.
// aead_wrapper_alloc checks the template's type attribute and takes the
// algorithm named by its first argument; the instance's free routine
// (aead_wrapper_free) drops the spawn again.
aead_instance *aead_wrapper_alloc(rtattr **tb);
void aead_wrapper_free(aead_instance *inst);
static inline aead_alg *aead_wrapper_inner(aead_instance *inst)
{
    return crypto_spawn_aead_alg((crypto_aead_spawn *)aead_instance_ctx(inst));
}
// Makes the inner transform of an instance's transform; the outer request
// context is `reqsize` bytes followed by the inner one's.
crypto_aead *aead_wrapper_init_child(crypto_aead *tfm, unsigned int reqsize);
// Transform set-up and tear-down for wrappers whose context starts with the
// inner transform; the outer request context is ReqSize bytes.
template <unsigned int ReqSize>
int aead_wrapper_init_tfm(crypto_aead *tfm)
{
    crypto_aead *child = aead_wrapper_init_child(tfm, ReqSize);
    if (IS_ERR(child))
        return PTR_ERR(child);
    *(crypto_aead **)crypto_aead_ctx(tfm) = child;
    return 0;
}
void aead_wrapper_exit_tfm(crypto_aead *tfm);
// Completes a wrapper instance's record: the name "<template>(<inner>)";
// the inner's priority plus own.base.cra_priority, its block size,
// alignment mask and chunk size; the context size and the operations from
// `own`, its IV and tag sizes where set, else the inner's.
int aead_wrapper_fill(crypto_template *tmpl, aead_instance *inst, const aead_alg &own);
// aead_wrapper_fill and registration; on failure the instance is freed.
int aead_wrapper_register(crypto_template *tmpl, aead_instance *inst, const aead_alg &own);

// IV generators for AEADs: an instance over an inner AEAD whose context
// starts with the inner transform.
struct aead_geniv_ctx {
    crypto_aead *child;
    crypto_sync_skcipher *sknull;
    u8 salt[] CRYPTO_MINALIGN_ATTR;
};
aead_instance *aead_geniv_alloc(crypto_template *tmpl, rtattr **tb);
int aead_init_geniv(crypto_aead *tfm);
void aead_exit_geniv(crypto_aead *tfm);
