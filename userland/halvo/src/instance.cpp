// The instance core: one supervised child per instance, started with its
// limits and credentials, respawned with crash-loop protection, stopped with
// SIGTERM and then SIGKILL.
#include "halvo.h"

#include <vadudevud/utils.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <syslog.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

const char *instance_cgroup_root = "/sys/fs/cgroup";
const char *instance_jail_launcher = "/sbin/pennd";
const char *instance_tracer = "/sbin/utrace";
const char *instance_seccomp_tracer = "/sbin/seccomp-trace";

namespace {

int64_t monotonic_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

void send_event(instance *in, const char *type)
{
    if (in->event_cb)
        in->event_cb(in, type);
}

enum {
    INST_COMMAND,
    INST_ENV,
    INST_ERROR,
    INST_RESPAWN,
    INST_NICE,
    INST_LIMITS,
    INST_USER,
    INST_GROUP,
    INST_TERM_TIMEOUT,
    INST_DATA,
    INST_PIDFILE,
    INST_RELOAD_SIGNAL,
    INST_FILE,
    INST_WATCHDOG,
    INST_STDOUT,
    INST_STDERR,
    INST_NO_NEW_PRIVS,
    INST_TRACE,
    INST_SECCOMP,
    INST_CAPABILITIES,
    INST_FACILITY,
    INST_EXTROOT,
    INST_OVERLAYDIR,
    INST_TMPOVERLAYSIZE,
    INST_BUNDLE,
    INST_NETDEV,
    INST_WATCH,
    INST_JAIL,
    INST_TRIGGERS,
    __INST_MAX,
};

const blobmsg_policy instance_policy[__INST_MAX] = {
    {"command", BLOBMSG_TYPE_ARRAY},
    {"env", BLOBMSG_TYPE_TABLE},
    {"error", BLOBMSG_TYPE_ARRAY},
    {"respawn", BLOBMSG_TYPE_ARRAY},
    {"nice", BLOBMSG_TYPE_INT32},
    {"limits", BLOBMSG_TYPE_TABLE},
    {"user", BLOBMSG_TYPE_STRING},
    {"group", BLOBMSG_TYPE_STRING},
    {"term_timeout", BLOBMSG_TYPE_INT32},
    {"data", BLOBMSG_TYPE_TABLE},
    {"pidfile", BLOBMSG_TYPE_STRING},
    {"reload_signal", BLOBMSG_TYPE_INT32},
    {"file", BLOBMSG_TYPE_ARRAY},
    {"watchdog", BLOBMSG_TYPE_ARRAY},
    {"stdout", BLOBMSG_TYPE_BOOL},
    {"stderr", BLOBMSG_TYPE_BOOL},
    {"no_new_privs", BLOBMSG_TYPE_BOOL},
    {"trace", BLOBMSG_TYPE_BOOL},
    {"seccomp", BLOBMSG_TYPE_STRING},
    {"capabilities", BLOBMSG_TYPE_STRING},
    {"facility", BLOBMSG_TYPE_STRING},
    {"extroot", BLOBMSG_TYPE_STRING},
    {"overlaydir", BLOBMSG_TYPE_STRING},
    {"tmpoverlaysize", BLOBMSG_TYPE_STRING},
    {"bundle", BLOBMSG_TYPE_STRING},
    {"netdev", BLOBMSG_TYPE_ARRAY},
    {"watch", BLOBMSG_TYPE_ARRAY},
    {"jail", BLOBMSG_TYPE_TABLE},
    {"triggers", BLOBMSG_TYPE_ARRAY},
};

struct facility_name {
    const char *name;
    int value;
};
const facility_name facility_names[] = {
    {"auth", 4 << 3},   {"authpriv", 10 << 3}, {"cron", 9 << 3},    {"daemon", 3 << 3},  {"ftp", 11 << 3},
    {"kern", 0},        {"lpr", 6 << 3},       {"mail", 2 << 3},    {"mark", 24 << 3},   {"news", 7 << 3},
    {"security", 4 << 3}, {"syslog", 5 << 3},  {"user", 1 << 3},    {"uucp", 8 << 3},    {"local0", 16 << 3},
    {"local1", 17 << 3}, {"local2", 18 << 3},  {"local3", 19 << 3}, {"local4", 20 << 3}, {"local5", 21 << 3},
    {"local6", 22 << 3}, {"local7", 23 << 3},
};

// Members that a changed description may carry without a restart.
const char *const no_restart_members[] = {"data", "triggers", "watch", "stdout", "stderr", "no_new_privs", "trace"};

// The MD5 of a file as hex, "" when it cannot be read.
std::string file_md5(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    md5_ctx ctx;
    md5_begin(&ctx);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        md5_hash(buf, size_t(n), &ctx);
    close(fd);
    uint8_t sum[16];
    md5_end(sum, &ctx);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

std::string make_restart_key(blob_attr *table, bool valid)
{
    std::string key = valid ? "v" : "i";
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, table, rem) {
        bool skip = false;
        for (const char *m : no_restart_members)
            skip |= !strcmp(blobmsg_name(cur), m);
        if (skip)
            continue;
        key.append(reinterpret_cast<const char *>(cur), blob_pad_len(cur));
        if (!strcmp(blobmsg_name(cur), "file") && blobmsg_type(cur) == BLOBMSG_TYPE_ARRAY) {
            blob_attr *f;
            size_t frem;
            blobmsg_for_each_attr(f, cur, frem)
                if (blobmsg_type(f) == BLOBMSG_TYPE_STRING)
                    key += "|" + file_md5(blobmsg_get_string(f));
        }
    }
    return key;
}

struct limit_name {
    const char *name;
    int resource;
};

const limit_name limit_names[] = {
    {"as", RLIMIT_AS},
    {"core", RLIMIT_CORE},
    {"cpu", RLIMIT_CPU},
    {"data", RLIMIT_DATA},
    {"fsize", RLIMIT_FSIZE},
    {"memlock", RLIMIT_MEMLOCK},
    {"nofile", RLIMIT_NOFILE},
    {"nproc", RLIMIT_NPROC},
    {"rss", RLIMIT_RSS},
    {"stack", RLIMIT_STACK},
    {"nice", RLIMIT_NICE},
    {"rtprio", RLIMIT_RTPRIO},
    {"msgqueue", RLIMIT_MSGQUEUE},
    {"sigpending", RLIMIT_SIGPENDING},
};

bool string_list(blob_attr *attr, std::vector<std::string> &out)
{
    if (blobmsg_check_array(attr, BLOBMSG_TYPE_STRING) < 0)
        return false;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, attr, rem)
        out.emplace_back(blobmsg_get_string(cur));
    return true;
}

bool parse_respawn(instance *in, blob_attr *attr)
{
    std::vector<std::string> v;
    if (!string_list(attr, v) || v.size() > 3)
        return false;
    int *fields[] = {&in->respawn_threshold, &in->respawn_timeout, &in->respawn_retry};
    for (size_t i = 0; i < v.size(); i++) {
        long n;
        if (!parse_int(v[i].c_str(), n) || n < 0 || n > INT32_MAX)
            return false;
        *fields[i] = int(n);
    }
    in->respawn = true;
    return true;
}

bool parse_limits(instance *in, blob_attr *attr)
{
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, attr, rem) {
        if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING)
            return false;
        const limit_name *found = nullptr;
        for (const limit_name &l : limit_names)
            if (!strcmp(l.name, blobmsg_name(cur)))
                found = &l;
        // Unknown limit names are left out.
        if (found)
            in->limits.emplace_back(found->resource, blobmsg_get_string(cur));
    }
    return true;
}

// The members of `table` whose name the policy knows must have its type.
bool types_match(blob_attr *table)
{
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, table, rem) {
        for (const blobmsg_policy &p : instance_policy)
            if (!strcmp(p.name, blobmsg_name(cur)) && blobmsg_type(cur) != p.type)
                return false;
    }
    return true;
}

void apply_limit(int resource, const std::string &value)
{
    rlimit rl;
    if (getrlimit(resource, &rl))
        return;
    unsigned long cur, max;
    char tail;
    if (value == "unlimited") {
        rl.rlim_cur = rl.rlim_max = RLIM_INFINITY;
    } else if (sscanf(value.c_str(), "%lu %lu%c", &cur, &max, &tail) == 2) {
        rl.rlim_cur = cur;
        rl.rlim_max = max;
    } else if (sscanf(value.c_str(), "%lu%c", &cur, &tail) == 1) {
        rl.rlim_cur = rl.rlim_max = cur;
    } else {
        return;
    }
    setrlimit(resource, &rl);
}

void join_cgroup(instance *in)
{
    std::string root = instance_cgroup_root;
    if (access((root + "/cgroup.subtree_control").c_str(), F_OK))
        return;
    std::string dir = root + "/services";
    mkdir(dir.c_str(), 0700);
    dir += "/" + in->service;
    mkdir(dir.c_str(), 0700);
    dir += "/" + in->name;
    mkdir(dir.c_str(), 0700);
    int fd = open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    dprintf(fd, "%d", int(getpid()));
    close(fd);
}

[[noreturn]] void instance_run(instance *in, int out_fd, int err_fd)
{
    if (in->nice)
        setpriority(PRIO_PROCESS, 0, in->nice);
    for (const std::string &e : in->env) {
        size_t eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    if (!in->seccomp.empty())
        setenv("SECCOMP_FILE", in->seccomp.c_str(), 1);
    // Line-buffered standard output, so that captured lines come in time.
    if (in->capture_stdout && out_fd >= 0)
        setenv("LD_PRELOAD", "/lib/libzidezo.so", 1);
    for (auto &l : in->limits)
        apply_limit(l.first, l.second);

    std::vector<std::string> words;
    if (in->has_jail) {
        words.push_back(instance_jail_launcher);
        words.insert(words.end(), in->jail_args.begin(), in->jail_args.end());
        words.push_back("--");
    } else if (in->trace) {
        words.push_back(in->seccomp.empty() ? instance_tracer : instance_seccomp_tracer);
    }
    words.insert(words.end(), in->command.begin(), in->command.end());
    std::vector<char *> argv;
    for (std::string &a : words)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(out_fd >= 0 ? out_fd : null, STDOUT_FILENO);
        dup2(err_fd >= 0 ? err_fd : null, STDERR_FILENO);
        if (null > STDERR_FILENO)
            close(null);
    }
    if (in->no_new_privs)
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);

    if (!in->has_jail) {
        if (in->has_gid && setgid(in->gid)) {
            ULOG_ERR("failed to set group id %d: %m\n", int(in->gid));
            _exit(127);
        }
        if (in->has_uid && initgroups(in->user.c_str(), in->gid)) {
            ULOG_ERR("failed to initgroups() for user %s: %m\n", in->user.c_str());
            _exit(127);
        }
        if (in->has_uid && setuid(in->uid)) {
            ULOG_ERR("failed to set user id %d: %m\n", int(in->uid));
            _exit(127);
        }
    }
    execvp(argv[0], argv.data());
    ULOG_ERR("Failed to execute %s: %m\n", argv[0]);
    _exit(127);
}

void instance_exit_cb(uloop_process *p, int ret)
{
    instance *in = container_of(p, instance, proc);
    int code = WIFSIGNALED(ret) ? 128 + WTERMSIG(ret) : WEXITSTATUS(ret);
    instance_exited(in, code, monotonic_seconds() - in->start_time);
}

void instance_respawn_cb(uloop_timeout *t)
{
    instance_start(container_of(t, instance, respawn_timer));
}

void instance_watchdog_cb(uloop_timeout *t)
{
    instance *in = container_of(t, instance, watchdog_timer);
    if (!instance_running(in) || in->halt)
        return;
    ULOG_INFO("Instance %s::%s watchdog timeout, restarting it\n", in->service.c_str(), in->name.c_str());
    instance_stop(in, true);
}

void arm_watchdog(instance *in)
{
    if (in->watchdog_mode && in->watchdog_timeout > 0)
        uloop_timeout_set(&in->watchdog_timer, in->watchdog_timeout * 1000);
    else
        uloop_timeout_cancel(&in->watchdog_timer);
}

void capture_close(instance::capture &c)
{
    if (c.fd.registered)
        uloop_fd_delete(&c.fd);
    if (c.fd.fd > 0)
        close(c.fd.fd);
    c.fd.fd = -1;
    c.line.clear();
}

void capture_log(instance::capture &c)
{
    instance *in = c.in;
    const char *prog = in->command.empty() ? in->name.c_str() : in->command[0].c_str();
    const char *base = strrchr(prog, '/');
    syslog(in->facility | (&c == &in->capture_err ? LOG_ERR : LOG_INFO), "%s[%d]: %s", base ? base + 1 : prog,
           int(in->proc.pid), c.line.c_str());
    c.line.clear();
}

void capture_readable(uloop_fd *u, unsigned int events)
{
    instance::capture &c = *container_of(u, instance::capture, fd);
    char buf[1024];
    for (;;) {
        ssize_t n = read(u->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0 || errno != EAGAIN) {
                if (!c.line.empty())
                    capture_log(c);
                capture_close(c);
            }
            return;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n')
                capture_log(c);
            else if (c.line.size() < 4096)
                c.line.push_back(buf[i]);
        }
    }
}

// A pipe for a captured stream: the write end for the child in *child_fd.
void capture_open(instance *in, instance::capture &c, int *child_fd)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC)) {
        ULOG_WARN("pipe() failed: %m\n");
        return;
    }
    c.in = in;
    c.fd.fd = fds[0];
    c.fd.cb = capture_readable;
    *child_fd = fds[1];
}

void instance_kill_cb(uloop_timeout *t)
{
    instance *in = container_of(t, instance, kill_timer);
    if (!instance_running(in))
        return;
    ULOG_INFO("Instance %s::%s pid %d not stopped on SIGTERM, sending SIGKILL instead\n",
              in->service.c_str(), in->name.c_str(), int(in->proc.pid));
    kill(in->proc.pid, SIGKILL);
}

} // namespace

bool instance_jail_args(instance *in, blob_attr *jail, std::vector<std::string> &args)
{
    enum { J_NAME, J_HOSTNAME, J_PROCFS, J_SYSFS, J_QOBI, J_LOG, J_RONLY, J_MOUNT, J_NETNS, J_USERNS,
           J_CGROUPSNS, J_CONSOLE, J_REQUIREJAIL, J_IMMEDIATELY, J_PIDFILE, J_SETNS, __J_MAX };
    static const blobmsg_policy pol[__J_MAX] = {
        {"name", BLOBMSG_TYPE_STRING},     {"hostname", BLOBMSG_TYPE_STRING}, {"procfs", BLOBMSG_TYPE_BOOL},
        {"sysfs", BLOBMSG_TYPE_BOOL},      {"qobi", BLOBMSG_TYPE_BOOL},       {"log", BLOBMSG_TYPE_BOOL},
        {"ronly", BLOBMSG_TYPE_BOOL},      {"mount", BLOBMSG_TYPE_TABLE},     {"netns", BLOBMSG_TYPE_BOOL},
        {"userns", BLOBMSG_TYPE_BOOL},     {"cgroupsns", BLOBMSG_TYPE_BOOL},  {"console", BLOBMSG_TYPE_BOOL},
        {"requirejail", BLOBMSG_TYPE_BOOL}, {"immediately", BLOBMSG_TYPE_BOOL}, {"pidfile", BLOBMSG_TYPE_STRING},
        {"setns", BLOBMSG_TYPE_ARRAY},
    };
    blob_attr *tb[__J_MAX];
    blobmsg_parse_attr(pol, __J_MAX, tb, jail);
    args.clear();
    auto opt = [&](int i, const char *o) {
        if (tb[i] && blobmsg_get_bool(tb[i]))
            args.push_back(o);
    };
    auto val = [&](int i, const char *o) {
        if (tb[i]) {
            args.push_back(o);
            args.push_back(blobmsg_get_string(tb[i]));
        }
    };
    val(J_NAME, "-n");
    val(J_HOSTNAME, "-h");
    opt(J_PROCFS, "-p");
    opt(J_SYSFS, "-s");
    opt(J_QOBI, "-u");
    opt(J_LOG, "-l");
    opt(J_RONLY, "-o");
    opt(J_NETNS, "-N");
    opt(J_USERNS, "-f");
    opt(J_CGROUPSNS, "-F");
    opt(J_CONSOLE, "-y");
    opt(J_REQUIREJAIL, "-E");
    opt(J_IMMEDIATELY, "-i");
    val(J_PIDFILE, "-P");
    if (tb[J_SETNS]) {
        std::vector<std::string> ns;
        if (!string_list(tb[J_SETNS], ns))
            return false;
        for (auto &n : ns) {
            args.push_back("-j");
            args.push_back(n);
        }
    }
    if (tb[J_MOUNT]) {
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, tb[J_MOUNT], rem) {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING)
                return false;
            // "1": writable, anything else read-only.
            args.push_back(strcmp(blobmsg_get_string(cur), "1") ? "-r" : "-w");
            args.push_back(blobmsg_name(cur));
        }
    }
    if (!in->seccomp.empty()) {
        args.push_back("-S");
        args.push_back(in->seccomp);
    }
    if (!in->capabilities.empty()) {
        args.push_back("-C");
        args.push_back(in->capabilities);
    }
    if (in->no_new_privs)
        args.push_back("-c");
    if (!in->user.empty()) {
        args.push_back("-U");
        args.push_back(in->user);
    }
    if (!in->group.empty()) {
        args.push_back("-G");
        args.push_back(in->group);
    }
    const std::pair<const std::string *, const char *> roots[] = {
        {&in->extroot, "-R"}, {&in->overlaydir, "-O"}, {&in->tmpoverlaysize, "-T"}, {&in->bundle, "-J"}};
    for (auto &r : roots)
        if (!r.first->empty()) {
            args.push_back(r.second);
            args.push_back(*r.first);
        }
    for (auto &e : in->env) {
        args.push_back("-e");
        args.push_back(e);
    }
    return true;
}

void instance_init(instance *in, const char *service, const char *name)
{
    in->service = service;
    in->name = name;
    in->proc.cb = instance_exit_cb;
    in->respawn_timer.cb = instance_respawn_cb;
    in->kill_timer.cb = instance_kill_cb;
    in->watchdog_timer.cb = instance_watchdog_cb;
}

void instance_watchdog(instance *in, const int *mode, const int *timeout)
{
    if (mode && *mode >= 0 && *mode <= 2)
        in->watchdog_mode = *mode;
    if (timeout && *timeout > 0)
        in->watchdog_timeout = *timeout;
    if (instance_running(in))
        arm_watchdog(in);
}

bool instance_config_parse(instance *in, blob_attr *table)
{
    free(in->config);
    in->config = blob_memdup(table);
    in->command.clear();
    in->env.clear();
    in->errors.clear();
    in->limits.clear();
    in->respawn = false;
    in->respawn_threshold = 3600;
    in->respawn_timeout = 5;
    in->respawn_retry = 5;
    in->nice = 0;
    in->term_timeout = 5;
    in->user.clear();
    in->group.clear();
    in->has_uid = in->has_gid = false;
    in->valid = false;
    in->pidfile.clear();
    in->reload_signal = 0;
    in->watchdog_mode = 0;
    in->watchdog_timeout = 30;
    in->capture_stdout = in->capture_stderr = false;
    in->facility = 3 << 3;
    in->no_new_privs = in->trace = false;
    in->seccomp.clear();
    in->capabilities.clear();
    in->extroot.clear();
    in->overlaydir.clear();
    in->tmpoverlaysize.clear();
    in->bundle.clear();
    in->netdev.clear();
    in->file.clear();
    in->watch.clear();
    in->jail_args.clear();
    in->has_jail = false;
    free(in->data);
    in->data = nullptr;
    in->restart_key = make_restart_key(table, false);

    if (blobmsg_type(table) != BLOBMSG_TYPE_TABLE || !types_match(table))
        return false;
    blob_attr *tb[__INST_MAX];
    blobmsg_parse_attr(instance_policy, __INST_MAX, tb, table);

    if (tb[INST_COMMAND] && !string_list(tb[INST_COMMAND], in->command))
        return false;
    if (tb[INST_ERROR] && !string_list(tb[INST_ERROR], in->errors))
        return false;
    if (tb[INST_ENV]) {
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, tb[INST_ENV], rem) {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING || !*blobmsg_name(cur))
                return false;
            in->env.push_back(std::string(blobmsg_name(cur)) + "=" + blobmsg_get_string(cur));
        }
    }
    if (tb[INST_RESPAWN] && !parse_respawn(in, tb[INST_RESPAWN]))
        return false;
    if (tb[INST_NICE]) {
        in->nice = blobmsg_get_int32(tb[INST_NICE]);
        if (in->nice < -20 || in->nice > 20)
            return false;
    }
    if (tb[INST_LIMITS] && !parse_limits(in, tb[INST_LIMITS]))
        return false;
    if (tb[INST_TERM_TIMEOUT]) {
        int t = blobmsg_get_int32(tb[INST_TERM_TIMEOUT]);
        in->term_timeout = t < 0 ? 0 : t;
    }
    // A user or group that does not exist makes the instance invalid: it
    // must never run with the rights of root instead.
    if (tb[INST_USER]) {
        in->user = blobmsg_get_string(tb[INST_USER]);
        passwd *pw = getpwnam(in->user.c_str());
        if (!pw) {
            ULOG_ERR("Unknown user %s for instance %s::%s\n", in->user.c_str(),
                     in->service.c_str(), in->name.c_str());
            return false;
        }
        in->uid = pw->pw_uid;
        in->gid = pw->pw_gid;
        in->has_uid = in->has_gid = true;
    }
    if (tb[INST_GROUP]) {
        in->group = blobmsg_get_string(tb[INST_GROUP]);
        group *gr = getgrnam(in->group.c_str());
        if (!gr) {
            ULOG_ERR("Unknown group %s for instance %s::%s\n", in->group.c_str(),
                     in->service.c_str(), in->name.c_str());
            return false;
        }
        in->gid = gr->gr_gid;
        in->has_gid = true;
    }
    if (tb[INST_WATCHDOG]) {
        // [mode, timeout], numbers or their decimal text.
        int *fields[] = {&in->watchdog_mode, &in->watchdog_timeout};
        int i = 0;
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, tb[INST_WATCHDOG], rem) {
            if (i == 2)
                return false;
            long n;
            if (blobmsg_type(cur) == BLOBMSG_TYPE_INT32)
                n = blobmsg_get_int32(cur);
            else if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING || !parse_int(blobmsg_get_string(cur), n))
                return false;
            if (n < 0 || (i == 0 && n > 2))
                return false;
            *fields[i++] = int(n);
        }
    }
    auto flag = [&](int i) { return tb[i] && blobmsg_get_bool(tb[i]); };
    auto text = [&](int i) { return tb[i] ? std::string(blobmsg_get_string(tb[i])) : std::string(); };
    in->capture_stdout = flag(INST_STDOUT);
    in->capture_stderr = flag(INST_STDERR);
    in->no_new_privs = flag(INST_NO_NEW_PRIVS);
    in->trace = flag(INST_TRACE);
    in->seccomp = text(INST_SECCOMP);
    in->capabilities = text(INST_CAPABILITIES);
    in->extroot = text(INST_EXTROOT);
    in->overlaydir = text(INST_OVERLAYDIR);
    in->tmpoverlaysize = text(INST_TMPOVERLAYSIZE);
    in->bundle = text(INST_BUNDLE);
    if (tb[INST_FACILITY]) {
        const char *f = blobmsg_get_string(tb[INST_FACILITY]);
        for (const facility_name &n : facility_names)
            if (!strcasecmp(n.name, f))
                in->facility = n.value;
    }
    if ((tb[INST_NETDEV] && !string_list(tb[INST_NETDEV], in->netdev)) ||
        (tb[INST_FILE] && !string_list(tb[INST_FILE], in->file)) ||
        (tb[INST_WATCH] && !string_list(tb[INST_WATCH], in->watch)))
        return false;
    if (tb[INST_JAIL]) {
        if (!instance_jail_args(in, tb[INST_JAIL], in->jail_args))
            return false;
        in->has_jail = true;
    } else if (!in->trace && (!in->seccomp.empty() || !in->capabilities.empty())) {
        // A seccomp filter or a capability set alone needs the launcher too:
        // without namespace options it applies them in place. With `trace`
        // the seccomp file is the tracer's output instead.
        if (!instance_jail_args(in, nullptr, in->jail_args))
            return false;
        in->has_jail = true;
    }
    if (tb[INST_DATA])
        in->data = blob_memdup(tb[INST_DATA]);
    if (tb[INST_PIDFILE])
        in->pidfile = blobmsg_get_string(tb[INST_PIDFILE]);
    if (tb[INST_RELOAD_SIGNAL])
        in->reload_signal = blobmsg_get_int32(tb[INST_RELOAD_SIGNAL]);
    in->valid = true;
    in->restart_key = make_restart_key(table, true);
    return true;
}

void instance_update(instance *in, blob_attr *table)
{
    std::string old_key = in->restart_key;
    instance_config_parse(in, table);
    bool restart = in->restart_key != old_key;
    if (!restart) {
        if (!instance_running(in) && !in->halt)
            instance_start(in);
        return;
    }
    DEBUG(2, "Update instance %s::%s\n", in->service.c_str(), in->name.c_str());
    if (instance_running(in) && !in->halt) {
        if (in->reload_signal) {
            kill(in->proc.pid, in->reload_signal);
            return;
        }
        instance_stop(in, true);
    } else {
        instance_start(in);
    }
}

void instance_start(instance *in)
{
    if (!in->errors.empty()) {
        ULOG_INFO("Not starting instance %s::%s, an error was indicated\n", in->service.c_str(),
                  in->name.c_str());
        return;
    }
    if (in->command.empty()) {
        ULOG_INFO("Not starting instance %s::%s, command not set\n", in->service.c_str(),
                  in->name.c_str());
        return;
    }
    if (instance_running(in)) {
        if (in->halt)
            in->restart = true;
        return;
    }
    in->halt = false;
    in->restart = false;
    if (!in->valid)
        return;
    uloop_timeout_cancel(&in->respawn_timer);

    capture_close(in->capture_out);
    capture_close(in->capture_err);
    int out_fd = -1, err_fd = -1;
    if (in->capture_stdout)
        capture_open(in, in->capture_out, &out_fd);
    if (in->capture_stderr)
        capture_open(in, in->capture_err, &err_fd);

    pid_t pid = halvo_fork();
    if (pid < 0) {
        capture_close(in->capture_out);
        capture_close(in->capture_err);
        if (out_fd >= 0)
            close(out_fd);
        if (err_fd >= 0)
            close(err_fd);
        return;
    }
    if (pid == 0) {
        uloop_done();
        join_cgroup(in);
        instance_run(in, out_fd, err_fd);
    }
    for (int fd : {out_fd, err_fd})
        if (fd >= 0)
            close(fd);
    for (instance::capture *c : {&in->capture_out, &in->capture_err})
        if (c->fd.fd > 0)
            uloop_fd_add(&c->fd, ULOOP_READ);
    DEBUG(2, "Started instance %s::%s[%d]\n", in->service.c_str(), in->name.c_str(), int(pid));
    in->proc.pid = pid;
    if (!in->pidfile.empty()) {
        FILE *f = fopen(in->pidfile.c_str(), "w");
        if (!f) {
            ULOG_ERR("failed to open pidfile for writing: %s: %m\n", in->pidfile.c_str());
        } else {
            if (fprintf(f, "%d\n", int(pid)) < 0)
                ULOG_ERR("failed to write pidfile: %s: %m\n", in->pidfile.c_str());
            if (fclose(f))
                ULOG_ERR("failed to close pidfile: %s: %m\n", in->pidfile.c_str());
        }
    }
    in->start_time = monotonic_seconds();
    uloop_process_add(&in->proc);
    if (in->watchdog_mode) {
        arm_watchdog(in);
        DEBUG(2, "Started instance %s::%s watchdog timer : timeout = %d\n", in->service.c_str(), in->name.c_str(),
              in->watchdog_timeout);
    }
    send_event(in, "instance.start");
}

void instance_exited(instance *in, int code, int64_t runtime)
{
    in->exit_code = code;
    DEBUG(2, "Instance %s::%s exit with error code %d after %ld seconds\n", in->service.c_str(),
          in->name.c_str(), code, long(runtime));
    uloop_timeout_cancel(&in->respawn_timer);
    uloop_timeout_cancel(&in->kill_timer);
    uloop_timeout_cancel(&in->watchdog_timer);
    send_event(in, "instance.stop");

    if (in->removed) {
        instance_free(in);
        return;
    }
    if (in->halt) {
        if (!in->pidfile.empty() && unlink(in->pidfile.c_str()) && errno != ENOENT)
            ULOG_ERR("Failed to remove pidfile: %s: %m\n", in->pidfile.c_str());
        if (in->restart)
            instance_start(in);
    } else if (in->restart) {
        instance_start(in);
    } else if (in->respawn) {
        if (runtime < in->respawn_threshold)
            in->crash_count++;
        else
            in->crash_count = 0;
        if (in->respawn_retry > 0 && in->crash_count > in->respawn_retry) {
            ULOG_INFO("Instance %s::%s s in a crash loop %d crashes, %ld seconds since last crash\n",
                      in->service.c_str(), in->name.c_str(), in->crash_count, long(runtime));
            in->respawn = false;
            in->restart = false;
            in->halt = true;
            send_event(in, "instance.fail");
        } else {
            send_event(in, "instance.respawn");
            uloop_timeout_set(&in->respawn_timer, in->respawn_timeout * 1000);
        }
    }
}

void instance_stop(instance *in, bool restart)
{
    if (!instance_running(in)) {
        uloop_timeout_cancel(&in->respawn_timer);
        if (restart)
            instance_start(in);
        return;
    }
    in->halt = true;
    in->restart = restart;
    kill(in->proc.pid, SIGTERM);
    uloop_timeout_set(&in->kill_timer, in->term_timeout * 1000);
}

void instance_free(instance *in)
{
    uloop_process_delete(&in->proc);
    uloop_timeout_cancel(&in->respawn_timer);
    uloop_timeout_cancel(&in->kill_timer);
    uloop_timeout_cancel(&in->watchdog_timer);
    capture_close(in->capture_out);
    capture_close(in->capture_err);
    free(in->config);
    free(in->data);
    delete in;
}
