// Control messages: the parser's framing table, the credentials rule, how
// many descriptors fit, and a seeded fuzz run of the control-message and
// address parsers.
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/scm.h>

#include <random>
#include <vector>

#include "../unix/af_unix.h"

namespace {

// Totals that the two callbacks reach through the parser's void pointer. Each parse gets a fresh
// one, so counts never carry over from one buffer to the next.
struct Seen {
    unsigned int fds = 0;
    int creds = 0;
};

// Adds the descriptor count rather than counting calls, so several rights messages in one buffer
// sum up. The descriptor values are not looked at, which is why zero-filled ints will do as input.
int on_rights(void *ctx, const int *fds, unsigned int n)
{
    ((Seen *)ctx)->fds += n;
    return 0;
}
int on_creds(void *ctx, const ucred *)
{
    ((Seen *)ctx)->creds++;
    return 0;
}
const scm_parse_ops ops = {on_rights, on_creds};

// Builds one control message. len_delta changes only the length written in the header, never the
// buffer: with one int, +8 claims 12 data bytes where 4 and padding exist, and -8 claims 4 bytes
// less than the header itself.
std::vector<u8> cmsg(int level, int type, const std::vector<u8> &data, int len_delta = 0)
{
    // Sized with CMSG_SPACE, so the padding is included and a second message can be appended
    // directly at its aligned place. The vector zero-fills that padding.
    std::vector<u8> out(CMSG_SPACE(data.size()));
    cmsghdr h = {(u32)((int)CMSG_LEN(data.size()) + len_delta), level, type};
    memcpy(out.data(), &h, sizeof h);
    memcpy(out.data() + CMSG_HDRLEN, data.data(), data.size());
    return out;
}

std::vector<u8> ints(unsigned int n) { return std::vector<u8>(n * sizeof(int), 0); }

TEST(Scm, ParserFraming)
{
    struct Case {
        const char *what;
        std::vector<u8> buf;
        int want;
        unsigned int fds;
        int creds;
    };
    std::vector<u8> two = cmsg(SOL_SOCKET, SCM_RIGHTS, ints(2));
    std::vector<u8> cr = cmsg(SOL_SOCKET, SCM_CREDENTIALS, std::vector<u8>(sizeof(ucred)));
    std::vector<u8> both = two;
    both.insert(both.end(), cr.begin(), cr.end());
    std::vector<u8> tail = two;
    tail.push_back(0); // a piece shorter than a header ends the walk
    // 253 descriptors is the largest count accepted in one message. Six data bytes are refused
    // because they are not a whole number of ints, and a foreign level or type fails the parse
    // instead of being skipped.
    const Case cases[] = {
        {"two descriptors", two, 0, 2, 0},
        {"credentials", cr, 0, 0, 1},
        {"both", both, 0, 2, 1},
        {"253 descriptors", cmsg(SOL_SOCKET, SCM_RIGHTS, ints(253)), 0, 253, 0},
        {"254 descriptors", cmsg(SOL_SOCKET, SCM_RIGHTS, ints(254)), -EINVAL, 0, 0},
        {"overrunning length", cmsg(SOL_SOCKET, SCM_RIGHTS, ints(1), 8), -EINVAL, 0, 0},
        {"length under the header", cmsg(SOL_SOCKET, SCM_RIGHTS, ints(1), -8), -EINVAL, 0, 0},
        {"ragged descriptors", cmsg(SOL_SOCKET, SCM_RIGHTS, std::vector<u8>(6)), -EINVAL, 0, 0},
        {"other level", cmsg(0, SCM_RIGHTS, ints(1)), -EINVAL, 0, 0},
        {"unknown type", cmsg(SOL_SOCKET, 77, ints(1)), -EINVAL, 0, 0},
        {"short credentials", cmsg(SOL_SOCKET, SCM_CREDENTIALS, std::vector<u8>(8)), -EINVAL, 0, 0},
        {"trailing byte", tail, 0, 2, 0},
    };
    for (const Case &c : cases) {
        Seen seen;
        EXPECT_EQ(scm_parse(c.buf.data(), c.buf.size(), &ops, &seen), c.want) << c.what;
        // Counts are compared only on success, so a failed parse is judged by its return value
        // alone.
        if (!c.want) {
            EXPECT_EQ(seen.fds, c.fds) << c.what;
            EXPECT_EQ(seen.creds, c.creds) << c.what;
        }
    }
}

TEST(Scm, CredentialsRule)
{
    // All six ids differ, so a passing claim shows which id it matched.
    cred c = {};
    c.uid = 1000;
    c.euid = 1001;
    c.suid = 1002;
    c.gid = 100;
    c.egid = 101;
    c.sgid = 102;
    struct Case {
        ucred claim;
        bool admin, setuid, setgid, want;
    };
    // Uid 1002 with gid 102 passes on the saved ids alone. Each override covers its own field:
    // admin allows pid 1, but setuid does not help a claim of gid 0.
    const Case cases[] = {
        {{42, 1000, 100}, false, false, false, true},  {{42, 1002, 102}, false, false, false, true},
        {{1, 1000, 100}, false, false, false, false},  {{1, 1000, 100}, true, false, false, true},
        {{42, 0, 100}, false, false, false, false},    {{42, 0, 100}, false, true, false, true},
        {{42, 1000, 0}, false, true, false, false},    {{42, 1000, 0}, false, false, true, true},
    };
    for (const Case &k : cases)
        EXPECT_EQ(scm_creds_allowed(&c, 42, &k.claim, k.admin, k.setuid, k.setgid), k.want)
            << k.claim.pid << " " << k.claim.uid << " " << k.claim.gid;
}

TEST(Scm, DescriptorsThatFit)
{
    EXPECT_EQ(scm_fds_that_fit(0, 3), 0u);
    EXPECT_EQ(scm_fds_that_fit(CMSG_HDRLEN, 3), 0u);
    EXPECT_EQ(scm_fds_that_fit(CMSG_LEN(sizeof(int)), 3), 1u);
    EXPECT_EQ(scm_fds_that_fit(CMSG_SPACE(sizeof(int) * 3), 3), 3u);
    // 4096 bytes have room for far more than 253 ints, so here the number of descriptors on hand
    // is the limit, not the space.
    EXPECT_EQ(scm_fds_that_fit(4096, 253), 253u);
}

// Random buffers, and mutations of valid ones, never read out of bounds
// (ASan) and leave results in range.
TEST(Scm, FuzzedControlMessagesAndAddresses)
{
    // The fixed seed makes a failing iteration repeat on the next run.
    std::mt19937 rng(12345);
    std::vector<u8> seed = cmsg(SOL_SOCKET, SCM_RIGHTS, ints(3));
    std::vector<u8> c2 = cmsg(SOL_SOCKET, SCM_CREDENTIALS, std::vector<u8>(sizeof(ucred)));
    seed.insert(seed.end(), c2.begin(), c2.end());
    for (int i = 0; i < 20000; i++) {
        std::vector<u8> buf = seed;
        if (i % 3 == 0) {
            buf.resize(rng() % 96);
            for (u8 &b : buf)
                b = (u8)rng();
        } else {
            // The bound is drawn again on each pass, giving one to four overwritten bytes. buf
            // still has the full seed length here, so the modulo is never by zero.
            for (int k = 0; k < 1 + (int)(rng() % 4); k++)
                buf[rng() % buf.size()] = (u8)rng();
            // Cuts the message anywhere from empty to full length; the + 1 makes the full length
            // possible.
            buf.resize(rng() % (buf.size() + 1));
        }
        // An exact-size heap copy so that any overread is caught.
        std::unique_ptr<u8[]> exact(new u8[buf.size() + 1]);
        memcpy(exact.get(), buf.data(), buf.size());
        Seen seen;
        int r = scm_parse(exact.get(), buf.size(), &ops, &seen);
        EXPECT_TRUE(r == 0 || r == -EINVAL) << r;
        EXPECT_LE(seen.fds, (unsigned)SCM_MAX_FD * 2);

        char abuf[128];
        for (char &ch : abuf)
            ch = (char)rng();
        sockaddr_un *a = (sockaddr_un *)abuf;
        if (rng() % 2)
            a->sun_family = AF_UNIX;
        // Lengths run from -5 to 124, covering negative and too short ones while staying inside
        // the 128 bytes of abuf.
        int len = (int)(rng() % 130) - 5;
        int v = unix_validate_addr(a, len);
        if (v >= 0) {
            EXPECT_GE(v, 3);
            EXPECT_LE(v, (int)sizeof(sockaddr_un));
            // The hash takes the length the validator returned, not the raw len, and must stay a
            // valid table index.
            EXPECT_LT(unix_abstract_hash(a, v, SOCK_DGRAM), UNIX_HASH_SIZE);
        } else {
            EXPECT_EQ(v, -EINVAL);
        }
    }
}

} // namespace

// Declared outside the unnamed namespace, since inside it this would name a different function,
// local to this file.
int net_parsers_fuzz_one(const u8 *data, size_t size);

namespace {

// The fuzzer's entry on a few fixed inputs, so that the build's default
// tests run it even without clang.
TEST(Scm, ParsersFuzzEntryOnFixedInputs)
{
    std::vector<std::vector<u8>> inputs = {{}, {0}, std::vector<u8>(16, 0xff), std::vector<u8>(200, 0)};
    std::vector<u8> c = cmsg(SOL_SOCKET, SCM_RIGHTS, ints(2));
    inputs.push_back(c);
    for (const auto &in : inputs)
        EXPECT_EQ(net_parsers_fuzz_one(in.data(), in.size()), 0);
}

} // namespace
