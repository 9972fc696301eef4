// The crypto manager: builds "tmpl(args)" instances for lookups that find
// nothing, and tests newly registered algorithms (self-tests are not built,
// so every test passes).
//
// Both jobs belong in short-lived kernel threads ("cryptomgr_probe" and
// "cryptomgr_test"); until kernel threads exist they run in the context
// that sent the message, which the lookup and registration paths allow
// for: a larval completed before anyone waits on it is simply taken.
#include "internal.h"

#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

struct cryptomgr_param {
    rtattr *tb[CRYPTO_MAX_ATTRS + 2];
    struct {
        rtattr attr;
        crypto_attr_type data;
    } type;
    struct {
        rtattr attr;
        crypto_attr_alg data;
    } attrs[CRYPTO_MAX_ATTRS];
    char tmpl_name[CRYPTO_MAX_ALG_NAME];
    crypto_larval *larval;
};

struct crypto_test_param {
    char driver[CRYPTO_MAX_ALG_NAME];
    char alg[CRYPTO_MAX_ALG_NAME];
    u32 type;
};

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

int cryptomgr_probe(void *data)
{
    cryptomgr_param *param = (cryptomgr_param *)data;
    crypto_template *tmpl = crypto_lookup_template(param->tmpl_name);
    if (tmpl) {
        int err;
        do {
            err = tmpl->create(tmpl, param->tb);
        } while (err == -EAGAIN);
    }
    crypto_larval_complete(param->larval);
    crypto_alg_put(&param->larval->alg);
    kfree(param);
    return 0;
}

// Splits "tmpl(arg,arg...)" into the template name and one algorithm-name
// attribute per argument; arguments may nest parentheses. Anything else is
// not a template name and the request is left to others.
int cryptomgr_schedule_probe(crypto_larval *larval)
{
    const char *name = larval->alg.cra_name;
    cryptomgr_param *param = (cryptomgr_param *)kzalloc(sizeof(*param), GFP_KERNEL);
    if (!param)
        return NOTIFY_OK;

    const char *p = name;
    while (name_char(*p))
        p++;
    size_t len = p - name;
    if (!len || *p != '(' || len >= CRYPTO_MAX_ALG_NAME)
        goto err_free;
    memcpy(param->tmpl_name, name, len);

    for (int i = 0;;) {
        const char *arg = ++p;
        while (name_char(*p))
            p++;
        if (*p == '(') {
            int depth = 0;
            for (;;) {
                if (!*++p)
                    goto err_free;
                if (*p == '(')
                    depth++;
                else if (*p == ')' && !depth--)
                    break;
            }
            p++;
        }
        len = p - arg;
        if (!len || len >= CRYPTO_MAX_ALG_NAME)
            goto err_free;
        param->attrs[i].attr.rta_len = sizeof(param->attrs[i]);
        param->attrs[i].attr.rta_type = CRYPTOA_ALG;
        memcpy(param->attrs[i].data.name, arg, len);
        param->tb[i + 1] = &param->attrs[i].attr;
        i++;
        if (*p == ')')
            break;
        if (*p != ',' || i >= CRYPTO_MAX_ATTRS)
            goto err_free;
    }
    if (p[1])
        goto err_free;

    param->type.attr.rta_len = sizeof(param->type);
    param->type.attr.rta_type = CRYPTOA_TYPE;
    param->type.data.type = larval->alg.cra_flags & ~(CRYPTO_ALG_TESTED | CRYPTO_ALG_LARVAL);
    param->type.data.mask = larval->mask & ~CRYPTO_ALG_TESTED;
    param->tb[0] = &param->type.attr;

    param->larval = larval;
    crypto_alg_get(&larval->alg);
    cryptomgr_probe(param);
    return NOTIFY_STOP;

err_free:
    kfree(param);
    return NOTIFY_OK;
}

int cryptomgr_test(void *data)
{
    crypto_test_param *param = (crypto_test_param *)data;
    // Self-tests are not built: the outcome is a pass.
    crypto_alg_tested(param->driver, 0);
    kfree(param);
    return 0;
}

int cryptomgr_schedule_test(crypto_alg *alg)
{
    crypto_test_param *param = (crypto_test_param *)kzalloc(sizeof(*param), GFP_KERNEL);
    if (!param)
        return NOTIFY_OK;
    memcpy(param->driver, alg->cra_driver_name, sizeof(param->driver));
    memcpy(param->alg, alg->cra_name, sizeof(param->alg));
    param->type = alg->cra_flags;
    cryptomgr_test(param);
    return NOTIFY_STOP;
}

int cryptomgr_notify(notifier_block *, unsigned long msg, void *data)
{
    switch (msg) {
    case CRYPTO_MSG_ALG_REQUEST:
        return cryptomgr_schedule_probe((crypto_larval *)data);
    case CRYPTO_MSG_ALG_REGISTER:
        return cryptomgr_schedule_test((crypto_alg *)data);
    case CRYPTO_MSG_ALG_LOADED:
        break;
    }
    return NOTIFY_DONE;
}

notifier_block cryptomgr_notifier = { cryptomgr_notify, nullptr, 0 };

} // namespace

int cryptomgr_init() { return crypto_register_notifier(&cryptomgr_notifier); }
void cryptomgr_exit() { crypto_unregister_notifier(&cryptomgr_notifier); }
