// A list that stays consistent when entries are removed while it is being
// walked: the walker parks an iterator on the next entry, and removing an
// entry hands its iterators on to the entry after it.
#pragma once

#include <vadudevud/list.h>

struct safe_list;

struct safe_list_iterator {
    safe_list_iterator *next_i;
    safe_list_iterator **head;
    safe_list *cur;
};

struct safe_list {
    list_head list;
    safe_list_iterator *i;
};

#define INIT_SAFE_LIST(_head) \
    do { INIT_LIST_HEAD(&(_head)->list); (_head)->i = nullptr; } while (0)

#define SAFE_LIST_INIT(_name) { LIST_HEAD_INIT(_name.list), nullptr }
#define SAFE_LIST(_name) safe_list _name = SAFE_LIST_INIT(_name)

static inline bool safe_list_empty(const safe_list *head)
{
    return list_empty(&head->list);
}

int safe_list_for_each(safe_list *list, int (*cb)(void *ctx, safe_list *list), void *ctx);
void safe_list_add(safe_list *list, safe_list *head);
void safe_list_add_first(safe_list *list, safe_list *head);
void safe_list_del(safe_list *list);
