// PID 1: the early init, the state sequence with the inittab actions, the
// instance core of the service manager and the watchdog, shared by the
// programs `init`, `halvo` and `askfirst`.
#pragma once

#include <vadudevud/blob.h>
#include <vadudevud/blobmsg.h>
#include <vadudevud/runqueue.h>
#include <vadudevud/ulog.h>
#include <vadudevud/uloop.h>

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// Verbosity: level n messages appear when the level is n or more.
extern int debug;
#define DEBUG(level, fmt, ...)                         \
    do {                                               \
        if (debug >= (level))                          \
            ulog(LOG_NOTICE, fmt, ##__VA_ARGS__);      \
    } while (0)

// --- helpers (early.cpp) ---

// A file /.dockerenv or /pantavisor, or the variable `container`.
bool halvo_in_container(void);
// The kernel command line file; host tests point it at a plain file.
extern const char *halvo_cmdline_path;
// The value of the word `name=...` of the command line, at most maxlen
// characters; false when there is none.
bool cmdline_get(const char *name, size_t maxlen, std::string &value);
// Descriptors 0, 1, 2 onto path (relative paths below /dev), /dev/null as
// the fall-back; -1 when any of them could not be set.
int patch_stdio(const char *path);
// Descriptors 0, 1, 2 onto the terminal `name` in /dev (set_stdio).
void set_stdio(const char *name);
// Device nodes for the links of `dir` (/sys/dev/block or /sys/dev/char),
// made in the working directory with `mode`.
void mkdev(const char *dir, bool block, mode_t mode);
// fork() whose child starts with every signal at its default action and
// none blocked; no signal meant for the child reaches our handlers first.
pid_t halvo_fork(void);
// A decimal number that is all digits; false otherwise.
bool parse_int(const char *s, long &out);

// --- watchdog (watchdog.cpp) ---

// Takes over the inherited descriptor in WDTFD or opens /dev/watchdog;
// pings at once and every 5000 ms on the event loop.
void watchdog_init(void);
void watchdog_ping(void);
int watchdog_fd(void);
// Whether the descriptor survives an exec.
void watchdog_set_cloexec(bool cloexec);
// The device opened when WDTFD is not set; host tests point it elsewhere.
extern const char *watchdog_path;
// The `watchdog` method: each argument given (non-null) is applied.
void watchdog_set(const int *frequency, const int *timeout, const bool *magicclose,
                  const bool *stop);
// "offline" (no descriptor), "stopped" (no pings) or "running".
const char *watchdog_status(void);
int watchdog_timeout(void);
int watchdog_frequency(void);
bool watchdog_magicclose(void);

// --- the bus object `system` (system.cpp) ---

struct qobi_context;
// Adds the object to the connection; 0 or the bus status.
int system_object_add(qobi_context *ctx);
// The bus object `service` (service_obj.cpp).
int service_object_add(qobi_context *ctx);

// The information methods, the image validator and the upgrade hand-over
// (system_info.cpp). Files are read below `system_root` ("" on the
// system; host tests point it at fixtures), the validator and the upgrade
// daemon are the programs named here.
extern const char *system_root;
extern const char *system_validator;
extern const char *system_upgraded;
bool system_board(blob_buf *b);
bool system_info(blob_buf *b);
// The validator's output as a table; false with the message otherwise.
bool system_parse_validation(const std::string &text, blob_buf *b, std::string &err);
bool system_validate_image(const char *path, blob_buf *b, std::string &err);
// UPGRADE_OPT_<NAME>=<value> for each member of `options`; false with the
// message on a bad name or type.
bool system_upgrade_env(blob_attr *options, std::vector<std::string> &env, std::string &err);
// Stops services and consoles, changes root to `prefix` and executes the
// upgrade daemon; returns only on failure, with everything started again.
int system_upgrade_exec(const char *path, const char *command, const char *backup, const char *prefix,
                        const std::vector<std::string> &env);

// --- instance core (instance.cpp) ---

struct instance {
    std::string service, name;
    blob_attr *config = nullptr; // the description as given, for updates

    std::vector<std::string> command;
    std::vector<std::string> env;    // "NAME=value"
    std::vector<std::string> errors;
    std::vector<std::pair<int, std::string>> limits; // resource, text value
    bool respawn = false;
    int respawn_threshold = 3600, respawn_timeout = 5, respawn_retry = 5;
    int nice = 0;
    int term_timeout = 5;
    std::string user, group;
    uid_t uid = 0;
    gid_t gid = 0;
    bool has_uid = false, has_gid = false;
    bool valid = true;

    uloop_process proc{};
    uloop_timeout respawn_timer{};
    uloop_timeout kill_timer{};
    bool halt = false, restart = false;
    bool removed = false; // its service dropped it: freed once the process ended
    int crash_count = 0;
    int exit_code = 0;
    int64_t start_time = 0; // monotonic seconds
    std::string pidfile;
    int reload_signal = 0;
    blob_attr *data = nullptr; // the `data` table, or null
    // What decides whether a new description restarts the process: the
    // description without the members that never do, and the checksums of
    // the files it names.
    std::string restart_key;
    // The instance watchdog: mode 0 off; otherwise the process is restarted
    // when no ping came within the timeout (seconds).
    int watchdog_mode = 0, watchdog_timeout = 30;
    uloop_timeout watchdog_timer{};
    bool capture_stdout = false, capture_stderr = false;
    int facility = 3 << 3; // LOG_DAEMON
    bool no_new_privs = false, trace = false;
    std::string seccomp, capabilities, extroot, overlaydir, tmpoverlaysize, bundle;
    std::vector<std::string> netdev, file, watch;
    // The jail launcher's options from the `jail` table, empty without one.
    std::vector<std::string> jail_args;
    bool has_jail = false;
    // Captured streams: lines go to the system log.
    struct capture {
        uloop_fd fd{nullptr, -1, false, false, false, 0};
        std::string line;
        instance *in = nullptr;
    } capture_out, capture_err;
    // Events of the instance ("instance.start", ...): the service manager
    // forwards them to the bus; tests record them.
    void (*event_cb)(instance *in, const char *type) = nullptr;
};

// The control-group root; host tests point it at a scratch directory.
extern const char *instance_cgroup_root;
// The launchers an instance may run under.
extern const char *instance_jail_launcher;
extern const char *instance_tracer;
extern const char *instance_seccomp_tracer;
// The launcher's arguments for a `jail` table; false when the table is
// malformed. Exposed for tests.
bool instance_jail_args(instance *in, blob_attr *jail, std::vector<std::string> &args);

// Fills `in` from a description table; false (and `in` invalid) when the
// description fails its policy or names an unknown user or group.
bool instance_config_parse(instance *in, blob_attr *table);
void instance_init(instance *in, const char *service, const char *name);
void instance_start(instance *in);
// Stops the process: SIGTERM now, SIGKILL after term_timeout seconds.
void instance_stop(instance *in, bool restart);
// A changed description: the process is restarted (or sent its reload
// signal) only when what it runs with changed.
void instance_update(instance *in, blob_attr *table);
// The `watchdog` method: new settings (null: unchanged) and a ping.
void instance_watchdog(instance *in, const int *mode, const int *timeout);
void instance_free(instance *in);
// The exit path: what happens after the process ended with `code` after
// running `runtime` seconds.
void instance_exited(instance *in, int code, int64_t runtime);
static inline bool instance_running(const instance *in) { return in->proc.pending; }

// --- services (service.cpp) ---

struct service {
    std::string name;
    std::map<std::string, instance *> instances;
    bool autostart = true;
    bool container = false; // of the object "container"
    blob_attr *triggers = nullptr; // copies of the arguments, or null
    blob_attr *validate = nullptr;
    blob_attr *data = nullptr;
    int set_count = 0;
    // Between update_start and update_complete: the instances named since.
    bool updating = false;
    std::vector<std::string> updated;
};

// A name a bus caller gives for a service or an instance: it becomes a file
// name below /etc/init.d and the control groups, so it must be one plain
// path component.
bool service_name_valid(const char *name);
// Applies a `set` (keep = false) or `add` (keep = true) of `instances`.
// `container` picks the tree of the object "container" instead.
service *service_update(const char *name, blob_attr *instances, bool keep, bool container = false);
// Stops and removes one instance, or the whole service (instance null).
// False when there is no such service or instance.
bool service_delete(const char *name, const char *instance, bool container = false);
// Every service (or container) in name order.
void service_foreach(void (*fn)(service *s, void *priv), void *priv, bool container = false);
// Events of the services and instances ("service.start", "instance.stop",
// ...), for the bus object.
extern void (*service_event_hook)(const char *type, const char *service, const char *instance);
// Runs an instance's own "instance.update" triggers (the bus object's).
extern void (*instance_update_hook)(instance *in);
// Runs a command on a run queue (output to /dev/null below debug level 3).
void halvo_queue_command(runqueue *q, std::vector<std::string> argv);
// The directory whose scripts are told "running" after a set or add.
extern const char *service_initd_path;

// Creates or replaces service `name` with the instances of `instances`
// (a table of instance descriptions); unnamed old instances stop.
service *service_set(const char *name, blob_attr *instances);
service *service_find(const char *name, bool container = false);
void service_stop_all(void);
// Stops every instance for an upgrade; the longest termination timeout.
int service_stop_for_upgrade(void);
// Starts every instance again (an upgrade that could not be started).
void service_restart_all(void);

// --- inittab and states (inittab.cpp, state.cpp) ---

struct init_handler;

struct init_action {
    std::string id;   // the terminal field
    std::vector<std::string> argv;
    const init_handler *handler = nullptr;
    uloop_process proc{};
    uloop_timeout tout{};
    int respawn = 0; // restart delay in ms, 0: none
};

// Reads an inittab; entries are appended in file order.
int inittab_parse(const char *file, std::vector<init_action *> &actions);
void inittab_free(std::vector<init_action *> &actions);
// Runs every entry of `action` (sysinit and shutdown: the first only).
void inittab_run(std::vector<init_action *> &actions, const char *action);
// The actions of /etc/inittab, read by the init state.
extern std::vector<init_action *> inittab;
// The terminal that askconsole uses, "" when none.
extern std::string console_tty;

enum {
    STATE_NONE = 0,
    STATE_EARLY,
    STATE_QOBI,
    STATE_INIT,
    STATE_RUNNING,
    STATE_SHUTDOWN,
    STATE_HALT,
};

void halvo_state_next(void);
int halvo_state(void);
void halvo_shutdown(int event);
// Installs the signal handling of PID 1.
void halvo_signal(void);
// Runs the rc.d scripts matching pattern with param on q, one at a time;
// done runs when all have ended. False when nothing matched.
bool rcS(runqueue *q, const char *pattern, const char *param, void (*done)(runqueue *q));
const char *init_action_name(const init_action *a);
// For an upgrade: no more respawns, the running entries killed; and back.
void inittab_stop_respawn(void);
void inittab_resume(void);

// --- device events (hotplug.cpp, hotplug_obj.cpp) ---

// Opens the uevent socket and evaluates `rules` for every event; -1 (logged)
// when the socket cannot be opened or bound.
int hotplug(const char *rules);
// Sets the rule file without a socket (tests feed events themselves).
void hotplug_rules(const char *rules);
void hotplug_shutdown(void);
// One message as the socket delivers it ("ACTION@DEVPATH" then
// "NAME=value" strings, each ending in a zero).
void hotplug_handle_message(const char *buf, size_t len);
// Called after every event (PID 1 re-arms the cold-plug timer).
void hotplug_set_event_hook(void (*hook)(void));
// Whether a queued action runs or waits.
bool hotplug_busy(void);
// Where firmware loading files are looked for; tests point it elsewhere.
extern const char *hotplug_firmware_sysfs;
// The hook directories and the shell library the hooks are run with.
extern const char *hotplug_d_path;
extern const char *hotplug_functions_path;
// Whether a "name=value" string a caller of `call` gives may enter the hook
// environment: not LD_*, not PATH, at least 3 characters, with a "=".
bool hotplug_env_allowed(const char *s);
struct qobi_context;
// The objects "hotplug.<subsystem>" and the watch on their directory.
void hotplug_objects_init(qobi_context *ctx);
void hotplug_objects_watch(void);

// --- bus connection (bus.cpp) ---

struct qobi_context;
extern const char *qobi_socket;
extern qobi_context *qobi_ctx;
void halvo_connect_qobi(void);
