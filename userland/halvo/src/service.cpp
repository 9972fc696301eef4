// Services by name, each with its instances by name. A new description of
// an instance replaces the old one; a changed description restarts it.
#include "halvo.h"

#include <cstring>
#include <memory>

namespace {

std::map<std::string, std::unique_ptr<service>> services;

} // namespace

service *service_find(const char *name)
{
    auto it = services.find(name);
    return it == services.end() ? nullptr : it->second.get();
}

service *service_set(const char *name, blob_attr *instances)
{
    service *s = service_find(name);
    if (!s) {
        DEBUG(2, "Create service %s\n", name);
        s = new service;
        s->name = name;
        services[name].reset(s);
    } else {
        DEBUG(2, "Update service %s\n", name);
    }

    std::map<std::string, instance *> old;
    old.swap(s->instances);
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, instances, rem) {
        const char *iname = blobmsg_name(cur);
        if (!*iname || s->instances.count(iname))
            continue;
        auto it = old.find(iname);
        if (it == old.end()) {
            instance *in = new instance;
            instance_init(in, name, iname);
            instance_config_parse(in, cur);
            s->instances[iname] = in;
            DEBUG(2, "Start instance %s::%s\n", name, iname);
            instance_start(in);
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
        DEBUG(2, "Update instance %s::%s\n", name, iname);
        instance_config_parse(in, cur);
        // A running instance starts again with the new description when
        // it has stopped.
        if (instance_running(in) && !in->halt)
            instance_stop(in, true);
        else
            instance_start(in);
    }
    for (auto &o : old) {
        DEBUG(2, "Stop instance %s::%s\n", name, o.first.c_str());
        instance_stop(o.second, false);
        // The process may still run; its record goes when it has ended.
        if (instance_running(o.second))
            o.second->removed = true;
        else
            instance_free(o.second);
    }
    return s;
}

void service_stop_all(void)
{
    for (auto &s : services)
        for (auto &i : s.second->instances)
            instance_stop(i.second, false);
}

int service_stop_for_upgrade(void)
{
    int longest = 0;
    for (auto &s : services)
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
    for (auto &s : services)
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
