// Socket buffers: receive-buffer thresholds, true size, fast-clone pairs,
// sharing by clones, head expansion and queues.
#include <gtest/gtest.h>

#include <kavro/skbuff.h>
#include <kavro/slab.h>

namespace {

// These tests drive the buffer calls directly and compare the record's own fields and counters
// with worked-out values: allocate, change or share, check, free. What ties them together is
// skb_records_in_use(), a count that outlives a single test. A buffer left behind by a test that
// does not check the count therefore shows up as a failure in a later test that expects zero.
struct RxCase {
    unsigned int len;
    bool napi;
    bool frag;
};

TEST(Skb, ReceiveBuffersUsePageFragmentsBetween768And3840)
{
    // 66 bytes of headroom for NAPI, 64 for the device form.
    const RxCase cases[] = {
        {702, true, false},  {703, true, true},  {3774, true, true},  {3775, true, false},
        {704, false, false}, {705, false, true}, {3776, false, true}, {3777, false, false},
    };
    // Length plus headroom decides, and the rows sit on both edges. For NAPI 702 + 66 = 768 is
    // refused and 703 + 66 = 769 taken, while 3774 + 66 = 3840 is taken and 3775 + 66 = 3841
    // refused. The device rows give the same four sums with 64.
    for (const RxCase &c : cases) {
        unsigned int headroom = c.napi ? NET_SKB_PAD + NET_IP_ALIGN : NET_SKB_PAD;
        EXPECT_EQ(skb_rx_uses_page_frag(c.len, headroom, GFP_ATOMIC), c.frag) << c.len << (c.napi ? " napi" : "");
        sk_buff *skb = c.napi ? __napi_alloc_skb(nullptr, c.len, GFP_ATOMIC) : __netdev_alloc_skb(nullptr, c.len, GFP_ATOMIC);
        ASSERT_NE(skb, nullptr);
        // The predicate and the allocator must agree: head_frag records how the memory was really
        // obtained.
        EXPECT_EQ(skb->head_frag, c.frag ? 1 : 0) << c.len;
        EXPECT_EQ(skb_headroom(skb), headroom);
        EXPECT_GE(skb_tailroom(skb), (int)c.len);
        kfree_skb(skb);
    }
    // A request that may sleep never takes a fragment.
    EXPECT_FALSE(skb_rx_uses_page_frag(1000, 64, GFP_KERNEL));
    EXPECT_EQ(skb_records_in_use(), 0);
}

TEST(Skb, TrueSizeIsTheAllocationPlus192AndOffsetsStartUnset)
{
    sk_buff *skb = alloc_skb(100, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    // ksize gives what the allocator really handed out, which may exceed the 100 bytes asked for,
    // so the expected charge is built from it.
    unsigned int usable = (unsigned int)ksize(skb->head);
    EXPECT_EQ(skb->truesize, usable - (unsigned int)SKB_SHINFO_ROOM + SKB_RECORD_ROOM + SKB_SHINFO_ACCOUNT);
    // An unset offset needs its own mark, since zero is a valid offset from the head.
    EXPECT_EQ(skb->mac_header, SKB_OFFSET_UNSET);
    EXPECT_EQ(skb->transport_header, SKB_OFFSET_UNSET);
    EXPECT_EQ(skb->users, 1);
    EXPECT_EQ(skb_shinfo(skb)->dataref, 1);
    EXPECT_GE(skb_tailroom(skb), 100);
    EXPECT_EQ(skb_end_offset(skb) % SMP_CACHE_BYTES, 0u);
    kfree_skb(skb);
}

TEST(Skb, FastClonePairServesTheFirstCloneAndIsFreedOnce)
{
    sk_buff *a = alloc_skb_fclone(200, GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->fclone, SKB_FCLONE_ORIG);
    memcpy(skb_put(a, 5), "hello", 5);
    sk_buff *c1 = skb_clone(a, GFP_KERNEL);
    sk_buff *c2 = skb_clone(a, GFP_KERNEL);
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c1->fclone, SKB_FCLONE_CLONE);
    // The first clone takes no new allocation: it is the second record embedded in the pair. With
    // that one taken, c2 has to be a separate record.
    EXPECT_EQ((char *)c1, (char *)a + offsetof(sk_buff_fclones, skb2));
    EXPECT_EQ(c2->fclone, SKB_FCLONE_UNAVAILABLE);
    // Three records, a, c1 and c2, share one data area. Freeing the two clones below must bring
    // the count back to 1.
    EXPECT_EQ(skb_shinfo(a)->dataref, 3);
    EXPECT_TRUE(skb_cloned(a));
    EXPECT_EQ(c1->data, a->data);
    EXPECT_EQ(c1->truesize, a->truesize);
    EXPECT_EQ(skb_records_in_use(), 3);
    // Companion first, then the primary: the pair goes once (ASan checks).
    kfree_skb(c1);
    kfree_skb(c2);
    EXPECT_EQ(skb_shinfo(a)->dataref, 1);
    kfree_skb(a);
    EXPECT_EQ(skb_records_in_use(), 0);
}

TEST(Skb, SharedRecordsDropOneUserAtATime)
{
    sk_buff *a = alloc_skb(10, GFP_KERNEL);
    skb_get(a);
    // skb_get only raises the user count to 2, so the first kfree_skb leaves the record alive and
    // the second frees it.
    EXPECT_TRUE(skb_shared(a));
    kfree_skb(a);
    EXPECT_EQ(skb_records_in_use(), 1);
    kfree_skb(a);
    EXPECT_EQ(skb_records_in_use(), 0);
    // Freeing null must be harmless.
    kfree_skb(nullptr);
}

TEST(Skb, ExpandingTheHeadMovesDataAndOffsetsAndUnsharesClones)
{
    sk_buff *a = alloc_skb(64, GFP_KERNEL);
    skb_reserve(a, 16);
    memcpy(skb_put(a, 8), "payload!", 8);
    // Both offsets count from the head, not from data. Adding 128 bytes in front must therefore
    // turn 16 into 144 and 10 into 138.
    a->network_header = 16;
    a->mac_header = 10;
    sk_buff *c = skb_clone(a, GFP_KERNEL);
    unsigned int ts = a->truesize;
    unsigned int old_end = skb_end_offset(a);
    ASSERT_EQ(pskb_expand_head(a, 128, 0, GFP_KERNEL), 0);
    EXPECT_EQ(skb_headroom(a), 16u + 128u);
    EXPECT_EQ(memcmp(a->data, "payload!", 8), 0);
    EXPECT_EQ(a->network_header, 16 + 128);
    EXPECT_EQ(a->mac_header, 10 + 128);
    // The unset mark must not be shifted by 128, or it would pass for a real offset.
    EXPECT_EQ(a->transport_header, SKB_OFFSET_UNSET);
    // Expansion copied the data into a new buffer, so a no longer shares anything with c.
    EXPECT_EQ(a->cloned, 0);
    EXPECT_EQ(skb_shinfo(a)->dataref, 1);
    EXPECT_EQ(a->truesize, ts + (skb_end_offset(a) - old_end));
    // The clone keeps the old buffer, now its own.
    EXPECT_EQ(memcmp(c->data, "payload!", 8), 0);
    EXPECT_EQ(skb_shinfo(c)->dataref, 1);
    kfree_skb(c);
    kfree_skb(a);
    EXPECT_EQ(skb_records_in_use(), 0);
}

TEST(Skb, PagedDataIsCopiedAcrossFragments)
{
    sk_buff *a = alloc_skb(4, GFP_KERNEL);
    memcpy(skb_put(a, 4), "head", 4);
    skb_page *p = skb_page_alloc(GFP_KERNEL);
    memcpy(p->data + 100, "frag", 4);
    skb_fill_page_desc(a, 0, p, 100, 4);
    // Filling the descriptor leaves the totals alone, so they are raised by hand: len 8, of which
    // 4 are paged.
    a->len += 4;
    a->data_len += 4;
    char out[8];
    EXPECT_EQ(skb_copy_bits(a, 0, out, 8), 0);
    EXPECT_EQ(memcmp(out, "headfrag", 8), 0);
    // Offset 2 plus 7 bytes ends at 9, one past the 8 available.
    EXPECT_EQ(skb_copy_bits(a, 2, out, 7), -EFAULT);
    sk_buff *c = skb_copy(a, GFP_KERNEL);
    // The copy is linear: all 8 bytes are in its head and no fragment remains.
    EXPECT_EQ(skb_headlen(c), 8u);
    EXPECT_EQ(memcmp(c->data, "headfrag", 8), 0);
    kfree_skb(c);
    kfree_skb(a);
}

TEST(Skb, QueuesKeepOrderAndCount)
{
    sk_buff_head q;
    skb_queue_head_init(&q);
    sk_buff *a = alloc_skb(1, GFP_KERNEL), *b = alloc_skb(1, GFP_KERNEL), *c = alloc_skb(1, GFP_KERNEL);
    // The queue grows as b, then a b, then a b c, covering insertion at the tail, at the head and
    // after a given entry.
    skb_queue_tail(&q, b);
    skb_queue_head(&q, a);
    skb_append(b, c, &q);
    EXPECT_EQ(skb_queue_len(&q), 3u);
    EXPECT_EQ(skb_dequeue(&q), a);
    EXPECT_EQ(skb_dequeue_tail(&q), c);
    EXPECT_EQ(skb_peek(&q), b);
    kfree_skb(a);
    kfree_skb(c);
    // skb_peek left b on the queue, so the purge frees it. The final count of zero proves that.
    skb_queue_purge(&q);
    EXPECT_TRUE(skb_queue_empty(&q));
    EXPECT_EQ(skb_records_in_use(), 0);
}

} // namespace
