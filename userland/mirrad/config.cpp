// The "vek" bus object: the configuration store for web sessions.
//
// Changes are kept per session in <root>/var/run/mirrad/vek-<session id>
// (the change files of that session) until `commit` or `revert`; reads see
// them applied. `apply` commits every changed package of the session and
// announces each with the `service` event "config.change"; with rollback it
// keeps the previous files and puts them back after the time-out unless
// `confirm` comes first.
#include "config.h"
#include "session.h"

#include <qobi/libqobi.h>
#include <vadudevud/blobmsg.h>
#include <vadudevud/ulog.h>
#include <vadudevud/utils.h>
#include <vek/vek.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mirrad {

namespace {

// Prefix put before each absolute path used here by rooted(): with a root of /tmp/t the packages
// are read from /tmp/t/etc/config. Set once in config_init.
std::string g_root;
// Null until config_init has run; announce() tests for that, the handlers do not need to because
// they are registered after it is set.
qobi_context *g_ctx;
// The reply buffer shared by the handlers. Each one starts it afresh, fills it and sends it before
// it returns, so nothing in it may be kept from one call to the next.
blob_buf g_b;

std::string rooted(const std::string &p) { return g_root + p; }

std::string change_dir(const std::string &sid) { return rooted("/var/run/mirrad/vek-" + sid); }

// A configuration context that sees the session's changes (or, with an
// empty id, the files alone).
struct vek_ctx {
    vek_context *vc = vek_alloc_context();
    explicit vek_ctx(const std::string &sid)
    {
        // Without a context the object is left empty, so whoever creates one has to test `vc`
        // before using it.
        if (!vc)
            return;
        vek_set_confdir(vc, rooted("/etc/config").c_str());
        // With an empty id the changes are looked for in a directory that is not created here, so
        // that no session's change files are applied.
        std::string dir = sid.empty() ? rooted("/var/run/mirrad/vek-none") : change_dir(sid);
        if (!sid.empty()) {
            // mkdir_p is given a writable, terminated copy, so `dir` itself is still whole for the
            // call below. Mode 0700 keeps a session's pending changes to the daemon's own user.
            std::vector<char> d(dir.begin(), dir.end());
            d.push_back(0);
            mkdir_p(d.data(), 0700);
        }
        vek_set_savedir(vc, dir.c_str());
    }
    ~vek_ctx()
    {
        if (vc)
            vek_free_context(vc);
    }
};

// Turns the library's result into the bus status a handler returns. Errors without a case of their
// own, failed file access for instance, all end as the unknown error.
int vek_status(int err)
{
    switch (err) {
    case VEK_OK: return 0;
    case VEK_ERR_NOTFOUND: return QOBI_STATUS_NOT_FOUND;
    case VEK_ERR_INVAL:
    case VEK_ERR_DUPLICATE:
    case VEK_ERR_PARSE: return QOBI_STATUS_INVALID_ARGUMENT;
    case VEK_ERR_MEM: return QOBI_STATUS_NO_MEMORY;
    default: return QOBI_STATUS_UNKNOWN_ERROR;
    }
}

// These number the entries of `policy`, the slots of each handler's `tb` and the bits of the masks
// in `methods`. A new field goes before A_MAX and at the same place in `policy`; otherwise
// handlers would read one field under another's name.
enum {
    A_SID, A_CONFIG, A_SECTION, A_OPTION, A_TYPE, A_NAME, A_VALUES, A_OPTIONS, A_SECTIONS,
    A_ROLLBACK, A_TIMEOUT, A_MAX
};
const blobmsg_policy policy[A_MAX] = {
    {"qobi_rpc_session", BLOBMSG_TYPE_STRING}, {"config", BLOBMSG_TYPE_STRING},
    {"section", BLOBMSG_TYPE_STRING},          {"option", BLOBMSG_TYPE_STRING},
    {"type", BLOBMSG_TYPE_STRING},             {"name", BLOBMSG_TYPE_STRING},
    {"values", BLOBMSG_TYPE_TABLE},            {"options", BLOBMSG_TYPE_ARRAY},
    {"sections", BLOBMSG_TYPE_ARRAY},          {"rollback", BLOBMSG_TYPE_BOOL},
    {"timeout", BLOBMSG_TYPE_INT32},
};

// Null for a field the caller left out, so a required field is tested before its text is used. The
// text lies in the message and is not a copy.
const char *str(blob_attr **tb, int i) { return tb[i] ? blobmsg_get_string(tb[i]) : nullptr; }

// The package of the call, checked for the session's right `perm`.
int checked_package(blob_attr **tb, const char *perm)
{
    // The package name becomes part of file paths and of the dotted texts given to change(), so it
    // is checked before anything is built from it.
    if (!tb[A_SID] || !tb[A_CONFIG] || !vek_validate_package(str(tb, A_CONFIG)))
        return QOBI_STATUS_INVALID_ARGUMENT;
    // The right is asked for per package: a session may read one package and be refused another.
    // Handlers call this before they load anything.
    if (!session_access(str(tb, A_SID), "vek", str(tb, A_CONFIG), perm))
        return QOBI_STATUS_PERMISSION_DENIED;
    return 0;
}

// ---- reading ----

void put_option(blob_buf *b, vek_option *o)
{
    // A list becomes an array of unnamed strings, anything else a single string. Numbers and
    // booleans are not recognised here: a stored 1 is sent as the text "1".
    if (o->kind == VEK_TYPE_LIST) {
        void *a = blobmsg_open_array(b, o->name.c_str());
        for (auto &i : o->items)
            blobmsg_add_string(b, nullptr, i.c_str());
        blobmsg_close_array(b, a);
    } else {
        blobmsg_add_string(b, o->name.c_str(), o->value.c_str());
    }
}

// With `named` the section gets a table of its own under its name, for replies that hold several.
// Without it the fields go straight into the table the caller has open.
void put_section(blob_buf *b, vek_section *s, int index, bool named)
{
    void *t = named ? blobmsg_open_table(b, s->name.c_str()) : nullptr;
    blobmsg_add_u8(b, ".anonymous", s->anonymous);
    blobmsg_add_string(b, ".type", s->type_name.c_str());
    blobmsg_add_string(b, ".name", s->name.c_str());
    blobmsg_add_u32(b, ".index", uint32_t(index));
    for (vek_option *o : vek_each<vek_option>(s->options))
        put_option(b, o);
    if (t)
        blobmsg_close_table(b, t);
}

// Serves both "get" and "state" and answers in one of three shapes: one option as "value", one
// section's fields in "values", or the package's sections, each a table within "values", filtered
// by type if one is given.
int m_get(qobi_context *, qobi_object *, qobi_request_data *req, const char *method, blob_attr *msg)
{
    blob_attr *tb[A_MAX];
    blobmsg_parse(policy, A_MAX, tb, blob_data(msg), unsigned(blob_len(msg)));
    if (int st = checked_package(tb, "read"))
        return st;
    // strcmp gives 0 only for "state", which therefore gets the empty id and sees the files alone;
    // "get" gets the session's id and sees its pending changes as well.
    vek_ctx c(strcmp(method, "state") ? str(tb, A_SID) : "");
    vek_package *p = nullptr;
    if (!c.vc)
        return QOBI_STATUS_NO_MEMORY;
    if (int err = vek_load(c.vc, str(tb, A_CONFIG), &p))
        return vek_status(err);
    // The returns below for a section or option that is not found leave this reply half built.
    // That does no harm, as it is never sent and the next reply starts the buffer again.
    blobmsg_buf_init(&g_b);
    if (tb[A_SECTION]) {
        vek_section *s = vek_lookup_section(c.vc, p, str(tb, A_SECTION));
        if (!s)
            return QOBI_STATUS_NOT_FOUND;
        if (tb[A_OPTION]) {
            vek_option *o = vek_lookup_option(c.vc, s, str(tb, A_OPTION));
            if (!o)
                return QOBI_STATUS_NOT_FOUND;
            if (o->kind == VEK_TYPE_LIST) {
                void *a = blobmsg_open_array(&g_b, "value");
                for (auto &i : o->items)
                    blobmsg_add_string(&g_b, nullptr, i.c_str());
                blobmsg_close_array(&g_b, a);
            } else {
                blobmsg_add_string(&g_b, "value", o->value.c_str());
            }
        } else {
            // The index is the section's place among all sections of the package, whatever their
            // type, so it agrees with the one the whole-package reply gives.
            int index = 0;
            for (vek_section *x : vek_each<vek_section>(p->sections)) {
                if (x == s)
                    break;
                index++;
            }
            void *t = blobmsg_open_table(&g_b, "values");
            put_section(&g_b, s, index, false);
            blobmsg_close_table(&g_b, t);
        }
    } else {
        void *t = blobmsg_open_table(&g_b, "values");
        int index = 0;
        for (vek_section *s : vek_each<vek_section>(p->sections)) {
            if (!tb[A_TYPE] || s->type_name == str(tb, A_TYPE))
                put_section(&g_b, s, index, true);
            // Counted for skipped sections too. With sections of types a, b, a and a filter on a,
            // the two replies carry index 0 and 2, not 0 and 1.
            index++;
        }
        blobmsg_close_table(&g_b, t);
    }
    qobi_send_reply(g_ctx, req, blob_buf_head(&g_b));
    return 0;
}

// ---- changing ----

// Runs one change given as "package.section[.option][=value]" text.
int change(vek_context *vc, int (*op)(vek_context *, vek_ptr *), const std::string &text)
{
    // The parser gets a writable, terminated copy. It has to live until `op` has run, since `ptr`
    // may refer to text inside it.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    vek_ptr ptr;
    int err = vek_parse_ptr(vc, &ptr, buf.data());
    // `op` runs only on text that parsed. It alters the loaded package in `vc`; the session's
    // change file is written later by save().
    if (!err)
        err = op(vc, &ptr);
    return err;
}

// A value as the configuration keeps it: strings as they are, numbers and
// booleans as their text.
bool value_text(blob_attr *a, std::string *out)
{
    // The bus hands integers over unsigned, so the casts bring back the sign: 0xffffffff as a
    // 32-bit value becomes "-1". Tables, nested arrays and other types have no text form and give
    // false.
    switch (blobmsg_type(a)) {
    case BLOBMSG_TYPE_STRING: *out = blobmsg_get_string(a); return true;
    case BLOBMSG_TYPE_BOOL: *out = blobmsg_get_bool(a) ? "1" : "0"; return true;
    case BLOBMSG_TYPE_INT32: *out = std::to_string(int32_t(blobmsg_get_u32(a))); return true;
    case BLOBMSG_TYPE_INT64: *out = std::to_string(int64_t(blobmsg_get_u64(a))); return true;
    default: return false;
    }
}

// Sets the options of `values` on a section; every name and value is
// checked before the first change.
int set_values(vek_context *vc, const std::string &pkg, const std::string &section, blob_attr *values)
{
    blob_attr *cur, *item;
    size_t rem, irem;
    std::string text;
    // This pass converts each value only to learn whether it can be converted; `text` is
    // overwritten each time. A bad last entry thus refuses the call before the first option is
    // touched.
    blobmsg_for_each_attr(cur, values, rem) {
        if (!vek_validate_name(blobmsg_name(cur)))
            return VEK_ERR_INVAL;
        if (blobmsg_type(cur) == BLOBMSG_TYPE_ARRAY) {
            blobmsg_for_each_attr(item, cur, irem)
                if (!value_text(item, &text))
                    return VEK_ERR_INVAL;
        } else if (!value_text(cur, &text)) {
            return VEK_ERR_INVAL;
        }
    }
    // The results of value_text are not tested here, as the pass above has already converted the
    // same values.
    blobmsg_for_each_attr(cur, values, rem) {
        std::string base = pkg + "." + section + "." + blobmsg_name(cur);
        int err = 0;
        if (blobmsg_type(cur) == BLOBMSG_TYPE_ARRAY) {
            // A list is replaced as a whole.
            vek_ptr probe;
            std::string t = base;
            std::vector<char> buf(t.begin(), t.end());
            buf.push_back(0);
            // Only an option that exists is deleted, so a list set for the first time goes
            // straight to the additions. Setting ["a", "b"] on an existing list runs a delete,
            // then adds "a", then "b". An empty array leaves just the delete, and the option is
            // gone.
            if (!vek_lookup_ptr(vc, &probe, buf.data(), true) && probe.o)
                err = change(vc, vek_delete, base);
            blobmsg_for_each_attr(item, cur, irem) {
                value_text(item, &text);
                // After an error the loop still walks the remaining items but changes nothing
                // more, so the first error is the one returned.
                if (!err)
                    err = change(vc, vek_add_list, base + "=" + text);
            }
        } else {
            value_text(cur, &text);
            err = change(vc, vek_set, base + "=" + text);
        }
        // Options set before the failure exist only in `vc`. The caller must not save then, or
        // half of the call would reach the session's changes.
        if (err)
            return err;
    }
    return 0;
}

// Appends the changes made to the loaded package to the session's change
// file.
int save(vek_context *vc, const char *pkg)
{
    // The package is found by name among those loaded in this context, so it has to be loaded
    // before; otherwise the result is "not found".
    for (vek_package *p : vek_each<vek_package>(vc->root))
        if (p->name == pkg)
            return vek_save(vc, p);
    return VEK_ERR_NOTFOUND;
}

// Carries out "add", "set", "delete" and "rename" in the same way: load the package with the
// session's changes, alter it in memory, then save. Any return before save() drops the alterations
// with the context, so a call takes effect as a whole or not at all.
int m_change(qobi_context *, qobi_object *, qobi_request_data *req, const char *method, blob_attr *msg)
{
    blob_attr *tb[A_MAX];
    blobmsg_parse(policy, A_MAX, tb, blob_data(msg), unsigned(blob_len(msg)));
    if (int st = checked_package(tb, "write"))
        return st;
    std::string pkg = str(tb, A_CONFIG);
    const char *sec = str(tb, A_SECTION);
    // The section name is joined into "package.section" texts below, so it is checked before any
    // of them is built.
    if (sec && !vek_validate_name(sec))
        return QOBI_STATUS_INVALID_ARGUMENT;
    vek_ctx c(str(tb, A_SID));
    if (!c.vc)
        return QOBI_STATUS_NO_MEMORY;
    vek_package *p = nullptr;
    if (int err = vek_load(c.vc, pkg.c_str(), &p))
        return vek_status(err);
    int err = 0;
    // Handled ahead of the test for a section, because "add" makes its own and takes its name from
    // "name".
    if (!strcmp(method, "add")) {
        const char *type = str(tb, A_TYPE), *name = str(tb, A_NAME);
        if (!type || !vek_validate_type(type) || (name && !vek_validate_name(name)))
            return QOBI_STATUS_INVALID_ARGUMENT;
        std::string section;
        // A named section is made by setting "package.name=type". An unnamed one gets its name
        // from the library, and the reply is how the caller learns it.
        if (name) {
            err = change(c.vc, vek_set, pkg + "." + name + "=" + type);
            section = name;
        } else {
            vek_section *s = nullptr;
            err = vek_add_section(c.vc, p, type, &s);
            if (!err)
                section = s->name;
        }
        if (!err && tb[A_VALUES])
            err = set_values(c.vc, pkg, section, tb[A_VALUES]);
        if (!err)
            err = save(c.vc, pkg.c_str());
        if (err)
            return vek_status(err);
        blobmsg_buf_init(&g_b);
        blobmsg_add_string(&g_b, "section", section.c_str());
        qobi_send_reply(g_ctx, req, blob_buf_head(&g_b));
        return 0;
    }
    if (!sec)
        return QOBI_STATUS_INVALID_ARGUMENT;
    std::string base = pkg + "." + sec;
    // The remaining methods work on a section that is already there; "set" does not create one.
    if (!vek_lookup_section(c.vc, p, sec))
        return QOBI_STATUS_NOT_FOUND;
    if (!strcmp(method, "set")) {
        if (!tb[A_VALUES])
            return QOBI_STATUS_INVALID_ARGUMENT;
        err = set_values(c.vc, pkg, sec, tb[A_VALUES]);
    } else if (!strcmp(method, "delete")) {
        // "options" goes before "option", and with neither the whole section is deleted. An empty
        // "options" array still counts as given: it deletes nothing and leaves the section in
        // place.
        if (tb[A_OPTIONS]) {
            if (blobmsg_check_array(tb[A_OPTIONS], BLOBMSG_TYPE_STRING) < 0)
                return QOBI_STATUS_INVALID_ARGUMENT;
            blob_attr *cur;
            size_t rem;
            blobmsg_for_each_attr(cur, tb[A_OPTIONS], rem) {
                // A bad name in the middle of the array returns without saving, so the deletions
                // made before it are dropped too.
                if (!vek_validate_name(blobmsg_get_string(cur)))
                    return QOBI_STATUS_INVALID_ARGUMENT;
                // Looked up anew for each name instead of keeping a pointer across a delete. Names
                // the section does not have are passed over without an error.
                vek_section *s = vek_lookup_section(c.vc, p, sec);
                if (s && vek_lookup_option(c.vc, s, blobmsg_get_string(cur)) && !err)
                    err = change(c.vc, vek_delete, base + "." + blobmsg_get_string(cur));
            }
        } else if (tb[A_OPTION]) {
            if (!vek_validate_name(str(tb, A_OPTION)))
                return QOBI_STATUS_INVALID_ARGUMENT;
            err = change(c.vc, vek_delete, base + "." + str(tb, A_OPTION));
        } else {
            err = change(c.vc, vek_delete, base);
        }
    } else if (!strcmp(method, "rename")) {
        const char *name = str(tb, A_NAME);
        const char *opt = str(tb, A_OPTION);
        if (!name || !vek_validate_name(name) || (opt && !vek_validate_name(opt)))
            return QOBI_STATUS_INVALID_ARGUMENT;
        // The new name takes the place of a value: "net.lan.mtu=size" renames the option mtu, and
        // without an option "net.lan=wan" renames the section.
        err = change(c.vc, vek_rename, base + (opt ? std::string(".") + opt : "") + "=" + name);
    }
    if (!err)
        err = save(c.vc, pkg.c_str());
    return vek_status(err);
}

// Moves the named sections to the front positions in the order given, through one load and one
// save. Sections the caller does not list are not touched directly.
int m_order(qobi_context *, qobi_object *, qobi_request_data *, const char *, blob_attr *msg)
{
    blob_attr *tb[A_MAX];
    blobmsg_parse(policy, A_MAX, tb, blob_data(msg), unsigned(blob_len(msg)));
    if (int st = checked_package(tb, "write"))
        return st;
    if (!tb[A_SECTIONS] || blobmsg_check_array(tb[A_SECTIONS], BLOBMSG_TYPE_STRING) < 0)
        return QOBI_STATUS_INVALID_ARGUMENT;
    vek_ctx c(str(tb, A_SID));
    vek_package *p = nullptr;
    if (!c.vc)
        return QOBI_STATUS_NO_MEMORY;
    if (int err = vek_load(c.vc, str(tb, A_CONFIG), &p))
        return vek_status(err);
    blob_attr *cur;
    size_t rem;
    int pos = 0, err = 0;
    blobmsg_for_each_attr(cur, tb[A_SECTIONS], rem) {
        vek_section *s = vek_lookup_section(c.vc, p, blobmsg_get_string(cur));
        // Unknown names use up no position: for ["b", "x", "a"] without a section x, b goes to 0
        // and a to 1.
        if (!s)
            continue;
        if ((err = vek_reorder_section(c.vc, s, pos++)))
            break;
    }
    // A failed move ends the loop and nothing is saved, so the session keeps its earlier order.
    if (!err)
        err = vek_save(c.vc, p);
    return vek_status(err);
}

// The packages with changes of a session.
std::vector<std::string> changed_packages(const std::string &sid)
{
    // Works from the session's directory alone, without loading a package, in whatever order the
    // directory gives. Rights are not considered here; the callers filter the result by the right
    // they need.
    std::vector<std::string> out;
    DIR *d = opendir(change_dir(sid).c_str());
    // No directory means that the session has changed nothing yet, which is not an error.
    if (!d)
        return out;
    while (dirent *de = readdir(d)) {
        struct stat sb;
        std::string path = change_dir(sid) + "/" + de->d_name;
        // Takes non-empty regular files with a valid package name. This leaves out "." and "..",
        // and files that hold no change.
        if (vek_validate_package(de->d_name) && !stat(path.c_str(), &sb) && S_ISREG(sb.st_mode) && sb.st_size)
            out.push_back(de->d_name);
    }
    closedir(d);
    return out;
}

// These words are part of the "changes" reply, so clients depend on them. A changed value is
// called "set", like the method that makes it.
const char *command_name(int cmd)
{
    switch (cmd) {
    case VEK_CMD_ADD: return "add";
    case VEK_CMD_REMOVE: return "remove";
    case VEK_CMD_CHANGE: return "set";
    case VEK_CMD_RENAME: return "rename";
    case VEK_CMD_REORDER: return "order";
    case VEK_CMD_LIST_ADD: return "list-add";
    case VEK_CMD_LIST_DEL: return "list-del";
    default: return "unknown";
    }
}

int m_changes(qobi_context *, qobi_object *, qobi_request_data *req, const char *, blob_attr *msg)
{
    blob_attr *tb[A_MAX];
    blobmsg_parse(policy, A_MAX, tb, blob_data(msg), unsigned(blob_len(msg)));
    if (!tb[A_SID])
        return QOBI_STATUS_INVALID_ARGUMENT;
    std::string sid = str(tb, A_SID);
    std::vector<std::string> pkgs;
    // A package asked for by name and not readable is refused. Without a name, the unreadable ones
    // are left out of the answer without a word.
    if (tb[A_CONFIG]) {
        if (int st = checked_package(tb, "read"))
            return st;
        pkgs.push_back(str(tb, A_CONFIG));
    } else {
        for (auto &p : changed_packages(sid))
            if (session_access(sid.c_str(), "vek", p.c_str(), "read"))
                pkgs.push_back(p);
    }
    vek_ctx c(sid);
    if (!c.vc)
        return QOBI_STATUS_NO_MEMORY;
    blobmsg_buf_init(&g_b);
    void *t = blobmsg_open_table(&g_b, "changes");
    for (auto &name : pkgs) {
        vek_package *p = nullptr;
        // A package that fails to load or has no saved changes gets no entry; the others are still
        // reported.
        if (vek_load(c.vc, name.c_str(), &p) || !p || p->saved_delta.empty())
            continue;
        void *a = blobmsg_open_array(&g_b, name.c_str());
        for (auto &d : p->saved_delta) {
            // Each change is an array read by position: command, section, then option and value
            // where present. Setting an option gives ["set", "lan", "mtu", "1400"]. Without an
            // option the value moves up to third place, so a reader has to go by the length and
            // the command.
            void *e = blobmsg_open_array(&g_b, nullptr);
            blobmsg_add_string(&g_b, nullptr, command_name(d.cmd));
            blobmsg_add_string(&g_b, nullptr, d.section.c_str());
            if (!d.option.empty())
                blobmsg_add_string(&g_b, nullptr, d.option.c_str());
            if (d.has_value)
                blobmsg_add_string(&g_b, nullptr, d.value.c_str());
            blobmsg_close_array(&g_b, e);
        }
        blobmsg_close_array(&g_b, a);
    }
    blobmsg_close_table(&g_b, t);
    qobi_send_reply(g_ctx, req, blob_buf_head(&g_b));
    return 0;
}

int m_revert(qobi_context *, qobi_object *, qobi_request_data *, const char *, blob_attr *msg)
{
    blob_attr *tb[A_MAX];
    blobmsg_parse(policy, A_MAX, tb, blob_data(msg), unsigned(blob_len(msg)));
    if (int st = checked_package(tb, "write"))
        return st;
    vek_ctx c(str(tb, A_SID));
    if (!c.vc)
        return QOBI_STATUS_NO_MEMORY;
    // "revert" takes neither section nor option, so the text is the package name alone and the
    // revert covers the package as a whole.
    std::string text = str(tb, A_CONFIG);
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    vek_ptr ptr;
    int err = vek_parse_ptr(c.vc, &ptr, buf.data());
    if (!err)
        err = vek_revert(c.vc, &ptr);
    return vek_status(err);
}

// ---- commit, apply and rollback ----

void announce(const std::string &pkg)
{
    // Tells the "service" object that a package's files have changed. Failure is not reported to
    // the caller: the files are already in place, and a missing listener must not make a commit
    // fail.
    uint32_t id;
    if (!g_ctx || qobi_lookup_id(g_ctx, "service", &id))
        return; // nobody to tell
    // A buffer of its own, so that a reply being built in g_b is not disturbed.
    blob_buf b = {};
    blobmsg_buf_init(&b);
    blobmsg_add_string(&b, "type", "config.change");
    void *t = blobmsg_open_table(&b, "data");
    blobmsg_add_string(&b, "package", pkg.c_str());
    blobmsg_close_table(&b, t);
    // Fire and forget: the request frees itself when it completes.
    auto *req = new qobi_request();
    // The request must outlive this function. If the call cannot be sent nothing will complete it,
    // so it is deleted here; otherwise the completion callback owns it and deletes it, whatever
    // the status.
    if (qobi_invoke_async(g_ctx, id, "event", blob_buf_head(&b), req)) {
        delete req;
    } else {
        // Set before the request is handed over, so that a completion always finds it.
        req->complete_cb = [](qobi_request *r, int) { delete r; };
        qobi_complete_request_async(g_ctx, req);
    }
    blob_buf_free(&b);
}

// Opens a context for the session, so that loading brings in its pending changes, and writes the
// result to the package's file. Returns the library's error, which callers pass through
// vek_status. The right to write is checked by the callers.
int commit_package(const std::string &sid, const std::string &pkg)
{
    vek_ctx c(sid);
    vek_package *p = nullptr;
    if (!c.vc)
        return VEK_ERR_MEM;
    int err = vek_load(c.vc, pkg.c_str(), &p);
    if (!err)
        err = vek_commit(c.vc, &p, false);
    return err;
}

int m_commit(qobi_context *, qobi_object *, qobi_request_data *, const char *, blob_attr *msg)
{
    blob_attr *tb[A_MAX];
    blobmsg_parse(policy, A_MAX, tb, blob_data(msg), unsigned(blob_len(msg)));
    if (int st = checked_package(tb, "write"))
        return st;
    int err = commit_package(str(tb, A_SID), str(tb, A_CONFIG));
    // Only after a successful commit: services read the files when told, so they must find the new
    // content there.
    if (!err)
        announce(str(tb, A_CONFIG));
    return vek_status(err);
}

// The files as they were before an apply with rollback.
struct rollback_state {
    // The session that applied; "confirm" and "rollback" are refused to any other.
    std::string sid;
    // A package that had no file is kept as (false, ""), and restoring it means deleting the file
    // the commit made. An empty file is (true, "") and is written back empty.
    std::map<std::string, std::pair<bool, std::string>> files; // package -> (existed, content)
    // Part of the state itself, so it has to be cancelled before the state is freed; otherwise the
    // event loop would keep a pointer to freed memory.
    uloop_timeout timer = {};
};
// Set exactly while an apply waits for its confirmation. There is one for the whole daemon, not
// one per session.
std::unique_ptr<rollback_state> g_rollback;

// Appends to `out`, so the caller passes an empty string. False when the file cannot be opened or
// a read fails; an empty file gives true.
bool read_file(const std::string &path, std::string *out)
{
    fd_guard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
        return false;
    char buf[16384];
    ssize_t n;
    while ((n = read(fd.fd, buf, sizeof(buf))) > 0)
        out->append(buf, size_t(n));
    return n == 0;
}

// Replaces the file through a temporary one in the same directory, so that rename works within one
// file system and readers see either the old content or the new, never a part.
bool write_file(const std::string &path, const std::string &data)
{
    std::string tmp = path + ".XXXXXX";
    // mkstemp writes the chosen name over the XXXXXX in `tmp`, which rename and unlink use further
    // down.
    fd_guard fd(mkstemp(tmp.data()));
    if (fd.fd < 0)
        return false;
    bool ok = true;
    size_t off = 0;
    while (ok && off < data.size()) {
        ssize_t n = write(fd.fd, data.data() + off, data.size() - off);
        // An interrupted write is tried again from the same offset. A write of zero bytes counts
        // as a failure, as the loop might otherwise never end.
        ok = n > 0 || (n < 0 && errno == EINTR);
        off += n > 0 ? size_t(n) : 0;
    }
    // mkstemp creates the file with mode 0600, so the mode is widened for other readers. The data
    // is synced before the rename, so that a power loss does not leave the final name on an
    // unwritten file.
    ok = ok && fchmod(fd.fd, 0644) == 0 && fsync(fd.fd) == 0;
    fd.reset();
    if (!ok || rename(tmp.c_str(), path.c_str())) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Puts the kept files back and ends the pending apply. Needs g_rollback to be set. Reached from
// the time-out, from "rollback" and from config_done.
void restore()
{
    // Taken out of the global first, so no apply counts as pending any more and the state is freed
    // on return.
    std::unique_ptr<rollback_state> r = std::move(g_rollback);
    uloop_timeout_cancel(&r->timer);
    for (auto &[pkg, f] : r->files) {
        std::string path = rooted("/etc/config/" + pkg);
        // A file that is already gone is as good as deleted, hence ENOENT passes. A failure is
        // logged and the loop goes on, so one bad package does not keep the others from being
        // restored.
        bool ok = f.first ? write_file(path, f.second) : (unlink(path.c_str()) == 0 || errno == ENOENT);
        if (!ok)
            ULOG_ERR("Failed to restore %s: %s\n", path.c_str(), strerror(errno));
        announce(pkg);
    }
}

void rollback_timeout_cb(uloop_timeout *) { restore(); }

int m_apply(qobi_context *, qobi_object *, qobi_request_data *, const char *, blob_attr *msg)
{
    blob_attr *tb[A_MAX];
    blobmsg_parse(policy, A_MAX, tb, blob_data(msg), unsigned(blob_len(msg)));
    if (!tb[A_SID])
        return QOBI_STATUS_INVALID_ARGUMENT;
    std::string sid = str(tb, A_SID);
    bool rollback = tb[A_ROLLBACK] && blobmsg_get_bool(tb[A_ROLLBACK]);
    // In seconds. Missing or 0 becomes 30 below, so the timer is set to 30 * 1000 = 30000 ms.
    // Without rollback the value is checked but not used.
    int timeout = tb[A_TIMEOUT] ? int32_t(blobmsg_get_u32(tb[A_TIMEOUT])) : 0;
    if (timeout < 0)
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (rollback && g_rollback)
        return QOBI_STATUS_PERMISSION_DENIED; // one pending apply at a time
    std::vector<std::string> pkgs;
    // Changes to packages the session may not write are not committed and stay pending.
    for (auto &p : changed_packages(sid))
        if (session_access(sid.c_str(), "vek", p.c_str(), "write"))
            pkgs.push_back(p);
    std::unique_ptr<rollback_state> r;
    if (rollback) {
        r = std::make_unique<rollback_state>();
        r->sid = sid;
        // The files are read before the first commit, as afterwards the old content is gone.
        for (auto &p : pkgs) {
            std::string content;
            bool existed = read_file(rooted("/etc/config/" + p), &content);
            r->files[p] = {existed, content};
        }
    }
    int err = 0;
    for (auto &p : pkgs) {
        int e = commit_package(sid, p);
        // Keeps the first error while the remaining packages are still committed: results of 0,
        // "not found" and "invalid" are reported as "not found". Only the packages that went
        // through are announced.
        err = err ? err : e;
        if (!e)
            announce(p);
    }
    // Done even when a commit failed, because others may have succeeded and must still be undone
    // if no confirmation comes. The state is held as well when there was nothing to commit.
    if (rollback) {
        g_rollback = std::move(r);
        g_rollback->timer.cb = rollback_timeout_cb;
        // The time-out the caller asked for, and no other: the client's
        // confirmation must come before the files go back.
        uloop_timeout_set(&g_rollback->timer, (timeout ? timeout : 30) * 1000);
    }
    return vek_status(err);
}

// Ends a pending apply either way: "rollback" puts the old files back at once, "confirm" keeps the
// new ones and forgets the old.
int m_confirm(qobi_context *, qobi_object *, qobi_request_data *, const char *method, blob_attr *msg)
{
    blob_attr *tb[A_MAX];
    blobmsg_parse(policy, A_MAX, tb, blob_data(msg), unsigned(blob_len(msg)));
    if (!tb[A_SID])
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (!g_rollback)
        return QOBI_STATUS_NO_DATA;
    if (g_rollback->sid != str(tb, A_SID))
        return QOBI_STATUS_PERMISSION_DENIED;
    if (!strcmp(method, "rollback")) {
        restore();
        return 0;
    }
    // Cancelled before the reset, which frees the timer along with the state.
    uloop_timeout_cancel(&g_rollback->timer);
    g_rollback.reset();
    return 0;
}

int m_reload(qobi_context *, qobi_object *, qobi_request_data *, const char *, blob_attr *)
{
    return 0; // nothing is cached: every call reads the files
}

// Handlers shared by several methods tell them apart by the name they are called with, so a name
// changed here must change in the handler too. The mask lists a method's fields as bits, 1 | 2 = 3
// for "commit", but each handler that parses its message does so with the full policy.
const qobi_method methods[] = {
    {"get", m_get, (1 << A_SID) | (1 << A_CONFIG) | (1 << A_SECTION) | (1 << A_OPTION) | (1 << A_TYPE), 0,
     policy, A_MAX},
    {"state", m_get, (1 << A_SID) | (1 << A_CONFIG) | (1 << A_SECTION) | (1 << A_OPTION) | (1 << A_TYPE), 0,
     policy, A_MAX},
    {"add", m_change, (1 << A_SID) | (1 << A_CONFIG) | (1 << A_TYPE) | (1 << A_NAME) | (1 << A_VALUES), 0,
     policy, A_MAX},
    {"set", m_change, (1 << A_SID) | (1 << A_CONFIG) | (1 << A_SECTION) | (1 << A_VALUES), 0, policy, A_MAX},
    {"delete", m_change, (1 << A_SID) | (1 << A_CONFIG) | (1 << A_SECTION) | (1 << A_OPTION) | (1 << A_OPTIONS),
     0, policy, A_MAX},
    {"rename", m_change, (1 << A_SID) | (1 << A_CONFIG) | (1 << A_SECTION) | (1 << A_OPTION) | (1 << A_NAME), 0,
     policy, A_MAX},
    {"order", m_order, (1 << A_SID) | (1 << A_CONFIG) | (1 << A_SECTIONS), 0, policy, A_MAX},
    {"changes", m_changes, (1 << A_SID) | (1 << A_CONFIG), 0, policy, A_MAX},
    {"revert", m_revert, (1 << A_SID) | (1 << A_CONFIG), 0, policy, A_MAX},
    {"commit", m_commit, (1 << A_SID) | (1 << A_CONFIG), 0, policy, A_MAX},
    {"apply", m_apply, (1 << A_SID) | (1 << A_ROLLBACK) | (1 << A_TIMEOUT), 0, policy, A_MAX},
    {"confirm", m_confirm, 1 << A_SID, 0, policy, A_MAX},
    {"rollback", m_confirm, 1 << A_SID, 0, policy, A_MAX},
    {"reload_config", m_reload, 1 << A_SID, 0, policy, A_MAX},
};
// The type and the object live as long as the program, so the pointers given to the bus in
// config_init stay valid.
qobi_object_type vek_type = {"vek", 0, methods, int(sizeof(methods) / sizeof(methods[0]))};
qobi_object vek_obj;

} // namespace

int config_init(qobi_context *ctx, const session_config &cfg)
{
    // Context and root are stored before the object is added, because the handlers use both as
    // soon as calls can arrive.
    g_ctx = ctx;
    g_root = cfg.root;
    vek_obj.name = "vek";
    vek_obj.type = &vek_type;
    vek_obj.methods = methods;
    vek_obj.n_methods = vek_type.n_methods;
    return qobi_add_object(ctx, &vek_obj) ? -1 : 0;
}

// Has to run while the bus context still exists, since restoring also announces each package
// through it.
void config_done()
{
    // A pending rollback is carried out: the daemon cannot confirm it later.
    if (g_rollback)
        restore();
    blob_buf_free(&g_b);
}

} // namespace mirrad
