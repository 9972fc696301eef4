// UDP: the automatic port search over a model of the port table (every
// port of a full range handed out once, then EADDRINUSE; reserved ports
// skipped; in-use ports of other slots seen), the table size and udp_mem,
// and the header length checks of UDP and UDP-Lite.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "../udp_portsel.h"

namespace {

// The port table: the ports in use, by slot.
struct Table {
    unsigned int log;
    u32 mix = 0;
    std::vector<std::vector<u16>> slots;
    std::set<u16> reserved;
    int locked = -1;
    int yields = 0;
    explicit Table(unsigned int l, u32 m = 0) : log(l), mix(m), slots(1u << l) {}
    void use(u16 p) { slots[udp_port_slot(p, mix, log)].push_back(p); }
    static void collect(void *c, unsigned int slot, unsigned long *map)
    {
        Table *t = (Table *)c;
        EXPECT_EQ(t->locked, -1);
        t->locked = (int)slot;
        const unsigned int w = 8 * sizeof(unsigned long);
        for (u16 p : t->slots[slot])
            map[(p >> t->log) / w] |= 1ul << ((p >> t->log) % w);
    }
    static int take(void *c, u16 port)
    {
        Table *t = (Table *)c;
        // The candidate belongs to the slot that is locked.
        EXPECT_EQ((int)udp_port_slot(port, t->mix, t->log), t->locked);
        t->use(port);
        return 0;
    }
    static void release(void *c, unsigned int slot)
    {
        Table *t = (Table *)c;
        EXPECT_EQ(t->locked, (int)slot);
        t->locked = -1;
    }
    static bool is_reserved(void *c, u16 port) { return ((Table *)c)->reserved.count(port); }
    static void yield(void *c) { ((Table *)c)->yields++; }
    udp_port_search_ops ops() { return {this, collect, take, release, is_reserved, yield}; }
};

u32 lcg(u32 &s) { return s = s * 1664525u + 1013904223u; }

TEST(UdpPortSearch, ThousandOfThousandThenEaddrinuse)
{
    for (unsigned int log : {8u, 10u, 16u}) {
        Table t(log, 17);
        udp_port_search_ops ops = t.ops();
        u32 seed = log;
        std::set<int> got;
        for (int i = 0; i < 1000; i++) {
            int p = udp_port_search(&ops, 20000, 20999, log, t.mix, lcg(seed));
            ASSERT_GE(p, 20000) << "log " << log << " bind " << i;
            ASSERT_LE(p, 20999);
            EXPECT_TRUE(got.insert(p).second);
        }
        EXPECT_EQ(udp_port_search(&ops, 20000, 20999, log, t.mix, lcg(seed)), -EADDRINUSE) << log;
        EXPECT_EQ(t.locked, -1);
    }
}

TEST(UdpPortSearch, SkipsReservedAndUsedPorts)
{
    for (u32 r : {0u, 0x12345678u, 0xffffffffu}) {
        Table t(8);
        for (int p = 40000; p < 40010; p++) {
            if (p == 40004)
                continue;
            if (p % 2)
                t.reserved.insert((u16)p);
            else
                t.use((u16)p);
        }
        udp_port_search_ops ops = t.ops();
        EXPECT_EQ(udp_port_search(&ops, 40000, 40009, 8, 0, r), 40004) << r;
        // 40004 is taken now, the others used or reserved: nothing left.
        EXPECT_EQ(udp_port_search(&ops, 40000, 40009, 8, 0, r), -EADDRINUSE) << r;
        EXPECT_GT(t.yields, 0);
    }
    // A single-port range.
    Table t(8);
    udp_port_search_ops ops = t.ops();
    EXPECT_EQ(udp_port_search(&ops, 50000, 50000, 8, 0, 99), 50000);
    EXPECT_EQ(udp_port_search(&ops, 50000, 50000, 8, 0, 99), -EADDRINUSE);
}

TEST(UdpPortSearch, FirstCandidateScalesTheRandomValueIntoTheRange)
{
    Table t(8);
    udp_port_search_ops ops = t.ops();
    // r = 2^31 picks the middle of the range first.
    EXPECT_EQ(udp_port_search(&ops, 32768, 60999, 8, 0, 0x80000000u), 32768 + (60999 - 32768 + 1) / 2);
    EXPECT_EQ(udp_port_search(&ops, 32768, 60999, 8, 0, 0), 32768);
    // Bad ranges find nothing rather than looping or reading past the map.
    EXPECT_EQ(udp_port_search(&ops, 2000, 1000, 8, 0, 0), -EADDRINUSE);
    EXPECT_EQ(udp_port_search(&ops, 0, 70000, 8, 0, 0), -EADDRINUSE);
}

TEST(UdpTable, SizeAndMemory)
{
    EXPECT_EQ(udp_table_log(64ull << 20, 0), 8u);   // 32 slots wanted: 256
    EXPECT_EQ(udp_table_log(1ull << 30, 0), 9u);    // 512
    EXPECT_EQ(udp_table_log(3ull << 30, 0), 11u);   // 1536 -> 2048
    EXPECT_EQ(udp_table_log(1ull << 40, 0), 16u);   // capped at 65536
    EXPECT_EQ(udp_table_log(64ull << 20, 4096), 12u);
    EXPECT_EQ(udp_table_log(64ull << 20, 1), 8u);
    EXPECT_EQ(udp_mem_base(0), 128u);
    EXPECT_EQ(udp_mem_base(1023), 128u);
    EXPECT_EQ(udp_mem_base(8000), 1000u);
}

TEST(UdpHeader, LengthsOfUdpAndUdpLite)
{
    auto hdr = [](u16 len_field, unsigned int total) {
        std::vector<u8> p(total, 0);
        if (total >= 6) {
            p[4] = (u8)(len_field >> 8);
            p[5] = (u8)len_field;
        }
        return p;
    };
    struct Case {
        const char *what;
        u16 field;
        unsigned int total;
        bool lite;
        int rc;
        unsigned int ulen, cov;
    } cases[] = {
        {"exact", 20, 20, false, 0, 20, 20},
        {"trailing bytes trimmed", 12, 20, false, 0, 12, 12},
        {"header only", 8, 8, false, 0, 8, 8},
        {"under 8", 7, 20, false, -EINVAL, 0, 0},
        {"zero", 0, 20, false, -EINVAL, 0, 0},
        {"past the packet", 21, 20, false, -EINVAL, 0, 0},
        {"runt", 8, 7, false, -EINVAL, 0, 0},
        {"lite full coverage", 0, 30, true, 0, 30, 30},
        {"lite header coverage", 8, 30, true, 0, 30, 8},
        {"lite coverage 7", 7, 30, true, -EINVAL, 0, 0},
        {"lite coverage past", 31, 30, true, -EINVAL, 0, 0},
    };
    for (const Case &c : cases) {
        std::vector<u8> p = hdr(c.field, c.total);
        unsigned int ulen = 0, cov = 0;
        EXPECT_EQ(udp_hdr_check(p.data(), c.total, c.lite, &ulen, &cov), c.rc) << c.what;
        if (!c.rc) {
            EXPECT_EQ(ulen, c.ulen) << c.what;
            EXPECT_EQ(cov, c.cov) << c.what;
        }
    }
}

} // namespace
