/*
 * Reads an OCI bundle's config.json into a jail_spec and runs the hooks found there. oci_load
 * parses the file into one blob buffer and hands each section to its own parser; the first bad
 * field ends the load and may leave the spec partly filled. oci_run_hooks later looks up a stage
 * in the same spec, starts its hooks one after another with the container's state as JSON on their
 * input, and waits for each.
 */
#include "pennd.h"

#include <vadudevud/blobmsg.h>
#include <vadudevud/blobmsg_json.h>
#include <vadudevud/ulog.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The stages a bundle may name. The same spelling becomes the key in spec.hooks, so oci_run_hooks
// has to be called with exactly these strings.
const char *const hook_stages[] = {"prestart", "createRuntime", "createContainer", "startContainer", "poststart",
                                   "poststop"};

const struct {
    const char *name;
    int resource;
} rlimit_names[] = {
    {"RLIMIT_AS", RLIMIT_AS},         {"RLIMIT_CORE", RLIMIT_CORE},     {"RLIMIT_CPU", RLIMIT_CPU},
    {"RLIMIT_DATA", RLIMIT_DATA},     {"RLIMIT_FSIZE", RLIMIT_FSIZE},   {"RLIMIT_LOCKS", RLIMIT_LOCKS},
    {"RLIMIT_MEMLOCK", RLIMIT_MEMLOCK}, {"RLIMIT_MSGQUEUE", RLIMIT_MSGQUEUE}, {"RLIMIT_NICE", RLIMIT_NICE},
    {"RLIMIT_NOFILE", RLIMIT_NOFILE}, {"RLIMIT_NPROC", RLIMIT_NPROC},   {"RLIMIT_RSS", RLIMIT_RSS},
    {"RLIMIT_RTPRIO", RLIMIT_RTPRIO}, {"RLIMIT_RTTIME", RLIMIT_RTTIME}, {"RLIMIT_SIGPENDING", RLIMIT_SIGPENDING},
    {"RLIMIT_STACK", RLIMIT_STACK},
};

// An option sets bits, clears bits or, with two zeros, is accepted without effect. The last kind
// still needs its row: an option not found here is handed to the filesystem as data.
const struct {
    const char *name;
    unsigned long set, clear;
} mount_options[] = {
    {"ro", MS_RDONLY, 0},        {"rw", 0, MS_RDONLY},         {"nosuid", MS_NOSUID, 0},
    {"suid", 0, MS_NOSUID},      {"nodev", MS_NODEV, 0},       {"dev", 0, MS_NODEV},
    {"noexec", MS_NOEXEC, 0},    {"exec", 0, MS_NOEXEC},       {"relatime", MS_RELATIME, 0},
    {"strictatime", MS_STRICTATIME, 0}, {"noatime", MS_NOATIME, 0}, {"sync", MS_SYNCHRONOUS, 0},
    {"private", 0, 0},           {"rprivate", 0, 0},           {"defaults", 0, 0},
};

// An absent list is valid and gives an empty vector; a caller that needs entries, as for
// process.args, tests for that itself. On failure out may hold the strings before the bad one.
bool strings(blob_attr *list, std::vector<std::string> &out)
{
    out.clear();
    if (!list)
        return true;
    if (blobmsg_type(list) != BLOBMSG_TYPE_ARRAY)
        return false;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, list, rem) {
        if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING)
            return false;
        out.push_back(blobmsg_get_string(cur));
    }
    return true;
}

// The result is false in every case, so that a parser can log the field and fail in one return
// statement.
bool bad(const char *what)
{
    ULOG_ERR("jail: bad OCI field %s\n", what);
    return false;
}

bool parse_user(blob_attr *user, jail_spec &spec)
{
    enum { U_UID, U_GID, U_GIDS, __U_MAX };
    static const blobmsg_policy pol[__U_MAX] = {
        {"uid", BLOBMSG_TYPE_INT32}, {"gid", BLOBMSG_TYPE_INT32}, {"additionalGids", BLOBMSG_TYPE_ARRAY}};
    blob_attr *tb[__U_MAX];
    blobmsg_parse_attr(pol, __U_MAX, tb, user);
    if (tb[U_UID]) {
        // The flag tells an explicit uid 0 from no uid at all, which the number alone couldn't.
        spec.has_uid = true;
        spec.uid = uid_t(blobmsg_get_u32(tb[U_UID]));
    }
    if (tb[U_GID]) {
        spec.has_gid = true;
        spec.gid = gid_t(blobmsg_get_u32(tb[U_GID]));
    }
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, tb[U_GIDS], rem) {
        // The policy checks only that the member is an array, so the type of each element is
        // checked here before it is read as a number.
        if (blobmsg_type(cur) != BLOBMSG_TYPE_INT32)
            return bad("process.user.additionalGids");
        spec.groups.push_back(gid_t(blobmsg_get_u32(cur)));
    }
    return true;
}

bool parse_process(blob_attr *proc, jail_spec &spec)
{
    enum { P_ARGS, P_ENV, P_CWD, P_USER, P_TERMINAL, P_RLIMITS, P_NNP, P_OOM, P_CAPS, __P_MAX };
    static const blobmsg_policy pol[__P_MAX] = {
        {"args", BLOBMSG_TYPE_ARRAY},        {"env", BLOBMSG_TYPE_ARRAY},       {"cwd", BLOBMSG_TYPE_STRING},
        {"user", BLOBMSG_TYPE_TABLE},        {"terminal", BLOBMSG_TYPE_BOOL},   {"rlimits", BLOBMSG_TYPE_ARRAY},
        {"noNewPrivileges", BLOBMSG_TYPE_BOOL}, {"oomScoreAdj", BLOBMSG_TYPE_INT32},
        {"capabilities", BLOBMSG_TYPE_TABLE},
    };
    blob_attr *tb[__P_MAX];
    blobmsg_parse_attr(pol, __P_MAX, tb, proc);
    // The one member of process that has to be there: without a first argument there is no program
    // to run.
    if (!strings(tb[P_ARGS], spec.argv) || spec.argv.empty())
        return bad("process.args");
    if (!strings(tb[P_ENV], spec.env))
        return bad("process.env");
    if (tb[P_CWD])
        spec.cwd = blobmsg_get_string(tb[P_CWD]);
    if (tb[P_USER] && !parse_user(tb[P_USER], spec))
        return false;
    // An absent terminal or noNewPrivileges counts as false and overwrites what the spec held
    // before.
    spec.console = tb[P_TERMINAL] && blobmsg_get_bool(tb[P_TERMINAL]);
    spec.nnp = tb[P_NNP] && blobmsg_get_bool(tb[P_NNP]);
    if (tb[P_OOM]) {
        spec.has_oom = true;
        spec.oom_score_adj = blobmsg_get_int32(tb[P_OOM]);
    }
    if (tb[P_CAPS] && !capabilities_parse(tb[P_CAPS], spec.caps))
        return false;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, tb[P_RLIMITS], rem) {
        enum { R_TYPE, R_HARD, R_SOFT, __R_MAX };
        // The limits are left untyped because a JSON number may be stored in different integer
        // widths depending on its size; blobmsg_cast_u64 below widens whichever it finds.
        static const blobmsg_policy rpol[__R_MAX] = {
            {"type", BLOBMSG_TYPE_STRING}, {"hard", BLOBMSG_TYPE_UNSPEC}, {"soft", BLOBMSG_TYPE_UNSPEC}};
        blob_attr *rb[__R_MAX];
        blobmsg_parse_attr(rpol, __R_MAX, rb, cur);
        if (!rb[R_TYPE] || !rb[R_HARD] || !rb[R_SOFT])
            return bad("process.rlimits");
        // Resource numbers aren't negative, so -1 can stand for a name missing from the table.
        int res = -1;
        for (auto &r : rlimit_names)
            if (!strcmp(r.name, blobmsg_get_string(rb[R_TYPE])))
                res = r.resource;
        if (res < 0)
            return bad("process.rlimits.type");
        // struct rlimit holds the soft limit first and the hard one second, the reverse of the
        // policy's order.
        rlimit lim = {rlim_t(blobmsg_cast_u64(rb[R_SOFT])), rlim_t(blobmsg_cast_u64(rb[R_HARD]))};
        spec.rlimits.push_back({res, lim});
    }
    return true;
}

bool parse_mounts(blob_attr *mounts, jail_spec &spec)
{
    enum { M_DEST, M_TYPE, M_SOURCE, M_OPTIONS, __M_MAX };
    static const blobmsg_policy pol[__M_MAX] = {
        {"destination", BLOBMSG_TYPE_STRING}, {"type", BLOBMSG_TYPE_STRING},
        {"source", BLOBMSG_TYPE_STRING},      {"options", BLOBMSG_TYPE_ARRAY}};
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, mounts, rem) {
        blob_attr *tb[__M_MAX];
        blobmsg_parse_attr(pol, __M_MAX, tb, cur);
        if (!tb[M_DEST] || !absolute_path(blobmsg_get_string(tb[M_DEST])))
            return bad("mounts.destination");
        jail_mount m;
        m.target = blobmsg_get_string(tb[M_DEST]);
        m.type = tb[M_TYPE] ? blobmsg_get_string(tb[M_TYPE]) : "none";
        // Without a source the type takes its place, so an entry with only a destination and type
        // "proc" mounts "proc" from "proc". The type itself falls back to "none".
        m.source = tb[M_SOURCE] ? blobmsg_get_string(tb[M_SOURCE]) : m.type;
        std::vector<std::string> opts;
        if (!strings(tb[M_OPTIONS], opts))
            return bad("mounts.options");
        if (m.type == "bind")
            m.bind = true;
        for (const std::string &o : opts) {
            bool known = false;
            if (o == "bind" || o == "rbind") {
                m.bind = known = true;
            }
            for (auto &mo : mount_options)
                if (o == mo.name) {
                    // Options apply in list order and the later one wins: "nosuid", "ro", "rw"
                    // ends with MS_NOSUID alone.
                    m.flags = (m.flags | mo.set) & ~mo.clear;
                    known = true;
                }
            if (!known)
                m.data += (m.data.empty() ? "" : ",") + o;
        }
        // Done after the loop because "bind" may come after "ro" in the list. Read-only moves from
        // the flags to m.ro, as jail_mount_apply needs a second mount call for it, and the
        // collected data is dropped for a bind.
        if (m.bind) {
            m.ro = m.flags & MS_RDONLY;
            m.flags &= ~MS_RDONLY;
            m.data.clear();
            // A bundle's relative source names a file in the bundle.
            if (m.source[0] != '/')
                m.source = spec.bundle + "/" + m.source;
        }
        spec.mounts.push_back(m);
    }
    return true;
}

bool parse_hooks(blob_attr *hooks, jail_spec &spec)
{
    enum { H_PATH, H_ARGS, H_ENV, H_TIMEOUT, __H_MAX };
    static const blobmsg_policy pol[__H_MAX] = {{"path", BLOBMSG_TYPE_STRING}, {"args", BLOBMSG_TYPE_ARRAY},
                                                {"env", BLOBMSG_TYPE_ARRAY}, {"timeout", BLOBMSG_TYPE_INT32}};
    int count = 0;
    blob_attr *stage;
    size_t rem;
    blobmsg_for_each_attr(stage, hooks, rem) {
        bool known = false;
        for (const char *s : hook_stages)
            known |= !strcmp(s, blobmsg_name(stage));
        // A misspelt stage refuses the bundle, so its hooks can't be skipped unnoticed.
        if (!known || blobmsg_type(stage) != BLOBMSG_TYPE_ARRAY)
            return bad("hooks");
        blob_attr *cur;
        size_t hrem;
        blobmsg_for_each_attr(cur, stage, hrem) {
            blob_attr *tb[__H_MAX];
            blobmsg_parse_attr(pol, __H_MAX, tb, cur);
            jail_hook h;
            if (!tb[H_PATH] || !absolute_path(blobmsg_get_string(tb[H_PATH])))
                return bad("hooks.path");
            h.path = blobmsg_get_string(tb[H_PATH]);
            if (!strings(tb[H_ARGS], h.args) || !strings(tb[H_ENV], h.env))
                return bad("hooks.args");
            // The list includes argv[0]. If it is empty the path fills that place, so the hook
            // gets a usual argument vector.
            if (h.args.empty())
                h.args.push_back(h.path);
            // Zero stands for no limit: oci_run_hooks then waits until the hook ends.
            h.timeout = tb[H_TIMEOUT] ? blobmsg_get_int32(tb[H_TIMEOUT]) : 0;
            // Appending keeps the order of the file, which is the order in which oci_run_hooks
            // starts them.
            spec.hooks[blobmsg_name(stage)].push_back(h);
            count++;
        }
    }
    ulog(LOG_DEBUG, "jail: added %d hooks\n", count);
    return true;
}

std::string id_map(blob_attr *list)
{
    std::string out;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, list, rem) {
        enum { I_CONTAINER, I_HOST, I_SIZE, __I_MAX };
        static const blobmsg_policy pol[__I_MAX] = {{"containerID", BLOBMSG_TYPE_INT32},
                                                    {"hostID", BLOBMSG_TYPE_INT32}, {"size", BLOBMSG_TYPE_INT32}};
        blob_attr *tb[__I_MAX];
        blobmsg_parse_attr(pol, __I_MAX, tb, cur);
        if (!tb[I_CONTAINER] || !tb[I_HOST] || !tb[I_SIZE])
            return "";
        // One line for each entry, in the order the kernel's uid_map and gid_map files use:
        // container 0, host 100000 and size 65536 give "0 100000 65536". Reading the numbers as
        // unsigned keeps ids above 2147483647 positive.
        out += std::to_string(blobmsg_get_u32(tb[I_CONTAINER])) + " " + std::to_string(blobmsg_get_u32(tb[I_HOST])) +
               " " + std::to_string(blobmsg_get_u32(tb[I_SIZE])) + "\n";
    }
    return out;
}

bool parse_platform(blob_attr *lx, jail_spec &spec)
{
    enum { L_NS, L_UIDS, L_GIDS, L_SYSCTL, L_DEVICES, L_CGROUPS, L_RESOURCES, L_MASKED, L_RO, L_SECCOMP, __L_MAX };
    static const blobmsg_policy pol[__L_MAX] = {
        {"namespaces", BLOBMSG_TYPE_ARRAY},   {"uidMappings", BLOBMSG_TYPE_ARRAY}, {"gidMappings", BLOBMSG_TYPE_ARRAY},
        {"sysctl", BLOBMSG_TYPE_TABLE},       {"devices", BLOBMSG_TYPE_ARRAY},     {"cgroupsPath", BLOBMSG_TYPE_STRING},
        {"resources", BLOBMSG_TYPE_TABLE},    {"maskedPaths", BLOBMSG_TYPE_ARRAY}, {"readonlyPaths", BLOBMSG_TYPE_ARRAY},
        {"seccomp", BLOBMSG_TYPE_TABLE},
    };
    blob_attr *tb[__L_MAX];
    blobmsg_parse_attr(pol, __L_MAX, tb, lx);
    // Once this section is present its namespace list alone decides, so flags set earlier are
    // cleared. Anything that turns a namespace on for another reason has to run after this
    // function, as oci_load does for the hostname.
    spec.pidns = spec.ipcns = spec.utsns = spec.netns = spec.userns = spec.cgroupns = false;
    spec.mntns = false;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, tb[L_NS], rem) {
        enum { N_TYPE, N_PATH, __N_MAX };
        static const blobmsg_policy npol[__N_MAX] = {{"type", BLOBMSG_TYPE_STRING}, {"path", BLOBMSG_TYPE_STRING}};
        blob_attr *nb[__N_MAX];
        blobmsg_parse_attr(npol, __N_MAX, nb, cur);
        if (!nb[N_TYPE])
            return bad("platform.namespaces");
        std::string t = blobmsg_get_string(nb[N_TYPE]);
        if (nb[N_PATH]) {
            // An existing namespace to join.
            if (!absolute_path(blobmsg_get_string(nb[N_PATH])))
                return false;
            // An entry with a path goes to the list of namespaces to join and sets no flag, so no
            // new one is asked for. Its type isn't compared with the known names.
            spec.setns.push_back(blobmsg_get_string(nb[N_PATH]));
            continue;
        }
        if (t == "pid")
            spec.pidns = true;
        else if (t == "network")
            spec.netns = true;
        else if (t == "mount")
            spec.mntns = true;
        else if (t == "ipc")
            spec.ipcns = true;
        else if (t == "uts")
            spec.utsns = true;
        else if (t == "user")
            spec.userns = true;
        else if (t == "cgroup")
            spec.cgroupns = true;
        else
            return bad("platform.namespaces.type");
    }
    spec.uid_map = id_map(tb[L_UIDS]);
    spec.gid_map = id_map(tb[L_GIDS]);
    blobmsg_for_each_attr(cur, tb[L_SYSCTL], rem) {
        if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING)
            return bad("platform.sysctl");
        std::string key = blobmsg_name(cur);
        // Tested before the dots turn into slashes. With no slash in the key and each dot
        // replaced, no ".." can be left as a part of the path, so it stays below /proc/sys.
        if (key.find("..") != std::string::npos || key.find('/') != std::string::npos)
            return bad("platform.sysctl");
        // "net.ipv4.ip_forward" becomes "/proc/sys/net/ipv4/ip_forward".
        for (char &c : key)
            if (c == '.')
                c = '/';
        spec.sysctl.push_back({"/proc/sys/" + key, blobmsg_get_string(cur)});
    }
    if (!strings(tb[L_MASKED], spec.masked) || !strings(tb[L_RO], spec.readonly_paths))
        return bad("platform.maskedPaths");
    if (tb[L_CGROUPS])
        spec.cgroups_path = blobmsg_get_string(tb[L_CGROUPS]);
    // These two are accepted and not applied; the only trace is this debug message.
    if (tb[L_DEVICES] || tb[L_RESOURCES])
        ulog(LOG_DEBUG, "jail: devices and resources of the bundle are left to the host\n");
    if (tb[L_SECCOMP]) {
        // A policy that doesn't parse fails the whole load, and has_seccomp is set only after it
        // succeeds, so the flag goes with a parsed policy.
        if (!seccomp_policy_parse(tb[L_SECCOMP], syscall_table_native(), spec.policy))
            return false;
        spec.has_seccomp = true;
    }
    return true;
}

} // namespace

bool oci_load(const std::string &bundle, jail_spec &spec)
{
    enum { C_ROOT, C_PROCESS, C_HOSTNAME, C_MOUNTS, C_HOOKS, C_PLATFORM, __C_MAX };
    static const blobmsg_policy pol[__C_MAX] = {
        {"root", BLOBMSG_TYPE_TABLE},   {"process", BLOBMSG_TYPE_TABLE}, {"hostname", BLOBMSG_TYPE_STRING},
        {"mounts", BLOBMSG_TYPE_ARRAY}, {"hooks", BLOBMSG_TYPE_TABLE},   {"platform", BLOBMSG_TYPE_TABLE},
    };
    std::string file = bundle + "/config.json";
    blob_buf b = {};
    blobmsg_buf_init(&b);
    if (!blobmsg_add_json_from_file(&b, file.c_str())) {
        ULOG_ERR("jail: failed to load %s\n", file.c_str());
        blob_buf_free(&b);
        return false;
    }
    blob_attr *tb[__C_MAX];
    blobmsg_parse(pol, __C_MAX, tb, blob_data(b.head), unsigned(blob_len(b.head)));
    spec.oci = true;
    spec.bundle = bundle;
    // The two sections a bundle can't do without. bad() is called for its message only, since ok
    // is already false.
    bool ok = tb[C_ROOT] && tb[C_PROCESS];
    if (!ok)
        bad("root and process");
    if (ok) {
        enum { R_PATH, R_RO, __R_MAX };
        static const blobmsg_policy rpol[__R_MAX] = {{"path", BLOBMSG_TYPE_STRING}, {"readonly", BLOBMSG_TYPE_BOOL}};
        blob_attr *rb[__R_MAX];
        blobmsg_parse_attr(rpol, __R_MAX, rb, tb[C_ROOT]);
        ok = rb[R_PATH] != nullptr;
        if (!ok) {
            bad("root.path");
        } else {
            std::string p = blobmsg_get_string(rb[R_PATH]);
            // A relative root is taken from the bundle: "rootfs" in "/srv/web" gives
            // "/srv/web/rootfs".
            spec.extroot = p[0] == '/' ? p : bundle + "/" + p;
            spec.ronly = rb[R_RO] && blobmsg_get_bool(rb[R_RO]);
        }
    }
    // From here on each step runs only if those before it succeeded, and control still reaches the
    // one place that frees the buffer.
    ok = ok && parse_process(tb[C_PROCESS], spec);
    if (ok && tb[C_HOSTNAME])
        spec.hostname = blobmsg_get_string(tb[C_HOSTNAME]);
    ok = ok && (!tb[C_MOUNTS] || parse_mounts(tb[C_MOUNTS], spec));
    ok = ok && (!tb[C_HOOKS] || parse_hooks(tb[C_HOOKS], spec));
    ok = ok && (!tb[C_PLATFORM] || parse_platform(tb[C_PLATFORM], spec));
    // A hostname needs its own UTS namespace, or setting it would rename the host. This comes
    // after parse_platform because that clears utsns when its list doesn't name "uts".
    if (ok && !spec.hostname.empty())
        spec.utsns = true;
    blob_buf_free(&b);
    return ok;
}

bool oci_run_hooks(const jail_spec &spec, const char *stage, const char *status, pid_t pid)
{
    auto it = spec.hooks.find(stage);
    if (it == spec.hooks.end())
        return true;
    // The container's state, as the hooks read it on their input.
    std::string id = spec.name;
    // The last part of the bundle's path serves as id: "/srv/web" gives "web". Without a slash,
    // npos + 1 wraps to 0 and the whole string is used; a trailing slash leaves nothing, and
    // "jail" steps in.
    if (id.empty())
        id = spec.bundle.substr(spec.bundle.find_last_of('/') + 1);
    if (id.empty())
        id = "jail";
    blob_buf b = {};
    blobmsg_buf_init(&b);
    blobmsg_add_string(&b, "ociVersion", "1.0.2");
    blobmsg_add_string(&b, "id", id.c_str());
    blobmsg_add_string(&b, "status", status);
    blobmsg_add_u32(&b, "pid", uint32_t(pid));
    blobmsg_add_string(&b, "bundle", spec.bundle.c_str());
    char *json = blobmsg_format_json(b.head, true);
    // The formatted JSON is an allocation of its own, so the buffer can go first; the text is
    // released with free() once copied.
    blob_buf_free(&b);
    std::string state = json ? json : "{}";
    free(json);
    for (const jail_hook &h : it->second) {
        ulog(LOG_DEBUG, "jail: executing hook %s\n", h.path.c_str());
        int in[2];
        // Close-on-exec keeps the hook from inheriting the write end. Holding that itself, it
        // would never see the end of its input.
        if (pipe2(in, O_CLOEXEC))
            return false;
        pid_t child = fork();
        if (child == 0) {
            // The duplicate doesn't carry the close-on-exec flag, so standard input stays open in
            // the hook.
            dup2(in[0], STDIN_FILENO);
            std::vector<char *> argv, envp;
            for (auto &a : h.args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            for (auto &e : h.env)
                envp.push_back(const_cast<char *>(e.c_str()));
            envp.push_back(nullptr);
            // The environment is the hook's own list and nothing is inherited from the launcher;
            // without a list it is empty.
            execve(h.path.c_str(), argv.data(), envp.data());
            // 127 is the shell's code for a command that couldn't be run. _exit leaves out the
            // launcher's exit handlers and buffered output, which belong to the parent.
            _exit(127);
        }
        // The parent's read end has to go before the write: while it is open, a hook that has
        // ended wouldn't show as EPIPE. After a failed fork no reader is left either, so the write
        // fails the same way and the test of child below returns.
        close(in[0]);
        // The hook need not read its input: one that has ended already
        // leaves a pipe without reader, whose signal would end the
        // launcher. It is held back for the write and taken if it came.
        sigset_t pipe_sig, old_mask;
        sigemptyset(&pipe_sig);
        sigaddset(&pipe_sig, SIGPIPE);
        sigprocmask(SIG_BLOCK, &pipe_sig, &old_mask);
        if (write(in[1], state.data(), state.size()) < 0 && errno == EPIPE) {
            // A zero timeout takes the pending signal without waiting. Left pending, it would be
            // delivered as soon as the old mask is restored.
            const timespec none = {0, 0};
            sigtimedwait(&pipe_sig, nullptr, &none);
        }
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        // Closing before the wait gives the hook its end of input; one that reads to the end would
        // otherwise wait for the launcher while the launcher waits for it.
        close(in[1]);
        if (child < 0)
            return false;
        int st = 0;
        // The limit is in whole seconds and starts after the state has been written.
        time_t end = time(nullptr) + h.timeout;
        for (;;) {
            // With a timeout the loop polls every 20 ms so that it can see the deadline; without
            // one waitpid blocks, and EINTR just goes round again.
            pid_t r = waitpid(child, &st, h.timeout > 0 ? WNOHANG : 0);
            if (r == child)
                break;
            if (r < 0 && errno != EINTR)
                return false;
            if (h.timeout > 0 && time(nullptr) >= end) {
                kill(child, SIGKILL);
                // The killed hook is still reaped, which leaves no zombie and fills st for the
                // code below.
                waitpid(child, &st, 0);
                break;
            }
            if (h.timeout > 0)
                usleep(20000);
        }
        // Signals follow the shell's convention: a hook killed at its deadline by SIGKILL, number
        // 9, gives 137, so a timeout counts as a failure.
        int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        ulog(code ? LOG_WARNING : LOG_DEBUG, "jail: hook (%d) exited with exit: %d\n", int(child), code);
        // A failure after the start or the stop is only logged and the next hook runs. In the
        // other stages the first failure ends the stage, and the remaining hooks aren't started.
        if (code && strcmp(stage, "poststart") && strcmp(stage, "poststop"))
            return false;
    }
    return true;
}
