// Services by name, each with its instances by name. A new description of
// an instance replaces the old one; a change of what the process runs with
// restarts it (or sends its reload signal).
#include "halvo.h"

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// Services, and the containers of the object "container" in a tree of
// their own.
std::map<std::string, std::unique_ptr<service>> services, containers;

std::map<std::string, std::unique_ptr<service>> &tree(bool container)
{
    return container ? containers : services;
}

} // namespace

service *service_find(const char *name, bool container)
{
    auto &t = tree(container);
    auto it = t.find(name);
    return it == t.end() ? nullptr : it->second.get();
}

void (*service_event_hook)(const char *type, const char *service, const char *instance);

namespace {

// A command run on a run queue, its output kept unless debugging.
struct command_task {
    runqueue_process proc;
    std::vector<std::string> argv;
};

void command_run(runqueue *q, runqueue_task *t)
{
    command_task *ct = container_of(t, command_task, proc.task);
    pid_t pid = halvo_fork();
    if (pid < 0) {
        runqueue_task_complete(t);
        return;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            if (debug < 3) {
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
        }
        std::vector<char *> argv;
        for (auto &a : ct->argv)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(EXIT_FAILURE);
    }
    runqueue_process_add(q, &ct->proc, pid);
}

void command_complete(runqueue *q, runqueue_task *t) { delete container_of(t, command_task, proc.task); }

const runqueue_task_type command_type = {"command", command_run, runqueue_process_cancel_cb,
                                         runqueue_process_kill_cb};

} // namespace

void halvo_queue_command(runqueue *q, std::vector<std::string> argv)
{
    if (argv.empty())
        return;
    auto *ct = new command_task();
    ct->argv = std::move(argv);
    ct->proc.task.type = &command_type;
    ct->proc.task.complete = command_complete;
    runqueue_task_add(q, &ct->proc.task, false);
}
void (*instance_update_hook)(instance *in);
const char *service_initd_path = "/etc/init.d";

namespace {

void instance_event(instance *in, const char *type)
{
    if (service_event_hook)
        service_event_hook(type, in->service.c_str(), in->name.c_str());
}

// "<initd>/<name> running" after a set or add, up to 8 scripts at once.
runqueue script_queue;
bool script_queue_ready;

void queue_running_script(const std::string &name)
{
    std::string path = std::string(service_initd_path) + "/" + name;
    if (access(path.c_str(), X_OK))
        return;
    if (!script_queue_ready) {
        runqueue_init(&script_queue);
        script_queue.max_running_tasks = 8;
        script_queue_ready = true;
    }
    halvo_queue_command(&script_queue, {path, "running"});
}

void remove_instance(service *s, const std::string &iname, instance *in)
{
    DEBUG(2, "Stop instance %s::%s\n", s->name.c_str(), iname.c_str());
    instance_stop(in, false);
    // The process may still run; its record goes when it has ended.
    if (instance_running(in))
        in->removed = true;
    else
        instance_free(in);
}

} // namespace

bool service_name_valid(const char *name)
{
    return name && *name && strcmp(name, ".") && strcmp(name, "..") && !strchr(name, '/');
}

service *service_update(const char *name, blob_attr *instances, bool keep, bool container)
{
    service *s = service_find(name, container);
    if (!s) {
        DEBUG(2, "Create %s %s\n", container ? "container" : "service", name);
        s = new service;
        s->name = name;
        s->container = container;
        tree(container)[name].reset(s);
        if (service_event_hook && !container)
            service_event_hook("service.start", name, nullptr);
    } else {
        DEBUG(2, "Update service %s\n", name);
    }
    if (!instances)
        return s;
    s->set_count++;

    std::map<std::string, instance *> old;
    old.swap(s->instances);
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, instances, rem) {
        const char *iname = blobmsg_name(cur);
        if (!service_name_valid(iname) || s->instances.count(iname))
            continue;
        if (s->updating)
            s->updated.push_back(iname);
        auto it = old.find(iname);
        if (it == old.end()) {
            instance *in = new instance;
            instance_init(in, name, iname);
            // The events of object "service" name services only.
            in->event_cb = container ? nullptr : instance_event;
            instance_config_parse(in, cur);
            s->instances[iname] = in;
            if (s->autostart) {
                DEBUG(2, "Start instance %s::%s\n", name, iname);
                instance_start(in);
            }
            continue;
        }
        instance *in = it->second;
        old.erase(it);
        s->instances[iname] = in;
        if (in->valid && in->config && blob_attr_equal(in->config, cur)) {
            if (!instance_running(in) && !in->halt)
                instance_start(in);
            continue;
        }
        instance_update(in, cur);
        if (!container)
            instance_event(in, "instance.update");
        if (instance_update_hook)
            instance_update_hook(in);
    }
    for (auto &o : old) {
        // `add` and an update in progress keep what they do not name.
        if (keep || s->updating)
            s->instances[o.first] = o.second;
        else
            remove_instance(s, o.first, o.second);
    }
    if (!container)
        queue_running_script(name);
    return s;
}

service *service_set(const char *name, blob_attr *instances) { return service_update(name, instances, false); }

bool service_delete(const char *name, const char *iname, bool container)
{
    auto &t = tree(container);
    auto it = t.find(name);
    if (it == t.end())
        return false;
    service *s = it->second.get();
    if (iname) {
        auto i = s->instances.find(iname);
        if (i == s->instances.end())
            return false;
        remove_instance(s, i->first, i->second);
        s->instances.erase(i);
        return true;
    }
    for (auto &i : s->instances)
        remove_instance(s, i.first, i.second);
    s->instances.clear();
    free(s->triggers);
    free(s->validate);
    free(s->data);
    if (service_event_hook && !container)
        service_event_hook("service.stop", name, nullptr);
    t.erase(it);
    return true;
}

void service_foreach(void (*fn)(service *s, void *priv), void *priv, bool container)
{
    for (auto &s : tree(container))
        fn(s.second.get(), priv);
}

void service_stop_all(void)
{
    for (bool c : {false, true})
        for (auto &s : tree(c))
            for (auto &i : s.second->instances)
                instance_stop(i.second, false);
}

int service_stop_for_upgrade(void)
{
    int longest = 0;
    for (bool c : {false, true})
        for (auto &s : tree(c))
            for (auto &i : s.second->instances) {
                instance *in = i.second;
                if (in->term_timeout > longest)
                    longest = in->term_timeout;
                instance_stop(in, false);
            }
    return longest;
}

void service_restart_all(void)
{
    for (bool c : {false, true})
        for (auto &s : tree(c))
            for (auto &i : s.second->instances) {
                instance *in = i.second;
                if (in->removed)
                    continue;
                in->halt = false;
                in->restart = false;
                // One still ending starts again once it has ended.
                if (instance_running(in))
                    in->restart = true;
                else
                    instance_start(in);
            }
}
