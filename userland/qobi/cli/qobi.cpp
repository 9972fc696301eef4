// The bus command: list objects and their methods, call a method with JSON
// arguments, subscribe to notifications, listen for and send events, wait
// for objects to appear and watch the bus traffic.
#include <qobi/libqobi.h>
#include <vadudevud/blobmsg_json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Parses the options, picks a command from a table, connects to the bus and runs that command with
// the arguments left over. The options fill the globals below, which the command functions and
// their callbacks read. List, call and send make their requests and return; subscribe, listen,
// wait_for and monitor first register a callback, then attach the connection to the event loop and
// print or check from that callback. A command returns 0, a bus status, -1 for a failure it has
// already reported, or -2 to have main print the usage text.
const char *g_socket;
// Seconds. Connecting, call and wait_for apply this value even when no -t was given; the commands
// that go through run_loop apply it only when g_timeout_set is true.
int g_timeout = 30;
// Tells a -t from the default, so that subscribe, listen and monitor run without limit unless the
// user asked for one.
bool g_timeout_set;
bool g_simple;
int g_verbose;
// Message types the monitor prints; an empty list lets every type through.
std::vector<int> g_monitor_types;
int g_monitor_dir = -1; // -1 both, 0 received, 1 sent
// Holds the message built by parse_message for call and send. It is initialised again at each
// parse and freed at the end of main.
blob_buf g_b;

// Returns 1 so that callers can print the text and set the exit status in one return statement.
int usage(const char *prog)
{
    fprintf(stderr,
            "Usage: %s [<options>] <command> [arguments...]\n"
            "Options:\n"
            " -s <socket>:\t\tSet the unix domain socket to connect to\n"
            " -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
            " -S:\t\t\tUse simplified output (for scripts)\n"
            " -v:\t\t\tMore verbose output\n"
            " -m <type>:\t\t(for monitor): include a specific message type\n"
            "\t\t\t(can be used more than once)\n"
            " -M <r|t>\t\t(for monitor): only capture received or transmitted traffic\n"
            "\n"
            "Commands:\n"
            " - list [<path>]\t\t\tList objects\n"
            " - call <path> <method> [<message>]\tCall an object method\n"
            " - subscribe <path> [<path>...]\tSubscribe to object(s) notifications\n"
            " - listen [<path>...]\t\t\tListen for events\n"
            " - send <type> [<message>]\t\tSend an event\n"
            " - wait_for <object> [<object>...]\tWait for multiple objects to appear on qobi\n"
            " - monitor\t\t\t\tMonitor qobi traffic\n"
            "\n",
            prog);
    return 1;
}

const char *type_name(uint32_t t)
{
    switch (t) {
    case BLOBMSG_TYPE_ARRAY:
        return "Array";
    case BLOBMSG_TYPE_TABLE:
        return "Table";
    case BLOBMSG_TYPE_STRING:
        return "String";
    case BLOBMSG_TYPE_INT64:
    case BLOBMSG_TYPE_INT32:
    case BLOBMSG_TYPE_INT16:
        return "Integer";
    case BLOBMSG_TYPE_INT8:
        return "Boolean";
    case BLOBMSG_TYPE_DOUBLE:
        return "Double";
    default:
        return "(unknown)";
    }
}

// Prints a table's members as JSON, indented unless simple output is asked.
void print_json(blob_attr *msg)
{
    // An indent level of 0 asks for indented output and -1 for a single line. The string is
    // allocated by the formatter and belongs to the caller, hence the free.
    char *s = blobmsg_format_json_indent(msg, true, g_simple ? -1 : 0);
    if (s) {
        printf("%s\n", s);
        free(s);
    }
}

// Prints one object per notification or event, such as { "name": {...} }, with {} standing in when
// there is no message or it cannot be formatted. The flush matters when output goes to a pipe,
// where stdio would otherwise hold lines back until its buffer fills.
void print_named(const char *name, blob_attr *msg)
{
    char *s = msg ? blobmsg_format_json_indent(msg, true, g_simple ? -1 : 0) : nullptr;
    printf("{ \"%s\": %s }\n", name, s ? s : "{}");
    free(s);
    fflush(stdout);
}

// Fills g_b with the JSON text. A null text is not an error: it leaves an empty message, which is
// how call and send work without a message argument.
bool parse_message(const char *text)
{
    blob_buf_init(&g_b, 0);
    if (text && !blobmsg_add_json_from_string(&g_b, text)) {
        fprintf(stderr, "Failed to parse message data\n");
        return false;
    }
    return true;
}

// Reports a non-zero bus status and hands it back unchanged, so that it becomes the command's
// result; zero passes through silently.
int fail(int ret)
{
    if (ret)
        fprintf(stderr, "Command failed: %s\n", qobi_strerror(ret));
    return ret;
}

// Runs the event loop, for the time-out when one was given.
void run_loop()
{
    uloop_timeout t = {};
    t.cb = [](uloop_timeout *) { uloop_end(); };
    // The timer takes milliseconds, so -t 5 becomes 5000. Without -t no timer is armed and the
    // loop runs until something else ends it.
    if (g_timeout_set)
        uloop_timeout_set(&t, g_timeout * 1000);
    uloop_run();
    // The timer lives on this stack frame, so the loop must not keep a pointer to it after the
    // return, even when the loop ended before the timer fired.
    uloop_timeout_cancel(&t);
}

// ---------------------------------------------------------------------------
// list

void list_cb(qobi_context *, qobi_object_data *obj, void *)
{
    if (!g_verbose) {
        printf("%s\n", obj->path);
        return;
    }
    printf("'%s' @%08x\n", obj->path, obj->id);
    if (!obj->signature)
        return;
    blob_attr *m;
    size_t rem;
    // The signature is two levels deep: each member is a method, and each member of that method is
    // an argument whose integer value is a type number. A method "get" with an argument "id" of
    // value BLOBMSG_TYPE_INT32 prints as "get":{"id":"Integer"}.
    blob_for_each_attr(m, obj->signature, rem) {
        printf("\t\"%s\":{", blobmsg_name(m));
        blob_attr *a;
        size_t r2;
        bool first = true;
        blobmsg_for_each_attr(a, m, r2) {
            // The argument's value is the type being described, not the type of the attribute
            // itself. A value that is not a 32-bit integer is looked up as type 0.
            uint32_t t = blobmsg_type(a) == BLOBMSG_TYPE_INT32 ? blobmsg_get_u32(a) : 0;
            printf("%s\"%s\":\"%s\"", first ? "" : ",", blobmsg_name(a), type_name(t));
            first = false;
        }
        printf("}\n");
    }
}

int cmd_list(qobi_context *ctx, int argc, char **argv)
{
    // A null path asks for every object; otherwise the path may be a pattern with a trailing "*",
    // which the daemon matches.
    const char *path = argc > 0 ? argv[0] : nullptr;
    return fail(qobi_lookup(ctx, path, list_cb, nullptr));
}

// ---------------------------------------------------------------------------
// call

void call_data_cb(qobi_request *, int, blob_attr *msg)
{
    print_json(msg);
}

int cmd_call(qobi_context *ctx, int argc, char **argv)
{
    if (argc < 2 || argc > 3)
        return -2;
    // Bad JSON ends the command before the object is looked up or called.
    if (!parse_message(argc > 2 ? argv[2] : nullptr))
        return -1;
    uint32_t id;
    // Calls address an object by its numeric id, so the path is resolved first. The ids are random
    // and given out anew at each registration, so they cannot be kept from one run to the next.
    int ret = qobi_lookup_id(ctx, argv[0], &id);
    if (ret)
        return fail(ret);
    ret = qobi_invoke(ctx, id, argv[1], blob_buf_head(&g_b), call_data_cb, nullptr,
                      g_timeout * 1000);
    return fail(ret);
}

// ---------------------------------------------------------------------------
// subscribe

int sub_cb(qobi_context *, qobi_object *, qobi_request_data *, const char *method, blob_attr *msg)
{
    // A notification arrives as a method call on the subscriber's object, with the notification's
    // name as the method; the 0 returned is the success status.
    print_named(method, msg);
    return 0;
}

void sub_remove_cb(qobi_context *, qobi_subscriber *, uint32_t id)
{
    if (g_verbose)
        fprintf(stderr, "Object %08x went away\n", id);
}

int cmd_subscribe(qobi_context *ctx, int argc, char **argv)
{
    if (argc < 1)
        return -2;
    // Static because the connection keeps using the subscriber after registration, up to qobi_free
    // in main, when this function has already returned.
    static qobi_subscriber sub;
    sub.cb = sub_cb;
    sub.remove_cb = sub_remove_cb;
    int ret = qobi_register_subscriber(ctx, &sub);
    if (ret) {
        fprintf(stderr, "Error while registering subscriber: %s\n", qobi_strerror(ret));
        return ret;
    }
    // The first path that cannot be found or subscribed to ends the whole command; subscriptions
    // made before it are not kept running.
    for (int i = 0; i < argc; i++) {
        uint32_t id;
        ret = qobi_lookup_id(ctx, argv[i], &id);
        if (!ret)
            ret = qobi_subscribe(ctx, &sub, id);
        if (ret) {
            fprintf(stderr, "Failed to subscribe: %s\n", qobi_strerror(ret));
            return ret;
        }
        if (g_verbose)
            fprintf(stderr, "Subscribed to %s\n", argv[i]);
    }
    // Notifications are read by the event loop, so the connection has to be attached before the
    // loop starts.
    qobi_add_uloop(ctx);
    run_loop();
    return 0;
}

// ---------------------------------------------------------------------------
// listen and send

void event_cb(qobi_context *, qobi_event_handler *, const char *type, blob_attr *msg)
{
    print_named(type, msg);
}

int cmd_listen(qobi_context *ctx, int argc, char **argv)
{
    // Outlives this function for the same reason as the subscriber in cmd_subscribe. One handler
    // serves all the patterns.
    static qobi_event_handler ev;
    ev.cb = event_cb;
    int ret = 0;
    if (argc == 0) {
        ret = qobi_register_event_handler(ctx, &ev, "*");
    } else {
        // Registration stops at the first failure, since the loop condition tests ret before the
        // next pattern is tried.
        for (int i = 0; i < argc && !ret; i++)
            ret = qobi_register_event_handler(ctx, &ev, argv[i]);
    }
    if (ret) {
        fprintf(stderr, "Error while registering for event '%s': %s\n",
                argc ? argv[0] : "*", qobi_strerror(ret));
        return ret;
    }
    qobi_add_uloop(ctx);
    run_loop();
    return 0;
}

int cmd_send(qobi_context *ctx, int argc, char **argv)
{
    if (argc < 1 || argc > 2)
        return -2;
    // The message is optional; without it the event carries an empty table.
    if (!parse_message(argc > 1 ? argv[1] : nullptr))
        return -1;
    return fail(qobi_send_event(ctx, argv[0], blob_buf_head(&g_b)));
}

// ---------------------------------------------------------------------------
// wait_for

struct wait_state {
    // Paths not found so far, in the order given on the command line.
    std::vector<std::string> missing;
};
wait_state g_wait;

// Looks up each path that is still missing and keeps the ones that fail, whatever the error. With
// "a" and "b" missing and only "a" present, the list shrinks to "b"; once it is empty the loop is
// told to end.
void wait_check(qobi_context *ctx)
{
    std::vector<std::string> still;
    for (const auto &p : g_wait.missing) {
        uint32_t id;
        if (qobi_lookup_id(ctx, p.c_str(), &id) != 0)
            still.push_back(p);
    }
    g_wait.missing = still;
    if (still.empty())
        uloop_end();
}

void wait_event_cb(qobi_context *ctx, qobi_event_handler *, const char *, blob_attr *)
{
    // The event's contents are not used: any added object triggers a new lookup of the whole
    // remaining list.
    wait_check(ctx);
}

int cmd_wait_for(qobi_context *ctx, int argc, char **argv)
{
    if (argc < 1)
        return -2;
    static qobi_event_handler ev;
    ev.cb = wait_event_cb;
    // Registering comes before the first check. Done the other way round, an object appearing
    // between the two would raise its event unheard, and the command would wait until the
    // time-out.
    int ret = qobi_register_event_handler(ctx, &ev, "qobi.object.add");
    if (ret)
        return fail(ret);
    g_wait.missing.assign(argv, argv + argc);
    wait_check(ctx);
    // Everything was there already, so the loop is never entered.
    if (g_wait.missing.empty())
        return 0;
    // Unlike run_loop, this timer is always armed, so without -t the wait ends after the default
    // 30 seconds.
    uloop_timeout t = {};
    t.cb = [](uloop_timeout *) { uloop_end(); };
    uloop_timeout_set(&t, g_timeout * 1000);
    qobi_add_uloop(ctx);
    uloop_run();
    uloop_timeout_cancel(&t);
    // The loop ends both on success and on the timer; what is left in the list tells the two
    // apart.
    if (!g_wait.missing.empty())
        return fail(QOBI_STATUS_TIMEOUT);
    return 0;
}

// ---------------------------------------------------------------------------
// monitor

const char *const attr_names[QOBI_ATTR_MAX] = {
    nullptr, "status", "objpath", "objid", "method", "objtype", "signature",
    "data", "target", "active", "no_reply", "subscribers", "user", "group",
};

// Rebuilds a message blob as a table that prints as JSON.
void msg_to_table(blob_buf *b, blob_attr *msg)
{
    blob_attr *cur;
    size_t rem;
    blob_for_each_attr(cur, msg, rem) {
        unsigned id = blob_id(cur);
        // Ids beyond the table, and those with no name, are left out of the output.
        if (id >= QOBI_ATTR_MAX || !attr_names[id])
            continue;
        const char *name = attr_names[id];
        // The type used to read the value comes from the library's policy for that id, and the
        // attribute's name from the table above.
        switch (qobi_msg_policy[id].type) {
        case BLOB_ATTR_STRING:
            blobmsg_add_string(b, name, blob_get_string(cur));
            break;
        case BLOB_ATTR_INT32:
            blobmsg_add_u32(b, name, blob_get_u32(cur));
            break;
        case BLOB_ATTR_INT8:
            blobmsg_add_u8(b, name, blob_get_u8(cur));
            break;
        case BLOB_ATTR_NESTED:
            // Subscribers are a nest of bare object ids with no names, so they become an array of
            // numbers. Other nested attributes already hold named members and are copied whole as
            // a table.
            if (id == QOBI_ATTR_SUBSCRIBERS) {
                void *a = blobmsg_open_array(b, name);
                blob_attr *s;
                size_t r2;
                blob_for_each_attr(s, cur, r2)
                    blobmsg_add_u32(b, nullptr, blob_get_u32(s));
                blobmsg_close_array(b, a);
            } else {
                blobmsg_add_field(b, BLOBMSG_TYPE_TABLE, name, blob_data(cur), (unsigned)blob_len(cur));
            }
            break;
        default:
            break;
        }
    }
}

void monitor_cb(qobi_context *, uint32_t, blob_attr *msg)
{
    // These positions are the attribute ids that blob_parse files values under, so this list and
    // the policy table must keep the same order.
    enum { M_CLIENT, M_PEER, M_SEND, M_SEQ, M_TYPE, M_DATA, M_MAX };
    static const blob_attr_info policy[M_MAX] = {
        {BLOB_ATTR_INT32, 0, 0, nullptr}, {BLOB_ATTR_INT32, 0, 0, nullptr},
        {BLOB_ATTR_INT8, 0, 0, nullptr},  {BLOB_ATTR_INT32, 0, 0, nullptr},
        {BLOB_ATTR_INT32, 0, 0, nullptr}, {BLOB_ATTR_BINARY, 0, 0, nullptr},
    };
    blob_attr *tb[M_MAX];
    blob_parse(msg, tb, policy, M_MAX);
    if (!tb[M_CLIENT] || !tb[M_PEER] || !tb[M_SEQ] || !tb[M_TYPE] || !tb[M_DATA])
        return;
    // The direction is seen from the daemon: 1 is a message it sent to the client, 0 one it
    // received. A missing flag counts as received.
    int send = tb[M_SEND] ? blob_get_u8(tb[M_SEND]) : 0;
    if (g_monitor_dir >= 0 && send != g_monitor_dir)
        return;
    uint32_t type = blob_get_u32(tb[M_TYPE]);
    // Several -m options add up: a message is printed when it matches at least one of them.
    if (!g_monitor_types.empty()) {
        bool want = false;
        for (int t : g_monitor_types)
            want |= (uint32_t)t == type;
        if (!want)
            return;
    }
    // The copy's payload is the message's members; wrap them so they parse
    // like a whole message blob.
    blob_buf raw = {};
    blob_buf_init(&raw, 0);
    blob_put_raw(&raw, blob_data(tb[M_DATA]), (unsigned)blob_len(tb[M_DATA]));
    blob_buf out = {};
    blob_buf_init(&out, 0);
    msg_to_table(&out, blob_buf_head(&raw));
    char *json = blobmsg_format_json(blob_buf_head(&out), true);
    const char *tn = qobi_msg_type_name((int)type);
    // Large enough for a 32-bit number, which has at most 10 digits, and its terminator.
    char unknown[16];
    if (!tn) {
        snprintf(unknown, sizeof unknown, "%u", type);
        tn = unknown;
    }
    printf("%s %08x #%08x %14s: %s\n", send ? "->" : "<-", blob_get_u32(tb[M_CLIENT]),
           blob_get_u32(tb[M_PEER]), tn, json ? json : "{}");
    fflush(stdout);
    free(json);
    // Both buffers are made for each message, so leaving them would grow the process for as long
    // as monitoring runs.
    blob_buf_free(&raw);
    blob_buf_free(&out);
}

int cmd_monitor(qobi_context *ctx, int argc, char **)
{
    if (argc)
        return -2;
    // Set before monitoring starts, so that the first copies to arrive have a handler.
    ctx->monitor_cb = monitor_cb;
    int ret = qobi_monitor_start(ctx);
    if (ret)
        return fail(ret);
    qobi_add_uloop(ctx);
    run_loop();
    qobi_monitor_stop(ctx);
    return 0;
}

// Accepts a type's name or its number. Names are tried first; the number may be decimal, octal or
// hexadecimal, so "0x10" gives 16, while "5x", an empty string and negative numbers give -1.
int monitor_type(const char *name)
{
    for (int i = 0; i < __QOBI_MSG_LAST; i++)
        if (!strcmp(name, qobi_msg_type_name(i)))
            return i;
    char *end;
    long v = strtol(name, &end, 0);
    if (*name && !*end && v >= 0)
        return (int)v;
    return -1;
}

// Ties a command's name to its function, which receives only the arguments after the name: for
// "call obj method" argc is 2 and argv[0] is "obj".
struct command {
    const char *name;
    int (*fn)(qobi_context *, int, char **);
};

const command commands[] = {
    {"list", cmd_list},         {"call", cmd_call},     {"subscribe", cmd_subscribe},
    {"listen", cmd_listen},     {"send", cmd_send},     {"wait_for", cmd_wait_for},
    {"monitor", cmd_monitor},
};

} // namespace

int main(int argc, char **argv)
{
    const char *prog = argv[0];
    int ch;
    // The leading "+" stops option parsing at the first word that is not an option, so arguments
    // after the command that begin with "-" reach the command instead of being taken as options
    // here.
    while ((ch = getopt(argc, argv, "+s:t:Svm:M:")) != -1) {
        switch (ch) {
        case 's':
            g_socket = optarg;
            break;
        case 't': {
            char *end;
            long v = strtol(optarg, &end, 10);
            // The whole argument must be a number: "10s", an empty string and "-1" are refused,
            // and 0 is accepted.
            if (!*optarg || *end || v < 0) {
                fprintf(stderr, "Invalid timeout: %s\n", optarg);
                return 1;
            }
            g_timeout = (int)v;
            g_timeout_set = true;
            break;
        }
        case 'S':
            g_simple = true;
            break;
        case 'v':
            g_verbose++;
            break;
        case 'm': {
            int t = monitor_type(optarg);
            if (t < 0) {
                fprintf(stderr, "Unknown message type: %s\n", optarg);
                return 1;
            }
            g_monitor_types.push_back(t);
            break;
        }
        case 'M':
            if (!strcmp(optarg, "r"))
                g_monitor_dir = 0;
            else if (!strcmp(optarg, "t"))
                g_monitor_dir = 1;
            else
                return usage(prog);
            break;
        default:
            return usage(prog);
        }
    }
    // From here argv[0] is the command's name.
    argc -= optind;
    argv += optind;
    if (argc < 1)
        return usage(prog);

    const command *cmd = nullptr;
    for (const auto &c : commands)
        if (!strcmp(c.name, argv[0]))
            cmd = &c;
    if (!cmd)
        return usage(prog);

    // Connecting and the daemon's hello keep to the command's time-out.
    qobi_context *ctx = qobi_connect_timeout(g_socket, g_timeout * 1000);
    if (!ctx) {
        if (!g_simple)
            fprintf(stderr, "Failed to connect to qobi\n");
        return -1;
    }
    // The connection has to stay open until the command returns, because callbacks run inside it;
    // it is freed only afterwards.
    int ret = cmd->fn(ctx, argc - 1, argv + 1);
    qobi_free(ctx);
    blob_buf_free(&g_b);
    // -2 means wrong arguments. It is kept apart from -1 and from bus statuses so that only this
    // case prints the usage text.
    if (ret == -2)
        return usage(prog);
    return ret;
}
