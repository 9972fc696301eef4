// The vek command on a temporary configuration directory: change files,
// commit, revert, the output formats, batch and import, and commits that are
// interrupted or run concurrently.
#include "vek_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; the spawned commands are given the test's own
// environment through it.
extern char **environ;

using namespace vek_test;

namespace {

struct result {
    int status;   // exit code, or 128 + signal
    std::string out, err;
};

// One private set of directories per test. dir has to stay the first member, because the
// initialisers of conf and save use it and members are initialised in declaration order. Only conf
// is created here, so a test starts with no save directory.
struct vek_env {
    temp_dir dir;
    std::string conf = dir / "config";
    std::string save = dir / "save";

    vek_env() { std::filesystem::create_directory(conf); }

    // Both directories are given on every command line, so that the defaults /etc/config and
    // /tmp/.vek are not used.
    std::vector<std::string> base() const { return {VEK_PROGRAM, "-c", conf, "-t", save}; }

    // Starts vek without waiting for it, so that a caller can kill it midway. Each call has to be
    // followed by wait_for before the next one, since all runs of an environment share the same
    // stdin, stdout and stderr files.
    pid_t spawn(const std::vector<std::string> &args, const std::string &input) const
    {
        write_file(dir / "stdin", input);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // These actions take effect in the child only; the test keeps its own descriptors. O_TRUNC
        // removes what the previous run printed.
        posix_spawn_file_actions_addopen(&fa, 0, (dir / "stdin").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The array points into the strings of args, which must stay unchanged until the spawn
        // call returns. The cast is needed because the interface takes non-const pointers.
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn returns the error number itself and does not report through errno, so zero
        // is the only success.
        int rc = posix_spawn(&pid, VEK_PROGRAM, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        return pid;
    }

    result wait_for(pid_t pid) const
    {
        int st = 0;
        waitpid(pid, &st, 0);
        result r;
        // A process killed by SIGKILL, signal 9, gives 137, which keeps it apart from an ordinary
        // failure with status 1.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = read_file(dir / "stdout");
        r.err = read_file(dir / "stderr");
        return r;
    }

    // Runs vek with the base options and args split at blanks (no quoting).
    result run(const std::string &line, const std::string &input = "") const
    {
        // The base options come first, so a line can begin with further options such as -P or -q
        // before its command.
        std::vector<std::string> args = base();
        size_t i = 0;
        // Several blanks in a row add no empty argument, because a piece is taken only when j > i.
        // Quotes are ordinary characters here: target=it's reaches vek with its quote. An empty
        // line adds nothing, which leaves vek with options but no command.
        while (i < line.size()) {
            size_t j = line.find(' ', i);
            if (j == std::string::npos)
                j = line.size();
            if (j > i)
                args.push_back(line.substr(i, j - i));
            i = j + 1;
        }
        return wait_for(spawn(args, input));
    }

    // Reads the file directly and not through vek, so changes that are saved but not committed do
    // not show.
    std::string config(const std::string &pkg) const { return read_file(conf + "/" + pkg); }
};

// Two named sections followed by two unnamed ones of the same type. Tests depend on this order:
// counted over all sections loopback is 0, lan is 1 and the routes are 2 and 3, while among the
// routes they are 0 and 1.
const char network_file[] =
    "config interface 'loopback'\n"
    "\toption proto 'static'\n"
    "\toption ipaddr '127.0.0.1'\n"
    "\n"
    "config interface 'lan'\n"
    "\toption proto 'static'\n"
    "\tlist dns '1.1.1.1'\n"
    "\tlist dns '8.8.8.8'\n"
    "\n"
    "config route\n"
    "\toption target '10.0.0.0'\n"
    "\n"
    "config route\n"
    "\toption target '10.1.0.0'\n";

// One command line, its input, and what it must print and return. A step
// with a package in `file` checks that configuration file afterwards.
struct step {
    // An empty out or err is a requirement, not a gap: the command must then print nothing on that
    // stream. Only an empty file switches its check off.
    std::string line;
    int status;
    std::string out;
    std::string err = "";
    std::string input = "";
    std::string file = "";
    std::string file_text = "";
};

// Every step is a process of its own, so state passes from one to the next only through the files
// of the environment, and the order of steps matters. A failed expectation does not stop the
// script, so one wrong step can make later ones fail too.
void run_script(const vek_env &e, const std::vector<step> &steps)
{
    for (const step &s : steps) {
        result r = e.run(s.line, s.input);
        EXPECT_EQ(r.status, s.status) << s.line << "\n" << r.err;
        EXPECT_EQ(r.out, s.out) << s.line;
        EXPECT_EQ(r.err, s.err) << s.line;
        if (!s.file.empty()) {
            EXPECT_EQ(e.config(s.file), s.file_text) << s.line;
        }
    }
}

TEST(Cli, ReadCommands)
{
    vek_env e;
    write_file(e.conf + "/network", network_file);
    // An index of -1 counts from the end, so @route[-1] is the second route, and @[2] without a
    // type counts over all sections. -q removes the message but keeps the exit code. The file is
    // already in the writer's layout, so the export is its text between a package line and a blank
    // line. The last step shows that reading records no changes.
    run_script(e, {
        {"get network.lan.proto", 0, "static\n"},
        {"get network.lan.dns", 0, "1.1.1.1 8.8.8.8\n"},
        {"-d , get network.lan.dns", 0, "1.1.1.1,8.8.8.8\n"},
        {"get network.lan", 0, "interface\n"},
        {"get network.@route[-1].target", 0, "10.1.0.0\n"},
        {"get network.@[2]", 0, "route\n"},
        {"get network.lan.nope", 1, "", "vek: Entry not found\n"},
        {"get network.nope", 1, "", "vek: Entry not found\n"},
        {"-q get network.nope", 1, ""},
        {"get nope.lan", 1, "", "vek: Entry not found\n"},
        {"get network.@route[x]", 1, "", "vek: Invalid argument\n"},
        {"get network.a.b.c", 1, "", "vek: Parse error\n"},
        {"get ../network.lan", 1, "", "vek: Parse error\n"},
        {"show network.lan", 0, "network.lan=interface\nnetwork.lan.proto='static'\nnetwork.lan.dns='1.1.1.1' '8.8.8.8'\n"},
        {"show network.@route[1].target", 0, "network.@route[1].target='10.1.0.0'\n"},
        {"show network.nope", 1, "", "vek: Entry not found\n"},
        {"show", 0,
         "network.loopback=interface\nnetwork.loopback.proto='static'\nnetwork.loopback.ipaddr='127.0.0.1'\n"
         "network.lan=interface\nnetwork.lan.proto='static'\nnetwork.lan.dns='1.1.1.1' '8.8.8.8'\n"
         "network.@route[0]=route\nnetwork.@route[0].target='10.0.0.0'\n"
         "network.@route[1]=route\nnetwork.@route[1].target='10.1.0.0'\n"},
        {"-N export network", 0, std::string("package network\n\n") + network_file + "\n"},
        {"changes", 0, ""},
    });
}

TEST(Cli, UsageGoesToStderr)
{
    vek_env e;
    // With no command at all the usage text must come first in the output; rfind with position 0
    // succeeds only for a match at the very start.
    result r = e.run("");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Usage: vek [<options>] <command> [<arguments>]\n", 0), 0u) << r.err;
    // An unknown command, too few and too many arguments, an option without its value and an
    // unknown option. All give 255, distinct from the 1 of a command that failed. The usage text
    // may follow another message here, so it is searched for anywhere.
    for (const char *bad : {"bogus", "get", "get a.b c.d", "-c", "-Z get a.b"}) {
        result u = e.run(bad);
        EXPECT_EQ(u.status, 255) << bad;
        EXPECT_EQ(u.out, "") << bad;
        EXPECT_NE(u.err.find("Usage: vek"), std::string::npos) << bad;
    }
}

TEST(Cli, ChangesCommitAndRevert)
{
    vek_env e;
    write_file(e.conf + "/network", network_file);
    // A commit rewrites the whole file in the writer's layout, with a blank line before each
    // section and one at the end. The new option stands last in its section, and the quote in the
    // value is written as '\''.
    const std::string committed =
        "\nconfig interface 'loopback'\n"
        "\toption proto 'static'\n"
        "\toption ipaddr '127.0.0.1'\n"
        "\nconfig interface 'wan'\n"
        "\toption proto 'static'\n"
        "\tlist dns '8.8.8.8'\n"
        "\toption ipaddr '10.0.0.1'\n"
        "\nconfig route\n"
        "\toption target '10.1.0.0'\n"
        "\nconfig route\n"
        "\toption target 'it'\\''s'\n"
        "\n";
    // A set leaves the configuration file alone and only adds a change record. The listing marks a
    // list addition with |, a list removal with ~, a deletion with -, a rename with @, an added
    // section with + and a move with ^. Unnamed sections are recorded by generated name, not by
    // index. Such a name does not survive a commit, since the file stores none: the route added as
    // cfg05c8b4 is cfg04b492 afterwards. Reverting one option drops both of its records and keeps
    // those of others.
    run_script(e, {
        {"set network.lan.ipaddr=10.0.0.1", 0, "", "", "", "network", network_file},
        {"add_list network.lan.dns=9.9.9.9", 0, ""},
        {"del_list network.lan.dns=1.1.1.1", 0, ""},
        {"set network.@route[0].target=", 0, ""},
        {"changes network", 0,
         "network.lan.ipaddr='10.0.0.1'\n|network.lan.dns='9.9.9.9'\n~network.lan.dns='1.1.1.1'\n"
         "network.cfg03b776.target=''\n"},
        {"get network.lan.dns", 0, "8.8.8.8 9.9.9.9\n"},
        {"revert network.lan.dns", 0, ""},
        {"changes", 0, "network.lan.ipaddr='10.0.0.1'\nnetwork.cfg03b776.target=''\n"},
        {"get network.lan.dns", 0, "1.1.1.1 8.8.8.8\n"},
        {"revert network", 0, ""},
        {"changes", 0, ""},
        {"get network.@route[0].target", 0, "10.0.0.0\n"},
        // The mended faults: a non-numeric list index, a rename onto a taken name.
        {"delete network.lan.dns=x", 1, "", "vek: Invalid argument\n"},
        {"rename network.lan=loopback", 1, "", "vek: Duplicate entry\n"},
        {"changes", 0, ""},
        {"delete network.lan.dns=0", 0, ""},
        {"rename network.lan=wan", 0, ""},
        {"set network.wan.ipaddr=10.0.0.1", 0, ""},
        {"delete network.@route[0]", 0, ""},
        {"add network route", 0, "cfg05c8b4\n"},
        {"set network.@route[-1].target=it's", 0, ""},
        {"changes", 0,
         "-network.lan.dns='0'\n@network.lan='wan'\nnetwork.wan.ipaddr='10.0.0.1'\n-network.cfg03b776\n"
         "+network.cfg05c8b4='route'\nnetwork.cfg05c8b4.target='it'\\''s'\n"},
        {"commit", 0, "", "", "", "network", committed},
        {"changes", 0, ""},
        {"commit network", 0, "", "", "", "network", committed},
        {"get network.@route[1].target", 0, "it's\n"},
        {"revert network.wan", 0, ""},
        {"get network.wan.ipaddr", 0, "10.0.0.1\n"},
        {"reorder network.@route[1]=0", 0, ""},
        {"changes", 0, "^network.cfg04b492='0'\n"},
        {"reorder network.wan=x", 1, "", "vek: Invalid argument\n"},
    });
}

TEST(Cli, SaveDirectoriesAndStateTree)
{
    vek_env e;
    write_file(e.conf + "/network", network_file);
    // With -p the directory is only one more place to read changes from. In the merged export
    // ipaddr comes before up, because the usual changes are applied before those of the state
    // directory.
    std::string state = e.dir / "state";
    // Run-time state lives in its own change directory; -P reads the usual
    // changes too and saves into the state directory.
    run_script(e, {
        {"set network.lan.ipaddr=1", 0, ""},
        {"-P " + state + " set network.lan.up=1", 0, ""},
        {"-P " + state + " get network.lan.ipaddr", 0, "1\n"},
        {"-P " + state + " get network.lan.up", 0, "1\n"},
        {"get network.lan.up", 1, "", "vek: Entry not found\n"},
        {"-p " + state + " get network.lan.up", 0, "1\n"},
        {"-P " + state + " -S -n export network", 0,
         "package network\n\nconfig interface 'loopback'\n\toption proto 'static'\n\toption ipaddr '127.0.0.1'\n\n"
         "config interface 'lan'\n\toption proto 'static'\n\tlist dns '1.1.1.1'\n\tlist dns '8.8.8.8'\n"
         "\toption ipaddr '1'\n\toption up '1'\n\nconfig route 'cfg03b776'\n\toption target '10.0.0.0'\n\n"
         "config route 'cfg04cff7'\n\toption target '10.1.0.0'\n\n"},
        // Committing the normal changes leaves the state changes alone.
        {"commit network", 0, ""},
        {"-p " + state + " show network.lan.up", 0, "network.lan.up='1'\n"},
        {"get network.lan.up", 1, "", "vek: Entry not found\n"},
    });
    // The commit empties the change file of its own save directory only, so the state record has
    // to be here unchanged.
    EXPECT_EQ(read_file(state + "/network"), "network.lan.up='1'\n");
}

TEST(Cli, BatchAndImport)
{
    vek_env e;
    write_file(e.conf + "/network", network_file);
    // The first batch prints static because the revert drops the pending dhcp before the get. A
    // semicolon separates two commands on one line, and exit ends the batch, so the option never
    // is not set. Import replaces a package, while -m merges: option a stays and c is added. One
    // stream may hold several packages, each written to its own file.
    run_script(e, {
        {"batch", 0, "static\ncfg05c8b4\n", "",
         "set network.lan.proto=dhcp\n"
         "set network.lan.hostname='my host'  # a comment\n"
         "revert network.lan.proto\n"
         "get network.lan.proto\n"
         "add network route; commit network\n"
         "\n"
         "exit\n"
         "set network.lan.never=1\n"},
        {"get network.lan.hostname", 0, "my host\n"},
        {"get network.lan.never", 1, "", "vek: Entry not found\n"},
        {"changes", 0, ""},
        // A failing command is reported and the batch goes on; the exit code
        // tells that something failed.
        {"batch", 1, "", "vek: Entry not found\nvek: Invalid argument\n", "get network.nope\nfrobnicate\nset network.lan.ok=1\n"},
        {"changes", 0, "network.lan.ok='1'\n"},
        {"import extra", 0, "", "", "config t 'x'\n\toption a \"b\"\n", "extra", "\nconfig t 'x'\n\toption a 'b'\n\n"},
        {"-m import extra", 0, "", "", "config t 'x'\n\toption c d\n", "extra", "\nconfig t 'x'\n\toption a 'b'\n\toption c 'd'\n\n"},
        {"import", 0, "", "", "package p1\nconfig a\npackage p2\nconfig b 'n'\n", "p2", "\nconfig b 'n'\n\n"},
        {"import bad", 1, "", "vek: Parse error (invalid command) at line 1, byte 4\n", "oops x\n"},
        {"import ../escape", 1, "", "vek: Invalid argument\n", "config t x\n"},
        {"import", 1, "", "vek: Parse error (invalid character in name field) at line 1, byte 14\n", "package ../esc\nconfig t x\n"},
        {"set ../escape.x=y", 1, "", "vek: Parse error\n"},

        {"add ../escape x", 1, "", "vek: Invalid argument\n"},
    });
    // The import of two packages is a single step and a step can check only one file, so p1 is
    // checked here.
    EXPECT_EQ(e.config("p1"), "\nconfig a\n\n");
    // A failed import must not leave a file, neither in the configuration directory nor beside it,
    // where a name starting with ../ would lead.
    EXPECT_FALSE(std::filesystem::exists(e.conf + "/bad"));
    EXPECT_FALSE(std::filesystem::exists(e.dir / "escape"));
    EXPECT_FALSE(std::filesystem::exists(e.dir / "esc"));
}

TEST(Cli, ParseErrorsOfConfigurationFiles)
{
    vek_env e;
    write_file(e.conf + "/broken", "config t n\n\toption a 'open\n");
    write_file(e.conf + "/lax", "config t n extra\n");
    // Opening a fifo for reading normally blocks until a writer appears. No writer comes here, so
    // the command has to refuse it with an I/O error instead of hanging.
    ASSERT_EQ(mkfifo((e.conf + "/fifo").c_str(), 0600), 0);
    // The byte in a message tells how much of the line had been read when the error was found. In
    // "config t n extra" that is 11, just before the surplus word; in the unterminated option it
    // is 16, the line's 15 characters and its newline. -S lifts the rule about surplus words.
    run_script(e, {
        {"get broken.n.a", 1, "", "vek: Parse error (EOF with unterminated ') at line 2, byte 16\n"},
        {"get lax.n", 1, "", "vek: Parse error (too many arguments) at line 1, byte 11\n"},
        {"-S get lax.n", 0, "t\n"},
        {"get fifo.a", 1, "", "vek: I/O error\n"},
        // A pointer error after a file error carries no stale position.
        {"batch", 1, "", "vek: Parse error (too many arguments) at line 1, byte 11\nvek: Parse error\n",
         "get lax.n\nget a.b.c.d\n"},
    });
}

// A big package so that a commit takes long enough to be interrupted.
std::string big_config(int sections)
{
    // The remainder keeps the number within the range of an address part: section 300 gets
    // 10.0.44.1.
    std::string s;
    for (int i = 0; i < sections; i++)
        s += "config host 'h" + std::to_string(i) + "'\n\toption ip '10.0." + std::to_string(i % 256) +
             ".1'\n\tlist alias 'a'\n\tlist alias 'b'\n\n";
    return s;
}

TEST(Cli, InterruptedCommitLeavesOldOrNewFile)
{
    vek_env e;
    const std::string old_text = big_config(4000);
    write_file(e.conf + "/hosts", old_text);
    // The expected new file, from an uninterrupted commit of the same change.
    ASSERT_EQ(e.run("set hosts.h0.ip=1.2.3.4").status, 0);
    // Only the commit is timed, not the set before it, because the commit is what gets killed
    // below.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(e.run("commit hosts").status, 0);
    // Kill times spread over the run of a commit and well past its end, so
    // that both outcomes occur even when later runs are slower.
    auto step = (std::chrono::steady_clock::now() - t0) / 20;
    // Has to be read before the loop, which puts the old text back at the start of each round.
    const std::string new_text = e.config("hosts");
    ASSERT_NE(new_text, old_text);

    int saw_old = 0, saw_new = 0;
    // Round i kills after i twentieths of the measured time: round 0 at once, round 20 after one
    // full commit time, round 59 after almost three. The first 30 rounds are always run; the
    // others follow only while one of the two outcomes has not been seen.
    for (int i = 0; i < 60 && (i < 30 || !saw_old || !saw_new); i++) {
        // Puts back the old file and drops every saved record, so that each round starts with the
        // same single pending change.
        write_file(e.conf + "/hosts", old_text);
        std::filesystem::remove_all(e.save);
        ASSERT_EQ(e.run("set hosts.h0.ip=1.2.3.4").status, 0);
        std::vector<std::string> args = e.base();
        args.push_back("commit");
        pid_t pid = e.spawn(args, "");
        std::this_thread::sleep_for(step * i);
        // SIGKILL cannot be caught, so vek gets no chance to tidy up. If it has already finished,
        // the signal has no effect: the process id stays reserved until wait_for collects it, so
        // no other process can be hit.
        kill(pid, SIGKILL);
        e.wait_for(pid);
        // Read only after the process is gone, so the text can no longer change. It must be
        // entirely old or entirely new; a mixture ends the test.
        std::string now = e.config("hosts");
        if (now == old_text)
            saw_old++;
        else if (now == new_text)
            saw_new++;
        else
            FAIL() << "torn configuration file after kill " << i;
        // The next commit completes the interrupted one and clears what it
        // left behind.
        ASSERT_EQ(e.run("commit").status, 0);
        // This holds for both outcomes. If the file was still old, the saved record is applied
        // now; if it was already new, setting the same value again gives the same text.
        EXPECT_EQ(e.config("hosts"), new_text);
        // The default-constructed iterator marks the end of the directory. One entry means that
        // only hosts is left and no temporary file of the killed run remains.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(e.conf), {}), 1);
    }
    // Both outcomes occur when the kill times cover the commit.
    EXPECT_GT(saw_old, 0);
    EXPECT_GT(saw_new, 0);
}

TEST(Cli, ConcurrentSessionsLoseNoChange)
{
    vek_env e;
    write_file(e.conf + "/network", network_file);
    const int rounds = 12;
    // Each session has its own save directory, so the sessions meet only at the shared
    // configuration file. Every round sets an option name that no other round or session uses, so
    // an update overwritten by another commit shows up as a missing option.
    auto session = [&](const std::string &name) {
        std::string save = e.dir / ("save-" + name);
        for (int i = 0; i < rounds; i++) {
            std::string input = "set network.lan." + name + std::to_string(i) + "=" + std::to_string(i) +
                                "\ncommit network\n";
            std::vector<std::string> args = {VEK_PROGRAM, "-c", e.conf, "-t", save, "batch"};
            // Each session has its own input file.
            std::string in = e.dir / ("in-" + name);
            write_file(in, input);
            // Inserted before the last element, because -f is an option and has to precede the
            // command word batch.
            args.insert(args.end() - 1, {"-f", in});
            // The pointers refer to the strings in args, so args must not be changed after this
            // point.
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid;
            // The spawn helper of the environment cannot be used here, since parallel runs would
            // overwrite its shared stdin and output files. A failed ASSERT leaves only this
            // lambda, so the other sessions continue.
            ASSERT_EQ(posix_spawn(&pid, VEK_PROGRAM, nullptr, nullptr, argv.data(), environ), 0);
            int st;
            waitpid(pid, &st, 0);
            ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
    };
    std::thread a(session, "a"), b(session, "b"), c(session, "c");
    a.join();
    b.join();
    c.join();
    // All 36 options must be present, each with its round number as value: b7 has to read 7. These
    // reads use the environment's own save directory, to which no session wrote, so they see
    // committed values only.
    for (const char *n : {"a", "b", "c"})
        for (int i = 0; i < rounds; i++) {
            result r = e.run(std::string("get network.lan.") + n + std::to_string(i));
            EXPECT_EQ(r.out, std::to_string(i) + "\n") << n << i;
        }
}

} // namespace

namespace {

TEST(Cli, ChangeDirectoriesMustBeOwnDirectories)
{
    vek_env e;
    write_file(e.conf + "/network", network_file);
    // A save directory replaced by a symlink: nothing is written through it,
    // nothing is read from it.
    std::string target = e.dir / "target";
    // The directory behind the link holds a valid change file, so following the link would make
    // the first lookup succeed and print 1. Reading skips such a directory silently, whereas
    // saving and committing fail with an I/O error and leave the configuration as it was.
    std::filesystem::create_directory(target);
    write_file(target + "/network", "network.lan.planted='1'\n");
    std::filesystem::create_directory_symlink(target, e.save);
    run_script(e, {
        {"get network.lan.planted", 1, "", "vek: Entry not found\n"},
        {"set network.lan.x=1", 1, "", "vek: I/O error\n"},
        {"commit network", 1, "", "vek: I/O error\n", "", "network", network_file},
    });
    // The file behind the link must be unchanged: neither extended by the set nor emptied by the
    // commit.
    EXPECT_EQ(read_file(target + "/network"), "network.lan.planted='1'\n");

    // Only root can give a directory to another user. The skip ends the test here, after the
    // symlink half has run.
    if (geteuid() != 0)
        GTEST_SKIP() << "a directory of another user needs root";
    // A directory another user made, with changes in it.
    std::filesystem::remove(e.save);
    std::filesystem::create_directory(e.save);
    write_file(e.save + "/network", "network.lan.planted='1'\n");
    // The owner is changed last, after the change file is in place. The test runs as root here, so
    // file permissions alone would not stop vek from using the directory. The last step names it
    // with -p and shows that additional change directories are held to the same rule as the save
    // directory.
    ASSERT_EQ(chown(e.save.c_str(), 65534, 65534), 0);
    run_script(e, {
        {"get network.lan.planted", 1, "", "vek: Entry not found\n"},
        {"set network.lan.x=1", 1, "", "vek: I/O error\n"},
        {"-p " + e.save + " -t " + (e.dir / "own") + " get network.lan.planted", 1, "", "vek: Entry not found\n"},
    });
}

} // namespace

namespace {

TEST(Cli, ShowNumbersUnnamedSectionsPerType)
{
    vek_env e;
    // The types are a, b, a, b in effect with one named section among them: in file order a, b, a
    // (named), a, b.
    write_file(e.conf + "/mixed", "config a\n\toption x 1\nconfig b\nconfig a named\nconfig a\nconfig b\n");
    // The index counts every section of a type, named ones included. The named section is
    // therefore a number 1 and is shown by its name, so the listing goes from @a[0] to @a[2],
    // though @a[1] still finds it. Skipping named sections while counting would print indexes that
    // lead to another section when used in a lookup. With -X the generated name is printed in
    // place of the index.
    run_script(e, {
        {"show mixed", 0,
         "mixed.@a[0]=a\nmixed.@a[0].x='1'\nmixed.@b[0]=b\nmixed.named=a\nmixed.@a[2]=a\nmixed.@b[1]=b\n"},
        {"show mixed.@a[2]", 0, "mixed.@a[2]=a\n"},
        {"-X show mixed.@b[1]", 0, "mixed.cfg05b607=b\n"},
        {"get mixed.@a[1]", 0, "a\n"},
        {"-N export mixed", 0, "package mixed\n\nconfig a\n\toption x '1'\n\nconfig b\n\nconfig a 'named'\n\nconfig a\n\nconfig b\n\n"},
        // Unnamed sections stay unnamed unless -n asks for the names.
        {"export mixed", 0, "package mixed\n\nconfig a\n\toption x '1'\n\nconfig b\n\nconfig a 'named'\n\nconfig a\n\nconfig b\n\n"},
        {"-n export mixed", 0, "package mixed\n\nconfig a 'cfg015f2f'\n\toption x '1'\n\nconfig b 'cfg02b607'\n\nconfig a 'named'\n\nconfig a 'cfg04b606'\n\nconfig b 'cfg05b607'\n\n"},
    });
}

} // namespace
