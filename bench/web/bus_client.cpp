// The reference of the web benchmark: the same bus calls the web server's
// bridge makes, straight from a C++ client on the bus.
//
//   web_bus_client -s <socket> access <session> [-c <in flight>] [-t <seconds>]
//       `session` `access` calls with <in flight> of them outstanding at any
//       time, for the given time; prints "calls/s <rate>"
//   web_bus_client -s <socket> login <user> <password> [-n <logins>]
//       one `session` `login` after the other; prints "login-ms <median>
//       <90th percentile>"
#include <qobi/libqobi.h>
#include <vadudevud/blobmsg.h>
#include <vadudevud/uloop.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

qobi_context *g_ctx;
uint32_t g_session;
std::string g_sid;
// Time on the now() clock after which a finished call is no longer replaced by a new one.
double g_stop;
long g_done, g_failed;
// Number of slots that still issue calls; the event loop ends when it reaches zero.
int g_inflight;

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "web_bus_client: %s\n", what);
    exit(1);
}

// Initialises the buffer and fills in the request for the session in g_sid, which must be set
// first. The caller frees the buffer.
void access_message(blob_buf *b)
{
    blobmsg_buf_init(b);
    blobmsg_add_string(b, "qobi_rpc_session", g_sid.c_str());
    blobmsg_add_string(b, "scope", "qobi");
    blobmsg_add_string(b, "object", "session");
    blobmsg_add_string(b, "function", "access");
}

// One slot of the in-flight window, reused for call after call. The request's priv points back to
// this object, so it must not move while a call is outstanding.
struct call {
    qobi_request req{};
    bool granted = false;
};

void start(call *c);

// Notes the answer for on_complete. A reply without a boolean "access" field leaves granted false
// and so counts as a failure.
void on_data(qobi_request *req, int, blob_attr *msg)
{
    call *c = static_cast<call *>(req->priv);
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, msg, rem)
        if (!strcmp(blobmsg_name(cur), "access") && blobmsg_type(cur) == BLOBMSG_TYPE_BOOL)
            c->granted = blobmsg_get_bool(cur);
}

// Counts the finished call and refills its slot at once, which keeps the number outstanding
// constant. After g_stop the slot retires instead, and the last one to do so ends the loop. With
// 64 slots, up to 64 calls thus finish after the deadline, and they are counted too.
void on_complete(qobi_request *req, int ret)
{
    call *c = static_cast<call *>(req->priv);
    if (ret || !c->granted)
        g_failed++;
    else
        g_done++;
    if (now() < g_stop) {
        start(c);
        return;
    }
    if (--g_inflight == 0)
        uloop_end();
}

// Clears what the slot's previous call left behind; a stale granted flag would make a refused call
// look successful.
void start(call *c)
{
    blob_buf b = {};
    access_message(&b);
    c->req = {};
    c->granted = false;
    if (qobi_invoke_async(g_ctx, g_session, "access", b.head, &c->req))
        die("cannot call session access");
    blob_buf_free(&b);
    // The back pointer and both callbacks are in place before the request is handed over for
    // asynchronous completion, as the callbacks find their slot through priv.
    c->req.priv = c;
    c->req.data_cb = on_data;
    c->req.complete_cb = on_complete;
    qobi_complete_request_async(g_ctx, &c->req);
}

int run_access(int inflight, double seconds)
{
    // Sized once and never grown, so the pointers to its elements stay valid until the loop ends.
    std::vector<call> calls(static_cast<size_t>(inflight));
    double t0 = now();
    g_stop = t0 + seconds;
    // Set to the full count before the first call starts, so the counter cannot reach zero until
    // every slot has retired.
    g_inflight = inflight;
    for (call &c : calls)
        start(&c);
    uloop_run();
    // Taken after the loop has drained, so the calls that finish past the deadline weigh in both
    // the count and the time.
    double elapsed = now() - t0;
    if (g_failed)
        fprintf(stderr, "web_bus_client: %ld calls refused or failed\n", g_failed);
    printf("calls/s %.1f\n", double(g_done) / elapsed);
    return g_failed ? 1 : 0;
}

// The presence of a session id in the reply is what marks the login as successful; its value is
// not kept.
void login_reply(qobi_request *req, int, blob_attr *msg)
{
    bool *ok = static_cast<bool *>(req->priv);
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, msg, rem)
        if (!strcmp(blobmsg_name(cur), "qobi_rpc_session"))
            *ok = true;
}

// Logins run strictly one after another and only the bus call is timed, not the building of the
// message. A single refusal ends the program without a result.
int run_login(const char *user, const char *password, int n)
{
    std::vector<double> ms;
    for (int i = 0; i < n; i++) {
        blob_buf b = {};
        blobmsg_buf_init(&b);
        blobmsg_add_string(&b, "username", user);
        blobmsg_add_string(&b, "password", password);
        bool ok = false;
        double t0 = now();
        int ret = qobi_invoke(g_ctx, g_session, "login", b.head, login_reply, &ok, 30000);
        ms.push_back((now() - t0) * 1000);
        blob_buf_free(&b);
        if (ret || !ok)
            die("the login was refused");
    }
    std::sort(ms.begin(), ms.end());
    // Picks both values by index from the sorted times. With 20 logins these are elements 10 and
    // 18, the 11th and 19th smallest; with one login both are element 0.
    printf("login-ms %.2f %.2f\n", ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)]);
    return 0;
}

void usage()
{
    fprintf(stderr, "Usage: web_bus_client -s <socket> access <session> [-c <in flight>] [-t <seconds>]\n"
                    "       web_bus_client -s <socket> login <user> <password> [-n <logins>]\n");
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    const char *sock = nullptr;
    int inflight = 64, logins = 20;
    double seconds = 5;
    std::vector<const char *> args;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Options may stand anywhere among the other arguments. One that comes last without a
        // value is kept as a plain argument, which then makes the argument count below wrong and
        // leads to the usage text.
        if ((a == "-s" || a == "-c" || a == "-t" || a == "-n") && i + 1 < argc) {
            const char *v = argv[++i];
            if (a == "-s")
                sock = v;
            else if (a == "-c")
                inflight = atoi(v);
            else if (a == "-t")
                seconds = atof(v);
            else
                logins = atoi(v);
        } else {
            args.push_back(argv[i]);
        }
    }
    // Bad numbers are turned away before the bus is contacted; atoi and atof give 0 for text that
    // is not a number.
    if (args.empty() || inflight < 1 || logins < 1 || seconds <= 0)
        usage();
    uloop_init();
    g_ctx = qobi_connect(sock);
    if (!g_ctx)
        die("cannot connect to the bus");
    qobi_add_uloop(g_ctx);
    if (qobi_lookup_id(g_ctx, "session", &g_session))
        die("no session object");
    std::string what = args[0];
    if (what == "access" && args.size() == 2) {
        g_sid = args[1];
        return run_access(inflight, seconds);
    }
    if (what == "login" && args.size() == 3)
        return run_login(args[1], args[2], logins);
    // Reached for an unknown command or a wrong number of arguments; usage() exits with status 2
    // and does not return.
    usage();
}
