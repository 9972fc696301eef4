#include <vadudevud/kvlist.h>
#include <vadudevud/blob.h>

#include <cstdlib>
#include <cstring>

int kvlist_strlen(kvlist *, const void *data)
{
    return int(strlen(static_cast<const char *>(data)) + 1);
}

int kvlist_blob_len(kvlist *, const void *data)
{
    return int(blob_pad_len(static_cast<const blob_attr *>(data)));
}

void kvlist_init(kvlist *kv, int (*get_len)(kvlist *kv, const void *data))
{
    avl_init(&kv->avl, avl_strcmp, false, nullptr);
    kv->get_len = get_len;
}

static kvlist_node *kvlist_get_node(kvlist *kv, const char *name)
{
    avl_node *n = avl_find(&kv->avl, name);
    return n ? container_of(n, kvlist_node, avl) : nullptr;
}

void *kvlist_get(kvlist *kv, const char *name)
{
    kvlist_node *node = kvlist_get_node(kv, name);
    return node ? node->data : nullptr;
}

bool kvlist_delete(kvlist *kv, const char *name)
{
    kvlist_node *node = kvlist_get_node(kv, name);
    if (!node)
        return false;
    avl_delete(&kv->avl, &node->avl);
    free(node);
    return true;
}

bool kvlist_set(kvlist *kv, const char *name, const void *data)
{
    int len = kv->get_len(kv, data);
    if (len < 0)
        return false;
    size_t vlen = (size_t(len) + 3) & ~size_t(3);
    size_t nlen = strlen(name) + 1;
    auto *node = static_cast<kvlist_node *>(calloc(1, sizeof(kvlist_node) + vlen + nlen));
    if (!node)
        return false;
    kvlist_delete(kv, name);
    memcpy(node->data, data, size_t(len));
    char *key = node->data + vlen;
    memcpy(key, name, nlen);
    node->avl.key = key;
    avl_insert(&kv->avl, &node->avl);
    return true;
}

void kvlist_free(kvlist *kv)
{
    kvlist_node *node, *tmp;
    avl_remove_all_elements(&kv->avl, node, avl, tmp)
        free(node);
}
