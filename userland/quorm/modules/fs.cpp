// The fs module: files, directories, processes and path helpers. Ordinary
// failures return null (or false) and keep errno for error().
#include "quorm/quorm.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <fnmatch.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

int last_error;

#define ARG(n) qm_vm_arg(vm, nargs, (n))

qmv_t *fail(int e = errno) {
    last_error = e;
    return nullptr;
}

bool is_str(qmv_t *v) { return qmv_type(v) == QMV_STRING; }
std::string sval(qmv_t *v) { return std::string(qmv_string_get(&v), qmv_string_length(v)); }
qmv_t *mkstr(const std::string &s) { return qmv_string_new_length(s.data(), s.size()); }

// A path argument: a string without NUL bytes.
bool path_arg(qmv_t *v, std::string *out) {
    if (!is_str(v)) return false;
    *out = sval(v);
    return out->find('\0') == std::string::npos;
}

qmv_t *ok_or_fail(int r) { return r == 0 ? qmv_boolean_new(true) : fail(); }

struct fs_file {
    FILE *fp;
    bool std; // one of the standard streams: never closed by the collector
};

void file_free(void *p) {
    fs_file *f = (fs_file *)p;
    if (f->fp && !f->std) fclose(f->fp);
    delete f;
}
void proc_free(void *p) {
    FILE *fp = (FILE *)p;
    if (fp) pclose(fp);
}
void dir_free(void *p) {
    if (p) closedir((DIR *)p);
}

qm_restype *file_type, *proc_type, *dir_type;

qmv_t *new_file(qm_vm *vm, FILE *fp, bool std = false) { return qmv_resource_new(vm, file_type, new fs_file{fp, std}); }

fs_file *this_file(qm_vm *vm) {
    fs_file *f = (fs_file *)qmv_resource_data(qm_vm_this(vm), "fs.file");
    if (!f || !f->fp) {
        last_error = EBADF;
        return nullptr;
    }
    return f;
}

FILE *this_stream(qm_vm *vm, bool *is_proc) {
    qmv_t *self = qm_vm_this(vm);
    if (fs_file *f = (fs_file *)qmv_resource_data(self, "fs.file")) {
        *is_proc = false;
        if (f->fp) return f->fp;
    } else if (FILE *p = (FILE *)qmv_resource_data(self, "fs.proc")) {
        *is_proc = true;
        return p;
    }
    last_error = EBADF;
    return nullptr;
}

// ---------------------------------------------------------------- stream methods
qmv_t *read_stream(qm_vm *vm, size_t nargs, FILE *fp) {
    qmv_t *what = ARG(0);
    std::string out;
    if (is_str(what) && sval(what) == "line") {
        int c;
        while ((c = fgetc(fp)) != EOF) {
            out += (char)c;
            if (c == '\n') break;
        }
    } else if (is_str(what) && sval(what) == "all") {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
    } else if (qmv_type(what) == QMV_INTEGER) {
        int64_t want = qmv_int64_get(what);
        if (want < 0) return fail(EINVAL);
        out.resize((size_t)want);
        size_t n = fread(&out[0], 1, (size_t)want, fp);
        out.resize(n);
    } else {
        return fail(EINVAL);
    }
    if (ferror(fp)) {
        clearerr(fp);
        return fail();
    }
    return mkstr(out);
}

qmv_t *s_read(qm_vm *vm, size_t nargs) {
    bool proc;
    FILE *fp = this_stream(vm, &proc);
    return fp ? read_stream(vm, nargs, fp) : nullptr;
}

qmv_t *s_write(qm_vm *vm, size_t nargs) {
    bool proc;
    FILE *fp = this_stream(vm, &proc);
    if (!fp) return nullptr;
    size_t total = 0;
    for (size_t i = 0; i < nargs; i++) {
        qmv_t *v = ARG(i);
        if (!v) continue;
        char *s = qmv_to_string(vm, v);
        size_t len = is_str(v) ? qmv_string_length(v) : strlen(s);
        const char *data = is_str(v) ? qmv_string_get(&v) : s;
        size_t n = fwrite(data, 1, len, fp);
        free(s);
        total += n;
        if (n < len) return fail();
    }
    return qmv_int64_new((int64_t)total);
}

qmv_t *s_flush(qm_vm *vm, size_t nargs) {
    bool proc;
    FILE *fp = this_stream(vm, &proc);
    if (!fp) return nullptr;
    return ok_or_fail(fflush(fp));
}

qmv_t *s_fileno(qm_vm *vm, size_t nargs) {
    bool proc;
    FILE *fp = this_stream(vm, &proc);
    if (!fp) return nullptr;
    return qmv_int64_new(fileno(fp));
}

qmv_t *s_close(qm_vm *vm, size_t nargs) {
    qmv_t *self = qm_vm_this(vm);
    if (void **pp = qmv_resource_dataptr(self, "fs.proc")) {
        FILE *fp = (FILE *)*pp;
        if (!fp) return fail(EBADF);
        *pp = nullptr;
        int st = pclose(fp);
        if (st < 0) return fail();
        if (WIFEXITED(st)) return qmv_int64_new(WEXITSTATUS(st));
        return qmv_int64_new(-WTERMSIG(st));
    }
    fs_file *f = this_file(vm);
    if (!f) return nullptr;
    FILE *fp = f->fp;
    f->fp = nullptr;
    if (f->std) return qmv_boolean_new(true);
    return ok_or_fail(fclose(fp));
}

qmv_t *m_error(qm_vm *vm, size_t nargs) {
    if (!last_error) return nullptr;
    qmv_t *s = qmv_string_new(strerror(last_error));
    last_error = 0;
    return s;
}

qmv_t *f_seek(qm_vm *vm, size_t nargs) {
    fs_file *f = this_file(vm);
    if (!f) return nullptr;
    bool uns;
    int64_t off = qmv_to_int64(ARG(0), &uns);
    int whence = ARG(1) ? (int)qmv_to_int64(ARG(1), &uns) : SEEK_SET;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return fail(EINVAL);
    return ok_or_fail(fseeko(f->fp, (off_t)off, whence));
}

qmv_t *f_tell(qm_vm *vm, size_t nargs) {
    fs_file *f = this_file(vm);
    if (!f) return nullptr;
    off_t o = ftello(f->fp);
    return o < 0 ? fail() : qmv_int64_new((int64_t)o);
}

qmv_t *f_isatty(qm_vm *vm, size_t nargs) {
    fs_file *f = this_file(vm);
    if (!f) return nullptr;
    return qmv_boolean_new(isatty(fileno(f->fp)) == 1);
}

qmv_t *f_truncate(qm_vm *vm, size_t nargs) {
    fs_file *f = this_file(vm);
    if (!f) return nullptr;
    bool uns;
    int64_t len = ARG(0) ? qmv_to_int64(ARG(0), &uns) : 0;
    fflush(f->fp);
    return ok_or_fail(ftruncate(fileno(f->fp), (off_t)len));
}

qmv_t *f_lock(qm_vm *vm, size_t nargs) {
    fs_file *f = this_file(vm);
    if (!f) return nullptr;
    std::string op = is_str(ARG(0)) ? sval(ARG(0)) : "";
    int how = 0;
    for (char c : op) {
        if (c == 's') how |= LOCK_SH;
        else if (c == 'x') how |= LOCK_EX;
        else if (c == 'n') how |= LOCK_NB;
        else if (c == 'u') how |= LOCK_UN;
        else return fail(EINVAL);
    }
    if (!(how & (LOCK_SH | LOCK_EX | LOCK_UN))) return fail(EINVAL);
    if (flock(fileno(f->fp), how) < 0) {
        if (errno == EWOULDBLOCK) return qmv_boolean_new(false);
        return fail();
    }
    return qmv_boolean_new(true);
}

// ---------------------------------------------------------------- directory methods
DIR *this_dir(qm_vm *vm) {
    DIR *d = (DIR *)qmv_resource_data(qm_vm_this(vm), "fs.dir");
    if (!d) last_error = EBADF;
    return d;
}

qmv_t *d_read(qm_vm *vm, size_t nargs) {
    DIR *d = this_dir(vm);
    if (!d) return nullptr;
    errno = 0;
    struct dirent *e = readdir(d);
    if (!e) return errno ? fail() : nullptr;
    return qmv_string_new(e->d_name);
}

qmv_t *d_seek(qm_vm *vm, size_t nargs) {
    DIR *d = this_dir(vm);
    if (!d) return nullptr;
    bool uns;
    seekdir(d, (long)qmv_to_int64(ARG(0), &uns));
    return qmv_boolean_new(true);
}

qmv_t *d_tell(qm_vm *vm, size_t nargs) {
    DIR *d = this_dir(vm);
    if (!d) return nullptr;
    return qmv_int64_new(telldir(d));
}

qmv_t *d_close(qm_vm *vm, size_t nargs) {
    void **pp = qmv_resource_dataptr(qm_vm_this(vm), "fs.dir");
    if (!pp || !*pp) return fail(EBADF);
    DIR *d = (DIR *)*pp;
    *pp = nullptr;
    return ok_or_fail(closedir(d));
}

// ---------------------------------------------------------------- module functions
// fopen modes only: "r", "w", "a", with "+" and the flags "b", "e", "x".
bool valid_mode(const std::string &m) {
    if (m.empty() || !strchr("rwa", m[0])) return false;
    for (size_t i = 1; i < m.size(); i++)
        if (!strchr("+bex", m[i])) return false;
    return true;
}

qmv_t *m_open(qm_vm *vm, size_t nargs) {
    std::string path, mode = is_str(ARG(1)) ? sval(ARG(1)) : "r";
    if (!path_arg(ARG(0), &path) || !valid_mode(mode)) return fail(EINVAL);
    bool uns;
    mode_t perm = ARG(2) ? (mode_t)qmv_to_int64(ARG(2), &uns) : 0666;
    int flags = O_CLOEXEC;
    bool plus = mode.find('+') != std::string::npos;
    switch (mode[0]) {
    case 'r': flags |= plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    default: flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    }
    if (mode.find('x') != std::string::npos) flags |= O_EXCL;
    int fd = open(path.c_str(), flags, perm);
    if (fd < 0) return fail();
    std::string fmode = mode.substr(0, 1) + (plus ? "+" : "");
    FILE *fp = fdopen(fd, fmode.c_str());
    if (!fp) {
        int e = errno;
        close(fd);
        return fail(e);
    }
    return new_file(vm, fp);
}

qmv_t *m_fdopen(qm_vm *vm, size_t nargs) {
    if (qmv_type(ARG(0)) != QMV_INTEGER) return fail(EINVAL);
    std::string mode = is_str(ARG(1)) ? sval(ARG(1)) : "r";
    if (!valid_mode(mode)) return fail(EINVAL);
    FILE *fp = fdopen((int)qmv_int64_get(ARG(0)), mode.c_str());
    return fp ? new_file(vm, fp) : fail();
}

qmv_t *m_opendir(qm_vm *vm, size_t nargs) {
    std::string path;
    if (!path_arg(ARG(0), &path)) return fail(EINVAL);
    DIR *d = opendir(path.c_str());
    return d ? qmv_resource_new(vm, dir_type, d) : fail();
}

qmv_t *m_popen(qm_vm *vm, size_t nargs) {
    std::string cmd, mode = is_str(ARG(1)) ? sval(ARG(1)) : "r";
    if (!path_arg(ARG(0), &cmd) || (mode != "r" && mode != "w" && mode != "re" && mode != "we")) return fail(EINVAL);
    fflush(nullptr);
    FILE *fp = popen(cmd.c_str(), mode.c_str());
    return fp ? qmv_resource_new(vm, proc_type, fp) : fail();
}

qmv_t *m_readlink(qm_vm *vm, size_t nargs) {
    std::string path;
    if (!path_arg(ARG(0), &path)) return fail(EINVAL);
    std::vector<char> buf(4096);
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return fail();
    return qmv_string_new_length(buf.data(), (size_t)n);
}

const char *type_name(mode_t m) {
    if (S_ISREG(m)) return "file";
    if (S_ISDIR(m)) return "directory";
    if (S_ISCHR(m)) return "char";
    if (S_ISBLK(m)) return "block";
    if (S_ISFIFO(m)) return "fifo";
    if (S_ISLNK(m)) return "link";
    if (S_ISSOCK(m)) return "socket";
    return "unknown";
}

qmv_t *stat_common(qm_vm *vm, size_t nargs, bool link) {
    std::string path;
    if (!path_arg(ARG(0), &path)) return fail(EINVAL);
    struct stat st;
    if ((link ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) < 0) return fail();
    qmv_t *o = qmv_object_new(vm);
    qmv_t *dev = qmv_object_new(vm);
    qmv_object_add(dev, "major", qmv_int64_new(major(st.st_dev)));
    qmv_object_add(dev, "minor", qmv_int64_new(minor(st.st_dev)));
    qmv_object_add(o, "dev", dev);
    qmv_t *perm = qmv_object_new(vm);
    const struct {
        const char *n;
        mode_t bit;
    } bits[] = {{"setuid", S_ISUID},    {"setgid", S_ISGID},      {"sticky", S_ISVTX},    {"user_read", S_IRUSR},
                {"user_write", S_IWUSR}, {"user_exec", S_IXUSR},  {"group_read", S_IRGRP}, {"group_write", S_IWGRP},
                {"group_exec", S_IXGRP}, {"other_read", S_IROTH}, {"other_write", S_IWOTH}, {"other_exec", S_IXOTH}};
    for (auto &b : bits) qmv_object_add(perm, b.n, qmv_boolean_new(st.st_mode & b.bit));
    qmv_object_add(o, "perm", perm);
    qmv_object_add(o, "inode", qmv_int64_new((int64_t)st.st_ino));
    qmv_object_add(o, "mode", qmv_int64_new(st.st_mode & ~S_IFMT));
    qmv_object_add(o, "uid", qmv_int64_new(st.st_uid));
    qmv_object_add(o, "gid", qmv_int64_new(st.st_gid));
    qmv_object_add(o, "size", qmv_int64_new((int64_t)st.st_size));
    qmv_object_add(o, "blksize", qmv_int64_new((int64_t)st.st_blksize));
    qmv_object_add(o, "blocks", qmv_int64_new((int64_t)st.st_blocks));
    qmv_object_add(o, "atime", qmv_int64_new((int64_t)st.st_atime));
    qmv_object_add(o, "mtime", qmv_int64_new((int64_t)st.st_mtime));
    qmv_object_add(o, "ctime", qmv_int64_new((int64_t)st.st_ctime));
    qmv_object_add(o, "type", qmv_string_new(type_name(st.st_mode)));
    return o;
}
qmv_t *m_stat(qm_vm *vm, size_t nargs) { return stat_common(vm, nargs, false); }
qmv_t *m_lstat(qm_vm *vm, size_t nargs) { return stat_common(vm, nargs, true); }

qmv_t *m_mkdir(qm_vm *vm, size_t nargs) {
    std::string path;
    if (!path_arg(ARG(0), &path)) return fail(EINVAL);
    bool uns;
    mode_t m = ARG(1) ? (mode_t)qmv_to_int64(ARG(1), &uns) : 0777;
    return ok_or_fail(mkdir(path.c_str(), m));
}

qmv_t *path1(qm_vm *vm, size_t nargs, int (*fn)(const char *)) {
    std::string path;
    if (!path_arg(ARG(0), &path)) return fail(EINVAL);
    return ok_or_fail(fn(path.c_str()));
}
qmv_t *m_rmdir(qm_vm *vm, size_t nargs) { return path1(vm, nargs, rmdir); }
qmv_t *m_unlink(qm_vm *vm, size_t nargs) { return path1(vm, nargs, unlink); }
qmv_t *m_chdir(qm_vm *vm, size_t nargs) { return path1(vm, nargs, chdir); }

qmv_t *path2(qm_vm *vm, size_t nargs, int (*fn)(const char *, const char *)) {
    std::string a, b;
    if (!path_arg(ARG(0), &a) || !path_arg(ARG(1), &b)) return fail(EINVAL);
    return ok_or_fail(fn(a.c_str(), b.c_str()));
}
qmv_t *m_symlink(qm_vm *vm, size_t nargs) { return path2(vm, nargs, symlink); }
qmv_t *m_rename(qm_vm *vm, size_t nargs) { return path2(vm, nargs, rename); }

qmv_t *m_getcwd(qm_vm *vm, size_t nargs) {
    char *c = getcwd(nullptr, 0);
    if (!c) return fail();
    qmv_t *s = qmv_string_new(c);
    free(c);
    return s;
}

qmv_t *m_chmod(qm_vm *vm, size_t nargs) {
    std::string path;
    if (!path_arg(ARG(0), &path) || qmv_type(ARG(1)) != QMV_INTEGER) return fail(EINVAL);
    return ok_or_fail(chmod(path.c_str(), (mode_t)qmv_int64_get(ARG(1))));
}

qmv_t *m_chown(qm_vm *vm, size_t nargs) {
    std::string path;
    if (!path_arg(ARG(0), &path)) return fail(EINVAL);
    uid_t uid = qmv_type(ARG(1)) == QMV_INTEGER ? (uid_t)qmv_int64_get(ARG(1)) : (uid_t)-1;
    gid_t gid = qmv_type(ARG(2)) == QMV_INTEGER ? (gid_t)qmv_int64_get(ARG(2)) : (gid_t)-1;
    return ok_or_fail(chown(path.c_str(), uid, gid));
}

qmv_t *m_glob(qm_vm *vm, size_t nargs) {
    glob_t g{};
    int flags = 0;
    for (size_t i = 0; i < nargs; i++) {
        std::string pat;
        if (!path_arg(ARG(i), &pat)) continue;
        int r = glob(pat.c_str(), flags, nullptr, &g);
        if (r != 0 && r != GLOB_NOMATCH) {
            globfree(&g);
            return fail(r == GLOB_NOSPACE ? ENOMEM : EIO);
        }
        flags = GLOB_APPEND;
    }
    qmv_t *a = qmv_array_new(vm);
    for (size_t i = 0; i < g.gl_pathc; i++) qmv_array_push(a, qmv_string_new(g.gl_pathv[i]));
    if (flags) globfree(&g);
    return a;
}

qmv_t *m_dirname(qm_vm *vm, size_t nargs) {
    if (!is_str(ARG(0))) return nullptr;
    std::string p = sval(ARG(0));
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t sl = p.rfind('/');
    if (sl == std::string::npos) return qmv_string_new(".");
    while (sl > 0 && p[sl - 1] == '/') sl--;
    return mkstr(sl == 0 ? "/" : p.substr(0, sl));
}

qmv_t *m_basename(qm_vm *vm, size_t nargs) {
    if (!is_str(ARG(0))) return nullptr;
    std::string p = sval(ARG(0));
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t sl = p.rfind('/');
    if (sl == std::string::npos || p == "/") return mkstr(p);
    return mkstr(p.substr(sl + 1));
}

qmv_t *m_lsdir(qm_vm *vm, size_t nargs) {
    std::string path;
    if (!path_arg(ARG(0), &path)) return fail(EINVAL);
    qmv_t *pat = ARG(1);
    DIR *d = opendir(path.c_str());
    if (!d) return fail();
    qmv_t *a = qmv_array_new(vm);
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (is_str(pat) && fnmatch(sval(pat).c_str(), e->d_name, 0) != 0) continue;
        if (qmv_type(pat) == QMV_REGEXP) {
            regex_t *re = &((qmv_regexp *)pat)->re;
            if (regexec(re, e->d_name, 0, nullptr, 0) != 0) continue;
        }
        qmv_array_push(a, qmv_string_new(e->d_name));
    }
    closedir(d);
    qmv_array_sort(a, [](const void *x, const void *y) {
        qmv_t *a = *(qmv_t **)x, *b = *(qmv_t **)y;
        return strcmp(qmv_string_get(&a), qmv_string_get(&b));
    });
    return a;
}

qmv_t *m_mkstemp(qm_vm *vm, size_t nargs) {
    qmv_t *t = ARG(0);
    std::string path;
    if (!t) {
        path = "/tmp/XXXXXX";
    } else if (!path_arg(t, &path)) {
        return fail(EINVAL);
    } else {
        if (path.find('/') == std::string::npos) path = "/tmp/" + path;
        if (path.size() < 6 || path.compare(path.size() - 6, 6, "XXXXXX") != 0) path += ".XXXXXX";
    }
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    int fd;
    do {
        fd = mkostemp(buf.data(), O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail();
    unlink(buf.data());
    FILE *fp = fdopen(fd, "r+");
    if (!fp) {
        int e = errno;
        close(fd);
        return fail(e);
    }
    return new_file(vm, fp);
}

qmv_t *m_access(qm_vm *vm, size_t nargs) {
    std::string path;
    if (!path_arg(ARG(0), &path)) return fail(EINVAL);
    int mode = F_OK;
    if (is_str(ARG(1))) {
        for (char c : sval(ARG(1))) {
            if (c == 'r') mode |= R_OK;
            else if (c == 'w') mode |= W_OK;
            else if (c == 'x') mode |= X_OK;
            else if (c != 'f') return fail(EINVAL);
        }
    }
    if (access(path.c_str(), mode) < 0) return errno == EACCES || errno == ENOENT ? (last_error = errno, qmv_boolean_new(false)) : fail();
    return qmv_boolean_new(true);
}

qmv_t *m_readfile(qm_vm *vm, size_t nargs) {
    std::string path;
    if (!path_arg(ARG(0), &path)) return fail(EINVAL);
    int64_t limit = -1;
    if (ARG(1)) {
        if (qmv_type(ARG(1)) != QMV_INTEGER || qmv_int64_get(ARG(1)) < 0) return fail(EINVAL);
        limit = qmv_int64_get(ARG(1));
    }
    FILE *fp = fopen(path.c_str(), "rbe");
    if (!fp) return fail();
    std::string out;
    char buf[65536];
    while (limit < 0 || (int64_t)out.size() < limit) {
        size_t want = sizeof(buf);
        if (limit >= 0 && (int64_t)(out.size() + want) > limit) want = (size_t)(limit - (int64_t)out.size());
        size_t n = fread(buf, 1, want, fp);
        out.append(buf, n);
        if (n < want) break;
    }
    bool err = ferror(fp);
    int e = errno;
    fclose(fp);
    if (err) return fail(e);
    return mkstr(out);
}

qmv_t *m_writefile(qm_vm *vm, size_t nargs) {
    std::string path;
    if (!path_arg(ARG(0), &path)) return fail(EINVAL);
    qmv_t *d = ARG(1);
    char *s = qmv_to_string(vm, d);
    std::string data = is_str(d) ? sval(d) : (d ? std::string(s) : std::string());
    free(s);
    if (ARG(2)) {
        if (qmv_type(ARG(2)) != QMV_INTEGER || qmv_int64_get(ARG(2)) < 0) return fail(EINVAL);
        if ((size_t)qmv_int64_get(ARG(2)) < data.size()) data.resize((size_t)qmv_int64_get(ARG(2)));
    }
    FILE *fp = fopen(path.c_str(), "wbe");
    if (!fp) return fail();
    size_t n = fwrite(data.data(), 1, data.size(), fp);
    int e = errno;
    if (fclose(fp) != 0 || n < data.size()) return fail(e ? e : EIO);
    return qmv_int64_new((int64_t)n);
}

qmv_t *m_realpath(qm_vm *vm, size_t nargs) {
    std::string path;
    if (!path_arg(ARG(0), &path)) return fail(EINVAL);
    char *r = realpath(path.c_str(), nullptr);
    if (!r) return fail();
    qmv_t *s = qmv_string_new(r);
    free(r);
    return s;
}

qmv_t *m_pipe(qm_vm *vm, size_t nargs) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) return fail();
    FILE *r = fdopen(fds[0], "r"), *w = fdopen(fds[1], "w");
    if (!r || !w) {
        int e = errno;
        if (r) fclose(r);
        else close(fds[0]);
        if (w) fclose(w);
        else close(fds[1]);
        return fail(e);
    }
    qmv_t *a = qmv_array_new(vm);
    qmv_array_push(a, new_file(vm, r));
    qmv_array_push(a, new_file(vm, w));
    return a;
}

qmv_t *proto_of(qm_vm *vm, std::initializer_list<std::pair<const char *, qm_cfn_t>> fns) {
    qmv_t *p = qmv_object_new(vm);
    for (auto &f : fns) qm_function_register(p, f.first, f.second);
    return p;
}

} // namespace

extern "C" void qm_module_init(qm_vm *vm, qmv_t *scope) {}

extern "C" void qm_module_entry(qm_vm *vm, qmv_t *scope) {
    file_type = qmv_resource_type_add(vm, "fs.file",
                                      proto_of(vm, {{"read", s_read}, {"write", s_write}, {"seek", f_seek},
                                                    {"tell", f_tell}, {"close", s_close}, {"flush", s_flush},
                                                    {"fileno", s_fileno}, {"error", m_error}, {"isatty", f_isatty},
                                                    {"truncate", f_truncate}, {"lock", f_lock}}),
                                      file_free);
    proc_type = qmv_resource_type_add(vm, "fs.proc",
                                      proto_of(vm, {{"read", s_read}, {"write", s_write}, {"close", s_close},
                                                    {"flush", s_flush}, {"fileno", s_fileno}, {"error", m_error}}),
                                      proc_free);
    dir_type = qmv_resource_type_add(vm, "fs.dir",
                                     proto_of(vm, {{"read", d_read}, {"seek", d_seek}, {"tell", d_tell},
                                                   {"close", d_close}, {"error", m_error}}),
                                     dir_free);
    const struct {
        const char *name;
        qm_cfn_t fn;
    } fns[] = {
        {"error", m_error},       {"open", m_open},       {"fdopen", m_fdopen},     {"opendir", m_opendir},
        {"popen", m_popen},       {"readlink", m_readlink}, {"stat", m_stat},       {"lstat", m_lstat},
        {"mkdir", m_mkdir},       {"rmdir", m_rmdir},     {"symlink", m_symlink},   {"unlink", m_unlink},
        {"getcwd", m_getcwd},     {"chdir", m_chdir},     {"chmod", m_chmod},       {"chown", m_chown},
        {"rename", m_rename},     {"glob", m_glob},       {"dirname", m_dirname},   {"basename", m_basename},
        {"lsdir", m_lsdir},       {"mkstemp", m_mkstemp}, {"access", m_access},     {"readfile", m_readfile},
        {"writefile", m_writefile}, {"realpath", m_realpath}, {"pipe", m_pipe},
    };
    for (auto &f : fns) qm_function_register(scope, f.name, f.fn);
    qmv_object_add(scope, "stdin", new_file(vm, stdin, true));
    qmv_object_add(scope, "stdout", new_file(vm, stdout, true));
    qmv_object_add(scope, "stderr", new_file(vm, stderr, true));
}
