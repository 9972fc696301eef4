// The bus daemon's state: clients, objects, object types, event listeners
// and access lists. Split from the socket handling so that tests can drive
// the logic directly.
#pragma once

#include <qobi/qobi_msg.h>
#include <vadudevud/blobmsg.h>
#include <vadudevud/uloop.h>
#include <vadudevud/utils.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>
#include <sys/types.h>

namespace qobid {

struct Object;

struct OutMsg {
    std::vector<uint8_t> bytes; // header and padded blob
    size_t off = 0;
    fd_guard fd; // rides on the first part
};

// A forwarded call that still waits for the callee's status: only its
// caller receives the callee's data and status for it.
struct Call {
    uint32_t caller; // client id
    uint16_t seq;
    uint32_t object; // the called object
    bool operator<(const Call &o) const
    {
        return std::tie(caller, seq, object) < std::tie(o.caller, o.seq, o.object);
    }
};

struct Client {
    uloop_fd sock = {};
    uint32_t id = 0;
    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;
    std::string user, group;     // group: the primary group's name
    std::set<std::string> groups; // every group of the client, supplementary ones too
    qobi_rx rx;
    std::deque<OutMsg> out;
    size_t out_bytes = 0;
    std::set<uint32_t> objects;
    std::set<Call> calls; // calls to this client's objects awaiting their status
    // Types of this client's objects (id -> objects of the type) and the
    // size of their signatures.
    std::map<uint32_t, int> type_use;
    size_t type_bytes = 0;
    bool monitor = false;
    // Gone: nothing is sent to or read from it any more; its records go
    // when the daemon is outside every walk over its tables.
    bool dead = false;
    // The receive buffer outlives a drop inside a handler that still reads
    // the message; it goes with the record.
    ~Client() { qobi_rx_free(&rx); }
};

struct Type {
    uint32_t id = 0;
    std::vector<uint8_t> signature; // a nested blob attribute: one table per method
    int refs = 0;
};

struct Object {
    uint32_t id = 0;
    std::string path; // empty: anonymous
    uint32_t type = 0;
    Client *owner = nullptr;
    std::set<uint32_t> subscribers; // subscriber objects watching this one
    std::set<uint32_t> targets;     // objects this subscriber watches
};

struct Listener {
    uint32_t object;
    std::string pattern;
};

// One access-list grant.
struct AclEntry {
    std::string file;
    std::string user, group; // who: user name, group name, or "*" as user
    std::map<std::string, std::vector<std::string>> access; // object pattern -> methods
    std::vector<std::string> publish, subscribe, send, listen;
};

// Limits of one client's queued output.
constexpr size_t kMaxQueued = 1048576;
// Limits of what one client may register: objects, and the signatures of
// the types its objects use.
constexpr size_t kMaxClientObjects = 1024;
constexpr size_t kMaxClientTypeBytes = 1048576;

struct Options {
    std::string socket_path = QOBI_DEFAULT_SOCKET;
    std::string acl_dir = "/usr/share/qobi/acl.d";
};

// True when `name` matches `pattern`: equal, or `pattern` ends in "*" and
// `name` starts with what precedes it.
bool pattern_match(const std::string &pattern, const std::string &name);
// True when every name that the listen pattern `want` matches is matched by
// the grant pattern `grant`.
bool pattern_covers(const std::string &grant, const std::string &want);

// Reads every "*.json" file of `dir`. Files not owned by user 0 and group 0,
// or writable by group or others, are refused with the messages
// "%s has wrong owner" / "%s has wrong permissions" on stderr.
std::vector<AclEntry> acl_load_dir(const std::string &dir, std::vector<std::string> *errors);
// Parses one file's JSON text; false when it is not a valid list.
bool acl_parse(const std::string &file, const std::string &text, std::vector<AclEntry> *out,
               std::string *error);

} // namespace qobid
