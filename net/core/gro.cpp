// Receive offload: the entries drivers call from their poll functions.
// Packets are not merged; each goes to the NAPI's received-normal list,
// which is delivered in batches of gro_normal_batch and whenever the NAPI
// completes or its poll ends with the budget used.
#include "dev_internal.h"

static void gro_normal_one(napi_context *napi, sk_buff *skb)
{
    __skb_queue_tail(&napi->rx_list, skb);
    if (++napi->rx_count >= gro_normal_batch) {
        netif_receive_skb_list(&napi->rx_list);
        napi->rx_count = 0;
    }
}

gro_result_t napi_gro_receive(napi_context *napi, sk_buff *skb)
{
    skb->napi_id = napi->napi_id;
    gro_normal_one(napi, skb);
    return GRO_NORMAL;
}

sk_buff *napi_get_frags(napi_context *napi)
{
    if (!napi->skb)
        napi->skb = __napi_alloc_skb(napi->dev, 128, GFP_ATOMIC);
    return napi->skb;
}

gro_result_t napi_gro_frags(napi_context *napi)
{
    sk_buff *skb = napi->skb;
    if (!skb)
        return GRO_CONSUMED;
    napi->skb = nullptr;
    return napi_gro_receive(napi, skb);
}

// Held packets: none are held, the buckets stay empty.
void napi_gro_flush(napi_context *napi, bool flush_old)
{
    (void)flush_old;
    for (auto &b : napi->gro_hash) {
        sk_buff *skb;
        while ((skb = __skb_dequeue(&b.list)))
            netif_receive_skb(skb);
        b.count = 0;
    }
    napi->gro_bitmask = 0;
}

void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
                    bool prefer_busy_poll, u16 budget)
{
    (void)napi_id;
    (void)loop_end;
    (void)loop_end_arg;
    (void)prefer_busy_poll;
    (void)budget;
}
