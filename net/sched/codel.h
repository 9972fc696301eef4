// CoDel, the controlled-delay queue manager (RFC 8289): time in units of
// 1024 ns, the control law interval / sqrt(count) with the inverse square
// root kept by Newton steps, ECN marking instead of dropping when the packet
// allows it. The queue itself stays with the caller, which hands in its
// dequeue and drop routines.
#pragma once

#include <kavro/skbuff.h>
#include <kavro/types.h>

typedef u32 codel_time_t;
typedef s32 codel_tdiff_t;
#define CODEL_SHIFT 10
#define MS2TIME(a) ((codel_time_t)(((u64)(a) * 1000000) >> CODEL_SHIFT))
#define US2TIME(a) ((codel_time_t)(((u64)(a) * 1000) >> CODEL_SHIFT))
#define CODEL_DISABLED_THRESHOLD 0x7fffffffu

static inline bool codel_time_after(codel_time_t a, codel_time_t b) { return (codel_tdiff_t)(a - b) > 0; }
static inline bool codel_time_after_eq(codel_time_t a, codel_time_t b) { return (codel_tdiff_t)(a - b) >= 0; }
static inline bool codel_time_before(codel_time_t a, codel_time_t b) { return (codel_tdiff_t)(a - b) < 0; }

struct codel_params {
    codel_time_t target;
    codel_time_t ce_threshold;
    codel_time_t interval;
    u32 mtu;
    bool ecn;
};

// Per flow: 24 bytes.
struct codel_vars {
    u32 count;
    u32 lastcount;
    bool dropping;
    u16 rec_inv_sqrt; // 1 / sqrt(count) in Q0.16
    codel_time_t first_above_time;
    codel_time_t drop_next;
    codel_time_t ldelay;
};

struct codel_stats {
    u32 maxpacket;
    u32 drop_count;
    u32 drop_len;
    u32 ecn_mark;
    u32 ce_mark;
};

static inline void codel_params_init(codel_params *p)
{
    p->interval = MS2TIME(100);
    p->target = MS2TIME(5);
    p->ce_threshold = CODEL_DISABLED_THRESHOLD;
    p->ecn = false;
}

static inline void codel_vars_init(codel_vars *v) { *v = codel_vars{}; }

// The queue a CoDel instance serves: its callbacks and their context.
struct codel_queue_ops {
    // Next packet of the queue or null; updates the caller's backlog.
    sk_buff *(*dequeue)(void *ctx, codel_vars *vars);
    void (*drop)(void *ctx, sk_buff *skb);
    // Enqueue time of a packet, and bytes left in the queue.
    codel_time_t (*enqueue_time)(const sk_buff *skb);
    u32 (*backlog)(void *ctx);
};

// Sets the ECN congestion-experienced mark when the packet is ECN-capable
// IP: true when marked.
bool codel_set_ce(sk_buff *skb);

sk_buff *codel_dequeue(void *ctx, const codel_queue_ops *ops, const codel_params *params, codel_vars *vars,
                       codel_stats *stats, codel_time_t now, unsigned int (*pkt_len)(const sk_buff *skb));

// Exposed for the tests: one Newton step and the next drop time.
void codel_newton_step(codel_vars *vars);
codel_time_t codel_control_law(codel_time_t t, codel_time_t interval, u32 rec_inv_sqrt);
