// The "file" bus object: file access for web sessions.
//
// Every call names its session in `qobi_rpc_session`, which must grant
// scope "file" the operation ("list", "stat", "read", "write", "exec") on
// the path, or on the command line for `exec`. Paths are resolved (links
// followed) before they are matched, so a grant for a directory never
// reaches through ".." or a link to somewhere else. Commands run with
// execve, never through a shell.
#include "file.h"
#include "session.h"

#include <qobi/libqobi.h>
#include <vadudevud/blobmsg.h>
#include <vadudevud/ulog.h>
#include <vadudevud/utils.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace mirrad {

namespace {

// Replies must fit one bus message.
constexpr size_t MAX_DATA = 512 * 1024;
constexpr int EXEC_TIMEOUT_MS = 30000;

std::string g_root;
qobi_context *g_ctx;
blob_buf g_b;

enum { P_SID, P_PATH, P_DATA, P_MODE, P_APPEND, P_MAX };
const blobmsg_policy path_policy[P_MAX] = {
    {"qobi_rpc_session", BLOBMSG_TYPE_STRING}, {"path", BLOBMSG_TYPE_STRING},
    {"data", BLOBMSG_TYPE_STRING},             {"mode", BLOBMSG_TYPE_INT32},
    {"append", BLOBMSG_TYPE_BOOL},
};

// Resolves the path of the call and checks the session's grant for `op`;
// 0 or the status to answer.
int checked_path(blob_attr **tb, const char *op, std::string *path)
{
    if (!tb[P_SID] || !tb[P_PATH])
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (!path_resolve_below(g_root, blobmsg_get_string(tb[P_PATH]), path))
        return QOBI_STATUS_NOT_FOUND;
    if (!session_access(blobmsg_get_string(tb[P_SID]), "file", path->c_str(), op))
        return QOBI_STATUS_PERMISSION_DENIED;
    return 0;
}

int errno_status(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR: return QOBI_STATUS_NOT_FOUND;
    case EACCES:
    case EPERM: return QOBI_STATUS_PERMISSION_DENIED;
    case EISDIR:
    case EINVAL: return QOBI_STATUS_INVALID_ARGUMENT;
    default: return QOBI_STATUS_UNKNOWN_ERROR;
    }
}

const char *type_name(mode_t m)
{
    if (S_ISREG(m)) return "file";
    if (S_ISDIR(m)) return "directory";
    if (S_ISLNK(m)) return "symlink";
    if (S_ISCHR(m)) return "char";
    if (S_ISBLK(m)) return "block";
    if (S_ISFIFO(m)) return "fifo";
    if (S_ISSOCK(m)) return "socket";
    return "unknown";
}

void put_stat(blob_buf *b, const struct stat &sb)
{
    blobmsg_add_string(b, "type", type_name(sb.st_mode));
    blobmsg_add_u64(b, "size", uint64_t(sb.st_size));
    blobmsg_add_u32(b, "mode", uint32_t(sb.st_mode & 07777));
    blobmsg_add_u64(b, "mtime", uint64_t(sb.st_mtime));
}

int parse(blob_attr *msg, blob_attr **tb)
{
    blobmsg_parse(path_policy, P_MAX, tb, blob_data(msg), unsigned(blob_len(msg)));
    return 0;
}

int m_list(qobi_context *, qobi_object *, qobi_request_data *req, const char *, blob_attr *msg)
{
    blob_attr *tb[P_MAX];
    parse(msg, tb);
    std::string path;
    if (int st = checked_path(tb, "list", &path))
        return st;
    std::string real = g_root + path;
    DIR *d = opendir(real.c_str());
    if (!d)
        return errno_status(errno);
    blobmsg_buf_init(&g_b);
    void *a = blobmsg_open_array(&g_b, "entries");
    while (dirent *de = readdir(d)) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
            continue;
        struct stat sb;
        if (fstatat(dirfd(d), de->d_name, &sb, AT_SYMLINK_NOFOLLOW))
            continue;
        void *t = blobmsg_open_table(&g_b, nullptr);
        blobmsg_add_string(&g_b, "name", de->d_name);
        put_stat(&g_b, sb);
        blobmsg_close_table(&g_b, t);
    }
    closedir(d);
    blobmsg_close_array(&g_b, a);
    qobi_send_reply(g_ctx, req, blob_buf_head(&g_b));
    return 0;
}

int m_stat(qobi_context *, qobi_object *, qobi_request_data *req, const char *, blob_attr *msg)
{
    blob_attr *tb[P_MAX];
    parse(msg, tb);
    std::string path;
    if (int st = checked_path(tb, "stat", &path))
        return st;
    struct stat sb;
    if (stat((g_root + path).c_str(), &sb))
        return errno_status(errno);
    blobmsg_buf_init(&g_b);
    blobmsg_add_string(&g_b, "path", path.c_str());
    put_stat(&g_b, sb);
    blobmsg_add_u64(&g_b, "atime", uint64_t(sb.st_atime));
    blobmsg_add_u64(&g_b, "ctime", uint64_t(sb.st_ctime));
    blobmsg_add_u64(&g_b, "inode", uint64_t(sb.st_ino));
    blobmsg_add_u32(&g_b, "uid", sb.st_uid);
    blobmsg_add_u32(&g_b, "gid", sb.st_gid);
    qobi_send_reply(g_ctx, req, blob_buf_head(&g_b));
    return 0;
}

int m_read(qobi_context *, qobi_object *, qobi_request_data *req, const char *method, blob_attr *msg)
{
    blob_attr *tb[P_MAX];
    parse(msg, tb);
    std::string path;
    if (int st = checked_path(tb, "read", &path))
        return st;
    std::string real = g_root + path;
    if (!strcmp(method, "md5")) {
        unsigned char sum[16];
        if (md5sum(real.c_str(), sum) < 0)
            return errno_status(errno);
        char hex[33];
        for (int i = 0; i < 16; i++)
            snprintf(hex + 2 * i, 3, "%02x", sum[i]);
        blobmsg_buf_init(&g_b);
        blobmsg_add_string(&g_b, "md5", hex);
        qobi_send_reply(g_ctx, req, blob_buf_head(&g_b));
        return 0;
    }
    fd_guard fd(open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat sb;
    if (fd.fd < 0 || fstat(fd.fd, &sb))
        return errno_status(errno);
    if (S_ISDIR(sb.st_mode))
        return QOBI_STATUS_INVALID_ARGUMENT;
    std::string data;
    char buf[16384];
    ssize_t n;
    while ((n = read(fd.fd, buf, sizeof(buf))) > 0) {
        data.append(buf, size_t(n));
        if (data.size() > MAX_DATA)
            return QOBI_STATUS_NOT_SUPPORTED;
    }
    if (n < 0 && errno != EAGAIN)
        return errno_status(errno);
    blobmsg_buf_init(&g_b);
    blobmsg_add_field(&g_b, BLOBMSG_TYPE_STRING, "data", data.c_str(), unsigned(data.size() + 1));
    qobi_send_reply(g_ctx, req, blob_buf_head(&g_b));
    return 0;
}

// Writes through a temporary file renamed over the target, so readers see
// the old or the new content, never half of it.
int m_write(qobi_context *, qobi_object *, qobi_request_data *, const char *, blob_attr *msg)
{
    blob_attr *tb[P_MAX];
    parse(msg, tb);
    std::string path;
    if (!tb[P_DATA])
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (int st = checked_path(tb, "write", &path))
        return st;
    uint32_t mode = tb[P_MODE] ? blobmsg_get_u32(tb[P_MODE]) : 0644;
    if (mode > 07777)
        return QOBI_STATUS_INVALID_ARGUMENT;
    std::string real = g_root + path, tmp = real + ".XXXXXX";
    const char *data = blobmsg_get_string(tb[P_DATA]);
    size_t len = strlen(data);
    fd_guard fd(mkstemp(tmp.data()));
    if (fd.fd < 0)
        return errno_status(errno);
    auto put = [&](const char *buf, size_t n) {
        while (n) {
            ssize_t w = write(fd.fd, buf, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            buf += w;
            n -= size_t(w);
        }
        return true;
    };
    bool ok = true;
    if (tb[P_APPEND] && blobmsg_get_bool(tb[P_APPEND])) {
        // The old content first, copied piece by piece.
        fd_guard old(open(real.c_str(), O_RDONLY | O_CLOEXEC));
        char buf[16384];
        ssize_t n;
        while (ok && old.fd >= 0 && (n = read(old.fd, buf, sizeof(buf))) > 0)
            ok = put(buf, size_t(n));
    }
    ok = ok && put(data, len);
    ok = ok && fchmod(fd.fd, mode_t(mode)) == 0 && fsync(fd.fd) == 0;
    int err = errno;
    fd.reset();
    if (!ok || rename(tmp.c_str(), real.c_str())) {
        err = ok ? errno : err;
        unlink(tmp.c_str());
        return errno_status(err);
    }
    return 0;
}

int m_remove(qobi_context *, qobi_object *, qobi_request_data *, const char *, blob_attr *msg)
{
    blob_attr *tb[P_MAX];
    parse(msg, tb);
    std::string path;
    if (int st = checked_path(tb, "write", &path))
        return st;
    std::string real = g_root + path;
    if (unlink(real.c_str()) && (errno != EISDIR || rmdir(real.c_str())))
        return errno_status(errno);
    return 0;
}

// ---- exec ----

enum { E_SID, E_COMMAND, E_PARAMS, E_ENV, E_MAX };
const blobmsg_policy exec_policy[E_MAX] = {
    {"qobi_rpc_session", BLOBMSG_TYPE_STRING},
    {"command", BLOBMSG_TYPE_STRING},
    {"params", BLOBMSG_TYPE_ARRAY},
    {"env", BLOBMSG_TYPE_TABLE},
};

struct exec_job;

// An event-loop record with its job.
template <typename T>
struct job_part {
    T v = {};
    exec_job *job = nullptr;
};

struct exec_job {
    qobi_request_data req = {};
    job_part<uloop_process> proc;
    job_part<uloop_fd> out, err;
    job_part<uloop_timeout> timer;
    std::string stdout_text, stderr_text;
    int code = -1;
    bool exited = false, timed_out = false;
};

void close_part(uloop_fd *u)
{
    if (u->fd < 0)
        return;
    uloop_fd_delete(u);
    close(u->fd);
    u->fd = -1;
}

void exec_done(exec_job *j)
{
    if (!j->exited || j->out.v.fd >= 0 || j->err.v.fd >= 0)
        return;
    uloop_timeout_cancel(&j->timer.v);
    int status = 0;
    if (j->timed_out) {
        status = QOBI_STATUS_TIMEOUT;
    } else {
        blobmsg_buf_init(&g_b);
        blobmsg_add_u32(&g_b, "code", uint32_t(j->code));
        blobmsg_add_field(&g_b, BLOBMSG_TYPE_STRING, "stdout", j->stdout_text.c_str(),
                          unsigned(j->stdout_text.size() + 1));
        blobmsg_add_field(&g_b, BLOBMSG_TYPE_STRING, "stderr", j->stderr_text.c_str(),
                          unsigned(j->stderr_text.size() + 1));
        qobi_send_reply(g_ctx, &j->req, blob_buf_head(&g_b));
    }
    qobi_complete_deferred_request(g_ctx, &j->req, status);
    delete j;
}

void output_cb(uloop_fd *u, unsigned int)
{
    exec_job *j = container_of(u, job_part<uloop_fd>, v)->job;
    std::string &text = u == &j->out.v ? j->stdout_text : j->stderr_text;
    char buf[8192];
    while (true) {
        ssize_t n = read(u->fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0)
            break;
        // The reply must fit one message: the rest is dropped.
        size_t room = text.size() < MAX_DATA / 2 ? MAX_DATA / 2 - text.size() : 0;
        text.append(buf, size_t(n) < room ? size_t(n) : room);
    }
    close_part(u);
    exec_done(j);
}

void exit_cb(uloop_process *p, int ret)
{
    exec_job *j = container_of(p, job_part<uloop_process>, v)->job;
    j->exited = true;
    j->code = WIFEXITED(ret) ? WEXITSTATUS(ret) : 128 + WTERMSIG(ret);
    exec_done(j);
}

void exec_timeout_cb(uloop_timeout *t)
{
    exec_job *j = container_of(t, job_part<uloop_timeout>, v)->job;
    j->timed_out = true;
    kill(-j->proc.v.pid, SIGKILL);
}

int m_exec(qobi_context *ctx, qobi_object *, qobi_request_data *req, const char *, blob_attr *msg)
{
    blob_attr *tb[E_MAX];
    blobmsg_parse(exec_policy, E_MAX, tb, blob_data(msg), unsigned(blob_len(msg)));
    if (!tb[E_SID] || !tb[E_COMMAND])
        return QOBI_STATUS_INVALID_ARGUMENT;
    std::vector<std::string> argv = {blobmsg_get_string(tb[E_COMMAND])};
    if (argv[0].empty() || argv[0][0] != '/')
        return QOBI_STATUS_INVALID_ARGUMENT;
    blob_attr *cur;
    size_t rem;
    if (tb[E_PARAMS]) {
        blobmsg_for_each_attr(cur, tb[E_PARAMS], rem) {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING)
                return QOBI_STATUS_INVALID_ARGUMENT;
            argv.push_back(blobmsg_get_string(cur));
        }
    }
    std::string line;
    for (auto &a : argv)
        line += (line.empty() ? "" : " ") + a;
    if (!session_access(blobmsg_get_string(tb[E_SID]), "file", line.c_str(), "exec"))
        return QOBI_STATUS_PERMISSION_DENIED;
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                    "QUENDAY_ROOT=" + (g_root.empty() ? std::string("/") : g_root)};
    if (tb[E_ENV]) {
        blobmsg_for_each_attr(cur, tb[E_ENV], rem) {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING || !*blobmsg_name(cur) ||
                strchr(blobmsg_name(cur), '='))
                return QOBI_STATUS_INVALID_ARGUMENT;
            env.push_back(std::string(blobmsg_name(cur)) + "=" + blobmsg_get_string(cur));
        }
    }
    std::string program = g_root + argv[0];
    if (access(program.c_str(), X_OK))
        return errno_status(errno);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC))
        return QOBI_STATUS_UNKNOWN_ERROR;
    if (pipe2(err, O_CLOEXEC)) {
        close(out[0]);
        close(out[1]);
        return QOBI_STATUS_UNKNOWN_ERROR;
    }
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char *> av, ev;
        for (auto &a : argv)
            av.push_back(a.data());
        av.push_back(nullptr);
        for (auto &e : env)
            ev.push_back(e.data());
        ev.push_back(nullptr);
        execve(program.c_str(), av.data(), ev.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return QOBI_STATUS_UNKNOWN_ERROR;
    }
    setpgid(pid, pid);
    auto *j = new exec_job;
    j->proc.job = j->out.job = j->err.job = j->timer.job = j;
    qobi_defer_request(ctx, req, &j->req);
    j->proc.v.pid = pid;
    j->proc.v.cb = exit_cb;
    uloop_process_add(&j->proc.v);
    j->out.v.fd = out[0];
    j->out.v.cb = output_cb;
    uloop_fd_add(&j->out.v, ULOOP_READ);
    j->err.v.fd = err[0];
    j->err.v.cb = output_cb;
    uloop_fd_add(&j->err.v, ULOOP_READ);
    j->timer.v.cb = exec_timeout_cb;
    uloop_timeout_set(&j->timer.v, EXEC_TIMEOUT_MS);
    return 0;
}

const qobi_method methods[] = {
    {"list", m_list, (1 << P_SID) | (1 << P_PATH), 0, path_policy, P_MAX},
    {"stat", m_stat, (1 << P_SID) | (1 << P_PATH), 0, path_policy, P_MAX},
    {"read", m_read, (1 << P_SID) | (1 << P_PATH), 0, path_policy, P_MAX},
    {"md5", m_read, (1 << P_SID) | (1 << P_PATH), 0, path_policy, P_MAX},
    {"write", m_write, 0, 0, path_policy, P_MAX},
    {"remove", m_remove, (1 << P_SID) | (1 << P_PATH), 0, path_policy, P_MAX},
    {"exec", m_exec, 0, 0, exec_policy, E_MAX},
};
qobi_object_type file_type = {"file", 0, methods, int(sizeof(methods) / sizeof(methods[0]))};
qobi_object file_obj;

} // namespace

int file_init(qobi_context *ctx, const session_config &cfg)
{
    g_ctx = ctx;
    g_root = cfg.root;
    file_obj.name = "file";
    file_obj.type = &file_type;
    file_obj.methods = methods;
    file_obj.n_methods = file_type.n_methods;
    return qobi_add_object(ctx, &file_obj) ? -1 : 0;
}

void file_done() { blob_buf_free(&g_b); }

} // namespace mirrad
