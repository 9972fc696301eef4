// The qobi and vek modules through the interpreter: scripts against a real
// bus daemon started in a temporary directory, and cursors on temporary
// configuration and save directories.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

std::string make_tmpdir() {
    char t[] = "/tmp/qmbus.XXXXXX";
    std::string d = mkdtemp(t);
    chmod(d.c_str(), 0755);
    return d;
}

std::string subst(std::string t, const std::string &dir) {
    for (size_t at; (at = t.find("@DIR@")) != std::string::npos;) t.replace(at, 5, dir);
    return t;
}

struct Result {
    std::string out, err;
    int rc;
};

Result run_script(const std::string &dir, const std::string &src) {
    spit(dir + "/case.qm", src);
    std::string cmd = "timeout 30 " + std::string(QUORM_BIN) + " -L " + QUORM_MODDIR + " " + dir + "/case.qm </dev/null >" +
                      dir + "/out 2>" + dir + "/err";
    int st = system(cmd.c_str());
    return {slurp(dir + "/out"), slurp(dir + "/err"), WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

struct Case {
    const char *name;
    const char *src;
    const char *out;
};

void run_cases(const std::string &dir, const std::vector<Case> &cases, const std::function<void()> &before = {}) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (before) before();
        Result r = run_script(dir, subst(c.src, dir));
        EXPECT_EQ(r.out, subst(c.out, dir));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.rc, 0);
    }
}

// ---------------------------------------------------------------- qobi
struct Qobi : ::testing::Test {
    std::string dir;
    pid_t daemon = -1;

    void SetUp() override {
        dir = make_tmpdir();
        mkdir((dir + "/acl").c_str(), 0755);
        std::string sock = dir + "/sock";
        daemon = fork();
        if (daemon == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execl(QOBID_PATH, "qobid", "-s", sock.c_str(), "-A", (dir + "/acl").c_str(), nullptr);
            _exit(127);
        }
        struct stat st;
        for (int i = 0; i < 500 && stat(sock.c_str(), &st) != 0; i++) usleep(10000);
        ASSERT_EQ(stat(sock.c_str(), &st), 0) << "the daemon did not come up";
    }
    void TearDown() override {
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            int st;
            waitpid(daemon, &st, 0);
        }
        std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
    }
};

// A served object used by several cases, published by the calling script on
// its own connection: synchronous calls run the event loop, so the script
// answers its own calls.
const char *const kServe = R"(let qobi = require('qobi');
let c = qobi.connect('@DIR@/sock', 5);
let pending = null, o;
o = c.publish('t.obj', {
  hello: { call: (req) => ({ greeting: 'hi ' + req.args.name, n: req.args.n + 1 }), args: { name: 'x', n: 1 } },
  fails: { call: (req) => req.error(qobi.STATUS_NOT_SUPPORTED) },
  status: { call: (req) => qobi.STATUS_PERMISSION_DENIED },
  values: { call: (req) => { req.reply({ a: [1, true, 2.5, null, 'x'], o: { deep: [[]] }, big: 5000000000, neg: -3 }); } },
  echo: { call: (req, args) => args },
  slow: { call: (req) => { req.defer(); pending = req; } },
  kick: { call: (req) => { pending.reply({ late: true }); return { kicked: 1 }; } },
  poke: { call: (req) => { o.notify('poked', { v: 7 }); return {}; } },
});
)";

TEST_F(Qobi, CallsErrorsAndConversion) {
    std::string serve = kServe;
    run_cases(dir, {
        {"connect failure",
         "let qobi = require('qobi');\n"
         "print(qobi.connect('@DIR@/none'), '|', qobi.error(), '|', qobi.error(), '\\n');\n"
         "print(qobi.connect('@DIR@/none'), '|', qobi.error(true), '\\n');\n"
         "print(qobi.connect('@DIR@/sock', 'x'), '|', qobi.error(), '\\n');\n"
         "print(type(qobi.connect('@DIR@/sock', -5)), type(qobi.connect('@DIR@/sock')), '\\n');\n",
         "|Unable to connect to qobi socket|\n|10\n|Invalid timeout value: x\nresourceresource\n"},
        {"status constants",
         "let q = require('qobi');\n"
         "print(join(',', [q.STATUS_OK, q.STATUS_INVALID_COMMAND, q.STATUS_INVALID_ARGUMENT, q.STATUS_METHOD_NOT_FOUND,"
         " q.STATUS_NOT_FOUND, q.STATUS_NO_DATA, q.STATUS_PERMISSION_DENIED, q.STATUS_TIMEOUT, q.STATUS_NOT_SUPPORTED,"
         " q.STATUS_UNKNOWN_ERROR, q.STATUS_CONNECTION_FAILED, q.STATUS_NO_MEMORY, q.STATUS_PARSE_ERROR,"
         " q.STATUS_SYSTEM_ERROR]), '\\n');\n",
         "0,1,2,3,4,5,6,7,8,9,10,11,12,13\n"},
        {"list and call", (serve +
                           "print(c.list(), '\\n', c.list('t.obj')['t.obj'].hello, '\\n');\n"
                           "print(c.call('t.obj', 'hello', { name: 'bob', n: 41 }), '\\n');\n"
                           "print(c.call('t.obj', 'values'), '\\n');\n"
                           "print(c.call('t.obj', 'echo', { s: 'a\"b', u: 'é', f: -0.5, t: false }), '\\n');\n")
                              .c_str(),
         "[\"t.obj\"]\n{\"name\": \"string\",\"n\": \"number\"}\n{\"greeting\": \"hi bob\",\"n\": 42}\n"
         "{\"a\": [1,true,2.5,null,\"x\"],\"o\": {\"deep\": [[]]},\"big\": 5000000000,\"neg\": -3}\n"
         "{\"s\": \"a\\\"b\",\"u\": \"é\",\"f\": -0.5,\"t\": false}\n"},
        {"call failures", (serve +
                           "print(c.call('t.obj', 'fails'), '|', qobi.error(true), '\\n');\n"
                           "print(c.call('t.obj', 'status'), '|', qobi.error(), '\\n');\n"
                           "print(c.call('t.obj', 'nope'), '|', qobi.error(true), '\\n');\n"
                           "print(c.call('no.obj', 'x'), '|', qobi.error(), '\\n');\n"
                           "print(c.call(1, 'x'), '|', qobi.error(), '\\n');\n"
                           "print(c.call('t.obj'), '|', qobi.error(), '\\n');\n"
                           "print(c.call('t.obj', 'echo', [1]), '|', qobi.error(), '\\n');\n"
                           "print(c.call('t.obj', 'echo', {}, 5), '|', qobi.error(), '\\n');\n")
                              .c_str(),
         "|8\n|Failed to invoke function 'status' on object 't.obj'\n|3\n"
         "|Failed to resolve object name 'no.obj'\n|Argument object is not a string value\n"
         "|Argument method is required\n|Argument arguments is not an object\n|Argument callback is not a function\n"},
        {"unknown object in list, methods on foreign values", (serve +
                           "print(c.list('nope.obj'), '|', qobi.error(true), '\\n');\n"
                           "let x = { list: c.list, notify: o.notify, reply: c.list };\n"
                           "print(x.list(), '|', qobi.error(), '\\n');\n"
                           "print(x.notify('a'), '|', qobi.error(), '\\n');\n")
                              .c_str(),
         "|4\n|Invalid connection context\n|Invalid connection context\n"},
        {"synchronous call time-out", (serve +
                           "let c2 = qobi.connect('@DIR@/sock', 1);\n"
                           "let t0 = time();\n"
                           "print(c2.call('t.obj', 'slow'), '|', qobi.error(true), '|', time() - t0 < 4, '\\n');\n"
                           "print(c.call('t.obj', 'hello', { name: 'q', n: 0 }).n, '\\n');\n")
                              .c_str(),
         "|7|true\n1\n"},
        {"a structure that contains itself is cut off, not followed forever", (serve +
                           "let a = { n: 1 }; a.self = a;\n"
                           "let r = c.call('t.obj', 'echo', a), depth = 0;\n"
                           "for (let x = r; x != null; x = x.self) depth++;\n"
                           "print(r.n, ' ', depth > 10 && depth <= 130, '\\n');\n")
                              .c_str(),
         "1 true\n"},
        {"disconnecting inside a handler ends the waiting call", (serve +
                           "c.publish('bye.obj', { m: { call: (req) => { req.defer(); c.disconnect(); } } });\n"
                           "let t0 = time();\n"
                           "print(c.call('bye.obj', 'm'), '|', qobi.error(true), '|', time() - t0 < 3, '\\n');\n")
                              .c_str(),
         "|10|true\n"},
        {"reply callback sees each reply", (serve +
                                            "let seen = [];\n"
                                            "let r = c.call('t.obj', 'hello', { name: 'a', n: 0 }, (m) => push(seen, m.n));\n"
                                            "print(seen, r.n, '\\n');\n")
                                               .c_str(),
         "[1]1\n"},
        {"publish checks", (serve +
                            "print(c.publish('x.obj'), '|', qobi.error(), '\\n');\n"
                            "print(c.publish('x.obj', { m: { call: 1 } }), '|', qobi.error(), '\\n');\n"
                            "print(c.publish('x.obj', { m: { call: () => 1, args: 3 } }), '|', qobi.error(), '\\n');\n"
                            "print(c.publish('x.obj', { m: { call: () => 1, args: { a: () => 1 } } }), '|', qobi.error(), '\\n');\n"
                            "print(c.publish('t.obj', { m: { call: () => 1 } }), '|', qobi.error(true) > 0, '\\n');\n"
                            "print(c.list(), '\\n');\n")
                               .c_str(),
         "|Either methods or subscribe callback required\n|Method 'm' field 'call' is not a function value\n"
         "|Method 'm' field 'args' is not an object value\n"
         "|Method 'm' field 'args' argument 'a' hint has unsupported type closure\n"
         "|true\n[\"t.obj\"]\n"},
        {"deferred request and deferred call", (serve +
                                                "let c2 = qobi.connect('@DIR@/sock');\n"
                                                "let res = [];\n"
                                                "let d = c2.defer('t.obj', 'slow', {}, (r, st) => push(res, ['done', r, st]), (r) => push(res, ['data', r]));\n"
                                                "print(d.completed(), '\\n');\n"
                                                "print(c2.call('t.obj', 'kick'), '\\n');\n"
                                                "print(d.completed(), ' ', res, '\\n');\n"
                                                "print(c.call('t.obj', 'kick'), '|', qobi.error(), '\\n');\n"
                                                "print(d.abort(), '\\n');\n"
                                                "let d2 = c2.defer('t.obj', 'slow', {}, (r, st) => push(res, 'never'));\n"
                                                "print(d2.abort(), d2.completed(), '\\n');\n"
                                                "c2.call('t.obj', 'kick');\n"
                                                "print(length(res), '\\n');\n")
                                                   .c_str(),
         "false\n{\"kicked\": 1}\ntrue [[\"data\",{\"late\": true}],[\"done\",{\"late\": true},0]]\n"
         "{\"kicked\": 1}|Reply has already been sent\nfalse\ntruetrue\n2\n"},
    });
}

// Messages from different connections reach a script in no fixed order,
// so each case waits for what it expects to arrive, pumping the event loop
// with calls, instead of assuming that it came first.
const char *const kUntil = "let until = (done, pump) => { for (let i = 0; i < 500 && !done(); i++) pump(); };\n";

TEST_F(Qobi, EventsSubscriptionsAndHandles) {
    std::string serve = std::string(kServe) + kUntil;
    run_cases(dir, {
        {"events from another connection", (serve +
                                            "let got = [];\n"
                                            "let l = c.listener('ev.*', (t, d) => push(got, [t, d]));\n"
                                            "let c2 = qobi.connect('@DIR@/sock');\n"
                                            "print(c2.event('ev.one', { k: 1 }), c2.event('other', { k: 2 }), '\\n');\n"
                                            "until(() => length(got), () => c.call('t.obj', 'echo', {}));\n"
                                            "print(got, '\\n');\n"
                                            "print(l.remove(), '\\n');\n"
                                            "c2.event('ev.two', {});\n"
                                            "c.call('t.obj', 'echo', {});\n"
                                            "print(length(got), '|', l.remove(), '|', qobi.error(), '\\n');\n"
                                            "print(c.listener('x', 1), '|', qobi.error(), '\\n');\n"
                                            "print(c2.event(1), '|', qobi.error(), '\\n');\n")
                                               .c_str(),
         "truetrue\n[[\"ev.one\",{\"k\": 1}]]\ntrue\n1||Connection is closed\n"
         "|Argument event callback is not a function\n|Argument event id is not a string value\n"},
        {"subscriber and notifications", (serve +
                                          "let c2 = qobi.connect('@DIR@/sock');\n"
                                          "let notes = [];\n"
                                          "let s = c2.subscriber((t, m) => push(notes, [t, m]));\n"
                                          "print(s.subscribe('t.obj'), '\\n');\n"
                                          "c2.call('t.obj', 'poke');\n"
                                          "until(() => length(notes), () => c2.call('t.obj', 'echo', {}));\n"
                                          "print(o.subscribed(), notes, '\\n');\n"
                                          "print(s.unsubscribe('t.obj'), '\\n');\n"
                                          "c2.call('t.obj', 'poke');\n"
                                          "print(length(notes), '\\n');\n"
                                          "print(s.subscribe('none.obj'), '|', qobi.error(), '\\n');\n"
                                          "print(c2.subscriber(), '|', qobi.error(), '\\n');\n")
                                             .c_str(),
         "true\ntrue[[\"poked\",{\"v\": 7}]]\ntrue\n1\n|Failed to resolve object name 'none.obj'\n"
         "|Either notify or remove callback required\n"},
        {"notification callbacks and the remove callback",
         (std::string(kUntil) +
         "let qobi = require('qobi');\n"
         "let c = qobi.connect('@DIR@/sock');\n"
         "let o = c.publish('n.obj', { m: { call: () => ({}) } });\n"
         "let o2 = c.publish('m.obj', { m: { call: () => ({}) } });\n"
         "let c2 = qobi.connect('@DIR@/sock');\n"
         "let ev = [];\n"
         "let s = c2.subscriber((t, m) => { push(ev, [t, m]); return 0; }, (id) => push(ev, 'gone'));\n"
         "s.subscribe('n.obj');\n"
         "c2.call('n.obj', 'm');\n"
         "print(o.subscribed(), '\\n');\n"
         "let n = o.notify('hey', { a: 1 }, { data: (d) => push(ev, ['data', d]), complete: (st) => push(ev, ['complete', st]) });\n"
         "print(type(n), n.completed(), '\\n');\n"
         "c.call('m.obj', 'm');\n"
         "c2.call('n.obj', 'm');\n"
         "c.call('m.obj', 'm');\n"
         "until(() => n.completed(), () => c.call('m.obj', 'm'));\n"
         "print(n.completed(), ev, '\\n');\n"
         "print(o.remove(), '\\n');\n"
         "until(() => 'gone' in ev, () => c2.call('m.obj', 'm'));\n"
         "print(ev, '\\n');\n"
         "print(o.notify('x'), '|', qobi.error(), '\\n');\n").c_str(),
         "true\nresourcefalse\ntrue[[\"hey\",{\"a\": 1}],[\"complete\",0]]\ntrue\n"
         "[[\"hey\",{\"a\": 1}],[\"complete\",0],\"gone\"]\n|Connection is closed\n"},
        {"foreign and closed handles", (serve +
                                        "let c2 = qobi.connect('@DIR@/sock');\n"
                                        "let s = c2.subscriber(() => 0);\n"
                                        "let l = c2.listener('*', () => 0);\n"
                                        "print(c.remove(s), '|', qobi.error(), '\\n');\n"
                                        "print(c.remove(l), '|', qobi.error(), '\\n');\n"
                                        "print(c2.remove(o), '|', qobi.error(), '\\n');\n"
                                        "print(c2.remove(c), '|', qobi.error(), '\\n');\n"
                                        "print(c2.remove(s), c2.remove(l), '\\n');\n"
                                        "print(c.remove(o), '|', c2.call('t.obj', 'echo'), '|', qobi.error(), '\\n');\n"
                                        "print(c2.disconnect(), '|', c2.list(), '|', qobi.error(), '\\n');\n"
                                        "print(c2.disconnect(), '|', qobi.error(), '\\n');\n")
                                           .c_str(),
         "|Subscriber belongs to different connection\n|Listener belongs to different connection\n"
         "|Object belongs to different connection\n|Unhandled resource type\ntruetrue\n"
         "true||Failed to resolve object name 't.obj'\ntrue||Connection is closed\n|Connection is closed\n"},
        {"handles kept only by the bus stay registered until removed",
         (serve + "function setup() {\n"
                  "  c.publish('kept.obj', { m: { call: () => ({ ok: true }) } });\n"
                  "  c.listener('kept.*', () => 0);\n"
                  "  c.subscriber(() => 0);\n"
                  "}\n"
                  "setup(); gc(); gc('collect');\n"
                  "print(c.call('kept.obj', 'm'), '\\n');\n"
                  "let c2 = qobi.connect('@DIR@/sock');\n"
                  "let r = [];\n"
                  "c2.defer('t.obj', 'slow', {}, (d, st) => push(r, st));\n"
                  "gc('collect');\n"
                  "c2.call('t.obj', 'kick');\n"
                  "print(r, '\\n');\n"
                  "print(c.disconnect(), '|', c2.call('kept.obj', 'm'), '|', qobi.error(), '\\n');\n")
             .c_str(),
         "{\"ok\": true}\n[0]\ntrue||Failed to resolve object name 'kept.obj'\n"},
        {"an exception in a method handler reaches the caller's script",
         (serve + "let r = c.publish('bad.obj', { m: { call: () => die('boom') } });\n"
                  "try { c.call('bad.obj', 'm'); } catch (e) { print('caught ', e.message, '\\n'); }\n"
                  "print(c.call('t.obj', 'hello', { name: 'y', n: 1 }).n, '\\n');\n")
             .c_str(),
         "caught boom\n2\n"},
    });
}

TEST_F(Qobi, LostDaemonEndsAWaitingCall) {
    std::string src = subst(std::string(kServe) +
                                "let c2 = qobi.connect('@DIR@/sock', 20);\n"
                                "let t0 = time();\n"
                                "print(c2.call('t.obj', 'slow'), '|', qobi.error(true), '|', time() - t0 < 10, '\\n');\n"
                                "print(c2.list(), '|', qobi.error(true), '\\n');\n",
                            dir);
    std::string killer = "(sleep 0.5; kill " + std::to_string(daemon) + ") &";
    ASSERT_EQ(system(killer.c_str()), 0);
    Result r = run_script(dir, src);
    EXPECT_EQ(r.out, "|10|true\n|10\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.rc, 0);
}

// ---------------------------------------------------------------- vek
struct Vek : ::testing::Test {
    std::string dir;
    void SetUp() override {
        dir = make_tmpdir();
        reset();
    }
    // Every case starts from the same files and no saved changes.
    void reset() {
        std::string cmd = "rm -rf " + dir + "/cfg " + dir + "/save";
        (void)system(cmd.c_str());
        mkdir((dir + "/cfg").c_str(), 0755);
        spit(dir + "/cfg/net",
             "config sys 'main'\n\toption host 'r1'\n\tlist dns 'a'\n\tlist dns 'b'\n\n"
             "config iface 'lan'\n\toption proto 'static'\n\n"
             "config iface\n\toption proto 'dhcp'\n");
        spit(dir + "/cfg/fw", "config zone\n\toption name 'lan'\n");
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
    }
};

const char *const kCursor = "let vek = require('vek');\nlet c = vek.cursor('@DIR@/cfg', '@DIR@/save');\n";

TEST_F(Vek, ReadsChangesAndErrors) {
    std::string cur = kCursor;
    run_cases(dir, {
        {"get forms", (cur + "print(c.get('net', 'main'), '|', c.get('net', 'main', 'host'), '|', c.get('net', 'main', 'dns'), '\\n');\n"
                             "print(c.get('net', '@iface[1]', 'proto'), '|', c.get('net', '@iface[-1]', 'proto'), '\\n');\n"
                             "print(c.get_first('net', 'iface'), '|', c.get_first('net', 'iface', 'proto'), '\\n');\n"
                             "print(c.get_all('net', 'lan'), '\\n');\n"
                             "print(keys(c.get_all('net'))[0], length(c.get_all('net')), '\\n');\n"
                             "print(c.get_all('net', '@iface[1]')['.anonymous'], c.get_all('net', '@iface[1]')['.index'], '\\n');\n"
                             "print(sort(c.configs()), '\\n');\n")
                                .c_str(),
         "sys|r1|[\"a\",\"b\"]\ndhcp|dhcp\nlan|static\n"
         "{\".anonymous\": false,\".type\": \"iface\",\".name\": \"lan\",\".index\": 1,\"proto\": \"static\"}\nmain3\n"
         "true2\n[\"fw\",\"net\"]\n"},
        {"errors", (cur + "print(c.get('net', 'nope'), '|', c.error(), '|', c.error(), '\\n');\n"
                          "print(c.get('net', 'main', 'nope'), '|', vek.error(), '\\n');\n"
                          "print(c.get('missing', 'x'), '|', vek.error(), '\\n');\n"
                          "print(c.get('bad name!', 'x'), '|', vek.error(), '\\n');\n"
                          "print(c.get('net', 1), '|', vek.error(), '\\n');\n"
                          "print(c.add('net', 'iface') != null, c.set('net', 'nope', 'x', 'y'), '|', vek.error(), '\\n');\n"
                          "print(c.delete('net', 'nope'), '|', vek.error(), '\\n');\n"
                          "print(c.rename('net', 'lan', 'bad name'), '|', vek.error(), '\\n');\n"
                          "print(c.foreach('net', null, 3), '|', vek.error(), '\\n');\n"
                          "print(vek.cursor(1), '|', vek.error(), '\\n');\n")
                             .c_str(),
         "|Entry not found|\n|Entry not found\n|Entry not found\n|Invalid argument\n|Invalid argument\n"
         "true|Invalid argument\n|Entry not found\n|Invalid argument\n|Invalid argument\n|Invalid argument\n"},
        {"changes, save and commit", (cur + "let n = c.add('net', 'iface');\n"
                                            "print(c.set('net', n, 'proto', 'pppoe'), c.set('net', 'main', 'dns', ['x', 7]), c.set('net', 'main', 'mtu', 1500), '\\n');\n"
                                            "print(c.set('net', 'wan', 'iface'), c.rename('net', 'lan', 'home'), c.delete('net', 'main', 'host'), '\\n');\n"
                                            "print(length(c.changes('net').net), c.changes('fw'), '\\n');\n"
                                            "print(c.save('net'), '\\n');\n"
                                            "let d = vek.cursor('@DIR@/cfg', '@DIR@/save');\n"
                                            "print(d.get('net', 'home', 'proto'), '|', d.get('net', 'main', 'dns'), '|', length(d.changes().net), '\\n');\n"
                                            "print(d.commit('net'), '\\n');\n"
                                            "let e = vek.cursor('@DIR@/cfg', '@DIR@/save');\n"
                                            "print(e.changes(), '|', e.get('net', 'main', 'mtu'), '|', e.get('net', 'main', 'host'), '|', e.get('net', 'wan'), '\\n');\n"
                                            "print(e.get('net', '@iface[2]', 'proto'), e.get_all('net', '@iface[2]')['.anonymous'], '\\n');\n")
                                               .c_str(),
         "truetruetrue\ntruetruetrue\n9{}\ntrue\nstatic|[\"x\",\"7\"]|9\ntrue\n{}|1500||iface\npppoetrue\n"},
        {"revert, reorder, unload and foreach", (cur + "c.set('net', 'main', 'host', 'r2');\nc.save('net');\n"
                                                       "print(c.revert('net'), c.get('net', 'main', 'host'), '\\n');\n"
                                                       "print(c.reorder('net', 'lan', 0), c.get_all('net', 'lan')['.index'], '\\n');\n"
                                                       "let seen = [];\n"
                                                       "print(c.foreach('net', 'iface', (s) => { push(seen, s.proto); return false; }), seen, '\\n');\n"
                                                       "seen = [];\n"
                                                       "c.foreach('net', null, (s) => { push(seen, s['.type']); c.delete('net', '@iface[-1]'); });\n"
                                                       "print(seen, '\\n');\n"
                                                       "print(c.unload('net'), c.get('net', 'main', 'host'), '|', c.unload('fw'), '|', c.error(), '\\n');\n"
                                                       "print(c.load('fw'), c.load('nope'), '|', c.error(), '\\n');\n")
                                                          .c_str(),
         "truer1\ntrue0\ntrue[\"static\"]\n[\"iface\",\"sys\"]\ntruer1||Entry not found\ntrue|Entry not found\n"},
    }, [this] { reset(); });
}

} // namespace
