// Queueing disciplines on a test device: pfifo_fast's bands and limits,
// the FIFOs, fq_codel's defaults, options, fattest-flow drops, round robin
// and CoDel on a fake clock, and the statistics record.
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/etherdevice.h>
#include <kavro/netdevice.h>
#include <kavro/sch_generic.h>
#include <kavro/slab.h>
#include <kavro/timer.h>

#include <kavro/printk_ring.h>

#include <random>
#include <string>
#include <vector>

#include "../sch_fq_codel.h"

// Each test builds a queueing discipline on a bare test device, feeds it packets whose length and
// priority identify them, and checks return codes, dequeue order and counters. Packets enter
// through the discipline's own enqueue hook or, for fq_codel, through functions that take the
// current time as an argument, so CoDel's delays are exact. Dropped packets come back on a to_free
// list that the caller must free, and the shared fixture fails a test that leaves a packet record
// in use. Later tests walk the class operations of fq_codel and mq, and call the transmit watchdog
// directly on devices in chosen states.
int pfifo_fast_band_of(u32 priority);

// The cross-CPU calls' interrupts have nothing to kick here.
void arch_send_call_function_single_ipi(int) {}
void arch_send_call_function_ipi_mask(unsigned long) {}

// Instances are freed after a grace period that never ends here (the
// engine runs as in early boot).
extern "C" void rcu_init(void);

namespace {

// googletest calls SetUp once, before the first test runs, so the device and scheduler calls in
// the tests find their global state ready.
struct RcuEnvironment : ::testing::Environment {
    void SetUp() override
    {
        rcu_init();
        // The per-CPU output queues that a woken transmit queue joins.
        net_dev_init();
    }
};
// The initializer registers the environment before main starts. googletest takes ownership and
// deletes the object, so it must not be freed here.
const auto *g_rcu_env = ::testing::AddGlobalTestEnvironment(new RcuEnvironment);

// Owns one test device for the length of a test. Disciplines point at its queue, so a test puts
// them before this object goes out of scope.
struct Device {
    net_device *dev;
    explicit Device(unsigned int txqlen = 1000, unsigned int mtu = 1500)
    {
        dev = alloc_netdev(0, "test0", 0, ether_setup);
        // Both values go in before any discipline is created, because the disciplines take their
        // default limits from them: a length of 10 and an MTU of 1500 give a byte FIFO 10 * 1514
        // bytes.
        dev->tx_queue_len = txqlen;
        dev->mtu = mtu;
        dev_init_scheduler(dev);
    }
    ~Device()
    {
        dev_shutdown(dev);
        free_netdev(dev);
    }
    netdev_queue *txq() { return netdev_get_tx_queue(dev, 0); }
};

// Builds a packet of exactly len bytes. The call to qdisc_skb_set_len records the length that
// disciplines account with, which the backlog checks depend on. The caller owns the result until
// it is enqueued.
sk_buff *packet(unsigned int len, u32 priority = 0)
{
    sk_buff *skb = alloc_skb(len, GFP_KERNEL);
    memset(skb_put(skb, len), 0x5a, len);
    skb->priority = priority;
    qdisc_skb_set_len(skb);
    return skb;
}

// Hands the packet over for good: if the discipline drops it, or another one in its place, the
// victim is on to_free and is freed here. The pointer must not be used afterwards, whatever the
// result. The result is passed on unmasked, so flag bits such as __NET_XMIT_BYPASS stay visible.
int enqueue(Qdisc *q, sk_buff *skb)
{
    sk_buff *to_free = nullptr;
    int r = q->enqueue(skb, q, &to_free);
    kfree_skb_list(to_free);
    return r;
}

// Empties the queue through the discipline's own dequeue, so its counts fall with each packet; the
// memory limit test relies on this to see the usage return to 0.
void drain(Qdisc *q)
{
    while (sk_buff *skb = q->dequeue(q))
        kfree_skb(skb);
}

// An attribute stream in a buffer: the nest and its u32 members.
struct Opts {
    // The first 4 bytes are kept free for the outer header, which nest() writes last, once the
    // total length is known.
    std::vector<u8> buf = std::vector<u8>(4, 0);
    // Appends one attribute of 8 bytes, a 4-byte header and a 4-byte value, so no padding is
    // needed. The position is kept as an offset because resize may move the buffer. Returning the
    // object lets calls be chained: two options make 4 + 8 + 8 = 20 bytes.
    Opts &u32(int type, u32 v)
    {
        size_t off = buf.size();
        buf.resize(off + 8);
        nlattr a{8, (u16)type};
        memcpy(&buf[off], &a, 4);
        memcpy(&buf[off + 4], &v, 4);
        return *this;
    }
    // Fills in the outer header and returns a pointer into buf. The pointer is valid only while
    // this object lives and no further option is added.
    nlattr *nest()
    {
        nlattr a{(u16)buf.size(), TCA_OPTIONS | NLA_F_NESTED};
        memcpy(buf.data(), &a, 4);
        return (nlattr *)(void *)buf.data();
    }
};

class Sched : public ::testing::Test {
  protected:
    // Runs after the test body has returned and its locals are destroyed, so the device is already
    // gone and a packet still counted here was leaked.
    void TearDown() override { EXPECT_EQ(skb_records_in_use(), 0); }
};

// ---- pfifo_fast ----

TEST_F(Sched, PfifoFastBandsFollowThePriorityMap)
{
    // Indexed by the low four bits of the priority, so 16 to 31 repeat the first half: 22 & 15 is
    // 6, which gives band 0.
    const int map[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
    for (u32 p = 0; p < 32; p++)
        EXPECT_EQ(pfifo_fast_band_of(p), map[p & 15]) << p;

    Device d;
    Qdisc *q = qdisc_create_dflt(d.txq(), &pfifo_fast_ops, TC_H_ROOT, nullptr);
    ASSERT_NE(q, nullptr);
    // Priority 1 (band 2), 0 (band 1), 7 (band 0), 6 (band 0): band 0 first,
    // FIFO within a band.
    const u32 prios[] = {1, 0, 7, 6};
    // The length is 60 plus the priority, so each packet can be recognised when it comes out: 61,
    // 60, 67 and 66 go in.
    for (u32 p : prios)
        EXPECT_EQ(enqueue(q, packet(60 + p, p)), NET_XMIT_SUCCESS);
    // Band 0 gives 67 and 66 in arrival order, then band 1 gives 60 and band 2 gives 61, although
    // 61 was queued first.
    const unsigned int order[] = {67, 66, 60, 61};
    for (unsigned int len : order) {
        sk_buff *skb = q->dequeue(q);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb->len, len);
        kfree_skb(skb);
    }
    EXPECT_EQ(q->dequeue(q), nullptr);
    qdisc_put(q);
}

TEST_F(Sched, PfifoFastRingHoldsTxQueueLenPerBandAndNeedsOne)
{
    // The device's queue length of 4 sizes the ring of each band separately, so the fifth packet
    // of one band is dropped while band 0 still accepts one.
    Device d(4);
    Qdisc *q = qdisc_create_dflt(d.txq(), &pfifo_fast_ops, TC_H_ROOT, nullptr);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(enqueue(q, packet(60)), NET_XMIT_SUCCESS);
    EXPECT_EQ(enqueue(q, packet(60)), NET_XMIT_DROP);
    // Another band still has room.
    EXPECT_EQ(enqueue(q, packet(60, 6)), NET_XMIT_SUCCESS);
    // This discipline counts drops per CPU, so the total is the sum over the CPUs and does not
    // depend on which one ran the enqueue.
    u32 drops = 0;
    for (unsigned int c = 0; c < NR_CPUS; c++)
        drops += q->cpu_qstats[c].drops;
    EXPECT_EQ(drops, 1u);
    drain(q);
    qdisc_put(q);

    // With a queue length of 0 the rings cannot be set up and creation fails. The result is null,
    // so there is no instance to put.
    Device none(0);
    EXPECT_EQ(qdisc_create_dflt(none.txq(), &pfifo_fast_ops, TC_H_ROOT, nullptr), nullptr);
}

// ---- FIFOs ----

TEST_F(Sched, FifoDefaultsComeFromTheDevice)
{
    Device d(10, 1500);
    Qdisc *p = qdisc_create_dflt(d.txq(), &pfifo_qdisc_ops, TC_H_ROOT, nullptr);
    Qdisc *b = qdisc_create_dflt(d.txq(), &bfifo_qdisc_ops, TC_H_ROOT, nullptr);
    ASSERT_TRUE(p && b);
    EXPECT_EQ(p->limit, 10u);
    // The byte limit is the packet count times the MTU plus the 14-byte Ethernet header: 10 *
    // (1500 + 14) = 15140.
    EXPECT_EQ(b->limit, 10u * 1514);
    EXPECT_TRUE(p->flags & TCQ_F_CAN_BYPASS);
    EXPECT_TRUE(b->flags & TCQ_F_CAN_BYPASS);
    qdisc_put(p);
    qdisc_put(b);
}

TEST_F(Sched, FifoLimitsAndTheirResults)
{
    Device d;
    // pfifo of 2 packets.
    Qdisc *p = qdisc_create_dflt(d.txq(), &pfifo_qdisc_ops, TC_H_ROOT, nullptr);
    ASSERT_EQ(fifo_set_limit(p, 2), 0);
    EXPECT_EQ(enqueue(p, packet(100)), NET_XMIT_SUCCESS);
    EXPECT_EQ(enqueue(p, packet(100)), NET_XMIT_SUCCESS);
    EXPECT_EQ(enqueue(p, packet(100)), NET_XMIT_DROP);
    EXPECT_EQ(p->qstats.drops, 1u);
    drain(p);
    // A limit of 0 packets is not bypassable.
    ASSERT_EQ(fifo_set_limit(p, 0), 0);
    EXPECT_FALSE(p->flags & TCQ_F_CAN_BYPASS);
    qdisc_put(p);

    // bfifo of 250 bytes: 100 + 100 fit, a third 100 does not, 50 does.
    Qdisc *b = qdisc_create_dflt(d.txq(), &bfifo_qdisc_ops, TC_H_ROOT, nullptr);
    ASSERT_EQ(fifo_set_limit(b, 250), 0);
    EXPECT_FALSE(b->flags & TCQ_F_CAN_BYPASS); // below one MTU plus header
    EXPECT_EQ(enqueue(b, packet(100)), NET_XMIT_SUCCESS);
    EXPECT_EQ(enqueue(b, packet(100)), NET_XMIT_SUCCESS);
    EXPECT_EQ(enqueue(b, packet(100)), NET_XMIT_DROP);
    // The refused packet left the backlog at 200, so 50 more bytes reach the limit of 250 exactly,
    // and an exact fit is accepted.
    EXPECT_EQ(enqueue(b, packet(50)), NET_XMIT_SUCCESS);
    EXPECT_EQ(b->qstats.backlog, 250u);
    drain(b);
    qdisc_put(b);

    // An option shorter than 4 bytes is refused.
    Qdisc *s = qdisc_create_dflt(d.txq(), &pfifo_qdisc_ops, TC_H_ROOT, nullptr);
    // The header claims 6 bytes, 4 of header and 2 of payload, inside an aligned buffer of 8, so
    // only the claimed length is too short.
    alignas(4) u8 shortopt[8] = {};
    nlattr a{NLA_HDRLEN + 2, TCA_OPTIONS};
    memcpy(shortopt, &a, 4);
    EXPECT_EQ(s->ops->change(s, (nlattr *)(void *)shortopt, nullptr), -EINVAL);
    qdisc_put(s);
}

TEST_F(Sched, HeadDropAtItsLimitKeepsTheNewestAndReportsCongestion)
{
    Device d;
    Qdisc *q = qdisc_create_dflt(d.txq(), &pfifo_head_drop_qdisc_ops, TC_H_ROOT, nullptr);
    ASSERT_EQ(fifo_set_limit(q, 2), 0);
    EXPECT_EQ(enqueue(q, packet(101)), NET_XMIT_SUCCESS);
    EXPECT_EQ(enqueue(q, packet(102)), NET_XMIT_SUCCESS);
    // The third packet is queued and the oldest, 101 bytes long, is dropped for it, leaving 102 +
    // 103 = 205 bytes. NET_XMIT_CN therefore does not mean that the caller's own packet was lost.
    EXPECT_EQ(enqueue(q, packet(103)), NET_XMIT_CN);
    EXPECT_EQ(q->q.qlen, 2u);
    EXPECT_EQ(q->qstats.backlog, 205u);
    sk_buff *a = q->dequeue(q), *b = q->dequeue(q);
    EXPECT_EQ(a->len, 102u);
    EXPECT_EQ(b->len, 103u);
    kfree_skb(a);
    kfree_skb(b);
    // Limit 0 drops everything.
    ASSERT_EQ(fifo_set_limit(q, 0), 0);
    EXPECT_EQ(enqueue(q, packet(60)), NET_XMIT_DROP);
    qdisc_put(q);
}

TEST_F(Sched, NoopAndBlackholeResults)
{
    Device d;
    // noop_qdisc is a single global instance, so it is used directly and never put.
    EXPECT_EQ(enqueue(&noop_qdisc, packet(60)), NET_XMIT_CN);
    EXPECT_EQ(noop_qdisc.dequeue(&noop_qdisc), nullptr);
    Qdisc *bh = qdisc_create_dflt(d.txq(), &blackhole_qdisc_ops, TC_H_ROOT, nullptr);
    // The caller is told success although the packet is discarded; the bypass flag and the drop
    // counter are what show it.
    EXPECT_EQ(enqueue(bh, packet(60)), NET_XMIT_SUCCESS | __NET_XMIT_BYPASS);
    EXPECT_EQ(bh->qstats.drops, 1u);
    qdisc_put(bh);
    Qdisc *nq = qdisc_create_dflt(d.txq(), &noqueue_qdisc_ops, TC_H_ROOT, nullptr);
    // This discipline has no enqueue function at all, so a caller must test the pointer first, and
    // the enqueue helper above cannot be used on it.
    EXPECT_EQ(nq->enqueue, nullptr);
    qdisc_put(nq);
}

// ---- fq_codel ----

fq_codel_sched_data *fq(Qdisc *q) { return (fq_codel_sched_data *)qdisc_priv(q); }

TEST_F(Sched, FqCodelDefaults)
{
    Device d(1000, 1500);
    Qdisc *q = qdisc_create_dflt(d.txq(), &fq_codel_qdisc_ops, TC_H_ROOT, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->limit, 10240u);
    EXPECT_EQ(fq(q)->flows_cnt, 1024u);
    EXPECT_EQ(fq(q)->quantum, 1514u);
    EXPECT_EQ(fq(q)->drop_batch_size, 64u);
    EXPECT_EQ(fq(q)->memory_limit, 0x400000u);
    // CoDel times are counted in units of 1024 ns, rounded down: 5 ms is 5000000 >> 10 = 4882, and
    // 100 ms is 100000000 >> 10 = 97656.
    EXPECT_EQ(fq(q)->cparams.target, 4882u);
    EXPECT_EQ(fq(q)->cparams.interval, 97656u);
    // The largest signed value serves as "no threshold"; at this default the dump leaves the
    // attribute out, as a later test checks.
    EXPECT_EQ(fq(q)->cparams.ce_threshold, 0x7fffffffu);
    EXPECT_EQ(fq(q)->cparams.mtu, 1514u);
    EXPECT_TRUE(fq(q)->cparams.ecn);
    EXPECT_TRUE(q->flags & TCQ_F_CAN_BYPASS);
    qdisc_put(q);
}

// One attribute given to change() on a fresh instance, and the return value expected from it.
struct OptionCase {
    const char *what;
    int type;
    u32 value;
    int result;
};

TEST_F(Sched, FqCodelOptions)
{
    Device d;
    const OptionCase cases[] = {
        {"quantum below 256 is raised", TCA_FQ_CODEL_QUANTUM, 100, 0},
        {"quantum at 1 MiB", TCA_FQ_CODEL_QUANTUM, 1u << 20, 0},
        {"quantum above 1 MiB", TCA_FQ_CODEL_QUANTUM, (1u << 20) + 1, -EINVAL},
        {"flows on an existing table", TCA_FQ_CODEL_FLOWS, 16, -EINVAL},
        {"drop batch 0", TCA_FQ_CODEL_DROP_BATCH_SIZE, 0, 0},
        {"memory above 2^31", TCA_FQ_CODEL_MEMORY_LIMIT, 0xffffffffu, 0},
        {"target in microseconds", TCA_FQ_CODEL_TARGET, 10000, 0},
        {"interval in microseconds", TCA_FQ_CODEL_INTERVAL, 200000, 0},
        {"ce threshold", TCA_FQ_CODEL_CE_THRESHOLD, 1000, 0},
        {"ecn off", TCA_FQ_CODEL_ECN, 0, 0},
        {"limit", TCA_FQ_CODEL_LIMIT, 5, 0},
    };
    for (const OptionCase &c : cases) {
        // Each case gets its own instance, so a value set by one case cannot affect the next.
        Qdisc *q = qdisc_create_dflt(d.txq(), &fq_codel_qdisc_ops, TC_H_ROOT, nullptr);
        ASSERT_NE(q, nullptr);
        // A plain copy of the private data, used only to compare numbers after a refused change.
        // Pointers in it would still lead to the live instance's tables.
        fq_codel_sched_data before = *fq(q);
        netlink_ext_ack ack{};
        Opts o;
        o.u32(c.type, c.value);
        EXPECT_EQ(q->ops->change(q, o.nest(), &ack), c.result) << c.what;
        if (c.result) {
            // Refused: nothing changed.
            EXPECT_EQ(fq(q)->quantum, before.quantum) << c.what;
            EXPECT_EQ(fq(q)->flows_cnt, before.flows_cnt) << c.what;
        }
        // Checks the stored value, which may differ from the one sent because of clamping or unit
        // conversion. The flow count has no case here, since its refusal is covered by the check
        // above.
        switch (c.type) {
        case TCA_FQ_CODEL_QUANTUM:
            if (c.result == 0) {
                // A quantum of 100 is stored as 256, while 1048576 is the largest accepted value
                // and is stored unchanged.
                EXPECT_EQ(fq(q)->quantum, c.value < 256 ? 256u : c.value);
            } else {
                EXPECT_STREQ(ack.msg, "Invalid quantum");
            }
            break;
        case TCA_FQ_CODEL_DROP_BATCH_SIZE:
            // A batch of 0 would leave the drop loop nothing to do, so it is stored as 1.
            EXPECT_EQ(fq(q)->drop_batch_size, 1u);
            break;
        case TCA_FQ_CODEL_MEMORY_LIMIT:
            // The request of 0xffffffff is accepted but capped at 2^31 bytes.
            EXPECT_EQ(fq(q)->memory_limit, 1u << 31);
            break;
        case TCA_FQ_CODEL_TARGET:
            // Microseconds become nanoseconds and then units of 1024 ns, rounded down: 10000 us is
            // 10000000 >> 10 = 9765. The interval of 200000 us becomes 195312 and the threshold of
            // 1000 us becomes 976 in the same way.
            EXPECT_EQ(fq(q)->cparams.target, (u32)(10000ull * 1000 >> 10));
            break;
        case TCA_FQ_CODEL_INTERVAL:
            EXPECT_EQ(fq(q)->cparams.interval, (u32)(200000ull * 1000 >> 10));
            break;
        case TCA_FQ_CODEL_CE_THRESHOLD:
            EXPECT_EQ(fq(q)->cparams.ce_threshold, (u32)(1000ull * 1000 >> 10));
            break;
        case TCA_FQ_CODEL_ECN:
            EXPECT_FALSE(fq(q)->cparams.ecn);
            break;
        case TCA_FQ_CODEL_LIMIT:
            EXPECT_EQ(q->limit, 5u);
            break;
        }
        qdisc_put(q);
    }
}

TEST_F(Sched, FqCodelFlowsAreTakenAtCreationWithinBounds)
{
    Device d;
    const struct {
        u32 flows;
        bool ok;
    } cases[] = {{1, true}, {65536, true}, {0, false}, {65537, false}};
    for (const auto &c : cases) {
        // qdisc_alloc leaves init to the caller. The number of flows can only be given to that
        // first init, because once the table exists a change of it is refused, so
        // qdisc_create_dflt would be too late.
        Qdisc *q = qdisc_alloc(d.txq(), &fq_codel_qdisc_ops, nullptr);
        ASSERT_FALSE(IS_ERR(q));
        Opts o;
        o.u32(TCA_FQ_CODEL_FLOWS, c.flows);
        int r = q->ops->init(q, o.nest(), nullptr);
        EXPECT_EQ(r, c.ok ? 0 : -EINVAL) << c.flows;
        if (c.ok) {
            EXPECT_EQ(fq(q)->flows_cnt, c.flows);
        }
        // The instance is put after a failed init as well, so its teardown has to cope with tables
        // that were never allocated.
        qdisc_put(q);
    }
}

TEST_F(Sched, FqCodelOverLimitDropsFromTheFattestFlowHead)
{
    Device d;
    Qdisc *q = qdisc_create_dflt(d.txq(), &fq_codel_qdisc_ops, TC_H_ROOT, nullptr);
    // Flow 1 (minor 1) holds 20 packets of 100 bytes, flow 2 four of 1000.
    // The limit of 23 makes the 24th packet the one too many.
    Opts o;
    // The batch of 64 is only an upper bound here. Dropping stops earlier, as soon as half of the
    // flow's bytes are gone: two packets of 1000 out of 4000.
    o.u32(TCA_FQ_CODEL_LIMIT, 23).u32(TCA_FQ_CODEL_DROP_BATCH_SIZE, 64);
    ASSERT_EQ(q->ops->change(q, o.nest(), nullptr), 0);
    sk_buff *to_free = nullptr;
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(fq_codel_enqueue_at(packet(100, 1), q, &to_free, 0), NET_XMIT_SUCCESS);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(fq_codel_enqueue_at(packet(1000, 2), q, &to_free, 0), NET_XMIT_SUCCESS);
    EXPECT_EQ(to_free, nullptr);
    // Flow 2 is fattest (4000 bytes): half of it goes, two packets, and
    // since it is the new packet's own flow the result is congestion.
    EXPECT_EQ(fq_codel_enqueue_at(packet(1000, 2), q, &to_free, 0), NET_XMIT_CN);
    int dropped = 0;
    for (sk_buff *s = to_free; s; s = s->next)
        dropped++;
    EXPECT_EQ(dropped, 2);
    kfree_skb_list(to_free);
    // The list head is cleared after the free; otherwise the next drops would be linked to packets
    // that no longer exist.
    to_free = nullptr;
    EXPECT_EQ(q->q.qlen, 22u);
    EXPECT_EQ(fq(q)->drop_overlimit, 2u);
    EXPECT_EQ(fq(q)->drop_overmemory, 0u);
    // A flow's index is its minor number less one, so backlogs[1] and flows[1] belong to flow 2.
    EXPECT_EQ(fq(q)->backlogs[1], 2000u);
    EXPECT_EQ(q->qstats.backlog, 20u * 100 + 2000);
    EXPECT_EQ(fq(q)->flows[1].dropped, 2u);

    // Now flows 1 and 2 hold 2000 bytes each. Flow 3 takes the last place;
    // its next packet is one too many: the tie goes to the first flow,
    // which loses half (ten packets), and the result is success.
    EXPECT_EQ(fq_codel_enqueue_at(packet(100, 3), q, &to_free, 0), NET_XMIT_SUCCESS);
    EXPECT_EQ(to_free, nullptr);
    EXPECT_EQ(fq_codel_enqueue_at(packet(100, 3), q, &to_free, 0), NET_XMIT_SUCCESS);
    dropped = 0;
    for (sk_buff *s = to_free; s; s = s->next)
        dropped++;
    EXPECT_EQ(dropped, 10);
    // Ten packets of 100 bytes are gone from the 2000 bytes of flow 1, and flow 2, with the same
    // backlog, is untouched.
    EXPECT_EQ(fq(q)->backlogs[0], 1000u);
    EXPECT_EQ(fq(q)->backlogs[1], 2000u);
    ASSERT_NE(to_free, nullptr);
    EXPECT_EQ(to_free->len, 100u); // from flow 1's head
    kfree_skb_list(to_free);
    drain(q);
    qdisc_put(q);
}

TEST_F(Sched, FqCodelAtTheDefaultLimitTheNextPacketDropsAndTcSeesTheQuantum)
{
    Device d;
    Qdisc *q = qdisc_create_dflt(d.txq(), &fq_codel_qdisc_ops, TC_H_ROOT, nullptr);
    Opts o;
    // The memory limit is raised to its maximum so that the packet limit is reached first. At the
    // default of 4 MiB, 10240 packets would have only about 409 bytes of true size each.
    o.u32(TCA_FQ_CODEL_MEMORY_LIMIT, 1u << 31).u32(TCA_FQ_CODEL_QUANTUM, 100);
    ASSERT_EQ(q->ops->change(q, o.nest(), nullptr), 0);
    sk_buff *to_free = nullptr;
    for (unsigned int i = 0; i < 10240; i++)
        ASSERT_EQ(fq_codel_enqueue_at(packet(60, 1 + i % 4), q, &to_free, 0), NET_XMIT_SUCCESS) << i;
    EXPECT_EQ(to_free, nullptr);
    // The packet over the limit belongs to a fifth flow, while the four others hold 2560 packets
    // each. The loss falls on one of those, so the sender sees success.
    EXPECT_EQ(fq_codel_enqueue_at(packet(60, 5), q, &to_free, 0), NET_XMIT_SUCCESS);
    ASSERT_NE(to_free, nullptr);
    kfree_skb_list(to_free);
    EXPECT_LT(q->q.qlen, 10240u);
    EXPECT_GT(fq(q)->drop_overlimit, 0u);
    EXPECT_EQ(fq(q)->drop_overmemory, 0u);

    // The dump carries the raised quantum, as tc prints it.
    sk_buff *msg = alloc_skb(512, GFP_KERNEL);
    ASSERT_GE(q->ops->dump(q, msg), 0);
    nlattr *opts = (nlattr *)(void *)msg->data;
    EXPECT_EQ(opts->nla_type, TCA_OPTIONS);
    // The parser indexes this table by attribute type, so it needs one entry more than the highest
    // type. Types missing from the message are left null.
    nlattr *tb[TCA_FQ_CODEL_MAX + 1];
    ASSERT_EQ(nla_parse_nested(tb, TCA_FQ_CODEL_MAX, opts, nullptr, NLV_LIBERAL, nullptr), 0);
    ASSERT_NE(tb[TCA_FQ_CODEL_QUANTUM], nullptr);
    EXPECT_EQ(nla_get_u32(tb[TCA_FQ_CODEL_QUANTUM]), 256u);
    EXPECT_EQ(nla_get_u32(tb[TCA_FQ_CODEL_LIMIT]), 10240u);
    // Converting back rounds down again: 4882 * 1024 / 1000 is 4999, and 97656 * 1024 / 1000 is
    // 99999. A value that is dumped therefore reads slightly lower than the 5000 and 100000 us it
    // came from.
    EXPECT_EQ(nla_get_u32(tb[TCA_FQ_CODEL_TARGET]), 4999u); // 4882 units of 1024 ns
    EXPECT_EQ(nla_get_u32(tb[TCA_FQ_CODEL_INTERVAL]), 99999u);
    EXPECT_EQ(tb[TCA_FQ_CODEL_CE_THRESHOLD], nullptr);
    kfree_skb(msg);
    drain(q);
    qdisc_put(q);
}

TEST_F(Sched, FqCodelMemoryLimitCountsTrueSizes)
{
    Device d;
    Qdisc *q = qdisc_create_dflt(d.txq(), &fq_codel_qdisc_ops, TC_H_ROOT, nullptr);
    // Memory is charged by true size, which includes the buffer's overhead and exceeds the 64
    // bytes of data. A probe of the same length gives the exact charge per packet.
    sk_buff *probe = packet(64);
    unsigned int truesize = probe->truesize;
    kfree_skb(probe);
    // Small packets: the packet limit is far away, memory runs out first.
    unsigned int fit = (4u << 20) / truesize;
    ASSERT_LT(fit, 10240u);
    sk_buff *to_free = nullptr;
    for (unsigned int i = 0; i < fit; i++)
        ASSERT_EQ(fq_codel_enqueue_at(packet(64, 1 + i % 8), q, &to_free, 0), NET_XMIT_SUCCESS) << i;
    EXPECT_EQ(to_free, nullptr);
    EXPECT_EQ(fq(q)->memory_usage, fit * truesize);
    fq_codel_enqueue_at(packet(64, 1), q, &to_free, 0);
    EXPECT_NE(to_free, nullptr);
    kfree_skb_list(to_free);
    EXPECT_GT(fq(q)->drop_overmemory, 0u);
    // A drop forced by memory is counted in both counters, so they are equal when the packet limit
    // played no part.
    EXPECT_EQ(fq(q)->drop_overmemory, fq(q)->drop_overlimit);
    EXPECT_LE(fq(q)->memory_usage, 4u << 20);
    drain(q);
    EXPECT_EQ(fq(q)->memory_usage, 0u);
    qdisc_put(q);
}

TEST_F(Sched, FqCodelServesNewFlowsFirstByDeficit)
{
    Device d;
    Qdisc *q = qdisc_create_dflt(d.txq(), &fq_codel_qdisc_ops, TC_H_ROOT, nullptr);
    Opts o;
    o.u32(TCA_FQ_CODEL_QUANTUM, 300);
    ASSERT_EQ(q->ops->change(q, o.nest(), nullptr), 0);
    sk_buff *to_free = nullptr;
    // Flow 1: three 200-byte packets; flow 2 later: one.
    for (int i = 0; i < 3; i++)
        fq_codel_enqueue_at(packet(200, 1), q, &to_free, 0);
    std::string order;
    auto take = [&] {
        // At time 1 the packets have waited at most one unit, far below the target, so CoDel drops
        // nothing and the order is decided by the deficits alone.
        sk_buff *s = fq_codel_dequeue_at(q, 1);
        if (!s)
            return;
        // The low 16 bits of the priority are the flow's minor number, written as one digit, which
        // works for flows 1 to 9.
        order += (char)('0' + (s->priority & 0xffff));
        kfree_skb(s);
    };
    take(); // flow 1, deficit 300 -> 100
    fq_codel_enqueue_at(packet(200, 2), q, &to_free, 1);
    take(); // flow 1 still has deficit (100 > 0): served, -> -100
    take(); // flow 1 out of deficit moves to old; flow 2 new: served
    take(); // flow 2 empty... flow 1 again
    // When flow 1 moved to the old list its deficit went from -100 to -100 + 300 = 200, which pays
    // for its last packet.
    EXPECT_EQ(order, "1121");
    EXPECT_EQ(fq_codel_dequeue_at(q, 1), nullptr);
    // Flow 1 is counted once: moving to the old list and being served from there does not make it
    // a new flow again.
    EXPECT_EQ(fq(q)->new_flow_count, 2u);
    qdisc_put(q);
}

TEST_F(Sched, CodelDropsAfterAnIntervalAboveTarget)
{
    Device d;
    Qdisc *q = qdisc_create_dflt(d.txq(), &fq_codel_qdisc_ops, TC_H_ROOT, nullptr);
    Opts o;
    // With ECN off CoDel can only drop, so the drop counter shows each of its decisions.
    o.u32(TCA_FQ_CODEL_ECN, 0);
    ASSERT_EQ(q->ops->change(q, o.nest(), nullptr), 0);
    const codel_time_t target = fq(q)->cparams.target, interval = fq(q)->cparams.interval;
    sk_buff *to_free = nullptr;
    // The packets are queued at time 0, so the dequeue time is also their waiting time. Forty of
    // them keep the backlog well above one MTU, below which CoDel would not drop.
    for (int i = 0; i < 40; i++)
        fq_codel_enqueue_at(packet(1000, 1), q, &to_free, 0);
    // Sojourn above target: the first dequeue starts the interval, nothing
    // is dropped yet.
    codel_time_t now = target * 2;
    sk_buff *s = fq_codel_dequeue_at(q, now);
    ASSERT_NE(s, nullptr);
    kfree_skb(s);
    EXPECT_EQ(fq(q)->flows[0].cvars.count, 0u);
    EXPECT_EQ(q->qstats.drops, 0u);
    // After the interval it drops one and enters the dropping state.
    now += interval + 1;
    // One call drops the head packet and returns the one behind it, so a packet still comes out.
    s = fq_codel_dequeue_at(q, now);
    ASSERT_NE(s, nullptr);
    kfree_skb(s);
    EXPECT_EQ(q->qstats.drops, 1u);
    EXPECT_TRUE(fq(q)->flows[0].cvars.dropping);
    EXPECT_EQ(fq(q)->flows[0].cvars.count, 1u);
    // The next drop comes interval/sqrt(1) later, then sooner.
    codel_time_t next = fq(q)->flows[0].cvars.drop_next;
    // The inverse root is a 16-bit fraction whose largest value is just under 1, so the step falls
    // a little short of a full interval; the tolerance covers that.
    EXPECT_NEAR((double)next, (double)(now + interval), 3.0);
    // A drop is due at drop_next itself, not only after it, so the exact time is enough.
    s = fq_codel_dequeue_at(q, next);
    kfree_skb(s);
    EXPECT_EQ(q->qstats.drops, 2u);
    EXPECT_EQ(fq(q)->flows[0].cvars.count, 2u);
    codel_time_t gap = fq(q)->flows[0].cvars.drop_next - next;
    // Sooner than an interval (the inverse root is refined one step per
    // drop, so it starts coarse).
    EXPECT_LT(gap, interval);
    EXPECT_GT(gap, interval / 4);
    drain(q);
    qdisc_put(q);
}

TEST_F(Sched, CodelNewtonStepConvergesToTheInverseRoot)
{
    codel_vars v{};
    // The value is a fraction of 65536, so 0xffff is the closest it can hold to 1, the inverse
    // root for a count of 1.
    v.rec_inv_sqrt = 0xffff;
    for (u32 c = 1; c <= 100; c++) {
        v.count = c;
        codel_newton_step(&v);
        // The estimate is carried from one count to the next with a single step each, so it needs
        // a few counts to catch up; the first four are not compared.
        if (c > 4) {
            EXPECT_NEAR(v.rec_inv_sqrt / 65536.0, 1.0 / __builtin_sqrt((double)c), 0.02) << c;
        }
    }
}

TEST_F(Sched, FqCodelStatisticsRecordIsFortyBytes)
{
    Device d;
    Qdisc *q = qdisc_create_dflt(d.txq(), &fq_codel_qdisc_ops, TC_H_ROOT, nullptr);
    sk_buff *to_free = nullptr;
    fq_codel_enqueue_at(packet(300, 1), q, &to_free, 0);
    fq_codel_enqueue_at(packet(200, 2), q, &to_free, 0);
    kfree_skb(fq_codel_dequeue_at(q, 0)); // flow 1 moves to old when emptied later
    sk_buff *msg = alloc_skb(512, GFP_KERNEL);
    gnet_dump dmp{};
    dmp.skb = msg;
    ASSERT_EQ(q->ops->dump_stats(q, &dmp), 0);
    // The record is copied to user space as raw bytes, so its size is part of the interface and
    // must not change.
    ASSERT_EQ(dmp.xstats_len, 40);
    tc_fq_codel_xstats st;
    memcpy(&st, dmp.xstats, sizeof(st));
    EXPECT_EQ(st.type, 0u);
    EXPECT_EQ(st.qdisc_stats.maxpacket, 300u);
    EXPECT_EQ(st.qdisc_stats.new_flow_count, 2u);
    // The dequeue emptied flow 1 but did not unlink it; that happens when a later dequeue finds it
    // empty. Both flows are therefore still listed, and the sum holds whichever list they are on.
    EXPECT_EQ(st.qdisc_stats.new_flows_len + st.qdisc_stats.old_flows_len, 2u);
    EXPECT_EQ(st.qdisc_stats.memory_usage, fq(q)->memory_usage);
    // The attribute in the message: TCA_STATS_APP with the same 40 bytes.
    nlattr *a = (nlattr *)(void *)msg->data;
    EXPECT_EQ(a->nla_type, TCA_STATS_APP);
    EXPECT_EQ(a->nla_len, NLA_HDRLEN + 40);
    kfree_skb(msg);
    drain(q);
    qdisc_put(q);
}

// Random option streams never break the discipline: each change is applied
// whole or refused, and the queue stays within its limits.
TEST_F(Sched, FqCodelOptionFuzz)
{
    Device d;
    Qdisc *q = qdisc_create_dflt(d.txq(), &fq_codel_qdisc_ops, TC_H_ROOT, nullptr);
    // The fixed seed gives the same streams on each run, so a failing round can be repeated.
    std::mt19937 rng(20261231);
    sk_buff *to_free = nullptr;
    for (int round = 0; round < 3000; round++) {
        // The size is 4 to 63 bytes, so there is room for the outer header written below.
        std::vector<u8> buf(4 + rng() % 60);
        for (auto &b : buf)
            b = (u8)rng();
        // Mostly well-formed attributes with random values.
        if (rng() % 4) {
            buf.assign(4, 0);
            int n = rng() % 4;
            for (int i = 0; i < n; i++) {
                // About one attribute in eight gets a length from 0 to 11, which can be shorter
                // than its own header or not a multiple of 4; the others have the regular 8 bytes.
                u16 len = (u16)(rng() % 8 == 0 ? rng() % 12 : 8);
                u16 type = (u16)(rng() % 11);
                size_t off = buf.size();
                // At least 4 bytes are reserved even for a claimed length of 0 to 3, so the header
                // copy stays inside the buffer. A length of 5 takes 8 bytes.
                buf.resize(off + NLA_ALIGN(len < 4 ? 4 : len));
                nlattr a{len, type};
                memcpy(&buf[off], &a, 4);
                for (size_t k = off + 4; k < buf.size(); k++)
                    buf[k] = (u8)(rng() % 3 == 0 ? 0 : rng());
            }
        }
        // The outer header is written over random buffers too. Its length matches the buffer, so
        // the parser is never told to read past the end; only the contents are malformed.
        nlattr hdr{(u16)buf.size(), TCA_OPTIONS};
        memcpy(buf.data(), &hdr, 4);
        u32 quantum = fq(q)->quantum;
        int r = q->ops->change(q, (nlattr *)(void *)buf.data(), nullptr);
        ASSERT_TRUE(r == 0 || r == -EINVAL || r == -ERANGE) << r;
        if (r) {
            // A refused stream may hold a valid quantum next to the bad attribute, so an unchanged
            // quantum shows that nothing is stored before the whole stream is accepted.
            ASSERT_EQ(fq(q)->quantum, quantum);
        }
        // These bounds hold after each round, whether the change was applied or refused. The flow
        // count stays 1024 because the table already exists.
        ASSERT_GE(fq(q)->quantum, 256u);
        ASSERT_LE(fq(q)->quantum, 1u << 20);
        ASSERT_GE(fq(q)->drop_batch_size, 1u);
        ASSERT_LE(fq(q)->memory_limit, 1u << 31);
        ASSERT_EQ(fq(q)->flows_cnt, 1024u);
        // Three packets enter per round and about one leaves every third round, so the queue grows
        // until the current limits take effect.
        for (int i = 0; i < 3; i++)
            fq_codel_enqueue_at(packet(60 + rng() % 200, 1 + rng() % 1024), q, &to_free, (codel_time_t)round);
        kfree_skb_list(to_free);
        to_free = nullptr;
        ASSERT_TRUE(q->q.qlen <= q->limit || q->limit == 0 || q->q.qlen == 0) << round;
        if (rng() % 3 == 0)
            kfree_skb(fq_codel_dequeue_at(q, (codel_time_t)round));
    }
    drain(q);
    qdisc_put(q);
}

} // namespace

// ---- classes ----

struct ClassList {
    // This must stay the first member: the callback receives a pointer to it and casts that to the
    // whole ClassList.
    qdisc_walker w{};
    std::vector<unsigned long> seen;
    int stop_after = -1;
    // Records the class before deciding whether to stop, so with stop_after at 2 the second class
    // is still in the list when -1 ends the walk. A negative stop_after lets the walk run to its
    // end.
    static int record(Qdisc *, unsigned long cl, qdisc_walker *arg)
    {
        ClassList *l = (ClassList *)(void *)arg;
        l->seen.push_back(cl);
        return l->stop_after >= 0 && (int)l->seen.size() >= l->stop_after ? -1 : 0;
    }
    ClassList(int skip = 0, int stop = -1)
    {
        w.fn = record;
        w.skip = skip;
        stop_after = stop;
    }
};

// Its classes are the flows that hold packets, named by flow + 1; a walk
// resumes at its skip count, and a class's statistics are its flow's.
TEST_F(Sched, FqCodelClassesAreTheBusyFlows)
{
    Device d;
    Qdisc *q = qdisc_create_dflt(d.txq(), &fq_codel_qdisc_ops, TC_H_ROOT, nullptr);
    // The handle is set by hand because nothing assigned one. A priority selects a flow directly
    // only when its upper 16 bits match this value.
    q->handle = 0x80010000;
    sk_buff *to_free = nullptr;
    // Priorities of the form handle:minor pick flow minor - 1.
    const u32 minors[] = {7, 3, 7, 900};
    for (u32 m : minors)
        fq_codel_enqueue_at(packet(100 + m, 0x80010000 | m), q, &to_free, 0);
    ASSERT_EQ(to_free, nullptr);
    const Qdisc_class_ops *cops = q->ops->cl_ops;

    ClassList all;
    cops->walk(q, &all.w);
    // The walk follows the flow table, so classes come in ascending order rather than in order of
    // arrival, and flow 7 appears once although it holds two packets.
    EXPECT_EQ(all.seen, (std::vector<unsigned long>{3, 7, 900}));
    ClassList rest(1);
    cops->walk(q, &rest.w);
    EXPECT_EQ(rest.seen, (std::vector<unsigned long>{7, 900})) << "the walk skips what an earlier part gave";
    ClassList cut(0, 2);
    cops->walk(q, &cut.w);
    EXPECT_EQ(cut.seen.size(), 2u);
    EXPECT_EQ(cut.w.stop, 1) << "a full message ends the walk";

    EXPECT_EQ(cops->find(q, 0x80010007), 7u);
    EXPECT_EQ(cops->find(q, 0x80010008), 0u) << "an idle flow is no class";
    EXPECT_EQ(cops->find(q, 0x90010007), 0u) << "another discipline's number";
    EXPECT_EQ(cops->find(q, 0x80010000 | 1025), 0u) << "beyond the flows";

    sk_buff *msg = alloc_skb(1024, GFP_KERNEL);
    gnet_dump dmp;
    // The copy has to be started before the class adds its figures and finished before the message
    // is read, since finishing completes the nest's length and appends the older records.
    ASSERT_EQ(gnet_stats_start_copy(msg, &dmp), 0);
    ASSERT_EQ(cops->dump_stats(q, 7, &dmp), 0);
    ASSERT_EQ(gnet_stats_finish_copy(&dmp), 0);
    EXPECT_EQ(dmp.queue.qlen, 2u);
    EXPECT_EQ(dmp.queue.backlog, 2u * 107);
    ASSERT_EQ(dmp.xstats_len, 40);
    tc_fq_codel_xstats st;
    memcpy(&st, dmp.xstats, sizeof st);
    EXPECT_EQ(st.type, (u32)TCA_FQ_CODEL_XSTATS_CLASS);
    // Nothing has been dequeued, so the flow still has the full quantum it received when it became
    // active.
    EXPECT_EQ(st.class_stats.deficit, (s32)fq(q)->quantum);
    EXPECT_EQ(st.class_stats.dropping, 0u);
    // The nest, then the two old-style copies.
    nlattr *nest = (nlattr *)(void *)msg->data;
    EXPECT_EQ(nest->nla_type & NLA_TYPE_MASK, TCA_STATS2);
    // An attribute's length does not include its padding, so it is rounded up to reach the next
    // one.
    nlattr *x = (nlattr *)(void *)(msg->data + NLA_ALIGN(nest->nla_len));
    EXPECT_EQ(x->nla_type, TCA_XSTATS);
    nlattr *old = (nlattr *)(void *)((u8 *)x + NLA_ALIGN(x->nla_len));
    EXPECT_EQ(old->nla_type, TCA_STATS);
    tc_stats ts;
    memcpy(&ts, (u8 *)old + NLA_HDRLEN, sizeof ts);
    EXPECT_EQ(ts.qlen, 2u);
    EXPECT_EQ(ts.backlog, 214u);
    kfree_skb(msg);

    tcmsg tcm{};
    // The dump adds only the class's minor number, so the discipline's handle has to be in place
    // first.
    tcm.tcm_handle = q->handle;
    EXPECT_EQ(cops->dump(q, 900, nullptr, &tcm), 0);
    EXPECT_EQ(tcm.tcm_handle, 0x80010000u | 900);
    drain(q);
    ClassList none;
    cops->walk(q, &none.w);
    EXPECT_TRUE(none.seen.empty());
    qdisc_put(q);
}

// mq: one class per transmit queue, at the root, its leaf the queue's
// discipline.
TEST_F(Sched, MqClassesAreTheTransmitQueues)
{
    net_device *dev = alloc_netdev_mqs(0, "mq0", 0, ether_setup, 3, 3);
    dev_init_scheduler(dev);
    Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, TC_H_ROOT, nullptr);
    ASSERT_NE(q, nullptr);
    // Creation only prepares the leaves; attach puts them on the device's transmit queues, which
    // is where the class operations look for them.
    q->ops->attach(q);
    const Qdisc_class_ops *cops = q->ops->cl_ops;
    ClassList all;
    cops->walk(q, &all.w);
    EXPECT_EQ(all.seen, (std::vector<unsigned long>{1, 2, 3}));
    for (unsigned long cl = 1; cl <= 3; cl++) {
        Qdisc *leaf = cops->leaf(q, cl);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(leaf->ops, default_qdisc_ops);
        // Each leaf gets a different handle, so the comparison with tcm_info also shows that a
        // class leads to its own queue and not to a neighbour's.
        leaf->handle = 0x10000 * (u32)cl;
        tcmsg tcm{};
        tcm.tcm_handle = q->handle;
        EXPECT_EQ(cops->dump(q, cl, nullptr, &tcm), 0);
        EXPECT_EQ(tcm.tcm_parent, TC_H_ROOT);
        EXPECT_EQ(TC_H_MIN(tcm.tcm_handle), cl);
        EXPECT_EQ(tcm.tcm_info, leaf->handle);
    }
    // Class numbers start at 1, so class 2 is the transmit queue with index 1.
    EXPECT_EQ(enqueue(cops->leaf(q, 2), packet(90)), NET_XMIT_SUCCESS);
    sk_buff *msg = alloc_skb(512, GFP_KERNEL);
    gnet_dump dmp;
    ASSERT_EQ(gnet_stats_start_copy(msg, &dmp), 0);
    ASSERT_EQ(cops->dump_stats(q, 2, &dmp), 0);
    EXPECT_EQ(dmp.queue.qlen, 1u);
    EXPECT_EQ(dmp.queue.backlog, 90u);
    kfree_skb(msg);
    drain(cops->leaf(q, 2));
    qdisc_put(q);
    dev_shutdown(dev);
    free_netdev(dev);
}

// ---- the transmit watchdog ----

struct WatchdogCase {
    // The watchdog fires only when the queue is stopped, the device is up with its carrier, and
    // the last transmission is older than the timeout; each quiet case breaks one of these
    // conditions.
    const char *what;
    bool stopped;
    bool running;
    bool carrier;
    long age; // ticks since the queue last sent, against a timeout of 10
    int fires;
};

// The kernel log from a sequence number on, one record per line.
std::string log_since(u64 seq)
{
    std::string out;
    u64 found;
    log_record_info info;
    char text[1024];
    // The first test ends the loop once the newest record has been read. The record found may be
    // later than the one asked for if older ones were overwritten, so reading goes on from found +
    // 1.
    while (seq < printk_next_seq() && printk_read_record(seq, &found, &info, text, sizeof text)) {
        out += text;
        out += '\n';
        seq = found + 1;
    }
    return out;
}

// The timeout callback has no argument for test data, so it reports through these globals, and
// each case resets the count before its check.
int g_timeouts;
unsigned int g_timeout_queue;
void record_timeout(net_device *, unsigned int txqueue)
{
    g_timeouts++;
    g_timeout_queue = txqueue;
}
// Frees the packet before returning NETDEV_TX_OK, since that result means the driver has taken
// ownership.
netdev_tx_t never_xmit(sk_buff *skb, net_device *)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

TEST_F(Sched, WatchdogReportsAQueueStoppedPastTheTimeout)
{
    const WatchdogCase cases[] = {
        {"stopped past the timeout", true, true, true, 11, 1},
        {"stopped within the timeout", true, true, true, 5, 0},
        {"running queue", false, true, true, 100, 0},
        {"device down", true, false, true, 100, 0},
        {"no carrier", true, true, false, 100, 0},
    };
    static net_device_ops ops{};
    ops.ndo_start_xmit = never_xmit;
    ops.ndo_tx_timeout = record_timeout;
    // The parent device exists only to supply the driver name that the log message shows in
    // parentheses.
    device parent{};
    device_driver drv{};
    drv.name = "wdrv";
    parent.driver = &drv;
    for (const WatchdogCase &c : cases) {
        net_device *dev = alloc_netdev_mqs(0, "wd0", 0, ether_setup, 2, 2);
        dev_init_scheduler(dev);
        dev->netdev_ops = &ops;
        dev->dev.parent = &parent;
        dev->watchdog_timeo = 10;
        dev->state |= 1UL << __LINK_STATE_PRESENT;
        if (c.running)
            dev->state |= 1UL << __LINK_STATE_START;
        // This bit has the opposite sense to the others: set means that the carrier is missing.
        if (!c.carrier)
            dev->state |= 1UL << __LINK_STATE_NOCARRIER;
        // The second queue is used so that a correct report, 1, differs from the initial 0 of
        // g_timeout_queue.
        netdev_queue *txq = netdev_get_tx_queue(dev, 1);
        // The subtraction is unsigned and may wrap when jiffies is small; the age still comes out
        // right modulo the word size. An age of 11 exceeds the timeout of 10, while 5 does not.
        txq->trans_start = jiffies - (unsigned long)c.age;
        if (c.stopped)
            txq->state |= 1UL << __QUEUE_STATE_DRV_XOFF;
        g_timeouts = 0;
        // Taken just before the check, so messages from earlier cases are not searched.
        u64 mark = printk_next_seq();
        dev_watchdog_check(dev);
        EXPECT_EQ(g_timeouts, c.fires) << c.what;
        std::string log = log_since(mark);
        if (c.fires) {
            EXPECT_EQ(g_timeout_queue, 1u) << c.what;
            EXPECT_NE(log.find("NETDEV WATCHDOG: wd0 (wdrv): transmit queue 1 timed out\n"), std::string::npos)
                << log;
            EXPECT_EQ(txq->trans_timeout, 1ul) << c.what;
        } else {
            EXPECT_EQ(log.find("NETDEV WATCHDOG"), std::string::npos) << c.what << log;
        }
        // A running device with its carrier keeps the watchdog armed.
        EXPECT_EQ(timer_pending(&dev->watchdog_timer), c.running && c.carrier) << c.what;
        // The timer is part of the device and may have been armed again by the check, so it must
        // be stopped before the device is freed.
        del_timer_sync(&dev->watchdog_timer);
        dev->state &= ~(1UL << __LINK_STATE_START);
        dev_shutdown(dev);
        free_netdev(dev);
    }
}
