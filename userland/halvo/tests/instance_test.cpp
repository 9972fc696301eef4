// The instance core against real children: respawn and the crash loop, the
// exit code of a signal death, SIGKILL after term_timeout, limits,
// environment and the user drop.
#include "halvo.h"

#include <vadudevud/blobmsg_json.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Drives instances through the event loop and judges them by the events they report, their fields
// and the files their children write. Tests parse a JSON description, start a real child and turn
// the loop until an expected event or state appears; some call instance_exited directly to check
// respawn decisions without waiting. The callback gets just the instance and an event name, so it
// finds the current test's list through this pointer, which SetUp sets before installing the
// callback. Launcher and tracer tests put a recording shell script in the helper's place. A last
// kind of test works one level up, through service_set.
std::vector<std::string> *recorded;

// Events are appended in the order they happen, so a test can check the last one as well as count
// a kind.
void record(instance *in, const char *type)
{
    recorded->push_back(type);
    // A failed instance stays down: nothing more will happen.
    if (!strcmp(type, "instance.fail"))
        uloop_end();
}

// Gives a test one fresh instance, an event loop and a scratch directory that serves both as
// control group root and as the place for scripts and output.
class Instance : public ::testing::Test {
protected:
    std::vector<std::string> events;
    instance *in = nullptr;
    // mkdtemp fills in the X characters in place, so this has to be an array and not a pointer to
    // a literal.
    char dir[64] = "/tmp/halvo_inst.XXXXXX";
    blob_buf b{};

    void SetUp() override
    {
        ASSERT_EQ(uloop_init(), 0);
        ASSERT_NE(mkdtemp(dir), nullptr);
        // No control groups of the host are touched.
        instance_cgroup_root = dir;
        // The list must be in place before the callback is set and a child can start.
        recorded = &events;
        in = new instance;
        instance_init(in, "svc", "inst");
        in->event_cb = record;
    }
    void TearDown() override
    {
        // Some tests end with a child still running, such as a sleep of 30 seconds. The loop no
        // longer turns here, so the child is killed and reaped by hand before its record is freed.
        if (instance_running(in)) {
            kill(in->proc.pid, SIGKILL);
            waitpid(in->proc.pid, nullptr, 0);
        }
        instance_free(in);
        blob_buf_free(&b);
        uloop_done();
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Wraps the description as {"i": ...} because instance_config_parse takes a single attribute,
    // and the data of the buffer's head starts with that one. It may be called again on the same
    // instance; the new description then replaces the old one.
    bool parse(const std::string &json)
    {
        blobmsg_buf_init(&b);
        EXPECT_TRUE(blobmsg_add_json_from_string(&b, ("{\"i\":" + json + "}").c_str()));
        return instance_config_parse(in, static_cast<blob_attr *>(blob_data(b.head)));
    }

    // Runs the loop until `pred` holds or `ms` pass.
    template <typename P>
    void run_until(P pred, int ms)
    {
        // The predicate is tested before the first turn, so one that already holds returns at
        // once. Running out of time is not reported here; the caller's next check has to notice
        // it. A predicate that is always false makes this a plain wait during which timers and
        // child exits are still handled.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred() && std::chrono::steady_clock::now() < end)
            uloop_run_timeout(20);
    }

    std::string file(const char *name) { return std::string(dir) + "/" + name; }
    // A file that cannot be opened reads as an empty string, which the launcher cases use to tell
    // that no launcher ran.
    std::string slurp(const char *name)
    {
        std::ifstream f(file(name));
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    int count(const char *type)
    {
        int n = 0;
        for (auto &e : events)
            n += e == type;
        return n;
    }
};

// The decision after each exit, without waiting for the respawn delays.
TEST_F(Instance, CrashLoopAfterRetryLimit)
{
    // The respawn strings are the threshold in seconds, the delay in seconds and the retry limit,
    // in that order.
    ASSERT_TRUE(parse(R"({"command":["/bin/false"],"respawn":["3600","5","5"]})"));
    // No child exists here: the arguments are an exit code of 1 and a run time of 0 seconds, far
    // below the threshold of 3600. The loop is never turned, so the respawn timer does not fire
    // between the exits.
    for (int i = 0; i < 6; i++)
        instance_exited(in, 1, 0);
    // Five restarts, each 5 s later; the sixth quick death is the crash loop.
    EXPECT_EQ(count("instance.respawn"), 5);
    EXPECT_EQ(count("instance.fail"), 1);
    EXPECT_EQ(events.back(), "instance.fail");
    // After the crash loop is declared nothing may bring the instance back: respawning is off, it
    // is halted and no timer is left armed.
    EXPECT_FALSE(in->respawn);
    EXPECT_TRUE(in->halt);
    EXPECT_FALSE(in->respawn_timer.pending);
}

TEST_F(Instance, RespawnDelayAndThreshold)
{
    ASSERT_TRUE(parse(R"({"command":["/bin/false"],"respawn":["10","5","2"]})"));
    instance_exited(in, 1, 0);
    EXPECT_TRUE(in->respawn_timer.pending);
    // The timer was armed a moment ago for 5 s, so at most 5000 ms remain; the lower bound leaves
    // a second for a slow machine.
    int left = uloop_timeout_remaining(&in->respawn_timer);
    EXPECT_GT(left, 4000);
    EXPECT_LE(left, 5000);
    instance_exited(in, 1, 0);
    // Two quick exits reach the limit of 2 but do not exceed it, so this is not a failure yet; a
    // third one in a row would be.
    EXPECT_EQ(in->crash_count, 2);
    // A run as long as the threshold is no crash: the count starts over.
    instance_exited(in, 1, 10);
    EXPECT_EQ(in->crash_count, 0);
    EXPECT_EQ(count("instance.fail"), 0);
}

TEST_F(Instance, RetryZeroRespawnsForEver)
{
    // A retry limit of 0 means no limit, not that the first exit is final.
    ASSERT_TRUE(parse(R"({"command":["/bin/false"],"respawn":["3600","5","0"]})"));
    for (int i = 0; i < 100; i++)
        instance_exited(in, 1, 0);
    EXPECT_EQ(count("instance.respawn"), 100);
    EXPECT_EQ(count("instance.fail"), 0);
}

TEST_F(Instance, RealChildCrashLoop)
{
    ASSERT_TRUE(parse(R"({"command":["/bin/false"],"respawn":["3600","0","3"]})"));
    instance_start(in);
    run_until([&] { return count("instance.fail") > 0; }, 10000);
    // One first start and three respawns make four starts; the fourth death exceeds the limit of
    // 3. The delay of 0 keeps the test short.
    EXPECT_EQ(count("instance.start"), 4);
    EXPECT_EQ(count("instance.respawn"), 3);
    EXPECT_EQ(count("instance.fail"), 1);
    EXPECT_EQ(in->exit_code, 1);
    EXPECT_FALSE(instance_running(in));
}

TEST_F(Instance, SignalDeathIs128PlusSignal)
{
    // The shell sends signal 9 to itself, as $$ is its own process ID, so the code becomes 128 + 9
    // = 137.
    ASSERT_TRUE(parse(R"({"command":["/bin/sh","-c","kill -9 $$"]})"));
    instance_start(in);
    run_until([&] { return count("instance.stop") > 0; }, 5000);
    EXPECT_EQ(in->exit_code, 128 + SIGKILL);
    // Without respawn it stays down.
    EXPECT_EQ(count("instance.respawn"), 0);
}

TEST_F(Instance, SigkillAfterTermTimeout)
{
    // The empty trap makes the shell ignore SIGTERM, and an ignored signal stays ignored across
    // exec, so sleep ignores it too. Because of the exec, sleep also keeps the process ID that the
    // instance knows, and SIGKILL reaches it directly.
    ASSERT_TRUE(parse(R"({"command":["/bin/sh","-c","trap '' TERM; exec sleep 30"],"term_timeout":1})"));
    instance_start(in);
    ASSERT_TRUE(instance_running(in));
    // Let the shell set up its trap before it is asked to stop.
    run_until([] { return false; }, 300);
    auto t0 = std::chrono::steady_clock::now();
    instance_stop(in, false);
    run_until([&] { return !instance_running(in); }, 8000);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(instance_running(in));
    EXPECT_EQ(in->exit_code, 128 + SIGKILL);
    // The kill must not come before the one-second timeout; 0.9 allows for timer rounding. The
    // upper bound is far below the 30 seconds the sleep would last by itself.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
}

TEST_F(Instance, StopWithRestartStartsAgain)
{
    ASSERT_TRUE(parse(R"({"command":["/bin/sleep","30"]})"));
    instance_start(in);
    pid_t first = in->proc.pid;
    // Stopping is not immediate: the start that follows happens in the loop, after the old process
    // has ended. The process ID is saved above because the restart replaces it, while exit_code
    // still holds the first run's 128 + 15 = 143.
    instance_stop(in, true);
    run_until([&] { return count("instance.start") == 2; }, 5000);
    EXPECT_EQ(count("instance.start"), 2);
    EXPECT_TRUE(instance_running(in));
    EXPECT_NE(in->proc.pid, first);
    EXPECT_EQ(in->exit_code, 128 + SIGTERM);
}

TEST_F(Instance, EnvironmentAndLimits)
{
    // The environment value must arrive untouched: $(x) is data and no shell may expand it. "64
    // 128" gives the soft and the hard limit, and ulimit -n prints the soft one, 64. The unknown
    // limit name is skipped without failing the parse. The raw string needs its J delimiter
    // because the value itself ends in a parenthesis and a quote.
    std::string out = file("out");
    ASSERT_TRUE(parse(R"J({"command":["/bin/sh","-c","echo \"$FOO $(ulimit -n)\" > )J" + out +
                      R"J("],"env":{"FOO":"a b $(x)"},"limits":{"nofile":"64 128","bogus":"1"}})J"));
    instance_start(in);
    run_until([&] { return count("instance.stop") > 0; }, 5000);
    EXPECT_EQ(slurp("out"), "a b $(x) 64\n");
}

TEST_F(Instance, RunsAsTheNamedUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change the user";
    passwd *pw = getpwnam("nobody");
    if (!pw)
        GTEST_SKIP() << "no user nobody";
    // mkdtemp makes the directory with mode 0700, but the shell opens its output file after the
    // user change, so nobody must be able to write here.
    ASSERT_EQ(chmod(dir, 0777), 0);
    std::string out = file("id");
    ASSERT_TRUE(parse(R"({"command":["/bin/sh","-c","id -u > )" + out + R"("],"user":"nobody"})"));
    instance_start(in);
    run_until([&] { return count("instance.stop") > 0; }, 5000);
    EXPECT_EQ(slurp("id"), std::to_string(pw->pw_uid) + "\n");
}

// Descriptions that fail their policy: kept, but never started.
TEST_F(Instance, InvalidDescriptionsNeverStart)
{
    // Covers names that do not resolve, nice values outside -20 to 19, a command that is not an
    // array of strings, respawn values that are not numbers or number more than three, a
    // term_timeout given as a string and an environment value that is not a string.
    const char *cases[] = {
        R"({"command":["/bin/true"],"user":"no-such-user-halvo"})",
        R"({"command":["/bin/true"],"group":"no-such-group-halvo"})",
        R"({"command":["/bin/true"],"nice":25})",
        R"({"command":["/bin/true"],"nice":-21})",
        R"({"command":"/bin/true"})",
        R"({"command":["/bin/true", 5]})",
        R"({"command":["/bin/true"],"respawn":["x"]})",
        R"({"command":["/bin/true"],"respawn":["1","2","3","4"]})",
        R"({"command":["/bin/true"],"term_timeout":"5"})",
        R"({"command":["/bin/true"],"env":{"A":1}})",
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(parse(c));
        EXPECT_FALSE(in->valid);
        // The start must be refused silently: no process, and not even a start event, as the empty
        // list below shows.
        instance_start(in);
        EXPECT_FALSE(instance_running(in));
    }
    EXPECT_TRUE(events.empty());
}

TEST_F(Instance, ErrorsOrNoCommandNeverStart)
{
    // Unlike the invalid descriptions, these two parse successfully; it is instance_start that
    // refuses them. The second also shows that a command is not carried over from the description
    // before it.
    ASSERT_TRUE(parse(R"({"command":["/bin/true"],"error":["broken"]})"));
    instance_start(in);
    EXPECT_FALSE(instance_running(in));
    ASSERT_TRUE(parse(R"({"env":{"A":"b"}})"));
    instance_start(in);
    EXPECT_FALSE(instance_running(in));
    EXPECT_TRUE(events.empty());
}

TEST_F(Instance, ControlGroupJoined)
{
    // A plain directory has none of the files a control group file system supplies, so they are
    // created by hand first.
    std::string sub = file("cgroup.subtree_control");
    FILE *f = fopen(sub.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    std::string procs = file("services/svc/inst/cgroup.procs");
    // The directories appear when the child makes them; the file is ours.
    ASSERT_EQ(system((std::string("mkdir -p ") + dir + "/services/svc/inst && touch " + procs).c_str()), 0);
    ASSERT_TRUE(parse(R"({"command":["/bin/true"]})"));
    instance_start(in);
    // Saved before the loop runs, while the process is still known to the instance. The number is
    // expected without a newline, unlike in a pidfile.
    pid_t pid = in->proc.pid;
    run_until([&] { return count("instance.stop") > 0; }, 5000);
    EXPECT_EQ(slurp("services/svc/inst/cgroup.procs"), std::to_string(pid));
}

} // namespace

namespace {

// A service that drops a running instance stops it and frees its record
// once the process has ended (the leak check sees the rest).
TEST(Service, DroppedInstanceStopsAndGoes)
{
    ASSERT_EQ(uloop_init(), 0);
    char dir[] = "/tmp/halvo_svc.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    instance_cgroup_root = dir;
    blob_buf b{};
    blobmsg_buf_init(&b);
    ASSERT_TRUE(blobmsg_add_json_from_string(&b, R"({"i":{"a":{"command":["/bin/sleep","30"]}}})"));
    // Setting a service also starts its instances, so a process ID is there at once, before the
    // loop has turned.
    service *s = service_set("svc_drop", static_cast<blob_attr *>(blob_data(b.head)));
    ASSERT_EQ(s->instances.count("a"), 1u);
    pid_t pid = s->instances["a"]->proc.pid;
    ASSERT_GT(pid, 0);

    blobmsg_buf_init(&b);
    ASSERT_TRUE(blobmsg_add_json_from_string(&b, R"({"i":{}})"));
    service_set("svc_drop", static_cast<blob_attr *>(blob_data(b.head)));
    // The map entry goes at once, although the process is still alive; the rest follows when the
    // loop sees the exit.
    EXPECT_TRUE(s->instances.empty());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Signal 0 sends nothing and just asks whether the process exists. A dead child that nobody
    // has waited for still counts as existing, so this ends only after the loop has reaped it.
    while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end)
        uloop_run_timeout(20);
    EXPECT_NE(kill(pid, 0), 0);
    blob_buf_free(&b);
    uloop_done();
    rmdir(dir);
}

} // namespace

namespace {

// A launcher that records its arguments, one a line, then runs what
// follows "--".
const char *recorder = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/argv\"\n"
                       "while [ \"$1\" != -- ] && [ $# -gt 0 ]; do shift; done\nshift\nexec \"$@\"\n";

} // namespace

TEST_F(Instance, JailLauncherGetsTheJailAndIdentityOptions)
{
    std::string launcher = file("pennd");
    {
        // The inner block closes the stream before the start: the script must be flushed, and
        // Linux refuses to execute a file that is still open for writing.
        std::ofstream f(launcher);
        f << recorder;
    }
    chmod(launcher.c_str(), 0755);
    // The setting is a global that outlives this test, so it gets its own copy of the path and is
    // put back below, once the child has ended.
    instance_jail_launcher = strdup(launcher.c_str());
    ASSERT_TRUE(parse(R"({"command":["/bin/true","x"],"env":{"A":"1"},"no_new_privs":true,
        "seccomp":"/etc/seccomp/x.json","capabilities":"/etc/capabilities/x.json","user":"root","group":"root",
        "extroot":"/mnt/r","jail":{"name":"jx","hostname":"hx","procfs":true,"sysfs":false,"qobi":true,
        "log":true,"ronly":true,"netns":true,"requirejail":true,"pidfile":"/var/run/jx.pid",
        "setns":["net"],"mount":{"/etc/a":"0","/var/b":"1"}}})"));
    instance_start(in);
    run_until([&] { return count("instance.stop") > 0; }, 5000);
    free(const_cast<char *>(instance_jail_launcher));
    instance_jail_launcher = "/sbin/pennd";
    // The script drops its arguments up to "--" and executes the rest, so a 0 here shows that the
    // command after the separator could really be run.
    EXPECT_EQ(in->exit_code, 0);
    // The whole text is compared, so the order of the options counts too. A mount value of "0"
    // becomes -r and "1" becomes -w, the false sysfs adds nothing, and the environment is handed
    // over as -e A=1.
    EXPECT_EQ(slurp("argv"), "-n\njx\n-h\nhx\n-p\n-u\n-l\n-o\n-N\n-E\n-P\n/var/run/jx.pid\n-j\nnet\n"
                             "-r\n/etc/a\n-w\n/var/b\n-S\n/etc/seccomp/x.json\n-C\n/etc/capabilities/x.json\n"
                             "-c\n-U\nroot\n-G\nroot\n-R\n/mnt/r\n-e\nA=1\n--\n/bin/true\nx\n");
}

TEST_F(Instance, SeccompOrCapabilitiesAloneGoThroughTheLauncher)
{
    std::string launcher = file("pennd");
    {
        std::ofstream f(launcher);
        f << recorder;
    }
    chmod(launcher.c_str(), 0755);
    instance_jail_launcher = strdup(launcher.c_str());
    struct {
        const char *desc;
        const char *argv; // "" when the launcher must not run
    } cases[] = {
        {R"({"command":["/bin/true"],"seccomp":"/etc/seccomp/s.json"})", "-S\n/etc/seccomp/s.json\n--\n/bin/true\n"},
        {R"({"command":["/bin/true"],"capabilities":"/etc/capabilities/c.json","user":"root"})",
         "-C\n/etc/capabilities/c.json\n-U\nroot\n--\n/bin/true\n"},
        {R"({"command":["/bin/true"],"seccomp":"/etc/seccomp/s.json","capabilities":"/etc/capabilities/c.json","no_new_privs":true})",
         "-S\n/etc/seccomp/s.json\n-C\n/etc/capabilities/c.json\n-c\n--\n/bin/true\n"},
        // Neither key: the program runs directly.
        {R"({"command":["/bin/true"],"user":"root"})", ""},
    };
    for (auto &c : cases) {
        // A record left by the case before would make it look as if the launcher had run for the
        // direct start.
        unlink(file("argv").c_str());
        ASSERT_TRUE(parse(c.desc)) << c.desc;
        // Events pile up over the cases, so the wait is for one more stop than there was before
        // this start.
        int before = count("instance.stop");
        instance_start(in);
        run_until([&] { return count("instance.stop") > before; }, 5000);
        EXPECT_EQ(in->exit_code, 0) << c.desc;
        EXPECT_EQ(slurp("argv"), c.argv) << c.desc;
    }
    free(const_cast<char *>(instance_jail_launcher));
    instance_jail_launcher = "/sbin/pennd";
}

TEST_F(Instance, TracerAndNoNewPrivileges)
{
    std::string tracer = file("utrace");
    {
        std::ofstream f(tracer);
        // The tracer is given the bare command line with no options or separator, so the script
        // can execute its arguments as they are.
        f << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/argv\"\nexec \"$@\"\n";
    }
    chmod(tracer.c_str(), 0755);
    instance_tracer = strdup(tracer.c_str());
    std::string out = file("status");
    ASSERT_TRUE(parse(R"({"command":["/bin/sh","-c","grep NoNewPrivs /proc/self/status > )" + out +
                      R"("],"trace":true,"no_new_privs":true})"));
    instance_start(in);
    run_until([&] { return count("instance.stop") > 0; }, 5000);
    free(const_cast<char *>(instance_tracer));
    instance_tracer = "/sbin/utrace";
    EXPECT_EQ(slurp("argv"), "/bin/sh -c grep NoNewPrivs /proc/self/status > " + out + "\n");
    // The status line ends in 1 when the flag is set and in 0 when not. Exec keeps the flag, so it
    // is still visible behind the tracer and the shell.
    std::string status = slurp("status");
    EXPECT_NE(status.find("1"), std::string::npos) << status;
}

TEST_F(Instance, PidfileWrittenAtStartRemovedAtStop)
{
    std::string pidfile = file("p.pid");
    ASSERT_TRUE(parse(R"({"command":["/bin/sleep","30"],"pidfile":")" + pidfile + R"("})"));
    instance_start(in);
    ASSERT_TRUE(instance_running(in));
    // The pidfile is there as soon as instance_start returns, with no turn of the loop, and its
    // number ends in a newline.
    EXPECT_EQ(slurp("p.pid"), std::to_string(in->proc.pid) + "\n");
    instance_stop(in, false);
    // Removal belongs to handling the exit, so the loop has to see the process end before the file
    // is checked.
    run_until([&] { return !instance_running(in); }, 5000);
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0);
}

TEST_F(Instance, InstanceWatchdogRestartsAProcessNotPinged)
{
    ASSERT_TRUE(parse(R"({"command":["/bin/sleep","30"],"watchdog":["1","1"]})"));
    instance_start(in);
    pid_t first = in->proc.pid;
    // Pinged within the timeout: it stays.
    run_until([] { return false; }, 600);
    // The two waits add up to 1.2 s, beyond the timeout of 1 s, but only 0.6 s pass after this
    // ping. The unchanged process ID therefore shows that the ping started the time over.
    instance_watchdog(in, nullptr, nullptr);
    run_until([] { return false; }, 600);
    EXPECT_EQ(in->proc.pid, first);
    // Not pinged: restarted.
    run_until([&] { return count("instance.start") == 2; }, 4000);
    EXPECT_EQ(count("instance.start"), 2);
    EXPECT_NE(in->proc.pid, first);
}
