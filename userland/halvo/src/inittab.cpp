// /etc/inittab: entries "id:runlevels:action:process" and their actions:
// the boot scripts, respawned processes and the ask-first consoles.
#include "halvo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <glob.h>
#include <regex.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

std::vector<init_action *> inittab;
std::string console_tty;

struct init_handler {
    const char *name;
    void (*cb)(init_action *a);
    bool multi; // every matching entry runs, not only the first
};

namespace {

// --- boot scripts ---

struct rc_task {
    runqueue_process proc;
    std::string file, param;
    timespec started;
};

void rc_complete(runqueue *q, runqueue_task *t)
{
    rc_task *r = container_of(container_of(t, runqueue_process, task), rc_task, proc);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long sec = now.tv_sec - r->started.tv_sec;
    long long nsec = now.tv_nsec - r->started.tv_nsec;
    if (nsec < 0) {
        sec--;
        nsec += 1000000000LL;
    }
    DEBUG(2, "stop %s %s - took %lld.%09llds\n", r->file.c_str(), r->param.c_str(), sec, nsec);
    delete r;
}

void rc_run(runqueue *q, runqueue_task *t)
{
    rc_task *r = container_of(container_of(t, runqueue_process, task), rc_task, proc);
    clock_gettime(CLOCK_MONOTONIC, &r->started);
    pid_t pid = halvo_fork();
    if (pid < 0) {
        runqueue_task_complete(t);
        return;
    }
    if (pid == 0) {
        // Quiet unless debugging; /dev/null keeps descriptors 0-2 taken so
        // that a script's own files never land on them.
        if (debug < 3)
            patch_stdio("/dev/null");
        execlp(r->file.c_str(), r->file.c_str(), r->param.c_str(), (char *)nullptr);
        _exit(127);
    }
    runqueue_process_add(q, &r->proc, pid);
}

const runqueue_task_type rc_type = {
    "rc",
    rc_run,
    runqueue_process_cancel_cb,
    runqueue_process_kill_cb,
};

// The boot and the shutdown scripts have a queue each: a shutdown during the
// boot scripts starts its own while the boot queue winds down.
runqueue sysinit_queue, shutdown_queue;

// --- processes of respawn and ask-first entries ---

void child_exit(uloop_process *p, int ret);
void respawn_timer(uloop_timeout *t);

bool dev_exists(const std::string &tty)
{
    if (tty.empty())
        return true;
    return !access(("/dev/" + tty).c_str(), F_OK);
}

void fork_worker(init_action *a)
{
    pid_t pid = halvo_fork();
    if (pid < 0) {
        ULOG_ERR("Failed to fork child process\n");
        return;
    }
    if (pid == 0) {
        setsid();
        if (patch_stdio(a->id.empty() ? "/dev/null" : a->id.c_str()))
            ULOG_ERR("Failed to setup i/o redirection\n");
        if (!a->id.empty()) {
            ioctl(STDIN_FILENO, TIOCSCTTY, 1);
            tcsetpgrp(STDIN_FILENO, getpgrp());
        }
        std::vector<char *> argv;
        for (std::string &w : a->argv)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        ULOG_ERR("Failed to execute %s: %m\n", argv[0]);
        _exit(-1);
    }
    a->proc.pid = pid;
    a->proc.cb = child_exit;
    uloop_process_add(&a->proc);
    DEBUG(4, "Launched new %s action, pid=%d\n", a->handler->name, int(pid));
}

// Set while an upgrade takes over: nothing is respawned.
bool respawn_stopped;

void child_exit(uloop_process *p, int ret)
{
    init_action *a = container_of(p, init_action, proc);
    DEBUG(4, "pid:%d, exitcode:%d\n", int(p->pid), ret);
    p->pid = 0;
    if (respawn_stopped)
        return;
    if (!dev_exists(a->id)) {
        DEBUG(4, "Skipping respawn: device '%s' does not exist anymore\n", a->id.c_str());
        return;
    }
    if (halvo_state() >= STATE_SHUTDOWN)
        return;
    a->tout.cb = respawn_timer;
    uloop_timeout_set(&a->tout, a->respawn);
}

void respawn_timer(uloop_timeout *t)
{
    init_action *a = container_of(t, init_action, tout);
    if (!a->proc.pending && halvo_state() < STATE_SHUTDOWN && !respawn_stopped)
        fork_worker(a);
}

void start_if_idle(init_action *a)
{
    if (!a->proc.pending && !a->tout.pending)
        fork_worker(a);
}

// --- handlers ---

// The scripts of the action that belongs to the current state ended.
void rcdone(runqueue *q)
{
    int want = q == &shutdown_queue ? STATE_SHUTDOWN : STATE_INIT;
    if (halvo_state() == want)
        halvo_state_next();
}

void runrc(init_action *a)
{
    if (a->argv.size() < 3) {
        ULOG_ERR("valid format is rcS <S|K> <param>\n");
        return;
    }
    runqueue *q = strcmp(a->handler->name, "shutdown") ? &sysinit_queue : &shutdown_queue;
    if (!rcS(q, a->argv[1].c_str(), a->argv[2].c_str(), rcdone))
        rcdone(q);
}

void runrespawn(init_action *a)
{
    a->respawn = 500;
    start_if_idle(a);
}

void askfirst(init_action *a)
{
    if (!dev_exists(a->id) || a->id.empty() || a->id == console_tty) {
        DEBUG(4, "Skipping %s\n", a->id.c_str());
        return;
    }
    if (a->argv.empty() || a->argv[0] != "/sbin/askfirst")
        a->argv.insert(a->argv.begin(), "/sbin/askfirst");
    a->respawn = 500;
    start_if_idle(a);
}

// The system console: console= of the command line, else /dev/console,
// else the first word of /sys/class/tty/console/active.
std::string find_console()
{
    std::string tty;
    if (cmdline_get("console", 255, tty)) {
        size_t comma = tty.find(',');
        if (comma != std::string::npos)
            tty.resize(comma);
        return tty;
    }
    if (!access("/dev/console", F_OK))
        return "console";
    FILE *f = fopen("/sys/class/tty/console/active", "r");
    if (!f)
        return "";
    char word[64] = "";
    if (fscanf(f, "%63s", word) != 1)
        word[0] = '\0';
    fclose(f);
    return word;
}

void askconsole(init_action *a)
{
    std::string tty = find_console();
    if (!tty.empty() && access(("/dev/" + tty).c_str(), F_OK)) {
        DEBUG(4, "skipping %s\n", tty.c_str());
        return;
    }
    console_tty = tty;
    a->id = tty;
    if (a->argv.empty() || a->argv[0] != "/sbin/askfirst")
        a->argv.insert(a->argv.begin(), "/sbin/askfirst");
    a->respawn = 500;
    start_if_idle(a);
}

const init_handler handlers[] = {
    {"sysinit", runrc, false},
    {"shutdown", runrc, false},
    {"askfirst", askfirst, true},
    {"askconsole", askconsole, true},
    {"respawn", runrespawn, true},
    {"askconsolelate", askconsole, true},
    {"respawnlate", runrespawn, true},
};

// One line without its newline, cut to size - 1 characters; `fits` tells
// whether it was shorter. False at the end of the file.
bool read_line(FILE *fp, char *buf, size_t size, bool &fits)
{
    size_t n = 0;
    bool any = false;
    int c;
    fits = true;
    while ((c = getc(fp)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (n < size - 1)
            buf[n++] = char(c);
        else
            fits = false;
    }
    buf[n] = '\0';
    return any;
}

const init_handler *get_handler(const char *name)
{
    for (const init_handler &h : handlers)
        if (!strcmp(h.name, name))
            return &h;
    return nullptr;
}

} // namespace

bool rcS(runqueue *q, const char *pattern, const char *param, void (*done)(runqueue *q))
{
    runqueue_init(q);
    q->max_running_tasks = 1;
    q->empty_cb = done;

    std::string path = std::string("/etc/rc.d/") + pattern + "*";
    glob_t gl;
    if (glob(path.c_str(), 0, nullptr, &gl)) {
        DEBUG(2, "glob failed on %s\n", path.c_str());
        return false;
    }
    bool stop = !strcmp(param, "stop") || !strcmp(param, "shutdown");
    for (size_t i = 0; i < gl.gl_pathc; i++) {
        rc_task *r = new (std::nothrow) rc_task();
        if (!r) {
            ULOG_ERR("Out of memory in %s.\n", "rcS");
            continue;
        }
        DEBUG(2, "running %s/%s%s %s\n", "/etc/rc.d", pattern, "*", param);
        r->file = gl.gl_pathv[i];
        r->param = param;
        r->proc.task.type = &rc_type;
        r->proc.task.complete = rc_complete;
        r->proc.task.cancel_type = SIGTERM;
        if (stop) {
            r->proc.task.run_timeout = 15000;
            r->proc.task.cancel_timeout = 10000;
        }
        runqueue_task_add(q, &r->proc.task, false);
    }
    globfree(&gl);
    return true;
}

int inittab_parse(const char *file, std::vector<init_action *> &actions)
{
    FILE *fp = fopen(file, "r");
    if (!fp) {
        ULOG_ERR("Failed to open %s: %m\n", file);
        return -1;
    }
    regex_t re;
    if (regcomp(&re, "([a-zA-Z0-9]*):([a-zA-Z0-9]*):([a-zA-Z0-9]*):(.*)", REG_EXTENDED)) {
        fclose(fp);
        return -1;
    }
    char line[128];
    bool fits;
    while (read_line(fp, line, sizeof(line), fits)) {
        // A line longer than the buffer is skipped whole, so that no piece
        // of it is ever taken as a line of its own.
        if (!fits)
            continue;
        size_t len = strlen(line);
        while (len && strchr(" \t\n\v\f\r", line[len - 1]))
            line[--len] = '\0';
        if (line[0] == '#')
            continue;
        regmatch_t m[5];
        if (regexec(&re, line, 5, m, 0))
            continue;
        DEBUG(4, "Parsing inittab - %s\n", line);
        auto field = [&](int i) { return std::string(line + m[i].rm_so, size_t(m[i].rm_eo - m[i].rm_so)); };
        std::string action = field(3);
        const init_handler *h = get_handler(action.c_str());
        if (!h) {
            ULOG_ERR("Unknown init handler %s\n", action.c_str());
            continue;
        }
        init_action *a = new init_action;
        a->id = field(1);
        a->handler = h;
        std::string proc = field(4);
        char *save = nullptr;
        for (char *w = strtok_r(proc.data(), " ", &save); w && a->argv.size() < 7;
             w = strtok_r(nullptr, " ", &save))
            a->argv.emplace_back(w);
        if (a->argv.empty()) {
            delete a;
            continue;
        }
        actions.push_back(a);
    }
    regfree(&re);
    fclose(fp);
    return 0;
}

void inittab_free(std::vector<init_action *> &actions)
{
    for (init_action *a : actions) {
        uloop_process_delete(&a->proc);
        uloop_timeout_cancel(&a->tout);
        delete a;
    }
    actions.clear();
}

void inittab_run(std::vector<init_action *> &actions, const char *action)
{
    for (init_action *a : actions) {
        if (strcmp(a->handler->name, action))
            continue;
        a->handler->cb(a);
        if (!a->handler->multi)
            break;
    }
}

const char *init_action_name(const init_action *a)
{
    return a->handler->name;
}

void inittab_stop_respawn(void)
{
    respawn_stopped = true;
    for (init_action *a : inittab) {
        uloop_timeout_cancel(&a->tout);
        if (a->proc.pending)
            kill(a->proc.pid, SIGKILL);
    }
}

void inittab_resume(void)
{
    respawn_stopped = false;
    inittab_run(inittab, "respawn");
    inittab_run(inittab, "askconsole");
    inittab_run(inittab, "askfirst");
    if (halvo_state() >= STATE_RUNNING) {
        inittab_run(inittab, "respawnlate");
        inittab_run(inittab, "askconsolelate");
    }
}
