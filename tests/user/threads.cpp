// Threads of the C library on the kernel: a mutex and a condition variable
// shared by eight threads (futexes), thread-local storage (the TLS
// register), distinct thread ids in one process, a signal sent to one
// thread, a detached thread ending on its own, and exit() from a thread
// ending the whole group. Prints "N passed, N failed".
#include "check.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" long syscall(long number, ...);

namespace {

thread_local int tls_value = 5;
std::atomic<int> usr1_tid{0};

void on_usr1(int) { usr1_tid = (int)syscall(NR_gettid); }

void shared_counter()
{
    std::mutex m;
    std::condition_variable cv;
    long total = 0;
    int done = 0;
    std::vector<std::thread> ts;
    std::mutex ids_lock;
    std::set<long> ids;
    for (int i = 0; i < 8; i++)
        ts.emplace_back([&] {
            {
                std::lock_guard<std::mutex> g(ids_lock);
                ids.insert(syscall(NR_gettid));
            }
            for (int k = 0; k < 20000; k++) {
                std::lock_guard<std::mutex> g(m);
                total++;
            }
            std::lock_guard<std::mutex> g(m);
            done++;
            cv.notify_all();
        });
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return done == 8; });
    }
    for (auto &t : ts)
        t.join();
    CHECK_EQ("counter under a mutex", total, 160000);
    CHECK_EQ("eight distinct thread ids", (long)ids.size(), 8);
    CHECK_EQ("main thread not among them", ids.count(getpid()), 0);
}

void thread_local_storage()
{
    int seen = 0;
    std::thread t([&] {
        seen = tls_value;
        tls_value = 7;
    });
    t.join();
    CHECK_EQ("a new thread starts with the initial value", seen, 5);
    CHECK_EQ("the main thread's copy unchanged", tls_value, 5);
}

void signal_to_one_thread()
{
    signal(SIGUSR1, on_usr1);
    std::atomic<int> tid{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
        tid = (int)syscall(NR_gettid);
        while (!stop)
            usleep(1000);
    });
    while (!tid)
        usleep(1000);
    pthread_kill(t.native_handle(), SIGUSR1);
    for (int i = 0; i < 2000 && !usr1_tid; i++)
        usleep(1000);
    stop = true;
    t.join();
    CHECK_EQ("the signalled thread ran the handler", usr1_tid.load(), tid.load());
}

void detached_and_group_exit()
{
    std::atomic<bool> ran{false};
    std::thread([&] { ran = true; }).detach();
    for (int i = 0; i < 2000 && !ran; i++)
        usleep(1000);
    CHECK_EQ("a detached thread ran", ran.load(), true);
    // exit() in one thread ends the group, the blocked main thread too.
    long pid = fork();
    if (pid == 0) {
        std::thread([] {
            usleep(50000);
            _exit(42);
        }).detach();
        for (;;)
            pause();
    }
    int st = 0;
    CHECK_EQ("group reaped", waitpid((int)pid, &st, 0), pid);
    CHECK_EQ("exit from a thread ends the group with its code", st, 42 << 8);
}

} // namespace

int main()
{
    shared_counter();
    thread_local_storage();
    signal_to_one_thread();
    detached_and_group_exit();
    return check::finish();
}
