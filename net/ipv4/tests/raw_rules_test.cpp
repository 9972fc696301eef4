// Raw and ping sockets: the checks of a caller-built header (short data,
// header lengths under 5 or past the data), of a raw send's arguments in
// their order, and of a ping message.
#include <gtest/gtest.h>

#include <vector>

#include <kavro/errno.h>

#include "../raw_rules.h"

namespace {

// Calls the raw and ping socket checks directly, with no socket behind them, and compares their
// return codes. The header test feeds buffers whose claimed header length fits or overruns the
// data, the send test varies one argument at a time, and the ping test tries near misses of an
// echo request.
TEST(RawHdrincl, HeaderMustBeWholeAndSane)
{
    // The low four bits of vihl count 4-byte words: 0x4f means 60 bytes, which fits in 60 but not
    // in 59, and 0x46 needs 24, one more than the 23 given.
    struct Case {
        const char *what;
        unsigned int len;
        u8 vihl;
        int rc;
    } cases[] = {
        {"plain", 20, 0x45, 0},      {"with data", 100, 0x45, 0},  {"19 bytes", 19, 0x45, -EINVAL},
        {"1 byte", 1, 0x45, -EINVAL}, {"ihl 4", 40, 0x44, -EINVAL}, {"ihl 0", 40, 0x40, -EINVAL},
        {"ihl 15 fits", 60, 0x4f, 0}, {"ihl 15 past", 59, 0x4f, -EINVAL}, {"ihl 6 past", 23, 0x46, -EINVAL},
    };
    for (const Case &c : cases) {
        std::vector<u8> d(c.len, 0);
        if (c.len)
            d[0] = c.vihl;
        EXPECT_EQ(raw_hdrincl_check(d.data(), c.len), c.rc) << c.what;
    }
    EXPECT_EQ(raw_hdrincl_check(nullptr, 0), -EINVAL);
}

TEST(RawSend, ErrorsInOrder)
{
    // The row with both 65536 bytes and flag 1 fixes the order, as size wins over out-of-band. An
    // alen of -1 means no address.
    struct Case {
        const char *what;
        unsigned long len;
        unsigned int flags;
        int fam, alen;
        bool connected;
        int rc;
    } cases[] = {
        {"65535 to an address", 65535, 0, 2, 16, false, 0},
        {"65536", 65536, 0, 2, 16, false, -EMSGSIZE},
        {"65536 before oob", 65536, 1, 2, 16, false, -EMSGSIZE},
        {"oob", 10, 1, 2, 16, false, -EOPNOTSUPP},
        {"short address", 10, 0, 2, 15, false, -EINVAL},
        {"inet6 address", 10, 0, 10, 28, false, -EAFNOSUPPORT},
        {"no address, unconnected", 10, 0, 0, -1, false, -EDESTADDRREQ},
        {"no address, connected", 10, 0, 0, -1, true, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(raw_send_check(c.len, c.flags, c.fam, c.alen, c.connected), c.rc) << c.what;
}

TEST(Ping, EchoRequestsOnly)
{
    u8 echo[8] = {8, 0}, stamp[8] = {13, 0}, code1[8] = {8, 1};
    EXPECT_EQ(ping_msg_check(echo, 8), 0);
    EXPECT_EQ(ping_msg_check(echo, 7), -EINVAL);
    EXPECT_EQ(ping_msg_check(stamp, 8), -EINVAL);
    EXPECT_EQ(ping_msg_check(code1, 8), -EINVAL);
}

} // namespace
