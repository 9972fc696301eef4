// Bus benchmark: round-trip method calls and event fan-out through qobid,
// next to the same two exchanges through Debian's dbus-daemon driven by a
// small libdbus-1 client, in one run, printed as one table.
//
// Both daemons run privately in a temporary directory. Every serving or
// listening client is a process of its own (this program re-executed with a
// role); the measuring client is this process.
//
// Round trips: a serving process offers an "echo" method that answers with
// its arguments (a short string and a counter); the caller makes
// synchronous calls for a fixed time and checks every answer.
//
// Fan-out: one sender, N listener processes. The sender sends events
// carrying a sequence number in batches; each listener checks that every
// event arrives in order and reports every completed batch over a pipe.
// At most two batches are in flight, so no bus ever holds more than a
// bounded backlog for a listener (qobid drops a client whose output queue
// passes 1 MiB). The rate is deliveries (events x listeners) per second,
// from the first send to the last listener's final report.
#include <qobi/libqobi.h>

#include <dbus/dbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Starts both daemons and their echo servers, then has each bus run the same two measurements in
// turn and prints the medians. spawn starts every child; the program's own roles re-enter through
// main, which hands them to child_role. Children talk back in single bytes: 'R' when ready, 'A'
// for a completed batch, 'E' for a broken sequence, and wait_byte turns silence, end of file or
// 'E' into a fatal error. run_calls and run_fanout know nothing of either bus and take the sending
// step as a callable from QobiBus or DbusBus. The exit handler set in main relies on g_children
// and g_dir to clean up.
constexpr const char *kQobiObject = "bench.echo";
constexpr const char *kQobiEvent = "bench.tick";
constexpr const char *kDbusName = "net.quenday.Bench";
constexpr const char *kDbusPath = "/net/quenday/Bench";
constexpr const char *kDbusIface = "net.quenday.Bench";
constexpr const char *kPayload = "the quick brown fox";
constexpr int kCallTimeoutMs = 5000;
// Longest silence, in milliseconds, that the parent accepts from a child before it gives up.
constexpr int kStallMs = 10000;
// The descriptor on which a child role reports to the parent.
constexpr int kReportFd = 3;

double now_s()
{
    // The steady clock cannot jump when the wall clock is set, so differences between two readings
    // are true durations.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The format may hold at most one %s. Ending through exit, not _exit, matters in the parent: it
// runs the handler that stops the children and removes the temporary directory.
[[noreturn]] void die(const char *fmt, const char *arg = "")
{
    fprintf(stderr, "qobi_bench: ");
    fprintf(stderr, fmt, arg);
    fputc('\n', stderr);
    exit(1);
}

void report(char c)
{
    // Repeats only when a signal interrupted the write; other failures are dropped, and the parent
    // then notices the missing byte in wait_byte.
    while (write(kReportFd, &c, 1) < 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------
// Child processes.

struct Child {
    pid_t pid = -1;
    // The parent owns this descriptor and closes it once it expects no more bytes.
    int fd = -1; // the read end of its report pipe, or its stdout
};

// Children started by spawn and not yet waited for. A child reaped elsewhere must be taken out, or
// kill_children could signal an unrelated process that got the same pid.
std::vector<pid_t> g_children;
std::string g_dir; // the temporary directory, removed at exit

void kill_children()
{
    // Signals every child before waiting for the first, so that they shut down side by side and
    // not one after another.
    for (pid_t p : g_children)
        kill(p, SIGTERM);
    for (pid_t p : g_children) {
        int st;
        waitpid(p, &st, 0);
    }
    g_children.clear();
}

// Runs argv with its report pipe (or, for a daemon, its stdout) read by
// the parent, and its diagnostics in err_log when given; the child dies
// with the parent.
Child spawn(const std::vector<std::string> &args, bool stdout_pipe = false,
            const std::string &err_log = "")
{
    int p[2];
    // Both ends close on exec, so that later children do not inherit them. A stray copy of a write
    // end would keep wait_byte from seeing end of file when the owner dies.
    if (pipe2(p, O_CLOEXEC) < 0)
        die("pipe: %s", strerror(errno));
    pid_t pid = fork();
    if (pid < 0)
        die("fork: %s", strerror(errno));
    if (pid == 0) {
        // The setting survives execv, so a child also goes away when the parent is killed without
        // running its exit handler.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!err_log.empty()) {
            int e = open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (e >= 0)
                dup2(e, 2);
        }
        int target = stdout_pipe ? 1 : kReportFd;
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
        // cleared by hand in that case. In the other case the copy made by dup2 starts without the
        // flag.
        if (p[1] == target)
            fcntl(target, F_SETFD, 0);
        else
            dup2(p[1], target);
        std::vector<char *> av;
        for (const auto &a : args)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        // execv does not search PATH, so the paths given for the two daemons must name the files
        // themselves.
        execv(av[0], av.data());
        // _exit skips the exit handler copied from the parent by fork; running it here would kill
        // the parent's other children and delete its directory.
        _exit(127);
    }
    // The parent must drop its copy of the write end, or the pipe would never report end of file.
    close(p[1]);
    g_children.push_back(pid);
    return {pid, p[0]};
}

// Waits for one byte from a child; a timeout, an end of file or an error
// byte ends the benchmark.
char wait_byte(int fd, const char *who)
{
    pollfd pfd = {fd, POLLIN, 0};
    int r;
    while ((r = poll(&pfd, 1, kStallMs)) < 0 && errno == EINTR) {
    }
    // poll also wakes up when the writer has gone away; the read below then returns 0 and the
    // child is reported as gone, without waiting for the timeout.
    if (r == 0)
        die("%s did not answer", who);
    char c = 0;
    if (read(fd, &c, 1) != 1)
        die("%s is gone", who);
    if (c == 'E')
        die("%s saw a lost or misordered message", who);
    return c;
}

// Absolute path of this executable, set in main and used to start the child roles.
std::string g_self;

// ---------------------------------------------------------------------------
// qobi roles.

qobi_context *g_ctx;

// Indexes into both q_policy and the arrays that blobmsg_parse fills, so the order here must match
// the order of the policy entries.
enum { Q_TEXT, Q_N, Q_MAX };
const blobmsg_policy q_policy[Q_MAX] = {
    {"text", BLOBMSG_TYPE_STRING},
    {"n", BLOBMSG_TYPE_INT32},
};

int q_echo(qobi_context *ctx, qobi_object *, qobi_request_data *req, const char *, blob_attr *msg)
{
    blob_buf b = {};
    blob_buf_init(&b, 0);
    // Copies the attributes of the request unparsed into the reply, so the caller gets back the
    // same names and values and can check them with the same policy.
    blob_put_raw(&b, blob_data(msg), (unsigned)blob_len(msg));
    qobi_send_reply(ctx, req, blob_buf_head(&b));
    blob_buf_free(&b);
    return 0;
}

const qobi_method q_methods[] = {{"echo", q_echo, 0, 0, q_policy, Q_MAX}};
qobi_object_type q_type = {"bench", 0, q_methods, 1};

void q_lost(qobi_context *) { _exit(3); }

qobi_context *q_connect(const char *sock)
{
    uloop_init();
    qobi_context *ctx = qobi_connect(sock);
    if (!ctx)
        die("cannot connect to %s", sock);
    ctx->connection_lost = q_lost;
    return ctx;
}

int role_qobi_echo(const char *sock)
{
    g_ctx = q_connect(sock);
    static qobi_object obj;
    obj.name = kQobiObject;
    obj.type = &q_type;
    obj.methods = q_methods;
    obj.n_methods = 1;
    // The object must be registered before 'R' is sent, because the parent looks up its id as soon
    // as it has read that byte.
    if (qobi_add_object(g_ctx, &obj))
        die("cannot register %s", kQobiObject);
    qobi_add_uloop(g_ctx);
    report('R');
    uloop_run();
    return 0;
}

// State of a listener process: events received so far, events per report, and the count at which
// it ends. child_role sets the last two. g_count is also the next number expected; it starts at
// zero in each fan-out because the listeners are new processes.
uint32_t g_count, g_batch, g_total;

void q_tick(qobi_context *, qobi_event_handler *, const char *, blob_attr *msg)
{
    blob_attr *tb[Q_MAX];
    blobmsg_parse(q_policy, Q_MAX, tb, blob_data(msg), (unsigned)blob_len(msg));
    // Comparing with the running count catches a lost, repeated or reordered event at once: if 7
    // is followed by 9, g_count is 8 and the listener reports 'E'. An event without a number is
    // treated the same way.
    if (!tb[Q_N] || blobmsg_get_u32(tb[Q_N]) != g_count) {
        report('E');
        _exit(4);
    }
    // With batches of 500 this reports after events 500, 1000 and so on. The total is a multiple
    // of the batch, so the last 'A' goes out before the loop is ended below.
    if (++g_count % g_batch == 0)
        report('A');
    if (g_count == g_total)
        uloop_end();
}

int role_qobi_listen(const char *sock)
{
    g_ctx = q_connect(sock);
    static qobi_event_handler ev;
    ev.cb = q_tick;
    // Registration comes before 'R', since the parent begins sending once all listeners are ready
    // and a missed first event would count as a broken sequence.
    if (qobi_register_event_handler(g_ctx, &ev, kQobiEvent))
        die("cannot listen for %s", kQobiEvent);
    qobi_add_uloop(g_ctx);
    report('R');
    uloop_run();
    return 0;
}

// ---------------------------------------------------------------------------
// dbus roles.

DBusConnection *d_connect(const char *address)
{
    DBusError err;
    dbus_error_init(&err);
    // A private connection is not shared inside libdbus and is not registered by itself, hence the
    // explicit dbus_bus_register before anything else is sent.
    DBusConnection *c = dbus_connection_open_private(address, &err);
    if (!c || !dbus_bus_register(c, &err))
        die("cannot connect to the other bus: %s", err.message ? err.message : "?");
    // Keeps libdbus from ending the process by itself; the role loops look for the local
    // Disconnected signal and exit with status 3.
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    return c;
}

int role_dbus_echo(const char *address)
{
    DBusConnection *c = d_connect(address);
    DBusError err;
    dbus_error_init(&err);
    // Without queueing, the request either makes this process the owner at once or fails, so 'R'
    // means that calls to the name arrive here.
    if (dbus_bus_request_name(c, kDbusName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        die("cannot own %s", kDbusName);
    report('R');
    while (dbus_connection_read_write(c, -1)) {
        DBusMessage *m;
        // One read may bring in several messages, so the queue is emptied before blocking again.
        // Messages that match neither test, such as the bus's own signals, are just released.
        while ((m = dbus_connection_pop_message(c))) {
            if (dbus_message_is_method_call(m, kDbusIface, "Echo")) {
                const char *text = nullptr;
                dbus_uint32_t n = 0;
                DBusMessage *r;
                // text points into m and is copied into the reply by the append, so m may be
                // released only after the reply is built.
                if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_UINT32, &n,
                                          DBUS_TYPE_INVALID)) {
                    r = dbus_message_new_method_return(m);
                    dbus_message_append_args(r, DBUS_TYPE_STRING, &text, DBUS_TYPE_UINT32, &n,
                                             DBUS_TYPE_INVALID);
                } else {
                    r = dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "want (su)");
                }
                dbus_connection_send(c, r, nullptr);
                dbus_message_unref(r);
            } else if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) {
                _exit(3);
            }
            dbus_message_unref(m);
        }
        // dbus_connection_send only queues; the flush writes the replies out before the loop
        // blocks in the next read.
        dbus_connection_flush(c);
    }
    return 0;
}

int role_dbus_listen(const char *address)
{
    DBusConnection *c = d_connect(address);
    DBusError err;
    dbus_error_init(&err);
    std::string rule = std::string("type='signal',interface='") + kDbusIface + "',member='Tick'";
    // Passing an error makes this call wait for the daemon's answer, so the match is in force
    // before 'R' allows the sender to start.
    dbus_bus_add_match(c, rule.c_str(), &err);
    if (dbus_error_is_set(&err))
        die("cannot add the match: %s", err.message);
    report('R');
    while (dbus_connection_read_write(c, -1)) {
        DBusMessage *m;
        while ((m = dbus_connection_pop_message(c))) {
            if (dbus_message_is_signal(m, kDbusIface, "Tick")) {
                const char *text = nullptr;
                dbus_uint32_t n = 0;
                // The same sequence check as in q_tick: the number must equal the count of signals
                // seen so far, and a signal with other arguments also fails.
                if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_UINT32,
                                           &n, DBUS_TYPE_INVALID) ||
                    n != g_count) {
                    report('E');
                    _exit(4);
                }
                if (++g_count % g_batch == 0)
                    report('A');
                if (g_count == g_total)
                    _exit(0);
            } else if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) {
                _exit(3);
            }
            dbus_message_unref(m);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The measuring side.

struct Options {
    double seconds = 2.0;
    uint32_t events = 20000;
    uint32_t batch = 500;
    int listeners = 10;
    int rounds = 3;
    std::string qobid = QOBID_PATH;
    std::string dbus_daemon = DBUS_DAEMON_PATH;
} g_opt;

// Calls for the given time after a warm-up; answers calls per second.
template <typename Call> double run_calls(Call call)
{
    uint32_t n = 0;
    // These 1000 calls are made and checked but not timed. The numbering runs on into the timed
    // part, so every call carries a new value.
    for (; n < 1000; n++)
        call(n);
    double t0 = now_s(), t;
    uint32_t done = 0;
    for (;;) {
        // The clock is read once per 64 calls to keep its cost out of the figure. The run may
        // therefore pass the requested time slightly, which is why the rate is divided by the time
        // really taken.
        for (int i = 0; i < 64; i++)
            call(n++);
        done += 64;
        t = now_s();
        if (t - t0 >= g_opt.seconds)
            break;
    }
    return done / (t - t0);
}

// Starts the listeners, then sends the events in batches with at most two
// batches in flight; answers deliveries per second.
template <typename Send, typename Flush>
double run_fanout(const char *role, const std::string &where, Send send, Flush flush)
{
    // Rounds up to whole batches, because listeners report only complete ones: 1001 events in
    // batches of 500 become 3 batches and 1500 events.
    uint32_t batches = (g_opt.events + g_opt.batch - 1) / g_opt.batch;
    uint32_t total = batches * g_opt.batch;
    std::vector<Child> ls;
    for (int i = 0; i < g_opt.listeners; i++)
        ls.push_back(spawn({g_self, "--role", role, where, std::to_string(g_opt.batch),
                            std::to_string(total)}));
    // All listeners must be ready before the clock starts, so that process start-up is not timed
    // and no listener misses event 0.
    for (auto &l : ls)
        if (wait_byte(l.fd, "a listener") != 'R')
            die("a listener did not start");
    // Batches reported so far by each listener. The counts only grow, so wait_acks reads just the
    // bytes still missing.
    std::vector<uint32_t> acked(ls.size(), 0);
    // Waits until every listener has reported at least `want` batches.
    auto wait_acks = [&](uint32_t want) {
        for (size_t i = 0; i < ls.size(); i++)
            while (acked[i] < want) {
                wait_byte(ls[i].fd, "a listener");
                acked[i]++;
            }
    };
    double t0 = now_s();
    uint32_t seq = 0;
    for (uint32_t k = 0; k < batches; k++) {
        // Before batch k goes out, all listeners must have finished k - 1 batches. For k = 3,
        // batches 0 and 1 are done, and only 2 and the new 3 can be in flight.
        if (k >= 1)
            wait_acks(k - 1);
        for (uint32_t i = 0; i < g_opt.batch; i++)
            send(seq++);
        flush();
    }
    wait_acks(batches);
    double t1 = now_s();
    for (auto &l : ls) {
        int st;
        // Each listener exits by itself after its last event, so this wait needs no signal.
        waitpid(l.pid, &st, 0);
        close(l.fd);
        std::erase(g_children, l.pid);
    }
    // Every listener receives every event: 20000 events to 10 listeners in 0.5 s give 400000
    // deliveries per second.
    return double(total) * double(ls.size()) / (t1 - t0);
}

// qobid with an echo server; this process is the caller and the sender.
struct QobiBus {
    std::string sock;
    qobi_context *ctx = nullptr;
    uint32_t id = 0;
    blob_buf b = {};

    void start(const std::string &dir)
    {
        sock = dir + "/qobi.sock";
        mkdir((dir + "/acl").c_str(), 0755);
        Child d = spawn({g_opt.qobid, "-s", sock, "-A", dir + "/acl"});
        close(d.fd);
        // Looks for the socket file every 10 ms and gives up after 500 waits, about 5 seconds.
        for (int i = 0;; i++) {
            struct stat st;
            if (stat(sock.c_str(), &st) == 0)
                break;
            if (i == 500)
                die("qobid did not come up");
            usleep(10000);
        }
        ctx = q_connect(sock.c_str());
        Child srv = spawn({g_self, "--role", "qobi-echo", sock});
        if (wait_byte(srv.fd, "the qobi echo server") != 'R')
            die("the qobi echo server did not start");
        close(srv.fd);
        if (qobi_lookup_id(ctx, kQobiObject, &id))
            die("%s not found", kQobiObject);
    }

    void build(uint32_t n)
    {
        // Starts the shared buffer afresh, so each message holds one text and one number; the
        // previous content is gone after this.
        blob_buf_init(&b, 0);
        blobmsg_add_string(&b, "text", kPayload);
        blobmsg_add_u32(&b, "n", n);
    }

    double calls()
    {
        struct Check {
            uint32_t want;
            bool ok;
        } check;
        auto on_reply = [](qobi_request *req, int, blob_attr *msg) {
            auto *c = (Check *)req->priv;
            blob_attr *tb[Q_MAX];
            blobmsg_parse(q_policy, Q_MAX, tb, blob_data(msg), (unsigned)blob_len(msg));
            c->ok = tb[Q_N] && tb[Q_TEXT] && blobmsg_get_u32(tb[Q_N]) == c->want &&
                    strcmp(blobmsg_get_string(tb[Q_TEXT]), kPayload) == 0;
        };
        return run_calls([&](uint32_t n) {
            build(n);
            // Cleared before each call, so that a call whose reply handler never ran cannot pass
            // on the result of the one before.
            check = {n, false};
            int ret =
                qobi_invoke(ctx, id, "echo", blob_buf_head(&b), on_reply, &check, kCallTimeoutMs);
            if (ret || !check.ok)
                die("a qobi call failed");
        });
    }

    double fanout()
    {
        return run_fanout(
            "qobi-listen", sock,
            [&](uint32_t n) {
                build(n);
                if (qobi_send_event(ctx, kQobiEvent, blob_buf_head(&b)))
                    die("a qobi event was refused");
            },
            [] {});
    }
};

// dbus-daemon with its own configuration and an echo service; this
// process is the caller and the sender.
struct DbusBus {
    std::string address;
    DBusConnection *c = nullptr;

    void start(const std::string &dir)
    {
        std::string conf = dir + "/dbus.conf";
        FILE *f = fopen(conf.c_str(), "w");
        if (!f)
            die("cannot write %s", conf.c_str());
        fprintf(f,
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n"
                "  <type>session</type>\n"
                "  <listen>unix:path=%s/dbus.sock</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n",
                dir.c_str());
        fclose(f);
        Child d = spawn({g_opt.dbus_daemon, "--config-file=" + conf, "--print-address", "--nofork",
                         "--nopidfile"},
                        true, dir + "/dbus-daemon.log");
        // Reads the address from the daemon's standard output one byte at a time up to the
        // newline. On a timeout or end of file the daemon's log is shown first, since die leads to
        // the removal of the directory that holds it.
        for (;;) {
            pollfd pfd = {d.fd, POLLIN, 0};
            char ch;
            if (poll(&pfd, 1, kStallMs) <= 0 || read(d.fd, &ch, 1) != 1) {
                std::string cat = "cat '" + dir + "/dbus-daemon.log' >&2";
                if (system(cat.c_str()) != 0)
                    fprintf(stderr, "qobi_bench: no log from dbus-daemon\n");
                die("dbus-daemon did not start");
            }
            if (ch == '\n')
                break;
            address += ch;
        }
        close(d.fd);
        c = d_connect(address.c_str());
        Child srv = spawn({g_self, "--role", "dbus-echo", address});
        if (wait_byte(srv.fd, "the dbus echo server") != 'R')
            die("the dbus echo server did not start");
        close(srv.fd);
    }

    // Appends the arguments to m and returns the same pointer, so that it can wrap the constructor
    // call; the caller still owns the reference.
    static DBusMessage *build(DBusMessage *m, uint32_t n)
    {
        const char *text = kPayload;
        dbus_uint32_t v = n;
        dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_UINT32, &v,
                                 DBUS_TYPE_INVALID);
        return m;
    }

    double calls()
    {
        return run_calls([&](uint32_t n) {
            DBusMessage *m =
                build(dbus_message_new_method_call(kDbusName, kDbusPath, kDbusIface, "Echo"), n);
            DBusError err;
            dbus_error_init(&err);
            DBusMessage *r = dbus_connection_send_with_reply_and_block(c, m, kCallTimeoutMs, &err);
            dbus_message_unref(m);
            const char *rt = nullptr;
            dbus_uint32_t rn = 0;
            // A missing reply leaves its reason in err; a reply with the wrong types, number or
            // text leaves err empty and is reported as a wrong answer.
            if (!r ||
                !dbus_message_get_args(r, nullptr, DBUS_TYPE_STRING, &rt, DBUS_TYPE_UINT32, &rn,
                                       DBUS_TYPE_INVALID) ||
                rn != n || strcmp(rt, kPayload) != 0)
                die("a dbus call failed: %s", err.message ? err.message : "wrong answer");
            dbus_message_unref(r);
        });
    }

    // Signals are queued one by one and written out at the end of each
    // batch.
    double fanout()
    {
        return run_fanout(
            "dbus-listen", address,
            [&](uint32_t n) {
                DBusMessage *m = build(dbus_message_new_signal(kDbusPath, kDbusIface, "Tick"), n);
                if (!dbus_connection_send(c, m, nullptr))
                    die("a dbus signal could not be queued");
                // The outgoing queue holds its own reference, so this one can be released before
                // the signal is written.
                dbus_message_unref(m);
            },
            [&] { dbus_connection_flush(c); });
    }
};

double median(std::vector<double> v)
{
    // Sorts its own copy. The input must not be empty, which main ensures by refusing zero rounds.
    // For 4, 1, 3, 2 the result is (2 + 3) / 2 = 2.5.
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void usage()
{
    fprintf(stderr,
            "Usage: qobi_bench [-t <seconds of calls>] [-e <events>] [-b <batch>] [-l <listeners>]\n"
            "                  [-r <rounds>] [-q <qobid>] [-d <dbus-daemon>]\n");
}

int child_role(int argc, char **argv)
{
    std::string role = argv[2];
    // argv holds --role, the role, the socket or address and, for listeners, the batch and the
    // total. Listener roles are refused without the last two because the batch is used as a
    // divisor.
    if (argc >= 6) {
        g_batch = (uint32_t)strtoul(argv[4], nullptr, 10);
        g_total = (uint32_t)strtoul(argv[5], nullptr, 10);
    }
    if (role == "qobi-echo")
        return role_qobi_echo(argv[3]);
    if (role == "dbus-echo")
        return role_dbus_echo(argv[3]);
    if (role == "qobi-listen" && argc >= 6)
        return role_qobi_listen(argv[3]);
    if (role == "dbus-listen" && argc >= 6)
        return role_dbus_listen(argv[3]);
    die("unknown role %s", role.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    char buf[4096];
    ssize_t len = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (len <= 0)
        die("cannot find this program");
    // readlink adds no terminating zero, so the length is passed on.
    g_self.assign(buf, (size_t)len);
    // A write to a closed pipe or socket now fails with an error instead of killing the process.
    // An ignored signal stays ignored across execv, so the children start this way too.
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 4 && strcmp(argv[1], "--role") == 0)
        return child_role(argc, argv);

    int ch;
    while ((ch = getopt(argc, argv, "t:e:b:l:r:q:d:h")) != -1) {
        switch (ch) {
        case 't':
            g_opt.seconds = atof(optarg);
            break;
        case 'e':
            g_opt.events = (uint32_t)strtoul(optarg, nullptr, 10);
            break;
        case 'b':
            g_opt.batch = (uint32_t)strtoul(optarg, nullptr, 10);
            break;
        case 'l':
            g_opt.listeners = atoi(optarg);
            break;
        case 'r':
            g_opt.rounds = atoi(optarg);
            break;
        case 'q':
            g_opt.qobid = optarg;
            break;
        case 'd':
            g_opt.dbus_daemon = optarg;
            break;
        default:
            usage();
            return 1;
        }
    }
    // Zero values are refused here because later steps divide by the batch and take the median of
    // at least one round.
    if (g_opt.seconds <= 0 || g_opt.events == 0 || g_opt.batch == 0 || g_opt.listeners <= 0 ||
        g_opt.rounds <= 0) {
        usage();
        return 1;
    }

    char t[] = "/tmp/qobi_bench.XXXXXX";
    if (!mkdtemp(t))
        die("mkdtemp: %s", strerror(errno));
    g_dir = t;
    // Registered before the first child starts, so every later die cleans up as well. The children
    // are stopped first, since the daemons keep their sockets in the directory being removed.
    atexit([] {
        kill_children();
        std::string rm = "rm -rf '" + g_dir + "'";
        if (system(rm.c_str()) != 0)
            fprintf(stderr, "qobi_bench: could not remove %s\n", g_dir.c_str());
    });

    QobiBus q;
    DbusBus d;
    q.start(g_dir);
    d.start(g_dir);
    // The two buses take turns in every round, so that a change in the
    // machine's load falls on both alike; the table shows the medians.
    std::vector<double> qc, dc, qe, de;
    for (int r = 0; r < g_opt.rounds; r++) {
        qc.push_back(q.calls());
        dc.push_back(d.calls());
        qe.push_back(q.fanout());
        de.push_back(d.fanout());
    }

    std::string fan = "event deliveries/s (1 -> " + std::to_string(g_opt.listeners) + ")";
    double rows[2][2] = {{median(qc), median(dc)}, {median(qe), median(de)}};
    const char *names[2] = {"round-trip calls/s", fan.c_str()};
    printf("%-30s %12s %12s %8s\n", "exchange", "qobi", "dbus", "ratio");
    for (int i = 0; i < 2; i++)
        printf("%-30s %12.0f %12.0f %8.2f\n", names[i], rows[i][0], rows[i][1],
               rows[i][0] / rows[i][1]);
    // Prints the number of events really sent: 20001 requested in batches of 500 show as 20500.
    printf("(median of %d rounds: %.1f s of calls, %u events per round; ratio = qobi / dbus)\n",
           g_opt.rounds, g_opt.seconds,
           (g_opt.events + g_opt.batch - 1) / g_opt.batch * g_opt.batch);
    return 0;
}
