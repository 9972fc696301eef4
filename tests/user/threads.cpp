// Threads of the C library on the kernel: a mutex and a condition variable
// shared by eight threads (futexes), thread-local storage (the TLS
// register), distinct thread ids in one process, a signal sent to one
// thread, a detached thread ending on its own, and exit() from a thread
// ending the whole group; a robust mutex whose owner died, a
// priority-inheritance mutex under contention, and a process-shared mutex
// in shared anonymous memory across fork. Prints "N passed, N failed".
#include "check.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" long syscall(long number, ...);

namespace {

// Each thread gets its own copy starting at 5, so a write in one thread must not show in another.
thread_local int tls_value = 5;
// Zero stands for "no handler has run yet"; thread ids are positive, so one variable is both flag
// and result.
std::atomic<int> usr1_tid{0};

// Runs in whichever thread takes the signal, so the stored id tells which one that was.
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
            // done changes under the same mutex the waiter holds while testing it, so a
            // notification cannot fall between its test and its sleep.
            std::lock_guard<std::mutex> g(m);
            done++;
            cv.notify_all();
        });
    {
        std::unique_lock<std::mutex> l(m);
        // The predicate is tested before sleeping too, so it returns at once if all eight threads
        // finished first; earlier notifications only lead to another test.
        cv.wait(l, [&] { return done == 8; });
    }
    // done == 8 does not mean the threads have left notify_all or released m. Both live in this
    // frame, so the joins must come before it ends.
    for (auto &t : ts)
        t.join();
    // 8 threads times 20000 rounds is 160000; a lost update would leave less.
    CHECK_EQ("counter under a mutex", total, 160000);
    CHECK_EQ("eight distinct thread ids", (long)ids.size(), 8);
    // The main thread's id equals the process id, so getpid() stands for it here.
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
    // Installed before the signal is sent, because the default action of SIGUSR1 would end the
    // whole process.
    signal(SIGUSR1, on_usr1);
    std::atomic<int> tid{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
        tid = (int)syscall(NR_gettid);
        while (!stop)
            usleep(1000);
    });
    // A nonzero tid shows that the thread is running and gives the value to compare with later.
    while (!tid)
        usleep(1000);
    pthread_kill(t.native_handle(), SIGUSR1);
    // At most 2000 sleeps of 1 ms, so a signal that never arrives ends in a failed check and not
    // in a hang.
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
        // pause() returns after a handled signal; the loop keeps this thread from ending the child
        // itself.
        for (;;)
            pause();
    }
    int st = 0;
    CHECK_EQ("group reaped", waitpid((int)pid, &st, 0), pid);
    // The wait status holds the exit code in its second byte: 42 << 8 is 10752, with the signal
    // bits zero.
    CHECK_EQ("exit from a thread ends the group with its code", st, 42 << 8);
}

void robust_owner_died()
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_t m;
    pthread_mutex_init(&m, &a);
    std::thread t([&] { pthread_mutex_lock(&m); }); // ends holding it
    t.join();
    // EOWNERDEAD still gives the caller the lock. It must be marked consistent before the unlock,
    // or the mutex becomes unusable for good.
    CHECK_EQ("robust mutex of a dead owner", pthread_mutex_lock(&m), EOWNERDEAD);
    CHECK_EQ("made consistent", pthread_mutex_consistent(&m), 0);
    CHECK_EQ("unlocked", pthread_mutex_unlock(&m), 0);
    CHECK_EQ("locks normally again", pthread_mutex_lock(&m), 0);
    pthread_mutex_unlock(&m);
    pthread_mutex_destroy(&m);
}

void priority_inheritance()
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    CHECK_EQ("PI protocol accepted", pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT), 0);
    pthread_mutex_t m;
    pthread_mutex_init(&m, &a);
    long total = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            for (int k = 0; k < 5000; k++) {
                pthread_mutex_lock(&m);
                total++;
                pthread_mutex_unlock(&m);
            }
        });
    for (auto &t : ts)
        t.join();
    CHECK_EQ("PI mutex counter", total, 20000);
    CHECK_EQ("PI trylock on a free mutex", pthread_mutex_trylock(&m), 0);
    // The main thread holds the mutex from the trylock above, so a second thread has to see EBUSY.
    std::thread other([&] { CHECK_EQ("PI trylock held elsewhere", pthread_mutex_trylock(&m), EBUSY); });
    other.join();
    pthread_mutex_unlock(&m);
    pthread_mutex_destroy(&m);
}

void process_shared_across_fork()
{
    struct shared {
        pthread_mutex_t m;
        volatile int stage;
        volatile long count;
    };
    void *p = mmap(nullptr, sizeof(shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        CHECK_EQ("shared anonymous mapping", -1, 0);
        return;
    }
    // Value-initialised, so stage and count start at zero before the fork.
    shared *s = new (p) shared{};
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&s->m, &a);
    long pid = fork();
    if (pid == 0) {
        pthread_mutex_lock(&s->m);
        // Set while the child holds the mutex, so the parent leaves its polling loop only after
        // the lock is taken.
        s->stage = 1;
        usleep(200000); // the parent blocks on the mutex meanwhile
        s->count = s->count + 1;
        pthread_mutex_unlock(&s->m);
        for (int k = 0; k < 2000; k++) {
            pthread_mutex_lock(&s->m);
            s->count = s->count + 1;
            pthread_mutex_unlock(&s->m);
        }
        _exit(0);
    }
    while (!s->stage)
        usleep(1000);
    pthread_mutex_lock(&s->m); // waits for the child: woken across processes
    // At least 1, since the child counts before its first unlock; more if the child gets the mutex
    // again before the parent.
    long seen = s->count;
    pthread_mutex_unlock(&s->m);
    for (int k = 0; k < 2000; k++) {
        pthread_mutex_lock(&s->m);
        s->count = s->count + 1;
        pthread_mutex_unlock(&s->m);
    }
    int st = 0;
    // The child may still be in its loop; its final count is certain only after this wait.
    waitpid((int)pid, &st, 0);
    CHECK_EQ("parent got the mutex after the child's unlock", seen >= 1, 1);
    // 1 from the long hold plus 2000 from each process is 4001.
    CHECK_EQ("shared counter across processes", s->count, 4001);
    CHECK_EQ("child status", st, 0);
    munmap(p, sizeof(shared));
}

} // namespace

int main()
{
    shared_counter();
    thread_local_storage();
    signal_to_one_thread();
    detached_and_group_exit();
    robust_owner_died();
    priority_inheritance();
    process_shared_across_fork();
    return check::finish();
}
