// The CoDel control law and dequeue state machine.
#include "codel.h"

#define REC_INV_SQRT_BITS 16
#define REC_INV_SQRT_SHIFT (32 - REC_INV_SQRT_BITS)

// new = old * (3 - count * old^2) / 2, in Q0.32 with the result kept in
// Q0.16.
void codel_newton_step(codel_vars *vars)
{
    u32 invsqrt = ((u32)vars->rec_inv_sqrt) << REC_INV_SQRT_SHIFT;
    u32 invsqrt2 = (u32)(((u64)invsqrt * invsqrt) >> 32);
    u64 val = (3ull << 32) - ((u64)vars->count * invsqrt2);
    val >>= 2; // avoid overflow in the product below
    val = (val * invsqrt) >> (32 - 2 + 1);
    vars->rec_inv_sqrt = (u16)(val >> REC_INV_SQRT_SHIFT);
}

codel_time_t codel_control_law(codel_time_t t, codel_time_t interval, u32 rec_inv_sqrt)
{
    return t + (codel_time_t)(((u64)interval * (rec_inv_sqrt << REC_INV_SQRT_SHIFT)) >> 32);
}

static bool codel_should_drop(const sk_buff *skb, void *ctx, const codel_queue_ops *ops, codel_vars *vars,
                              const codel_params *params, codel_stats *stats, codel_time_t now,
                              unsigned int (*pkt_len)(const sk_buff *skb))
{
    if (!skb) {
        vars->first_above_time = 0;
        return false;
    }
    vars->ldelay = now - ops->enqueue_time(skb);
    if (unlikely(pkt_len(skb) > stats->maxpacket))
        stats->maxpacket = pkt_len(skb);

    if (codel_time_before(vars->ldelay, params->target) || ops->backlog(ctx) <= params->mtu) {
        // Went below: stay below for at least one interval.
        vars->first_above_time = 0;
        return false;
    }
    if (vars->first_above_time == 0) {
        // Just went above from below: wait an interval before dropping.
        vars->first_above_time = now + params->interval;
        return false;
    }
    return codel_time_after(now, vars->first_above_time);
}

sk_buff *codel_dequeue(void *ctx, const codel_queue_ops *ops, const codel_params *params, codel_vars *vars,
                       codel_stats *stats, codel_time_t now, unsigned int (*pkt_len)(const sk_buff *skb))
{
    sk_buff *skb = ops->dequeue(ctx, vars);
    if (!skb) {
        vars->dropping = false;
        return skb;
    }
    bool drop = codel_should_drop(skb, ctx, ops, vars, params, stats, now, pkt_len);
    if (vars->dropping) {
        if (!drop) {
            // Sojourn time below target: leave the dropping state.
            vars->dropping = false;
        } else if (codel_time_after_eq(now, vars->drop_next)) {
            // Drop (or mark) until the next drop time lies in the future
            // or the queue recovers.
            while (vars->dropping && codel_time_after_eq(now, vars->drop_next)) {
                vars->count++;
                codel_newton_step(vars);
                if (params->ecn && codel_set_ce(skb)) {
                    stats->ecn_mark++;
                    vars->drop_next = codel_control_law(vars->drop_next, params->interval, vars->rec_inv_sqrt);
                    goto end;
                }
                stats->drop_len += pkt_len(skb);
                ops->drop(ctx, skb);
                stats->drop_count++;
                skb = ops->dequeue(ctx, vars);
                if (!codel_should_drop(skb, ctx, ops, vars, params, stats, now, pkt_len))
                    vars->dropping = false;
                else
                    vars->drop_next = codel_control_law(vars->drop_next, params->interval, vars->rec_inv_sqrt);
            }
        }
    } else if (drop) {
        if (params->ecn && codel_set_ce(skb)) {
            stats->ecn_mark++;
        } else {
            stats->drop_len += pkt_len(skb);
            ops->drop(ctx, skb);
            stats->drop_count++;
            skb = ops->dequeue(ctx, vars);
            drop = codel_should_drop(skb, ctx, ops, vars, params, stats, now, pkt_len);
        }
        vars->dropping = true;
        // A flow that left the dropping state recently resumes near the
        // rate it had: count starts from the drops of the last cycle.
        u32 delta = vars->count - vars->lastcount;
        if (delta > 1 && codel_time_before(now - vars->drop_next, 16 * params->interval)) {
            vars->count = delta;
            codel_newton_step(vars);
        } else {
            vars->count = 1;
            vars->rec_inv_sqrt = (u16)~0u >> 0;
        }
        vars->lastcount = vars->count;
        vars->drop_next = codel_control_law(now, params->interval, vars->rec_inv_sqrt);
    }
end:
    if (skb && codel_time_after(vars->ldelay, params->ce_threshold) && codel_set_ce(skb))
        stats->ce_mark++;
    return skb;
}

// IPv4 (checksum fixed up) and IPv6 headers found at the network offset.
bool codel_set_ce(sk_buff *skb)
{
    if (skb->network_header == SKB_OFFSET_UNSET)
        return false;
    u8 *nh = skb->head + skb->network_header;
    if (nh < skb->data || nh + 2 > skb->tail)
        return false;
    switch (nh[0] >> 4) {
    case 4: {
        if (nh + 20 > skb->tail)
            return false;
        u8 tos = nh[1];
        if (!(tos & 3))
            return false; // not ECN-capable
        if ((tos & 3) == 3)
            return true;
        u8 ntos = tos | 3;
        // Incremental checksum update (RFC 1624) of the second word.
        u16 old_w = (u16)((nh[0] << 8) | tos), new_w = (u16)((nh[0] << 8) | ntos);
        u32 sum = (u16)~((nh[10] << 8) | nh[11]);
        sum += (u16)~old_w;
        sum += new_w;
        sum = (sum & 0xffff) + (sum >> 16);
        sum = (sum & 0xffff) + (sum >> 16);
        u16 csum = (u16)~sum;
        nh[1] = ntos;
        nh[10] = (u8)(csum >> 8);
        nh[11] = (u8)csum;
        return true;
    }
    case 6: {
        u8 ecn = (u8)((nh[1] >> 4) & 3);
        if (!ecn)
            return false;
        nh[1] |= 0x30;
        return true;
    }
    default:
        return false;
    }
}
