// The session store and its bus methods.
//
// A session lives until its idle time-out runs out; `access`, `get`, `set`
// and `login` start the time-out again. Sessions other than the anonymous
// one are written to <root>/var/run/mirrad/sessions/<id> (mode 0600) after
// every change and read back at start, so a restarted daemon keeps its
// logins.
#include "session.h"

#include <qobi/libqobi.h>
#include <vadudevud/blobmsg.h>
#include <vadudevud/blobmsg_json.h>
#include <vadudevud/ulog.h>
#include <vadudevud/utils.h>
#include <vek/vek.h>

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <shadow.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mirrad {

namespace {

constexpr int DEFAULT_TIMEOUT = 300;
constexpr size_t SID_LEN = 32;
const char ANON_SID[] = "00000000000000000000000000000000";
// The longest timer step; longer time-outs are followed in steps.
constexpr int64_t MAX_TIMER_MS = 24 * 3600 * 1000LL;

struct blob_free_t {
    void operator()(blob_attr *a) const { free(a); }
};
using blob_ptr = std::unique_ptr<blob_attr, blob_free_t>;

// scope -> set of (object pattern, function pattern)
using acl_map = std::map<std::string, std::set<std::pair<std::string, std::string>>>;

struct session;

// The idle timer with a way back to its session.
struct session_timer {
    uloop_timeout t = {};
    session *owner = nullptr;
};

struct session {
    char id[SID_LEN + 1] = {};
    int timeout = DEFAULT_TIMEOUT;
    int64_t deadline = 0; // monotonic ms
    acl_map acls;
    std::map<std::string, blob_ptr> data;
    session_timer timer;
};

session_config g_cfg;
qobi_context *g_ctx;
std::map<std::string, std::unique_ptr<session>> g_sessions;
blob_buf g_b;

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string rooted(const char *path) { return g_cfg.root + path; }

std::string session_dir() { return rooted("/var/run/mirrad/sessions"); }

bool is_anonymous(const session *s) { return !strcmp(s->id, ANON_SID); }

bool valid_sid(const char *sid)
{
    if (strlen(sid) != SID_LEN)
        return false;
    for (const char *p = sid; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
    return true;
}

// ---- saving ----

void put_acls(blob_buf *b, const acl_map &acls)
{
    void *t = blobmsg_open_table(b, "acls");
    for (auto &[scope, entries] : acls) {
        void *st = blobmsg_open_table(b, scope.c_str());
        auto it = entries.begin();
        while (it != entries.end()) {
            const std::string &obj = it->first;
            void *a = blobmsg_open_array(b, obj.c_str());
            for (; it != entries.end() && it->first == obj; ++it)
                blobmsg_add_string(b, nullptr, it->second.c_str());
            blobmsg_close_array(b, a);
        }
        blobmsg_close_table(b, st);
    }
    blobmsg_close_table(b, t);
}

void put_data(blob_buf *b, const session *s)
{
    void *t = blobmsg_open_table(b, "data");
    for (auto &[k, v] : s->data)
        blobmsg_add_field(b, blobmsg_type(v.get()), k.c_str(), blobmsg_data(v.get()),
                          unsigned(blobmsg_data_len(v.get())));
    blobmsg_close_table(b, t);
}

int64_t seconds_left(const session *s)
{
    int64_t left = s->deadline - now_ms();
    return left > 0 ? (left + 999) / 1000 : 0;
}

void put_session(blob_buf *b, const session *s)
{
    blobmsg_add_string(b, "qobi_rpc_session", s->id);
    blobmsg_add_u32(b, "timeout", uint32_t(s->timeout));
    if (!is_anonymous(s))
        blobmsg_add_u64(b, "expires", uint64_t(seconds_left(s)));
    put_acls(b, s->acls);
    put_data(b, s);
}

void unlink_saved(const session *s)
{
    if (!is_anonymous(s))
        unlink((session_dir() + "/" + s->id).c_str());
}

// Writes the session to a temporary file and renames it over the old one,
// so a crash never leaves half a session behind.
void save_session(const session *s)
{
    if (is_anonymous(s))
        return;
    std::string dir = session_dir();
    std::vector<char> d(dir.begin(), dir.end());
    d.push_back(0);
    mkdir_p(d.data(), 0700);
    blob_buf b = {};
    blobmsg_buf_init(&b);
    put_session(&b, s);
    timespec rt;
    clock_gettime(CLOCK_REALTIME, &rt);
    blobmsg_add_u64(&b, "until", uint64_t(rt.tv_sec + seconds_left(s)));
    char *json = blobmsg_format_json(blob_buf_head(&b), true);
    blob_buf_free(&b);
    if (!json)
        return;
    std::string path = dir + "/" + s->id, tmp = path + ".tmp";
    fd_guard fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    bool ok = fd.fd >= 0;
    size_t len = strlen(json), off = 0;
    while (ok && off < len) {
        ssize_t n = write(fd.fd, json + off, len - off);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        off += ok ? size_t(n) : 0;
    }
    free(json);
    ok = ok && fsync(fd.fd) == 0;
    fd.reset();
    if (!ok || rename(tmp.c_str(), path.c_str())) {
        ULOG_ERR("Failed to save session %s: %s\n", s->id, strerror(errno));
        unlink(tmp.c_str());
    }
}

// ---- life time ----

// The configuration changes a session kept (the `vek` object's change
// files) end with it.
void remove_changes(const session *s)
{
    std::string dir = rooted("/var/run/mirrad/vek-") + s->id;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *de = readdir(d))
        if (strcmp(de->d_name, ".") && strcmp(de->d_name, ".."))
            unlinkat(dirfd(d), de->d_name, 0);
    closedir(d);
    rmdir(dir.c_str());
}

void destroy_session(session *s)
{
    uloop_timeout_cancel(&s->timer.t);
    unlink_saved(s);
    remove_changes(s);
    g_sessions.erase(s->id);
}

void arm_timer(session *s)
{
    int64_t left = s->deadline - now_ms();
    if (left < 0)
        left = 0;
    uloop_timeout_set(&s->timer.t, int(left > MAX_TIMER_MS ? MAX_TIMER_MS : left));
}

void expire_cb(uloop_timeout *t)
{
    session *s = container_of(t, session_timer, t)->owner;
    if (now_ms() < s->deadline) {
        arm_timer(s);
        return;
    }
    destroy_session(s);
}

void touch(session *s)
{
    if (is_anonymous(s))
        return;
    s->deadline = now_ms() + int64_t(s->timeout) * 1000;
    arm_timer(s);
}

session *find_session(const char *sid)
{
    auto it = g_sessions.find(sid);
    return it == g_sessions.end() ? nullptr : it->second.get();
}

// Reads the id from the random device; a failed or short read fails.
bool random_sid(char *out)
{
    fd_guard fd(open(rooted("/dev/urandom").c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
        return false;
    unsigned char bytes[SID_LEN / 2];
    size_t got = 0;
    while (got < sizeof(bytes)) {
        ssize_t n = read(fd.fd, bytes + got, sizeof(bytes) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    for (size_t i = 0; i < sizeof(bytes); i++)
        snprintf(out + 2 * i, 3, "%02x", bytes[i]);
    return true;
}

session *add_session(const char *sid, int timeout)
{
    auto s = std::make_unique<session>();
    memcpy(s->id, sid, SID_LEN);
    s->timeout = timeout;
    s->timer.t.cb = expire_cb;
    s->timer.owner = s.get();
    session *raw = s.get();
    g_sessions[sid] = std::move(s);
    touch(raw);
    return raw;
}

session *new_session(int timeout)
{
    char sid[SID_LEN + 1] = {};
    for (int tries = 0; tries < 4; tries++) {
        if (!random_sid(sid)) {
            ULOG_ERR("Failed to read the random device\n");
            return nullptr;
        }
        if (strcmp(sid, ANON_SID) && !find_session(sid))
            return add_session(sid, timeout);
    }
    return nullptr;
}

// ---- access lists ----

void grant(session *s, const std::string &scope, const std::string &obj, const std::string &fn)
{
    s->acls[scope].emplace(obj, fn);
}

// One loaded access-list file.
struct acl_file {
    std::string path;
    blob_buf buf = {};
    ~acl_file() { blob_buf_free(&buf); }
};

std::vector<std::unique_ptr<acl_file>> load_acl_files()
{
    std::vector<std::unique_ptr<acl_file>> files;
    std::string pattern = rooted("/usr/share/mirrad/acl.d/*.json");
    glob_t gl;
    if (glob(pattern.c_str(), 0, nullptr, &gl))
        return files;
    for (size_t i = 0; i < gl.gl_pathc; i++) {
        auto f = std::make_unique<acl_file>();
        f->path = gl.gl_pathv[i];
        blobmsg_buf_init(&f->buf);
        if (!blobmsg_add_json_from_file(&f->buf, f->path.c_str())) {
            ULOG_ERR("Failed to parse %s\n", f->path.c_str());
            continue;
        }
        files.push_back(std::move(f));
    }
    globfree(&gl);
    return files;
}

// Grants one group's "read" or "write" member; groups it names under
// "access-group" are granted the same way, each group once.
void grant_group(session *s, const std::vector<std::unique_ptr<acl_file>> &files,
                 const std::string &group, const char *perm, std::set<std::string> &seen)
{
    if (!seen.insert(group).second)
        return;
    std::vector<std::string> nested;
    bool found = false;
    for (auto &f : files) {
        blob_attr *cur;
        size_t rem;
        blob_for_each_attr(cur, blob_buf_head(&f->buf), rem) {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_TABLE || group != blobmsg_name(cur))
                continue;
            blob_attr *pm;
            size_t prem;
            blobmsg_for_each_attr(pm, cur, prem) {
                if (blobmsg_type(pm) != BLOBMSG_TYPE_TABLE || strcmp(blobmsg_name(pm), perm))
                    continue;
                found = true;
                blob_attr *sc;
                size_t srem;
                blobmsg_for_each_attr(sc, pm, srem) {
                    std::string scope = blobmsg_name(sc);
                    blob_attr *e;
                    size_t erem;
                    if (blobmsg_type(sc) == BLOBMSG_TYPE_ARRAY) {
                        // Names: the grant is the name with the permission.
                        blobmsg_for_each_attr(e, sc, erem) {
                            if (blobmsg_type(e) != BLOBMSG_TYPE_STRING)
                                continue;
                            if (scope == "access-group")
                                nested.push_back(blobmsg_get_string(e));
                            else
                                grant(s, scope, blobmsg_get_string(e), perm);
                        }
                    } else if (blobmsg_type(sc) == BLOBMSG_TYPE_TABLE) {
                        // Object pattern -> functions.
                        blobmsg_for_each_attr(e, sc, erem) {
                            if (blobmsg_type(e) != BLOBMSG_TYPE_ARRAY)
                                continue;
                            blob_attr *fn;
                            size_t frem;
                            blobmsg_for_each_attr(fn, e, frem)
                                if (blobmsg_type(fn) == BLOBMSG_TYPE_STRING)
                                    grant(s, scope, blobmsg_name(e), blobmsg_get_string(fn));
                        }
                    }
                }
            }
        }
    }
    // The group counts as granted only where it has that member, so a
    // page that needs the group's "write" stays read-only without one.
    if (found)
        grant(s, "access-group", group, perm);
    for (auto &g : nested)
        grant_group(s, files, g, perm, seen);
}

// Grants every group whose name one of the patterns selects.
void grant_matching(session *s, const std::vector<std::unique_ptr<acl_file>> &files,
                    const std::vector<std::string> &patterns, const char *perm)
{
    std::set<std::string> seen;
    for (auto &f : files) {
        blob_attr *cur;
        size_t rem;
        blob_for_each_attr(cur, blob_buf_head(&f->buf), rem) {
            const char *name = blobmsg_name(cur);
            for (auto &p : patterns)
                if (glob_match(p.c_str(), name)) {
                    grant_group(s, files, name, perm, seen);
                    break;
                }
        }
    }
}

bool has_access(const session *s, const char *scope, const char *obj, const char *fn)
{
    auto it = s->acls.find(scope);
    if (it == s->acls.end())
        return false;
    for (auto &[op, fp] : it->second)
        if (glob_match(op.c_str(), obj) && glob_match(fp.c_str(), fn))
            return true;
    return false;
}

void setup_anonymous()
{
    session *s = find_session(ANON_SID);
    if (!s) {
        s = add_session(ANON_SID, 0);
    }
    s->acls.clear();
    auto files = load_acl_files();
    std::set<std::string> seen_r, seen_w;
    grant_group(s, files, "unauthenticated", "read", seen_r);
    grant_group(s, files, "unauthenticated", "write", seen_w);
}

// ---- restoring ----

void restore_sessions()
{
    std::string dir = session_dir();
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    timespec rt;
    clock_gettime(CLOCK_REALTIME, &rt);
    while (dirent *de = readdir(d)) {
        if (!valid_sid(de->d_name) || !strcmp(de->d_name, ANON_SID))
            continue;
        std::string path = dir + "/" + de->d_name;
        blob_buf b = {};
        blobmsg_buf_init(&b);
        enum { R_SID, R_TIMEOUT, R_UNTIL, R_ACLS, R_DATA, R_MAX };
        static const blobmsg_policy pol[R_MAX] = {
            {"qobi_rpc_session", BLOBMSG_TYPE_STRING}, {"timeout", BLOBMSG_TYPE_INT32},
            {"until", BLOBMSG_TYPE_UNSPEC}, {"acls", BLOBMSG_TYPE_TABLE},
            {"data", BLOBMSG_TYPE_TABLE},
        };
        blob_attr *tb[R_MAX];
        bool ok = blobmsg_add_json_from_file(&b, path.c_str());
        if (ok)
            blobmsg_parse(pol, R_MAX, tb, blob_data(blob_buf_head(&b)),
                          unsigned(blob_len(blob_buf_head(&b))));
        int64_t left = 0;
        ok = ok && tb[R_SID] && !strcmp(blobmsg_get_string(tb[R_SID]), de->d_name) &&
             tb[R_TIMEOUT] && tb[R_UNTIL] && int32_t(blobmsg_get_u32(tb[R_TIMEOUT])) > 0;
        if (ok)
            left = blobmsg_cast_s64(tb[R_UNTIL]) - rt.tv_sec;
        if (!ok || left <= 0 || find_session(de->d_name)) {
            unlink(path.c_str());
            blob_buf_free(&b);
            continue;
        }
        session *s = add_session(de->d_name, int32_t(blobmsg_get_u32(tb[R_TIMEOUT])));
        s->deadline = now_ms() + left * 1000;
        arm_timer(s);
        blob_attr *sc, *obj, *fn;
        size_t srem, orem, frem;
        blobmsg_for_each_attr(sc, tb[R_ACLS], srem)
            blobmsg_for_each_attr(obj, sc, orem)
                blobmsg_for_each_attr(fn, obj, frem)
                    if (blobmsg_type(fn) == BLOBMSG_TYPE_STRING)
                        grant(s, blobmsg_name(sc), blobmsg_name(obj), blobmsg_get_string(fn));
        blob_attr *v;
        size_t vrem;
        blobmsg_for_each_attr(v, tb[R_DATA], vrem)
            if (*blobmsg_name(v))
                s->data[blobmsg_name(v)] = blob_ptr(blob_memdup(v));
        blob_buf_free(&b);
    }
    closedir(d);
}

// ---- login ----

bool equal_const_time(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la && i < lb; i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

// The password field of a system account from <root>/etc/shadow; false
// when the account is not there.
bool shadow_hash(const char *user, std::string *out)
{
    FILE *f = fopen(rooted("/etc/shadow").c_str(), "re");
    if (!f)
        return false;
    bool found = false;
    while (spwd *sp = fgetspent(f)) {
        if (!strcmp(sp->sp_namp, user)) {
            *out = sp->sp_pwdp ? sp->sp_pwdp : "";
            found = true;
            break;
        }
    }
    fclose(f);
    return found;
}

// Checks `password` against the stored value. A "$p$<account>" value names
// the system account whose hash to use; it is followed once, so a shadow
// field that itself begins with "$p$" is a plain (non-matching) hash. An
// empty stored value accepts only the empty password.
bool check_password(const std::string &stored_value, const char *password)
{
    std::string stored = stored_value;
    if (!stored.compare(0, 3, "$p$") && !shadow_hash(stored.c_str() + 3, &stored))
        return false;
    if (stored.empty())
        return !*password;
    crypt_data *cd = static_cast<crypt_data *>(calloc(1, sizeof(crypt_data)));
    if (!cd)
        return false;
    const char *hash = crypt_r(password, stored.c_str(), cd);
    bool ok = hash && *hash != '*' && equal_const_time(hash, stored.c_str());
    explicit_bzero(cd, sizeof(*cd));
    free(cd);
    return ok;
}

void option_items(vek_option *o, std::vector<std::string> *out)
{
    if (!o)
        return;
    if (o->kind == VEK_TYPE_LIST)
        out->insert(out->end(), o->items.begin(), o->items.end());
    else
        out->push_back(o->value);
}

// Finds the account and checks its password; fills the access-group
// patterns on success.
bool find_login(const char *user, const char *password, std::vector<std::string> *read,
                std::vector<std::string> *write)
{
    vek_context *vc = vek_alloc_context();
    if (!vc)
        return false;
    vek_set_confdir(vc, rooted("/etc/config").c_str());
    vek_set_savedir(vc, rooted("/tmp/.vek").c_str());
    vek_package *p = nullptr;
    bool ok = false;
    if (vek_load(vc, "mirrad", &p) == VEK_OK && p) {
        for (vek_section *s : vek_each<vek_section>(p->sections)) {
            if (s->type_name != "login")
                continue;
            vek_option *u = vek_lookup_option(vc, s, "username");
            if (!u || u->kind != VEK_TYPE_STRING || u->value != user)
                continue;
            vek_option *pw = vek_lookup_option(vc, s, "password");
            std::string stored;
            if (pw && pw->kind == VEK_TYPE_STRING)
                stored = pw->value;
            else if (pw)
                continue; // a list is no password
            if (!check_password(stored, password))
                continue;
            option_items(vek_lookup_option(vc, s, "read"), read);
            option_items(vek_lookup_option(vc, s, "write"), write);
            ok = true;
            break;
        }
    }
    vek_free_context(vc);
    return ok;
}

// ---- bus methods ----

// blobmsg_parse, and false when a member that the policy names has another
// type: a wrong type is an error, never taken for an absent member.
bool parse_strict(const blobmsg_policy *policy, int n, blob_attr **tb, blob_attr *msg)
{
    blobmsg_parse(policy, n, tb, blob_data(msg), unsigned(blob_len(msg)));
    blob_attr *cur;
    size_t rem;
    blob_for_each_attr(cur, msg, rem) {
        if (!blobmsg_check_attr(cur, true))
            return false;
        for (int i = 0; i < n; i++)
            if (!tb[i] && !strcmp(blobmsg_name(cur), policy[i].name))
                return false;
    }
    return true;
}

void reply_session(qobi_request_data *req, const session *s)
{
    blobmsg_buf_init(&g_b);
    put_session(&g_b, s);
    qobi_send_reply(g_ctx, req, blob_buf_head(&g_b));
}

// Reads an optional positive time-out: absent or 0 gives the default.
bool read_timeout(blob_attr *a, int *out)
{
    *out = DEFAULT_TIMEOUT;
    if (!a)
        return true;
    int32_t v = int32_t(blobmsg_get_u32(a));
    if (v < 0)
        return false;
    if (v > 0)
        *out = v;
    return true;
}

enum { C_TIMEOUT, C_MAX };
const blobmsg_policy create_policy[C_MAX] = {{"timeout", BLOBMSG_TYPE_INT32}};

int m_create(qobi_context *, qobi_object *, qobi_request_data *req, const char *, blob_attr *msg)
{
    blob_attr *tb[C_MAX];
    if (!parse_strict(create_policy, C_MAX, tb, msg))
        return QOBI_STATUS_INVALID_ARGUMENT;
    int timeout;
    if (!read_timeout(tb[C_TIMEOUT], &timeout))
        return QOBI_STATUS_INVALID_ARGUMENT;
    session *s = new_session(timeout);
    if (!s)
        return QOBI_STATUS_UNKNOWN_ERROR;
    save_session(s);
    reply_session(req, s);
    return 0;
}

enum { S_SID, S_MAX };
const blobmsg_policy sid_policy[S_MAX] = {{"qobi_rpc_session", BLOBMSG_TYPE_STRING}};

int m_list(qobi_context *, qobi_object *, qobi_request_data *req, const char *, blob_attr *msg)
{
    blob_attr *tb[S_MAX];
    if (!parse_strict(sid_policy, S_MAX, tb, msg))
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (!tb[S_SID]) {
        for (auto &[id, s] : g_sessions)
            reply_session(req, s.get());
        return 0;
    }
    session *s = find_session(blobmsg_get_string(tb[S_SID]));
    if (!s)
        return QOBI_STATUS_NOT_FOUND;
    reply_session(req, s);
    return 0;
}

enum { G_SID, G_SCOPE, G_OBJECTS, G_MAX };
const blobmsg_policy grant_policy[G_MAX] = {
    {"qobi_rpc_session", BLOBMSG_TYPE_STRING},
    {"scope", BLOBMSG_TYPE_STRING},
    {"objects", BLOBMSG_TYPE_ARRAY},
};

// `grant` and `revoke`: objects is an array of [object, function] pairs;
// revoke without objects drops the whole scope. Every pair is checked
// before anything changes.
int m_grant(qobi_context *, qobi_object *, qobi_request_data *req, const char *method,
            blob_attr *msg)
{
    blob_attr *tb[G_MAX];
    if (!parse_strict(grant_policy, G_MAX, tb, msg))
        return QOBI_STATUS_INVALID_ARGUMENT;
    bool is_grant = !strcmp(method, "grant");
    if (!tb[G_SID] || (is_grant && !tb[G_OBJECTS]))
        return QOBI_STATUS_INVALID_ARGUMENT;
    session *s = find_session(blobmsg_get_string(tb[G_SID]));
    if (!s)
        return QOBI_STATUS_NOT_FOUND;
    // The anonymous session's rights are those of "unauthenticated" only.
    if (is_anonymous(s))
        return QOBI_STATUS_PERMISSION_DENIED;
    std::string scope = tb[G_SCOPE] ? blobmsg_get_string(tb[G_SCOPE]) : "qobi";
    std::vector<std::pair<std::string, std::string>> pairs;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, tb[G_OBJECTS], rem) {
        if (blobmsg_type(cur) != BLOBMSG_TYPE_ARRAY ||
            blobmsg_check_array(cur, BLOBMSG_TYPE_STRING) != 2)
            return QOBI_STATUS_INVALID_ARGUMENT;
        blob_attr *o = static_cast<blob_attr *>(blobmsg_data(cur));
        blob_attr *f = blob_next(o);
        pairs.emplace_back(blobmsg_get_string(o), blobmsg_get_string(f));
    }
    if (is_grant) {
        for (auto &p : pairs)
            grant(s, scope, p.first, p.second);
    } else if (!tb[G_OBJECTS]) {
        s->acls.erase(scope);
    } else {
        auto it = s->acls.find(scope);
        if (it != s->acls.end()) {
            for (auto &p : pairs)
                it->second.erase(p);
            if (it->second.empty())
                s->acls.erase(it);
        }
    }
    save_session(s);
    return 0;
}

enum { A_SID, A_SCOPE, A_OBJECT, A_FUNCTION, A_MAX };
const blobmsg_policy access_policy[A_MAX] = {
    {"qobi_rpc_session", BLOBMSG_TYPE_STRING},
    {"scope", BLOBMSG_TYPE_STRING},
    {"object", BLOBMSG_TYPE_STRING},
    {"function", BLOBMSG_TYPE_STRING},
};

int m_access(qobi_context *, qobi_object *, qobi_request_data *req, const char *,
             blob_attr *msg)
{
    blob_attr *tb[A_MAX];
    if (!parse_strict(access_policy, A_MAX, tb, msg))
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (!tb[A_SID] || !tb[A_OBJECT] || !tb[A_FUNCTION])
        return QOBI_STATUS_INVALID_ARGUMENT;
    session *s = find_session(blobmsg_get_string(tb[A_SID]));
    if (!s)
        return QOBI_STATUS_NOT_FOUND;
    const char *scope = tb[A_SCOPE] ? blobmsg_get_string(tb[A_SCOPE]) : "qobi";
    bool ok = has_access(s, scope, blobmsg_get_string(tb[A_OBJECT]),
                         blobmsg_get_string(tb[A_FUNCTION]));
    touch(s);
    blobmsg_buf_init(&g_b);
    blobmsg_add_bool(&g_b, "access", ok);
    qobi_send_reply(g_ctx, req, blob_buf_head(&g_b));
    return 0;
}

enum { V_SID, V_VALUES, V_MAX };
const blobmsg_policy set_policy[V_MAX] = {
    {"qobi_rpc_session", BLOBMSG_TYPE_STRING},
    {"values", BLOBMSG_TYPE_TABLE},
};

int m_set(qobi_context *, qobi_object *, qobi_request_data *req, const char *, blob_attr *msg)
{
    blob_attr *tb[V_MAX];
    if (!parse_strict(set_policy, V_MAX, tb, msg))
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (!tb[V_SID] || !tb[V_VALUES])
        return QOBI_STATUS_INVALID_ARGUMENT;
    session *s = find_session(blobmsg_get_string(tb[V_SID]));
    if (!s)
        return QOBI_STATUS_NOT_FOUND;
    if (is_anonymous(s))
        return QOBI_STATUS_PERMISSION_DENIED;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, tb[V_VALUES], rem)
        if (!*blobmsg_name(cur))
            return QOBI_STATUS_INVALID_ARGUMENT;
    blobmsg_for_each_attr(cur, tb[V_VALUES], rem) {
        blob_attr *copy = blob_memdup(cur);
        if (!copy)
            return QOBI_STATUS_NO_MEMORY;
        s->data[blobmsg_name(cur)] = blob_ptr(copy);
    }
    touch(s);
    save_session(s);
    return 0;
}

enum { K_SID, K_KEYS, K_MAX };
const blobmsg_policy keys_policy[K_MAX] = {
    {"qobi_rpc_session", BLOBMSG_TYPE_STRING},
    {"keys", BLOBMSG_TYPE_ARRAY},
};

// `get` and `unset`: keys names the values; without keys, all of them.
int m_keys(qobi_context *, qobi_object *, qobi_request_data *req, const char *method,
           blob_attr *msg)
{
    blob_attr *tb[K_MAX];
    if (!parse_strict(keys_policy, K_MAX, tb, msg))
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (!tb[K_SID])
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (tb[K_KEYS] && blobmsg_check_array(tb[K_KEYS], BLOBMSG_TYPE_STRING) < 0)
        return QOBI_STATUS_INVALID_ARGUMENT;
    session *s = find_session(blobmsg_get_string(tb[K_SID]));
    if (!s)
        return QOBI_STATUS_NOT_FOUND;
    std::vector<std::string> keys;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, tb[K_KEYS], rem)
        keys.push_back(blobmsg_get_string(cur));
    if (!strcmp(method, "unset")) {
        if (is_anonymous(s))
            return QOBI_STATUS_PERMISSION_DENIED;
        if (!tb[K_KEYS])
            s->data.clear();
        for (auto &k : keys)
            s->data.erase(k);
        save_session(s);
        return 0;
    }
    blobmsg_buf_init(&g_b);
    void *t = blobmsg_open_table(&g_b, "values");
    for (auto &[k, v] : s->data)
        if (!tb[K_KEYS] || std::find(keys.begin(), keys.end(), k) != keys.end())
            blobmsg_add_field(&g_b, blobmsg_type(v.get()), k.c_str(), blobmsg_data(v.get()),
                              unsigned(blobmsg_data_len(v.get())));
    blobmsg_close_table(&g_b, t);
    touch(s);
    qobi_send_reply(g_ctx, req, blob_buf_head(&g_b));
    return 0;
}

int m_destroy(qobi_context *, qobi_object *, qobi_request_data *req, const char *,
              blob_attr *msg)
{
    blob_attr *tb[S_MAX];
    if (!parse_strict(sid_policy, S_MAX, tb, msg))
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (!tb[S_SID])
        return QOBI_STATUS_INVALID_ARGUMENT;
    session *s = find_session(blobmsg_get_string(tb[S_SID]));
    if (!s)
        return QOBI_STATUS_NOT_FOUND;
    if (is_anonymous(s))
        return QOBI_STATUS_PERMISSION_DENIED;
    destroy_session(s);
    return 0;
}

enum { L_USER, L_PASS, L_TIMEOUT, L_MAX };
const blobmsg_policy login_policy[L_MAX] = {
    {"username", BLOBMSG_TYPE_STRING},
    {"password", BLOBMSG_TYPE_STRING},
    {"timeout", BLOBMSG_TYPE_INT32},
};

int m_login(qobi_context *, qobi_object *, qobi_request_data *req, const char *, blob_attr *msg)
{
    blob_attr *tb[L_MAX];
    if (!parse_strict(login_policy, L_MAX, tb, msg))
        return QOBI_STATUS_INVALID_ARGUMENT;
    int timeout;
    if (!tb[L_USER] || !tb[L_PASS] || !read_timeout(tb[L_TIMEOUT], &timeout))
        return QOBI_STATUS_INVALID_ARGUMENT;
    const char *user = blobmsg_get_string(tb[L_USER]);
    std::vector<std::string> read, write;
    if (!find_login(user, blobmsg_get_string(tb[L_PASS]), &read, &write))
        return QOBI_STATUS_PERMISSION_DENIED;
    session *s = new_session(timeout);
    if (!s)
        return QOBI_STATUS_UNKNOWN_ERROR;
    auto files = load_acl_files();
    grant_matching(s, files, read, "read");
    grant_matching(s, files, write, "write");
    blob_buf b = {};
    blobmsg_buf_init(&b);
    blobmsg_add_string(&b, "username", user);
    s->data["username"] = blob_ptr(blob_memdup(static_cast<blob_attr *>(blob_data(blob_buf_head(&b)))));
    blob_buf_free(&b);
    save_session(s);
    reply_session(req, s);
    return 0;
}

const qobi_method methods[] = {
    {"create", m_create, 0, 0, create_policy, C_MAX},
    {"list", m_list, 0, 0, sid_policy, S_MAX},
    {"grant", m_grant, 0, 0, grant_policy, G_MAX},
    {"revoke", m_grant, 0, 0, grant_policy, G_MAX},
    {"access", m_access, 0, 0, access_policy, A_MAX},
    {"set", m_set, 0, 0, set_policy, V_MAX},
    {"get", m_keys, 0, 0, keys_policy, K_MAX},
    {"unset", m_keys, 0, 0, keys_policy, K_MAX},
    {"destroy", m_destroy, 0, 0, sid_policy, S_MAX},
    {"login", m_login, 0, 0, login_policy, L_MAX},
};
qobi_object_type session_type = {"session", 0, methods, int(sizeof(methods) / sizeof(methods[0]))};
qobi_object session_obj;

} // namespace

bool glob_match(const char *pattern, const char *text)
{
    // Greedy match with one back-track point: the last "*" seen.
    const char *star = nullptr, *resume = nullptr;
    while (*text) {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == '?' || *pattern == *text) {
            pattern++;
            text++;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        pattern++;
    return !*pattern;
}

bool session_access(const char *sid, const char *scope, const char *object, const char *function)
{
    session *s = find_session(sid);
    if (!s)
        return false;
    touch(s);
    return has_access(s, scope, object, function);
}

int session_init(qobi_context *ctx, const session_config &cfg)
{
    g_ctx = ctx;
    g_cfg = cfg;
    restore_sessions();
    setup_anonymous();
    session_obj.name = "session";
    session_obj.type = &session_type;
    session_obj.methods = methods;
    session_obj.n_methods = session_type.n_methods;
    return qobi_add_object(ctx, &session_obj) ? -1 : 0;
}

void session_done()
{
    // `access` and `get` renew without saving: write the current ends.
    for (auto &[id, s] : g_sessions) {
        uloop_timeout_cancel(&s->timer.t);
        save_session(s.get());
    }
    g_sessions.clear();
    blob_buf_free(&g_b);
}

} // namespace mirrad
