// The file backend: packages in the configuration directory, change records
// in per-package change files, atomic commit and revert.
//
// A change file holds one change record per line in the pointer syntax,
// prefixed by the command ("+" add section, "-" remove, "" change, "@" rename,
// "^" reorder, "|" list add, "~" list delete), the value in single quotes:
//
//     network.lan.ipaddr='192.168.1.1'
//     -network.wan6
//     +network.cfg03a1f0='interface'
//
// Writers are serialised with flock(): appending to a change file holds its
// lock, and a commit holds the lock of the configuration file (taken on the
// file itself, re-checked after each wait because a commit replaces the
// inode) and then the lock of the change file. A commit writes the new
// configuration to a temporary file in the same directory, syncs it and
// renames it over the old one, so a crash leaves either the old or the new
// file, never a mix.
#include "vek_internal.h"

#include <vadudevud/utils.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct file_guard {
    FILE *f = nullptr;
    explicit file_guard(FILE *x) : f(x) {}
    file_guard(const file_guard &) = delete;
    file_guard &operator=(const file_guard &) = delete;
    ~file_guard()
    {
        if (f)
            fclose(f);
    }
};

const char *const cmd_prefix[] = {"+", "-", "", "@", "^", "|", "~"};

std::string pkg_path(const std::string &dir, const char *name)
{
    // The name has been checked as a package name: it holds no "/" and no
    // ".", so the path stays inside dir.
    return dir + "/" + name;
}

void check_name(const char *name)
{
    if (!name || !vek_validate_package(name) || strlen(name) > NAME_MAX)
        vek_throw(VEK_ERR_INVAL);
}

int flock_retry(int fd, int op)
{
    int rc;
    do
        rc = flock(fd, op);
    while (rc < 0 && errno == EINTR);
    return rc;
}

// Change directories live in shared places such as /tmp: one that another
// user made (or a symlink planted in its place) could feed changes into a
// commit or redirect writes, so only a real directory owned by this user or
// by root is used.
enum class dir_state { missing, trusted, untrusted };

dir_state check_dir(const std::string &dir)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) < 0)
        return errno == ENOENT ? dir_state::missing : dir_state::untrusted;
    if (!S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0))
        return dir_state::untrusted;
    return dir_state::trusted;
}

// Creates dir (and its parents) with mode 0700 when missing.
void make_dir(const std::string &dir)
{
    std::string cur;
    size_t i = 0;
    while (i <= dir.size()) {
        size_t j = dir.find('/', i);
        if (j == std::string::npos)
            j = dir.size();
        cur.assign(dir, 0, j);
        if (!cur.empty() && mkdir(cur.c_str(), 0700) < 0 && errno != EEXIST)
            vek_throw(VEK_ERR_IO);
        i = j + 1;
    }
    if (check_dir(dir) != dir_state::trusted)
        vek_throw(VEK_ERR_IO);
}

// Opens and locks a change file; -1 (errno ENOENT) when it does not exist
// and create is false.
int open_delta(const std::string &path, bool create, int lock)
{
    int fd = open(path.c_str(), (create ? O_RDWR | O_CREAT : O_RDWR) | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == ENOENT && !create)
            return -1;
        vek_throw(VEK_ERR_IO);
    }
    if (flock_retry(fd, lock) < 0) {
        close(fd);
        vek_throw(VEK_ERR_IO);
    }
    return fd;
}

// Locks the configuration file at path, creating an empty one when it is
// missing. A commit replaces the file, so after the wait the lock must still
// be on the file that the path names.
int lock_config(const std::string &path)
{
    for (int tries = 0; tries < 1000; tries++) {
        int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            vek_throw(VEK_ERR_IO);
        if (flock_retry(fd, LOCK_EX) < 0) {
            close(fd);
            vek_throw(VEK_ERR_IO);
        }
        struct stat a, b;
        if (fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
            return fd;
        close(fd);
    }
    vek_throw(VEK_ERR_IO);
}

std::string read_fd(int fd)
{
    std::string out;
    if (lseek(fd, 0, SEEK_SET) < 0)
        vek_throw(VEK_ERR_IO);
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            vek_throw(VEK_ERR_IO);
        }
        if (n == 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

void write_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            vek_throw(VEK_ERR_IO);
        }
        off += (size_t)n;
    }
}

// Parses change lines from text.
void parse_delta_text(vek_context *ctx, const std::string &text, const std::string &pkg,
                      std::vector<vek_delta> *out)
{
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (!f) {
        if (text.empty())
            return;
        vek_throw(VEK_ERR_MEM);
    }
    file_guard g(f);
    vek_scanner sc;
    sc.ctx = ctx;
    sc.f = f;
    std::string saved_msg = ctx->pctx_msg;
    while (sc.read_line(false)) {
        size_t s, l;
        bool got;
        try {
            got = sc.next_arg(&s, &l);
        } catch (const vek_exception &e) {
            if (e.code != VEK_ERR_PARSE)
                throw;
            break;   // a torn last line: the records before it stand
        }
        if (!got)
            continue;
        vek_delta d;
        if (vek_parse_delta_line(std::string(sc.buf, s, l), pkg, &d))
            out->push_back(std::move(d));
    }
    ctx->pctx_msg = saved_msg;
}

// Reads the change file of pkg in dir; a missing, unreadable or untrusted
// directory has no changes.
void read_delta_path(vek_context *ctx, const std::string &dir, const std::string &pkg,
                     std::vector<vek_delta> *out)
{
    if (check_dir(dir) != dir_state::trusted)
        return;
    int fd = open(pkg_path(dir, pkg.c_str()).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES)
            return;
        vek_throw(VEK_ERR_IO);
    }
    fd_guard g(fd);
    if (flock_retry(fd, LOCK_SH) < 0)
        vek_throw(VEK_ERR_IO);
    parse_delta_text(ctx, read_fd(fd), pkg, out);
}

// The directories whose change files apply to a load, each once, the save
// directory last.
std::vector<std::string> delta_dirs(vek_context *ctx)
{
    std::vector<std::string> dirs;
    for (const std::string &d : ctx->delta_path)
        if (d != ctx->savedir && std::find(dirs.begin(), dirs.end(), d) == dirs.end())
            dirs.push_back(d);
    return dirs;
}

bool delta_matches(const vek_delta &d, const char *section, const char *option)
{
    if (section && d.section != section)
        return false;
    if (option && d.option != option)
        return false;
    return true;
}

// Imports the configuration file at path as package name; an empty package
// when the file is missing and missing_ok.
vek_package *import_file(vek_context *ctx, const std::string &path, const char *name,
                         bool missing_ok)
{
    // Opened without blocking so that a FIFO or device in the directory is
    // refused instead of waited on.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT && missing_ok)
            return vek_new_package(ctx, name);
        vek_throw(errno == ENOENT ? VEK_ERR_NOTFOUND : VEK_ERR_IO);
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) < 0) {
        close(fd);
        vek_throw(VEK_ERR_IO);
    }
    FILE *f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        vek_throw(VEK_ERR_MEM);
    }
    file_guard g(f);

    // Import into a detached package so that a failed parse leaves the
    // context as it was.
    vek_package *p = vek_new_package(ctx, name);
    try {
        vek_import_opts o;
        o.name = name;
        o.target = p;
        o.single = true;
        std::vector<vek_package *> out;
        vek_import_i(ctx, f, o, &out);
    } catch (...) {
        delete p;
        throw;
    }
    return p;
}

void apply_all(vek_context *ctx, vek_package *p, const std::vector<vek_delta> &list)
{
    bool was = ctx->internal;
    ctx->internal = true;
    try {
        for (const vek_delta &d : list)
            vek_apply_delta(ctx, p, d);
    } catch (...) {
        ctx->internal = was;
        throw;
    }
    ctx->internal = was;
}

// Writes the package to path through a temporary file and a rename.
void write_atomic(vek_context *ctx, const std::string &dir, const std::string &path,
                  vek_package *p)
{
    std::string text;
    int saved = ctx->flags;
    ctx->flags &= ~VEK_FLAG_EXPORT_NAME;
    try {
        vek_export_package(ctx, &text, p, false);
    } catch (...) {
        ctx->flags = saved;
        throw;
    }
    ctx->flags = saved;

    std::string tmpl = dir + "/." + p->name + ".vek-XXXXXX";
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back(0);
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        vek_throw(VEK_ERR_IO);
    fd_guard g(fd);
    try {
        struct stat st;
        mode_t mode = 0644;
        if (stat(path.c_str(), &st) == 0)
            mode = st.st_mode & 07777;
        write_all(fd, text);
        if (fchmod(fd, mode) < 0 || fsync(fd) < 0)
            vek_throw(VEK_ERR_IO);
        g.reset();
        if (rename(tmp.data(), path.c_str()) < 0)
            vek_throw(VEK_ERR_IO);
    } catch (...) {
        unlink(tmp.data());
        throw;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

// Removes the temporary files that interrupted commits of the package left
// behind; called with the package's configuration lock held, so no commit of
// it is writing one.
void remove_stale_temps(const std::string &dir, const std::string &name)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::string prefix = "." + name + ".vek-";
    while (dirent *e = readdir(d)) {
        if (!strncmp(e->d_name, prefix.c_str(), prefix.size()) && strlen(e->d_name) == prefix.size() + 6)
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

// Replaces old by p in the context's package list (same position).
void replace_package(vek_context *ctx, vek_package *old, vek_package *p)
{
    vek_element *next = old->next;
    vek_list_remove(&ctx->root, old);
    delete old;
    vek_list_insert_before(&ctx->root, next, p);
}

vek_package *load_i(vek_context *ctx, const char *name)
{
    check_name(name);
    if (vek_find_package(ctx, name))
        vek_throw(VEK_ERR_DUPLICATE);
    vek_package *p = import_file(ctx, pkg_path(ctx->confdir, name), name, false);
    try {
        p->path = pkg_path(ctx->confdir, name);
        p->backend = &vek_file_backend;
        std::vector<vek_delta> extra;
        for (const std::string &d : delta_dirs(ctx))
            read_delta_path(ctx, d, name, &extra);
        std::vector<vek_delta> own;
        read_delta_path(ctx, ctx->savedir, name, &own);
        apply_all(ctx, p, extra);
        apply_all(ctx, p, own);
        p->has_delta = true;
        if (ctx->flags & VEK_FLAG_SAVED_DELTA)
            p->saved_delta.swap(own);
        p->changed = false;
    } catch (...) {
        delete p;
        throw;
    }
    vek_list_append(&ctx->root, p);
    return p;
}

int file_load(vek_context *ctx, const char *name, vek_package **pkg)
{
    *pkg = load_i(ctx, name);
    return VEK_OK;
}

int file_commit(vek_context *ctx, vek_package **pkgp, bool overwrite)
{
    vek_package *old = *pkgp;
    const char *name = old->name.c_str();
    check_name(name);
    const std::string &dir = ctx->confdir;
    std::string path = pkg_path(dir, name);
    if (!old->path.empty() && old->path != path)
        vek_throw(VEK_ERR_INVAL);   // read from elsewhere: read-only here
    std::string dpath = pkg_path(ctx->savedir, name);

    struct stat st;
    if (stat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode))
        vek_throw(VEK_ERR_IO);
    dir_state save_state = check_dir(ctx->savedir);
    if (save_state == dir_state::untrusted)
        vek_throw(VEK_ERR_IO);
    fd_guard cfg(lock_config(path));
    remove_stale_temps(dir, old->name);
    fd_guard dl;
    if (save_state == dir_state::trusted)
        dl.reset(open_delta(dpath, false, LOCK_EX));

    std::vector<vek_delta> saved;
    if (dl.fd >= 0)
        parse_delta_text(ctx, read_fd(dl.fd), name, &saved);

    vek_package *p;
    if (overwrite) {
        write_atomic(ctx, dir, path, old);
        p = nullptr;
    } else {
        if (saved.empty() && old->delta.empty() && old->path == path)
            return VEK_OK;   // nothing to commit: the file stays untouched
        p = import_file(ctx, path, name, true);
        try {
            apply_all(ctx, p, saved);
            apply_all(ctx, p, old->delta);
            write_atomic(ctx, dir, path, p);
        } catch (...) {
            delete p;
            throw;
        }
    }
    if (dl.fd >= 0 && ftruncate(dl.fd, 0) < 0) {
        delete p;
        vek_throw(VEK_ERR_IO);
    }
    if (p) {
        p->path = path;
        p->backend = &vek_file_backend;
        p->has_delta = true;
        replace_package(ctx, old, p);
        *pkgp = p;
    } else {
        old->delta.clear();
        old->saved_delta.clear();
        old->path = path;
        old->has_delta = true;
        old->changed = false;
    }
    return VEK_OK;
}

int file_list_configs(vek_context *ctx, std::vector<std::string> *list)
{
    DIR *d = opendir(ctx->confdir.c_str());
    if (!d)
        vek_throw(errno == ENOENT ? VEK_ERR_NOTFOUND : VEK_ERR_IO);
    std::vector<std::string> names;
    try {
        for (;;) {
            errno = 0;
            dirent *e = readdir(d);
            if (!e) {
                if (errno)
                    vek_throw(VEK_ERR_IO);
                break;
            }
            if (!vek_validate_package(e->d_name))
                continue;
            std::string path = pkg_path(ctx->confdir, e->d_name);
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                names.emplace_back(e->d_name);
        }
    } catch (...) {
        closedir(d);
        throw;
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    list->swap(names);
    return VEK_OK;
}

} // namespace

vek_backend vek_file_backend = {"file", file_load, file_commit, file_list_configs};

// ---------------------------------------------------------------------------
// Change records.

std::string vek_delta_format(const char *pkg, const vek_delta &d)
{
    std::string s;
    if (d.cmd >= 0 && d.cmd <= VEK_CMD_LIST_DEL)
        s = cmd_prefix[d.cmd];
    s += pkg;
    s += '.';
    s += d.section;
    if (!d.option.empty()) {
        s += '.';
        s += d.option;
    }
    if (d.has_value) {
        s += '=';
        s += vek_quote(d.value);
    }
    return s;
}

bool vek_parse_delta_line(const std::string &arg, const std::string &pkg, vek_delta *d)
{
    *d = vek_delta{};
    size_t i = 0;
    d->cmd = VEK_CMD_CHANGE;
    if (!arg.empty()) {
        switch (arg[0]) {
        case '+': d->cmd = VEK_CMD_ADD; i = 1; break;
        case '-': d->cmd = VEK_CMD_REMOVE; i = 1; break;
        case '@': d->cmd = VEK_CMD_RENAME; i = 1; break;
        case '^': d->cmd = VEK_CMD_REORDER; i = 1; break;
        case '|': d->cmd = VEK_CMD_LIST_ADD; i = 1; break;
        case '~': d->cmd = VEK_CMD_LIST_DEL; i = 1; break;
        default: break;
        }
    }
    size_t eq = arg.find('=', i);
    std::string head = arg.substr(i, eq == std::string::npos ? std::string::npos : eq - i);
    if (eq != std::string::npos) {
        d->value = arg.substr(eq + 1);
        d->has_value = true;
    }
    size_t dot1 = head.find('.');
    if (dot1 == std::string::npos || head.compare(0, dot1, pkg) != 0 || dot1 != pkg.size())
        return false;
    size_t dot2 = head.find('.', dot1 + 1);
    d->section = head.substr(dot1 + 1, dot2 == std::string::npos ? std::string::npos : dot2 - dot1 - 1);
    if (dot2 != std::string::npos) {
        d->option = head.substr(dot2 + 1);
        if (!vek_validate_name(d->option.c_str()))
            return false;
    }
    if (!vek_validate_name(d->section.c_str()))
        return false;
    if (d->has_value && !vek_validate_text(d->value.c_str()))
        return false;
    switch (d->cmd) {
    case VEK_CMD_ADD:
    case VEK_CMD_RENAME:
    case VEK_CMD_REORDER:
    case VEK_CMD_LIST_ADD:
    case VEK_CMD_LIST_DEL:
    case VEK_CMD_CHANGE:
        return d->has_value;
    default:
        return true;
    }
}

void vek_read_delta_file(vek_context *ctx, const std::string &dir, const std::string &pkg,
                         std::vector<vek_delta> *out)
{
    read_delta_path(ctx, dir, pkg, out);
}

// Replays one change record; a record that no longer applies (its section was
// removed in the file, say) is skipped.
void vek_apply_delta(vek_context *ctx, vek_package *p, const vek_delta &d)
{
    vek_ptr ptr;
    ptr.p = p;
    ptr.package = p->name.c_str();
    ptr.section = d.section.c_str();
    ptr.option = d.option.empty() ? nullptr : d.option.c_str();
    ptr.value = d.has_value ? d.value.c_str() : nullptr;
    ptr.target = ptr.option ? VEK_TYPE_OPTION : VEK_TYPE_SECTION;
    try {
        switch (d.cmd) {
        case VEK_CMD_ADD: {
            vek_section *s = vek_lookup_section(ctx, p, ptr.section);
            if (!s) {
                if (vek_validate_type(ptr.value))
                    vek_add_section_i(ctx, p, ptr.value, ptr.section);
            } else if (s->type_name != d.value && vek_validate_type(ptr.value)) {
                s->type_name = d.value;
            }
            break;
        }
        case VEK_CMD_REMOVE:
            vek_delete_i(ctx, &ptr);
            break;
        case VEK_CMD_CHANGE:
            vek_set_i(ctx, &ptr);
            break;
        case VEK_CMD_RENAME:
            vek_rename_i(ctx, &ptr);
            break;
        case VEK_CMD_REORDER: {
            vek_section *s = vek_lookup_section(ctx, p, ptr.section);
            char *end = nullptr;
            long pos = strtol(d.value.c_str(), &end, 10);
            if (s && end && !*end && pos >= 0 && pos <= INT_MAX)
                vek_reorder_i(ctx, s, (int)pos);
            break;
        }
        case VEK_CMD_LIST_ADD:
            vek_add_list_i(ctx, &ptr);
            break;
        case VEK_CMD_LIST_DEL:
            vek_del_list_i(ctx, &ptr);
            break;
        default:
            break;
        }
    } catch (const vek_exception &) {
        // not applicable any more
    }
    p->changed = true;
}

// ---------------------------------------------------------------------------
// Public operations.

vek_package *vek_load_i(vek_context *ctx, const char *name)
{
    vek_backend *b = ctx->backend ? ctx->backend : &vek_file_backend;
    vek_package *p = nullptr;
    int rc = b->load(ctx, name, &p);
    if (rc)
        vek_throw(rc);
    return p;
}

int vek_load(vek_context *ctx, const char *name, vek_package **package)
{
    int rc = vek_guard(ctx, [&] {
        vek_package *p = vek_load_i(ctx, name);
        if (package)
            *package = p;
        return (int)VEK_OK;
    });
    if (ctx && rc == VEK_ERR_PARSE && (ctx->flags & VEK_FLAG_PERROR))
        vek_perror(ctx, name);
    return rc;
}

int vek_load_path(vek_context *ctx, const char *path, vek_package **package)
{
    return vek_guard(ctx, [&] {
        if (!path || path[0] != '/')
            return (int)VEK_ERR_INVAL;
        const char *name = strrchr(path, '/') + 1;
        check_name(name);
        if (vek_find_package(ctx, name))
            return (int)VEK_ERR_DUPLICATE;
        vek_package *p = import_file(ctx, path, name, false);
        p->path = path;
        p->backend = &vek_file_backend;
        vek_list_append(&ctx->root, p);
        if (package)
            *package = p;
        return (int)VEK_OK;
    });
}

int vek_unload(vek_context *ctx, vek_package *package)
{
    return vek_guard(ctx, [&] {
        if (!package)
            return (int)VEK_ERR_INVAL;
        for (vek_package *p : vek_each<vek_package>(ctx->root)) {
            if (p == package) {
                vek_list_remove(&ctx->root, p);
                delete p;
                return (int)VEK_OK;
            }
        }
        return (int)VEK_ERR_NOTFOUND;
    });
}

int vek_save(vek_context *ctx, vek_package *package)
{
    return vek_guard(ctx, [&] {
        if (!package)
            return (int)VEK_ERR_INVAL;
        if (package->delta.empty())
            return (int)VEK_OK;
        check_name(package->name.c_str());
        std::string text;
        for (const vek_delta &d : package->delta) {
            text += vek_delta_format(package->name.c_str(), d);
            text += '\n';
        }
        make_dir(ctx->savedir);
        fd_guard fd(open_delta(pkg_path(ctx->savedir, package->name.c_str()), true, LOCK_EX));
        if (lseek(fd.fd, 0, SEEK_END) < 0)
            vek_throw(VEK_ERR_IO);
        write_all(fd.fd, text);
        if (ctx->flags & VEK_FLAG_SAVED_DELTA) {
            package->saved_delta.reserve(package->saved_delta.size() + package->delta.size());
            for (vek_delta &d : package->delta)
                package->saved_delta.push_back(std::move(d));
        }
        package->delta.clear();
        return (int)VEK_OK;
    });
}

int vek_commit(vek_context *ctx, vek_package **package, bool overwrite)
{
    return vek_guard(ctx, [&] {
        if (!package || !*package)
            return (int)VEK_ERR_INVAL;
        vek_backend *b = (*package)->backend ? (*package)->backend : ctx->backend;
        if (!b || !b->commit)
            return (int)VEK_ERR_INVAL;
        return b->commit(ctx, package, overwrite);
    });
}

int vek_revert(vek_context *ctx, vek_ptr *ptr)
{
    return vek_guard(ctx, [&] {
        if (!ptr)
            return (int)VEK_ERR_INVAL;
        if (ptr->section && (ptr->flags & VEK_LOOKUP_EXTENDED || !vek_validate_name(ptr->section)))
            vek_lookup_i(ctx, ptr, true);   // "@type[index]" to a name
        const char *name = ptr->p ? ptr->p->name.c_str() : ptr->package;
        check_name(name);
        std::string pkg(name);
        std::string sec = ptr->section ? ptr->section : "";
        std::string opt = ptr->option ? ptr->option : "";
        const char *s = ptr->section ? sec.c_str() : nullptr;
        const char *o = ptr->option ? opt.c_str() : nullptr;

        dir_state save_state = check_dir(ctx->savedir);
        if (save_state == dir_state::untrusted)
            vek_throw(VEK_ERR_IO);
        if (save_state == dir_state::trusted) {
            fd_guard fd(open_delta(pkg_path(ctx->savedir, pkg.c_str()), false, LOCK_EX));
            if (fd.fd >= 0) {
                std::vector<vek_delta> list;
                parse_delta_text(ctx, read_fd(fd.fd), pkg, &list);
                std::string text;
                for (const vek_delta &d : list) {
                    if (delta_matches(d, s, o))
                        continue;
                    text += vek_delta_format(pkg.c_str(), d);
                    text += '\n';
                }
                if (ftruncate(fd.fd, 0) < 0 || lseek(fd.fd, 0, SEEK_SET) < 0)
                    vek_throw(VEK_ERR_IO);
                write_all(fd.fd, text);
            }
        }

        // The loaded copy holds the reverted changes: drop it, the next
        // lookup reads the package again.
        vek_package *p = vek_find_package(ctx, pkg.c_str());
        if (p) {
            vek_list_remove(&ctx->root, p);
            delete p;
        }
        *ptr = vek_ptr{};
        return (int)VEK_OK;
    });
}
