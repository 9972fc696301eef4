// The per-subsystem bus objects "hotplug.<subsystem>", one for every
// directory of /etc/hotplug.d, kept up to date by watching the directory.
// Their method `call` runs the subsystem's hook files, one after the
// other, with the environment the caller gave.
#include "halvo.h"

#include <qobi/libqobi.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <glob.h>
#include <map>
#include <memory>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

const char *hotplug_d_path = "/etc/hotplug.d";
const char *hotplug_functions_path = "/lib/functions.sh";

namespace {

struct subsystem_object {
    std::string name; // "hotplug.<subsystem>"
    std::string subsystem;
    qobi_object obj{};
};
std::map<std::string, std::unique_ptr<subsystem_object>> objects;
qobi_context *objects_ctx;
uloop_fd inotify_fd;

// One call: its files are run one after the other with its environment.
struct hook_job {
    std::vector<std::string> files;
    std::vector<std::string> env;
    size_t next = 0;
};
std::deque<std::unique_ptr<hook_job>> jobs;
uloop_timeout job_timer;
uloop_process job_proc;
bool job_running;

void job_step(uloop_timeout *);

void job_exited(uloop_process *p, int ret)
{
    job_running = false;
    job_step(nullptr);
}

void job_step(uloop_timeout *)
{
    while (!job_running && !jobs.empty()) {
        hook_job *j = jobs.front().get();
        if (j->next >= j->files.size()) {
            jobs.pop_front();
            continue;
        }
        const std::string &file = j->files[j->next++];
        std::string script = std::string(". ") + hotplug_functions_path + "\n. " + file + "\n";
        std::vector<char *> envp;
        for (auto &e : j->env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        pid_t pid = halvo_fork();
        if (pid < 0) {
            ULOG_ERR("Failed to run %s: %m\n", file.c_str());
            continue;
        }
        if (pid == 0) {
            const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
            execve("/bin/sh", const_cast<char **>(argv), envp.data());
            _exit(EXIT_FAILURE);
        }
        job_proc.pid = pid;
        job_proc.cb = job_exited;
        uloop_process_add(&job_proc);
        job_running = true;
    }
}

} // namespace

bool hotplug_env_allowed(const char *s)
{
    const char *eq = strchr(s, '=');
    if (strlen(s) < 3 || !eq)
        return false;
    std::string name(s, size_t(eq - s));
    if (name.compare(0, 3, "LD_") == 0 || name == "PATH")
        return false;
    return true;
}

namespace {

enum { CALL_ENV, __CALL_MAX };
const blobmsg_policy call_policy[__CALL_MAX] = {{"env", BLOBMSG_TYPE_ARRAY}};

int hotplug_call(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                 blob_attr *msg)
{
    blob_attr *tb[__CALL_MAX];
    blobmsg_parse(call_policy, __CALL_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[CALL_ENV])
        return QOBI_STATUS_INVALID_ARGUMENT;
    subsystem_object *so = container_of(obj, subsystem_object, obj);
    auto job = std::make_unique<hook_job>();
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, tb[CALL_ENV], rem) {
        if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING)
            continue;
        const char *s = blobmsg_get_string(cur);
        // ASYNC=0 asks for nothing the hooks see.
        if (!strcmp(s, "ASYNC=0"))
            continue;
        if (hotplug_env_allowed(s))
            job->env.push_back(s);
    }
    std::string pattern = std::string(hotplug_d_path) + "/" + so->subsystem + "/*";
    glob_t gl;
    int g = glob(pattern.c_str(), 0, nullptr, &gl);
    if (g && g != GLOB_NOMATCH)
        return QOBI_STATUS_UNKNOWN_ERROR;
    if (!g)
        for (size_t i = 0; i < gl.gl_pathc; i++)
            job->files.push_back(gl.gl_pathv[i]);
    globfree(&gl);
    jobs.push_back(std::move(job));
    if (!job_running && !job_timer.pending) {
        job_timer.cb = job_step;
        uloop_timeout_set(&job_timer, 50);
    }
    return 0;
}

const qobi_method hotplug_methods[] = {
    {"call", hotplug_call, 0, 0, call_policy, __CALL_MAX},
};
qobi_object_type hotplug_type = {"hotplug", 0, hotplug_methods, 1};

// The subsystems present now; false when the directory cannot be read.
bool scan(std::vector<std::string> &names)
{
    DIR *d = opendir(hotplug_d_path);
    if (!d)
        return false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string path = std::string(hotplug_d_path) + "/" + e->d_name;
        struct stat st;
        if (!stat(path.c_str(), &st) && S_ISDIR(st.st_mode))
            names.push_back(e->d_name);
    }
    closedir(d);
    return true;
}

void sync_objects()
{
    std::vector<std::string> names;
    if (!scan(names)) {
        ULOG_ERR("failed to initialize hotplug subsystems from %s\n", hotplug_d_path);
        return;
    }
    std::map<std::string, bool> present;
    for (auto &n : names)
        present[n] = true;
    for (auto it = objects.begin(); it != objects.end();) {
        if (!present.count(it->first)) {
            qobi_remove_object(objects_ctx, &it->second->obj);
            it = objects.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &n : names) {
        if (objects.count(n))
            continue;
        auto so = std::make_unique<subsystem_object>();
        so->subsystem = n;
        so->name = "hotplug." + n;
        so->obj.name = so->name.c_str();
        so->obj.type = &hotplug_type;
        so->obj.methods = hotplug_methods;
        so->obj.n_methods = 1;
        int ret = qobi_add_object(objects_ctx, &so->obj);
        if (ret) {
            ULOG_ERR("Failed to add object: %s\n", qobi_strerror(ret));
            continue;
        }
        objects[n] = std::move(so);
    }
}

void inotify_readable(uloop_fd *u, unsigned int events)
{
    char buf[4096];
    bool changed = false;
    while (read(u->fd, buf, sizeof buf) > 0)
        changed = true;
    if (changed)
        sync_objects();
}

} // namespace

void hotplug_objects_init(qobi_context *ctx)
{
    // Added once: a reconnection registers the connection's objects again.
    if (objects_ctx)
        return;
    objects_ctx = ctx;
    sync_objects();
}

void hotplug_objects_watch(void)
{
    if (inotify_fd.registered)
        return;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, hotplug_d_path, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                                            IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        ULOG_ERR("failed to initialize inotify handler for %s\n", hotplug_d_path);
        if (fd >= 0)
            close(fd);
        return;
    }
    inotify_fd.fd = fd;
    inotify_fd.cb = inotify_readable;
    uloop_fd_add(&inotify_fd, ULOOP_READ);
}
