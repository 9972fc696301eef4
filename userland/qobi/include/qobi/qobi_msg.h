// The bus wire format: an 8-byte header followed by exactly one blob
// attribute (id 0) whose members are the message attributes. Shared by the
// bus daemon and the client library.
#pragma once

#include <vadudevud/blob.h>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

#define QOBI_DEFAULT_SOCKET "/var/run/qobi/qobi.sock"
// The largest padded message blob.
#define QOBI_MAX_MSGLEN 1048576u

struct qobi_msghdr {
    uint8_t version;
    uint8_t type;
    uint16_t seq;  // big-endian on the wire
    uint32_t peer; // big-endian on the wire
} __attribute__((packed));

static_assert(sizeof(qobi_msghdr) == 8, "the wire header is 8 bytes");

enum qobi_msg_type {
    QOBI_MSG_HELLO,
    QOBI_MSG_STATUS,
    QOBI_MSG_DATA,
    QOBI_MSG_PING,
    QOBI_MSG_LOOKUP,
    QOBI_MSG_INVOKE,
    QOBI_MSG_ADD_OBJECT,
    QOBI_MSG_REMOVE_OBJECT,
    QOBI_MSG_SUBSCRIBE,
    QOBI_MSG_UNSUBSCRIBE,
    QOBI_MSG_NOTIFY,
    QOBI_MSG_MONITOR,
    __QOBI_MSG_LAST,
};

enum qobi_msg_attr {
    QOBI_ATTR_UNSPEC,
    QOBI_ATTR_STATUS,
    QOBI_ATTR_OBJPATH,
    QOBI_ATTR_OBJID,
    QOBI_ATTR_METHOD,
    QOBI_ATTR_OBJTYPE,
    QOBI_ATTR_SIGNATURE,
    QOBI_ATTR_DATA,
    QOBI_ATTR_TARGET,
    QOBI_ATTR_ACTIVE,
    QOBI_ATTR_NO_REPLY,
    QOBI_ATTR_SUBSCRIBERS,
    QOBI_ATTR_USER,
    QOBI_ATTR_GROUP,
    QOBI_ATTR_MAX,
};

// Attributes of a monitor copy.
enum qobi_monitor_attr {
    QOBI_MONITOR_CLIENT,
    QOBI_MONITOR_PEER,
    QOBI_MONITOR_SEND, // 1: the daemon sent the message to the client; 0: received
    QOBI_MONITOR_SEQ,
    QOBI_MONITOR_TYPE,
    QOBI_MONITOR_DATA, // the copied message blob
    QOBI_MONITOR_MAX,
};

enum qobi_msg_status {
    QOBI_STATUS_OK,
    QOBI_STATUS_INVALID_COMMAND,
    QOBI_STATUS_INVALID_ARGUMENT,
    QOBI_STATUS_METHOD_NOT_FOUND,
    QOBI_STATUS_NOT_FOUND,
    QOBI_STATUS_NO_DATA,
    QOBI_STATUS_PERMISSION_DENIED,
    QOBI_STATUS_TIMEOUT,
    QOBI_STATUS_NOT_SUPPORTED,
    QOBI_STATUS_UNKNOWN_ERROR,
    QOBI_STATUS_CONNECTION_FAILED,
    QOBI_STATUS_NO_MEMORY,
    QOBI_STATUS_PARSE_ERROR,
    QOBI_STATUS_SYSTEM_ERROR,
    __QOBI_STATUS_LAST,
};

// The daemon's own objects.
enum {
    QOBI_SYSTEM_OBJECT_EVENT = 1,
    QOBI_SYSTEM_OBJECT_ACL = 2,
    QOBI_SYSTEM_OBJECT_MONITOR = 3,
    QOBI_SYSTEM_OBJECT_MAX = 1024,
};

// The text of a status code; "Unknown error: %d" for other values.
const char *qobi_strerror(int status);
// The monitor's name of a message type ("hello", "status", ...), or null.
const char *qobi_msg_type_name(int type);

// Per-attribute checks for blob_parse of a message blob.
extern const blob_attr_info qobi_msg_policy[QOBI_ATTR_MAX];

// Parses the members of a message blob into tb[QOBI_ATTR_MAX].
void qobi_parse_msg(blob_attr **tb, blob_attr *msg);

// Checks a received header and the blob header that follows it: version 0,
// raw length at least 4, padded length at most 1 MiB.
bool qobi_validate_hdr(const qobi_msghdr *hdr, const blob_attr *blob);

static inline uint16_t qobi_hdr_seq(const qobi_msghdr *h) { return blob_load_be16(&h->seq); }
static inline uint32_t qobi_hdr_peer(const qobi_msghdr *h) { return blob_load_be32(&h->peer); }
static inline void qobi_hdr_set(qobi_msghdr *h, int type, uint16_t seq, uint32_t peer)
{
    h->version = 0;
    h->type = (uint8_t)type;
    blob_store_be16(&h->seq, seq);
    blob_store_be32(&h->peer, peer);
}

// One sendmsg of `iov` (MSG_NOSIGNAL added to `flags`), `fd` (when >= 0)
// riding along as SCM_RIGHTS ancillary data. Returns what sendmsg returns;
// the descriptor stays the caller's.
ssize_t qobi_sendmsg(int sock, const iovec *iov, int iovcnt, int fd, int flags);

// Sends one message on a blocking or non-blocking stream socket: header and
// blob in one sendmsg, `fd` (when >= 0) riding on the first part and closed
// after sending. Partial sends go on with the rest, EINTR is retried and
// EAGAIN waits for writability. Returns 0, or -1 with errno set.
int qobi_send_msg_fd(int sock, const qobi_msghdr *hdr, const blob_attr *msg, int fd);

// Receiving state for one stream: header, blob header, then the body.
struct qobi_rx {
    qobi_msghdr hdr;
    uint8_t head[sizeof(qobi_msghdr) + sizeof(blob_attr)]; // as read
    uint8_t *buf = nullptr; // the blob: header and body
    size_t buf_size = 0;
    size_t have = 0;        // bytes of header + blob read so far
    int fd = -1;            // descriptor that came with the message
};

enum qobi_rx_result {
    QOBI_RX_MESSAGE,  // a whole message is in rx (caller takes rx.fd)
    QOBI_RX_AGAIN,    // nothing more to read now
    QOBI_RX_EOF,      // the peer closed the stream
    QOBI_RX_ERROR,    // a read error
    QOBI_RX_PROTOCOL, // the message is malformed: drop the connection
};

// Reads from a non-blocking socket until one message is complete or the
// socket has nothing more.
qobi_rx_result qobi_rx_read(int sock, qobi_rx *rx);
// Forgets the completed message (keeps the buffer).
void qobi_rx_reset(qobi_rx *rx);
void qobi_rx_free(qobi_rx *rx);
static inline blob_attr *qobi_rx_blob(qobi_rx *rx) { return (blob_attr *)rx->buf; }
