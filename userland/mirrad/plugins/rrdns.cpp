// mirrad plug-in: the bus object "network.rrdns", reverse name lookups for
// the web interface.
//
// `lookup` {addrs: [IPv4/IPv6 addresses], timeout (ms, default 1500, at
// most 30000), limit (addresses asked for, default 1000)} sends one PTR query
// per address (in-addr.arpa / ip6.arpa) to each name server of
// /etc/resolv.conf (127.0.0.1 when it names none) and answers, once every
// address is answered or the time is up, {address: name} for the names
// found. Only answers from those servers, with a query's id and question, are
// taken. The daemon goes on serving while a lookup waits.
#include <mirrad/plugin.h>
#include <qobi/libqobi.h>
#include <vadudevud/blobmsg.h>
#include <vadudevud/uloop.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Resolves addresses to names over UDP without blocking the daemon's event loop. rrdns_lookup
// builds a heap-allocated lookup with its queries, defers the bus request, sends the packets and
// returns. The event loop then calls on_read when datagrams arrive or on_timeout when time is up;
// both lead to finish, which replies and deletes the lookup. The sockets belong to one lookup,
// with at most one per address family. g_lookups lists the waiting lookups so that rrdns_done can
// drop them.
constexpr int DEFAULT_TIMEOUT_MS = 1500;
constexpr int MAX_TIMEOUT_MS = 30000;
constexpr int DEFAULT_LIMIT = 1000;
constexpr size_t MAX_SERVERS = 3;
constexpr uint16_t DNS_PORT = 53;
constexpr uint16_t TYPE_PTR = 12, CLASS_IN = 1;

std::string g_root;
qobi_context *g_ctx;
struct lookup;
std::vector<lookup *> g_lookups; // waiting for answers

// `done` with an empty `name` means that the question is settled without a name; such an address
// is left out of the reply.
struct query {
    std::string addr;  // as the caller wrote it
    std::string qname; // the reverse name asked for
    uint16_t id = 0;
    std::string name;  // the answer; empty while none
    size_t failures = 0; // servers that failed to answer
    bool done = false;
};

// The event loop holds the addresses of fd4, fd6 and timer, and the callbacks compute the lookup
// from them. It must therefore not be moved, copied or freed while one of them is registered.
struct lookup {
    qobi_request_data req{};
    std::vector<sockaddr_storage> servers;
    std::vector<query> queries;
    // A descriptor of -1 means closed. The braces give 0, so rrdns_lookup sets both to -1 before
    // anything can close them.
    uloop_fd fd4{}, fd6{};
    uloop_timeout timer{};
    // Queries not yet done; on_read finishes the lookup when this reaches 0.
    size_t pending = 0;
};

// The reverse name of a textual address, or false when it is none.
bool reverse_name(const char *text, std::string *out)
{
    unsigned char a[16];
    // The longest IPv4 result, 255.255.255.255.in-addr.arpa, takes 28 characters and the
    // terminator.
    char buf[80];
    if (inet_pton(AF_INET, text, a) == 1) {
        snprintf(buf, sizeof buf, "%u.%u.%u.%u.in-addr.arpa", a[3], a[2], a[1], a[0]);
        *out = buf;
        return true;
    }
    if (inet_pton(AF_INET6, text, a) == 1) {
        static const char hex[] = "0123456789abcdef";
        out->clear();
        // Last byte first and within a byte the low half first, so a final byte of 0x01 starts the
        // name with "1.0.". The 16 bytes give 32 digits, each followed by a dot.
        for (int i = 15; i >= 0; i--) {
            *out += hex[a[i] & 15];
            *out += '.';
            *out += hex[a[i] >> 4];
            *out += '.';
        }
        *out += "ip6.arpa";
        return true;
    }
    return false;
}

// The name servers of resolv.conf below the root, at most three.
std::vector<sockaddr_storage> name_servers()
{
    std::vector<sockaddr_storage> out;
    std::string path = g_root + "/etc/resolv.conf";
    FILE *f = fopen(path.c_str(), "re");
    char line[512];
    // A file that cannot be opened skips the loop and ends in the loopback default below.
    while (f && out.size() < MAX_SERVERS && fgets(line, sizeof line, f)) {
        char word[16], addr[64];
        // The widths 15 and 63 leave room for the terminators. Comments and other keywords fail
        // the comparison and are skipped without counting towards the limit.
        if (sscanf(line, "%15s %63s", word, addr) != 2 || strcmp(word, "nameserver"))
            continue;
        sockaddr_storage ss{};
        auto *s4 = (sockaddr_in *)&ss;
        auto *s6 = (sockaddr_in6 *)&ss;
        if (inet_pton(AF_INET, addr, &s4->sin_addr) == 1) {
            s4->sin_family = AF_INET;
            s4->sin_port = htons(DNS_PORT);
        } else if (inet_pton(AF_INET6, addr, &s6->sin6_addr) == 1) {
            s6->sin6_family = AF_INET6;
            s6->sin6_port = htons(DNS_PORT);
        } else {
            continue;
        }
        out.push_back(ss);
    }
    if (f)
        fclose(f);
    // Also reached when the file exists but holds no usable nameserver line.
    if (out.empty()) {
        sockaddr_storage ss{};
        auto *s4 = (sockaddr_in *)&ss;
        s4->sin_family = AF_INET;
        s4->sin_port = htons(DNS_PORT);
        s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        out.push_back(ss);
    }
    return out;
}

// A DNS name in wire form; false for a label over 63 bytes.
bool put_name(std::string &pkt, const std::string &name)
{
    // Each label is written as a length byte and its text, with a zero byte at the end:
    // "in-addr.arpa" becomes 7 "in-addr" 4 "arpa" 0. An empty label is refused, but a single dot
    // at the end of the name passes because the loop stops there.
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        size_t len = dot - start;
        if (len == 0 || len > 63)
            return false;
        pkt += (char)len;
        pkt.append(name, start, len);
        start = dot + 1;
    }
    pkt += '\0';
    return true;
}

// High byte first, as DNS requires: 0x0100 is sent as 01 00.
void put16(std::string &pkt, uint16_t v)
{
    pkt += (char)(v >> 8);
    pkt += (char)(v & 0xff);
}

std::string make_query(const query &q)
{
    // The header is 12 bytes: id, flags and four counts, of which only the question count is not
    // zero.
    std::string pkt;
    put16(pkt, q.id);
    put16(pkt, 0x0100); // recursion desired
    put16(pkt, 1);      // one question
    put16(pkt, 0);
    put16(pkt, 0);
    put16(pkt, 0);
    // The result needs no check: the names come from reverse_name, whose longest label is
    // "in-addr" with 7 bytes.
    put_name(pkt, q.qname);
    put16(pkt, TYPE_PTR);
    put16(pkt, CLASS_IN);
    return pkt;
}

// The caller makes sure that two bytes can be read at `p`.
uint16_t get16(const unsigned char *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Reads the (possibly compressed) name at `*off` of the message; moves
// `*off` past it. False for a malformed name: a jump out of the message, a
// loop, a name over 255 bytes or one holding a NUL byte.
bool read_name(const unsigned char *msg, size_t len, size_t *off, std::string *out)
{
    // `pos` follows the compression pointers while `*off` is set just once, at the first pointer
    // or at the end of an uncompressed name. With a pointer c0 0c at offset 40, reading goes on at
    // 12 and `*off` becomes 42, where the caller's record continues.
    size_t pos = *off;
    bool jumped = false;
    int jumps = 0;
    out->clear();
    for (;;) {
        if (pos >= len)
            return false;
        unsigned c = msg[pos];
        if ((c & 0xc0) == 0xc0) {
            // Counting the jumps is what ends a chain of pointers that leads back to itself.
            if (pos + 1 >= len || ++jumps > 32)
                return false;
            if (!jumped)
                *off = pos + 2;
            jumped = true;
            // The low six bits of the first byte and the whole second byte form a 14-bit offset
            // from the start of the message.
            pos = (c & 0x3f) << 8 | msg[pos + 1];
            continue;
        }
        // A length byte with just one of the two top bits set is neither a label nor a pointer.
        if (c & 0xc0)
            return false;
        if (c == 0) {
            if (!jumped)
                *off = pos + 1;
            return true;
        }
        // The first test keeps the label inside the message, the second counts the label and a dot
        // against the 255 limit.
        if (pos + 1 + c > len || out->size() + c + 1 > 255)
            return false;
        if (!out->empty())
            *out += '.';
        for (unsigned i = 0; i < c; i++) {
            char ch = (char)msg[pos + 1 + i];
            // The name is later passed on as a C string, which a NUL byte would cut short.
            if (ch == '\0')
                return false;
            *out += ch;
        }
        pos += 1 + c;
    }
}

bool same_name(const std::string &a, const std::string &b)
{
    // DNS names compare without regard to case, so a server may answer in different letter case
    // than it was asked.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// on_read settles a query at once on FOUND or NO_NAME; FAILED settles it only after as many
// failures as there are servers.
enum verdict {
    NOT_OURS, // not an answer to this query: ignored
    FOUND,    // the name
    NO_NAME,  // the name does not exist, or has no PTR record: final
    FAILED,   // the server failed: another may still answer
};

// What a response says about query `q`.
verdict parse_answer(const unsigned char *msg, size_t len, const query &q, std::string *name)
{
    // 12 bytes is the fixed header, and the top bit of the third byte marks a response as opposed
    // to a query.
    if (len < 12 || get16(msg) != q.id || !(msg[2] & 0x80))
        return NOT_OURS;
    unsigned qd = get16(msg + 4), an = get16(msg + 6), rcode = msg[3] & 0x0f;
    if (qd != 1)
        return NOT_OURS;
    size_t off = 12;
    std::string qn;
    // The question has to repeat the name and type that were asked. The four bytes checked after
    // the name are its type and class.
    if (!read_name(msg, len, &off, &qn) || off + 4 > len || !same_name(qn, q.qname) ||
        get16(msg + off) != TYPE_PTR)
        return NOT_OURS;
    off += 4;
    // Code 3 says that the name does not exist. With flag bytes 81 83 the response bit is set and
    // the low four bits give 3.
    if (rcode == 3)
        return NO_NAME;
    if (rcode != 0)
        return FAILED;
    for (unsigned i = 0; i < an; i++) {
        std::string owner;
        // After the owner name come ten fixed bytes: type, class, a four-byte TTL and the data
        // length at offset 8.
        if (!read_name(msg, len, &off, &owner) || off + 10 > len)
            return FAILED;
        uint16_t type = get16(msg + off), cls = get16(msg + off + 2), rdlen = get16(msg + off + 8);
        off += 10;
        if (off + rdlen > len)
            return FAILED;
        if (type == TYPE_PTR && cls == CLASS_IN && same_name(owner, q.qname)) {
            // The name is read through a copy of the offset, so that `off` stays at the start of
            // the data and the step by `rdlen` below reaches the next record. The whole message is
            // passed because the name may point back into it.
            size_t roff = off;
            if (read_name(msg, len, &roff, name) && !name->empty())
                return FOUND;
        }
        off += rdlen;
    }
    return NO_NAME;
}

bool from_server(const lookup *l, const sockaddr_storage &from)
{
    // The sockets are not connected, so datagrams from other senders arrive too; address and port
    // must both match a server that was asked.
    for (const sockaddr_storage &s : l->servers) {
        if (s.ss_family != from.ss_family)
            continue;
        if (s.ss_family == AF_INET) {
            auto *a = (const sockaddr_in *)&s, *b = (const sockaddr_in *)&from;
            if (a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr)
                return true;
        } else {
            auto *a = (const sockaddr_in6 *)&s, *b = (const sockaddr_in6 *)&from;
            if (a->sin6_port == b->sin6_port && !memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr))
                return true;
        }
    }
    return false;
}

void close_fd(uloop_fd *fd)
{
    // May be called again for a closed descriptor, or for one that was not opened. The event loop
    // lets go of the descriptor before it is closed, because its number can be reused afterwards.
    if (fd->fd < 0)
        return;
    uloop_fd_delete(fd);
    close(fd->fd);
    fd->fd = -1;
}

void release(lookup *l)
{
    // Undoes the registrations but leaves the memory to the caller. A lookup not yet in g_lookups
    // is fine: finish is also called for one without queries.
    uloop_timeout_cancel(&l->timer);
    close_fd(&l->fd4);
    close_fd(&l->fd6);
    for (size_t i = 0; i < g_lookups.size(); i++)
        if (g_lookups[i] == l)
            g_lookups.erase(g_lookups.begin() + (long)i);
}

// Answers the call with the names found and frees the lookup.
void finish(lookup *l)
{
    // Releasing first makes sure that no callback can still fire for the lookup. The caller must
    // not touch it afterwards, since it is deleted at the end.
    release(l);
    blob_buf b = {};
    blob_buf_init(&b, 0);
    for (const query &q : l->queries)
        if (!q.name.empty())
            blobmsg_add_string(&b, q.addr.c_str(), q.name.c_str());
    qobi_send_reply(g_ctx, &l->req, b.head);
    qobi_complete_deferred_request(g_ctx, &l->req, QOBI_STATUS_OK);
    blob_buf_free(&b);
    delete l;
}

void on_read4(uloop_fd *fd, unsigned int events);
void on_read6(uloop_fd *fd, unsigned int events);

void on_read(lookup *l, uloop_fd *fd)
{
    unsigned char msg[1500];
    // Reads until the non-blocking socket has nothing left, so one wake-up handles all waiting
    // datagrams.
    for (;;) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd->fd, msg, sizeof msg, 0, (sockaddr *)&from, &fl);
        if (n < 0)
            break;
        // A datagram shorter than two bytes has no id to look at.
        if (!from_server(l, from) || n < 2)
            continue;
        uint16_t id = get16(msg);
        for (query &q : l->queries) {
            if (q.done || q.id != id)
                continue;
            std::string name;
            verdict v = parse_answer(msg, (size_t)n, q, &name);
            if (v == FOUND)
                q.name = name;
            // With two servers the first failure brings the count to 1 and the query goes on
            // waiting; the second brings it to 2 and settles it. The count goes up only for FAILED
            // because && stops earlier otherwise.
            if (v == FOUND || v == NO_NAME || (v == FAILED && ++q.failures >= l->servers.size())) {
                q.done = true;
                l->pending--;
            }
            // Ids are unique within the lookup, so no other query can match.
            break;
        }
    }
    // Has to be the last step, since finish deletes the lookup together with `fd`.
    if (l->pending == 0)
        finish(l);
}

void on_read4(uloop_fd *fd, unsigned int)
{
    // The callback gets only the member's address; taking off its offset gives the enclosing
    // lookup.
    on_read((lookup *)((char *)fd - offsetof(lookup, fd4)), fd);
}

void on_read6(uloop_fd *fd, unsigned int)
{
    on_read((lookup *)((char *)fd - offsetof(lookup, fd6)), fd);
}

void on_timeout(uloop_timeout *t)
{
    // Replies with the names found so far; queries still open are left out.
    finish((lookup *)((char *)t - offsetof(lookup, timer)));
}

bool open_socket(uloop_fd *fd, int family, uloop_fd_handler cb)
{
    fd->fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd->fd < 0)
        return false;
    fd->cb = cb;
    // On failure the descriptor goes back to -1, which makes rrdns_lookup skip this family when
    // sending.
    if (uloop_fd_add(fd, ULOOP_READ) < 0) {
        close(fd->fd);
        fd->fd = -1;
        return false;
    }
    return true;
}

enum { L_ADDRS, L_TIMEOUT, L_LIMIT, L_MAX };
const blobmsg_policy lookup_policy[L_MAX] = {
    {"addrs", BLOBMSG_TYPE_ARRAY},
    {"timeout", BLOBMSG_TYPE_INT32},
    {"limit", BLOBMSG_TYPE_INT32},
};

int rrdns_lookup(qobi_context *ctx, qobi_object *, qobi_request_data *req, const char *, blob_attr *msg)
{
    blob_attr *tb[L_MAX];
    blobmsg_parse(lookup_policy, L_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[L_ADDRS])
        return QOBI_STATUS_INVALID_ARGUMENT;
    int timeout = tb[L_TIMEOUT] ? (int)blobmsg_get_u32(tb[L_TIMEOUT]) : DEFAULT_TIMEOUT_MS;
    int limit = tb[L_LIMIT] ? (int)blobmsg_get_u32(tb[L_LIMIT]) : DEFAULT_LIMIT;
    // Values over 2147483647 turn negative in the conversion to int and are refused here;
    // 4294967295, for example, becomes -1. A limit of 0 is allowed and gives an empty reply.
    if (timeout <= 0 || limit < 0)
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (timeout > MAX_TIMEOUT_MS)
        timeout = MAX_TIMEOUT_MS;

    auto *l = new lookup;
    l->fd4.fd = l->fd6.fd = -1;
    static std::mt19937 rng(std::random_device{}());
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, tb[L_ADDRS], rem)
    {
        // The limit counts accepted addresses, so invalid entries and duplicates do not use it up.
        if ((int)l->queries.size() >= limit)
            break;
        if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING)
            continue;
        query q;
        q.addr = blobmsg_get_string(cur);
        if (!reverse_name(q.addr.c_str(), &q.qname))
            continue;
        bool dup = false;
        for (const query &o : l->queries)
            dup = dup || o.addr == q.addr;
        if (dup)
            continue;
        // Ids unique within the lookup, so that an answer names its query.
        do {
            q.id = (uint16_t)rng();
            dup = false;
            for (const query &o : l->queries)
                dup = dup || o.id == q.id;
        } while (dup);
        l->queries.push_back(q);
    }
    // From here on the reply goes through l->req, also when finish is called right below for an
    // empty list.
    qobi_defer_request(ctx, req, &l->req);
    l->timer.cb = on_timeout;
    if (l->queries.empty()) {
        finish(l);
        return QOBI_STATUS_OK;
    }
    // Read for each lookup, so a changed resolv.conf takes effect with the next call.
    l->servers = name_servers();
    for (const sockaddr_storage &s : l->servers) {
        uloop_fd *fd = s.ss_family == AF_INET ? &l->fd4 : &l->fd6;
        // The first server of a family opens the socket and later ones share it; if opening
        // failed, the next server of that family tries again.
        if (fd->fd < 0)
            open_socket(fd, s.ss_family, s.ss_family == AF_INET ? on_read4 : on_read6);
    }
    for (const query &q : l->queries) {
        std::string pkt = make_query(q);
        for (const sockaddr_storage &s : l->servers) {
            int fd = s.ss_family == AF_INET ? l->fd4.fd : l->fd6.fd;
            socklen_t sl = s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            // A failed send is not reported: the query stays open for the other servers or until
            // the timer ends the lookup.
            if (fd >= 0)
                sendto(fd, pkt.data(), pkt.size(), 0, (const sockaddr *)&s, sl);
        }
    }
    // Setting this after the sends is early enough, because answers are read from the event loop
    // and not before this function returns.
    l->pending = l->queries.size();
    g_lookups.push_back(l);
    uloop_timeout_set(&l->timer, timeout);
    return QOBI_STATUS_OK;
}

const qobi_method rrdns_methods[] = {
    {"lookup", rrdns_lookup, 0, 0, lookup_policy, L_MAX},
};
qobi_object_type rrdns_type = {"network.rrdns", 0, rrdns_methods, 1};
qobi_object rrdns_object = {"network.rrdns", 0, nullptr, &rrdns_type, nullptr, false, rrdns_methods, 1};

int rrdns_init(const mirrad_plugin_ops *ops, qobi_context *ctx)
{
    // The globals are filled before the object is published, since calls may use them from then
    // on.
    g_root = ops->root;
    g_ctx = ctx;
    return qobi_add_object(ctx, &rrdns_object);
}

void rrdns_done(qobi_context *ctx)
{
    // Lookups still waiting end unanswered with the daemon.
    while (!g_lookups.empty()) {
        lookup *l = g_lookups.back();
        // release also takes the lookup out of g_lookups, which is what lets the loop end.
        release(l);
        delete l;
    }
    qobi_remove_object(ctx, &rrdns_object);
}

} // namespace

extern "C" {
// C linkage keeps the name unmangled, so that the daemon's dlsym finds it.
mirrad_plugin mirrad_plugin_entry = {MIRRAD_PLUGIN_VERSION, rrdns_init, rrdns_done};
}
