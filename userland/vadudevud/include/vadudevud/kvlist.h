// String-keyed list that owns copies of its values (one allocation each).
#pragma once

#include <vadudevud/avl.h>

struct kvlist {
    avl_tree avl;
    int (*get_len)(kvlist *kv, const void *data);
};

struct kvlist_node {
    avl_node avl;
    char data[] __attribute__((aligned(4)));
};

#define __avl_list_to_kv(_l) container_of(_l, kvlist_node, avl.list)

// Walks names and values in key order (not safe against removal).
#define kvlist_for_each(kv, name, value) \
    for (list_head *__kvl = (kv)->avl.list_head.next; \
         __kvl != &(kv)->avl.list_head && \
         ((name = (const char *)__avl_list_to_kv(__kvl)->avl.key), \
          (value = (void *)__avl_list_to_kv(__kvl)->data), true); \
         __kvl = __kvl->next)

void kvlist_init(kvlist *kv, int (*get_len)(kvlist *kv, const void *data));
void kvlist_free(kvlist *kv);
void *kvlist_get(kvlist *kv, const char *name);
bool kvlist_set(kvlist *kv, const char *name, const void *data);
bool kvlist_delete(kvlist *kv, const char *name);

int kvlist_strlen(kvlist *kv, const void *data);
int kvlist_blob_len(kvlist *kv, const void *data);
