// blackhole: every packet is freed and counted as a drop, yet the sender
// is told it went out.
#include <kavro/sch_generic.h>

static int blackhole_enqueue(sk_buff *skb, Qdisc *sch, sk_buff **to_free)
{
    qdisc_drop(skb, sch, to_free);
    return NET_XMIT_SUCCESS | __NET_XMIT_BYPASS;
}

static sk_buff *blackhole_dequeue(Qdisc *sch) { return nullptr; }

const Qdisc_ops blackhole_qdisc_ops = {
    nullptr, nullptr, "blackhole", 0, 0, blackhole_enqueue, blackhole_dequeue, blackhole_dequeue, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,
};
