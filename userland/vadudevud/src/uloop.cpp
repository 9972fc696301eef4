// The event loop. One pass: due timers, reaped children, then exactly one
// descriptor event from the batch fetched by epoll_wait.
#include <vadudevud/uloop.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

bool uloop_cancelled = false;
bool uloop_handle_sigchld = true;
void (*uloop_fd_set_cb)(uloop_fd *fd, unsigned int events) = nullptr;

namespace {

constexpr int kMaxEvents = 10;

struct uloop_fd_event {
    uloop_fd *fd;
    unsigned int events;
};

// One entry per watcher whose callback is running, innermost first.
struct uloop_fd_stack {
    uloop_fd_stack *next;
    uloop_fd *fd;
    unsigned int events;
};

uloop_fd_stack *fd_stack = nullptr;

LIST_HEAD(timeouts);
LIST_HEAD(processes);

int poll_fd = -1;
int waker_pipe = -1;
uloop_fd waker_fd;
volatile sig_atomic_t do_sigchld = 0;
volatile sig_atomic_t uloop_status = 0;
// A cancelling signal not yet reported by a run: one that arrives while no
// loop runs ends the next run at once instead of being reset by it.
volatile sig_atomic_t uloop_signal_pending = 0;
int uloop_run_depth = 0;

uloop_fd_event cur_fds[kMaxEvents];
int cur_fd = 0;
int cur_nfds = 0;

struct sigaction old_sigint, old_sigchld, old_sigterm;
bool sigchld_installed = false;

void uloop_gettime(uloop_time *t)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    t->tv_sec = ts.tv_sec;
    t->tv_usec = ts.tv_nsec / 1000;
}

// Difference t1 - t2 in whole milliseconds.
int64_t tv_diff(const uloop_time *t1, const uloop_time *t2)
{
    return (t1->tv_sec - t2->tv_sec) * 1000 + (t1->tv_usec - t2->tv_usec) / 1000;
}

void waker_consume(uloop_fd *fd, unsigned int)
{
    char buf[4];
    while (read(fd->fd, buf, 4) > 0)
        ;
}

void uloop_signal_wake()
{
    for (;;) {
        if (write(waker_pipe, "w", 1) < 0 && errno == EINTR)
            continue;
        break;
    }
}

void uloop_handle_sigint(int signo)
{
    uloop_status = signo;
    uloop_signal_pending = signo;
    uloop_cancelled = true;
    uloop_signal_wake();
}

void uloop_sigchld(int)
{
    do_sigchld = 1;
    uloop_signal_wake();
}

void uloop_install_handler(int signum, void (*handler)(int), struct sigaction *old, bool add)
{
    struct sigaction s;
    sigaction(signum, nullptr, &s);
    if (add) {
        if (s.sa_handler == SIG_DFL) {
            *old = s;
            s.sa_handler = handler;
            s.sa_flags = 0;
            sigemptyset(&s.sa_mask);
            sigaction(signum, &s, nullptr);
        }
    } else if (s.sa_handler == handler) {
        sigaction(signum, old, nullptr);
    }
}

void uloop_ignore_signal(int signum, bool ignore)
{
    struct sigaction s;
    sigaction(signum, nullptr, &s);
    void (*want)(int) = ignore ? SIG_DFL : SIG_IGN;
    if (s.sa_handler != want)
        return;
    s.sa_handler = ignore ? SIG_IGN : SIG_DFL;
    sigaction(signum, &s, nullptr);
}

void uloop_setup_signals(bool add)
{
    uloop_install_handler(SIGINT, uloop_handle_sigint, &old_sigint, add);
    uloop_install_handler(SIGTERM, uloop_handle_sigint, &old_sigterm, add);
    if (add) {
        sigchld_installed = uloop_handle_sigchld;
        if (sigchld_installed)
            uloop_install_handler(SIGCHLD, uloop_sigchld, &old_sigchld, true);
    } else if (sigchld_installed) {
        uloop_install_handler(SIGCHLD, uloop_sigchld, &old_sigchld, false);
        sigchld_installed = false;
    }
    uloop_ignore_signal(SIGPIPE, add);
}

// Buffers events for an edge-triggered watcher whose callback is already
// running further up the stack; with events == -1 it forgets the watcher.
bool uloop_fd_stack_event(uloop_fd *fd, int events)
{
    if (!(fd->flags & ULOOP_EDGE_TRIGGER))
        return false;
    for (uloop_fd_stack *cur = fd_stack; cur; cur = cur->next) {
        if (cur->fd != fd)
            continue;
        if (events < 0)
            cur->fd = nullptr;
        else
            cur->events |= unsigned(events) | ULOOP_EVENT_BUFFERED;
        return true;
    }
    return false;
}

int uloop_fetch_events(int timeout)
{
    epoll_event events[kMaxEvents];
    int nfds = epoll_wait(poll_fd, events, kMaxEvents, timeout);
    for (int n = 0; n < nfds; n++) {
        uloop_fd_event *cur = &cur_fds[n];
        auto *u = static_cast<uloop_fd *>(events[n].data.ptr);
        unsigned int ev = 0;
        uint32_t e = events[n].events;

        cur->fd = u;
        cur->events = 0;
        if (!u)
            continue;
        if (e & (EPOLLERR | EPOLLHUP)) {
            u->error = true;
            if (!(u->flags & ULOOP_ERROR_CB))
                uloop_fd_delete(u);
        }
        if (!(e & (EPOLLRDHUP | EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            cur->fd = nullptr;
            continue;
        }
        if (e & EPOLLRDHUP)
            u->eof = true;
        if (e & EPOLLIN)
            ev |= ULOOP_READ;
        if (e & EPOLLOUT)
            ev |= ULOOP_WRITE;
        cur->events = ev;
    }
    return nfds;
}

void uloop_run_events(int timeout)
{
    if (!cur_nfds) {
        cur_fd = 0;
        int n = uloop_fetch_events(timeout);
        cur_nfds = n < 0 ? 0 : n;
    }

    while (cur_nfds > 0) {
        uloop_fd_event *cur = &cur_fds[cur_fd++];
        cur_nfds--;
        uloop_fd *fd = cur->fd;
        unsigned int events = cur->events;
        if (!fd || !fd->cb)
            continue;
        if (uloop_fd_stack_event(fd, int(events)))
            continue;

        uloop_fd_stack stack_cur;
        stack_cur.next = fd_stack;
        stack_cur.fd = fd;
        fd_stack = &stack_cur;
        do {
            stack_cur.events = 0;
            fd->cb(fd, events);
            events = stack_cur.events & ULOOP_EVENT_MASK;
        } while (stack_cur.fd && events);
        fd_stack = stack_cur.next;
        return;
    }
}

void uloop_process_timeouts()
{
    if (list_empty(&timeouts))
        return;
    uloop_time tv;
    uloop_gettime(&tv);
    while (!list_empty(&timeouts)) {
        uloop_timeout *t = list_first_entry(&timeouts, uloop_timeout, list);
        if (tv_diff(&t->time, &tv) > 0)
            break;
        uloop_timeout_cancel(t);
        if (t->cb)
            t->cb(t);
    }
}

void uloop_handle_processes()
{
    do_sigchld = 0;
    for (;;) {
        int ret;
        pid_t pid = waitpid(-1, &ret, WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0)
            return;

        // Move this pid's watchers to a private list first, so callbacks
        // that add or delete watchers cannot upset the walk.
        LIST_HEAD(reaped);
        uloop_process *p, *tmp;
        list_for_each_entry_safe(p, tmp, &processes, list) {
            if (p->pid < pid)
                continue;
            if (p->pid > pid)
                break;
            list_move_tail(&p->list, &reaped);
        }
        while (!list_empty(&reaped)) {
            p = list_first_entry(&reaped, uloop_process, list);
            uloop_process_delete(p);
            if (p->cb)
                p->cb(p, ret);
        }
    }
}

void uloop_clear_timeouts()
{
    while (!list_empty(&timeouts))
        uloop_timeout_cancel(list_first_entry(&timeouts, uloop_timeout, list));
}

void uloop_clear_processes()
{
    while (!list_empty(&processes))
        uloop_process_delete(list_first_entry(&processes, uloop_process, list));
}

} // namespace

int uloop_init(void)
{
    bool created_poll = false;
    if (poll_fd < 0) {
        poll_fd = epoll_create(32);
        if (poll_fd < 0)
            return -1;
        fcntl(poll_fd, F_SETFD, fcntl(poll_fd, F_GETFD) | FD_CLOEXEC);
        created_poll = true;
    }
    if (waker_pipe < 0) {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0) {
            if (created_poll) {
                close(poll_fd);
                poll_fd = -1;
            }
            return -1;
        }
        waker_pipe = fds[1];
        waker_fd = {};
        waker_fd.fd = fds[0];
        waker_fd.cb = waker_consume;
        if (uloop_fd_add(&waker_fd, ULOOP_READ) < 0) {
            close(fds[0]);
            close(fds[1]);
            waker_pipe = -1;
            if (created_poll) {
                close(poll_fd);
                poll_fd = -1;
            }
            return -1;
        }
    }
    uloop_setup_signals(true);
    return 0;
}

int uloop_fd_add(uloop_fd *sock, unsigned int flags)
{
    if (!(flags & (ULOOP_READ | ULOOP_WRITE)))
        return uloop_fd_delete(sock);

    if (!sock->registered && !(flags & ULOOP_BLOCKING)) {
        int fl = fcntl(sock->fd, F_GETFL, 0);
        if (fl >= 0)
            fcntl(sock->fd, F_SETFL, fl | O_NONBLOCK);
    }

    epoll_event ev = {};
    if (flags & ULOOP_READ)
        ev.events |= EPOLLIN | EPOLLRDHUP;
    if (flags & ULOOP_WRITE)
        ev.events |= EPOLLOUT;
    if (flags & ULOOP_EDGE_TRIGGER)
        ev.events |= EPOLLET;
    ev.data.ptr = sock;

    int op = sock->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int ret = epoll_ctl(poll_fd, op, sock->fd, &ev);
    if (ret < 0)
        return ret;

    if (uloop_fd_set_cb)
        uloop_fd_set_cb(sock, flags);
    sock->eof = false;
    sock->error = false;
    sock->flags = uint8_t(flags);
    sock->registered = true;
    return ret;
}

int uloop_fd_delete(uloop_fd *fd)
{
    for (int i = 0; i < cur_nfds; i++) {
        if (cur_fds[cur_fd + i].fd == fd)
            cur_fds[cur_fd + i].fd = nullptr;
    }
    // A watcher may be freed by its owner right after this call: forget it
    // in every running dispatch so nothing touches it again.
    for (uloop_fd_stack *cur = fd_stack; cur; cur = cur->next) {
        if (cur->fd == fd)
            cur->fd = nullptr;
    }
    if (!fd->registered)
        return 0;
    if (uloop_fd_set_cb)
        uloop_fd_set_cb(fd, 0);
    fd->registered = false;
    fd->flags = 0;
    return epoll_ctl(poll_fd, EPOLL_CTL_DEL, fd->fd, nullptr);
}

int uloop_timeout_add(uloop_timeout *timeout)
{
    if (timeout->pending)
        return -1;
    list_head *h = &timeouts;
    uloop_timeout *tmp;
    list_for_each_entry(tmp, &timeouts, list) {
        if (tv_diff(&tmp->time, &timeout->time) > 0) {
            h = &tmp->list;
            break;
        }
    }
    list_add_tail(&timeout->list, h);
    timeout->pending = true;
    return 0;
}

int uloop_timeout_set(uloop_timeout *timeout, int msecs)
{
    if (timeout->pending)
        uloop_timeout_cancel(timeout);
    uloop_time *time = &timeout->time;
    uloop_gettime(time);
    time->tv_sec += msecs / 1000;
    time->tv_usec += int64_t(msecs % 1000) * 1000;
    if (time->tv_usec >= 1000000) {
        time->tv_sec++;
        time->tv_usec -= 1000000;
    } else if (time->tv_usec < 0) {
        time->tv_sec--;
        time->tv_usec += 1000000;
    }
    return uloop_timeout_add(timeout);
}

int uloop_timeout_cancel(uloop_timeout *timeout)
{
    if (!timeout->pending)
        return -1;
    list_del(&timeout->list);
    timeout->pending = false;
    return 0;
}

int64_t uloop_timeout_remaining64(uloop_timeout *timeout)
{
    if (!timeout->pending)
        return -1;
    uloop_time now;
    uloop_gettime(&now);
    return tv_diff(&timeout->time, &now);
}

int uloop_timeout_remaining(uloop_timeout *timeout)
{
    int64_t td = uloop_timeout_remaining64(timeout);
    if (td > INT_MAX)
        return INT_MAX;
    if (td < INT_MIN)
        return INT_MIN;
    return int(td);
}

int uloop_get_next_timeout(void)
{
    if (list_empty(&timeouts))
        return -1;
    uloop_time tv;
    uloop_gettime(&tv);
    uloop_timeout *t = list_first_entry(&timeouts, uloop_timeout, list);
    int64_t diff = tv_diff(&t->time, &tv);
    if (diff < 0)
        return 0;
    if (diff > INT_MAX)
        return INT_MAX;
    return int(diff);
}

int uloop_process_add(uloop_process *p)
{
    if (p->pending)
        return -1;
    list_head *h = &processes;
    uloop_process *tmp;
    list_for_each_entry(tmp, &processes, list) {
        if (tmp->pid > p->pid) {
            h = &tmp->list;
            break;
        }
    }
    list_add_tail(&p->list, h);
    p->pending = true;
    return 0;
}

int uloop_process_delete(uloop_process *p)
{
    if (!p->pending)
        return -1;
    list_del(&p->list);
    p->pending = false;
    return 0;
}

bool uloop_cancelling(void)
{
    return uloop_run_depth > 0 && uloop_cancelled;
}

int uloop_run_timeout(int timeout)
{
    uloop_run_depth++;
    uloop_status = 0;
    uloop_cancelled = false;
    // Tested after the reset, so that no signal falls between the two.
    if (uloop_signal_pending) {
        uloop_status = uloop_signal_pending;
        uloop_cancelled = true;
    }
    do {
        uloop_process_timeouts();
        if (do_sigchld)
            uloop_handle_processes();
        if (uloop_cancelled)
            break;
        int next_time = uloop_get_next_timeout();
        if (timeout >= 0 && (next_time < 0 || timeout < next_time))
            next_time = timeout;
        uloop_run_events(next_time);
    } while (!uloop_cancelled && timeout < 0);
    --uloop_run_depth;
    // This run reports the signal; the next one starts afresh.
    uloop_signal_pending = 0;
    return uloop_status;
}

void uloop_done(void)
{
    uloop_setup_signals(false);
    uloop_signal_pending = 0;
    if (waker_pipe >= 0) {
        uloop_fd_delete(&waker_fd);
        close(waker_fd.fd);
        close(waker_pipe);
        waker_pipe = -1;
    }
    if (poll_fd >= 0) {
        close(poll_fd);
        poll_fd = -1;
    }
    cur_nfds = 0;
    cur_fd = 0;
    uloop_clear_timeouts();
    uloop_clear_processes();
}
