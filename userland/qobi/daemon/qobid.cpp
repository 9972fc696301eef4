// qobid: the bus daemon. Accepts clients on the bus socket, gives clients,
// objects and types random ids, relays method calls and their replies,
// delivers events and notifications, copies traffic to monitors, and
// enforces the access lists for every caller that is not root.
#include "qobid.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qobid {
namespace {

// Runs a single-threaded event loop that accepts clients, reads their messages and routes each to
// a handler by type. Handlers look up objects, types and grants in the maps below, build answers
// in the shared buffer g_b and pass them to client_send, which copies them into the receiver's
// queue and writes what the socket takes. A call in flight is recorded on the client that must
// answer it, and handle_reply forwards only replies that match such a record. A failing client is
// merely marked dead in the middle of work; reap removes its records later from a timer. SIGHUP
// reloads the access lists.
Options g_opts;
int g_listen_fd = -1;
uloop_fd g_listen = {};
uloop_fd g_sigfd = {};
int g_urandom = -1;

// Owns the clients. Objects point back to their owner with plain pointers, so a client's objects
// must be removed before the client itself is destroyed.
std::map<uint32_t, std::unique_ptr<Client>> g_clients;
std::map<uint32_t, Object> g_objects;
std::map<uint32_t, Type> g_types;
// One record per registered pattern; an object may have several. object_remove deletes them along
// with the object.
std::vector<Listener> g_listeners;
std::vector<AclEntry> g_acl;
// Goes up by one at each reload and is sent with the reload event and with query answers, so a
// reader can tell which set of lists an answer came from.
uint32_t g_acl_seq = 0;
uloop_timeout g_reaper = {};
// Set while accept fails for want of descriptors: the edge-triggered
// listener signals no more for the waiting backlog, so accepting is tried
// again when a client goes and from a timer.
bool g_accept_blocked = false;
uloop_timeout g_accept_retry = {};

// Scratch buffer shared by all handlers. Each msg_start discards its contents, so a message must
// be handed to client_send, which copies it, before the next one is begun.
blob_buf g_b;

uint32_t random_id()
{
    for (;;) {
        uint32_t id = 0;
        // Without a full read from the random device the id comes from random(), which yields 31
        // bits; the second value shifted left by 16 also fills the top bit.
        if (g_urandom < 0 || read(g_urandom, &id, sizeof id) != (ssize_t)sizeof id)
            id = (uint32_t)random() ^ ((uint32_t)random() << 16);
        // Ids below this limit belong to the daemon's own objects. The range includes 0, which
        // elsewhere stands for no object, no type or no client, so such values are drawn again.
        if (id >= QOBI_SYSTEM_OBJECT_MAX)
            return id;
    }
}

template <typename Map> uint32_t unique_id(const Map &m)
{
    // Draws until the id is free in this map. Clients, objects and types are checked separately,
    // so the same number may be in use in two of the maps.
    for (;;) {
        uint32_t id = random_id();
        if (!m.count(id))
            return id;
    }
}

bool is_root(const Client *c) { return c->uid == 0; }

// An entry that names both a user and a group applies when either matches. The group test covers
// the peer's primary and supplementary groups collected when it connected.
bool acl_applies(const AclEntry &e, const Client *c)
{
    if (!e.user.empty() && (e.user == "*" || e.user == c->user))
        return true;
    return !e.group.empty() && c->groups.count(e.group);
}

// Grants add up across all entries that apply to the client, and no entry can take a right away,
// so the order of entries does not change the answer. With "net.*" granting "status", a call of
// "status" on "net.lan" passes and one of "reset" does not.
bool acl_method_allowed(const Client *c, const std::string &path, const std::string &method)
{
    if (is_root(c))
        return true;
    for (const auto &e : g_acl) {
        if (!acl_applies(e, c))
            continue;
        for (const auto &[pattern, methods] : e.access) {
            if (!pattern_match(pattern, path))
                continue;
            for (const auto &m : methods)
                if (m == "*" || m == method)
                    return true;
        }
    }
    return false;
}

enum class Grant { publish, subscribe, send, listen };

// The same additive rule for the four pattern lists. With covers set, name is itself a pattern and
// must lie entirely within a grant; this is used for listening, where a client asks for a range of
// events.
bool acl_granted(const Client *c, Grant g, const std::string &name, bool covers = false)
{
    if (is_root(c))
        return true;
    for (const auto &e : g_acl) {
        if (!acl_applies(e, c))
            continue;
        const std::vector<std::string> &list = g == Grant::publish     ? e.publish
                                               : g == Grant::subscribe ? e.subscribe
                                               : g == Grant::send      ? e.send
                                                                       : e.listen;
        for (const auto &p : list)
            if (covers ? pattern_covers(p, name) : pattern_match(p, name))
                return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Output

void client_flush(Client *c);
void client_drop(Client *c);

void monitor_copy(Client *c, const qobi_msghdr *hdr, const blob_attr *msg, bool send);

// Queues one message for a client, taking `fd`; the message is dropped
// when the client is gone or it would take the client's queued output past
// 1 MiB. True when it was queued.
bool client_send(Client *c, int type, uint16_t seq, uint32_t peer, const blob_attr *msg, int fd = -1)
{
    // Takes charge of the descriptor at once, so it is closed on the early returns as well and
    // callers need not check the result for its sake.
    fd_guard passed(fd);
    if (!c || c->dead)
        return false;
    qobi_msghdr hdr;
    qobi_hdr_set(&hdr, type, seq, peer);
    size_t len = sizeof hdr + blob_pad_len(msg);
    // Checked before anything is queued or copied to monitors, so a refused message leaves no
    // trace. A client that stops reading thus loses new messages but keeps those already queued.
    if (c->out_bytes + len > kMaxQueued)
        return false;
    // Copies for monitors are not themselves copied; with two monitors each copy would otherwise
    // cause another without end.
    if (type != QOBI_MSG_MONITOR)
        monitor_copy(c, &hdr, msg, true);
    OutMsg m;
    m.bytes.resize(len);
    memcpy(m.bytes.data(), &hdr, sizeof hdr);
    memcpy(m.bytes.data() + sizeof hdr, msg, blob_pad_len(msg));
    m.fd = std::move(passed);
    c->out_bytes += len;
    c->out.push_back(std::move(m));
    // Flushing may find the socket broken and mark the client dead, yet the result is still true.
    // Callers that then record a call are covered: teardown answers the calls recorded on a dead
    // client.
    client_flush(c);
    return true;
}

void client_flush(Client *c)
{
    while (!c->dead && !c->out.empty()) {
        OutMsg &m = c->out.front();
        iovec iov = {m.bytes.data() + m.off, m.bytes.size() - m.off};
        // The descriptor goes out with the first byte only. If 60 of 100 bytes are written, off
        // becomes 60 and the next write sends the other 40 without a descriptor.
        ssize_t w = qobi_sendmsg(c->sock.fd, &iov, 1, m.off == 0 ? m.fd.fd : -1, MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            client_drop(c);
            return;
        }
        // A successful write has handed the descriptor over, so the daemon's copy is closed even
        // if part of the message is still to be sent.
        m.fd.reset();
        m.off += (size_t)w;
        if (m.off == m.bytes.size()) {
            // The count drops only when a whole message has left, so a partly sent one still
            // weighs in full against the limit.
            c->out_bytes -= m.bytes.size();
            c->out.pop_front();
        }
    }
    // Write events are requested only while output is waiting. An idle socket is nearly always
    // writable and would keep waking the loop.
    unsigned flags = ULOOP_READ | (c->out.empty() ? 0 : ULOOP_WRITE);
    if (c->sock.registered && c->sock.flags != flags)
        uloop_fd_add(&c->sock, flags);
}

// Starts a message to build in g_b.
void msg_start() { blob_buf_init(&g_b, 0); }
blob_attr *msg_end() { return blob_buf_head(&g_b); }

// Ends a request with a status. A non-zero objid is put in the message and also becomes the peer;
// with 0 the peer is taken from the request's own header.
void send_status(Client *c, const qobi_msghdr *req, int status, uint32_t objid = 0)
{
    msg_start();
    blob_put_int32(&g_b, QOBI_ATTR_STATUS, (uint32_t)status);
    if (objid)
        blob_put_int32(&g_b, QOBI_ATTR_OBJID, objid);
    // The caller matches a reply by seq and by the party it addressed: the
    // object for calls, nobody (0) for requests to the daemon itself.
    client_send(c, QOBI_MSG_STATUS, qobi_hdr_seq(req), objid ? objid : qobi_hdr_peer(req), msg_end());
}

void monitor_copy(Client *c, const qobi_msghdr *hdr, const blob_attr *msg, bool send)
{
    // A first pass looks for a monitor other than the client concerned, so that without one no
    // message is built. A monitor does not receive copies of its own traffic, though other
    // monitors do.
    bool any = false;
    for (auto &[id, m] : g_clients)
        if (m->monitor && !m->dead && m.get() != c) {
            any = true;
            break;
        }
    if (!any)
        return;
    // A buffer of its own is needed here: client_send calls this while g_b may hold the very
    // message being sent.
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blob_put_int32(&b, QOBI_MONITOR_CLIENT, c->id);
    blob_put_int32(&b, QOBI_MONITOR_PEER, qobi_hdr_peer(hdr));
    blob_put_int8(&b, QOBI_MONITOR_SEND, send ? 1 : 0);
    blob_put_int32(&b, QOBI_MONITOR_SEQ, qobi_hdr_seq(hdr));
    blob_put_int32(&b, QOBI_MONITOR_TYPE, hdr->type);
    blob_put(&b, QOBI_MONITOR_DATA, blob_data(msg), (unsigned)blob_len(msg));
    // Sending can mark a monitor dead but does not erase it from the map, so the walk stays valid.
    for (auto &[id, m] : g_clients)
        if (m->monitor && !m->dead && m.get() != c)
            client_send(m.get(), QOBI_MSG_MONITOR, 0, c->id, blob_buf_head(&b));
    blob_buf_free(&b);
}

// ---------------------------------------------------------------------------
// Events

void deliver_event(Client *sender, const char *id, const blob_attr *data)
{
    // An object registered for both "net.*" and "*" matches "net.up" twice but gets the event
    // once. The sender's own objects are passed over.
    std::set<uint32_t> done;
    for (const auto &l : g_listeners) {
        if (done.count(l.object) || !pattern_match(l.pattern, id))
            continue;
        auto it = g_objects.find(l.object);
        if (it == g_objects.end())
            continue;
        Object &o = it->second;
        if (sender && o.owner == sender)
            continue;
        done.insert(l.object);
        msg_start();
        // An event travels as a call on the listener's object, with the event's name as the
        // method. It is flagged as needing no reply and no call is recorded, so an answer to it
        // would be dropped.
        blob_put_int32(&g_b, QOBI_ATTR_OBJID, o.id);
        blob_put_string(&g_b, QOBI_ATTR_METHOD, id);
        if (data)
            blob_put(&g_b, QOBI_ATTR_DATA, blob_data(data), (unsigned)blob_len(data));
        else
            blob_put(&g_b, QOBI_ATTR_DATA, nullptr, 0);
        blob_put_int8(&g_b, QOBI_ATTR_NO_REPLY, 1);
        client_send(o.owner, QOBI_MSG_INVOKE, 0, sender ? sender->id : 0, msg_end());
    }
}

// Raises an event from the daemon itself; `fill` adds the data members.
template <typename F> void raise_event(const char *id, F fill)
{
    // The data sits in a separate buffer because deliver_event rebuilds g_b for each listener and
    // would overwrite it.
    blob_buf b = {};
    blob_buf_init(&b, 0);
    fill(&b);
    deliver_event(nullptr, id, blob_buf_head(&b));
    blob_buf_free(&b);
}

// ---------------------------------------------------------------------------
// Objects

void notify_active(Object &o, bool active)
{
    // Tells an object's owner whether it has subscribers. Callers use it only when the first one
    // arrives or the last one goes, not for each change.
    msg_start();
    blob_put_int32(&g_b, QOBI_ATTR_OBJID, o.id);
    blob_put_int8(&g_b, QOBI_ATTR_ACTIVE, active ? 1 : 0);
    client_send(o.owner, QOBI_MSG_NOTIFY, 0, 0, msg_end());
}

// Subscriptions are stored on both sides, in the subscriber's targets and in the target's
// subscribers, and the two must agree. This removes both halves and accepts that either object may
// be gone.
void unsubscribe_pair(uint32_t subscriber, uint32_t target, bool tell_subscriber)
{
    auto s = g_objects.find(subscriber);
    auto t = g_objects.find(target);
    if (s != g_objects.end())
        s->second.targets.erase(target);
    if (t == g_objects.end())
        return;
    // Without a subscription to remove it stops here, so a repeated removal sends neither an
    // unsubscribe message nor a second inactive notice.
    if (!t->second.subscribers.erase(subscriber))
        return;
    if (tell_subscriber && s != g_objects.end()) {
        msg_start();
        blob_put_int32(&g_b, QOBI_ATTR_OBJID, subscriber);
        blob_put_int32(&g_b, QOBI_ATTR_TARGET, target);
        client_send(s->second.owner, QOBI_MSG_UNSUBSCRIBE, 0, 0, msg_end());
    }
    if (t->second.subscribers.empty())
        notify_active(t->second, false);
}

// Counts an object of type `type` for its owner; the type's signature is
// charged to the owner once, however many of its objects use it.
void type_hold(Client *c, uint32_t type)
{
    auto t = g_types.find(type);
    if (t == g_types.end())
        return;
    // For three objects of one owner sharing a type with a 200-byte signature, refs rises by 3 and
    // type_use reaches 3, but type_bytes grows by 200 only once.
    t->second.refs++;
    if (c->type_use[type]++ == 0)
        c->type_bytes += t->second.signature.size();
}

// Undoes one type_hold. The owner's charge is dropped with its last object of the type, and the
// type is erased with its last object overall; the size is subtracted first because it is read
// from the type.
void type_release(Client *c, uint32_t type)
{
    auto t = g_types.find(type);
    if (t == g_types.end())
        return;
    auto u = c->type_use.find(type);
    if (u != c->type_use.end() && --u->second <= 0) {
        c->type_bytes -= t->second.signature.size();
        c->type_use.erase(u);
    }
    if (--t->second.refs <= 0)
        g_types.erase(t);
}

void object_remove(uint32_t id)
{
    auto it = g_objects.find(id);
    if (it == g_objects.end())
        return;
    // A copy, because the path, owner and type are needed after the map entry is erased. The entry
    // stays in the map until the subscriptions are undone, since unsubscribe_pair looks both
    // objects up there.
    Object o = it->second;
    // The subscribers of a vanishing object are told so.
    for (uint32_t s : std::set<uint32_t>(o.subscribers))
        unsubscribe_pair(s, id, true);
    for (uint32_t t : std::set<uint32_t>(o.targets))
        unsubscribe_pair(id, t, false);
    // Dropping the listeners and the object before the event below is raised means the vanishing
    // object does not receive news of its own removal.
    g_listeners.erase(std::remove_if(g_listeners.begin(), g_listeners.end(),
                                     [&](const Listener &l) { return l.object == id; }),
                      g_listeners.end());
    g_objects.erase(it);
    if (o.owner) {
        o.owner->objects.erase(id);
        if (o.type)
            type_release(o.owner, o.type);
    }
    // Only named objects are announced; anonymous ones come and go silently.
    if (!o.path.empty())
        raise_event("qobi.object.remove", [&](blob_buf *b) {
            blobmsg_add_u32(b, "id", o.id);
            blobmsg_add_string(b, "path", o.path.c_str());
        });
}

// Adds the signature of a type, keeping only the methods the client may call.
void put_signature(Client *c, const Object &o)
{
    auto t = g_types.find(o.type);
    void *nest = blob_nest_start(&g_b, QOBI_ATTR_SIGNATURE);
    // An unknown type or an empty signature gives an empty nest, so the attribute is present in
    // the answer either way.
    if (t != g_types.end() && !t->second.signature.empty()) {
        blob_attr *sig = (blob_attr *)t->second.signature.data();
        blob_attr *m;
        size_t rem;
        blob_for_each_attr(m, sig, rem)
        {
            if (!acl_method_allowed(c, o.path, blobmsg_name(m)))
                continue;
            // Copies the entry with its header and padding, so the nest can be walked in the same
            // way as the stored signature.
            blob_put_raw(&g_b, m, (unsigned)blob_pad_len(m));
        }
    }
    blob_nest_end(&g_b, nest);
}

// A caller sees an object if it may call at least one of its methods. An object that declares no
// methods has nothing to judge by and is visible to everyone.
bool object_visible(Client *c, const Object &o)
{
    if (is_root(c))
        return true;
    auto t = g_types.find(o.type);
    if (t == g_types.end() || t->second.signature.empty())
        return true;
    blob_attr *sig = (blob_attr *)t->second.signature.data();
    blob_attr *m;
    size_t rem;
    bool any_method = false;
    blob_for_each_attr(m, sig, rem)
    {
        any_method = true;
        if (acl_method_allowed(c, o.path, blobmsg_name(m)))
            return true;
    }
    return !any_method;
}

// ---------------------------------------------------------------------------
// Message handlers

void handle_lookup(Client *c, const qobi_msghdr *hdr, blob_attr **tb)
{
    std::string path = tb[QOBI_ATTR_OBJPATH] ? blob_get_string(tb[QOBI_ATTR_OBJPATH]) : "";
    std::vector<const Object *> found;
    for (const auto &[id, o] : g_objects) {
        // A gone client's objects are on their way out.
        if (o.path.empty() || o.owner->dead)
            continue;
        // Without a path attribute every named object is a candidate. A given path is a pattern,
        // so "net.*" lists all objects under that prefix.
        if (tb[QOBI_ATTR_OBJPATH] && !pattern_match(path, o.path))
            continue;
        if (!object_visible(c, o))
            continue;
        found.push_back(&o);
    }
    std::sort(found.begin(), found.end(),
              [](const Object *a, const Object *b) { return a->path < b->path; });
    // Each object is sent as a data message of its own, and the status after the loop marks the
    // end of the list. The pointers stay valid because sending does not erase objects.
    for (const Object *o : found) {
        msg_start();
        blob_put_string(&g_b, QOBI_ATTR_OBJPATH, o->path.c_str());
        blob_put_int32(&g_b, QOBI_ATTR_OBJID, o->id);
        blob_put_int32(&g_b, QOBI_ATTR_OBJTYPE, o->type);
        put_signature(c, *o);
        client_send(c, QOBI_MSG_DATA, qobi_hdr_seq(hdr), qobi_hdr_peer(hdr), msg_end());
    }
    // Objects hidden by the access lists count as not found, so the caller is not told that they
    // exist.
    send_status(c, hdr, found.empty() ? QOBI_STATUS_NOT_FOUND : QOBI_STATUS_OK);
}

void handle_add_object(Client *c, const qobi_msghdr *hdr, blob_attr **tb)
{
    std::string path = tb[QOBI_ATTR_OBJPATH] ? blob_get_string(tb[QOBI_ATTR_OBJPATH]) : "";
    if (!path.empty()) {
        // Paths are unique among living clients. A dead owner's path may be taken at once, so a
        // service that restarts need not wait for its old connection to be reaped.
        for (const auto &[id, o] : g_objects)
            if (o.path == path && !o.owner->dead) {
                send_status(c, hdr, QOBI_STATUS_INVALID_ARGUMENT);
                return;
            }
        if (!acl_granted(c, Grant::publish, path)) {
            send_status(c, hdr, QOBI_STATUS_PERMISSION_DENIED);
            return;
        }
    }
    // One client may not grow the daemon without bound.
    if (c->objects.size() >= kMaxClientObjects) {
        send_status(c, hdr, QOBI_STATUS_NO_MEMORY);
        return;
    }
    uint32_t type = 0;
    // A client may name an existing type by its id or bring a signature that makes a new one. An
    // anonymous object without either keeps type 0, which means none.
    if (tb[QOBI_ATTR_OBJTYPE]) {
        type = blob_get_u32(tb[QOBI_ATTR_OBJTYPE]);
        auto t = g_types.find(type);
        if (t == g_types.end()) {
            send_status(c, hdr, QOBI_STATUS_NOT_FOUND);
            return;
        }
        // A type this client already uses has been charged before, so only one that is new to the
        // client is tested against its allowance.
        if (!c->type_use.count(type) && c->type_bytes + t->second.signature.size() > kMaxClientTypeBytes) {
            send_status(c, hdr, QOBI_STATUS_NO_MEMORY);
            return;
        }
    } else if (tb[QOBI_ATTR_SIGNATURE] || !path.empty()) {
        Type t;
        t.id = unique_id(g_types);
        if (tb[QOBI_ATTR_SIGNATURE]) {
            if (c->type_bytes + blob_pad_len(tb[QOBI_ATTR_SIGNATURE]) > kMaxClientTypeBytes) {
                send_status(c, hdr, QOBI_STATUS_NO_MEMORY);
                return;
            }
            blob_attr *sig = tb[QOBI_ATTR_SIGNATURE];
            // Every method entry must be a named table.
            blob_attr *m;
            size_t rem;
            // put_signature and object_visible later read a name from each entry without checking
            // it, so malformed entries have to be refused here.
            blob_for_each_attr(m, sig, rem)
            {
                if (!blobmsg_check_attr(m, true) || blobmsg_type(m) != BLOBMSG_TYPE_TABLE) {
                    send_status(c, hdr, QOBI_STATUS_INVALID_ARGUMENT);
                    return;
                }
            }
            // The signature is stored whole, with its own header, so that it can be walked later
            // as a blob. The type enters g_types only after the checks, so a refused request
            // leaves nothing behind.
            t.signature.assign((uint8_t *)sig, (uint8_t *)sig + blob_pad_len(sig));
        }
        type = t.id;
        g_types[t.id] = std::move(t);
    }
    Object o;
    o.id = unique_id(g_objects);
    o.path = path;
    o.type = type;
    o.owner = c;
    // Runs right after a new type is stored with no references; the object added next is what
    // keeps that type alive.
    if (type)
        type_hold(c, type);
    uint32_t id = o.id;
    g_objects[id] = std::move(o);
    c->objects.insert(id);

    // The owner gets the new id and then the status before the add event goes to listeners. The
    // object is in the map by then, so a listener that looks it up at once will find it.
    msg_start();
    blob_put_int32(&g_b, QOBI_ATTR_OBJID, id);
    blob_put_int32(&g_b, QOBI_ATTR_OBJTYPE, type);
    blob_put_int8(&g_b, QOBI_ATTR_ACTIVE, 0);
    client_send(c, QOBI_MSG_DATA, qobi_hdr_seq(hdr), qobi_hdr_peer(hdr), msg_end());
    send_status(c, hdr, QOBI_STATUS_OK);
    if (!path.empty())
        raise_event("qobi.object.add", [&](blob_buf *b) {
            blobmsg_add_u32(b, "id", id);
            blobmsg_add_string(b, "path", path.c_str());
        });
}

// The object with that id if the client owns it.
Object *own_object(Client *c, blob_attr *attr)
{
    // Unknown ids and objects of other clients both give null, so a caller cannot act on an object
    // it does not own. The pointer is valid until that object is removed.
    if (!attr)
        return nullptr;
    auto it = g_objects.find(blob_get_u32(attr));
    if (it == g_objects.end() || it->second.owner != c)
        return nullptr;
    return &it->second;
}

void handle_remove_object(Client *c, const qobi_msghdr *hdr, blob_attr **tb)
{
    Object *o = own_object(c, tb[QOBI_ATTR_OBJID]);
    if (!o) {
        send_status(c, hdr, tb[QOBI_ATTR_OBJID] ? QOBI_STATUS_NOT_FOUND : QOBI_STATUS_INVALID_ARGUMENT);
        return;
    }
    // The answer is built while the object still exists; object_remove comes last because it ends
    // the life of what o points to.
    uint32_t id = o->id, type = o->type;
    msg_start();
    blob_put_int32(&g_b, QOBI_ATTR_OBJID, id);
    blob_put_int32(&g_b, QOBI_ATTR_OBJTYPE, type);
    client_send(c, QOBI_MSG_DATA, qobi_hdr_seq(hdr), qobi_hdr_peer(hdr), msg_end());
    send_status(c, hdr, QOBI_STATUS_OK);
    object_remove(id);
}

void handle_subscribe(Client *c, const qobi_msghdr *hdr, blob_attr **tb, bool subscribe)
{
    Object *s = own_object(c, tb[QOBI_ATTR_OBJID]);
    if (!s || !tb[QOBI_ATTR_TARGET]) {
        send_status(c, hdr, QOBI_STATUS_INVALID_ARGUMENT);
        return;
    }
    uint32_t target = blob_get_u32(tb[QOBI_ATTR_TARGET]);
    auto t = g_objects.find(target);
    if (t == g_objects.end()) {
        send_status(c, hdr, QOBI_STATUS_NOT_FOUND);
        return;
    }
    // Unsubscribing needs no grant and succeeds even when there was no subscription. The client is
    // not sent an unsubscribe message, since it asked for this itself.
    if (!subscribe) {
        unsubscribe_pair(s->id, target, false);
        send_status(c, hdr, QOBI_STATUS_OK);
        return;
    }
    // An anonymous target has no path that a grant could match, so only root may subscribe to it.
    if (t->second.path.empty() || !acl_granted(c, Grant::subscribe, t->second.path)) {
        if (!is_root(c)) {
            send_status(c, hdr, QOBI_STATUS_PERMISSION_DENIED);
            return;
        }
    }
    // Read before the insertion, which would make the set non-empty. A repeated subscription
    // inserts nothing and is answered with success, without another notice to the owner.
    bool first = t->second.subscribers.empty();
    if (t->second.subscribers.insert(s->id).second) {
        s->targets.insert(target);
        if (first)
            notify_active(t->second, true);
    }
    send_status(c, hdr, QOBI_STATUS_OK);
}

void handle_notify(Client *c, const qobi_msghdr *hdr, blob_attr **tb, fd_guard &fd)
{
    Object *o = own_object(c, tb[QOBI_ATTR_OBJID]);
    if (!o || !tb[QOBI_ATTR_METHOD]) {
        send_status(c, hdr, o ? QOBI_STATUS_INVALID_ARGUMENT : QOBI_STATUS_NOT_FOUND);
        return;
    }
    bool no_reply = tb[QOBI_ATTR_NO_REPLY] && blob_get_u8(tb[QOBI_ATTR_NO_REPLY]);
    // Subscribers whose owner is gone would never answer.
    std::vector<uint32_t> subs;
    // The list is fixed before anything is sent, so the ids reported to the notifier and the ids
    // addressed below come from one and the same list.
    for (uint32_t s : o->subscribers) {
        auto it = g_objects.find(s);
        if (it != g_objects.end() && !it->second.owner->dead)
            subs.push_back(s);
    }
    uint32_t objid = o->id;
    // The notifier learns whom the notification reaches before any reply.
    msg_start();
    blob_put_int32(&g_b, QOBI_ATTR_STATUS, QOBI_STATUS_OK);
    blob_put_int32(&g_b, QOBI_ATTR_OBJID, objid);
    // When replies are wanted, the notifier needs the subscribers' ids to know whose answers to
    // expect.
    if (!no_reply) {
        void *n = blob_nest_start(&g_b, QOBI_ATTR_SUBSCRIBERS);
        for (uint32_t s : subs)
            blob_put_int32(&g_b, QOBI_ATTR_OBJID, s);
        blob_nest_end(&g_b, n);
    }
    client_send(c, QOBI_MSG_STATUS, qobi_hdr_seq(hdr), objid, msg_end());
    for (uint32_t s : subs) {
        auto it = g_objects.find(s);
        if (it == g_objects.end())
            continue;
        msg_start();
        // Every subscriber is called with the notifier's sequence number and client id. Their
        // replies are told apart by the subscriber's object id, which is the third part of the
        // call record.
        blob_put_int32(&g_b, QOBI_ATTR_OBJID, s);
        blob_put(&g_b, QOBI_ATTR_METHOD, blob_data(tb[QOBI_ATTR_METHOD]),
                 (unsigned)blob_len(tb[QOBI_ATTR_METHOD]));
        if (tb[QOBI_ATTR_DATA])
            blob_put(&g_b, QOBI_ATTR_DATA, blob_data(tb[QOBI_ATTR_DATA]),
                     (unsigned)blob_len(tb[QOBI_ATTR_DATA]));
        else
            blob_put(&g_b, QOBI_ATTR_DATA, nullptr, 0);
        if (no_reply)
            blob_put_int8(&g_b, QOBI_ATTR_NO_REPLY, 1);
        Client *owner = it->second.owner;
        // client_send consumes a descriptor each time, so every subscriber gets a duplicate; three
        // subscribers mean three duplicates, while the original stays with the caller's guard. A
        // call is recorded only if the message was queued and a reply is wanted.
        if (client_send(owner, QOBI_MSG_INVOKE, qobi_hdr_seq(hdr), c->id, msg_end(),
                        fd.fd >= 0 ? fcntl(fd.fd, F_DUPFD_CLOEXEC, 0) : -1) &&
            !no_reply)
            owner->calls.insert({c->id, qobi_hdr_seq(hdr), s});
    }
}

// Methods of the daemon's own objects.
void handle_system_invoke(Client *c, const qobi_msghdr *hdr, uint32_t objid, const char *method,
                          blob_attr *data)
{
    enum { EV_OBJECT, EV_PATTERN, EV_ID, EV_DATA, EV_MAX };
    static const blobmsg_policy ev_policy[EV_MAX] = {
        {"object", BLOBMSG_TYPE_INT32},
        {"pattern", BLOBMSG_TYPE_STRING},
        {"id", BLOBMSG_TYPE_STRING},
        {"data", BLOBMSG_TYPE_TABLE},
    };
    // Starts as nulls, so a call without data looks like one with every argument missing and is
    // handled by the checks below.
    blob_attr *tb[EV_MAX] = {};
    if (data)
        blobmsg_parse(ev_policy, EV_MAX, tb, blob_data(data), (unsigned)blob_len(data));

    if (objid == QOBI_SYSTEM_OBJECT_EVENT) {
        if (!strcmp(method, "register")) {
            Object *o = nullptr;
            // Only an object owned by the caller can be registered; otherwise a client could
            // direct events at another client's object.
            if (tb[EV_OBJECT]) {
                auto it = g_objects.find(blobmsg_get_u32(tb[EV_OBJECT]));
                if (it != g_objects.end() && it->second.owner == c)
                    o = &it->second;
            }
            if (!o) {
                send_status(c, hdr, QOBI_STATUS_INVALID_ARGUMENT, objid);
                return;
            }
            std::string pattern = tb[EV_PATTERN] ? blobmsg_get_string(tb[EV_PATTERN]) : "*";
            // The request is checked as a pattern: a client granted "net.*" may register
            // "net.lan.*", but not "*", which is also what a missing pattern stands for.
            if (!acl_granted(c, Grant::listen, pattern, true)) {
                send_status(c, hdr, QOBI_STATUS_PERMISSION_DENIED, objid);
                return;
            }
            g_listeners.push_back({o->id, pattern});
            send_status(c, hdr, QOBI_STATUS_OK, objid);
            return;
        }
        if (!strcmp(method, "send")) {
            if (!tb[EV_ID]) {
                send_status(c, hdr, QOBI_STATUS_INVALID_ARGUMENT, objid);
                return;
            }
            const char *id = blobmsg_get_string(tb[EV_ID]);
            if (!acl_granted(c, Grant::send, id)) {
                send_status(c, hdr, QOBI_STATUS_PERMISSION_DENIED, objid);
                return;
            }
            // The sender is answered before delivery, so its status does not depend on how many
            // listeners there are or whether they can be reached.
            send_status(c, hdr, QOBI_STATUS_OK, objid);
            // The event's data travels as a plain table payload.
            blob_attr *ev = nullptr;
            blob_buf b = {};
            if (tb[EV_DATA]) {
                blob_buf_init(&b, 0);
                // Drops the name and header of the "data" argument and puts its members directly
                // into a new blob, the form deliver_event copies into each message.
                blob_put_raw(&b, blobmsg_data(tb[EV_DATA]), (unsigned)blobmsg_data_len(tb[EV_DATA]));
                ev = blob_buf_head(&b);
            }
            deliver_event(c, id, ev);
            blob_buf_free(&b);
            return;
        }
        send_status(c, hdr, QOBI_STATUS_METHOD_NOT_FOUND, objid);
        return;
    }
    if (objid == QOBI_SYSTEM_OBJECT_ACL) {
        if (strcmp(method, "query")) {
            send_status(c, hdr, QOBI_STATUS_METHOD_NOT_FOUND, objid);
            return;
        }
        if (!is_root(c)) {
            send_status(c, hdr, QOBI_STATUS_PERMISSION_DENIED, objid);
            return;
        }
        // Sends one data message for each object pattern of each entry, with the allowed methods
        // as the keys of "acl". An entry that has no "access" part does not show up.
        for (const auto &e : g_acl) {
            for (const auto &[pattern, methods] : e.access) {
                msg_start();
                blob_put_int32(&g_b, QOBI_ATTR_OBJID, objid);
                void *d = blob_nest_start(&g_b, QOBI_ATTR_DATA);
                blobmsg_add_string(&g_b, "obj", pattern.c_str());
                if (!e.user.empty())
                    blobmsg_add_string(&g_b, "user", e.user.c_str());
                if (!e.group.empty())
                    blobmsg_add_string(&g_b, "group", e.group.c_str());
                void *a = blobmsg_open_table(&g_b, "acl");
                for (const auto &m : methods)
                    blobmsg_add_u8(&g_b, m.c_str(), 1);
                blobmsg_close_table(&g_b, a);
                blobmsg_add_u32(&g_b, "seq", g_acl_seq);
                blob_nest_end(&g_b, d);
                client_send(c, QOBI_MSG_DATA, qobi_hdr_seq(hdr), objid, msg_end());
            }
        }
        send_status(c, hdr, QOBI_STATUS_OK, objid);
        return;
    }
    // Monitor.
    if (!is_root(c)) {
        send_status(c, hdr, QOBI_STATUS_PERMISSION_DENIED, objid);
        return;
    }
    // Monitoring is just a flag on the client; monitor_copy checks it for each message, so the
    // change takes effect at once.
    if (!strcmp(method, "add"))
        c->monitor = true;
    else if (!strcmp(method, "remove"))
        c->monitor = false;
    else {
        send_status(c, hdr, QOBI_STATUS_METHOD_NOT_FOUND, objid);
        return;
    }
    send_status(c, hdr, QOBI_STATUS_OK, objid);
}

void handle_invoke(Client *c, const qobi_msghdr *hdr, blob_attr **tb, fd_guard &fd)
{
    if (!tb[QOBI_ATTR_OBJID] || !tb[QOBI_ATTR_METHOD]) {
        send_status(c, hdr, QOBI_STATUS_INVALID_ARGUMENT);
        return;
    }
    uint32_t objid = blob_get_u32(tb[QOBI_ATTR_OBJID]);
    const char *method = blob_get_string(tb[QOBI_ATTR_METHOD]);
    // Random ids are never drawn from this range, so the number alone tells the daemon's own
    // objects from those of clients.
    if (objid < QOBI_SYSTEM_OBJECT_MAX) {
        if (objid >= QOBI_SYSTEM_OBJECT_EVENT && objid <= QOBI_SYSTEM_OBJECT_MONITOR)
            handle_system_invoke(c, hdr, objid, method, tb[QOBI_ATTR_DATA]);
        else
            send_status(c, hdr, QOBI_STATUS_NOT_FOUND, objid);
        return;
    }
    auto it = g_objects.find(objid);
    if (it == g_objects.end() || it->second.owner->dead) {
        send_status(c, hdr, QOBI_STATUS_NOT_FOUND, objid);
        return;
    }
    Object &o = it->second;
    // Anonymous objects (subscribers, listeners) take calls only from root
    // and from their owner.
    bool allowed = o.path.empty() ? (is_root(c) || o.owner == c) : acl_method_allowed(c, o.path, method);
    if (!allowed) {
        send_status(c, hdr, QOBI_STATUS_PERMISSION_DENIED, objid);
        return;
    }
    msg_start();
    blob_put_int32(&g_b, QOBI_ATTR_OBJID, objid);
    blob_put_string(&g_b, QOBI_ATTR_METHOD, method);
    // User and group come from what the daemon learned from the socket when the client connected.
    // Attributes of that kind in the caller's message are not copied, so the receiver can rely on
    // the names not being the caller's own claim.
    if (!c->user.empty())
        blob_put_string(&g_b, QOBI_ATTR_USER, c->user.c_str());
    if (!c->group.empty())
        blob_put_string(&g_b, QOBI_ATTR_GROUP, c->group.c_str());
    if (tb[QOBI_ATTR_DATA])
        blob_put(&g_b, QOBI_ATTR_DATA, blob_data(tb[QOBI_ATTR_DATA]), (unsigned)blob_len(tb[QOBI_ATTR_DATA]));
    bool no_reply = tb[QOBI_ATTR_NO_REPLY] && blob_get_u8(tb[QOBI_ATTR_NO_REPLY]);
    if (tb[QOBI_ATTR_NO_REPLY])
        blob_put_int8(&g_b, QOBI_ATTR_NO_REPLY, blob_get_u8(tb[QOBI_ATTR_NO_REPLY]));
    Client *owner = o.owner;
    // On success the daemon sends no status itself; the owner's reply will end the call. The
    // record is kept on the owner under caller, sequence number and object, which is what
    // handle_reply looks for.
    if (client_send(owner, QOBI_MSG_INVOKE, qobi_hdr_seq(hdr), c->id, msg_end(), fd.release()) && !no_reply)
        owner->calls.insert({c->id, qobi_hdr_seq(hdr), objid});
}

// A reply (data or status) of an object owner to a caller: header peer is
// the caller's client id; the caller sees the object's id as the peer. Only
// replies to a call in flight are passed on, and the status ends the call.
void handle_reply(Client *c, const qobi_msghdr *hdr, blob_attr *msg, blob_attr **tb, fd_guard &fd)
{
    uint32_t from = tb[QOBI_ATTR_OBJID] ? blob_get_u32(tb[QOBI_ATTR_OBJID]) : 0;
    // A reply without a matching record is dropped silently, so a client can neither answer a call
    // it was not given nor send a second status for one already ended.
    auto call = c->calls.find({qobi_hdr_peer(hdr), qobi_hdr_seq(hdr), from});
    if (call == c->calls.end())
        return;
    // Data messages leave the record in place, so a call may yield several of them before its
    // status.
    if (hdr->type == QOBI_MSG_STATUS)
        c->calls.erase(call);
    auto it = g_clients.find(qobi_hdr_peer(hdr));
    if (it == g_clients.end())
        return;
    client_send(it->second.get(), hdr->type, qobi_hdr_seq(hdr), from, msg, fd.release());
}

// Handles one message; `fd`, the descriptor that came with it, is closed
// unless a handler passed it on.
void handle_message(Client *c, qobi_msghdr *hdr, blob_attr *msg, fd_guard fd)
{
    // Monitors are served before the message is handled, so they see a request ahead of the
    // answers it causes.
    monitor_copy(c, hdr, msg, false);
    blob_attr *tb[QOBI_ATTR_MAX];
    // The table's entries point into the received message, not into g_b, so handlers may build
    // answers while still reading them.
    qobi_parse_msg(tb, msg);
    switch (hdr->type) {
    case QOBI_MSG_PING:
        // A ping is answered like other requests, with a data message, here empty, and a closing
        // status.
        msg_start();
        client_send(c, QOBI_MSG_DATA, qobi_hdr_seq(hdr), qobi_hdr_peer(hdr), msg_end());
        send_status(c, hdr, QOBI_STATUS_OK);
        break;
    case QOBI_MSG_LOOKUP:
        handle_lookup(c, hdr, tb);
        break;
    case QOBI_MSG_INVOKE:
        handle_invoke(c, hdr, tb, fd);
        break;
    case QOBI_MSG_ADD_OBJECT:
        handle_add_object(c, hdr, tb);
        break;
    case QOBI_MSG_REMOVE_OBJECT:
        handle_remove_object(c, hdr, tb);
        break;
    case QOBI_MSG_SUBSCRIBE:
    case QOBI_MSG_UNSUBSCRIBE:
        handle_subscribe(c, hdr, tb, hdr->type == QOBI_MSG_SUBSCRIBE);
        break;
    case QOBI_MSG_NOTIFY:
        handle_notify(c, hdr, tb, fd);
        break;
    case QOBI_MSG_STATUS:
    case QOBI_MSG_DATA:
        handle_reply(c, hdr, msg, tb, fd);
        break;
    default:
        // hello and monitor are the daemon's to send; anything else is
        // not a request.
        send_status(c, hdr, QOBI_STATUS_INVALID_COMMAND);
        break;
    }
}

// ---------------------------------------------------------------------------
// Connections

void accept_cb(uloop_fd *u, unsigned);

// Takes a gone client's records away: every call still waiting for it is
// answered "Not found" at once, its own calls are forgotten, and its objects
// go (telling their subscribers and listeners).
void client_teardown(Client *c)
{
    // Runs when the client has already left g_clients, so a call it made to one of its own objects
    // finds no caller here and is passed over.
    for (const Call &call : c->calls) {
        auto it = g_clients.find(call.caller);
        if (it == g_clients.end())
            continue;
        msg_start();
        blob_put_int32(&g_b, QOBI_ATTR_STATUS, QOBI_STATUS_NOT_FOUND);
        blob_put_int32(&g_b, QOBI_ATTR_OBJID, call.object);
        client_send(it->second.get(), QOBI_MSG_STATUS, call.seq, call.object, msg_end());
    }
    c->calls.clear();
    // Removes the gone client as a caller from everyone else's records; a later client that
    // happened to draw the same id could otherwise receive a stale reply.
    for (auto &[id, other] : g_clients)
        for (auto it = other->calls.begin(); it != other->calls.end();)
            it = it->caller == c->id ? other->calls.erase(it) : std::next(it);
    // Walks a copy because object_remove erases each id from the client's own set.
    for (uint32_t id : std::set<uint32_t>(c->objects))
        object_remove(id);
}

// Frees the clients marked gone. Tearing one down sends to others, which
// may mark them gone in turn: they are taken in the same pass.
void reap(uloop_timeout *)
{
    for (;;) {
        auto it = std::find_if(g_clients.begin(), g_clients.end(),
                               [](const auto &kv) { return kv.second->dead; });
        if (it == g_clients.end())
            break;
        // Moved out of the map first, so that the client can no longer be found by id, yet still
        // exists while its objects, which point to it, are being removed. It is freed at the end
        // of each pass.
        std::unique_ptr<Client> c = std::move(it->second);
        g_clients.erase(it);
        client_teardown(c.get());
    }
    // A client that has gone may have freed the descriptor that accepting was short of, so it is
    // tried now instead of waiting for the timer.
    if (g_accept_blocked)
        accept_cb(&g_listen, ULOOP_READ);
}

// Marks a client gone. Sends may fail while the daemon walks its clients,
// listeners or objects, so nothing is removed here: its socket closes at
// once, its records go in reap().
void client_drop(Client *c)
{
    // Several sends may fail for the same client before it is reaped; only the first does any
    // work.
    if (c->dead)
        return;
    c->dead = true;
    // Taken out of the loop before closing, and set to -1 after, because the kernel may give the
    // same number to the next connection.
    uloop_fd_delete(&c->sock);
    close(c->sock.fd);
    c->sock.fd = -1;
    // A delay of 0 lets reap run from the event loop, after the current handler and any walk over
    // the maps have finished.
    uloop_timeout_set(&g_reaper, 0);
}

void client_cb(uloop_fd *u, unsigned events)
{
    // The loop passes only the descriptor record, so the client is found by that record's address.
    // An event for a client that is no longer in the map is ignored.
    auto found = std::find_if(g_clients.begin(), g_clients.end(),
                              [u](const auto &kv) { return &kv.second->sock == u; });
    if (found == g_clients.end())
        return;
    Client *c = found->second.get();
    if (events & ULOOP_WRITE)
        client_flush(c);
    if (c->dead)
        return;
    // Handle what is there, a bounded number of messages per pass so that
    // one busy client cannot starve the others.
    for (int n = 0; n < 64 && !c->dead; n++) {
        qobi_rx_result r = qobi_rx_read(u->fd, &c->rx);
        if (r == QOBI_RX_AGAIN) {
            // End of file counts only once there is nothing left to read, so messages sent just
            // before the peer closed are still handled.
            if (u->eof || u->error)
                client_drop(c);
            return;
        }
        if (r != QOBI_RX_MESSAGE) {
            client_drop(c);
            return;
        }
        fd_guard fd(c->rx.fd);
        // The descriptor now belongs to the guard, so the receive state must forget it or both
        // would lay claim to it.
        c->rx.fd = -1;
        handle_message(c, &c->rx.hdr, qobi_rx_blob(&c->rx), std::move(fd));
        // The client may have been dropped while its message was handled. It still exists, since
        // reap runs later, but nothing more is read from it.
        if (!c->dead)
            qobi_rx_reset(&c->rx);
    }
}

// The names of every group of the peer: its primary group and the
// supplementary groups it holds (from the socket, else the user database).
void peer_groups(Client *c, int fd)
{
    std::vector<gid_t> gids(64);
    socklen_t len = (socklen_t)(gids.size() * sizeof(gid_t));
    int rc = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, gids.data(), &len);
    // ERANGE reports the size needed in len. A peer with 100 groups does not fit in 64 places; len
    // comes back as 400 bytes, the vector grows to 100 and the call is repeated.
    if (rc < 0 && errno == ERANGE) {
        gids.resize(len / sizeof(gid_t));
        rc = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, gids.data(), &len);
    }
    if (rc == 0) {
        // The vector began as 64 zeros, and unused places would read as gid 0. Cutting it to the
        // real count keeps the peer from gaining root's group; the other branches trim or clear it
        // for the same reason.
        gids.resize(len / sizeof(gid_t));
    } else if (!c->user.empty()) {
        int n = (int)gids.size();
        // When the array is too small, getgrouplist fails and sets n to the number required, so a
        // second try with that size follows. If that fails too, no supplementary groups are
        // assumed.
        if (getgrouplist(c->user.c_str(), c->gid, gids.data(), &n) < 0) {
            gids.resize((size_t)n);
            if (getgrouplist(c->user.c_str(), c->gid, gids.data(), &n) < 0)
                n = 0;
        }
        gids.resize((size_t)n);
    } else {
        gids.clear();
    }
    if (!c->group.empty())
        c->groups.insert(c->group);
    for (gid_t g : gids)
        if (group *gr = getgrgid(g))
            c->groups.insert(gr->gr_name);
}

void accept_retry_cb(uloop_timeout *) { accept_cb(&g_listen, ULOOP_READ); }

void accept_cb(uloop_fd *u, unsigned)
{
    // The listener is edge-triggered, so it must be drained: connections left in the backlog would
    // not cause another event by themselves.
    for (;;) {
        int fd = accept4(u->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // A plain EAGAIN means the backlog is empty and clears the flag. The four listed
            // errors leave connections waiting, so another attempt is set for 100 ms later.
            g_accept_blocked = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
            if (g_accept_blocked)
                uloop_timeout_set(&g_accept_retry, 100);
            return;
        }
        auto c = std::make_unique<Client>();
        c->sock.fd = fd;
        c->sock.cb = client_cb;
        c->id = unique_id(g_clients);
        ucred cred = {};
        socklen_t len = sizeof cred;
        // The kernel recorded these credentials when the peer connected, so the identity does not
        // rest on anything the client sends. An id without a name leaves the name empty, which no
        // user entry equals.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            c->uid = cred.uid;
            c->gid = cred.gid;
            if (passwd *pw = getpwuid(cred.uid))
                c->user = pw->pw_name;
            if (group *gr = getgrgid(cred.gid))
                c->group = gr->gr_name;
            peer_groups(c.get(), fd);
        }
        Client *cp = c.get();
        g_clients[c->id] = std::move(c);
        // The socket joins the loop before the hello is sent, because client_flush can ask for
        // write events only on a registered socket.
        if (uloop_fd_add(&cp->sock, ULOOP_READ) < 0) {
            client_drop(cp);
            continue;
        }
        msg_start();
        // The hello tells the client its own id, carried in the header's peer field.
        client_send(cp, QOBI_MSG_HELLO, 0, cp->id, msg_end());
    }
}

void acl_reload()
{
    std::vector<std::string> errors;
    // The old set is replaced as a whole, so rights removed from the files end here for later
    // requests; subscriptions and listeners already granted are left alone.
    g_acl = acl_load_dir(g_opts.acl_dir, &errors);
    for (const auto &e : errors)
        fprintf(stderr, "%s\n", e.c_str());
    g_acl_seq++;
    // Raised after the new lists and number are in place, so a listener that queries on this event
    // gets the new state.
    raise_event("qobi.acl.sequence", [](blob_buf *b) { blobmsg_add_u32(b, "sequence", g_acl_seq); });
}

void signal_cb(uloop_fd *u, unsigned)
{
    signalfd_siginfo si;
    // Reads until nothing is pending. Repeated SIGHUPs sent before this runs are merged by the
    // kernel into one, which is enough since a reload reads everything afresh.
    while (read(u->fd, &si, sizeof si) == (ssize_t)sizeof si)
        if (si.ssi_signo == SIGHUP)
            acl_reload();
}

int listen_on(const std::string &path)
{
    // The socket is made under a temporary name and renamed into place once
    // it listens, so that it never appears before clients can connect.
    std::string tmp = path + ".new";
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // The temporary name must fit with its terminator. With the 108 bytes Linux gives sun_path,
    // that leaves 107 characters, and 103 for the real path once ".new" is taken off.
    if (tmp.size() >= sizeof sa.sun_path) {
        fprintf(stderr, "qobid: socket path too long: %s\n", path.c_str());
        return -1;
    }
    memcpy(sa.sun_path, tmp.c_str(), tmp.size() + 1);
    // The socket's directory, when missing.
    std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty())
        mkdir(dir.c_str(), 0755);
    // A temporary socket left by an earlier run would make bind fail with an address in use.
    unlink(tmp.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, (sockaddr *)&sa, sizeof sa) < 0 || listen(fd, 64) < 0) {
        fprintf(stderr, "qobid: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    // Every local user may connect; the access lists decide what they may do.
    chmod(tmp.c_str(), 0666);
    // Renaming replaces an old socket file at the final path in one step; the listening socket
    // itself is unaffected by the change of name.
    if (rename(tmp.c_str(), path.c_str()) < 0) {
        fprintf(stderr, "qobid: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

void usage()
{
    fprintf(stderr, "Usage: qobid [-s <socket>] [-A <access list directory>]\n");
}

} // namespace
} // namespace qobid

int main(int argc, char **argv)
{
    using namespace qobid;
    int ch;
    while ((ch = getopt(argc, argv, "s:A:h")) != -1) {
        switch (ch) {
        case 's':
            g_opts.socket_path = optarg;
            break;
        case 'A':
            g_opts.acl_dir = optarg;
            break;
        default:
            usage();
            return 1;
        }
    }
    g_urandom = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    // Seeds the fallback generator that random_id uses when the random device cannot be read.
    srandom((unsigned)getpid() ^ (unsigned)time(nullptr));
    // Writing to a client that has closed its end would otherwise kill the daemon; ignored, it
    // shows up as a send error and client_flush drops the client.
    signal(SIGPIPE, SIG_IGN);

    if (uloop_init() < 0)
        return 1;
    g_listen_fd = listen_on(g_opts.socket_path);
    if (g_listen_fd < 0)
        return 1;
    g_listen.fd = g_listen_fd;
    g_listen.cb = accept_cb;
    uloop_fd_add(&g_listen, ULOOP_READ | ULOOP_EDGE_TRIGGER);
    // Both timer callbacks are set before the loop runs, since the first accepted client may
    // already need them.
    g_reaper.cb = reap;
    g_accept_retry.cb = accept_retry_cb;

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    // SIGHUP has to be blocked for the signalfd to receive it; unblocked, its default action would
    // end the process.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    g_sigfd.fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    g_sigfd.cb = signal_cb;
    if (g_sigfd.fd >= 0)
        uloop_fd_add(&g_sigfd, ULOOP_READ);

    // The lists are loaded before the loop accepts anyone, so the first client is already judged
    // by them. This first load makes the sequence number 1, and its event has no listeners yet.
    acl_reload();
    int status = uloop_run();
    for (auto &[id, c] : g_clients)
        if (c->sock.fd >= 0)
            close(c->sock.fd);
    unlink(g_opts.socket_path.c_str());
    uloop_done();
    blob_buf_free(&g_b);
    (void)status;
    return 0;
}
