// /sbin/utrace: runs a program under process tracing and writes the system
// calls it made as a seccomp filter file. As /sbin/seccomp-trace it runs the
// program under its filter instead and writes the calls the filter refused.
#include "seccomp_file.h"
#include "syscall_table.h"

#include <vadudevud/blobmsg.h>
#include <vadudevud/blobmsg_json.h>
#include <vadudevud/ulog.h>
#include <vadudevud/uloop.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <map>
#include <set>
#include <string>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef TRACE_LIB_DIR
#define TRACE_LIB_DIR "/lib"
#endif

namespace {

const char *const trace_lib = TRACE_LIB_DIR "/libpreload-trace.so";
const char *const seccomp_lib = TRACE_LIB_DIR "/libpreload-seccomp.so";

// Signals the tracer passes on to the program instead of dying of them.
const int forwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

bool filter_mode;
bool debug;
pid_t main_pid;
int main_status;
const char *filter_file;
const syscall_table &table = syscall_table_native();
std::vector<int> counts(syscall_table_size(syscall_table_native()));
std::map<long, int> unnamed;
bool violations;

struct tracee {
    bool in_syscall = false;
};
std::map<pid_t, tracee> tracees;

uloop_fd sig_fd;

void count_call(long nr)
{
    int i = syscall_table_index(table, nr);
    if (i >= 0)
        counts[i]++;
    else
        unnamed[nr]++;
}

long syscall_nr(pid_t pid)
{
#if defined(__x86_64__)
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, 0, &regs))
        return -1;
    return long(regs.orig_rax);
#elif defined(__arm__)
    user_regs regs;
    if (ptrace(PTRACE_GETREGS, pid, 0, &regs))
        return -1;
    return long(regs.uregs[7]);
#else
#error "no system-call register for this machine"
#endif
}

std::string cmdline(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", int(pid));
    std::string s;
    FILE *f = fopen(path, "re");
    if (f) {
        int c;
        while ((c = fgetc(f)) != EOF && c)
            s += char(c);
        fclose(f);
    }
    return s.empty() ? "?" : s;
}

void restart(pid_t pid, int sig)
{
    if (ptrace(filter_mode ? PTRACE_CONT : PTRACE_SYSCALL, pid, 0, long(sig)) && errno != ESRCH)
        ULOG_ERR("ptrace_restart: %m\n");
}

void violation(pid_t pid)
{
    long nr = syscall_nr(pid);
    const char *name = syscall_table_name(table, nr);
    std::string prog = cmdline(pid);
    if (name)
        ULOG_INFO("%s[%u] tried to call non-whitelisted syscall: %s (see %s)\n", prog.c_str(), unsigned(pid), name,
                  filter_file);
    else
        ULOG_INFO("%s[%u] tried to call non-whitelisted syscall: %ld (see %s)\n", prog.c_str(), unsigned(pid), nr,
                  filter_file);
    count_call(nr);
    violations = true;
}

void stopped(pid_t pid, int status)
{
    int sig = WSTOPSIG(status), event = status >> 16;
    tracee &t = tracees[pid];
    if (sig == (SIGTRAP | 0x80)) {
        t.in_syscall = !t.in_syscall;
        if (t.in_syscall)
            count_call(syscall_nr(pid));
        restart(pid, 0);
    } else if (sig == SIGTRAP && (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
                                  event == PTRACE_EVENT_CLONE)) {
        unsigned long child = 0;
        if (!ptrace(PTRACE_GETEVENTMSG, pid, 0, &child)) {
            ulog(LOG_DEBUG, "Tracing new child %d\n", int(child));
            tracees[pid_t(child)];
        }
        restart(pid, 0);
    } else if (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP) {
        violation(pid);
        restart(pid, 0);
    } else if (event) {
        // The first stop of a followed child, a group stop, or another
        // event: the process goes on.
        restart(pid, 0);
    } else {
        ulog(LOG_DEBUG, "Injecting signal %d into pid %d\n", sig, int(pid));
        restart(pid, sig);
    }
}

void reap()
{
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, __WALL | WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0)
            break;
        if (WIFSTOPPED(status)) {
            stopped(pid, status);
            continue;
        }
        ulog(LOG_DEBUG, "Child %d exited\n", int(pid));
        tracees.erase(pid);
        if (pid == main_pid)
            main_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    if (tracees.empty())
        uloop_end();
}

void signal_cb(uloop_fd *u, unsigned int)
{
    signalfd_siginfo si;
    while (read(u->fd, &si, sizeof(si)) == ssize_t(sizeof(si))) {
        if (si.ssi_signo != SIGCHLD && tracees.count(main_pid))
            kill(main_pid, int(si.ssi_signo));
    }
    reap();
}

std::string base_name(const char *path)
{
    std::string p = path;
    return basename(p.data());
}

void add_name(blob_buf *b, int index)
{
    long nr = syscall_table_number_at(table, index);
    const char *name = syscall_table_name(table, nr);
    if (debug)
        ulog(LOG_DEBUG, "syscall %ld (%s) was called %d times\n", nr, name ? name : "?", counts[index]);
    if (name)
        blobmsg_add_string(b, nullptr, name);
    else
        ULOG_WARN("no name found for syscall(%ld)\n", nr);
}

bool write_json(const char *program)
{
    if (!filter_mode)
        for (const char *always : {"rt_sigaction", "sigreturn", "rt_sigreturn", "exit_group", "exit"}) {
            long nr = syscall_table_lookup(table, always);
            if (nr >= 0)
                counts[syscall_table_index(table, nr)]++;
        }
    blob_buf b = {};
    blobmsg_buf_init(&b);
    blobmsg_add_string(&b, "defaultAction", "SCMP_ACT_KILL_PROCESS");
    void *list = blobmsg_open_array(&b, "syscalls");
    void *entry = blobmsg_open_table(&b, nullptr);
    void *names = blobmsg_open_array(&b, "names");
    for (int i = 0; i < int(counts.size()); i++)
        if (counts[i])
            add_name(&b, i);
    for (auto &u : unnamed)
        ULOG_WARN("no name found for syscall(%ld)\n", u.first);
    blobmsg_close_array(&b, names);
    blobmsg_add_string(&b, "action", "SCMP_ACT_ALLOW");
    blobmsg_close_table(&b, entry);
    blobmsg_close_array(&b, list);
    char *json = blobmsg_format_json(b.head, true);
    blob_buf_free(&b);
    if (!json)
        return false;

    // Without a name to build the file's from, the record goes to standard
    // output.
    std::string path, base = base_name(program);
    bool named = !filter_mode && filter_file;
    if (named)
        path = filter_file;
    else if (!base.empty() && base != "/" && base != "." && base != "..")
        path = "/tmp/" + base + "." + std::to_string(main_pid) + (filter_mode ? ".violations.json" : ".json");
    bool ok = true;
    if (path.empty()) {
        printf("%s\n", json);
    } else {
        // /tmp is everybody's: a file planted there in advance is never
        // followed or reused.
        int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (named ? O_TRUNC : O_EXCL);
        int fd = open(path.c_str(), flags, 0600);
        FILE *f = fd < 0 ? nullptr : fdopen(fd, "w");
        if (!f) {
            if (fd >= 0)
                close(fd);
            ULOG_ERR("failed to open %s\n", path.c_str());
            ok = false;
        } else {
            fprintf(f, "%s\n", json);
            if (fclose(f)) {
                ULOG_ERR("failed to open %s\n", path.c_str());
                ok = false;
            } else {
                ULOG_INFO("saving syscall trace to %s\n", path.c_str());
            }
        }
    }
    free(json);
    return ok;
}

[[noreturn]] void run_child(char **argv, const sigset_t &old_mask)
{
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    const char *lib = filter_mode ? seccomp_lib : trace_lib;
    const char *old = getenv("LD_PRELOAD");
    std::string preload = old && *old ? std::string(lib) + ":" + old : lib;
    if (setenv("LD_PRELOAD", preload.c_str(), 1)) {
        ULOG_ERR("failed to allocate LD_PRELOAD env: %m\n");
        _exit(-1);
    }
    if (filter_mode && setenv("SECCOMP_FILE", filter_file, 1)) {
        ULOG_ERR("failed to allocate SECCOMP_FILE env: %m\n");
        _exit(-1);
    }
    raise(SIGSTOP);
    execvp(argv[0], argv);
    ULOG_ERR("failed to exec %s: %m\n", argv[0]);
    _exit(-1);
}

} // namespace

int main(int argc, char **argv)
{
    filter_mode = strstr(argv[0], "seccomp-trace") != nullptr;
    debug = getenv("TRACE_DEBUG") != nullptr;
    unsetenv("TRACE_DEBUG");
    ulog_open(ULOG_STDIO | ULOG_SYSLOG, LOG_DAEMON, filter_mode ? "seccomp-trace" : "utrace");
    ulog_threshold(debug ? LOG_DEBUG : LOG_INFO);

    int ch;
    while ((ch = getopt(argc, argv, "+f:p:")) != -1) {
        switch (ch) {
        case 'f':
            filter_file = optarg;
            break;
        case 'p':
            break; // taken for compatibility, not used
        default:
            return -1;
        }
    }
    if (optind >= argc)
        return -1;
    if (filter_mode && !filter_file)
        filter_file = getenv("SECCOMP_FILE");
    if (filter_mode && (!filter_file || !*filter_file)) {
        ULOG_ERR("no seccomp filter file: give -f or SECCOMP_FILE\n");
        return -1;
    }

    sigset_t mask, old_mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    for (int s : forwarded)
        sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, &old_mask);

    main_pid = fork();
    if (main_pid < 0) {
        ULOG_ERR("failed to start %s\n", argv[optind]);
        return -1;
    }
    if (main_pid == 0)
        run_child(&argv[optind], old_mask);

    int status;
    if (waitpid(main_pid, &status, WUNTRACED) != main_pid || !WIFSTOPPED(status)) {
        ULOG_ERR("failed to start %s\n", argv[optind]);
        return -1;
    }
    long opts = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE;
    opts |= filter_mode ? PTRACE_O_TRACESECCOMP : PTRACE_O_TRACESYSGOOD;
    if (ptrace(PTRACE_SEIZE, main_pid, 0, opts)) {
        ULOG_ERR("PTRACE_SEIZE: %m\n");
        kill(main_pid, SIGKILL);
        return -1;
    }
    if (ptrace(filter_mode ? PTRACE_CONT : PTRACE_SYSCALL, main_pid, 0, long(SIGCONT))) {
        ULOG_ERR("ptrace_restart: %m\n");
        kill(main_pid, SIGKILL);
        return -1;
    }
    tracees[main_pid];

    uloop_handle_sigchld = false;
    uloop_init();
    sig_fd.fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    sig_fd.cb = signal_cb;
    uloop_fd_add(&sig_fd, ULOOP_READ);
    reap();
    if (!tracees.empty())
        uloop_run();
    uloop_done();

    if (!filter_mode || violations)
        write_json(argv[optind]);
    return main_status;
}
