// The wire codec: status texts, header checks, sending and incremental
// receiving with descriptor passing.
#include <qobi/qobi_msg.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The table has the fixed texts for 0 to 13 and two numbers outside that range, 14 and -1, whose
// text must include the number itself. Code 9 shares the wording but has no number, so a lookup
// that fell through to the fallback would give "Unknown error: 9" and fail.
TEST(QobiMsg, StatusTexts)
{
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "Success"},
        {1, "Invalid command"},
        {2, "Invalid argument"},
        {3, "Method not found"},
        {4, "Not found"},
        {5, "No response"},
        {6, "Permission denied"},
        {7, "Request timed out"},
        {8, "Operation not supported"},
        {9, "Unknown error"},
        {10, "Connection failed"},
        {11, "Out of memory"},
        {12, "Parsing message data failed"},
        {13, "System error"},
        {14, "Unknown error: 14"},
        {-1, "Unknown error: -1"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(qobi_strerror(c.code), c.text) << c.code;
}

TEST(QobiMsg, TypeNames)
{
    // The position in this array is the message type number on the wire: "invoke" stands at index
    // 5, the same 5 that HeaderIsBigEndian finds in the second header byte. Reordering the names
    // would therefore test a different protocol.
    const char *names[] = {"hello", "status", "data", "ping", "lookup", "invoke", "add_object",
                           "remove_object", "subscribe", "unsubscribe", "notify", "monitor"};
    for (int i = 0; i < 12; i++)
        EXPECT_STREQ(qobi_msg_type_name(i), names[i]);
    EXPECT_EQ(qobi_msg_type_name(12), nullptr);
}

// A header followed by a blob header whose raw length is `raw`.
bool valid(uint8_t version, uint32_t raw)
{
    // The rest of the header is well formed, so the verdict depends on the version and the raw
    // length alone.
    qobi_msghdr h;
    qobi_hdr_set(&h, QOBI_MSG_PING, 1, 0);
    h.version = version;
    blob_attr b;
    blob_store_be32(&b.id_len, raw);
    return qobi_validate_hdr(&h, &b);
}

TEST(QobiMsg, HeaderLimits)
{
    // The raw length includes the four-byte blob header, so 4 is an empty blob and 3 could not
    // even hold its own header.
    EXPECT_TRUE(valid(0, 4));
    EXPECT_FALSE(valid(0, 3));
    EXPECT_FALSE(valid(1, 4));
    EXPECT_TRUE(valid(0, QOBI_MAX_MSGLEN));
    // Padding counts: a raw length just below the limit pads to it.
    EXPECT_TRUE(valid(0, QOBI_MAX_MSGLEN - 3));
    // Lengths round up to a multiple of four. With a limit of 1048576, a raw length of 1048573
    // pads to exactly the limit, while 1048577 pads to 1048580 and is refused.
    EXPECT_FALSE(valid(0, QOBI_MAX_MSGLEN + 1));
    EXPECT_FALSE(valid(0, QOBI_MAX_MSGLEN + 4));
}

TEST(QobiMsg, HeaderIsBigEndian)
{
    qobi_msghdr h;
    qobi_hdr_set(&h, QOBI_MSG_INVOKE, 0x1234, 0xdeadbeef);
    const uint8_t *p = (const uint8_t *)&h;
    // The order is version, type, two bytes of sequence number, four bytes of peer. Comparing raw
    // memory catches a swapped byte order that a round trip through the accessors would hide.
    const uint8_t want[8] = {0, 5, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(memcmp(p, want, 8), 0);
    EXPECT_EQ(qobi_hdr_seq(&h), 0x1234);
    EXPECT_EQ(qobi_hdr_peer(&h), 0xdeadbeefu);
}

// The tests write to fd[0], which blocks, and read from fd[1], which does not, so a receive with
// too little data returns QOBI_RX_AGAIN instead of hanging the test.
struct Pair {
    int fd[2];
    Pair()
    {
        // A constructor cannot use the ASSERT macros, because they return from the function on
        // failure.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        fcntl(fd[1], F_SETFL, O_NONBLOCK);
    }
    ~Pair()
    {
        close(fd[0]);
        close(fd[1]);
    }
};

TEST(QobiMsg, SendReceiveWithDescriptor)
{
    Pair p;
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blob_put_int32(&b, QOBI_ATTR_OBJID, 77);
    blob_put_string(&b, QOBI_ATTR_METHOD, "hello");
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    qobi_msghdr h;
    qobi_hdr_set(&h, QOBI_MSG_INVOKE, 9, 5);
    ASSERT_EQ(qobi_send_msg_fd(p.fd[0], &h, blob_buf_head(&b), pipefd[0]), 0);
    // The sender's copy is closed after sending.
    EXPECT_EQ(fcntl(pipefd[0], F_GETFD), -1);

    qobi_rx rx;
    ASSERT_EQ(qobi_rx_read(p.fd[1], &rx), QOBI_RX_MESSAGE);
    EXPECT_EQ(rx.hdr.type, QOBI_MSG_INVOKE);
    EXPECT_EQ(qobi_hdr_seq(&rx.hdr), 9);
    blob_attr *tb[QOBI_ATTR_MAX];
    qobi_parse_msg(tb, qobi_rx_blob(&rx));
    ASSERT_NE(tb[QOBI_ATTR_OBJID], nullptr);
    EXPECT_EQ(blob_get_u32(tb[QOBI_ATTR_OBJID]), 77u);
    EXPECT_STREQ(blob_get_string(tb[QOBI_ATTR_METHOD]), "hello");
    ASSERT_GE(rx.fd, 0);
    // The passed descriptor is the read end of the pipe.
    ASSERT_EQ(write(pipefd[1], "x", 1), 1);
    char c;
    EXPECT_EQ(read(rx.fd, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(rx.fd);
    close(pipefd[1]);
    // The test has closed this descriptor itself, so the field is cleared first; the number may
    // soon belong to another open file.
    rx.fd = -1;
    qobi_rx_reset(&rx);
    EXPECT_EQ(qobi_rx_read(p.fd[1], &rx), QOBI_RX_AGAIN);
    qobi_rx_free(&rx);
    blob_buf_free(&b);
}

TEST(QobiMsg, ByteByByteReceive)
{
    Pair p;
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blob_put_string(&b, QOBI_ATTR_OBJPATH, "a.b.c");
    qobi_msghdr h;
    qobi_hdr_set(&h, QOBI_MSG_LOOKUP, 3, 0);
    std::vector<uint8_t> wire((uint8_t *)&h, (uint8_t *)&h + 8);
    wire.insert(wire.end(), (uint8_t *)blob_buf_head(&b),
                (uint8_t *)blob_buf_head(&b) + blob_pad_len(blob_buf_head(&b)));
    qobi_rx rx;
    // Reading before each write means the receiver sees the stream cut at each possible place,
    // including before the first byte. The last byte is written but not yet read when the loop
    // ends, so the read after it completes the message.
    for (size_t i = 0; i < wire.size(); i++) {
        ASSERT_EQ(qobi_rx_read(p.fd[1], &rx), QOBI_RX_AGAIN) << i;
        ASSERT_EQ(write(p.fd[0], &wire[i], 1), 1);
    }
    ASSERT_EQ(qobi_rx_read(p.fd[1], &rx), QOBI_RX_MESSAGE);
    blob_attr *tb[QOBI_ATTR_MAX];
    qobi_parse_msg(tb, qobi_rx_blob(&rx));
    ASSERT_NE(tb[QOBI_ATTR_OBJPATH], nullptr);
    EXPECT_STREQ(blob_get_string(tb[QOBI_ATTR_OBJPATH]), "a.b.c");
    qobi_rx_free(&rx);
    blob_buf_free(&b);
}

TEST(QobiMsg, ReceiveRefusesBadHeadersAndSeesEof)
{
    const struct {
        uint8_t version;
        uint32_t raw;
        qobi_rx_result want;
    } cases[] = {
        {1, 4, QOBI_RX_PROTOCOL},
        {0, 2, QOBI_RX_PROTOCOL},
        {0, QOBI_MAX_MSGLEN + 4, QOBI_RX_PROTOCOL},
    };
    for (const auto &c : cases) {
        Pair p;
        // The first eight bytes are the message header with sequence 1 and peer 0; the blob header
        // is stored into the last four. No payload follows, so the refusal has to come from these
        // twelve bytes.
        uint8_t head[12] = {c.version, QOBI_MSG_PING, 0, 1, 0, 0, 0, 0};
        blob_store_be32(head + 8, c.raw);
        ASSERT_EQ(write(p.fd[0], head, sizeof head), 12);
        qobi_rx rx;
        EXPECT_EQ(qobi_rx_read(p.fd[1], &rx), c.want);
        qobi_rx_free(&rx);
    }
    Pair p;
    close(p.fd[0]);
    // The slot gets a fresh descriptor so that the destructor of Pair does not close the same
    // number twice.
    p.fd[0] = open("/dev/null", O_RDONLY);
    qobi_rx rx;
    EXPECT_EQ(qobi_rx_read(p.fd[1], &rx), QOBI_RX_EOF);
    qobi_rx_free(&rx);
}

TEST(QobiMsg, LargestMessageTravels)
{
    Pair p;
    // A blob of exactly 1 MiB padded; a child sends it while we drain.
    blob_buf b = {};
    blob_buf_init(&b, 0);
    // Two blob headers of four bytes are subtracted, one for the outer blob and one for the data
    // attribute: 1048576 - 8 = 1048568 bytes of payload.
    std::vector<uint8_t> big(QOBI_MAX_MSGLEN - 2 * sizeof(blob_attr), 0xab);
    blob_put(&b, QOBI_ATTR_DATA, big.data(), (unsigned)big.size());
    ASSERT_EQ(blob_pad_len(blob_buf_head(&b)), QOBI_MAX_MSGLEN);
    pid_t pid = fork();
    if (pid == 0) {
        qobi_msghdr h;
        qobi_hdr_set(&h, QOBI_MSG_DATA, 1, 0);
        // The child leaves through _exit so that it does not run the destructors and exit handlers
        // it inherited from the test process.
        _exit(qobi_send_msg_fd(p.fd[0], &h, blob_buf_head(&b), -1) == 0 ? 0 : 1);
    }
    qobi_rx rx;
    qobi_rx_result r;
    while ((r = qobi_rx_read(p.fd[1], &rx)) == QOBI_RX_AGAIN)
        usleep(1000);
    EXPECT_EQ(r, QOBI_RX_MESSAGE);
    EXPECT_EQ(blob_pad_len(qobi_rx_blob(&rx)), QOBI_MAX_MSGLEN);
    int st;
    waitpid(pid, &st, 0);
    // This is the raw wait status, so zero means both a normal exit and exit code 0; death by a
    // signal would also show up here.
    EXPECT_EQ(st, 0);
    qobi_rx_free(&rx);
    blob_buf_free(&b);
}

} // namespace
