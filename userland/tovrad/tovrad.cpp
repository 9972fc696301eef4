// tovrad: the network daemon. Reads the `network` configuration, keeps its
// devices and interfaces, applies their addresses and routes through route
// netlink and publishes "network", "network.device", "network.interface"
// (with one object per interface) and "network.wireless" on the bus.
#include "core.h"
#include "netlink.h"
#include "policy.h"

#include <qobi/libqobi.h>
#include <vadudevud/blobmsg.h>
#include <vadudevud/blobmsg_json.h>
#include <vadudevud/ulog.h>
#include <vadudevud/uloop.h>
#include <vek/vek.h>
#include <vek/vek_blob.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tovrad;

namespace {

struct options {
    const char *socket = nullptr;
    std::string config_dir = "/etc/config";
    std::string main_path = "/lib/tovrad";
    std::string hotplug = "/sbin/hotplug-call";
    std::string resolv = "/tmp/resolv.conf.d/resolv.conf.auto";
    std::string rt_tables = "/etc/iproute2/rt_tables";
    int debug = 0;
} g_opt;

qobi_context *g_ctx;
blob_buf g_b;

// ---- devices ----

struct device {
    std::string name;
    std::string type; // "" plain, "bridge", "8021q"
    std::vector<std::string> ports;
    std::string base;
    int vid = 0;
    int users = 0;
    int active = 0;
    bool created = false; // made by us in the kernel
    std::string config;   // the section's options as text, for reload comparison
};
std::map<std::string, std::unique_ptr<device>> g_devices;

device *device_get(const std::string &name, bool create)
{
    auto it = g_devices.find(name);
    if (it != g_devices.end())
        return it->second.get();
    if (!create || !device_name_ok(name))
        return nullptr;
    auto d = std::make_unique<device>();
    d->name = name;
    std::string base;
    int vid;
    if (nl_link_index(name) == 0 && parse_vlan_name(name, &base, &vid)) {
        ULOG_INFO("%s(%d): Create vlan device '%s'\n", __func__, __LINE__, name.c_str());
        d->type = "8021q";
        d->base = base;
        d->vid = vid;
    } else {
        ULOG_INFO("%s(%d): Create simple device '%s'\n", __func__, __LINE__, name.c_str());
    }
    device *p = d.get();
    g_devices[name] = std::move(d);
    return p;
}

int device_claim(device *d);
void device_release(device *d);

int device_claim(device *d)
{
    if (d->active) {
        d->active++;
        ULOG_INFO("%s(%d): Claim %s %s, new active count: %d\n", __func__, __LINE__,
                  d->type.empty() ? "Network device" : d->type.c_str(), d->name.c_str(), d->active);
        return 0;
    }
    int ret = 0;
    if (d->type == "bridge" && !nl_link_index(d->name)) {
        ret = nl_create_link(d->name, "bridge", "", 0);
        d->created = ret == 0;
    } else if (d->type == "8021q" && !nl_link_index(d->name)) {
        device *b = device_get(d->base, true);
        if (!b || device_claim(b))
            ret = -ENODEV;
        else {
            ret = nl_create_link(d->name, "vlan", d->base, d->vid);
            if (ret)
                device_release(b);
            d->created = ret == 0;
        }
    }
    if (!ret && !nl_link_index(d->name))
        ret = -ENODEV;
    if (!ret && d->type == "bridge") {
        for (const std::string &p : d->ports) {
            device *pd = device_get(p, true);
            if (pd && !device_claim(pd))
                nl_set_master(p, d->name);
        }
    }
    if (!ret)
        ret = nl_set_link_up(d->name, true);
    if (ret) {
        ULOG_ERR("%s(%d): claim %s %s failed: %d\n", __func__, __LINE__,
                 d->type.empty() ? "Network device" : d->type.c_str(), d->name.c_str(), ret);
        return ret;
    }
    d->active++;
    ULOG_INFO("%s(%d): Claim %s %s, new active count: %d\n", __func__, __LINE__,
              d->type.empty() ? "Network device" : d->type.c_str(), d->name.c_str(), d->active);
    return 0;
}

void device_release(device *d)
{
    if (d->active <= 0)
        return;
    d->active--;
    ULOG_INFO("%s(%d): Release %s %s, new active count: %d\n", __func__, __LINE__,
              d->type.empty() ? "Network device" : d->type.c_str(), d->name.c_str(), d->active);
    if (d->active)
        return;
    nl_set_link_up(d->name, false);
    if (d->type == "bridge") {
        for (const std::string &p : d->ports)
            if (device *pd = device_get(p, false)) {
                nl_set_master(p, "");
                device_release(pd);
            }
    }
    if (d->created) {
        nl_delete_link(d->name);
        d->created = false;
        if (d->type == "8021q")
            if (device *b = device_get(d->base, false))
                device_release(b);
    }
}

// ---- protocol scripts ----

struct script_handler {
    std::string name;
    std::string script; // file name in the proto directory
    std::deque<std::string> option_names;
    std::vector<blobmsg_policy> config;
    bool no_device = false, renew = false;
};
std::map<std::string, script_handler> g_handlers;

std::string proto_dir() { return g_opt.main_path + "/proto"; }

// Runs argv in the proto directory with stdout to `out_fd` (or /dev/null).
pid_t spawn_script(const std::vector<std::string> &args, const std::vector<std::string> &env,
                   int out_fd)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (chdir(proto_dir().c_str())) {
        fprintf(stderr, "chdir(main path)\n");
        _exit(126);
    }
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out_fd >= 0 ? out_fd : null, 1);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        putenv(const_cast<char *>(e.c_str()));
    execvp(argv[0], argv.data());
    _exit(127);
}

// Reads the dump output of one script; a script that does not finish in
// time is killed and what it printed is used no further.
std::string dump_script(const std::string &file)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC))
        return "";
    pid_t pid = spawn_script({"/bin/sh", "./" + file, "", "dump"}, {}, fds[1]);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return "";
    }
    std::string out;
    bool timed_out = false;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = 3000 - (now.tv_sec - start.tv_sec) * 1000 - (now.tv_nsec - start.tv_nsec) / 1000000;
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        if (out.size() < (1u << 20))
            out.append(buf, size_t(n));
    }
    close(fds[0]);
    if (timed_out) {
        kill(pid, SIGKILL);
        ULOG_ERR("Protocol script %s did not finish its dump in time, skipped\n", file.c_str());
        out.clear();
    }
    waitpid(pid, nullptr, 0);
    return out;
}

void add_script_handler(const std::string &file, blob_attr *doc)
{
    enum { H_NAME, H_CONFIG, H_NODEV, H_RENEW, H_MAX };
    static const blobmsg_policy hp[H_MAX] = {{"name", BLOBMSG_TYPE_STRING}, {"config", BLOBMSG_TYPE_ARRAY},
                                             {"no-device", BLOBMSG_TYPE_BOOL}, {"renew-handler", BLOBMSG_TYPE_BOOL}};
    blob_attr *tb[H_MAX];
    blobmsg_parse(hp, H_MAX, tb, blob_data(doc), unsigned(blob_len(doc)));
    if (!tb[H_NAME] || !dynamic_name_ok(blobmsg_get_string(tb[H_NAME])))
        return;
    std::string name = blobmsg_get_string(tb[H_NAME]);
    if (name == "static" || name == "none" || g_handlers.count(name))
        return;
    script_handler &h = g_handlers[name];
    h.name = name;
    h.script = file;
    h.no_device = tb[H_NODEV] && blobmsg_get_bool(tb[H_NODEV]);
    h.renew = tb[H_RENEW] && blobmsg_get_bool(tb[H_RENEW]);
    if (tb[H_CONFIG]) {
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, tb[H_CONFIG], rem) {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_ARRAY)
                continue;
            blob_attr *pair[2] = {};
            static const blobmsg_policy pp[2] = {{nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_INT32}};
            blobmsg_parse_array(pp, 2, pair, blobmsg_data(cur), unsigned(blobmsg_data_len(cur)));
            if (!pair[0] || !pair[1])
                continue;
            std::string opt = blobmsg_get_string(pair[0]);
            opt = opt.substr(0, opt.find(':'));
            int type = int(blobmsg_get_u32(pair[1]));
            if (opt.empty() || (type != BLOBMSG_TYPE_ARRAY && type != BLOBMSG_TYPE_STRING &&
                                type != BLOBMSG_TYPE_INT32 && type != BLOBMSG_TYPE_BOOL))
                continue;
            h.option_names.push_back(opt);
            h.config.push_back({h.option_names.back().c_str(), static_cast<enum blobmsg_type>(type)});
        }
    }
    ULOG_INFO("%s(%d): Add handler for script %s: %s\n", __func__, __LINE__, file.c_str(), name.c_str());
}

void scan_proto_scripts()
{
    glob_t g;
    std::string pat = proto_dir() + "/*.sh";
    if (glob(pat.c_str(), 0, nullptr, &g))
        return;
    for (size_t k = 0; k < g.gl_pathc; k++) {
        std::string path = g.gl_pathv[k];
        std::string file = path.substr(path.rfind('/') + 1);
        std::istringstream in(dump_script(file));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] != '{')
                continue;
            blob_buf b = {};
            blob_buf_init(&b, 0);
            if (blobmsg_add_json_from_string(&b, line.c_str()))
                add_script_handler(file, b.head);
            blob_buf_free(&b);
        }
    }
    globfree(&g);
}

// ---- interfaces ----

struct interface {
    std::string name;
    std::string config; // the section's options as text, for reload comparison
    std::string proto = "none";
    std::string device_name;
    device *dev = nullptr;
    bool claimed = false;
    iface_state state = IFS_DOWN;
    bool autostart = true;
    bool available = true;
    bool dynamic = false;
    bool peerdns = true;
    bool config_ok = true; // the section parsed; runtime errors do not block a later start
    int metric = 0;
    uint32_t table = 0;
    std::string ip4table;
    ip_settings cfg;   // from the configuration
    ip_settings proto_set; // from the protocol
    ip_settings applied;
    std::vector<std::string> errors;
    std::string script_config; // the section as JSON under the handler's options
    std::vector<uint8_t> data; // the protocol's `data` table as received
    pid_t task = 0;            // the protocol's task (action 1)
    bool restart_blocked = false;
    uloop_process task_proc = {};
    struct timespec up_since = {};
    qobi_object_type obj_type = {};
    qobi_object obj = {};
    std::string obj_name;
};
std::map<std::string, std::unique_ptr<interface>> g_ifaces;

// Hotplug calls run one at a time in order.
struct hotplug_job {
    std::string iface, action;
};
std::deque<hotplug_job> g_hotplug;
uloop_process g_hotplug_proc;
bool g_hotplug_running;

void hotplug_next();

void hotplug_done(uloop_process *, int)
{
    if (!g_hotplug.empty()) {
        ULOG_INFO("%s(%d): Complete hotplug handler for interface '%s'\n", __func__, __LINE__,
                  g_hotplug.front().iface.c_str());
        g_hotplug.pop_front();
    }
    g_hotplug_running = false;
    hotplug_next();
}

void hotplug_next()
{
    if (g_hotplug_running || g_hotplug.empty())
        return;
    const hotplug_job &j = g_hotplug.front();
    ULOG_INFO("%s(%d): Call hotplug handler for interface '%s', event '%s' (%s)\n", __func__,
              __LINE__, j.iface.c_str(), j.action.c_str(), g_opt.hotplug.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ACTION", j.action.c_str(), 1);
        setenv("INTERFACE", j.iface.c_str(), 1);
        char *argv[] = {const_cast<char *>(g_opt.hotplug.c_str()), const_cast<char *>("iface"), nullptr};
        execv(argv[0], argv);
        _exit(127);
    }
    if (pid < 0) {
        g_hotplug.pop_front();
        return;
    }
    g_hotplug_running = true;
    g_hotplug_proc.pid = pid;
    g_hotplug_proc.cb = hotplug_done;
    uloop_process_add(&g_hotplug_proc);
}

void iface_event(interface *i, int ev)
{
    const char *name = iface_event_names[ev];
    ULOG_INFO("%s(%d): Queue hotplug handler for interface '%s', event '%s'\n", __func__, __LINE__,
              i->name.c_str(), name);
    g_hotplug.push_back({i->name, name});
    hotplug_next();
    blob_buf b = {};
    blobmsg_buf_init(&b);
    blobmsg_add_string(&b, "action", name);
    blobmsg_add_string(&b, "interface", i->name.c_str());
    qobi_notify(g_ctx, &i->obj, ev == IFEV_DOWN ? "interface.down" : "interface.update", b.head, -1);
    blob_buf_free(&b);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_resolv()
{
    std::vector<resolv_iface> list;
    for (auto &p : g_ifaces) {
        interface *i = p.second.get();
        if (i->state != IFS_UP)
            continue;
        resolv_iface r;
        r.name = i->name;
        r.device = i->device_name;
        r.dns = i->cfg.dns;
        r.dns_search = i->cfg.dns_search;
        if (i->peerdns) {
            r.dns.insert(r.dns.end(), i->proto_set.dns.begin(), i->proto_set.dns.end());
            r.dns_search.insert(r.dns_search.end(), i->proto_set.dns_search.begin(),
                                i->proto_set.dns_search.end());
        }
        list.push_back(r);
    }
    std::string text = resolv_text(list, [](const char *kind, const std::string &v) {
        ULOG_WARN("Ignoring DNS %s that is not valid: '%s'\n", kind, v.c_str());
    });
    std::string tmp = g_opt.resolv + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) {
        ULOG_ERR("%s(%d): Failed to open %s for writing\n", __func__, __LINE__, tmp.c_str());
        return;
    }
    fwrite(text.data(), 1, text.size(), f);
    if (fclose(f) || rename(tmp.c_str(), g_opt.resolv.c_str())) {
        ULOG_ERR("%s(%d): Failed to replace %s\n", __func__, __LINE__, g_opt.resolv.c_str());
        unlink(tmp.c_str());
    }
}

void flush_route_caches()
{
    for (const char *fam : {"ipv4", "ipv6"}) {
        char path[96];
        snprintf(path, sizeof path, "%s/sys/net/%s/route/flush", "/proc", fam);
        if (FILE *f = fopen(path, "w")) {
            fputs("-1", f);
            fclose(f);
        }
    }
}

void apply_settings(interface *i, const ip_settings &s, bool add)
{
    for (const addr_entry &a : s.addrs)
        nl_address(i->device_name, a, add);
    for (const route_entry &r : s.routes)
        nl_route(i->device_name, r, add);
}

void iface_handle(interface *i, proto_event ev, bool changed);

// Scripts run without waiting for them: they call back into this daemon.
void reap_later(pid_t pid)
{
    auto *p = new uloop_process();
    p->pid = pid;
    p->cb = [](uloop_process *self, int) { delete self; };
    uloop_process_add(p);
}

void iface_set_up(interface *i)
{
    if (i->state != IFS_DOWN)
        return;
    i->errors.clear();
    if (g_opt.debug >= 2)
        ULOG_INFO("Interface '%s' is setting up now\n", i->name.c_str());
    i->state = IFS_SETUP;
    if (!i->device_name.empty()) {
        i->dev = device_get(i->device_name, true);
        if (!i->dev) {
            i->errors.push_back("NO_DEVICE");
            i->state = IFS_DOWN;
            return;
        }
        i->dev->users++;
        if (device_claim(i->dev)) {
            i->errors.push_back(nl_link_index(i->device_name) || i->dev->type.size() ? "DEVICE_CLAIM_FAILED" : "NO_DEVICE");
            i->dev->users--;
            i->dev = nullptr;
            i->state = IFS_DOWN;
            return;
        }
        i->claimed = true;
    } else if (i->proto == "static" || (g_handlers.count(i->proto) && !g_handlers[i->proto].no_device)) {
        i->errors.push_back("NO_DEVICE");
        i->state = IFS_DOWN;
        return;
    }
    if (i->proto == "static" || i->proto == "none") {
        iface_handle(i, PROTO_EV_UP, false);
        return;
    }
    auto h = g_handlers.find(i->proto);
    if (h != g_handlers.end()) {
        ULOG_INFO("%s(%d): run %s for interface '%s'\n", __func__, __LINE__, "setup", i->name.c_str());
        i->restart_blocked = false;
        i->proto_set = {};
        i->data.clear();
        pid_t pid = spawn_script({"/bin/sh", "./" + h->second.script, i->proto, "setup", i->name,
                                  i->script_config, i->device_name}, {}, -1);
        if (pid > 0) {
            reap_later(pid);
            return;
        }
    }
    i->errors.push_back("SETUP_FAILED");
    iface_handle(i, PROTO_EV_DOWN, false);
}

void iface_handle(interface *i, proto_event ev, bool changed)
{
    sm_result r = iface_step(&i->state, ev, changed);
    if (r.log)
        ULOG_NOTE(r.log, i->name.c_str()), ULOG_NOTE("\n");
    if (r.apply) {
        apply_settings(i, i->cfg, true);
        apply_settings(i, i->proto_set, true);
        i->applied = i->cfg;
        flush_route_caches();
        clock_gettime(CLOCK_MONOTONIC, &i->up_since);
    }
    if (r.withdraw) {
        ip_settings both = i->applied;
        both.routes.insert(both.routes.end(), i->proto_set.routes.begin(), i->proto_set.routes.end());
        both.addrs.insert(both.addrs.end(), i->proto_set.addrs.begin(), i->proto_set.addrs.end());
        for (auto it = both.routes.rbegin(); it != both.routes.rend(); ++it)
            nl_route(i->device_name, *it, false);
        for (const addr_entry &a : both.addrs)
            nl_address(i->device_name, a, false);
        i->applied = {};
    }
    if (r.resolv)
        write_resolv();
    if (r.release && i->claimed && i->dev) {
        device_release(i->dev);
        i->dev->users--;
        i->claimed = false;
        i->dev = nullptr;
    }
    if (r.event >= 0)
        iface_event(i, r.event);
}

void iface_set_down(interface *i)
{
    if (i->state == IFS_DOWN)
        return;
    auto h = g_handlers.find(i->proto);
    if (h != g_handlers.end()) {
        i->state = IFS_TEARDOWN;
        i->restart_blocked = true;
        ULOG_INFO("%s(%d): run %s for interface '%s'\n", __func__, __LINE__, "teardown", i->name.c_str());
        pid_t pid = spawn_script({"/bin/sh", "./" + h->second.script, i->proto, "teardown", i->name,
                                  i->script_config, i->device_name}, {}, -1);
        if (pid > 0)
            reap_later(pid);
        // The task is reaped by its watcher; a stopped restart keeps it down.
        if (i->task > 0)
            kill(i->task, SIGTERM);
    }
    iface_handle(i, PROTO_EV_DOWN, false);
}

// ---- configuration ----

const vek_blob_param_list iface_params = {IFACE_ATTR_MAX, iface_attrs, nullptr, 0, nullptr};
const vek_blob_param_list static_params = {STATIC_ATTR_MAX, static_attrs, nullptr, 0, nullptr};

std::string section_text(vek_section *s)
{
    std::string t = s->type_name + "\n";
    for (vek_option *o : vek_each<vek_option>(s->options)) {
        t += o->name + "=" + o->value;
        for (const std::string &x : o->items)
            t += "\x1f" + x;
        t += "\n";
    }
    return t;
}

std::string option_value(vek_section *s, const char *name)
{
    for (vek_option *o : vek_each<vek_option>(s->options))
        if (o->name == name)
            return o->kind == VEK_TYPE_LIST ? (o->items.empty() ? "" : o->items[0]) : o->value;
    return "";
}

std::vector<std::string> option_list(vek_section *s, const char *name)
{
    std::vector<std::string> out;
    for (vek_option *o : vek_each<vek_option>(s->options))
        if (o->name == name) {
            if (o->kind == VEK_TYPE_LIST)
                return o->items;
            std::istringstream in(o->value);
            std::string w;
            while (in >> w)
                out.push_back(w);
        }
    return out;
}

int iface_method(qobi_context *, qobi_object *, qobi_request_data *, const char *, blob_attr *);
int notify_proto(qobi_context *, qobi_object *, qobi_request_data *, const char *, blob_attr *);

const blobmsg_policy dev_name_attrs[3] = {
    {"name", BLOBMSG_TYPE_STRING}, {"link-ext", BLOBMSG_TYPE_BOOL}, {"vlan", BLOBMSG_TYPE_ARRAY}};
const qobi_method iface_methods[] = {
    {"up", iface_method, 0, 0, nullptr, 0},
    {"down", iface_method, 0, 0, nullptr, 0},
    {"renew", iface_method, 0, 0, nullptr, 0},
    {"status", iface_method, 0, 0, nullptr, 0},
    {"prepare", iface_method, 0, 0, nullptr, 0},
    {"dump", iface_method, 0, 0, nullptr, 0},
    {"add_device", iface_method, 0, 0, dev_name_attrs, 3},
    {"remove_device", iface_method, 0, 0, dev_name_attrs, 3},
    {"notify_proto", notify_proto, 0, 0, nullptr, 0},
    {"remove", iface_method, 0, 0, nullptr, 0},
    {"set_data", iface_method, 0, 0, nullptr, 0},
};
constexpr int N_IFACE_METHODS = int(sizeof iface_methods / sizeof iface_methods[0]);

// Parses the interface section into i; returns false on a configuration
// error (logged, recorded).
void iface_configure(interface *i, vek_section *s)
{
    blob_buf b = {};
    blobmsg_buf_init(&b);
    vek_to_blob(&b, s, &iface_params);
    blob_attr *tb[IFACE_ATTR_MAX];
    blobmsg_parse(iface_attrs, IFACE_ATTR_MAX, tb, blob_data(b.head), unsigned(blob_len(b.head)));
    i->config = section_text(s);
    i->proto = tb[IFACE_ATTR_PROTO] ? blobmsg_get_string(tb[IFACE_ATTR_PROTO]) : "none";
    i->device_name = tb[IFACE_ATTR_DEVICE] ? blobmsg_get_string(tb[IFACE_ATTR_DEVICE])
                     : tb[IFACE_ATTR_IFNAME] ? blobmsg_get_string(tb[IFACE_ATTR_IFNAME]) : "";
    i->autostart = !tb[IFACE_ATTR_AUTO] || blobmsg_get_bool(tb[IFACE_ATTR_AUTO]);
    i->peerdns = !tb[IFACE_ATTR_PEERDNS] || blobmsg_get_bool(tb[IFACE_ATTR_PEERDNS]);
    i->metric = tb[IFACE_ATTR_METRIC] ? int(blobmsg_get_u32(tb[IFACE_ATTR_METRIC])) : 0;
    i->table = 0;
    i->ip4table.clear();
    i->errors.clear();
    i->config_ok = true;
    if (tb[IFACE_ATTR_IP4TABLE]) {
        uint32_t id;
        const char *t = blobmsg_get_string(tb[IFACE_ATTR_IP4TABLE]);
        if (resolve_rt_table(t, read_file(g_opt.rt_tables), &id)) {
            i->table = id;
            i->ip4table = t;
        } else {
            ULOG_ERR("%s(%d): Failed to resolve routing table: %s\n", __func__, __LINE__, t);
        }
    }
    i->cfg = {};
    i->cfg.dns = option_list(s, "dns");
    i->cfg.dns_search = option_list(s, "dns_search");
    if (i->proto == "static") {
        blob_buf sb = {};
        blobmsg_buf_init(&sb);
        vek_to_blob(&sb, s, &static_params);
        blob_attr *st[STATIC_ATTR_MAX];
        blobmsg_parse(static_attrs, STATIC_ATTR_MAX, st, blob_data(sb.head), unsigned(blob_len(sb.head)));
        ip_settings set;
        std::string err = static_settings(st, i->metric, i->table, &set);
        if (!err.empty() || (!st[STATIC_ATTR_IPADDR] && !st[STATIC_ATTR_IP6ADDR])) {
            i->errors.push_back(err.empty() ? "INVALID_ADDRESS" : err);
            i->config_ok = false;
        }
        else {
            set.dns = i->cfg.dns;
            set.dns_search = i->cfg.dns_search;
            i->cfg = set;
        }
        blob_buf_free(&sb);
    } else if (g_handlers.count(i->proto)) {
        script_handler &h = g_handlers[i->proto];
        vek_blob_param_list pl = {int(h.config.size()), h.config.data(), nullptr, 0, nullptr};
        blob_buf sb = {};
        blobmsg_buf_init(&sb);
        vek_to_blob(&sb, s, &pl);
        char *json = blobmsg_format_json(sb.head, true);
        i->script_config = json ? json : "{}";
        free(json);
        blob_buf_free(&sb);
    } else if (i->proto != "none") {
        i->errors.push_back("INVALID_PROTO");
        i->config_ok = false;
    }
    blob_buf_free(&b);
}

interface *iface_create(const std::string &name)
{
    auto i = std::make_unique<interface>();
    i->name = name;
    i->obj_name = "network.interface." + name;
    i->obj_type = {i->obj_name.c_str(), 0, iface_methods, N_IFACE_METHODS};
    i->obj.name = i->obj_name.c_str();
    i->obj.type = &i->obj_type;
    i->obj.methods = iface_methods;
    i->obj.n_methods = N_IFACE_METHODS;
    interface *p = i.get();
    g_ifaces[name] = std::move(i);
    if (int r = qobi_add_object(g_ctx, &p->obj))
        ULOG_ERR("%s(%d): failed to publish qobi object for interface '%s' (%d)\n", __func__,
                 __LINE__, name.c_str(), r);
    return p;
}

void iface_free(interface *i)
{
    iface_event(i, IFEV_FREE);
    qobi_remove_object(g_ctx, &i->obj);
    g_ifaces.erase(i->name);
}

bool iface_can_start(interface *i) { return i->config_ok && i->available; }

void config_load(bool reload)
{
    vek_context *vc = vek_alloc_context();
    if (!vc)
        return;
    vek_set_confdir(vc, g_opt.config_dir.c_str());
    vek_package *pkg = nullptr;
    if (vek_load(vc, "network", &pkg) || !pkg) {
        ULOG_ERR("Failed to load the network configuration\n");
        vek_free_context(vc);
        return;
    }
    // Devices first: bridges and their ports.
    std::map<std::string, bool> seen_dev;
    for (vek_section *s : vek_each<vek_section>(pkg->sections)) {
        if (s->type_name != "device")
            continue;
        std::string name = option_value(s, "name");
        if (name.size() > IFNAME_MAX) {
            ULOG_ERR("Cannot set device name: '%s' is longer than max size %zd\n", name.c_str(),
                     IFNAME_MAX);
            continue;
        }
        if (!device_name_ok(name))
            continue;
        std::string text = section_text(s);
        device *d = device_get(name, false);
        if (d && d->config == text) {
            ULOG_INFO("%s(%d): Device '%s': no configuration change\n", __func__, __LINE__, name.c_str());
            seen_dev[name] = true;
            continue;
        }
        if (!d)
            d = device_get(name, true);
        if (!d)
            continue;
        if (reload && !d->config.empty())
            ULOG_INFO("%s(%d): Device '%s': config applied\n", __func__, __LINE__, name.c_str());
        d->config = text;
        std::string type = option_value(s, "type");
        if (type == "bridge") {
            d->type = "bridge";
            d->ports = option_list(s, "ports");
        } else if (type == "8021q") {
            d->type = "8021q";
            d->base = option_value(s, "ifname");
            d->vid = atoi(option_value(s, "vid").c_str());
        }
        seen_dev[name] = true;
    }
    std::map<std::string, bool> seen;
    for (vek_section *s : vek_each<vek_section>(pkg->sections)) {
        if (s->type_name != "interface" || !dynamic_name_ok(s->name))
            continue;
        seen[s->name] = true;
        auto it = g_ifaces.find(s->name);
        if (it == g_ifaces.end()) {
            interface *i = iface_create(s->name);
            iface_configure(i, s);
            iface_event(i, IFEV_CREATE);
            continue;
        }
        interface *i = it->second.get();
        // An identical section changes nothing, not even a bus `down`; a
        // changed one takes its autostart from `auto` again.
        if (i->config == section_text(s))
            continue;
        iface_set_down(i);
        iface_configure(i, s);
        iface_event(i, IFEV_RELOAD);
    }
    std::vector<interface *> gone;
    for (auto &p : g_ifaces)
        if (!seen.count(p.first) && !p.second->dynamic)
            gone.push_back(p.second.get());
    for (interface *i : gone) {
        iface_set_down(i);
        iface_free(i);
    }
    for (auto &p : g_ifaces) {
        interface *i = p.second.get();
        if (i->autostart && i->state == IFS_DOWN && iface_can_start(i))
            iface_set_up(i);
    }
    vek_unload(vc, pkg);
    vek_free_context(vc);
}

// ---- status ----

void put_settings_arrays(blob_buf *b, const ip_settings &s, bool with_routes)
{
    void *a = blobmsg_open_array(b, "ipv4-address");
    for (const addr_entry &e : s.addrs)
        if (e.addr.family == AF_INET) {
            void *t = blobmsg_open_table(b, nullptr);
            blobmsg_add_string(b, "address", format_ip(e.addr).c_str());
            blobmsg_add_u32(b, "mask", uint32_t(e.mask));
            blobmsg_close_table(b, t);
        }
    blobmsg_close_array(b, a);
    a = blobmsg_open_array(b, "ipv6-address");
    for (const addr_entry &e : s.addrs)
        if (e.addr.family == AF_INET6) {
            void *t = blobmsg_open_table(b, nullptr);
            blobmsg_add_string(b, "address", format_ip(e.addr).c_str());
            blobmsg_add_u32(b, "mask", uint32_t(e.mask));
            if (e.preferred >= 0)
                blobmsg_add_u32(b, "preferred", uint32_t(e.preferred));
            if (e.valid >= 0)
                blobmsg_add_u32(b, "valid", uint32_t(e.valid));
            blobmsg_close_table(b, t);
        }
    blobmsg_close_array(b, a);
    blobmsg_close_array(b, blobmsg_open_array(b, "ipv6-prefix"));
    blobmsg_close_array(b, blobmsg_open_array(b, "ipv6-prefix-assignment"));
    a = blobmsg_open_array(b, "route");
    if (with_routes)
        for (const route_entry &r : s.routes) {
            void *t = blobmsg_open_table(b, nullptr);
            blobmsg_add_string(b, "target", format_ip(r.target).c_str());
            blobmsg_add_u32(b, "mask", uint32_t(r.mask));
            ip_addr none;
            none.family = r.target.family;
            blobmsg_add_string(b, "nexthop", format_ip(r.has_nexthop ? r.nexthop : none).c_str());
            blobmsg_add_u32(b, "metric", uint32_t(r.metric));
            if (r.has_source)
                blobmsg_add_string(b, "source", format_ip(r.source).c_str());
            if (r.table)
                blobmsg_add_u32(b, "table", r.table);
            blobmsg_close_table(b, t);
        }
    blobmsg_close_array(b, a);
    a = blobmsg_open_array(b, "dns-server");
    for (const std::string &d : s.dns)
        blobmsg_add_string(b, nullptr, d.c_str());
    blobmsg_close_array(b, a);
    a = blobmsg_open_array(b, "dns-search");
    for (const std::string &d : s.dns_search)
        blobmsg_add_string(b, nullptr, d.c_str());
    blobmsg_close_array(b, a);
    blobmsg_close_array(b, blobmsg_open_array(b, "neighbors"));
}

void iface_status(blob_buf *b, interface *i)
{
    blobmsg_add_bool(b, "up", i->state == IFS_UP);
    blobmsg_add_bool(b, "pending", i->state == IFS_SETUP);
    blobmsg_add_bool(b, "available", i->available);
    blobmsg_add_bool(b, "autostart", i->autostart);
    blobmsg_add_bool(b, "dynamic", i->dynamic);
    if (i->state == IFS_UP) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        blobmsg_add_u32(b, "uptime", uint32_t(now.tv_sec - i->up_since.tv_sec));
        blobmsg_add_string(b, "l3_device", i->device_name.c_str());
    }
    blobmsg_add_string(b, "proto", i->proto.c_str());
    if (!i->device_name.empty())
        blobmsg_add_string(b, "device", i->device_name.c_str());
    blobmsg_close_array(b, blobmsg_open_array(b, "updated"));
    if (!i->ip4table.empty())
        blobmsg_add_string(b, "ip4table", i->ip4table.c_str());
    blobmsg_add_u32(b, "metric", uint32_t(i->metric));
    blobmsg_add_u32(b, "dns_metric", 0);
    blobmsg_add_bool(b, "delegation", true);
    ip_settings shown = i->state == IFS_UP ? i->applied : ip_settings{};
    if (i->state == IFS_UP) {
        shown.dns = i->cfg.dns;
        shown.dns_search = i->cfg.dns_search;
        if (i->peerdns) {
            shown.dns.insert(shown.dns.end(), i->proto_set.dns.begin(), i->proto_set.dns.end());
            shown.dns_search.insert(shown.dns_search.end(), i->proto_set.dns_search.begin(),
                                    i->proto_set.dns_search.end());
        }
        shown.addrs.insert(shown.addrs.end(), i->proto_set.addrs.begin(), i->proto_set.addrs.end());
        shown.routes.insert(shown.routes.end(), i->proto_set.routes.begin(), i->proto_set.routes.end());
    }
    put_settings_arrays(b, shown, true);
    void *t = blobmsg_open_table(b, "inactive");
    put_settings_arrays(b, i->state == IFS_UP ? ip_settings{} : i->cfg, true);
    blobmsg_close_table(b, t);
    void *dt = blobmsg_open_table(b, "data");
    if (!i->data.empty()) {
        blob_attr *d = reinterpret_cast<blob_attr *>(i->data.data());
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, d, rem) blobmsg_add_blob(b, cur);
    }
    blobmsg_close_table(b, dt);
    if (!i->errors.empty()) {
        void *a = blobmsg_open_array(b, "errors");
        for (const std::string &e : i->errors) {
            void *et = blobmsg_open_table(b, nullptr);
            blobmsg_add_string(b, "subsystem", i->proto.c_str());
            blobmsg_add_string(b, "code", e.c_str());
            blobmsg_close_table(b, et);
        }
        blobmsg_close_array(b, a);
    }
}

interface *iface_of(qobi_object *obj)
{
    for (auto &p : g_ifaces)
        if (&p.second->obj == obj)
            return p.second.get();
    return nullptr;
}

int iface_method(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                 blob_attr *)
{
    interface *i = iface_of(obj);
    if (!strcmp(method, "dump") && !i) {
        blob_buf_init(&g_b, 0);
        void *a = blobmsg_open_array(&g_b, "interface");
        for (auto &p : g_ifaces) {
            void *t = blobmsg_open_table(&g_b, nullptr);
            blobmsg_add_string(&g_b, "interface", p.first.c_str());
            iface_status(&g_b, p.second.get());
            blobmsg_close_table(&g_b, t);
        }
        blobmsg_close_array(&g_b, a);
        return qobi_send_reply(ctx, req, g_b.head);
    }
    if (!i)
        return QOBI_STATUS_NOT_FOUND;
    if (!strcmp(method, "status")) {
        blob_buf_init(&g_b, 0);
        iface_status(&g_b, i);
        return qobi_send_reply(ctx, req, g_b.head);
    }
    if (!strcmp(method, "up")) {
        i->autostart = true;
        if (!iface_can_start(i))
            return QOBI_STATUS_UNKNOWN_ERROR;
        iface_set_up(i);
        return 0;
    }
    if (!strcmp(method, "down")) {
        i->autostart = false;
        iface_set_down(i);
        return 0;
    }
    if (!strcmp(method, "renew") || !strcmp(method, "prepare") || !strcmp(method, "set_data"))
        return 0;
    if (!strcmp(method, "remove")) {
        if (!i->dynamic)
            return QOBI_STATUS_INVALID_COMMAND;
        iface_set_down(i);
        iface_free(i);
        return 0;
    }
    return QOBI_STATUS_NOT_SUPPORTED;
}

// Action 0: the protocol's addresses, routes and DNS, and its link state.
bool parse_proto_settings(interface *i, blob_attr **tb, blob_attr *msg, ip_settings *out)
{
    static const blobmsg_policy extra[2] = {{"ipaddr", BLOBMSG_TYPE_ARRAY}, {"ip6addr", BLOBMSG_TYPE_ARRAY}};
    blob_attr *ex[2];
    blobmsg_parse(extra, 2, ex, blob_data(msg), unsigned(blob_len(msg)));
    for (int k = 0; k < 2; k++) {
        if (!ex[k])
            continue;
        int family = k ? AF_INET6 : AF_INET;
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, ex[k], rem) {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_TABLE)
                continue;
            enum { A_IP, A_MASK, A_BCAST, A_PTP, A_PREF, A_VALID, A_MAX };
            static const blobmsg_policy ap[A_MAX] = {
                {"ipaddr", BLOBMSG_TYPE_STRING}, {"mask", BLOBMSG_TYPE_STRING},
                {"broadcast", BLOBMSG_TYPE_STRING}, {"ptp", BLOBMSG_TYPE_STRING},
                {"preferred", BLOBMSG_TYPE_INT32}, {"valid", BLOBMSG_TYPE_INT32}};
            blob_attr *at[A_MAX];
            blobmsg_parse(ap, A_MAX, at, blobmsg_data(cur), unsigned(blobmsg_data_len(cur)));
            addr_entry e;
            if (!at[A_IP] || !parse_ip(family, blobmsg_get_string(at[A_IP]), &e.addr))
                continue;
            e.mask = family == AF_INET ? 32 : 128;
            if (at[A_MASK]) {
                const char *mt = blobmsg_get_string(at[A_MASK]);
                int m = strchr(mt, '.') ? netmask_to_prefix(mt) : atoi(mt);
                if (m < 0 || m > e.mask)
                    continue;
                e.mask = m;
            }
            if (at[A_BCAST])
                e.has_broadcast = parse_ip(AF_INET, blobmsg_get_string(at[A_BCAST]), &e.broadcast);
            if (at[A_PTP])
                e.has_ptp = parse_ip(family, blobmsg_get_string(at[A_PTP]), &e.ptp);
            if (at[A_PREF])
                e.preferred = blobmsg_get_u32(at[A_PREF]);
            if (at[A_VALID])
                e.valid = blobmsg_get_u32(at[A_VALID]);
            out->addrs.push_back(e);
        }
    }
    for (int k = 0; k < 2; k++) {
        blob_attr *routes = tb[k ? NOTIFY_ROUTES6 : NOTIFY_ROUTES];
        if (!routes)
            continue;
        int family = k ? AF_INET6 : AF_INET;
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, routes, rem) {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_TABLE) {
                ULOG_ERR("%s(%d): Ignore wrong route type: %d\n", __func__, __LINE__, blobmsg_type(cur));
                continue;
            }
            enum { R_TARGET, R_MASK, R_GW, R_METRIC, R_SOURCE, R_TABLE, R_MAX };
            static const blobmsg_policy rp[R_MAX] = {
                {"target", BLOBMSG_TYPE_STRING}, {"netmask", BLOBMSG_TYPE_STRING},
                {"gateway", BLOBMSG_TYPE_STRING}, {"metric", BLOBMSG_TYPE_INT32},
                {"source", BLOBMSG_TYPE_STRING}, {"table", BLOBMSG_TYPE_STRING}};
            blob_attr *rt[R_MAX];
            blobmsg_parse(rp, R_MAX, rt, blobmsg_data(cur), unsigned(blobmsg_data_len(cur)));
            route_entry r;
            if (!rt[R_TARGET] || !parse_ip(family, blobmsg_get_string(rt[R_TARGET]), &r.target)) {
                ULOG_ERR("%s(%d): Failed to parse route target: %s\n", __func__, __LINE__,
                         rt[R_TARGET] ? blobmsg_get_string(rt[R_TARGET]) : "");
                continue;
            }
            r.mask = rt[R_MASK] ? atoi(blobmsg_get_string(rt[R_MASK])) : (family == AF_INET ? 32 : 128);
            if (r.mask < 0 || r.mask > (family == AF_INET ? 32 : 128))
                continue;
            if (rt[R_GW]) {
                if (!parse_ip(family, blobmsg_get_string(rt[R_GW]), &r.nexthop)) {
                    ULOG_ERR("%s(%d): Failed to parse route gateway: %s\n", __func__, __LINE__,
                             blobmsg_get_string(rt[R_GW]));
                    continue;
                }
                r.has_nexthop = true;
            }
            if (rt[R_SOURCE]) {
                std::string src = blobmsg_get_string(rt[R_SOURCE]);
                src = src.substr(0, src.find('/'));
                if (!parse_ip(family, src, &r.source)) {
                    ULOG_ERR("%s(%d): Failed to parse route source: %s\n", __func__, __LINE__, src.c_str());
                    continue;
                }
                r.has_source = true;
            }
            r.metric = rt[R_METRIC] ? int(blobmsg_get_u32(rt[R_METRIC])) : i->metric;
            r.table = i->table;
            if (rt[R_TABLE] && !resolve_rt_table(blobmsg_get_string(rt[R_TABLE]), read_file(g_opt.rt_tables), &r.table)) {
                ULOG_ERR("%s(%d): Failed to resolve routing table: %s\n", __func__, __LINE__,
                         blobmsg_get_string(rt[R_TABLE]));
                continue;
            }
            out->routes.push_back(r);
        }
    }
    for (int k = 0; k < 2; k++) {
        blob_attr *list = tb[k ? NOTIFY_DNS_SEARCH : NOTIFY_DNS];
        if (!list)
            continue;
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, list, rem) {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING)
                continue;
            std::string v = blobmsg_get_string(cur);
            ip_addr a;
            if (!k && parse_ip(AF_INET, v, &a))
                ULOG_INFO("%s(%d): Add IPv%c DNS server: %s\n", __func__, __LINE__, '4', v.c_str());
            else if (!k && parse_ip(AF_INET6, v, &a))
                ULOG_INFO("%s(%d): Add IPv%c DNS server: %s\n", __func__, __LINE__, '6', v.c_str());
            else if (k && domain_ok(v))
                ULOG_INFO("%s(%d): Add DNS search domain: %s\n", __func__, __LINE__, v.c_str());
            else {
                ULOG_WARN("Ignoring DNS %s that is not valid: '%s'\n", k ? "domain" : "server", v.c_str());
                continue;
            }
            (k ? out->dns_search : out->dns).push_back(v);
        }
    }
    return true;
}

int proto_update(interface *i, blob_attr **tb, blob_attr *msg)
{
    bool link_up = tb[NOTIFY_LINK_UP] && blobmsg_get_bool(tb[NOTIFY_LINK_UP]);
    if (!link_up) {
        if (i->state == IFS_UP) {
            iface_handle(i, PROTO_EV_LINK_LOST, false);
            i->proto_set = {};
        }
        return 0;
    }
    ip_settings next;
    parse_proto_settings(i, tb, msg, &next);
    if (tb[NOTIFY_DATA]) {
        const uint8_t *d = static_cast<const uint8_t *>(static_cast<const void *>(tb[NOTIFY_DATA]));
        i->data.assign(d, d + blob_pad_len(tb[NOTIFY_DATA]));
    }
    if (tb[NOTIFY_KEEP] && blobmsg_get_bool(tb[NOTIFY_KEEP]) && next.addrs.empty() && next.routes.empty())
        next = i->proto_set;
    if (i->state == IFS_SETUP) {
        i->proto_set = next;
        iface_handle(i, PROTO_EV_UP, false);
        return 0;
    }
    if (i->state != IFS_UP)
        return 0;
    bool changed = !(next == i->proto_set);
    if (changed) {
        for (auto it = i->proto_set.routes.rbegin(); it != i->proto_set.routes.rend(); ++it)
            nl_route(i->device_name, *it, false);
        for (const addr_entry &a : i->proto_set.addrs)
            if (std::find(next.addrs.begin(), next.addrs.end(), a) == next.addrs.end())
                nl_address(i->device_name, a, false);
        i->proto_set = next;
        apply_settings(i, next, true);
        write_resolv();
    }
    iface_handle(i, PROTO_EV_UP, changed);
    return 0;
}

void task_exited(uloop_process *p, int status)
{
    for (auto &e : g_ifaces) {
        interface *i = e.second.get();
        if (&i->task_proc != p)
            continue;
        i->task = 0;
        ULOG_INFO("%s(%d): Protocol task of interface '%s' ended (%d)\n", __func__, __LINE__,
                  i->name.c_str(), status);
        if (i->restart_blocked || i->state == IFS_DOWN || i->state == IFS_TEARDOWN)
            return;
        // The task is the protocol: take the interface down and start it again.
        iface_set_down(i);
        if (i->autostart && iface_can_start(i))
            iface_set_up(i);
        return;
    }
}

int proto_run_task(interface *i, blob_attr **tb)
{
    if (!tb[NOTIFY_COMMAND] || i->task > 0)
        return QOBI_STATUS_INVALID_ARGUMENT;
    std::vector<std::string> argv, env;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, tb[NOTIFY_COMMAND], rem) {
        if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING)
            return QOBI_STATUS_INVALID_ARGUMENT;
        argv.push_back(blobmsg_get_string(cur));
    }
    if (argv.empty() || argv[0].empty())
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (tb[NOTIFY_ENV]) {
        blobmsg_for_each_attr(cur, tb[NOTIFY_ENV], rem) {
            if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING && strchr(blobmsg_get_string(cur), '='))
                env.push_back(blobmsg_get_string(cur));
        }
    }
    pid_t pid = spawn_script(argv, env, -1);
    if (pid < 0)
        return QOBI_STATUS_UNKNOWN_ERROR;
    i->task = pid;
    i->task_proc.pid = pid;
    i->task_proc.cb = task_exited;
    uloop_process_add(&i->task_proc);
    return 0;
}

int notify_proto(qobi_context *, qobi_object *obj, qobi_request_data *req, const char *,
                 blob_attr *msg)
{
    interface *i = iface_of(obj);
    if (!i) {
        static const blobmsg_policy p = {"interface", BLOBMSG_TYPE_STRING};
        blob_attr *a;
        blobmsg_parse(&p, 1, &a, blob_data(msg), unsigned(blob_len(msg)));
        if (a) {
            auto it = g_ifaces.find(blobmsg_get_string(a));
            if (it != g_ifaces.end())
                i = it->second.get();
        }
    }
    if (!i)
        return QOBI_STATUS_NOT_FOUND;
    blob_attr *tb[NOTIFY_MAX];
    blobmsg_parse(notify_attrs, NOTIFY_MAX, tb, blob_data(msg), unsigned(blob_len(msg)));
    if (!tb[NOTIFY_ACTION])
        return QOBI_STATUS_INVALID_ARGUMENT;
    int action = int(blobmsg_get_u32(tb[NOTIFY_ACTION]));
    bool script = i->proto != "static" && i->proto != "none";
    if (int st = notify_admission(req->acl_user, action, script, i->state))
        return st;
    switch (action) {
    case 3:
        if (tb[NOTIFY_ERROR]) {
            blob_attr *cur;
            size_t rem;
            blobmsg_for_each_attr(cur, tb[NOTIFY_ERROR], rem) {
                if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
                    i->errors.push_back(blobmsg_get_string(cur));
            }
        }
        return 0;
    case 5:
        if (!tb[NOTIFY_AVAILABLE])
            return QOBI_STATUS_INVALID_ARGUMENT;
        i->available = blobmsg_get_bool(tb[NOTIFY_AVAILABLE]);
        ULOG_INFO("%s(%d): Interface '%s', available=%d\n", __func__, __LINE__, i->name.c_str(),
                  int(i->available));
        return 0;
    case 7:
        i->errors.push_back("SETUP_FAILED");
        iface_set_down(i);
        return 0;
    case 0:
        return proto_update(i, tb, msg);
    case 1:
        return proto_run_task(i, tb);
    case 2:
        if (i->task > 0)
            kill(i->task, tb[NOTIFY_SIGNAL] ? int(blobmsg_get_u32(tb[NOTIFY_SIGNAL])) & 0x3f : SIGTERM);
        return 0;
    case 4:
        i->restart_blocked = true;
        return 0;
    default:
        return QOBI_STATUS_NOT_SUPPORTED;
    }
}

// ---- the other objects ----

int network_method(qobi_context *ctx, qobi_object *, qobi_request_data *req, const char *method,
                   blob_attr *msg)
{
    if (!strcmp(method, "reload")) {
        config_load(true);
        return 0;
    }
    if (!strcmp(method, "restart")) {
        for (auto &p : g_ifaces)
            iface_set_down(p.second.get());
        config_load(true);
        return 0;
    }
    if (!strcmp(method, "get_proto_handlers")) {
        blob_buf_init(&g_b, 0);
        for (const char *name : {"static", "none"}) {
            void *t = blobmsg_open_table(&g_b, name);
            blobmsg_add_bool(&g_b, "no_device", !strcmp(name, "none"));
            void *c = blobmsg_open_table(&g_b, "config");
            if (!strcmp(name, "static"))
                for (const blobmsg_policy &p : static_attrs)
                    blobmsg_add_u32(&g_b, p.name, uint32_t(p.type));
            blobmsg_close_table(&g_b, c);
            blobmsg_close_table(&g_b, t);
        }
        for (auto &h : g_handlers) {
            void *t = blobmsg_open_table(&g_b, h.first.c_str());
            blobmsg_add_bool(&g_b, "no_device", h.second.no_device);
            void *c = blobmsg_open_table(&g_b, "config");
            for (const blobmsg_policy &p : h.second.config)
                blobmsg_add_u32(&g_b, p.name, uint32_t(p.type));
            blobmsg_close_table(&g_b, c);
            blobmsg_close_table(&g_b, t);
        }
        return qobi_send_reply(ctx, req, g_b.head);
    }
    if (!strcmp(method, "netns_updown")) {
        static const blobmsg_policy p[2] = {{"jail", BLOBMSG_TYPE_STRING}, {"start", BLOBMSG_TYPE_BOOL}};
        blob_attr *tb[2];
        blobmsg_parse(p, 2, tb, blob_data(msg), unsigned(blob_len(msg)));
        if (!tb[0] || !jail_name_ok(blobmsg_get_string(tb[0])))
            return QOBI_STATUS_INVALID_ARGUMENT;
        return QOBI_STATUS_NOT_SUPPORTED;
    }
    if (!strcmp(method, "add_dynamic")) {
        static const blobmsg_policy p = {"name", BLOBMSG_TYPE_STRING};
        blob_attr *n;
        blobmsg_parse(&p, 1, &n, blob_data(msg), unsigned(blob_len(msg)));
        if (!n || !dynamic_name_ok(blobmsg_get_string(n)))
            return QOBI_STATUS_INVALID_ARGUMENT;
        return QOBI_STATUS_NOT_SUPPORTED;
    }
    return QOBI_STATUS_NOT_SUPPORTED;
}

int device_method(qobi_context *ctx, qobi_object *, qobi_request_data *req, const char *method,
                  blob_attr *msg)
{
    if (strcmp(method, "status"))
        return QOBI_STATUS_NOT_SUPPORTED;
    static const blobmsg_policy p = {"name", BLOBMSG_TYPE_STRING};
    blob_attr *n;
    blobmsg_parse(&p, 1, &n, blob_data(msg), unsigned(blob_len(msg)));
    blob_buf_init(&g_b, 0);
    auto put = [](device *d) {
        blobmsg_add_bool(&g_b, "external", !d->created);
        blobmsg_add_bool(&g_b, "present", nl_link_index(d->name) != 0);
        blobmsg_add_string(&g_b, "type", d->type == "bridge" ? "bridge" : d->type == "8021q" ? "8021q" : "Network device");
        blobmsg_add_bool(&g_b, "up", d->active > 0);
    };
    if (n) {
        device *d = device_get(blobmsg_get_string(n), false);
        if (!d)
            return QOBI_STATUS_NOT_FOUND;
        put(d);
    } else {
        for (auto &d : g_devices) {
            void *t = blobmsg_open_table(&g_b, d.first.c_str());
            put(d.second.get());
            blobmsg_close_table(&g_b, t);
        }
    }
    return qobi_send_reply(ctx, req, g_b.head);
}

int wireless_method(qobi_context *ctx, qobi_object *, qobi_request_data *req, const char *method,
                    blob_attr *)
{
    if (!strcmp(method, "status")) {
        blob_buf_init(&g_b, 0);
        return qobi_send_reply(ctx, req, g_b.head);
    }
    return 0;
}

const blobmsg_policy host_route_attrs[4] = {
    {"target", BLOBMSG_TYPE_STRING}, {"v6", BLOBMSG_TYPE_BOOL},
    {"interface", BLOBMSG_TYPE_STRING}, {"exclude", BLOBMSG_TYPE_BOOL}};
const blobmsg_policy dynamic_attrs[1] = {{"name", BLOBMSG_TYPE_STRING}};
const blobmsg_policy netns_attrs[2] = {{"jail", BLOBMSG_TYPE_STRING}, {"start", BLOBMSG_TYPE_BOOL}};
const qobi_method network_methods[] = {
    {"restart", network_method, 0, 0, nullptr, 0},
    {"reload", network_method, 0, 0, nullptr, 0},
    {"add_host_route", network_method, 0, 0, host_route_attrs, 4},
    {"get_proto_handlers", network_method, 0, 0, nullptr, 0},
    {"add_dynamic", network_method, 0, 0, dynamic_attrs, 1},
    {"netns_updown", network_method, 0, 0, netns_attrs, 2},
};
const blobmsg_policy dev_status_attrs[1] = {{"name", BLOBMSG_TYPE_STRING}};
const blobmsg_policy alias_attrs[2] = {{"alias", BLOBMSG_TYPE_ARRAY}, {"device", BLOBMSG_TYPE_STRING}};
const blobmsg_policy state_attrs[4] = {{"name", BLOBMSG_TYPE_STRING}, {"defer", BLOBMSG_TYPE_BOOL},
                                       {"auth_status", BLOBMSG_TYPE_BOOL}, {"auth_vlans", BLOBMSG_TYPE_ARRAY}};
const qobi_method device_methods[] = {
    {"status", device_method, 0, 0, dev_status_attrs, 1},
    {"set_alias", device_method, 0, 0, alias_attrs, 2},
    {"set_state", device_method, 0, 0, state_attrs, 4},
    {"stp_init", device_method, 0, 0, nullptr, 0},
};
const qobi_method wireless_methods[] = {
    {"up", wireless_method, 0, 0, nullptr, 0},      {"down", wireless_method, 0, 0, nullptr, 0},
    {"reconf", wireless_method, 0, 0, nullptr, 0},  {"status", wireless_method, 0, 0, nullptr, 0},
    {"notify", wireless_method, 0, 0, nullptr, 0},  {"get_validate", wireless_method, 0, 0, nullptr, 0},
};

#define OBJ(var, objname, methods)                                                                  \
    qobi_object_type var##_type = {objname, 0, methods, int(sizeof methods / sizeof methods[0])};   \
    qobi_object var = {objname, 0, nullptr, &var##_type, nullptr, false, methods,                   \
                       int(sizeof methods / sizeof methods[0])}

OBJ(g_network_obj, "network", network_methods);
OBJ(g_device_obj, "network.device", device_methods);
OBJ(g_iface_obj, "network.interface", iface_methods);
OBJ(g_wireless_obj, "network.wireless", wireless_methods);

void usage()
{
    fprintf(stderr,
            "Usage: tovrad [options]\n"
            "Options:\n"
            " -d <mask>:\t\tEnable debug messages\n"
            " -s <path>:\t\tPath to the qobi socket\n"
            " -p <path>:\t\tPath to the main directory (default: /lib/tovrad)\n"
            " -c <path>:\t\tPath to the configuration directory\n"
            " -h <path>:\t\tPath to the hotplug script\n"
            " -r <path>:\t\tPath to resolv.conf\n"
            " -S:\t\t\tUse stderr instead of syslog for log messages\n");
}

void on_signal(int) { uloop_end(); }

// After losing the bus the daemon keeps running and reconnects on a timer;
// the library publishes every object again.
uloop_timeout g_reconnect_timer;
constexpr int RECONNECT_SECONDS = 2;

void reconnect_cb(uloop_timeout *t)
{
    if (qobi_reconnect(g_ctx, g_opt.socket) != 0) {
        ULOG_INFO("%s(%d): failed to reconnect, trying again in %d seconds\n", __func__, __LINE__,
                  RECONNECT_SECONDS);
        uloop_timeout_set(t, RECONNECT_SECONDS * 1000);
        return;
    }
    ULOG_INFO("%s(%d): reconnected to qobi, new id: %08x\n", __func__, __LINE__, g_ctx->local_id);
    qobi_add_uloop(g_ctx);
}

void connection_lost(qobi_context *)
{
    g_reconnect_timer.cb = reconnect_cb;
    uloop_timeout_set(&g_reconnect_timer, RECONNECT_SECONDS * 1000);
}

} // namespace

int main(int argc, char **argv)
{
    int ch;
    bool use_stderr = false;
    while ((ch = getopt(argc, argv, "d:s:p:c:h:r:S")) != -1) {
        switch (ch) {
        case 'd': g_opt.debug = atoi(optarg); break;
        case 's': g_opt.socket = optarg; break;
        case 'p': g_opt.main_path = optarg; break;
        case 'c': g_opt.config_dir = optarg; break;
        case 'h': g_opt.hotplug = optarg; break;
        case 'r': g_opt.resolv = optarg; break;
        case 'S': use_stderr = true; break;
        default:
            usage();
            return 1;
        }
    }
    nl_debug = g_opt.debug > 0;
    ulog_open(use_stderr ? ULOG_STDIO : ULOG_SYSLOG, LOG_DAEMON, "tovrad");
    signal(SIGPIPE, SIG_IGN);
    if (uloop_init() < 0)
        return 1;
    if (nl_open() < 0)
        return 1;
    g_ctx = qobi_connect_timeout(g_opt.socket, 5000);
    if (!g_ctx) {
        ULOG_ERR("Failed to connect to qobi\n");
        return 1;
    }
    g_ctx->connection_lost = connection_lost;
    qobi_add_uloop(g_ctx);
    for (qobi_object *o : {&g_network_obj, &g_device_obj, &g_iface_obj, &g_wireless_obj})
        if (int r = qobi_add_object(g_ctx, o))
            ULOG_ERR("Failed to publish object '%s': %s\n", o->name, qobi_strerror(r));
    scan_proto_scripts();
    config_load(false);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    uloop_run();
    for (auto &p : g_ifaces)
        iface_set_down(p.second.get());
    qobi_free(g_ctx);
    nl_close();
    uloop_done();
    return 0;
}
