#include <vadudevud/safe_list.h>

namespace {

safe_list *entry_of(list_head *l) { return container_of(l, safe_list, list); }

void set_iterator(safe_list *list, safe_list_iterator *i)
{
    safe_list_iterator *next_i = list->i;
    i->cur = list;
    i->next_i = next_i;
    i->head = &list->i;
    list->i = i;
    if (next_i)
        next_i->head = &i->next_i;
}

void del_iterator(safe_list_iterator *i)
{
    *i->head = i->next_i;
    if (i->next_i)
        i->next_i->head = i->head;
}

} // namespace

int safe_list_for_each(safe_list *head, int (*cb)(void *ctx, safe_list *list), void *ctx)
{
    safe_list_iterator i;
    int ret = 0;
    i.cur = entry_of(head->list.next);
    while (i.cur != head) {
        safe_list *cur = i.cur;
        set_iterator(entry_of(cur->list.next), &i);
        ret = cb(ctx, cur);
        del_iterator(&i);
        if (ret)
            break;
    }
    return ret;
}

void safe_list_add(safe_list *list, safe_list *head)
{
    list->i = nullptr;
    list_add_tail(&list->list, &head->list);
}

void safe_list_add_first(safe_list *list, safe_list *head)
{
    list->i = nullptr;
    list_add(&list->list, &head->list);
}

void safe_list_del(safe_list *list)
{
    if (!list->list.next)
        return;  // not on a list
    safe_list *next = entry_of(list->list.next);
    list_del(&list->list);
    safe_list_iterator *chain = list->i;
    if (!chain)
        return;
    // Iterators standing here move on to the following entry, in front of
    // the ones already standing there.
    safe_list_iterator *last = chain;
    for (safe_list_iterator *it = chain; it; it = it->next_i) {
        it->cur = next;
        last = it;
    }
    last->next_i = next->i;
    if (next->i)
        next->i->head = &last->next_i;
    next->i = chain;
    chain->head = &next->i;
    list->i = nullptr;
}
