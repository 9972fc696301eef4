// Local names: address checks, the abstract-name hash, autobind names,
// stream chunking and the /proc/net/unix line.
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/seq_file.h>

#include <set>
#include <string>

#include "../unix/af_unix.h"

namespace {

// These tests check the pure helpers behind local names, which need no socket: address validation,
// hashing, automatic names, the splitting of stream data and the text of a listing line. Expected
// values are worked out by hand from the byte layout, in which the family takes the first two
// bytes and the path follows.
struct AddrCase {
    const char *what;
    std::string bytes; // after the family
    int len;           // given length
    int want;          // length used, or error
};

TEST(UnixNames, AddressChecks)
{
    const AddrCase cases[] = {
        {"family only", "", 2, -EINVAL},
        {"too short", "", 1, -EINVAL},
        {"too long", std::string(108, 'a'), 111, -EINVAL},
        {"path with its zero", std::string("/tmp/x\0", 7), 9, 9},
        {"path with trailing bytes", std::string("/a\0zz", 5), 7, 5},
        {"path without zero", "/tmp/x", 8, 9},
        {"108 bytes without zero", std::string(108, 'a'), 110, -EINVAL},
        {"abstract keeps zeros", std::string("\0a\0c", 4), 6, 6},
    };
    for (const AddrCase &c : cases) {
        // Larger than the address and zeroed, so that 108 path bytes fit and bytes after a short
        // path are zero.
        char buf[128] = {};
        sockaddr_un *a = (sockaddr_un *)buf;
        a->sun_family = AF_UNIX;
        memcpy(a->sun_path, c.bytes.data(), c.bytes.size());
        // The result counts the family, the path and one zero: "/tmp/x" gives 2 + 6 + 1 = 9
        // whether or not the caller counted the zero. Bytes after the first zero are dropped, so
        // "/a" gives 5.
        EXPECT_EQ(unix_validate_addr(a, c.len), c.want) << c.what;
    }
    char buf[128] = {};
    sockaddr_un *a = (sockaddr_un *)buf;
    a->sun_family = 2;
    a->sun_path[0] = 'x';
    EXPECT_EQ(unix_validate_addr(a, 4), -EINVAL) << "wrong family";
}

TEST(UnixNames, AbstractHashMixesTheType)
{
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, "\0abc", 4);
    unsigned int s = unix_abstract_hash(&a, 6, SOCK_STREAM);
    unsigned int d = unix_abstract_hash(&a, 6, SOCK_DGRAM);
    EXPECT_LT(s, UNIX_HASH_SIZE);
    // The type is mixed in last by XOR, so the name's part cancels out.
    EXPECT_EQ(s ^ d, (unsigned)(SOCK_STREAM ^ SOCK_DGRAM));
    // The folded checksum of the bytes 01 00 00 61 62 63 (little-endian words).
    unsigned int sum = 0x0001 + 0x6100 + 0x6362;
    // The sum is 0xc463 and f is 0xc463c463. The low bytes 0x63 and 0xc4 then give 0xa7, before
    // the type is mixed in.
    unsigned int f = sum + ((sum >> 16) | (sum << 16));
    EXPECT_EQ(s, (((f >> 16) ^ (f >> 24)) & 0xff) ^ SOCK_STREAM);
}

TEST(UnixNames, AutobindNamesAreFiveHexDigits)
{
    sockaddr_un a = {};
    unix_autobind_name(&a, 0);
    EXPECT_EQ(a.sun_path[0], 0);
    EXPECT_EQ(std::string(a.sun_path + 1, 5), "00000");
    unix_autobind_name(&a, 0xabcde);
    EXPECT_EQ(std::string(a.sun_path + 1, 5), "abcde");
    // 0x100001 masked to 20 bits is 1.
    unix_autobind_name(&a, 0x100001);
    EXPECT_EQ(std::string(a.sun_path + 1, 5), "00001") << "the counter is 20 bits";
}

TEST(UnixNames, StreamChunksAndPagedParts)
{
    // 100000 bytes with a large send buffer: 36608, 36608, 26784.
    std::vector<unsigned int> sizes;
    for (unsigned int left = 100000; left;) {
        unsigned int n = unix_stream_chunk(left, 360448);
        sizes.push_back(n);
        left -= n;
    }
    EXPECT_EQ(sizes, (std::vector<unsigned int>{36608, 36608, 26784}));
    // A small send buffer sets the limit: half of 4480 less 64 is 2176, so two chunks fit.
    EXPECT_EQ(unix_stream_chunk(100000, 4480), 4480u / 2 - 64);
    // What exceeds 3840 bytes goes to pages, rounded up: 26784 - 3840 = 22944 needs six pages,
    // 24576 bytes.
    EXPECT_EQ(unix_paged_part(36608), 32768u);
    EXPECT_EQ(unix_paged_part(26784), 24576u);
    EXPECT_EQ(unix_paged_part(3840), 0u);
    EXPECT_EQ(unix_paged_part(3841), 3841u) << "a page rounded up, no more than the buffer";
    EXPECT_EQ(unix_paged_part(8000), 8000u);
    EXPECT_EQ(unix_paged_part(9000), 8192u);
}

// Drops what precedes the first colon, the printed pointer, so that tests compare just the stable
// columns.
std::string show(unsigned int flags, int state, const unix_address *addr)
{
    char buf[512];
    seq_file m = {};
    seq_init_buffer(&m, buf, sizeof buf);
    unix_show_line(&m, (void *)0x1234, 2, flags, SOCK_STREAM, state, 77, addr);
    std::string line(buf, m.count);
    return line.substr(line.find(':'));
}

// An abstract name is printed by its length with each zero as @, so the inner zero shows too. A
// path stops before its final zero, and without an address the line ends at the inode.
TEST(UnixNames, ProcLines)
{
    unix_address a = {};
    a.name.sun_family = AF_UNIX;
    memcpy(a.name.sun_path, "\0abc", 4);
    a.len = 6;
    EXPECT_EQ(show(0x10000, 1, &a), ": 00000002 00000000 00010000 0001 01    77 @abc\n");
    memcpy(a.name.sun_path, "\0a\0c", 4);
    EXPECT_EQ(show(0, 3, &a), ": 00000002 00000000 00000000 0001 03    77 @a@c\n");
    memcpy(a.name.sun_path, "/run/x\0", 7);
    a.len = 9;
    EXPECT_EQ(show(0, 3, &a), ": 00000002 00000000 00000000 0001 03    77 /run/x\n");
    EXPECT_EQ(show(0, 2, nullptr), ": 00000002 00000000 00000000 0001 02    77\n");
}

} // namespace
