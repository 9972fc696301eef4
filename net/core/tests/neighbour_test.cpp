// Neighbour tables: forced collection at gc_thresh2/gc_thresh3 with its
// 5 s and 1 ms limits, the overflow message, the resolution states with
// the packets waiting for an address, hash growth, the statistics format
// and the per-table settings.
#include <gtest/gtest.h>

#include <string>

#include <kavro/err.h>
#include <kavro/etherdevice.h>
#include <kavro/neighbour.h>
#include <kavro/printk_ring.h>
#include <kavro/seq_file.h>
#include <kavro/sysctl.h>

// Drives a private neighbour table through collection, resolution, hash growth, statistics and
// settings, with stub operations in place of a real protocol. The Table fixture sets limits and
// timings, creates entries and sums the counters. Tests do not wait for time to pass: they move
// jiffies_64 forward, swap the nanosecond clock through neigh_clock_ns, or call the timer handler
// directly. Entry references matter throughout, since a held entry survives a forced collection
// and an unheld one may be removed by it.
extern u64 (*neigh_clock_ns)(void);
void neigh_timer_handler_for(neighbour *n);

namespace {

int solicits;
void count_solicit(neighbour *, sk_buff *) { solicits++; }
int sent;
// Takes the place of the real transmit and owns the packet it is given, so it must free it.
int count_output(neighbour *, sk_buff *skb)
{
    sent++;
    kfree_skb(skb);
    return 0;
}
// With count_output in the last slot, packets released by an answer are counted in sent instead of
// reaching a device.
const neigh_ops test_ops = {2, count_solicit, nullptr, neigh_resolve_output, count_output};
// Starts a new entry on the resolving output, so its first packet triggers a solicitation instead
// of being sent without an address.
int test_constructor(neighbour *n)
{
    n->ops = &test_ops;
    n->output = neigh_resolve_output;
    return 0;
}

// The limits and parameters are in place before neigh_table_init runs. The destructor clears the
// table before it frees the device, because entries refer to that device.
struct Table {
    neigh_table tbl = {};
    net_device *dev;
    explicit Table(int t2 = 4, int t3 = 6)
    {
        tbl.family = 2;
        tbl.key_len = 4;
        // Room for the four key bytes behind the entry, in step with key_len and the u32 keys of
        // create.
        tbl.entry_size = sizeof(neighbour) + 4;
        tbl.id = "test_cache";
        tbl.constructor = test_constructor;
        tbl.gc_thresh1 = 0;
        tbl.gc_thresh2 = t2;
        tbl.gc_thresh3 = t3;
        tbl.gc_interval = 0;
        NEIGH_VAR(&tbl.parms, MCAST_PROBES) = 3;
        NEIGH_VAR(&tbl.parms, UCAST_PROBES) = 3;
        NEIGH_VAR(&tbl.parms, RETRANS_TIME) = HZ;
        NEIGH_VAR(&tbl.parms, BASE_REACHABLE_TIME) = 30 * HZ;
        NEIGH_VAR(&tbl.parms, DELAY_PROBE_TIME) = 5 * HZ;
        NEIGH_VAR(&tbl.parms, GC_STALETIME) = 60 * HZ;
        // Three full-size frames counted by their true memory size; the settings test reads this
        // back as an unres_qlen of 3.
        NEIGH_VAR(&tbl.parms, QUEUE_LEN_BYTES) = 3 * (int)SKB_TRUESIZE(ETH_FRAME_LEN);
        neigh_table_init(-1, &tbl);
        dev = alloc_etherdev(0);
    }
    ~Table()
    {
        neigh_table_clear(-1, &tbl);
        free_netdev(dev);
    }
    // The caller gets a reference from __neigh_create. Dropping it leaves the entry in the table
    // but open to collection; keeping it pins the entry until the test releases it. An error
    // pointer is passed through untouched.
    neighbour *create(u32 key, bool keep_ref)
    {
        neighbour *n = __neigh_create(&tbl, &key, dev, true);
        if (!IS_ERR(n) && !keep_ref)
            neigh_release(n);
        return n;
    }
    // The counters are kept in several slots, so one slot alone could miss events; the member
    // pointer chooses which counter to add up.
    unsigned long stat(unsigned long neigh_statistics::*field)
    {
        unsigned long sum = 0;
        for (auto &s : tbl.stats)
            sum += s.*field;
        return sum;
    }
};

std::string log_since(u64 mark)
{
    std::string out;
    u64 seq = mark, found;
    log_record_info info;
    char text[512];
    while (seq < printk_next_seq() && printk_read_record(seq, &found, &info, text, sizeof text)) {
        out += text;
        out += '\n';
        // Continue after the record actually found, whose number may be higher than the one asked
        // for.
        seq = found + 1;
    }
    return out;
}

TEST(Neigh, FullTableCollectsUnusedEntriesAndOverflowsWhenAllAreHeld)
{
    Table t(4, 6);
    neighbour *held[6];
    for (u32 i = 0; i < 6; i++) {
        held[i] = t.create(i, true);
        ASSERT_FALSE(IS_ERR(held[i])) << i;
    }
    // Within 5 s of the last flush and below gc_thresh3: no collection yet.
    EXPECT_EQ(t.stat(&neigh_statistics::forced_gc_runs), 0u);
    // At gc_thresh3 with every entry in use: the table is full.
    u64 mark = printk_next_seq();
    neighbour *n = t.create(100, false);
    EXPECT_EQ(PTR_ERR(n), -ENOBUFS);
    EXPECT_EQ(t.stat(&neigh_statistics::forced_gc_runs), 1u);
    EXPECT_EQ(t.stat(&neigh_statistics::table_fulls), 1u);
    EXPECT_NE(log_since(mark).find("test_cache: neighbor table overflow!\n"), std::string::npos) << log_since(mark);
    // Unused ones go: down to gc_thresh2 plus the new one.
    for (neighbour *h : held)
        neigh_release(h);
    // The count includes the new entry: six old ones less three collected, plus one, makes 4.
    n = t.create(101, false);
    EXPECT_FALSE(IS_ERR(n));
    EXPECT_EQ(t.stat(&neigh_statistics::forced_gc_runs), 2u);
    EXPECT_EQ(t.tbl.gc_entries, 4);
    EXPECT_EQ(t.tbl.entries, 4);
}

TEST(Neigh, AboveGcThresh2TheCollectionWaitsFiveSeconds)
{
    Table t(2, 100);
    // The third creation finds two entries, which reaches gc_thresh2 but stays far below
    // gc_thresh3, so the time limit decides.
    for (u32 i = 0; i < 3; i++)
        t.create(i, false);
    EXPECT_EQ(t.stat(&neigh_statistics::forced_gc_runs), 0u);
    jiffies_64 = jiffies_64 + 5 * HZ; // exactly 5 s: not more
    t.create(10, false);
    EXPECT_EQ(t.stat(&neigh_statistics::forced_gc_runs), 0u);
    jiffies_64 = jiffies_64 + 1;
    // The fifth entry. Three of the five go, which brings the count back to gc_thresh2.
    t.create(11, false);
    EXPECT_EQ(t.stat(&neigh_statistics::forced_gc_runs), 1u);
    // Entries not updated for 5 s go whatever their state.
    EXPECT_EQ(t.tbl.gc_entries, 2);
}

u64 fake_ns;
u64 fake_clock()
{
    fake_ns += 1500000; // each reading is 1.5 ms later
    return fake_ns;
}

TEST(Neigh, ForcedCollectionStopsAfterOneMillisecond)
{
    Table t(0, 1000);
    for (u32 i = 0; i < 40; i++)
        t.create(i, false);
    // Installed just around the one call, so other tests keep the normal clock.
    neigh_clock_ns = fake_clock;
    int removed = neigh_forced_gc(&t.tbl);
    neigh_clock_ns = nullptr;
    // With gc_thresh2 at 0 all 40 could go, but the first check after 16 removals already sees 1.5
    // ms gone by, leaving 24.
    EXPECT_EQ(removed, 16) << "the clock is read every 16 entries";
    EXPECT_EQ(t.tbl.gc_entries, 24);
}

TEST(Neigh, ResolutionQueuesThenSendsAndFailsAfterTheProbes)
{
    Table t(100, 200);
    neighbour *n = t.create(7, true);
    ASSERT_FALSE(IS_ERR(n));
    EXPECT_EQ(n->nud_state, NUD_NONE);
    solicits = sent = 0;
    // Sending to an unresolved neighbour: incomplete, asked, the packet waits.
    for (int i = 0; i < 5; i++) {
        // The packet passes to neigh_resolve_output, which queues or drops it; the test must not
        // free it.
        sk_buff *skb = alloc_skb(ETH_FRAME_LEN, GFP_KERNEL);
        skb_put_zero(skb, 100);
        skb->dev = t.dev;
        EXPECT_EQ(neigh_resolve_output(n, skb), 0);
    }
    EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
    // Five packets but one question: the later ones find the entry already waiting for an answer.
    EXPECT_EQ(solicits, 1);
    // How many packets fit depends on their true size, so the test reads the number and derives
    // the discards from it instead of fixing either.
    unsigned int waiting = skb_queue_len(&n->arp_queue);
    EXPECT_GE(waiting, 1u);
    EXPECT_LE(n->arp_queue_len_bytes, (unsigned int)NEIGH_VAR(n->parms, QUEUE_LEN_BYTES)) << "unres_qlen_bytes";
    EXPECT_EQ(t.stat(&neigh_statistics::unres_discards), 5u - waiting) << "the oldest made room";
    // The answer: reachable, the waiting packets leave.
    u8 ll[6] = {0x02, 0, 0, 0, 0, 5};
    EXPECT_EQ(neigh_update(n, ll, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
    EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    EXPECT_EQ(sent, (int)waiting);
    EXPECT_EQ(skb_queue_len(&n->arp_queue), 0u);
    EXPECT_EQ(memcmp(n->ha, ll, 6), 0);
    // Unused beyond the reachable time: stale; a send then delays, and an
    // unanswered delay probes until the probes are spent: failed.
    del_timer(&n->timer);
    n->timer_pending = false;
    neigh_release(n); // the timer's reference
    // Must go past the reachable time, or the handler would find the entry still fresh.
    jiffies_64 = jiffies_64 + (u64)n->parms->reachable_time + 10 * HZ;
    // Gives the handler the reference and the pending flag it would find when a real timer fires.
    neigh_clone(n);
    n->timer_pending = true;
    neigh_timer_handler_for(n);
    EXPECT_EQ(n->nud_state, NUD_STALE);
    sk_buff *skb = alloc_skb(200, GFP_KERNEL);
    skb_put_zero(skb, 60);
    skb->dev = t.dev;
    // 0 means the packet may go out with the address already known. It was not queued, so the test
    // still owns it and frees it below.
    EXPECT_EQ(neigh_event_send(n, skb), 0);
    EXPECT_EQ(n->nud_state, NUD_DELAY);
    kfree_skb(skb);
    for (int round = 0; round < 10 && n->nud_state != NUD_FAILED; round++) {
        del_timer(&n->timer);
        // Six seconds exceed both the 5 s delay and the 1 s retransmit time, so the timer is due
        // in each round. The cap of ten rounds keeps a broken state machine from looping forever.
        jiffies_64 = jiffies_64 + 6 * HZ;
        neigh_timer_handler_for(n); // consumes the timer's reference
    }
    EXPECT_EQ(n->nud_state, NUD_FAILED);
    EXPECT_EQ(t.stat(&neigh_statistics::res_failed), 1u);
    neigh_release(n);
}

TEST(Neigh, HashGrowsAndLookupsFindEveryEntry)
{
    Table t(1000, 2000);
    for (u32 i = 0; i < 100; i++)
        t.create(i * 7919, false);
    EXPECT_GT(t.stat(&neigh_statistics::hash_grows), 0u);
    EXPECT_GE(1u << t.tbl.hash_shift, 64u);
    for (u32 i = 0; i < 100; i++) {
        u32 key = i * 7919;
        neighbour *n = neigh_lookup(&t.tbl, &key, t.dev);
        ASSERT_NE(n, nullptr) << i;
        neigh_release(n);
    }
    // Not a multiple of 7919, so it cannot match a stored key. It adds a lookup without a hit: 101
    // against 100.
    u32 missing = 5;
    EXPECT_EQ(neigh_lookup(&t.tbl, &missing, t.dev), nullptr);
    EXPECT_EQ(t.stat(&neigh_statistics::hits), 100u);
    EXPECT_EQ(t.stat(&neigh_statistics::lookups), 101u);
}

TEST(Neigh, StatisticsFormat)
{
    Table t;
    t.create(1, false);
    static char buf[4096];
    seq_file m = {};
    seq_init_buffer(&m, buf, sizeof buf);
    neigh_stat_seq_show(&m, &t.tbl);
    std::string s(buf, m.count);
    EXPECT_EQ(s.substr(0, s.find('\n') + 1),
              "entries  allocs   destroys hash_grows lookups  hits     res_failed rcv_probes_mcast rcv_probes_ucast "
              "periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n");
    // One creation gives one entry and one allocation; the other counters are still zero.
    EXPECT_NE(s.find("\n00000001 00000001 00000000 00000000   00000000 00000000 00000000   00000000         00000000"
                     "         00000000         00000000       00000000            00000000\n"),
              std::string::npos)
        << s;
}

TEST(Neigh, SettingsUnderNetProtoNeighDevice)
{
    Table t;
    ASSERT_EQ(neigh_sysctl_register(nullptr, &t.tbl.parms, "test"), 0);
    char buf[64];
    auto rd = [&](const char *path) {
        loff_t_k pos = 0;
        long n = sysctl_read(path, buf, sizeof buf, &pos);
        return n < 0 ? std::string("error") : std::string(buf, (size_t)n);
    };
    // retrans_time and retrans_time_ms are two views of one stored value, in seconds and in
    // milliseconds.
    EXPECT_EQ(rd("net/test/neigh/default/retrans_time"), "1\n");
    EXPECT_EQ(rd("net/test/neigh/default/retrans_time_ms"), "1000\n");
    EXPECT_EQ(rd("net/test/neigh/default/base_reachable_time"), "30\n");
    EXPECT_EQ(rd("net/test/neigh/default/gc_thresh3"), "6\n");
    EXPECT_EQ(rd("net/test/neigh/default/unres_qlen"), "3\n");
    loff_t_k pos = 0;
    EXPECT_EQ(sysctl_write("net/test/neigh/default/retrans_time_ms", "250", 3, &pos), 3);
    EXPECT_EQ(NEIGH_VAR(&t.tbl.parms, RETRANS_TIME), HZ / 4);
    // A device's own set has no table-wide entries.
    neigh_parms *p = neigh_parms_alloc(t.dev, &t.tbl);
    // The name becomes part of the settings path, so it must be set before the registration.
    strcpy(t.dev->name, "tn0");
    ASSERT_EQ(neigh_sysctl_register(t.dev, p, "test"), 0);
    EXPECT_EQ(rd("net/test/neigh/tn0/mcast_solicit"), "3\n");
    EXPECT_EQ(rd("net/test/neigh/tn0/gc_thresh1"), "error");
    neigh_parms_release(&t.tbl, p);
    // Releasing the parameters also removed their settings, so no path is left pointing at freed
    // memory.
    EXPECT_EQ(rd("net/test/neigh/tn0/mcast_solicit"), "error");
    neigh_sysctl_unregister(&t.tbl.parms);
}

} // namespace
