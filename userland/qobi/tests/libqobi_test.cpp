// The client library against the real bus daemon: objects and calls,
// replies and deferred answers, time-outs, descriptors, events,
// subscriptions, the output bound and reconnection.
#include <qobi/libqobi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs a real daemon for each test and talks to it over a socket in a fresh temporary directory.
// The Bus fixture also forks a child that serves test.obj, so calls cross from the test process
// through the daemon to the child and back. Later tests go around the client library: Raw builds
// frames by hand to check that the daemon withstands odd or greedy clients. The socket path is
// global and must be set before any fork, since the children work on their inherited copy. Tests
// that let a process die reap it themselves and set its pid to -1, which makes the teardown skip
// it.
std::string g_sock;

// Starts the daemon; `nofile` > 0 bounds its descriptor table.
pid_t start_daemon(const std::string &dir, rlim_t nofile = 0)
{
    // The loop below takes the socket file as the sign that the daemon is up, so one left by an
    // earlier daemon on the same path must go first.
    unlink(g_sock.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        // Kills the daemon when the test process dies, so that a crashed test leaves none behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (nofile) {
            // Set between fork and exec, so the limit binds the daemon and not the test process.
            rlimit rl = {nofile, nofile};
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        execl(QOBID_PATH, "qobid", "-s", g_sock.c_str(), "-A", (dir + "/acl").c_str(), nullptr);
        // _exit keeps the forked copy from running the test program's exit handlers.
        _exit(127);
    }
    // Waits at most 500 times 10 ms, about 5 seconds. The pid is returned even on failure, so that
    // the caller can still stop and reap the process.
    for (int i = 0; i < 500; i++) {
        struct stat st;
        if (stat(g_sock.c_str(), &st) == 0)
            return pid;
        usleep(10000);
    }
    ADD_FAILURE() << "the daemon did not come up";
    return pid;
}

void stop(pid_t pid, int sig = SIGTERM)
{
    // kill with -1 or 0 would signal whole sets of processes, so a pid that is not running is left
    // alone.
    if (pid <= 0)
        return;
    kill(pid, sig);
    int st;
    waitpid(pid, &st, 0);
}

// ---------------------------------------------------------------------------
// The serving side, run in a child process.

qobi_context *srv;
// Room for one deferred call: another "defer" before the timer fires would overwrite it.
qobi_request_data deferred;
bool have_deferred;
uloop_timeout defer_timer;

// These index both echo_policy and the parsed table, so enum and policy must keep the same order.
enum { P_COUNT, P_TEXT, P_MAX };
const blobmsg_policy echo_policy[P_MAX] = {
    {"count", BLOBMSG_TYPE_INT32},
    {"text", BLOBMSG_TYPE_STRING},
};

// Sends as many replies as "count" asks for, or one without it, each with its running number. The
// caller's user name goes into every reply, which lets a test see whom the daemon took the caller
// for.
int m_echo(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
           blob_attr *msg)
{
    blob_attr *tb[P_MAX];
    blobmsg_parse(echo_policy, P_MAX, tb, blob_data(msg), (unsigned)blob_len(msg));
    int n = tb[P_COUNT] ? (int)blobmsg_get_u32(tb[P_COUNT]) : 1;
    for (int i = 0; i < n; i++) {
        blob_buf b = {};
        blob_buf_init(&b, 0);
        blobmsg_add_u32(&b, "n", (uint32_t)i);
        if (tb[P_TEXT])
            blobmsg_add_string(&b, "text", blobmsg_get_string(tb[P_TEXT]));
        blobmsg_add_string(&b, "user", req->acl_user);
        qobi_send_reply(ctx, req, blob_buf_head(&b));
        blob_buf_free(&b);
    }
    return 0;
}

// Sends a reply first and only then the final status. That status is deliberately not 0, so the
// caller can tell that it came from here and not from the return value of m_defer.
void defer_done(uloop_timeout *)
{
    if (!have_deferred)
        return;
    have_deferred = false;
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "late", "yes");
    qobi_send_reply(srv, &deferred, blob_buf_head(&b));
    blob_buf_free(&b);
    qobi_complete_deferred_request(srv, &deferred, QOBI_STATUS_NOT_SUPPORTED);
}

int m_defer(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
            blob_attr *msg)
{
    // Moves the answer to the copy in deferred, so the 0 returned below does not complete the
    // call. The timer does that 50 ms later.
    qobi_defer_request(ctx, req, &deferred);
    have_deferred = true;
    defer_timer.cb = defer_done;
    uloop_timeout_set(&defer_timer, 50);
    return 0;
}

// Defers the request into a local copy and drops it, so no status is ever sent. The caller's wait
// ends by its time-out or by the death of this process or the daemon.
int m_never(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
            blob_attr *msg)
{
    qobi_request_data copy;
    qobi_defer_request(ctx, req, &copy);
    return 0;
}

// Reads what the caller wrote into the passed descriptor.
int m_fd(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
         blob_attr *msg)
{
    if (req->fd < 0)
        return QOBI_STATUS_INVALID_ARGUMENT;
    char buf[64] = {};
    // Reading one byte less than the zeroed buffer holds keeps the text terminated.
    ssize_t r = read(req->fd, buf, sizeof buf - 1);
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "read", r > 0 ? buf : "");
    qobi_send_reply(ctx, req, blob_buf_head(&b));
    blob_buf_free(&b);
    return 0;
}

qobi_object test_obj;

// Sends a notification to the object's subscribers, without replies.
int m_notify(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
             blob_attr *msg)
{
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "what", "changed");
    // The time-out of -1 asks for no replies. The result becomes the status of the "notify" call
    // itself.
    int ret = qobi_notify(ctx, &test_obj, "status", blob_buf_head(&b), -1);
    blob_buf_free(&b);
    return ret;
}

// Stands in the table without a name, so it gets the calls that no other entry takes, and returns
// the name that was called.
int m_any(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
          blob_attr *msg)
{
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "method", method);
    qobi_send_reply(ctx, req, blob_buf_head(&b));
    blob_buf_free(&b);
    return 0;
}

// The order matters: some tests register only the first one or three entries, and the unnamed
// entry closes the list. The full count of 6 is repeated in test_type and in serve.
const qobi_method test_methods[] = {
    {"echo", m_echo, 0, 0, echo_policy, P_MAX},
    {"defer", m_defer, 0, 0, nullptr, 0},
    {"never", m_never, 0, 0, nullptr, 0},
    {"fd", m_fd, 0, 0, nullptr, 0},
    {"notify", m_notify, 0, 0, nullptr, 0},
    {nullptr, m_any, 0, 0, nullptr, 0},
};
qobi_object_type test_type = {"test", 0, test_methods, 6};

// Reports the subscriber state as an event, so the test can see it.
void on_subscribe(qobi_context *ctx, qobi_object *obj)
{
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_u8(&b, "active", obj->has_subscribers);
    qobi_send_event(ctx, "test.active", blob_buf_head(&b));
    blob_buf_free(&b);
}

// Never returns: the forked child must not fall back into the test code. The exit codes tell a
// failed connection (2) from a refused object (3).
[[noreturn]] void serve(const char *path)
{
    uloop_init();
    srv = qobi_connect(g_sock.c_str());
    if (!srv)
        _exit(2);
    test_obj.name = path;
    test_obj.type = &test_type;
    test_obj.methods = test_methods;
    test_obj.n_methods = 6;
    test_obj.subscribe_cb = on_subscribe;
    if (qobi_add_object(srv, &test_obj) != 0)
        _exit(3);
    qobi_add_uloop(srv);
    uloop_run();
    _exit(0);
}

// ---------------------------------------------------------------------------

struct Bus : ::testing::Test {
    std::string dir;
    // -1 means not started or already reaped; stop() then does nothing.
    pid_t daemon = -1, server = -1;
    qobi_context *ctx = nullptr;
    rlim_t nofile = 0; // the daemon's descriptor limit; 0 leaves it

    void SetUp() override
    {
        char t[] = "/tmp/qobitest.XXXXXX";
        dir = mkdtemp(t);
        // mkdtemp creates the directory with mode 0700, which would shut out the child that runs
        // as nobody.
        chmod(dir.c_str(), 0755); // other users reach the socket too
        mkdir((dir + "/acl").c_str(), 0755);
        g_sock = dir + "/qobi.sock";
        daemon = start_daemon(dir, nofile);
        // The serving child starts before this process sets up its event
        // loop, so that the two never share one poll set.
        server = fork();
        if (server == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            serve("test.obj");
        }
        uloop_init();
        ctx = qobi_connect(g_sock.c_str());
        ASSERT_NE(ctx, nullptr);
    }
    // Frees the client while the daemon still runs, then ends both children, and removes the
    // directory only when nothing uses it any more. ctx is null where a test has freed it or the
    // connection failed.
    void TearDown() override
    {
        if (ctx)
            qobi_free(ctx);
        stop(server, SIGKILL);
        stop(daemon);
        uloop_done();
        system(("rm -rf " + dir).c_str());
    }
    // Starts nothing: the child was forked in SetUp and registers its object in its own time. This
    // polls the lookup for about 5 seconds until the object shows, so a test needing the object
    // calls it first.
    uint32_t start_server(const char *path = "test.obj")
    {
        uint32_t id = 0;
        for (int i = 0; i < 500 && qobi_lookup_id(ctx, path, &id) != 0; i++)
            usleep(10000);
        EXPECT_NE(id, 0u);
        return id;
    }
};

struct Replies {
    std::vector<std::string> items;
};

// Renders one message as "name=value" pairs joined by commas, such as "n=0,text=hi,user=root", and
// appends it as one item. Other types than string, int32 and int8 show the name with nothing after
// the equals sign. priv must point to a Replies.
void collect(qobi_request *req, int type, blob_attr *msg)
{
    auto *r = (Replies *)req->priv;
    std::string s;
    blob_attr *cur;
    size_t rem;
    blob_for_each_attr(cur, msg, rem) {
        if (!s.empty())
            s += ",";
        s += blobmsg_name(cur);
        s += "=";
        if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
            s += blobmsg_get_string(cur);
        else if (blobmsg_type(cur) == BLOBMSG_TYPE_INT32)
            s += std::to_string(blobmsg_get_u32(cur));
        else if (blobmsg_type(cur) == BLOBMSG_TYPE_INT8)
            s += std::to_string(blobmsg_get_u8(cur));
    }
    r->items.push_back(s);
}

// Makes a blocking call with count=2 and text=hi, and gathers the replies through collect. Replies
// are appended, so reusing r keeps the earlier ones. Without data a null message is passed, which
// is not the same as an empty one.
int call(qobi_context *ctx, uint32_t id, const char *method, Replies *r, int timeout = 2000,
         bool with_data = true)
{
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "count", 2);
    blobmsg_add_string(&b, "text", "hi");
    int ret = qobi_invoke(ctx, id, method, with_data ? blob_buf_head(&b) : nullptr, collect, r,
                          timeout);
    blob_buf_free(&b);
    return ret;
}

TEST_F(Bus, HelloGivesAnId) { EXPECT_NE(ctx->local_id, 0u); }

TEST_F(Bus, LookupOfNothingIsNotFound)
{
    start_server();
    uint32_t id = 1;
    EXPECT_EQ(qobi_lookup_id(ctx, "no.such", &id), QOBI_STATUS_NOT_FOUND);
}

// Writes an object as its path followed by each method with its arguments. The outer attributes
// are methods; the inner ones are arguments, whose value is the type number.
void sig_cb(qobi_context *, qobi_object_data *obj, void *priv)
{
    auto *out = (std::vector<std::string> *)priv;
    std::string s = obj->path;
    blob_attr *m;
    size_t rem;
    blob_for_each_attr(m, obj->signature, rem) {
        s += std::string(" ") + blobmsg_name(m) + "(";
        blob_attr *a;
        size_t r2;
        blobmsg_for_each_attr(a, m, r2)
            s += std::string(blobmsg_name(a)) + ":" + std::to_string(blobmsg_get_u32(a)) + " ";
        s += ")";
    }
    out->push_back(s);
}

// The expected text follows echo_policy: count is declared as INT32 and shows 5, text as STRING
// and shows 3. The methods come in table order.
TEST_F(Bus, LookupShowsSignaturesAndPrefixes)
{
    start_server("test.obj");
    std::vector<std::string> seen;
    ASSERT_EQ(qobi_lookup(ctx, "test.*", sig_cb, &seen), 0);
    ASSERT_EQ(seen.size(), 1u);
    // The wildcard method has no name and so no signature entry.
    EXPECT_EQ(seen[0], "test.obj echo(count:5 text:3 ) defer() never() fd() notify()");
    seen.clear();
    // Without a star the path must match whole, so "test" does not find "test.obj". A null path
    // lists everything, which here is one object.
    EXPECT_EQ(qobi_lookup(ctx, "test", sig_cb, &seen), QOBI_STATUS_NOT_FOUND);
    EXPECT_EQ(qobi_lookup(ctx, nullptr, sig_cb, &seen), 0);
    EXPECT_EQ(seen.size(), 1u);
}

// The call returns only when the status has come, and by then both replies asked for by count=2
// must have been collected in order. The expected user means that the test has to run as root.
TEST_F(Bus, CallDeliversEveryReplyBeforeCompletion)
{
    uint32_t id = start_server();
    Replies r;
    ASSERT_EQ(call(ctx, id, "echo", &r), 0);
    EXPECT_EQ(r.items, (std::vector<std::string>{"n=0,text=hi,user=root", "n=1,text=hi,user=root"}));
}

TEST_F(Bus, CallErrors)
{
    uint32_t id = start_server();
    // id ^ 1 flips the lowest bit, which gives a number that differs from the real object's and
    // that nothing is registered under.
    const struct {
        uint32_t id;
        const char *method;
        bool data;
        int status;
    } cases[] = {
        {id, "echo", false, QOBI_STATUS_INVALID_ARGUMENT},
        {id ^ 1, "echo", true, QOBI_STATUS_NOT_FOUND},
        {QOBI_SYSTEM_OBJECT_EVENT, "bogus", true, QOBI_STATUS_METHOD_NOT_FOUND},
        {QOBI_SYSTEM_OBJECT_EVENT, "register", true, QOBI_STATUS_INVALID_ARGUMENT},
    };
    for (const auto &c : cases) {
        Replies r;
        EXPECT_EQ(call(ctx, c.id, c.method, &r, 2000, c.data), c.status) << c.method;
    }
}

// "whatever" is not in the table, so the entry with the null name answers it.
TEST_F(Bus, UnnamedMethodTakesTheRest)
{
    uint32_t id = start_server();
    Replies r;
    ASSERT_EQ(call(ctx, id, "whatever", &r), 0);
    EXPECT_EQ(r.items, std::vector<std::string>{"method=whatever"});
}

TEST_F(Bus, DeferredAnswerComesLater)
{
    uint32_t id = start_server();
    Replies r;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call(ctx, id, "defer", &r), QOBI_STATUS_NOT_SUPPORTED);
    // The handler waits 50 ms; the bound of 40 leaves room for timer rounding and still rules out
    // an immediate answer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
    EXPECT_EQ(r.items, std::vector<std::string>{"late=yes"});
}

TEST_F(Bus, TimeoutAndLateStatusIgnored)
{
    uint32_t id = start_server();
    Replies r;
    auto t0 = std::chrono::steady_clock::now();
    // The "never" call leaves r empty, so the two items counted at the end can only be the replies
    // of the echo that follows.
    EXPECT_EQ(call(ctx, id, "never", &r, 100), QOBI_STATUS_TIMEOUT);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(95));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    // A later call still works and sees only its own replies.
    ASSERT_EQ(call(ctx, id, "echo", &r), 0);
    EXPECT_EQ(r.items.size(), 2u);
}

TEST_F(Bus, DescriptorTravelsWithTheCall)
{
    uint32_t id = start_server();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "through", 7), 7);
    // The bytes stay in the pipe after the write end is closed, and the handler can then read the
    // 7 bytes followed by end of file without blocking.
    close(p[1]);
    Replies r;
    blob_buf b = {};
    blob_buf_init(&b, 0);
    EXPECT_EQ(qobi_invoke_fd(ctx, id, "fd", blob_buf_head(&b), collect, &r, 2000, p[0]), 0);
    blob_buf_free(&b);
    EXPECT_EQ(r.items, std::vector<std::string>{"read=through"});
}

TEST_F(Bus, OversizedMessageIsRefusedBeforeSending)
{
    blob_buf b = {};
    blob_buf_init(&b, 0);
    // The string alone is as long as the limit, so its attribute heads push the message over it.
    // The object id 1 plays no part, as the call fails before anything is sent.
    std::string big(QOBI_MAX_MSGLEN, 'x');
    blobmsg_add_string(&b, "big", big.c_str());
    qobi_request req;
    EXPECT_EQ(qobi_invoke_async(ctx, 1, "send", blob_buf_head(&b), &req), QOBI_STATUS_INVALID_ARGUMENT);
    blob_buf_free(&b);
    // The connection is still good.
    uint32_t id;
    EXPECT_EQ(qobi_lookup_id(ctx, "x", &id), QOBI_STATUS_NOT_FOUND);
}

struct Events {
    qobi_event_handler ev = {};
    std::vector<std::string> got;
};

void on_event(qobi_context *, qobi_event_handler *ev, const char *type, blob_attr *msg)
{
    // Steps back from the embedded handler to the Events around it, so a handler with this
    // callback must be the ev member of an Events.
    auto *e = (Events *)((char *)ev - offsetof(Events, ev));
    Replies r;
    // collect reads nothing but priv from its request, so an otherwise empty one is enough to
    // reuse it here.
    qobi_request fake = {};
    fake.priv = &r;
    collect(&fake, 0, msg);
    e->got.push_back(std::string(type) + ":" + (r.items.empty() ? "" : r.items[0]));
}

// Runs the event loop for a while.
void spin(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Worked out anew each round, because the loop may return before its time is up.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        uloop_run_timeout((int)left);
    }
    // Clears the flag so that a cancelled state does not carry over to whatever uses the loop
    // next.
    uloop_cancelled = false;
}

// net.up matches both registered patterns but must arrive once, and disk.full matches neither.
// net.down would match net.* and is held back only because this same connection sent it.
TEST_F(Bus, EventsReachMatchingListenersOnce)
{
    Events e;
    e.ev.cb = on_event;
    ASSERT_EQ(qobi_register_event_handler(ctx, &e.ev, "net.*"), 0);
    ASSERT_EQ(qobi_register_event_handler(ctx, &e.ev, "net.up"), 0);
    qobi_add_uloop(ctx);

    // A second connection has to send, since a client does not get its own events.
    qobi_context *other = qobi_connect(g_sock.c_str());
    ASSERT_NE(other, nullptr);
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "ifname", "eth0");
    EXPECT_EQ(qobi_send_event(other, "net.up", blob_buf_head(&b)), 0);
    EXPECT_EQ(qobi_send_event(other, "disk.full", blob_buf_head(&b)), 0);
    // Our own events do not come back to us.
    EXPECT_EQ(qobi_send_event(ctx, "net.down", blob_buf_head(&b)), 0);
    blob_buf_free(&b);
    spin(200);
    EXPECT_EQ(e.got, std::vector<std::string>{"net.up:ifname=eth0"});
    qobi_free(other);
}

struct Sub {
    qobi_subscriber sub = {};
    std::vector<std::string> notes;
    std::vector<uint32_t> removed;
};

int on_note(qobi_context *, qobi_object *obj, qobi_request_data *, const char *method, blob_attr *msg)
{
    // Goes straight from the object to the enclosing Sub, which holds only while the object is the
    // first member of qobi_subscriber.
    auto *s = (Sub *)((char *)obj - offsetof(Sub, sub));
    Replies r;
    qobi_request fake = {};
    fake.priv = &r;
    collect(&fake, 0, msg);
    s->notes.push_back(std::string(method) + ":" + (r.items.empty() ? "" : r.items[0]));
    return 0;
}

void on_remove(qobi_context *, qobi_subscriber *sub, uint32_t id)
{
    auto *s = (Sub *)((char *)sub - offsetof(Sub, sub));
    s->removed.push_back(id);
}

// Follows one subscription through its life: the server learns of the first subscriber, a
// notification arrives, and the server's death is reported both to the subscriber and as a general
// event.
TEST_F(Bus, SubscriptionsNotificationsAndRemoval)
{
    uint32_t id = start_server();
    Events e;
    e.ev.cb = on_event;
    // Registered before the subscription, or the test.active event could pass before anyone
    // listens.
    ASSERT_EQ(qobi_register_event_handler(ctx, &e.ev, "test.active"), 0);
    Events rm;
    rm.ev.cb = on_event;
    ASSERT_EQ(qobi_register_event_handler(ctx, &rm.ev, "qobi.object.remove"), 0);

    Sub s;
    s.sub.cb = on_note;
    s.sub.remove_cb = on_remove;
    ASSERT_EQ(qobi_register_subscriber(ctx, &s.sub), 0);
    ASSERT_EQ(qobi_subscribe(ctx, &s.sub, id), 0);
    EXPECT_EQ(qobi_subscribe(ctx, &s.sub, 0x1234), QOBI_STATUS_NOT_FOUND);
    qobi_add_uloop(ctx);
    // The messages are handled only while the loop runs, so each step is followed by a spin before
    // its result is checked.
    spin(200);
    EXPECT_EQ(e.got, std::vector<std::string>{"test.active:active=1"});

    Replies r;
    ASSERT_EQ(call(ctx, id, "notify", &r), 0);
    spin(200);
    EXPECT_EQ(s.notes, std::vector<std::string>{"status:what=changed"});

    // The watched object goes away with its owner.
    stop(server, SIGKILL);
    // stop() has already reaped the child, and TearDown must not signal a pid that the system may
    // have given to another process.
    server = -1;
    spin(300);
    EXPECT_EQ(s.removed, std::vector<uint32_t>{id});
    ASSERT_EQ(rm.got.size(), 1u);
    // Only the event name is compared, because the rest depends on the object.
    EXPECT_EQ(rm.got[0].rfind("qobi.object.remove:", 0), 0u);
}

TEST_F(Bus, NotifyWithoutRepliesReturnsAtOnce)
{
    qobi_object_type t = {"x", 0, nullptr, 0};
    qobi_object o = {};
    o.name = "x.obj";
    o.type = &t;
    ASSERT_EQ(qobi_add_object(ctx, &o), 0);
    EXPECT_EQ(qobi_notify(ctx, &o, "ev", nullptr, -1), 0);
    // With replies wanted and nobody subscribed, the daemon's answer ends it.
    EXPECT_EQ(qobi_notify(ctx, &o, "ev", nullptr, 500), 0);
    // Removal must also clear the local id, so that the object no longer names anything on the
    // bus.
    EXPECT_EQ(qobi_remove_object(ctx, &o), 0);
    EXPECT_EQ(o.id, 0u);
    uint32_t id;
    EXPECT_EQ(qobi_lookup_id(ctx, "x.obj", &id), QOBI_STATUS_NOT_FOUND);
}

// Both objects sit on one connection, so a path is refused as taken even when its owner is the one
// asking again.
TEST_F(Bus, SamePathTwiceIsRefused)
{
    qobi_object_type t = {"x", 0, nullptr, 0};
    qobi_object a = {}, b = {};
    a.name = b.name = "dup";
    a.type = b.type = &t;
    ASSERT_EQ(qobi_add_object(ctx, &a), 0);
    EXPECT_EQ(qobi_add_object(ctx, &b), QOBI_STATUS_INVALID_ARGUMENT);
}

// A raw connection that speaks the wire format by hand.
int raw_connect()
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    // The path is about 30 characters long, well within the 108 bytes that Linux gives sun_path.
    strcpy(sun.sun_path, g_sock.c_str());
    if (connect(fd, (sockaddr *)&sun, sizeof sun) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(Bus, ProtocolErrorDropsOnlyThatClient)
{
    int fd = raw_connect();
    ASSERT_GE(fd, 0);
    uint8_t hello[12];
    // MSG_WAITALL, because a stream may hand over the 12 bytes in pieces.
    ASSERT_EQ(recv(fd, hello, sizeof hello, MSG_WAITALL), 12);
    EXPECT_EQ(hello[1], QOBI_MSG_HELLO);
    // Version 1 is refused by dropping the connection.
    uint8_t bad[12] = {1, QOBI_MSG_PING, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4};
    ASSERT_EQ(write(fd, bad, sizeof bad), 12);
    char c;
    // A return of 0 is the end of the stream, which means that the daemon closed the connection.
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);
    close(fd);
    // The fixture's own client must still get its answer after the other one was dropped.
    uint32_t id;
    EXPECT_EQ(qobi_lookup_id(ctx, "x", &id), QOBI_STATUS_NOT_FOUND);
}

TEST_F(Bus, ClientThatDoesNotReadLosesMessagesNotTheDaemon)
{
    // A raw client listens to every event and never reads.
    int fd = raw_connect();
    ASSERT_GE(fd, 0);
    uint8_t hello[12];
    ASSERT_EQ(recv(fd, hello, sizeof hello, MSG_WAITALL), 12);
    int small = 4096;
    // A small receive buffer fills early, which leaves the daemon holding what this client does
    // not take.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A failed ASSERT returns from the lambda only, and the test itself goes on.
    auto send_raw = [&](int type, uint16_t seq, blob_attr *msg) {
        qobi_msghdr h;
        qobi_hdr_set(&h, type, seq, 0);
        ASSERT_EQ(qobi_send_msg_fd(fd, &h, msg, -1), 0);
    };
    blob_buf b = {};
    blob_buf_init(&b, 0);
    send_raw(QOBI_MSG_ADD_OBJECT, 1, blob_buf_head(&b));
    // Read the add_object answer to learn the object id.
    uint8_t buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 12);
    blob_attr *tb[QOBI_ATTR_MAX];
    // The blob starts after the 8-byte header.
    qobi_parse_msg(tb, (blob_attr *)(buf + 8));
    ASSERT_NE(tb[QOBI_ATTR_OBJID], nullptr);
    uint32_t obj = blob_get_u32(tb[QOBI_ATTR_OBJID]);
    // No pattern is given, which registers the object for all events.
    blob_buf_init(&b, 0);
    blob_put_int32(&b, QOBI_ATTR_OBJID, QOBI_SYSTEM_OBJECT_EVENT);
    blob_put_string(&b, QOBI_ATTR_METHOD, "register");
    void *d = blob_nest_start(&b, QOBI_ATTR_DATA);
    blobmsg_add_u32(&b, "object", obj);
    blob_nest_end(&b, d);
    send_raw(QOBI_MSG_INVOKE, 2, blob_buf_head(&b));
    // The answer to the registration is not read, so this pause gives the daemon time to handle it
    // before the flood starts.
    usleep(100000);

    // 3 MiB of events for a reader that never reads.
    std::string payload(32768, 'e');
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "p", payload.c_str());
    // Each send waits for the daemon's status, so a daemon stuck on the silent reader would fail
    // the loop at that event.
    for (int i = 0; i < 96; i++)
        ASSERT_EQ(qobi_send_event(ctx, "flood", blob_buf_head(&b)), 0) << i;
    blob_buf_free(&b);
    uint32_t id;
    EXPECT_EQ(qobi_lookup_id(ctx, "x", &id), QOBI_STATUS_NOT_FOUND);
    close(fd);
}

// Runs `fn` in a child that has dropped root for the "nobody" user; returns
// the child's exit code.
template <typename F> int as_nobody(F fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once setuid has given up root, setgid would be refused. The codes
        // 100 and 101 mark a failed setup, 200 a child that did not exit by itself.
        if (setgid(65534) || setuid(65534))
            _exit(100);
        qobi_context *c = qobi_connect(g_sock.c_str());
        if (!c)
            _exit(101);
        _exit(fn(c));
    }
    int st;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
}

// Adds 50 to a lookup failure so that the exit code shows which step failed. "Not found" is status
// 4, so a hidden object gives 54, while a refused method gives the plain status.
int nobody_call(qobi_context *c, const char *method)
{
    uint32_t id;
    int ret = qobi_lookup_id(c, "test.obj", &id);
    if (ret)
        return 50 + ret;
    blob_buf b = {};
    blob_buf_init(&b, 0);
    ret = qobi_invoke(c, id, method, blob_buf_head(&b), nullptr, nullptr, 2000);
    blob_buf_free(&b);
    return ret;
}

TEST_F(Bus, AccessListsBindOtherUsers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    start_server();
    // Without a grant the object is hidden and its methods refused.
    EXPECT_EQ(as_nobody([](qobi_context *c) { return nobody_call(c, "echo"); }),
              50 + QOBI_STATUS_NOT_FOUND);
    EXPECT_EQ(as_nobody([](qobi_context *c) {
                  blob_buf b = {};
                  blob_buf_init(&b, 0);
                  return qobi_send_event(c, "x.y", blob_buf_head(&b));
              }),
              QOBI_STATUS_PERMISSION_DENIED);

    std::string f = dir + "/acl/nobody.json";
    FILE *fp = fopen(f.c_str(), "w");
    // Grants a single method on test.* and sending of x.*, so "echo" and the event x.y must pass
    // while "defer" stays refused.
    fputs(R"({"user":"nobody","access":{"test.*":{"methods":["echo"]}},"send":["x.*"]})", fp);
    fclose(fp);
    chmod(f.c_str(), 0644);
    // SIGHUP makes the daemon load the lists again. Nothing reports when it is done, hence the
    // pause.
    kill(daemon, SIGHUP);
    usleep(200000);
    EXPECT_EQ(as_nobody([](qobi_context *c) { return nobody_call(c, "echo"); }), 0);
    // No 50 is added here: the object is now visible through the grant, and it is the call that
    // gets refused.
    EXPECT_EQ(as_nobody([](qobi_context *c) { return nobody_call(c, "defer"); }),
              QOBI_STATUS_PERMISSION_DENIED);
    EXPECT_EQ(as_nobody([](qobi_context *c) {
                  blob_buf b = {};
                  blob_buf_init(&b, 0);
                  return qobi_send_event(c, "x.y", blob_buf_head(&b));
              }),
              0);
    // Only root may read the lists or watch the traffic.
    EXPECT_EQ(as_nobody([](qobi_context *c) { return qobi_monitor_start(c); }),
              QOBI_STATUS_PERMISSION_DENIED);
    // A list that others could change is refused on the next load.
    chmod(f.c_str(), 0666);
    kill(daemon, SIGHUP);
    usleep(200000);
    // Back to the lookup failure: refusing the file must also withdraw the grant that it gave
    // before.
    EXPECT_EQ(as_nobody([](qobi_context *c) { return nobody_call(c, "echo"); }),
              50 + QOBI_STATUS_NOT_FOUND);
}

TEST_F(Bus, CalleeOrDaemonGoneMidCall)
{
    uint32_t id = start_server();
    // The callee dies while two calls wait for it: the daemon answers both
    // at once with "Not found", long before their time-out.
    qobi_request first;
    blob_buf b = {};
    blob_buf_init(&b, 0);
    ASSERT_EQ(qobi_invoke_async(ctx, id, "never", blob_buf_head(&b), &first), 0);
    blob_buf_free(&b);
    // Static, because the callback is a plain function pointer and its lambda can capture nothing.
    static int first_status;
    first_status = -1;
    first.complete_cb = [](qobi_request *, int ret) { first_status = ret; };
    qobi_complete_request_async(ctx, &first);
    // The kill has to come from another process, as this one is blocked in the call below. The 100
    // ms let both calls reach the server first.
    pid_t killer = fork();
    if (killer == 0) {
        usleep(100000);
        kill(server, SIGKILL);
        _exit(0);
    }
    Replies r;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call(ctx, id, "never", &r, 10000), QOBI_STATUS_NOT_FOUND);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5000));
    qobi_add_uloop(ctx);
    // The blocking call need not have completed the first request, so the loop runs until its
    // callback has set a status, for about 2 seconds at most.
    for (int i = 0; i < 100 && first_status < 0; i++)
        spin(20);
    uloop_fd_delete(&ctx->sock);
    EXPECT_EQ(first_status, QOBI_STATUS_NOT_FOUND);
    waitpid(killer, nullptr, 0);
    // The killer only sent the signal; the server is a child of this process and has to be reaped
    // here.
    waitpid(server, nullptr, 0);
    server = -1;

    // The daemon dies while the caller waits: the connection is lost.
    qobi_object_type t = {"x", 0, test_methods, 3};
    qobi_object o = {};
    o.name = "self.obj";
    o.type = &t;
    o.methods = test_methods;
    o.n_methods = 3;
    ASSERT_EQ(qobi_add_object(ctx, &o), 0);
    qobi_context *other = qobi_connect(g_sock.c_str());
    ASSERT_NE(other, nullptr);
    killer = fork();
    if (killer == 0) {
        usleep(100000);
        kill(daemon, SIGKILL);
        _exit(0);
    }
    // Nobody serves `ctx` while `other` waits, so only the daemon's end
    // finishes the wait.
    EXPECT_EQ(call(other, o.id, "echo", &r, 5000), QOBI_STATUS_CONNECTION_FAILED);
    waitpid(killer, nullptr, 0);
    waitpid(daemon, nullptr, 0);
    daemon = -1;
    qobi_free(other);
}

// Random frames must never bring the daemon down: each is either refused
// (the connection is dropped) or answered.
TEST_F(Bus, DaemonSurvivesRandomFrames)
{
    // A fixed seed makes each run send the same frames, so a failure can be repeated. The shift
    // drops the low bits, which vary least in this kind of generator.
    unsigned seed = 12345;
    auto rnd = [&] {
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) & 0xffffff;
    };
    for (int round = 0; round < 300; round++) {
        int fd = raw_connect();
        ASSERT_GE(fd, 0);
        uint8_t hello[12];
        ASSERT_EQ(recv(fd, hello, sizeof hello, MSG_WAITALL), 12);
        // Between 12 and 211 bytes, so there is always a full header and blob head.
        std::vector<uint8_t> frame(12 + rnd() % 200);
        for (auto &b : frame)
            b = (uint8_t)rnd();
        // Nine rounds in ten carry the valid version 0 and so get past the first header check.
        frame[0] = round % 10 ? 0 : frame[0];
        // Gives 0 to 13, while the known types end at 11, so some frames have an unknown type.
        frame[1] = (uint8_t)(rnd() % 14);
        uint32_t body = (uint32_t)(frame.size() - 8);
        // Mostly well-sized blobs with random members, some lying sizes.
        uint32_t len = round % 7 ? body : rnd();
        frame[8] = (uint8_t)(len >> 24) & 0x80;
        frame[9] = (uint8_t)(len >> 16);
        frame[10] = (uint8_t)(len >> 8);
        frame[11] = (uint8_t)len;
        if (write(fd, frame.data(), frame.size()) < 0)
            ADD_FAILURE() << "write";
        // Ends the sending side, so that a daemon waiting for more of a frame sees the end of the
        // stream. The loop below then reads answers until the daemon closes too.
        shutdown(fd, SHUT_WR);
        char buf[4096];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        close(fd);
    }
    uint32_t id;
    EXPECT_EQ(qobi_lookup_id(ctx, "x", &id), QOBI_STATUS_NOT_FOUND);
    // With WNOHANG a result of 0 means that the child is still running.
    EXPECT_EQ(waitpid(daemon, nullptr, WNOHANG), 0);
}

int reconnected;
void on_connected(qobi_context *) { reconnected++; }

// The daemon is replaced by a new one on the same path. The library must then reconnect by itself,
// register auto.obj again and store the new id in the object.
TEST_F(Bus, AutoConnectRegistersObjectsAgain)
{
    qobi_auto_conn conn = {};
    conn.path = g_sock.c_str();
    conn.cb = on_connected;
    reconnected = 0;
    qobi_auto_connect(&conn);
    // The first connection is made inside qobi_auto_connect, so the callback has already run when
    // it returns.
    ASSERT_EQ(reconnected, 1);
    qobi_object_type t = {"y", 0, test_methods, 1};
    qobi_object o = {};
    o.name = "auto.obj";
    o.type = &t;
    o.methods = test_methods;
    o.n_methods = 1;
    ASSERT_EQ(qobi_add_object(&conn.ctx, &o), 0);
    uint32_t first = o.id;

    qobi_free(ctx);
    ctx = nullptr;
    stop(daemon);
    daemon = start_daemon(dir);
    auto t0 = std::chrono::steady_clock::now();
    // Reconnecting happens from a timer in the event loop, so nothing would come back without
    // running it.
    spin(1600);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
    ctx = qobi_connect(g_sock.c_str());
    ASSERT_NE(ctx, nullptr);
    uint32_t id = 0;
    EXPECT_EQ(qobi_lookup_id(ctx, "auto.obj", &id), 0);
    EXPECT_EQ(id, o.id);
    EXPECT_NE(o.id, 0u);
    (void)first;
    // Cancelled before the shutdown, so that no later loop run tries to reconnect through a local
    // that is gone.
    uloop_timeout_cancel(&conn.timer);
    qobi_shutdown(&conn.ctx);
}

// ---------------------------------------------------------------------------
// The daemon against clients that misbehave, spoken to by hand.

// A raw bus connection: sends frames as built and reads every message.
struct Raw {
    int fd = -1;
    uint32_t id = 0;
    qobi_rx rx;
    // True while rx holds a message already handed out. It stays readable until the next call of
    // next(), which then releases it.
    bool done = false;

    Raw() = default;
    // A copy would close the same descriptor and free the same buffer a second time.
    Raw(const Raw &) = delete;
    ~Raw() { close_it(); }
    // May be called early and again by the destructor, since both parts are left empty.
    void close_it()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
        qobi_rx_free(&rx);
    }
    // Connects and waits at most `ms` for the hello; false without one.
    bool open(int ms = 5000)
    {
        fd = raw_connect();
        if (fd < 0)
            return false;
        // Without O_NONBLOCK the read in next() would block and the time-outs would not be kept.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        return hello(ms);
    }
    // Separate from open() so that a test can wait again on a connection that has had no hello
    // yet. The daemon sends the client's id in the peer field.
    bool hello(int ms)
    {
        if (next(ms) != QOBI_MSG_HELLO)
            return false;
        id = qobi_hdr_peer(&rx.hdr);
        return true;
    }
    // Sends one message; `pass` (when >= 0) travels with it as a copy.
    void send(int type, uint16_t seq, uint32_t peer, blob_buf *b, int pass = -1)
    {
        qobi_msghdr h;
        qobi_hdr_set(&h, type, seq, peer);
        // Sending closes the descriptor it is given, so it gets a duplicate and the caller can
        // pass the same one many times.
        ASSERT_EQ(qobi_send_msg_fd(fd, &h, blob_buf_head(b), pass >= 0 ? dup(pass) : -1), 0);
    }
    // The type of the next message, read within `ms`; -1 at time-out or end.
    int next(int ms = 5000)
    {
        if (done) {
            // The reset only forgets the descriptor, so it must be closed first or each received
            // one would stay open.
            if (rx.fd >= 0)
                close(rx.fd);
            qobi_rx_reset(&rx);
            done = false;
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            qobi_rx_result r = qobi_rx_read(fd, &rx);
            if (r == QOBI_RX_MESSAGE) {
                done = true;
                return rx.hdr.type;
            }
            // End of stream, a malformed header and a read error all come out as -1, the same as a
            // time-out.
            if (r != QOBI_RX_AGAIN)
                return -1;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0)
                return -1;
            pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, (int)left);
        }
    }
    blob_attr *attr(int which)
    {
        // The result points into the received message, so use it before reading the next one.
        blob_attr *tb[QOBI_ATTR_MAX];
        qobi_parse_msg(tb, qobi_rx_blob(&rx));
        return tb[which];
    }
    // Reads up to the status of request `seq` and returns it; -1 without.
    int status(uint16_t seq, int ms = 5000)
    {
        for (;;) {
            // Messages passed over on the way are lost to the caller, and ms counts anew for each
            // of them.
            int t = next(ms);
            if (t < 0)
                return -1;
            if (t == QOBI_MSG_STATUS && qobi_hdr_seq(&rx.hdr) == seq && attr(QOBI_ATTR_STATUS))
                return blob_get_int32(attr(QOBI_ATTR_STATUS));
        }
    }
    // A request to the daemon; its status.
    int request(int type, uint16_t seq, blob_buf *b, int pass = -1)
    {
        send(type, seq, 0, b, pass);
        return status(seq);
    }
    // Registers an anonymous object; its id, or 0.
    uint32_t add_object()
    {
        // The answer comes as a data message with the id, followed by a status. Both are matched
        // by the sequence number 900, and the id counts only if the status is 0.
        blob_buf b = {};
        blob_buf_init(&b, 0);
        send(QOBI_MSG_ADD_OBJECT, 900, 0, &b);
        blob_buf_free(&b);
        uint32_t obj = 0;
        for (;;) {
            int t = next();
            if (t < 0)
                return 0;
            if (t == QOBI_MSG_DATA && qobi_hdr_seq(&rx.hdr) == 900 && attr(QOBI_ATTR_OBJID))
                obj = blob_get_u32(attr(QOBI_ATTR_OBJID));
            if (t == QOBI_MSG_STATUS && qobi_hdr_seq(&rx.hdr) == 900)
                return blob_get_int32(attr(QOBI_ATTR_STATUS)) == 0 ? obj : 0;
        }
    }
    // Invokes a method of one of the daemon's objects; its status.
    int system_call(uint32_t objid, const char *method, uint16_t seq,
                    void (*fill)(blob_buf *, uint32_t) = nullptr, uint32_t arg = 0)
    {
        blob_buf b = {};
        blob_buf_init(&b, 0);
        blob_put_int32(&b, QOBI_ATTR_OBJID, objid);
        blob_put_string(&b, QOBI_ATTR_METHOD, method);
        void *d = blob_nest_start(&b, QOBI_ATTR_DATA);
        if (fill)
            fill(&b, arg);
        blob_nest_end(&b, d);
        int ret = request(QOBI_MSG_INVOKE, seq, &b);
        blob_buf_free(&b);
        return ret;
    }
};

// The daemon still takes a new client and answers it.
bool daemon_answers(pid_t pid)
{
    Raw r;
    blob_buf b = {};
    blob_buf_init(&b, 0);
    // The ping checks that requests are still answered, and the waitpid below that this very
    // process is still alive.
    bool ok = r.open(3000) && r.request(QOBI_MSG_PING, 1, &b) == 0;
    blob_buf_free(&b);
    return ok && waitpid(pid, nullptr, WNOHANG) == 0;
}

// A monitor that stops reading fails the daemon's copy to it while the
// daemon is delivering an event; dropping the monitor then removes its
// object and raises an event of its own in the middle of that delivery.
TEST_F(Bus, MonitorThatStopsReadingLeavesTheDaemonUp)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may monitor";
    Raw mon;
    ASSERT_TRUE(mon.open());
    std::string path = "gone." + std::string(20000, 'x');
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blob_put_string(&b, QOBI_ATTR_OBJPATH, path.c_str());
    ASSERT_EQ(mon.request(QOBI_MSG_ADD_OBJECT, 1, &b), 0);
    blob_buf_free(&b);
    ASSERT_EQ(mon.system_call(QOBI_SYSTEM_OBJECT_MONITOR, "add", 2), 0);
    Events e;
    e.ev.cb = on_event;
    ASSERT_EQ(qobi_register_event_handler(ctx, &e.ev, "qobi.*"), 0);
    // With its reading side shut, the daemon's next write to this socket fails at once, with no
    // need to fill any buffer.
    shutdown(mon.fd, SHUT_RD);
    kill(daemon, SIGHUP);
    qobi_add_uloop(ctx);
    auto removed = [&] {
        for (const auto &g : e.got)
            if (g.rfind("qobi.object.remove:", 0) == 0)
                return true;
        return false;
    };
    // Up to 250 rounds of 20 ms, about 5 seconds, ending as soon as the removal is seen.
    for (int i = 0; i < 250 && !removed(); i++)
        spin(20);
    uloop_fd_delete(&ctx->sock);
    EXPECT_TRUE(removed());
    EXPECT_TRUE(daemon_answers(daemon));
}

// A listener that stops reading fails the send in the middle of the walk
// over the listeners; the listeners after it still get the event.
TEST_F(Bus, ListenerThatStopsReadingLeavesTheDaemonUp)
{
    const char *pattern = "flood.of.events.with.a.long.name.*";
    Raw gone;
    ASSERT_TRUE(gone.open());
    uint32_t obj = gone.add_object();
    ASSERT_NE(obj, 0u);
    // Static, so that the lambda passed as fill can reach it without a capture.
    static std::string pat;
    pat = pattern;
    ASSERT_EQ(gone.system_call(QOBI_SYSTEM_OBJECT_EVENT, "register", 2,
                               [](blob_buf *b, uint32_t o) {
                                   blobmsg_add_u32(b, "object", o);
                                   blobmsg_add_string(b, "pattern", pat.c_str());
                               },
                               obj),
              0);
    Events e;
    e.ev.cb = on_event;
    // The healthy listener registers after the failing one, so the walk has to get past the
    // failure to reach it.
    ASSERT_EQ(qobi_register_event_handler(ctx, &e.ev, pattern), 0);
    shutdown(gone.fd, SHUT_RD);

    qobi_context *sender = qobi_connect(g_sock.c_str());
    ASSERT_NE(sender, nullptr);
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "n", "1");
    EXPECT_EQ(qobi_send_event(sender, "flood.of.events.with.a.long.name.x", blob_buf_head(&b)), 0);
    blob_buf_free(&b);
    qobi_free(sender);
    qobi_add_uloop(ctx);
    for (int i = 0; i < 250 && e.got.empty(); i++)
        spin(20);
    uloop_fd_delete(&ctx->sock);
    EXPECT_EQ(e.got, std::vector<std::string>{"flood.of.events.with.a.long.name.x:n=1"});
    EXPECT_TRUE(daemon_answers(daemon));
}

struct BusLowFiles : Bus {
    // Set in the constructor because SetUp, which hands the limit to the daemon, runs after it.
    BusLowFiles() { nofile = 32; }
};

// Every refused message that carried a descriptor closes it: a client
// sending many of them does not lock the others out.
TEST_F(BusLowFiles, RefusedMessagesCloseTheirDescriptors)
{
    Raw bad;
    ASSERT_TRUE(bad.open());
    uint32_t own = bad.add_object();
    ASSERT_NE(own, 0u);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct Case {
        const char *what;
        int type;
        uint32_t objid; // 0: none
        bool method;
        bool status; // answered with a status
    };
    // The cases cover messages refused for an unknown object or a missing method, types that have
    // no use for a descriptor, and replies that belong to no call.
    const Case cases[] = {
        {"notify for another's object", QOBI_MSG_NOTIFY, 0x12345678, true, true},
        {"notify without method", QOBI_MSG_NOTIFY, own, false, true},
        {"invoke of nothing", QOBI_MSG_INVOKE, 0x12345678, true, true},
        {"invoke without method", QOBI_MSG_INVOKE, own, false, true},
        {"ping", QOBI_MSG_PING, 0, false, true},
        {"add_object", QOBI_MSG_ADD_OBJECT, 0, false, true},
        {"unanswered status", QOBI_MSG_STATUS, own, false, false},
        {"unanswered data", QOBI_MSG_DATA, own, false, false},
    };
    uint16_t seq = 1;
    for (const auto &c : cases) {
        // 40 messages exceed the limit of 32 descriptors, so keeping one per message would fill
        // the daemon's table within a single case.
        for (int i = 0; i < 40; i++) {
            blob_buf b = {};
            blob_buf_init(&b, 0);
            if (c.objid)
                blob_put_int32(&b, QOBI_ATTR_OBJID, c.objid);
            if (c.method)
                blob_put_string(&b, QOBI_ATTR_METHOD, "m");
            if (c.type == QOBI_MSG_STATUS)
                blob_put_int32(&b, QOBI_ATTR_STATUS, 0);
            // Status and data are addressed to a live client that waits for nothing; the other
            // types go to the daemon itself as peer 0.
            bad.send(c.type, ++seq, c.type == QOBI_MSG_STATUS || c.type == QOBI_MSG_DATA ? ctx->local_id : 0,
                     &b, p[0]);
            blob_buf_free(&b);
            if (c.status) {
                // Which status comes does not matter, only that one does.
                ASSERT_GE(bad.status(seq), 0) << c.what;
            }
        }
        // A ping round trip: everything before it has been handled.
        blob_buf b = {};
        blob_buf_init(&b, 0);
        ASSERT_EQ(bad.request(QOBI_MSG_PING, ++seq, &b), 0) << c.what;
        blob_buf_free(&b);
        Raw fresh;
        // A new connection needs a free descriptor in the daemon, so a hello proves that the table
        // is not full.
        EXPECT_TRUE(fresh.open(2000)) << c.what;
    }
    close(p[0]);
    close(p[1]);
}

// With its descriptor table full the daemon leaves new connections waiting
// and takes them once descriptors are free again.
TEST_F(BusLowFiles, AcceptResumesOnceDescriptorsAreFree)
{
    std::vector<std::unique_ptr<Raw>> held;
    std::unique_ptr<Raw> waiting;
    // 40 attempts against a limit of 32, so the daemon must run out before the loop does.
    for (int i = 0; i < 40; i++) {
        auto r = std::make_unique<Raw>();
        r->fd = raw_connect();
        ASSERT_GE(r->fd, 0);
        fcntl(r->fd, F_SETFL, fcntl(r->fd, F_GETFL) | O_NONBLOCK);
        // Connecting succeeds even while the daemon accepts nobody, because the kernel queues the
        // connection. Only the missing hello shows that this one is still waiting.
        if (!r->hello(300)) {
            waiting = std::move(r);
            break;
        }
        held.push_back(std::move(r));
    }
    ASSERT_TRUE(waiting) << "the daemon never ran out of descriptors";
    ASSERT_GE(held.size(), 3u);
    // Frees three descriptors: the waiting client takes one and the check at the end needs
    // another.
    for (int i = 0; i < 3; i++) {
        held.back()->close_it();
        held.pop_back();
    }
    // The same connection is used, without a new connect, so the daemon must come back to its
    // queue on its own.
    EXPECT_TRUE(waiting->hello(3000));
    EXPECT_TRUE(daemon_answers(daemon));
}

// One client cannot grow the daemon without bound: objects and the
// signatures of the types it makes are bounded, and it stays connected.
TEST_F(Bus, ObjectsAndTypesAreBoundedPerClient)
{
    Raw greedy;
    ASSERT_TRUE(greedy.open());
    int added = 0, status = 0;
    for (int i = 0; i < 5000; i++) {
        blob_buf b = {};
        blob_buf_init(&b, 0);
        status = greedy.request(QOBI_MSG_ADD_OBJECT, (uint16_t)(i + 1), &b);
        blob_buf_free(&b);
        if (status != 0)
            break;
        added++;
    }
    // The exact bound is left open: it has to allow at least 256 objects and stop the client
    // before 5000, with an error and not a disconnect.
    EXPECT_EQ(status, QOBI_STATUS_NO_MEMORY);
    EXPECT_GE(added, 256);
    EXPECT_LT(added, 5000);
    blob_buf b = {};
    blob_buf_init(&b, 0);
    EXPECT_EQ(greedy.request(QOBI_MSG_PING, 9000, &b), 0);
    greedy.close_it();

    // Large signatures, each a new type.
    Raw types;
    ASSERT_TRUE(types.open());
    std::string member(30000, 'a');
    added = 0;
    for (int i = 0; i < 200; i++) {
        blob_buf_init(&b, 0);
        blob_put_string(&b, QOBI_ATTR_OBJPATH, ("big." + std::to_string(i)).c_str());
        void *sig = blob_nest_start(&b, QOBI_ATTR_SIGNATURE);
        void *t = blobmsg_open_table(&b, "m");
        // The argument name alone is 30000 bytes, so 200 objects would bring about 6 MB of
        // signatures, and the bound has to stop them earlier.
        blobmsg_add_u32(&b, member.c_str(), BLOBMSG_TYPE_STRING);
        blobmsg_close_table(&b, t);
        blob_nest_end(&b, sig);
        status = types.request(QOBI_MSG_ADD_OBJECT, (uint16_t)(i + 1), &b);
        if (status != 0)
            break;
        added++;
    }
    EXPECT_EQ(status, QOBI_STATUS_NO_MEMORY);
    EXPECT_LT(added, 200);
    // Another client is not held to the first one's use.
    Raw fresh;
    ASSERT_TRUE(fresh.open());
    blob_buf_init(&b, 0);
    EXPECT_EQ(fresh.request(QOBI_MSG_ADD_OBJECT, 1, &b), 0);
    EXPECT_EQ(types.request(QOBI_MSG_PING, 9000, &b), 0);
    blob_buf_free(&b);
}

// Data and status that answer no call in flight are not passed on.
TEST_F(Bus, RepliesGoOnlyToTheCallerOfAPendingCall)
{
    Raw victim, attacker;
    ASSERT_TRUE(victim.open());
    ASSERT_TRUE(attacker.open());
    uint32_t obj = attacker.add_object();
    ASSERT_NE(obj, 0u);
    blob_buf b = {};
    for (int type : {QOBI_MSG_DATA, QOBI_MSG_STATUS}) {
        blob_buf_init(&b, 0);
        blob_put_int32(&b, QOBI_ATTR_OBJID, obj);
        if (type == QOBI_MSG_STATUS)
            blob_put_int32(&b, QOBI_ATTR_STATUS, 0);
        void *d = blob_nest_start(&b, QOBI_ATTR_DATA);
        blobmsg_add_string(&b, "spoof", "yes");
        blob_nest_end(&b, d);
        attacker.send(type, 77, victim.id, &b);
    }
    blob_buf_init(&b, 0);
    // One connection's messages are handled in order, so this answer shows that both stray replies
    // have been dealt with before the first client's ping is sent.
    ASSERT_EQ(attacker.request(QOBI_MSG_PING, 1, &b), 0);
    victim.send(QOBI_MSG_PING, 5, 0, &b);
    blob_buf_free(&b);
    std::vector<int> seen;
    for (int t; (t = victim.next()) >= 0;) {
        // Packs type and sequence into one number: data is type 2, so its answer to ping 5 gives
        // 2005, while a stray one with sequence 77 would show as 2077.
        seen.push_back(t * 1000 + qobi_hdr_seq(&victim.rx.hdr));
        if (t == QOBI_MSG_STATUS && qobi_hdr_seq(&victim.rx.hdr) == 5)
            break;
    }
    EXPECT_EQ(seen, (std::vector<int>{QOBI_MSG_DATA * 1000 + 5, QOBI_MSG_STATUS * 1000 + 5}));
}

// A grant to a group reaches the members that have it as a supplementary
// group.
TEST_F(Bus, AccessListsCountSupplementaryGroups)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    start_server();
    // Static, so that as_member can use it without a capture.
    static gid_t extra;
    std::string name;
    setgrent();
    while (group *gr = getgrent()) {
        // Root's group and the nobody group are passed over: the second is the primary group of
        // the child, which would then have the grant in any case.
        if (gr->gr_gid != 0 && gr->gr_gid != 65534) {
            extra = gr->gr_gid;
            name = gr->gr_name;
            break;
        }
    }
    endgrent();
    if (name.empty())
        GTEST_SKIP() << "no group to grant";
    std::string f = dir + "/acl/group.json";
    FILE *fp = fopen(f.c_str(), "w");
    fprintf(fp, R"({"group":"%s","access":{"test.*":{"methods":["echo"]}}})", name.c_str());
    fclose(fp);
    chmod(f.c_str(), 0644);
    kill(daemon, SIGHUP);
    auto as_member = [](bool member) {
        pid_t pid = fork();
        if (pid == 0) {
            // The supplementary groups must be set while still root. Passing a count of 0 clears
            // them, so the non-member keeps none from the test process.
            if (setgroups(member ? 1 : 0, &extra) || setgid(65534) || setuid(65534))
                _exit(100);
            qobi_context *c = qobi_connect(g_sock.c_str());
            if (!c)
                _exit(101);
            _exit(nobody_call(c, "echo"));
        }
        int st;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
    };
    // The reload has taken effect once the member gets through.
    int member = -1;
    for (int i = 0; i < 50 && member != 0; i++) {
        member = as_member(true);
        if (member)
            usleep(100000);
    }
    EXPECT_EQ(member, 0);
    // Asked only after the member got through, so the list is known to be loaded and a hidden
    // object is due to the missing group.
    EXPECT_EQ(as_member(false), 50 + QOBI_STATUS_NOT_FOUND);
}

// A SIGTERM that reaches the daemon after its loop was set up but before
// the loop runs still ends it. A FIFO among the access lists holds the
// daemon in its first load, just before the loop, until a writer opens it.
TEST(Qobid, TermBeforeItsLoopRunsEndsIt)
{
    char t[] = "/tmp/qobitest.XXXXXX";
    std::string dir = mkdtemp(t);
    mkdir((dir + "/acl").c_str(), 0755);
    std::string fifo = dir + "/acl/hold.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    g_sock = dir + "/qobi.sock";
    // Returns once the socket file exists, which is before the list has been read, so the signal
    // below arrives while the daemon is held.
    pid_t pid = start_daemon(dir);
    kill(pid, SIGTERM);
    int st = 0;
    pid_t done = 0;
    for (int i = 0; i < 200 && done == 0; i++) {
        // Lets the load go on; fails while the daemon is not yet waiting.
        int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0)
            close(w);
        usleep(50000);
        done = waitpid(pid, &st, WNOHANG);
    }
    if (done == 0)
        stop(pid, SIGKILL);
    EXPECT_EQ(done, pid);
    // The daemon has to leave by exiting; death by the signal's default action would fail here.
    EXPECT_TRUE(WIFEXITED(st));
    system(("rm -rf " + dir).c_str());
}

} // namespace
