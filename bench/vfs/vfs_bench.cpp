// File-system calls in a loop, each step timed on its own, in a directory
// given as the argument: create+write+close of small files, open+read+close
// of one, stat, a listing of a 300-entry directory, rename, unlink, and
// 4 MiB through a pipe in 64 KiB writes, and, given a program, fork and
// exec of it ("PROGRAM -d /", output dropped) 30 times. Prints one line per
// step: "vfs: <step> <count> in <microseconds> us".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The long long factor keeps the multiplication from overflowing where time_t is 32 bits wide.
// Fractions of a microsecond are dropped.
long long now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000ll + ts.tv_nsec / 1000;
}

// std::exit does not destroy local objects, so the Timer of the failing step prints no result
// line. For a mismatched count, errno may stem from an earlier call.
[[noreturn]] void fail(const char *what)
{
    std::printf("vfs: failed %s (errno %d)\n", what, errno);
    std::exit(1);
}

// The clock starts when the object is initialised and the destructor prints the line, so the
// braces around each step in main mark exactly what is timed.
struct Timer {
    const char *step;
    long count;
    long long start = now_us();
    ~Timer() { std::printf("vfs: %s %ld in %lld us\n", step, count, now_us() - start); }
};

std::string name_of(const std::string &dir, int i) { return dir + "/f" + std::to_string(i); }

} // namespace

int main(int argc, char **argv)
{
    // Without buffering, each step's line is out as soon as the step ends, even if a later one
    // hangs or crashes.
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2) {
        std::printf("vfs: usage: vfs_bench DIR [FILES [PROGRAM]]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int files = argc > 2 ? std::atoi(argv[2]) : 300;
    if (files < 1 || files > 100000) {
        std::printf("vfs: bad file count\n");
        return 2;
    }
    // An existing directory is accepted, but it must be empty or hold only files this run
    // overwrites, because the listing step checks the exact number of entries.
    if (mkdir(dir.c_str(), 0755) && errno != EEXIST)
        fail("mkdir");
    char block[512];
    std::memset(block, 'v', sizeof block);
    {
        Timer t{"create+write+close", files};
        for (int i = 0; i < files; i++) {
            int fd = open(name_of(dir, i).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            if (fd < 0 || write(fd, block, sizeof block) != (ssize_t)sizeof block || close(fd))
                fail("create");
        }
    }
    // With at most 100000 files this reaches 1000000, well within int.
    const int rounds = files * 10;
    {
        Timer t{"open+read+close", rounds};
        const std::string one = name_of(dir, 0);
        for (int i = 0; i < rounds; i++) {
            int fd = open(one.c_str(), O_RDONLY);
            if (fd < 0 || read(fd, block, sizeof block) != (ssize_t)sizeof block || close(fd))
                fail("read");
        }
    }
    {
        Timer t{"stat", rounds};
        struct stat st;
        // The index wraps round the files: with 300 files the 3000 calls visit each one ten times.
        // Building the name is part of the time.
        for (int i = 0; i < rounds; i++)
            if (stat(name_of(dir, i % files).c_str(), &st))
                fail("stat");
    }
    {
        const int lists = 50;
        Timer t{"list-directory", lists};
        for (int i = 0; i < lists; i++) {
            DIR *d = opendir(dir.c_str());
            if (!d)
                fail("opendir");
            int n = 0;
            while (readdir(d))
                n++;
            closedir(d);
            // readdir also returns "." and "..", so 300 files must give 302 entries.
            if (n != files + 2)
                fail("readdir count");
        }
    }
    {
        Timer t{"rename", files};
        // Each file gets the suffix "r", so f0 becomes f0r. The unlink step relies on these new
        // names.
        for (int i = 0; i < files; i++)
            if (rename(name_of(dir, i).c_str(), (name_of(dir, i) + "r").c_str()))
                fail("rename");
    }
    {
        Timer t{"unlink", files};
        for (int i = 0; i < files; i++)
            if (unlink((name_of(dir, i) + "r").c_str()))
                fail("unlink");
    }
    rmdir(dir.c_str());
    {
        // 4 MiB in 64 KiB chunks makes 64 writes; the count printed is in KiB, so 4096.
        const long chunk = 65536, total = 4l << 20;
        Timer t{"pipe-kib", total / 1024};
        int p[2];
        if (pipe(p))
            fail("pipe");
        pid_t child = fork();
        if (child == 0) {
            close(p[0]);
            static char buf[65536];
            for (long done = 0; done < total; done += chunk)
                if (write(p[1], buf, chunk) != chunk)
                    _exit(1);
            _exit(0);
        }
        // The parent has to drop its copy of the write end, or read would never report the end of
        // the data. If fork failed, no writer is left, the loop ends at once and the total check
        // fails.
        close(p[1]);
        static char in[65536];
        long got = 0;
        // A read may return less than one chunk, so the bytes are summed and not the calls.
        for (ssize_t n; (n = read(p[0], in, sizeof in)) > 0;)
            got += n;
        close(p[0]);
        int status;
        waitpid(child, &status, 0);
        if (got != total)
            fail("pipe total");
    }
    if (argc > 3) {
        const int execs = 30;
        Timer t{"exec-ls", execs};
        for (int i = 0; i < execs; i++) {
            pid_t child = fork();
            if (child == 0) {
                int null = open("/dev/null", O_WRONLY);
                // Only the child's standard output is redirected, so the parent's result lines
                // still appear.
                if (null < 0 || dup2(null, 1) < 0)
                    _exit(126);
                // execl returns only on failure, and the nonzero exit code after it makes the
                // parent stop the run.
                execl(argv[3], argv[3], "-d", "/", (char *)nullptr);
                _exit(127);
            }
            int status = 0;
            // The fork result is tested first, since waitpid with -1 would wait for any child.
            // Waiting inside the loop runs the programs one after another, so each counts from
            // fork to exit.
            if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status))
                fail("exec");
        }
    }
    std::printf("vfs: done\n");
    return 0;
}
