// /sbin/pennd: starts one program in a sandbox: new namespaces and a private
// root of exactly the files it needs (or an external root with an overlay),
// a reduced capability set, a seccomp filter and another identity. Without
// namespace options no jail is built: the capabilities, identity and filter
// are applied and the program replaces the launcher.
#include "pennd.h"

#include <vadudevud/ulog.h>
#include <vadudevud/uloop.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TRACE_LIB_DIR
// The default applies when the build defines no directory of its own. The value has to be a string
// literal, since the next constant is formed by joining adjacent literals.
#define TRACE_LIB_DIR "/lib"
#endif

extern char **environ;

namespace {

const char *const preload_lib = TRACE_LIB_DIR "/libpreload-seccomp.so";
const char *const qobi_socket = "/var/run/qobi/qobi.sock";
// Caps the entries add_env puts in spec.env; variables inherited by an unjailed program are not
// counted.
constexpr int max_env = 64;

// Filled in by main and resolve_identity before anything is launched. The jail process gets its
// own copy of this memory from clone, so a change made on one side after that is not seen by the
// other.
jail_spec spec;
// Above zero only while there is a jail process that has not been reaped. The signal and timer
// callbacks test it before they call kill.
pid_t jail_pid;
// Stays 1 unless jail_exit_cb stores a real result, so a jail whose event loop was interrupted
// reports failure.
int jail_status = 1;
uloop_process jail_proc;
uloop_fd sig_fd;
uloop_timeout kill_timer;
// The mkdtemp directory on the host. It serves as the mount point of a private root, or holds the
// overlay directories when an external root is used.
std::string tmp_root;

void usage()
{
    fprintf(stderr, "pennd <options> -- <binary> <params ...>\n"
                    "  -d <num>\tshow debug log (increase num to increase verbosity)\n"
                    "  -S <file>\tseccomp filter config\n"
                    "  -C <file>\tcapabilities drop config\n"
                    "  -c\t\tset PR_SET_NO_NEW_PRIVS\n"
                    "  -n <name>\tthe name of the jail\n"
                    "  -e <var>\timport environment variable\n"
                    "namespace jail options:\n"
                    "  -h <hostname>\tchange the hostname of the jail\n"
                    "  -N\t\tjail has network namespace\n"
                    "  -f\t\tjail has user namespace\n"
                    "  -F\t\tjail has cgroups namespace\n"
                    "  -r <file>\treadonly files that should be staged\n"
                    "  -w <file>\twriteable files that should be staged\n"
                    "  -p\t\tjail has /proc\n"
                    "  -s\t\tjail has /sys\n"
                    "  -l\t\tjail has /dev/log\n"
                    "  -u\t\tjail has a qobi socket\n"
                    "  -U <name>\tuser to run jailed process\n"
                    "  -G <name>\tgroup to run jailed process\n"
                    "  -o\t\tremont jail root (/) read only\n"
                    "  -R <dir>\texternal jail rootfs (system container)\n"
                    "  -O <dir>\tdirectory for r/w overlayfs\n"
                    "  -T <size>\tuse tmpfs r/w overlayfs with <size>\n"
                    "  -E\t\tfail if jail cannot be setup\n"
                    "  -y\t\tprovide jail console\n"
                    "  -J <dir>\tcreate container from OCI bundle\n"
                    "  -i\t\tstart container immediately\n"
                    "  -P <pidfile>\tcreate <pidfile>\n"
                    "\nWarning: without seccomp or capability limits (-S, -C), root inside\n"
                    "a jail has all the powers of root outside it: it can leave the jail\n"
                    "or harm the system.\n"
                    "Without any of the namespace jail options no jail is built: pennd\n"
                    "only drops capabilities and applies the seccomp filter.\n");
}

// Chooses between run_jail and running in place. Identity, capability, filter and environment
// options do not count: with just -U and -S the result is false and the program replaces the
// launcher.
bool want_jail()
{
    return spec.oci || !spec.hostname.empty() || spec.netns || spec.userns || spec.cgroupns || !spec.files.empty() ||
           spec.procfs || spec.sysfs || spec.log || spec.qobi || spec.ronly || !spec.extroot.empty() ||
           spec.console;
}

// Turns names into ids while the host's user and group databases are still reachable; a private
// root need not contain them. A group given with -G replaces the user's primary gid, but the
// supplementary list from the user lookup is kept.
bool resolve_identity()
{
    if (!spec.user.empty()) {
        // A null result with errno still zero means that no such user exists, which is then
        // reported as ENOENT; any other errno is a failed lookup.
        errno = 0;
        passwd *pw = getpwnam(spec.user.c_str());
        if (!pw) {
            int e = errno ? errno : ENOENT;
            ULOG_ERR("jail: failed to get uid/gid for user %s: %d (%s)\n", spec.user.c_str(), e, strerror(e));
            return false;
        }
        spec.has_uid = spec.has_gid = true;
        spec.uid = pw->pw_uid;
        spec.gid = pw->pw_gid;
        // On input n is the room in the vector, on output the number of groups found. A user in 3
        // groups leaves n at 3 and the vector is cut to that; more than 64 groups makes the call
        // return -1, and the launch fails.
        int n = 64;
        std::vector<gid_t> groups(64);
        if (getgrouplist(spec.user.c_str(), spec.gid, groups.data(), &n) >= 0) {
            groups.resize(size_t(n));
            spec.groups = groups;
        } else {
            ULOG_ERR("jail: failed to initgroups() for user %s: %m\n", spec.user.c_str());
            return false;
        }
    }
    if (!spec.group.empty()) {
        group *gr = getgrnam(spec.group.c_str());
        if (!gr) {
            if (!errno)
                errno = ENOENT;
            ULOG_ERR("jail: failed to get gid for group %s: %m\n", spec.group.c_str());
            return false;
        }
        spec.has_gid = true;
        spec.gid = gr->gr_gid;
    }
    return true;
}

// Takes either NAME=value, stored as it is, or a bare NAME, whose value is copied from the
// launcher's environment. A bare name that is not set is skipped silently. The result is true in
// each case, even when the limit drops the entry.
bool add_env(const char *var)
{
    if (int(spec.env.size()) >= max_env) {
        ULOG_WARN("jail: environment limited to %d extra records, truncating\n", max_env);
        return true;
    }
    if (strchr(var, '='))
        spec.env.push_back(var);
    else if (const char *v = getenv(var))
        spec.env.push_back(std::string(var) + "=" + v);
    return true;
}

// The last steps, in the jail or in place: identity, privileges, the
// environment, the filter, then the program.
[[noreturn]] void run_program(bool jailed)
{
    // A missing working directory costs a warning, not the launch: the program then starts in the
    // root, where enter_root left the process.
    if (jailed && !spec.cwd.empty() && chdir(spec.cwd.c_str()))
        ULOG_WARN("jail: failed to change to %s: %m\n", spec.cwd.c_str());
    // Limits and the OOM score are set while the process still has its privileges, because raising
    // a hard limit or lowering the score needs them.
    for (auto &r : spec.rlimits)
        if (setrlimit(__rlimit_resource(r.first), &r.second))
            ULOG_WARN("jail: failed to set limit %d: %m\n", r.first);
    if (spec.has_oom) {
        // Without a /proc in the jail the open fails and the score stays as inherited.
        FILE *f = fopen("/proc/self/oom_score_adj", "we");
        if (f) {
            fprintf(f, "%d", spec.oom_score_adj);
            fclose(f);
        }
    }
    // _exit is used on the failure paths because in the jail this process is a copy of the
    // launcher: exit would run the copied exit handlers and flush copied stdio buffers a second
    // time.
    if (spec.caps.given && !capabilities_drop_bounding(spec.caps))
        _exit(1);
    // Groups go first, then the gid, then the uid: once setuid has given up root, the process may
    // no longer change its groups. With a uid but an empty list this call clears the supplementary
    // groups inherited from the launcher.
    if (spec.has_uid || !spec.groups.empty()) {
        if (setgroups(spec.groups.size(), spec.groups.data())) {
            ULOG_ERR("jail: failed to initgroups() for user %s: %m\n", spec.user.c_str());
            _exit(1);
        }
    }
    if (spec.has_gid && setgid(spec.gid)) {
        ULOG_ERR("jail: failed to set group id %d: %m\n", int(spec.gid));
        _exit(1);
    }
    if (spec.has_uid && setuid(spec.uid)) {
        ULOG_ERR("jail: failed to set user id %d: %m\n", int(spec.uid));
        _exit(1);
    }
    // Placed after setuid because a switch from uid 0 to another uid makes the kernel alter the
    // capability sets by itself.
    if (spec.caps.given && !capabilities_apply(spec.caps))
        _exit(1);
    if (spec.nnp && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)) {
        ULOG_ERR("jail: prctl(PR_SET_NO_NEW_PRIVS) failed: %m\n");
        _exit(1);
    }

    // A jailed program starts with just the entries of spec.env and sees nothing else of the
    // launcher's environment; one run in place inherits all of it, with those entries added.
    std::vector<std::string> env;
    if (!jailed)
        for (char **e = environ; *e; e++)
            env.push_back(*e);
    for (auto &e : spec.env)
        env.push_back(e);
    // Replaces the first entry of that name or appends a new one. The comparison includes the
    // equals sign: for SECCOMP_FILE it covers 13 characters, so an entry such as SECCOMP_FILE2=x
    // is not taken for it.
    auto set = [&](const std::string &name, const std::string &value) {
        for (auto &e : env)
            if (!e.compare(0, name.size() + 1, name + "=")) {
                e = name + "=" + value;
                return;
            }
        env.push_back(name + "=" + value);
    };
    // Stays empty unless the filter is to be installed by this process; the test before the exec
    // relies on that.
    std::vector<sock_filter> prog;
    if (spec.has_seccomp && spec.static_program) {
        // No loader runs in a static program, so no preload library: the
        // filter goes on here, just before the program replaces us.
        if (!seccomp_policy_compile(spec.policy, seccomp_target_native(), prog))
            _exit(1);
    } else if (spec.has_seccomp) {
        // The filter library goes in front and libraries already asked for are kept behind it.
        // With the default directory, LD_PRELOAD=/lib/a.so becomes
        // /lib/libpreload-seccomp.so:/lib/a.so.
        std::string preload = preload_lib;
        for (auto &e : env)
            if (!e.compare(0, 11, "LD_PRELOAD="))
                preload += ":" + e.substr(11);
        if (spec.seccomp.empty()) {
            ULOG_ERR("jail: failed to add preload-lib to env\n");
            _exit(1);
        }
        set("LD_PRELOAD", preload);
        set("SECCOMP_FILE", spec.seccomp);
    }
    // These arrays hold pointers into the strings of spec.argv and env. They are built after the
    // last change to env, since growing that vector could move the strings and leave the pointers
    // dangling.
    std::vector<char *> argv, envp;
    for (auto &a : spec.argv)
        argv.push_back(a.data());
    // exec finds the end of both arrays by a null pointer, not by a count.
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    ulog(LOG_DEBUG, "jail: exec-ing %s\n", argv[0]);
    // The kernel accepts a filter from a process without CAP_SYS_ADMIN only if no_new_privs is
    // set, so it is set here even without -c. An installed filter also applies to the execve
    // below, so the policy has to allow that call.
    if (!prog.empty()) {
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)) {
            ULOG_ERR("jail: prctl(PR_SET_NO_NEW_PRIVS) failed: %m\n");
            _exit(1);
        }
        if (seccomp_install(prog)) {
            ULOG_ERR("jail: failed to install seccomp filter %s: %m\n", spec.seccomp.c_str());
            _exit(1);
        }
    }
    // In a jail main has already insisted on an absolute path. In place a bare name is looked up
    // along PATH, as a shell would do.
    if (jailed)
        execve(argv[0], argv.data(), envp.data());
    else
        execvpe(argv[0], argv.data(), envp.data());
    ULOG_ERR("jail: failed to execve %s: %m\n", argv[0]);
    // Reached only when the exec failed; 127 is the status shells use for a command that could not
    // be found.
    _exit(127);
}

// Runs in the jail's own mount namespace and leaves in root the host path of a finished tree,
// which enter_root then switches to. Mounts are applied in order, so a later one can cover an
// earlier one at the same place.
bool make_root(std::string &root)
{
    // A new mount namespace starts with the propagation type of the old one. If the mounts stayed
    // shared, everything mounted below would also appear on the host, and pivot_root would refuse
    // to work.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
        ULOG_ERR("jail: failed to make the mounts private: %m\n");
        return false;
    }
    if (!spec.extroot.empty()) {
        root = spec.extroot;
        if (!spec.overlaydir.empty() || !spec.tmpoverlaysize.empty()) {
            // A directory given with -O wins over a size given with -T and keeps its changes after
            // the jail ends. The tmpfs used otherwise disappears together with the jail's mount
            // namespace.
            std::string upper_base = spec.overlaydir;
            if (upper_base.empty()) {
                upper_base = tmp_root + "/overlay";
                mkdir(upper_base.c_str(), 0755);
                std::string opt = "mode=0755,size=" + spec.tmpoverlaysize;
                if (mount("tmpfs", upper_base.c_str(), "tmpfs", 0, opt.c_str())) {
                    ULOG_ERR("jail: failed to mount tmpfs for overlay (size=%s)\n", spec.tmpoverlaysize.c_str());
                    return false;
                }
            }
            // Overlayfs demands that the upper and work directories lie on the same filesystem,
            // hence one common base for both. The external root is the lower layer, so writes land
            // in upper and leave it unchanged.
            std::string upper = upper_base + "/upper", work = upper_base + "/work";
            mkdir(upper.c_str(), 0755);
            mkdir(work.c_str(), 0755);
            std::string opts = "lowerdir=" + spec.extroot + ",upperdir=" + upper + ",workdir=" + work;
            root = tmp_root + "/root";
            mkdir(root.c_str(), 0755);
            ulog(LOG_DEBUG, "jail: mount -t overlay %s %s (%s)\n", "overlay", root.c_str(), opts.c_str());
            if (mount("overlay", root.c_str(), "overlay", 0, opts.c_str())) {
                ULOG_ERR("jail: extroot mount failed %m\n");
                return false;
            }
        } else if (mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr)) {
            ULOG_ERR("jail: extroot mount failed %m\n");
            return false;
        }
    } else {
        // The tmpfs hides the host directory beneath it, so the mount points made from here on
        // exist in memory and leave the host directory empty for the rmdir at the end.
        root = tmp_root;
        if (mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")) {
            ULOG_ERR("jail: failed to mount tmpfs on %s: %m\n", root.c_str());
            return false;
        }
        // Gathers the host files the program needs in order to start. The preload library is added
        // only for a dynamic program, as nothing would load it into a static one.
        elf_stager stager;
        if (!stager.add(spec.argv[0]))
            return false;
        if (spec.has_seccomp && !spec.static_program && !stager.add(preload_lib))
            return false;
        // Each file is bound read-only at the path it has on the host, so absolute paths inside
        // the program and its libraries stay valid.
        for (auto &f : stager.files()) {
            jail_mount m;
            m.source = m.target = f;
            m.bind = m.ro = true;
            if (!jail_mount_apply(root, m))
                return false;
        }
        // SECCOMP_FILE carries the host path of the filter, so the file has to be found under the
        // same name inside the jail.
        if (!spec.seccomp.empty()) {
            jail_mount m;
            m.source = m.target = spec.seccomp;
            m.bind = m.ro = true;
            if (!jail_mount_apply(root, m))
                return false;
        }
        // Mounted before the device nodes, the log socket and other entries under /dev; mounted
        // later it would cover them.
        jail_mount dev;
        dev.source = "tmpfs";
        dev.target = "/dev";
        dev.type = "tmpfs";
        dev.flags = MS_NOSUID;
        dev.data = "mode=0755";
        if (!jail_mount_apply(root, dev))
            return false;
    }
    // The second member is true for a file given with -w and false for one given with -r. One that
    // cannot be mounted stops the launch.
    for (auto &f : spec.files) {
        jail_mount m;
        m.source = m.target = f.first;
        m.bind = true;
        m.ro = !f.second;
        if (!jail_mount_apply(root, m))
            return false;
    }
    // Nodes are bound from the host one by one, and a missing one does not stop the launch. An
    // external root that does not come from a bundle keeps whatever /dev it has.
    for (const char *d : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty"}) {
        jail_mount m;
        m.source = m.target = d;
        m.bind = true;
        m.required = false;
        if (spec.extroot.empty() || spec.oci)
            jail_mount_apply(root, m);
    }
    if (spec.log) {
        jail_mount m;
        m.source = m.target = "/dev/log";
        m.bind = true;
        m.required = false;
        jail_mount_apply(root, m);
    }
    if (spec.qobi) {
        jail_mount m;
        m.source = m.target = qobi_socket;
        m.bind = true;
        m.required = false;
        jail_mount_apply(root, m);
    }
    // A fresh proc instance shows the pid namespace of the process that mounts it, here the
    // jail's, so with a new pid namespace the host's processes do not appear in it.
    if (spec.procfs) {
        jail_mount m;
        m.source = m.type = "proc";
        m.target = "/proc";
        m.flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
        if (!jail_mount_apply(root, m))
            return false;
    }
    // The host's /sys is bound read-only rather than mounted anew.
    if (spec.sysfs) {
        jail_mount m;
        m.source = m.target = "/sys";
        m.bind = m.ro = true;
        if (!jail_mount_apply(root, m))
            return false;
    }
    // These come last, so they can be placed on top of anything set up above.
    for (auto &m : spec.mounts)
        if (!jail_mount_apply(root, m))
            return false;
    return true;
}

bool enter_root(const std::string &root)
{
    // With the same directory as new root and as place for the old one, pivot_root stacks the old
    // root on top of the new, and no spare directory is needed. The unmount then takes the old
    // root away, lazily because it may still be in use, and the last chdir moves into the new one.
    if (chdir(root.c_str()) || pivot_root(".", ".") || umount2(".", MNT_DETACH) || chdir("/")) {
        ULOG_ERR("jail: failed to change the root to %s: %m\n", root.c_str());
        return false;
    }
    // Affects the root mount alone; mounts below it, such as /proc or a writable file, keep their
    // own flags. It has to wait until every mount point has been created.
    if (spec.ronly && mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr)) {
        ULOG_ERR("jail: failed to remount the root read-only: %m\n");
        return false;
    }
    // Written after the change of root, so the paths mean files in the jail, and before the
    // read-only paths below, which may cover the same files.
    for (auto &s : spec.sysctl) {
        ulog(LOG_DEBUG, "jail: sysctl: writing '%s' to %s\n", s.second.c_str(), s.first.c_str());
        int fd = open(s.first.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 || write(fd, s.second.data(), s.second.size()) < 0)
            ULOG_WARN("jail: failed to write %s: %m\n", s.first.c_str());
        if (fd >= 0)
            close(fd);
    }
    // A directory is hidden under an empty read-only tmpfs and a file under /dev/null; a path that
    // does not exist needs no hiding and is passed over.
    for (auto &p : spec.masked) {
        ulog(LOG_DEBUG, "jail: masked path %s\n", p.c_str());
        struct stat st;
        if (stat(p.c_str(), &st))
            continue;
        if (S_ISDIR(st.st_mode))
            mount("tmpfs", p.c_str(), "tmpfs", MS_RDONLY, nullptr);
        else
            mount("/dev/null", p.c_str(), nullptr, MS_BIND, nullptr);
    }
    // Two steps, because the kernel ignores the read-only flag when a bind mount is made and
    // honours it only on a remount.
    for (auto &p : spec.readonly_paths)
        if (!mount(p.c_str(), p.c_str(), nullptr, MS_BIND | MS_REC, nullptr))
            mount(nullptr, p.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
    return true;
}

// Holds the jail process back until the launcher has written the id maps, run its hooks and begun
// watching for the exit.
int sync_pipe[2];

// Entry point of the cloned process. It waits for the launcher's byte, then joins namespaces,
// builds and enters the root, and ends in run_program. It never returns: each failure leaves
// through _exit(1).
int jail_child(void *)
{
    // The copy of the write end has to go first: as long as it is open here, the read below would
    // never see end of file if the launcher died or gave up.
    close(sync_pipe[1]);
    char c;
    if (read(sync_pipe[0], &c, 1) != 1)
        _exit(1);
    close(sync_pipe[0]);
    // The type argument 0 accepts whatever kind of namespace the file refers to. The paths are
    // opened before the change of root, so they are host paths.
    for (auto &ns : spec.setns) {
        int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, 0)) {
            ULOG_ERR("jail: failed to join namespace %s: %m\n", ns.c_str());
            _exit(1);
        }
        close(fd);
    }
    if (!spec.hostname.empty() && sethostname(spec.hostname.c_str(), spec.hostname.size())) {
        ULOG_ERR("jail: failed to set the hostname: %m\n");
        _exit(1);
    }
    std::string root;
    if (!make_root(root) || !enter_root(root))
        _exit(1);
    // Runs inside the new root, and the pid handed over is the one this process has in its own pid
    // namespace.
    if (spec.oci && !oci_run_hooks(spec, "startContainer", "created", getpid()))
        _exit(1);
    run_program(true);
}

void write_pidfile(pid_t pid)
{
    if (spec.pidfile.empty())
        return;
    // O_TRUNC clears an older, longer number, and O_NOFOLLOW makes the open fail if the path is a
    // symbolic link. A failure only costs a warning.
    int fd = open(spec.pidfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        ULOG_WARN("jail: failed to write %s: %m\n", spec.pidfile.c_str());
        return;
    }
    dprintf(fd, "%d\n", int(pid));
    close(fd);
}

// Meant for files that already exist, such as those in /proc, so there is no O_CREAT. The text
// goes out in a single write because the kernel takes an id map only as a whole.
bool write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// Ends the event loop once the jail process is gone, which lets run_jail go on to its cleanup.
void jail_exit_cb(uloop_process *, int ret)
{
    // Follows the shell convention: an exit with 3 gives 3, a death by SIGKILL (9) gives 137.
    jail_status = WIFEXITED(ret) ? WEXITSTATUS(ret) : 128 + WTERMSIG(ret);
    // The process has been reaped, so its pid may be reused; clearing it keeps the other callbacks
    // from signalling a stranger.
    jail_pid = 0;
    uloop_end();
}

// Needed because the first process of a pid namespace does not receive a SIGTERM it has no handler
// for, whereas SIGKILL from the parent namespace cannot be ignored.
void kill_cb(uloop_timeout *)
{
    if (jail_pid > 0) {
        ULOG_WARN("jail: jail process failed to stop, sending SIGKILL\n");
        kill(jail_pid, SIGKILL);
    }
}

void signal_cb(uloop_fd *u, unsigned int)
{
    signalfd_siginfo si;
    // Several signals may be queued, so the descriptor is drained; being non-blocking, it fails
    // the read once it is empty and ends the loop.
    while (read(u->fd, &si, sizeof(si)) == ssize_t(sizeof(si))) {
        if (jail_pid <= 0)
            continue;
        ulog(LOG_DEBUG, "jail: forwarding signal %d to the jailed process\n", int(si.ssi_signo));
        kill(jail_pid, int(si.ssi_signo));
        // Both signals ask the program to stop, so it gets 5000 ms before kill_cb acts. The other
        // forwarded signals start no timer.
        if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT)
            uloop_timeout_set(&kill_timer, 5000);
    }
}

// The launcher's side of the jail: clones the child, prepares it from outside, releases it through
// the pipe, waits in the event loop and cleans up. The result becomes the exit status of the
// launcher.
int run_jail()
{
    // The low bits of the clone flags name the signal sent at the child's end; SIGCHLD lets the
    // plain waitpid calls below find it.
    int flags = SIGCHLD;
    if (spec.mntns)
        flags |= CLONE_NEWNS;
    if (spec.pidns)
        flags |= CLONE_NEWPID;
    if (spec.ipcns)
        flags |= CLONE_NEWIPC;
    // A hostname forces a UTS namespace of its own, otherwise sethostname would rename the host.
    if (spec.utsns || !spec.hostname.empty())
        flags |= CLONE_NEWUTS;
    if (spec.netns)
        flags |= CLONE_NEWNET;
    if (spec.userns)
        flags |= CLONE_NEWUSER;
    if (spec.cgroupns)
        flags |= CLONE_NEWCGROUP;
    // The private root needs its own mounts.
    flags |= CLONE_NEWNS;

    char tmpl[] = "/tmp/pennd.XXXXXX";
    if (!mkdtemp(tmpl)) {
        ULOG_ERR("jail: mkdtemp(%s) failed: %m\n", tmpl);
        return 1;
    }
    tmp_root = tmpl;
    if (pipe2(sync_pipe, O_CLOEXEC)) {
        rmdir(tmpl);
        return 1;
    }
    const size_t stack_size = 1 << 20;
    void *stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    // The stack grows downwards, so clone is given its upper end. Memory is not shared with the
    // child, which works on copies of the globals.
    jail_pid = stack == MAP_FAILED ? -1 : clone(jail_child, static_cast<char *>(stack) + stack_size, flags, nullptr);
    if (jail_pid < 0) {
        // The cleanup calls may overwrite errno, and the messages below still print it through %m.
        int e = errno;
        close(sync_pipe[0]);
        close(sync_pipe[1]);
        rmdir(tmpl);
        errno = e;
        if (spec.require || spec.oci) {
            ULOG_ERR("jail: failed to create the jail: %m\n");
            return 1;
        }
        // Without -E the program runs unjailed where the kernel cannot
        // build a jail.
        ULOG_WARN("jail: failed to create the jail, running without it: %m\n");
        // The program takes over this process, so the launcher's own pid is the right one to
        // record.
        write_pidfile(getpid());
        run_program(false);
    }
    close(sync_pipe[0]);
    bool ok = true;
    if (spec.userns) {
        std::string p = "/proc/" + std::to_string(jail_pid);
        // By default one id is mapped: for a caller with uid 1000 the line is "0 1000 1", so root
        // in the jail is uid 1000 outside.
        std::string um = spec.uid_map.empty() ? "0 " + std::to_string(getuid()) + " 1\n" : spec.uid_map;
        std::string gm = spec.gid_map.empty() ? "0 " + std::to_string(getgid()) + " 1\n" : spec.gid_map;
        // The kernel lets an unprivileged process write a gid map only after setgroups has been
        // denied, so this comes before the maps.
        write_file(p + "/setgroups", "deny");
        ok = write_file(p + "/uid_map", um) && write_file(p + "/gid_map", gm);
        if (!ok)
            ULOG_ERR("jail: failed to write the id maps: %m\n");
    }
    if (ok)
        write_pidfile(jail_pid);
    // The hooks run in this order with the pid as seen from the host, while the child still waits
    // on the pipe. The first that fails stops the chain and the jail is given up before the
    // program has started.
    if (ok && spec.oci)
        ok = oci_run_hooks(spec, "prestart", "created", jail_pid) &&
             oci_run_hooks(spec, "createRuntime", "creating", jail_pid) &&
             oci_run_hooks(spec, "createContainer", "created", jail_pid);
    // The child is still blocked on the pipe, so it is killed and reaped here; the event loop that
    // would otherwise do it is not running yet.
    if (!ok) {
        kill(jail_pid, SIGKILL);
        waitpid(jail_pid, nullptr, 0);
        rmdir(tmpl);
        return 1;
    }
    // The signals must be blocked to arrive through signalfd instead of taking their default
    // action. The child was cloned earlier and keeps its own mask, so the program does not start
    // with them blocked.
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
        sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    uloop_init();
    sig_fd.fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    sig_fd.cb = signal_cb;
    uloop_fd_add(&sig_fd, ULOOP_READ);
    kill_timer.cb = kill_cb;
    jail_proc.pid = jail_pid;
    jail_proc.cb = jail_exit_cb;
    uloop_process_add(&jail_proc);
    // The jail starts only now that its end is watched: a program that
    // ends at once must not end before the event loop can see it.
    char go = 1;
    if (write(sync_pipe[1], &go, 1) != 1)
        ULOG_ERR("jail: failed to start the jail: %m\n");
    close(sync_pipe[1]);
    if (spec.oci)
        oci_run_hooks(spec, "poststart", "running", jail_pid);
    uloop_run();
    // Still set only if the loop ended by some way other than jail_exit_cb.
    if (jail_pid > 0) {
        ULOG_WARN("jail: uloop interrupted, killing jail process\n");
        kill(jail_pid, SIGKILL);
        waitpid(jail_pid, nullptr, 0);
    }
    uloop_done();
    if (spec.oci)
        oci_run_hooks(spec, "poststop", "stopped", 0);
    if (!spec.pidfile.empty())
        unlink(spec.pidfile.c_str());
    // The jail's mounts went with its namespace; the mount points stay.
    rmdir((tmp_root + "/root").c_str());
    // rmdir removes only empty directories, so the inner ones go before the parent. Where no
    // overlay was used they do not exist, and the failed calls are harmless.
    rmdir((tmp_root + "/overlay").c_str());
    rmdir(tmpl);
    return jail_status;
}

} // namespace

int main(int argc, char **argv)
{
    ulog_open(ULOG_STDIO | ULOG_SYSLOG, LOG_DAEMON, "pennd");
    ulog_threshold(LOG_INFO);
    int ch;
    // Collects errors over the whole command line, so the usage text is printed once, after the
    // parsing.
    bool bad = false;
    while ((ch = getopt(argc, argv, "d:S:C:cn:e:h:NfFr:w:psluU:G:oR:O:T:EyJ:iP:j:")) != -1) {
        switch (ch) {
        case 'd': ulog_threshold(atoi(optarg) > 0 ? LOG_DEBUG : LOG_INFO); break;
        case 'S': spec.seccomp = optarg; bad |= !absolute_path(optarg); break;
        case 'C': spec.capfile = optarg; bad |= !absolute_path(optarg); break;
        case 'c': spec.nnp = true; break;
        case 'n': spec.name = optarg; break;
        case 'e': add_env(optarg); break;
        case 'h': spec.hostname = optarg; break;
        case 'N': spec.netns = true; break;
        case 'f': spec.userns = true; break;
        case 'F': spec.cgroupns = true; break;
        case 'r':
        case 'w':
            spec.files.push_back({optarg, ch == 'w'});
            bad |= !absolute_path(optarg);
            break;
        case 'p': spec.procfs = true; break;
        case 's': spec.sysfs = true; break;
        case 'l': spec.log = true; break;
        case 'u': spec.qobi = true; break;
        case 'U': spec.user = optarg; break;
        case 'G': spec.group = optarg; break;
        case 'o': spec.ronly = true; break;
        case 'R': spec.extroot = optarg; bad |= !absolute_path(optarg); break;
        case 'O': spec.overlaydir = optarg; bad |= !absolute_path(optarg); break;
        case 'T': spec.tmpoverlaysize = optarg; break;
        case 'E': spec.require = true; break;
        case 'y': spec.console = true; break;
        case 'J': spec.bundle = optarg; bad |= !absolute_path(optarg); break;
        case 'i': spec.immediately = true; break;
        case 'P': spec.pidfile = optarg; bad |= !absolute_path(optarg); break;
        case 'j': spec.setns.push_back(optarg); bad |= !absolute_path(optarg); break;
        default: bad = true; break;
        }
    }
    if (bad) {
        usage();
        return 1;
    }
    // What getopt leaves over, normally everything after "--", is the program and its parameters.
    for (int i = optind; i < argc; i++)
        spec.argv.push_back(argv[i]);
    // A bundle and a program on the command line exclude each other, and one of the two must be
    // given.
    if (!spec.bundle.empty()) {
        if (!spec.argv.empty()) {
            usage();
            return 1;
        }
        if (!oci_load(spec.bundle, spec))
            return 1;
    } else if (spec.argv.empty()) {
        usage();
        return 1;
    }
    // Decided only after oci_load has had its chance to fill in the spec, since its settings count
    // as well.
    bool jail = want_jail();
    if (jail && !absolute_path(spec.argv[0].c_str()))
        return 1;
    // Capabilities, filter and names are all loaded and checked before any process or directory is
    // created, so an error here leaves nothing to clean up.
    if (!spec.capfile.empty() && !capabilities_load(spec.capfile.c_str(), spec.caps))
        return 1;
    if (spec.caps.given && !capabilities_check(spec.caps))
        return 1;
    if (!spec.seccomp.empty()) {
        if (!seccomp_policy_load(spec.seccomp.c_str(), syscall_table_native(), spec.policy))
            return 1;
        spec.has_seccomp = true;
    }
    // Whether the program is static decides who installs the filter: run_program itself, or the
    // preload library.
    if (spec.has_seccomp) {
        std::string prog = spec.argv[0];
        if (prog.find('/') == std::string::npos) {
            // Found the way the program will be: along PATH.
            const char *path = getenv("PATH");
            std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
            size_t pos = 0;
            // Walks the list entry by entry. For "/usr/bin:/bin" the first end is 8, giving
            // /usr/bin, and the next start is 9; no further colon is found, so the rest, /bin, is
            // the last entry. If nothing matches, prog stays the bare name.
            while (pos <= dirs.size()) {
                size_t end = dirs.find(':', pos);
                std::string cand = dirs.substr(pos, end - pos) + "/" + prog;
                if (!access(cand.c_str(), X_OK)) {
                    prog = cand;
                    break;
                }
                if (end == std::string::npos)
                    break;
                pos = end + 1;
            }
        }
        spec.static_program = elf_is_static(prog);
        // A bundle's filter has no file for the preload library.
        if (spec.oci && spec.seccomp.empty())
            spec.static_program = true;
    }
    if (!resolve_identity())
        return 1;
    if (!jail) {
        // The program takes the launcher's place, and its pid.
        write_pidfile(getpid());
        run_program(false);
    }
    return run_jail();
}
