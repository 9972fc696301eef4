// Device events: the kernel's uevent socket, the rule file evaluated for
// every event, and the actions the rules call. Node creation and removal
// happen at once; the other actions are queued and run one at a time in a
// child. The same engine is PID 1's (early state) and the stand-alone
// hotplug daemon's (`halvo -h <rules>`).
#include "halvo.h"

#include <vadudevud/blobmsg_json.h>
#include <vadudevud/json_script.h>
#include <vadudevud/utils.h>

#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

const char *hotplug_firmware_sysfs = "/sys";

namespace {

// The kernel-uevent protocol of netlink sockets and its address.
constexpr int NETLINK_KOBJECT_UEVENT_PROTO = 15;
struct uevent_addr {
    sa_family_t family;
    unsigned short pad;
    uint32_t pid;
    uint32_t groups;
};
constexpr int RECV_BUFFER = 524288;
constexpr int MAX_EXEC_ARGS = 7;

uloop_fd hotplug_sock;
json_script_ctx jctx;
std::string rules_file;
bool rules_loaded;
void (*event_hook)(void);

// The event a rule run works on: `vars` for the rules (DEVICENAME cut to
// its last part), `event` as it came (the environment of the actions).
blob_attr *current_event;

struct command;
struct command_handler {
    const char *name;
    bool queued;
    void (*handler)(blob_attr *event, blob_attr *args);
    void (*start)(command *c);
    void (*complete)(command *c, int status);
};

struct command {
    const command_handler *h;
    std::vector<char> args;  // blob_attr of the expanded arguments
    std::vector<char> event; // blob_attr of the event table
    blob_attr *args_attr() { return reinterpret_cast<blob_attr *>(args.data()); }
    blob_attr *event_attr() { return reinterpret_cast<blob_attr *>(event.data()); }
};

std::deque<command *> queue;
command *running;
uloop_process child;

struct button_timeout {
    std::string button;
    int seconds = 0;
    std::vector<char> args;  // the script and its arguments, as first run
    std::vector<char> event;
    uloop_timeout timer{};
};
std::vector<button_timeout *> button_timers;

std::vector<char> copy_attr(blob_attr *a)
{
    const char *p = reinterpret_cast<const char *>(a);
    return std::vector<char>(p, p + blob_pad_len(a));
}

// The string members of an array, in order.
std::vector<std::string> strings_of(blob_attr *array)
{
    std::vector<std::string> out;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, array, rem) {
        if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
            out.push_back(blobmsg_get_string(cur));
    }
    return out;
}

const char *event_var(blob_attr *event, const char *name)
{
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, event, rem) {
        if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING && !strcmp(blobmsg_name(cur), name))
            return blobmsg_get_string(cur);
    }
    return nullptr;
}

// ---- immediate actions -------------------------------------------------------

void mkdir_parents(const std::string &path)
{
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] != '/')
            continue;
        std::string dir = path.substr(0, i);
        mkdir(dir.c_str(), 0755);
    }
}

void handle_makedev(blob_attr *event, blob_attr *args)
{
    std::vector<std::string> a = strings_of(args);
    const char *major = event_var(event, "MAJOR");
    const char *minor = event_var(event, "MINOR");
    const char *subsystem = event_var(event, "SUBSYSTEM");
    if (a.size() < 2 || !major || !minor)
        return;
    const std::string &path = a[0];
    char *end;
    unsigned long mode = strtoul(a[1].c_str(), &end, 8);
    long maj, min;
    if (*end || !parse_int(major, maj) || !parse_int(minor, min))
        return;
    mode_t old = umask(0);
    mkdir_parents(path);
    mode_t type = subsystem && !strcmp(subsystem, "block") ? S_IFBLK : S_IFCHR;
    mknod(path.c_str(), type | mode_t(mode & 07777), makedev(maj, min));
    if (a.size() > 2) {
        const std::string &group = a[2];
        errno = 0;
        struct group *g = getgrnam(group.c_str());
        if (!g)
            ULOG_ERR("cannot set group %s for %s (%s: %d)\n", group.c_str(), path.c_str(), "getgrnam", errno);
        else if (chown(path.c_str(), 0, g->gr_gid))
            ULOG_ERR("cannot set group %s for %s (%s: %d)\n", group.c_str(), path.c_str(), "chown", errno);
    }
    umask(old);
}

void handle_rm(blob_attr *event, blob_attr *args)
{
    std::vector<std::string> a = strings_of(args);
    if (!a.empty())
        unlink(a[0].c_str());
}

// ---- queued actions (they run in the child) -------------------------------------

void handle_exec(blob_attr *event, blob_attr *args)
{
    std::vector<std::string> a = strings_of(args);
    std::vector<char *> argv;
    for (size_t i = 0; i < a.size() && argv.size() < MAX_EXEC_ARGS; i++)
        argv.push_back(const_cast<char *>(a[i].c_str()));
    argv.push_back(nullptr);
    if (!argv[0])
        _exit(EXIT_FAILURE);
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, event, rem) {
        if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
            setenv(blobmsg_name(cur), blobmsg_get_string(cur), 1);
    }
    if (debug < 3) {
        int fd = open("/dev/null", O_RDWR);
        if (fd >= 0) {
            dup2(fd, STDIN_FILENO);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            if (fd > STDERR_FILENO)
                close(fd);
        }
    }
    execvp(argv[0], argv.data());
    _exit(EXIT_FAILURE);
}

// Writes `value` to the firmware loading file; false (logged) on failure.
bool write_loading(const std::string &loading, const char *value, bool stop_on_open)
{
    int fd = open(loading.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        ULOG_ERR(stop_on_open ? "Failed to open %s: %m\n" : "failed to write to %s: %m\n", loading.c_str());
        return false;
    }
    bool ok = write(fd, value, strlen(value)) == ssize_t(strlen(value));
    if (!ok)
        ULOG_ERR(stop_on_open ? "Failed to write to %s: %m\n" : "failed to write to %s: %m\n", loading.c_str());
    close(fd);
    return ok;
}

void handle_firmware(blob_attr *event, blob_attr *args)
{
    std::vector<std::string> a = strings_of(args);
    const char *firmware = event_var(event, "FIRMWARE");
    const char *devpath = event_var(event, "DEVPATH");
    const char *dir = !a.empty() ? a[0].c_str() : nullptr;
    DEBUG(2, "Firmware request for %s/%s\n", dir ? dir : "", firmware ? firmware : "");
    if (!firmware || !devpath || !dir) {
        ULOG_ERR("Request for unknown firmware %s/%s\n", dir ? dir : "", firmware ? firmware : "");
        _exit(EXIT_FAILURE);
    }
    std::string file = std::string(dir) + "/" + firmware;
    std::string sys = std::string(hotplug_firmware_sysfs) + devpath;
    std::string loading = sys + "/loading";
    std::string data = sys + "/data";

    int src = -1;
    struct stat st;
    if (stat(file.c_str(), &st))
        ULOG_ERR("Could not find firmware %s: %m\n", file.c_str());
    else if ((src = open(file.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
        ULOG_ERR("Failed to open %s: %m\n", file.c_str());
    if (src < 0) {
        // Without a file the request is aborted ("-1"), not completed with
        // an empty firmware: the driver then reports the missing file.
        write_loading(loading, "-1", false);
        _exit(EXIT_FAILURE);
    }
    if (!write_loading(loading, "1", true)) {
        close(src);
        _exit(EXIT_FAILURE);
    }
    int dst = open(data.c_str(), O_WRONLY | O_CLOEXEC);
    if (dst < 0) {
        ULOG_ERR("Failed to open %s: %m\n", data.c_str());
    } else {
        char buf[4096];
        for (;;) {
            ssize_t n = read(src, buf, sizeof buf);
            if (n <= 0)
                break;
            if (write(dst, buf, size_t(n)) != n) {
                ULOG_ERR("failed to write firmware file %s/%s to %s: %m\n", dir, firmware, data.c_str());
                break;
            }
        }
        close(dst);
    }
    close(src);
    write_loading(loading, "0", false);
    DEBUG(2, "Done loading %s\n", file.c_str());
    _exit(EXIT_SUCCESS);
}

void handle_start_console(blob_attr *event, blob_attr *args)
{
    std::vector<std::string> a = strings_of(args);
    const char *tty = !a.empty() ? a[0].c_str() : "";
    DEBUG(2, "Start console request for %s\n", tty);
    inittab_run(inittab, "respawn");
    inittab_run(inittab, "askfirst");
    DEBUG(2, "Done starting console for %s\n", tty);
    _exit(EXIT_FAILURE);
}

// ---- buttons -----------------------------------------------------------------------

void cancel_button_timeouts(const char *button)
{
    for (auto it = button_timers.begin(); it != button_timers.end();) {
        button_timeout *b = *it;
        if (b->button == button) {
            uloop_timeout_cancel(&b->timer);
            delete b;
            it = button_timers.erase(it);
        } else {
            ++it;
        }
    }
}

void queue_command(const command_handler *h, blob_attr *args, blob_attr *event);
extern const command_handler handlers[];

void button_timeout_fired(uloop_timeout *t)
{
    button_timeout *b = container_of(t, button_timeout, timer);
    for (auto it = button_timers.begin(); it != button_timers.end(); ++it) {
        if (*it == b) {
            button_timers.erase(it);
            break;
        }
    }
    // The same event again, with ACTION "timeout" and SEEN = the seconds.
    blob_buf ev{};
    blobmsg_buf_init(&ev);
    blob_attr *old = reinterpret_cast<blob_attr *>(b->event.data());
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, old, rem) {
        if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING)
            continue;
        const char *name = blobmsg_name(cur);
        if (!strcmp(name, "ACTION") || !strcmp(name, "SEEN"))
            continue;
        blobmsg_add_string(&ev, name, blobmsg_get_string(cur));
    }
    blobmsg_add_string(&ev, "ACTION", "timeout");
    blobmsg_add_string(&ev, "SEEN", std::to_string(b->seconds).c_str());
    queue_command(&handlers[3], reinterpret_cast<blob_attr *>(b->args.data()), ev.head);
    blob_buf_free(&ev);
    delete b;
}

void button_start(command *c)
{
    if (const char *button = event_var(c->event_attr(), "BUTTON"))
        cancel_button_timeouts(button);
}

void button_complete(command *c, int status)
{
    const char *button = event_var(c->event_attr(), "BUTTON");
    if (!button || !WIFEXITED(status) || WEXITSTATUS(status) == 0)
        return;
    auto *b = new button_timeout;
    b->button = button;
    b->seconds = WEXITSTATUS(status);
    b->args = c->args;
    b->event = c->event;
    b->timer.cb = button_timeout_fired;
    button_timers.push_back(b);
    uloop_timeout_set(&b->timer, b->seconds * 1000);
}

const command_handler handlers[] = {
    {"makedev", false, handle_makedev, nullptr, nullptr},
    {"rm", false, handle_rm, nullptr, nullptr},
    {"exec", true, handle_exec, nullptr, nullptr},
    {"button", true, handle_exec, button_start, button_complete},
    {"load-firmware", true, handle_firmware, nullptr, nullptr},
    {"start-console", true, handle_start_console, nullptr, nullptr},
};

// ---- the queue -----------------------------------------------------------------------

void queue_next();

void child_exited(uloop_process *p, int status)
{
    DEBUG(4, "Finished hotplug exec instance, pid=%d\n", int(p->pid));
    command *c = running;
    running = nullptr;
    if (c) {
        if (c->h->complete)
            c->h->complete(c, status);
        delete c;
    }
    queue_next();
}

void queue_next()
{
    while (!running && !queue.empty()) {
        command *c = queue.front();
        queue.pop_front();
        pid_t pid = halvo_fork();
        if (pid < 0) {
            // A failed fork tries the next command.
            delete c;
            continue;
        }
        if (pid == 0) {
            uloop_done();
            c->h->handler(c->event_attr(), c->args_attr());
            _exit(EXIT_SUCCESS);
        }
        running = c;
        if (c->h->start)
            c->h->start(c);
        child.pid = pid;
        child.cb = child_exited;
        uloop_process_add(&child);
        DEBUG(4, "Launched hotplug exec instance, pid=%d\n", int(pid));
    }
}

void queue_command(const command_handler *h, blob_attr *args, blob_attr *event)
{
    auto *c = new command;
    c->h = h;
    c->args = copy_attr(args);
    c->event = copy_attr(event);
    queue.push_back(c);
    queue_next();
}

// ---- the rule engine's hooks ------------------------------------------------------------

void log_command(const char *name, blob_attr *cmd, blob_attr *vars)
{
    if (debug < 4)
        return;
    char *args = blobmsg_format_json(cmd, false);
    ulog(LOG_NOTICE, "Command: %s %s\n", name, args ? args : "");
    free(args);
    ulog(LOG_NOTICE, "Message:\n");
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, vars, rem) {
        if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
            ulog(LOG_NOTICE, "%s=%s\n", blobmsg_name(cur), blobmsg_get_string(cur));
    }
}

void rule_command(json_script_ctx *ctx, const char *name, blob_attr *cmd, blob_attr *vars)
{
    for (const command_handler &h : handlers) {
        if (strcmp(h.name, name))
            continue;
        blob_attr *event = current_event ? current_event : vars;
        log_command(name, cmd, event);
        if (h.queued)
            queue_command(&h, cmd, event);
        else
            h.handler(event, cmd);
        return;
    }
}

void rule_error(json_script_ctx *ctx, const char *msg, blob_attr *context)
{
    char *s = blobmsg_format_json(context, true);
    ULOG_ERR("ERROR: %s in block: %s\n", msg, s ? s : "");
    free(s);
}

// A rule file is one JSON array: it becomes one unnamed array element.
json_script_file *rule_file(json_script_ctx *ctx, const char *name)
{
    json_object *obj = json_object_from_file(name);
    if (!obj) {
        ULOG_ERR("Failed to load %s\n", name);
        return nullptr;
    }
    blob_buf b{};
    blobmsg_buf_init(&b);
    json_script_file *f = nullptr;
    if (blobmsg_add_json_element(&b, "", obj)) {
        blob_attr *attr = static_cast<blob_attr *>(blob_data(b.head));
        f = json_script_file_from_blobmsg(name, attr, int(blob_pad_len(attr)));
    }
    json_object_put(obj);
    blob_buf_free(&b);
    return f;
}

// ---- events --------------------------------------------------------------------------

void run_rules(blob_attr *event)
{
    // DEVICENAME is seen by the rules as its last part; DEVNAME keeps its
    // directories (a USB device's bus/usb/001/002 stays a path).
    blob_buf vars{};
    blobmsg_buf_init(&vars);
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, event, rem) {
        const char *name = blobmsg_name(cur);
        const char *value = blobmsg_get_string(cur);
        if (!strcmp(name, "DEVICENAME")) {
            const char *slash = strrchr(value, '/');
            if (slash)
                value = slash + 1;
        }
        blobmsg_add_string(&vars, name, value);
    }
    current_event = event;
    json_script_run(&jctx, rules_file.c_str(), vars.head);
    current_event = nullptr;
    blob_buf_free(&vars);
}

void hotplug_readable(uloop_fd *u, unsigned int events)
{
    static char buf[8192 + 1];
    for (;;) {
        ssize_t n = recv(u->fd, buf, sizeof buf - 1, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (n == 0)
            return;
        hotplug_handle_message(buf, size_t(n));
    }
}

} // namespace

void hotplug_handle_message(const char *buf, size_t len)
{
    // "ACTION@DEVPATH" then "NAME=value" strings, each ending in a zero.
    // A message whose first string has no "@" is not a kernel event.
    size_t first = strnlen(buf, len);
    if (first == len || !memchr(buf, '@', first))
        return;
    blob_buf ev{};
    blobmsg_buf_init(&ev);
    for (size_t pos = first + 1; pos < len;) {
        size_t n = strnlen(buf + pos, len - pos);
        std::string s(buf + pos, n);
        pos += n + 1;
        size_t eq = s.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        blobmsg_add_string(&ev, s.substr(0, eq).c_str(), s.c_str() + eq + 1);
    }
    if (rules_loaded)
        run_rules(ev.head);
    blob_buf_free(&ev);
    if (event_hook)
        event_hook();
}

void hotplug_run_event(blob_attr *event)
{
    if (rules_loaded)
        run_rules(event);
}

void hotplug_set_event_hook(void (*hook)(void)) { event_hook = hook; }

void hotplug_rules(const char *rules)
{
    if (rules_loaded)
        json_script_free(&jctx);
    json_script_init(&jctx);
    jctx.handle_command = rule_command;
    jctx.handle_error = rule_error;
    jctx.handle_file = rule_file;
    rules_file = rules;
    rules_loaded = true;
}

int hotplug(const char *rules)
{
    hotplug_rules(rules);
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT_PROTO);
    if (fd < 0) {
        ULOG_ERR("Failed to open hotplug socket: %m\n");
        return -1;
    }
    uevent_addr addr{};
    addr.family = AF_NETLINK;
    addr.pid = 0;
    addr.groups = ~0u;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr)) {
        ULOG_ERR("Failed to bind hotplug socket: %m\n");
        close(fd);
        return -1;
    }
    int size = RECV_BUFFER;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size))
        ULOG_INFO("Failed to resize receive buffer: %m\n");
    hotplug_sock.fd = fd;
    hotplug_sock.cb = hotplug_readable;
    uloop_fd_add(&hotplug_sock, ULOOP_READ);
    return 0;
}

void hotplug_shutdown(void)
{
    if (hotplug_sock.registered)
        uloop_fd_delete(&hotplug_sock);
    if (hotplug_sock.fd > 0)
        close(hotplug_sock.fd);
    hotplug_sock.fd = -1;
}

bool hotplug_busy(void) { return running || !queue.empty(); }
