// The crypto API: algorithm records, transforms and their lookup by name.
//
// Algorithms register a record (`crypto_alg`, or a class record that wraps
// one); users allocate transforms by algorithm or driver name. Names of the
// form "tmpl(args)" are built on demand by the crypto manager from a
// registered template. The class interfaces (hash, symmetric cipher, AEAD,
// random generator, compression) are in include/kavro/crypto/.
#pragma once

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/err.h>
#include <kavro/gfp.h>
#include <kavro/list.h>
#include <kavro/notifier.h>
#include <kavro/types.h>

// Class, in the low four bits of the flags.
#define CRYPTO_ALG_TYPE_MASK 0x0000000fu
#define CRYPTO_ALG_TYPE_CIPHER 0x00000001u
#define CRYPTO_ALG_TYPE_COMPRESS 0x00000002u
#define CRYPTO_ALG_TYPE_AEAD 0x00000003u
#define CRYPTO_ALG_TYPE_SKCIPHER 0x00000005u
#define CRYPTO_ALG_TYPE_ACOMPRESS 0x0000000au
#define CRYPTO_ALG_TYPE_SCOMPRESS 0x0000000bu
#define CRYPTO_ALG_TYPE_RNG 0x0000000cu
#define CRYPTO_ALG_TYPE_SHASH 0x0000000eu
#define CRYPTO_ALG_TYPE_AHASH 0x0000000fu
// Class masks under which one interface serves several classes: a hash
// user takes synchronous and asynchronous hashes, a compression user takes
// both compression interfaces.
#define CRYPTO_ALG_TYPE_HASH_MASK 0x0000000eu
#define CRYPTO_ALG_TYPE_AHASH_MASK 0x0000000eu
#define CRYPTO_ALG_TYPE_ACOMPRESS_MASK 0x0000000eu

#define CRYPTO_ALG_LARVAL 0x00000010u
#define CRYPTO_ALG_DEAD 0x00000020u
#define CRYPTO_ALG_DYING 0x00000040u
#define CRYPTO_ALG_ASYNC 0x00000080u
#define CRYPTO_ALG_NEED_FALLBACK 0x00000100u
#define CRYPTO_ALG_TESTED 0x00000400u
#define CRYPTO_ALG_INSTANCE 0x00000800u
#define CRYPTO_ALG_KERN_DRIVER_ONLY 0x00001000u
#define CRYPTO_ALG_INTERNAL 0x00002000u
#define CRYPTO_ALG_OPTIONAL_KEY 0x00004000u
// Lookup only: never ask for a module.
#define CRYPTO_NOLOAD 0x00008000u

#define CRYPTO_MAX_ALG_NAME 128
#define MAX_ALGAPI_BLOCKSIZE 160
#define MAX_ALGAPI_ALIGNMASK 63
#define MAX_CIPHER_BLOCKSIZE 16
#define MAX_CIPHER_ALIGNMASK 15

// Request flags.
#define CRYPTO_TFM_REQ_MAY_SLEEP 0x00000200u
#define CRYPTO_TFM_REQ_MAY_BACKLOG 0x00000400u
#define CRYPTO_TFM_NEED_KEY 0x00000001u

// Manager messages on the notifier chain.
#define CRYPTO_MSG_ALG_REQUEST 0
#define CRYPTO_MSG_ALG_REGISTER 1
#define CRYPTO_MSG_ALG_LOADED 2

#define CRYPTO_MINALIGN 8
#define CRYPTO_MINALIGN_ATTR __attribute__((aligned(CRYPTO_MINALIGN)))

struct crypto_tfm;
struct crypto_type;
struct crypto_alg;
struct crypto_instance;
struct module;

// Single-block cipher operations.
struct cipher_alg {
    unsigned int cia_min_keysize;
    unsigned int cia_max_keysize;
    int (*cia_setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    void (*cia_encrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
    void (*cia_decrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
};

// Whole-buffer compression operations of the legacy interface.
struct compress_alg {
    int (*coa_compress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                        unsigned int *dlen);
    int (*coa_decompress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                          unsigned int *dlen);
};

// Aligned so that a class record can overlay it on a crypto_instance.
struct alignas(CRYPTO_MINALIGN) crypto_alg {
    list_head cra_list;
    list_head cra_users;
    u32 cra_flags;
    unsigned int cra_blocksize;
    unsigned int cra_ctxsize;
    unsigned int cra_alignmask;
    int cra_priority;
    int cra_refcnt;
    char cra_name[CRYPTO_MAX_ALG_NAME];
    char cra_driver_name[CRYPTO_MAX_ALG_NAME];
    const crypto_type *cra_type;
    union {
        cipher_alg cipher;
        compress_alg compress;
    } cra_u;
    int (*cra_init)(crypto_tfm *tfm);
    void (*cra_exit)(crypto_tfm *tfm);
    void (*cra_destroy)(crypto_alg *alg);
    module *cra_module;
};

#define cra_cipher cra_u.cipher
#define cra_compress cra_u.compress

// Text sink of the /proc/crypto listing.
struct crypto_text {
    char *buf;
    size_t size;
    size_t count; // bytes the full text needs; may exceed size
};
void crypto_text_printf(crypto_text *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The operations of an algorithm class: how its transforms are sized and
// set up and what it shows in /proc/crypto.
struct crypto_type {
    unsigned int (*ctxsize)(crypto_alg *alg, u32 type, u32 mask);
    unsigned int (*extsize)(crypto_alg *alg);
    int (*init_tfm)(crypto_tfm *tfm);
    void (*show)(crypto_text *t, crypto_alg *alg);
    void (*free)(crypto_instance *inst); // instance destructor of the class
    unsigned int type;
    unsigned int maskclear;
    unsigned int maskset;
    unsigned int tfmsize; // bytes of the class transform before its crypto_tfm
};

struct crypto_tfm {
    u32 crt_flags;
    int node;
    void (*exit)(crypto_tfm *tfm);
    crypto_alg *__crt_alg;
    void *__crt_ctx[] CRYPTO_MINALIGN_ATTR;
};

static inline void *crypto_tfm_ctx(crypto_tfm *tfm) { return tfm->__crt_ctx; }
static inline crypto_alg *crypto_tfm_alg(crypto_tfm *tfm) { return tfm->__crt_alg; }
static inline const char *crypto_tfm_alg_name(crypto_tfm *tfm) { return tfm->__crt_alg->cra_name; }
static inline const char *crypto_tfm_alg_driver_name(crypto_tfm *tfm)
{
    return tfm->__crt_alg->cra_driver_name;
}
static inline unsigned int crypto_tfm_alg_blocksize(crypto_tfm *tfm) { return tfm->__crt_alg->cra_blocksize; }
static inline unsigned int crypto_tfm_alg_alignmask(crypto_tfm *tfm) { return tfm->__crt_alg->cra_alignmask; }
static inline u32 crypto_tfm_get_flags(crypto_tfm *tfm) { return tfm->crt_flags; }
static inline void crypto_tfm_set_flags(crypto_tfm *tfm, u32 f) { tfm->crt_flags |= f; }
static inline void crypto_tfm_clear_flags(crypto_tfm *tfm, u32 f) { tfm->crt_flags &= ~f; }

// Asynchronous requests: every algorithm built in here finishes its work
// before returning, so the completion callback only runs for algorithms
// that return -EINPROGRESS or -EBUSY.
typedef void (*crypto_completion_t)(void *data, int err);

struct crypto_async_request {
    list_head list;
    crypto_completion_t complete;
    void *data;
    crypto_tfm *tfm;
    u32 flags;
};

// Waiting for an asynchronous request: pass crypto_req_done with a
// crypto_wait as the callback, then crypto_wait_req on the result.
struct crypto_wait {
    volatile int done;
    int err;
};
#define DECLARE_CRYPTO_WAIT(name) crypto_wait name = { 0, 0 }
static inline void crypto_init_wait(crypto_wait *w)
{
    w->done = 0;
    w->err = 0;
}
void crypto_req_done(void *data, int err);
int crypto_wait_req(int err, crypto_wait *wait);

// Registry.
int crypto_register_alg(crypto_alg *alg);
int crypto_unregister_alg(crypto_alg *alg);
int crypto_register_algs(crypto_alg *algs, int count);
void crypto_unregister_algs(crypto_alg *algs, int count);

// Lookup: a referenced algorithm or an error pointer.
crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
crypto_alg *crypto_find_alg(const char *alg_name, const crypto_type *frontend, u32 type, u32 mask);
int crypto_has_alg(const char *name, u32 type, u32 mask);
crypto_alg *crypto_mod_get(crypto_alg *alg);
void crypto_mod_put(crypto_alg *alg);

// Transforms.
crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask);
void *crypto_create_tfm_node(crypto_alg *alg, const crypto_type *frontend, int node);
void *crypto_alloc_tfm_node(const char *alg_name, const crypto_type *frontend, u32 type, u32 mask,
                            int node);
static inline void *crypto_alloc_tfm(const char *alg_name, const crypto_type *frontend, u32 type,
                                     u32 mask)
{
    return crypto_alloc_tfm_node(alg_name, frontend, type, mask, -1);
}
// Frees the transform `tfm` whose allocation starts at `mem`.
void crypto_destroy_tfm(void *mem, crypto_tfm *tfm);
static inline void crypto_free_tfm(crypto_tfm *tfm)
{
    if (tfm)
        crypto_destroy_tfm(tfm, tfm);
}

// The manager's notifier chain.
int crypto_register_notifier(notifier_block *nb);
int crypto_unregister_notifier(notifier_block *nb);
int crypto_probing_notify(unsigned long val, void *v);

// Larvals.
crypto_alg *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(crypto_alg *alg);
void crypto_alg_tested(const char *name, int err);

// The /proc/crypto text of every registered algorithm, in list order: writes
// at most `size` bytes (NUL-terminated when size > 0) and returns the length
// of the whole text.
size_t crypto_proc_show(char *buf, size_t size);

// Start-up: the registry, the manager and the built-in algorithms and
// templates. Returns 0 or the first registration error.
int crypto_builtin_init();

// Single-block ciphers ("aes", "cipher_null").
struct crypto_cipher {
    crypto_tfm base;
};
static inline crypto_tfm *crypto_cipher_tfm(crypto_cipher *t) { return &t->base; }
static inline crypto_cipher *__crypto_cipher_cast(crypto_tfm *tfm) { return (crypto_cipher *)tfm; }
crypto_cipher *crypto_alloc_cipher(const char *alg_name, u32 type, u32 mask);
static inline void crypto_free_cipher(crypto_cipher *tfm) { crypto_free_tfm(crypto_cipher_tfm(tfm)); }
static inline unsigned int crypto_cipher_blocksize(crypto_cipher *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_cipher_tfm(tfm));
}
int crypto_cipher_setkey(crypto_cipher *tfm, const u8 *key, unsigned int keylen);
void crypto_cipher_encrypt_one(crypto_cipher *tfm, u8 *dst, const u8 *src);
void crypto_cipher_decrypt_one(crypto_cipher *tfm, u8 *dst, const u8 *src);

// Legacy compression interface ("lzo", "lzo-rle", "compress_null").
struct crypto_comp {
    crypto_tfm base;
};
crypto_comp *crypto_alloc_comp(const char *alg_name, u32 type, u32 mask);
static inline void crypto_free_comp(crypto_comp *tfm) { crypto_free_tfm(&tfm->base); }
int crypto_comp_compress(crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst,
                         unsigned int *dlen);
int crypto_comp_decompress(crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst,
                           unsigned int *dlen);

// Clears memory that held key material so that it does not outlive its use.
void crypto_memzero(void *p, size_t n);
