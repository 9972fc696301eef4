// The linear part of the socket buffer: the fields and layout operations
// that code building messages into a buffer needs (head <= data <= tail <=
// end; the tail room is end - tail, and 0 for a buffer with paged data).
// The allocator, cloning, queues and paged fragments join this record with
// the network core.
#pragma once

#include <kavro/compiler.h>
#include <kavro/printk.h>
#include <kavro/types.h>
#include <string.h>

struct sk_buff {
    unsigned int len;      // bytes in all, linear plus paged
    unsigned int data_len; // bytes in the paged part
    u8 *tail;
    u8 *end;
    u8 *head;
    u8 *data;
};

static inline bool skb_is_nonlinear(const sk_buff *skb) { return skb->data_len != 0; }
static inline u8 *skb_tail_pointer(const sk_buff *skb) { return skb->tail; }

static inline int skb_tailroom(const sk_buff *skb)
{
    return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}

[[noreturn]] static inline void skb_over_panic(const sk_buff *skb, unsigned int sz, void *addr)
{
    printk(KERN_EMERG "skbuff: %s: text:%px len:%d put:%d head:%px data:%px tail:%#lx end:%#lx dev:%s\n",
           "skb_over_panic", addr, skb->len, sz, (void *)skb->head, (void *)skb->data,
           (unsigned long)(skb->tail - skb->head), (unsigned long)(skb->end - skb->head), "<NULL>");
    __builtin_trap();
}

// Grows the data at the tail; growing past `end` stops the kernel.
static inline void *skb_put(sk_buff *skb, unsigned int len)
{
    u8 *tmp = skb->tail;
    if (unlikely(len > (unsigned int)(skb->end - skb->tail)))
        skb_over_panic(skb, len, __builtin_return_address(0));
    skb->tail += len;
    skb->len += len;
    return tmp;
}

static inline void *skb_put_zero(sk_buff *skb, unsigned int len)
{
    void *p = skb_put(skb, len);
    memset(p, 0, len);
    return p;
}

// Cuts the linear data back to `len` bytes.
static inline void __skb_trim(sk_buff *skb, unsigned int len)
{
    skb->len = len;
    skb->tail = skb->data + len;
}
