// hastrel: the web server. Serves the files below its document root, runs
// the programs under the CGI prefix as CGI/1.1 programs and forwards
// JSON-RPC posted under the bus prefix to the bus (bridge.cpp). HTTP/1.1
// with keep-alive and pipelining; everything runs on one event loop.
#include "bridge.h"
#include "http.h"
#include "owned.h"
#include "tls.h"

#include <qobi/libqobi.h>
#include <vadudevud/flumo.h>
#include <vadudevud/ulog.h>
#include <vadudevud/uloop.h>
#include <vadudevud/usock.h>
#include <vadudevud/utils.h>
#include <vek/vek.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace hastrel {

namespace {

struct server_config {
    std::string root; // every absolute path lies below it ("" = /)
    std::vector<std::string> listen{"0.0.0.0:80", "[::]:80"};
    std::vector<std::string> listen_https{"0.0.0.0:443", "[::]:443"};
    std::string cert = "/etc/hastrel.crt";
    std::string key = "/etc/hastrel.key";
    bool redirect_https = false;
    std::string home = "/www";
    std::string cgi_prefix = "/cgi-bin";
    std::string qobi_prefix = "/qobi";
    int max_requests = 3;
    int max_connections = 100;
    int script_timeout = 60;
    int network_timeout = 30;
    int http_keepalive = 20;
};

server_config g_cfg;
tls_server *g_tls;  // null: no HTTPS
int g_https_port;   // of the first HTTPS listener, for redirects
std::string g_docroot; // resolved document root
int g_connections;
int g_scripts;

// Output buffered for a client before reading more from a script, and
// input buffered for a script before reading more from the client.
constexpr int MAX_PENDING = 256 * 1024;
// A body with a length that goes to a CGI program is passed on as it
// arrives (an uploaded firmware image), up to this size.
constexpr uint64_t MAX_CGI_BODY = 64ull * 1024 * 1024;
constexpr size_t FILE_CHUNK = 64 * 1024;

struct cgi_proc;

struct conn {
    owned<flumo_fd, conn> sf;            // the socket
    std::unique_ptr<flumo_tls> tls;      // over it, for HTTPS
    flumo *io = nullptr;                 // what requests and answers go through
    owned<uloop_timeout, conn> timer;
    owned<uloop_timeout, conn> resume; // goes on with buffered input, or frees a closed connection
    bool dead = false;
    std::string peer_addr, local_addr;
    int peer_port = 0, local_port = 0;
    http_parser parser;
    bool busy = false;        // a request is being answered
    bool keep_alive = false;  // of the request being answered
    bool closing = false;     // close once the output is sent
    bool lingering = false;   // output done and shut down; input is drained
    bool sent_continue = false;
    bool chunked = false;     // the response body is chunked
    bool head_only = false;
    bool streaming = false;   // the body goes to the script as it arrives
    bool streaming_wanted = false; // set from the head: a CGI request with a length
    bool waiting = false;     // for a free CGI slot
    int file = -1;            // static file being sent
    std::string held;         // a head whose body follows: sent with its first bytes
    uint64_t file_left = 0;
    cgi_proc *cgi = nullptr;
    bridge_job *bridge = nullptr;
};

struct cgi_proc {
    owned<uloop_process, cgi_proc> proc;
    owned<uloop_fd, cgi_proc> out; // the script's standard output
    owned<uloop_fd, cgi_proc> in;  // its standard input
    owned<uloop_timeout, cgi_proc> timer;
    conn *c = nullptr;   // null once the client has gone
    std::string body;    // request body still to write
    size_t body_off = 0;
    bool input_done = false; // the whole body has arrived
    std::string head;    // output until the header block is complete
    bool head_sent = false;
    bool out_done = false;
    bool exited = false;
};

void conn_read_c(conn *c);
void conn_free(conn *c);
void finish_response(conn *c);

// Requests for a CGI program while max_requests run, in their order.
struct cgi_wait {
    conn *c;
    std::string script, name, info;
};
std::list<cgi_wait> g_waiting;

void stop_waiting(conn *c)
{
    for (auto it = g_waiting.begin(); it != g_waiting.end(); ++it)
        if (it->c == c) {
            g_waiting.erase(it);
            break;
        }
    c->waiting = false;
}

int conn_count_limit() { return g_cfg.max_connections > 0 ? g_cfg.max_connections : 1; }

std::string rooted(const std::string &path) { return g_cfg.root + path; }

// ---- responses ----

// Writes the head held back for the body's first bytes.
void flush_held(conn *c)
{
    if (c->held.empty())
        return;
    flumo_write(c->io, c->held.data(), int(c->held.size()), false);
    c->held.clear();
}

// The status line and headers; with `hold` they wait for the first bytes of
// the body, so that a small answer leaves in one segment.
void start_response(conn *c, int status, const std::vector<std::pair<std::string, std::string>> &headers,
                    long long length, bool hold = false)
{
    flumo *s = c->io;
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
    for (auto &[k, v] : headers)
        h += k + ": " + v + "\r\n";
    h += "Date: " + http_date(time(nullptr)) + "\r\n";
    h += "Server: hastrel\r\n";
    c->chunked = false;
    // An answer before the whole request has arrived ends the connection:
    // the rest of the body is no next request.
    if (c->parser.state() != http_parser::DONE)
        c->keep_alive = false;
    if (length >= 0) {
        if (status != 304 && status != 204)
            h += "Content-Length: " + std::to_string(length) + "\r\n";
    } else if (c->parser.request().minor >= 1) {
        h += "Transfer-Encoding: chunked\r\n";
        c->chunked = !c->head_only;
    } else {
        c->keep_alive = false;
    }
    if (!c->keep_alive)
        h += "Connection: close\r\n";
    else if (c->parser.request().minor == 0)
        h += "Connection: keep-alive\r\n";
    h += "\r\n";
    if (hold)
        c->held = std::move(h);
    else
        flumo_write(s, h.data(), int(h.size()), false);
}

void write_body(conn *c, const char *data, size_t len)
{
    if (c->head_only || !len)
        return;
    flumo *s = c->io;
    if (!c->chunked && !c->held.empty()) {
        c->held.append(data, len);
        flush_held(c);
        return;
    }
    flush_held(c);
    if (c->chunked) {
        char size[20];
        int n = snprintf(size, sizeof(size), "%zx\r\n", len);
        flumo_write(s, size, n, true);
        flumo_write(s, data, int(len), true);
        flumo_write(s, "\r\n", 2, false);
    } else {
        flumo_write(s, data, int(len), false);
    }
}

void end_body(conn *c)
{
    if (c->chunked)
        flumo_write(c->io, "0\r\n\r\n", 5, false);
    finish_response(c);
}

// A complete response with a small body; errors without one get their
// reason phrase as text.
void respond(conn *c, int status, const std::string &body,
             std::vector<std::pair<std::string, std::string>> headers = {},
             const char *type = "text/plain")
{
    std::string text = body;
    if (status >= 400 && text.empty())
        text = std::string(status_text(status)) + "\n";
    if (!text.empty())
        headers.emplace_back("Content-Type", type);
    start_response(c, status, headers, (long long)text.size(), true);
    write_body(c, text.data(), text.size());
    finish_response(c);
}

// The errors the parser finds end the connection: the rest of the input
// cannot be trusted to start a request.
void respond_error_close(conn *c, int status)
{
    c->keep_alive = false;
    c->busy = true;
    respond(c, status, "");
}

// ---- connection life ----

// Output not yet handed to the socket: the answer's, and with TLS the
// records not yet sent.
int pending_out(conn *c)
{
    return flumo_pending_write(c->io) + (c->tls ? flumo_pending_write(&c->sf.v.stream) : 0);
}

void arm_timer(conn *c, int seconds) { uloop_timeout_set(&c->timer.v, (seconds > 0 ? seconds : 1) * 1000); }

// Closing with input still arriving (a refused body, requests after
// "Connection: close") would reset the connection and could destroy the
// answer before the client reads it: the sending side is shut down first
// and the input drained for a moment.
void linger(conn *c)
{
    c->lingering = true;
    if (c->tls)
        flumo_tls_close_notify(c->tls.get());
    shutdown(c->sf.v.fd.fd, SHUT_WR);
    uloop_timeout_set(&c->timer.v, 2000);
    uloop_timeout_set(&c->resume.v, 0);
}

void close_when_sent(conn *c)
{
    c->closing = true;
    if (!pending_out(c))
        linger(c);
}

void resume_cb(uloop_timeout *t)
{
    conn *c = decltype(conn::resume)::of(t);
    if (c->dead) {
        if (c->tls)
            flumo_free(&c->tls->stream);
        flumo_free(&c->sf.v.stream);
        close(c->sf.v.fd.fd);
        delete c;
        g_connections--;
        return;
    }
    conn_read_c(c);
    if (!c->busy && !c->dead && c->io->eof)
        close_when_sent(c);
}

void finish_response(conn *c)
{
    flush_held(c);
    if (c->file >= 0 && c->file_left && !c->head_only)
        return; // the file is still being sent
    if (c->file >= 0) {
        close(c->file);
        c->file = -1;
    }
    c->busy = false;
    c->streaming = false;
    if (!c->keep_alive || c->parser.state() != http_parser::DONE) {
        close_when_sent(c);
        return;
    }
    c->parser.reset();
    c->sent_continue = false;
    arm_timer(c, g_cfg.http_keepalive);
    // A pipelined request may be waiting already; it is taken from the
    // event loop, not from inside the stream's callbacks.
    uloop_timeout_set(&c->resume.v, 0);
}

void cgi_detach(cgi_proc *p);

// Ends the connection. The memory goes from the event loop, since this may
// run inside the stream's own callbacks.
void conn_free(conn *c)
{
    if (c->dead)
        return;
    c->dead = true;
    if (c->cgi)
        cgi_detach(c->cgi);
    if (c->waiting)
        stop_waiting(c);
    if (c->bridge)
        bridge_cancel(c->bridge);
    c->bridge = nullptr;
    if (c->file >= 0)
        close(c->file);
    c->file = -1;
    uloop_timeout_cancel(&c->timer.v);
    uloop_fd_delete(&c->sf.v.fd);
    uloop_timeout_set(&c->resume.v, 0);
}

void timer_cb(uloop_timeout *t)
{
    conn *c = decltype(conn::timer)::of(t);
    if (c->lingering) {
        conn_free(c);
        return;
    }
    if (c->waiting) {
        // No program became free in time.
        stop_waiting(c);
        respond(c, 503, "", {{"Retry-After", "1"}});
        return;
    }
    // A silent client: between requests the connection just ends; in the
    // middle of one it is told so.
    if (!c->busy && c->parser.started()) {
        respond_error_close(c, 408);
        return;
    }
    if (c->busy && (c->cgi || c->bridge)) {
        arm_timer(c, g_cfg.network_timeout);
        return;
    }
    conn_free(c);
}

// The connection of a stream callback: the socket's own stream, or the TLS
// stream over it (whose callbacks are the *_tls ones).
conn *plain_conn(flumo *s) { return decltype(conn::sf)::of(container_of(s, flumo_fd, stream)); }
conn *tls_conn(flumo *s) { return static_cast<conn *>(container_of(s, flumo_tls, stream)->owner); }

void notify_write_c(conn *c)
{
    flumo *s = c->io;
    if (c->dead)
        return;
    if (c->busy)
        arm_timer(c, g_cfg.network_timeout);
    if (c->file >= 0 && c->file_left && !c->head_only) {
        // Refill from the file while the output runs low.
        while (c->file_left && pending_out(c) < MAX_PENDING) {
            char buf[FILE_CHUNK];
            size_t want = c->file_left < sizeof(buf) ? size_t(c->file_left) : sizeof(buf);
            ssize_t n = read(c->file, buf, want);
            if (n <= 0) {
                conn_free(c); // the file shrank under us: the length was a lie
                return;
            }
            c->file_left -= uint64_t(n);
            if (!c->held.empty()) {
                c->held.append(buf, size_t(n));
                flush_held(c);
            } else {
                flumo_write(s, buf, int(n), false);
            }
        }
        if (!c->file_left)
            finish_response(c);
        return;
    }
    if (c->cgi && c->cgi->head_sent && !c->cgi->out.v.registered && !c->cgi->out_done &&
        pending_out(c) < MAX_PENDING)
        uloop_fd_add(&c->cgi->out.v, ULOOP_READ);
    if (c->closing && !c->lingering && !pending_out(c))
        linger(c);
}

void notify_write(flumo *s, int) { notify_write_c(plain_conn(s)); }
void notify_write_tls(flumo *s, int) { notify_write_c(tls_conn(s)); }

void notify_state_c(conn *c)
{
    flumo *s = c->io;
    if (c->dead)
        return;
    if (s->write_error) {
        conn_free(c);
        return;
    }
    if (s->eof && c->lingering) {
        conn_free(c);
        return;
    }
    if (s->eof) {
        // The client has gone (or stopped sending): a script working for it
        // is stopped; an answer already on its way is still sent.
        if (c->busy && (c->cgi || c->bridge || c->waiting)) {
            conn_free(c);
            return;
        }
        // Requests that arrived before the end are still answered.
        if (!c->busy)
            uloop_timeout_set(&c->resume.v, 0);
    }
}

void notify_state(flumo *s) { notify_state_c(plain_conn(s)); }
void notify_state_tls(flumo *s) { notify_state_c(tls_conn(s)); }

// ---- static files ----

bool inside_docroot(const std::string &resolved)
{
    return resolved == g_docroot ||
           (resolved.size() > g_docroot.size() && !resolved.compare(0, g_docroot.size(), g_docroot) &&
            resolved[g_docroot.size()] == '/');
}

// Resolves a file below the document root, symbolic links followed: 0 and
// the resolved path, or the status to answer (404, 403).
int resolve(const std::string &path, std::string *out)
{
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf))
        return errno == ENOENT || errno == ENOTDIR ? 404 : 403;
    *out = buf;
    return inside_docroot(*out) ? 0 : 403;
}

std::string join(const std::vector<std::string> &segs, size_t from, size_t to)
{
    std::string p;
    for (size_t i = from; i < to; i++)
        p += "/" + segs[i];
    return p;
}

void serve_file(conn *c, const http_request &r, const std::vector<std::string> &segs)
{
    if (r.method != "GET" && r.method != "HEAD") {
        respond(c, 405, "", {{"Allow", "GET, HEAD"}});
        return;
    }
    std::string file;
    int st = resolve(g_docroot + join(segs, 0, segs.size()), &file);
    if (st) {
        respond(c, st, "");
        return;
    }
    struct stat sb;
    if (stat(file.c_str(), &sb)) {
        respond(c, 404, "");
        return;
    }
    if (S_ISDIR(sb.st_mode)) {
        if (r.path.empty() || r.path.back() != '/') {
            std::string loc = r.path + "/" + (r.query.empty() ? "" : "?" + r.query);
            respond(c, 301, "", {{"Location", loc}});
            return;
        }
        // No listings: a directory shows its index page or nothing.
        st = resolve(file + "/index.html", &file);
        if (st || stat(file.c_str(), &sb) || !S_ISREG(sb.st_mode)) {
            respond(c, 403, "");
            return;
        }
    }
    if (!S_ISREG(sb.st_mode)) {
        respond(c, 403, "");
        return;
    }
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        respond(c, 403, "");
        return;
    }
    char etag[64];
    snprintf(etag, sizeof(etag), "\"%llx-%llx-%llx\"", (unsigned long long)sb.st_ino,
             (unsigned long long)sb.st_size, (unsigned long long)sb.st_mtime);
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", mime_type(file)},
        {"ETag", etag},
        {"Last-Modified", http_date(sb.st_mtime)},
    };
    bool fresh = false;
    if (const std::string *inm = r.header("if-none-match")) {
        fresh = *inm == "*" || inm->find(etag) != std::string::npos;
    } else if (const std::string *ims = r.header("if-modified-since")) {
        time_t t = parse_http_date(*ims);
        fresh = t >= 0 && sb.st_mtime <= t;
    }
    if (fresh) {
        close(fd);
        headers.erase(headers.begin());
        start_response(c, 304, headers, 0, true);
        finish_response(c);
        return;
    }
    start_response(c, 200, headers, (long long)sb.st_size, true);
    c->file = fd;
    c->file_left = uint64_t(sb.st_size);
    if (c->head_only || !c->file_left)
        finish_response(c);
    else
        notify_write_c(c);
}

// ---- CGI ----

void run_cgi(conn *c, const http_request &r, const std::string &script, const std::string &script_name,
             const std::string &path_info);

void cgi_free_if_done(cgi_proc *p)
{
    if (p->c || !p->exited || p->out.v.registered || p->in.v.registered)
        return;
    uloop_timeout_cancel(&p->timer.v);
    delete p;
    g_scripts--;
    // A slot is free: the longest waiting request takes it.
    while (g_scripts < g_cfg.max_requests && !g_waiting.empty()) {
        cgi_wait w = std::move(g_waiting.front());
        g_waiting.pop_front();
        w.c->waiting = false;
        run_cgi(w.c, w.c->parser.request(), w.script, w.name, w.info);
    }
}

void close_fd(uloop_fd *u)
{
    if (u->fd < 0)
        return;
    uloop_fd_delete(u);
    close(u->fd);
    u->fd = -1;
}

// The client no longer waits for this script: stop it and let it be reaped.
void cgi_detach(cgi_proc *p)
{
    if (!p->exited)
        kill(-p->proc.v.pid, SIGKILL);
    close_fd(&p->out.v);
    close_fd(&p->in.v);
    if (p->c)
        p->c->cgi = nullptr;
    p->c = nullptr;
    cgi_free_if_done(p);
}

void cgi_fail(cgi_proc *p, int status)
{
    conn *c = p->c;
    cgi_detach(p);
    if (c)
        respond(c, status, "");
}

void cgi_finish(cgi_proc *p)
{
    conn *c = p->c;
    if (!p->head_sent) {
        cgi_fail(p, 502);
        return;
    }
    cgi_detach(p);
    end_body(c);
}

void cgi_send_head(cgi_proc *p, const cgi_head &h)
{
    conn *c = p->c;
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto &[k, v] : h.headers) {
        // Framing is ours.
        if (!strcasecmp(k.c_str(), "Content-Length") || !strcasecmp(k.c_str(), "Transfer-Encoding") ||
            !strcasecmp(k.c_str(), "Connection"))
            continue;
        headers.emplace_back(k, v);
    }
    std::string line = std::to_string(h.status) + " " + (h.reason.empty() ? status_text(h.status) : h.reason);
    flumo *s = c->io;
    std::string out = "HTTP/1.1 " + line + "\r\n";
    for (auto &[k, v] : headers)
        out += k + ": " + v + "\r\n";
    out += "Date: " + http_date(time(nullptr)) + "\r\nServer: hastrel\r\n";
    c->chunked = false;
    if (c->parser.state() != http_parser::DONE)
        c->keep_alive = false;
    if (c->parser.request().minor >= 1 && !c->head_only) {
        out += "Transfer-Encoding: chunked\r\n";
        c->chunked = true;
    } else if (!c->head_only) {
        c->keep_alive = false;
    }
    if (!c->keep_alive)
        out += "Connection: close\r\n";
    else if (c->parser.request().minor == 0)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    flumo_write(s, out.data(), int(out.size()), false);
    p->head_sent = true;
}

void cgi_out_cb(uloop_fd *u, unsigned int)
{
    cgi_proc *p = decltype(cgi_proc::out)::of(u);
    char buf[16384];
    while (p->c) {
        ssize_t n = read(u->fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0) {
            p->out_done = true;
            cgi_finish(p);
            return;
        }
        if (!p->head_sent) {
            p->head.append(buf, size_t(n));
            cgi_head h;
            long len = parse_cgi_head(p->head, &h);
            if (len < 0) {
                cgi_fail(p, 502);
                return;
            }
            if (!len)
                continue;
            cgi_send_head(p, h);
            write_body(p->c, p->head.data() + len, p->head.size() - size_t(len));
            p->head.clear();
        } else {
            write_body(p->c, buf, size_t(n));
        }
        // Slow clients hold the script back rather than our memory.
        if (pending_out(p->c) >= MAX_PENDING) {
            uloop_fd_delete(u);
            return;
        }
    }
}

void cgi_in_cb(uloop_fd *u, unsigned int)
{
    cgi_proc *p = decltype(cgi_proc::in)::of(u);
    while (p->body_off < p->body.size()) {
        ssize_t n = write(u->fd, p->body.data() + p->body_off, p->body.size() - p->body_off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n < 0) {
            // The script does not read its input: the rest is dropped.
            p->body_off = p->body.size();
            p->input_done = true;
            break;
        }
        p->body_off += size_t(n);
        // A script taking its input is at work, not hanging.
        uloop_timeout_set(&p->timer.v, (g_cfg.script_timeout > 0 ? g_cfg.script_timeout : 1) * 1000);
    }
    p->body.clear();
    p->body_off = 0;
    if (!p->input_done) {
        // Wait for more from the client.
        uloop_fd_delete(u);
        if (p->c)
            uloop_timeout_set(&p->c->resume.v, 0);
        return;
    }
    close_fd(u);
    cgi_free_if_done(p);
}

// Hands body bytes that have arrived to the script.
void cgi_feed(conn *c)
{
    cgi_proc *p = c->cgi;
    http_request &r = c->parser.request();
    if (!p) {
        r.body.clear();
        return;
    }
    if (!r.body.empty()) {
        p->body += r.body;
        r.body.clear();
    }
    p->input_done = c->parser.state() == http_parser::DONE;
    if (p->in.v.fd >= 0 && !p->in.v.registered)
        uloop_fd_add(&p->in.v, ULOOP_WRITE);
}

void cgi_exit_cb(uloop_process *up, int)
{
    cgi_proc *p = decltype(cgi_proc::proc)::of(up);
    p->exited = true;
    cgi_free_if_done(p);
}

void cgi_timeout_cb(uloop_timeout *t)
{
    cgi_proc *p = decltype(cgi_proc::timer)::of(t);
    ULOG_WARN("Script %d timed out\n", p->proc.v.pid);
    conn *c = p->c;
    if (c && p->head_sent) {
        cgi_detach(p);
        conn_free(c); // the body cannot be completed
        return;
    }
    cgi_fail(p, 504);
}

void add_env(std::vector<std::string> *env, const std::string &name, const std::string &value)
{
    env->push_back(name + "=" + value);
}

void run_cgi(conn *c, const http_request &r, const std::string &script, const std::string &script_name,
             const std::string &path_info)
{
    if (g_scripts >= (g_cfg.max_requests > 0 ? g_cfg.max_requests : 1)) {
        // Waits for a slot, at most network_timeout (timer_cb).
        g_waiting.push_back({c, script, script_name, path_info});
        c->waiting = true;
        return;
    }
    std::vector<std::string> env;
    add_env(&env, "GATEWAY_INTERFACE", "CGI/1.1");
    add_env(&env, "SERVER_SOFTWARE", "hastrel");
    add_env(&env, "SERVER_PROTOCOL", r.minor ? "HTTP/1.1" : "HTTP/1.0");
    add_env(&env, "SERVER_ADDR", c->local_addr);
    add_env(&env, "SERVER_PORT", std::to_string(c->local_port));
    add_env(&env, "REMOTE_ADDR", c->peer_addr);
    add_env(&env, "REMOTE_PORT", std::to_string(c->peer_port));
    add_env(&env, "REQUEST_METHOD", r.method);
    add_env(&env, "REQUEST_URI", r.target);
    add_env(&env, "QUERY_STRING", r.query);
    add_env(&env, "SCRIPT_NAME", script_name);
    add_env(&env, "SCRIPT_FILENAME", script);
    add_env(&env, "DOCUMENT_ROOT", g_docroot);
    add_env(&env, "PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    add_env(&env, "QUENDAY_ROOT", g_cfg.root.empty() ? "/" : g_cfg.root);
    if (c->tls)
        add_env(&env, "HTTPS", "on");
    if (!path_info.empty())
        add_env(&env, "PATH_INFO", path_info);
    if (const std::string *host = r.header("host")) {
        std::string name = *host;
        size_t colon = name.rfind(':');
        if (colon != std::string::npos && name.find(']', colon) == std::string::npos)
            name.resize(colon);
        add_env(&env, "SERVER_NAME", name);
    }
    if (const std::string *len = r.header("content-length"))
        add_env(&env, "CONTENT_LENGTH", c->streaming ? *len : std::to_string(r.body.size()));
    else if (r.chunked)
        add_env(&env, "CONTENT_LENGTH", std::to_string(r.body.size()));
    for (auto &[k, v] : r.headers) {
        if (k == "content-type") {
            add_env(&env, "CONTENT_TYPE", v);
            continue;
        }
        if (k == "content-length")
            continue;
        std::string name = "HTTP_";
        for (char ch : k)
            name += ch == '-' ? '_' : char(toupper((unsigned char)ch));
        // A client's "Proxy:" header must not reach programs as the proxy
        // setting they honour.
        if (name == "HTTP_PROXY")
            continue;
        bool dup = false;
        for (auto &e : env)
            if (!e.compare(0, name.size() + 1, name + "=")) {
                e += ", " + v;
                dup = true;
            }
        if (!dup)
            add_env(&env, name, v);
    }

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC))
        return respond(c, 500, "");
    if (pipe2(out, O_CLOEXEC)) {
        close(in[0]);
        close(in[1]);
        return respond(c, 500, "");
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        return respond(c, 500, "");
    }
    if (pid == 0) {
        setpgid(0, 0);
        signal(SIGPIPE, SIG_DFL);
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::string dir = script.substr(0, script.rfind('/'));
        if (chdir(dir.c_str()))
            _exit(127);
        std::vector<char *> envp;
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char *argv[] = {const_cast<char *>(script.c_str()), nullptr};
        execve(script.c_str(), argv, envp.data());
        _exit(127);
    }
    setpgid(pid, pid);
    close(in[0]);
    close(out[1]);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    auto *p = new cgi_proc;
    g_scripts++;
    p->c = c;
    c->cgi = p;
    p->proc.owner = p->out.owner = p->in.owner = p->timer.owner = p;
    p->proc.v.pid = pid;
    p->proc.v.cb = cgi_exit_cb;
    uloop_process_add(&p->proc.v);
    p->out.v.fd = out[0];
    p->out.v.cb = cgi_out_cb;
    uloop_fd_add(&p->out.v, ULOOP_READ);
    p->in.v.fd = in[1];
    p->in.v.cb = cgi_in_cb;
    p->body = r.body;
    p->input_done = !c->streaming;
    if (c->streaming) {
        c->parser.request().body.clear();
        uloop_timeout_set(&c->resume.v, 0); // the rest of the body, once it waited
    }
    uloop_fd_add(&p->in.v, ULOOP_WRITE);
    p->timer.v.cb = cgi_timeout_cb;
    uloop_timeout_set(&p->timer.v, (g_cfg.script_timeout > 0 ? g_cfg.script_timeout : 1) * 1000);
}

// Finds the program a CGI path names: the shortest leading run of segments
// that is an executable file below the CGI directory.
void serve_cgi(conn *c, const http_request &r, const std::vector<std::string> &segs, size_t prefix_len)
{
    for (size_t k = prefix_len + 1; k <= segs.size(); k++) {
        std::string candidate = g_docroot + join(segs, 0, k), resolved, dir;
        struct stat sb;
        if (stat(candidate.c_str(), &sb))
            break;
        if (S_ISDIR(sb.st_mode))
            continue;
        // The directories on the way stay below the document root; the
        // program itself may be a link to where it is installed.
        int st = resolve(g_docroot + join(segs, 0, k - 1), &dir);
        char buf[PATH_MAX];
        if (!st && !realpath(candidate.c_str(), buf))
            st = 404;
        if (st) {
            respond(c, st, "");
            return;
        }
        resolved = buf;
        if (!S_ISREG(sb.st_mode) || access(resolved.c_str(), X_OK)) {
            respond(c, 403, "");
            return;
        }
        std::string info = join(segs, k, segs.size());
        if (!info.empty() && r.path.back() == '/')
            info += "/";
        // Started by the name it was asked by: one program linked under
        // several names tells them apart.
        run_cgi(c, r, candidate, g_cfg.cgi_prefix + join(segs, prefix_len, k), info);
        return;
    }
    respond(c, 404, "");
}

// ---- the bus bridge ----

void serve_bridge(conn *c, const http_request &r)
{
    if (r.method != "POST") {
        respond(c, 405, "", {{"Allow", "POST"}});
        return;
    }
    // Only JSON: a form or text/plain post is what another site can make a
    // browser send without asking.
    const std::string *type = r.header("content-type");
    std::string main = type ? type->substr(0, type->find(';')) : "";
    while (!main.empty() && (main.back() == ' ' || main.back() == '\t'))
        main.pop_back();
    if (strcasecmp(main.c_str(), "application/json")) {
        respond(c, 415, "");
        return;
    }
    c->bridge = bridge_start(r.body, [c](const std::string &reply) {
        c->bridge = nullptr;
        respond(c, 200, reply, {}, "application/json");
    });
}

// ---- dispatch ----

// True when `segs` starts with the segments of `prefix`; `len` gets their
// number.
bool under_prefix(const std::vector<std::string> &segs, const std::string &prefix, size_t *len)
{
    std::vector<std::string> p;
    if (prefix.empty() || !split_path(prefix, &p) || p.empty() || p.size() > segs.size())
        return false;
    for (size_t i = 0; i < p.size(); i++)
        if (segs[i] != p[i])
            return false;
    *len = p.size();
    return true;
}

// How much body a request may have: much for a CGI program that takes it
// as it arrives (a length is needed, since the program is told it before
// the body ends), a little for everything else.
uint64_t body_limit(conn *c, const http_request &r)
{
    std::string decoded;
    std::vector<std::string> segs;
    size_t n;
    c->streaming_wanted = !r.chunked && r.header("content-length") && url_decode(r.path, &decoded) &&
                          split_path(decoded, &segs) && !under_prefix(segs, g_cfg.qobi_prefix, &n) &&
                          under_prefix(segs, g_cfg.cgi_prefix, &n);
    return c->streaming_wanted ? MAX_CGI_BODY : MAX_BODY;
}

// A plain request while HTTPS is wanted: the same target on the HTTPS
// listener, at the host the client asked for (the server's address when it
// named none).
void redirect_to_https(conn *c, const http_request &r)
{
    std::string host;
    if (const std::string *h = r.header("host"))
        host = *h;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos)
        host.resize(colon);
    bool plain = !host.empty();
    for (char ch : host)
        plain = plain && (isalnum((unsigned char)ch) || strchr("-._[]:", ch));
    if (!plain)
        host = c->local_addr.find(':') != std::string::npos ? "[" + c->local_addr + "]" : c->local_addr;
    std::string url = "https://" + host;
    if (g_https_port != 443)
        url += ":" + std::to_string(g_https_port);
    url += r.target;
    respond(c, 302, "", {{"Location", url}});
}

void handle_request(conn *c)
{
    http_request &r = c->parser.request();
    c->busy = true;
    c->keep_alive = r.keep_alive;
    c->head_only = r.method == "HEAD";
    arm_timer(c, g_cfg.network_timeout);
    std::string decoded;
    std::vector<std::string> segs;
    if (r.path == "*") {
        respond(c, 200, "", {{"Allow", "GET, HEAD, POST, OPTIONS"}});
        return;
    }
    if (g_cfg.redirect_https && g_tls && g_https_port && !c->tls) {
        redirect_to_https(c, r);
        return;
    }
    if (!url_decode(r.path, &decoded)) {
        respond(c, 400, "");
        return;
    }
    if (!split_path(decoded, &segs)) {
        respond(c, 403, "");
        return;
    }
    size_t n;
    if (under_prefix(segs, g_cfg.qobi_prefix, &n)) {
        serve_bridge(c, r);
        return;
    }
    if (under_prefix(segs, g_cfg.cgi_prefix, &n)) {
        serve_cgi(c, r, segs, n);
        return;
    }
    serve_file(c, r, segs);
}

// Parses what has arrived; a complete request is answered, and the next one
// is taken when that answer is done (finish_response).
void conn_read_c(conn *c)
{
    flumo *s = c->io;
    if (c->lingering && !c->dead) {
        int len;
        while (flumo_get_read_buf(s, &len) && len > 0)
            flumo_consume(s, len);
        if (s->eof)
            conn_free(c);
        return;
    }
    while ((!c->busy || c->streaming) && !c->closing && !c->dead) {
        if (c->streaming) {
            // The body of a request being answered: on to the script, as
            // fast as it takes it.
            if (c->parser.state() == http_parser::DONE || c->parser.state() == http_parser::ERROR)
                return;
            if (c->waiting || (c->cgi && c->cgi->body.size() >= size_t(MAX_PENDING)))
                return;
        }
        int len;
        char *buf = flumo_get_read_buf(s, &len);
        if (!buf || len <= 0)
            return;
        bool was_started = c->parser.started();
        size_t used = c->parser.feed(buf, size_t(len));
        flumo_consume(s, int(used));
        if ((!was_started && c->parser.started()) || c->streaming)
            arm_timer(c, g_cfg.network_timeout);
        auto st = c->parser.state();
        if (c->streaming) {
            if (st == http_parser::ERROR) {
                conn_free(c); // the answer is under way: nothing else to say
                return;
            }
            cgi_feed(c);
            continue;
        }
        if (st == http_parser::ERROR) {
            respond_error_close(c, c->parser.status());
            return;
        }
        if (st == http_parser::DONE) {
            handle_request(c);
            return;
        }
        if (c->streaming_wanted && st != http_parser::HEAD) {
            // Run the script now and pass the body on as it comes.
            c->streaming = true;
            handle_request(c);
            if (c->cgi || c->waiting)
                continue;
            c->streaming = false;
            return;
        }
        if (st != http_parser::HEAD && !c->sent_continue) {
            c->sent_continue = true;
            if (c->parser.request().header("expect"))
                flumo_printf(s, "HTTP/1.1 100 Continue\r\n\r\n");
        }
    }
}

void conn_read(flumo *s, int) { conn_read_c(plain_conn(s)); }
void conn_read_tls(flumo *s, int) { conn_read_c(tls_conn(s)); }

// ---- listeners ----

struct listener {
    uloop_fd fd = {};
    bool tls = false;
};

std::string addr_text(const sockaddr_storage &ss, int *port)
{
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
        *port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
        *port = ntohs(a->sin6_port);
        // A v4 client on a dual-stack socket is shown as itself.
        if (!strncmp(buf, "::ffff:", 7) && strchr(buf, '.'))
            memmove(buf, buf + 7, strlen(buf + 7) + 1);
    }
    return buf;
}

void accept_cb(uloop_fd *u, unsigned int)
{
    bool tls = container_of(u, listener, fd)->tls;
    while (true) {
        sockaddr_storage peer;
        socklen_t plen = sizeof(peer);
        int fd = accept4(u->fd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        // Answers leave as they are written: a small one must not wait for
        // the client's acknowledgement of the one before.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (g_connections >= conn_count_limit()) {
            static const char busy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                       "Connection: close\r\n\r\n";
            ssize_t ignored = write(fd, busy, sizeof(busy) - 1);
            (void)ignored;
            close(fd);
            continue;
        }
        auto *c = new conn;
        g_connections++;
        c->peer_addr = addr_text(peer, &c->peer_port);
        sockaddr_storage local;
        socklen_t llen = sizeof(local);
        if (!getsockname(fd, reinterpret_cast<sockaddr *>(&local), &llen))
            c->local_addr = addr_text(local, &c->local_port);
        c->parser.set_body_limit([c](const http_request &r) { return body_limit(c, r); });
        c->timer.v.cb = timer_cb;
        c->timer.owner = c;
        c->resume.v.cb = resume_cb;
        c->resume.owner = c;
        c->sf.owner = c;
        flumo *s = &c->sf.v.stream;
        s->r.buffer_len = 16384;
        s->w.buffer_len = 16384;
        if (tls) {
            c->tls = std::make_unique<flumo_tls>();
            c->tls->owner = c;
            c->io = &c->tls->stream;
            c->io->notify_read = conn_read_tls;
            c->io->notify_write = notify_write_tls;
            c->io->notify_state = notify_state_tls;
            c->io->r.buffer_len = 16384;
            c->io->w.buffer_len = 16384;
            flumo_fd_init(&c->sf.v, fd);
            if (!flumo_tls_init(c->tls.get(), g_tls, s)) {
                ULOG_ERR("Failed to set up a TLS session\n");
                flumo_free(s);
                close(fd);
                delete c;
                g_connections--;
                continue;
            }
        } else {
            c->io = s;
            s->notify_read = conn_read;
            s->notify_write = notify_write;
            s->notify_state = notify_state;
            flumo_fd_init(&c->sf.v, fd);
        }
        arm_timer(c, g_cfg.network_timeout);
    }
}

bool kernel_has_ipv6()
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno != EAFNOSUPPORT;
    close(fd);
    return true;
}

// "addr:port", "[v6addr]:port" or a port alone (every address).
bool open_listener(const std::string &spec, bool tls, std::vector<std::unique_ptr<listener>> *out)
{
    std::string host, port;
    if (!spec.empty() && spec[0] == '[') {
        size_t close = spec.find("]:");
        if (close == std::string::npos)
            return false;
        host = spec.substr(1, close - 1);
        port = spec.substr(close + 2);
    } else if (spec.find(':') != std::string::npos) {
        size_t colon = spec.rfind(':');
        host = spec.substr(0, colon);
        port = spec.substr(colon + 1);
    } else {
        port = spec;
    }
    bool v6 = host.find(':') != std::string::npos;
    // The configuration lists the IPv6 addresses beside the IPv4 ones; a
    // kernel without IPv6 skips them.
    if (v6 && !kernel_has_ipv6()) {
        ULOG_INFO("Not listening on %s: the kernel has no IPv6\n", spec.c_str());
        return false;
    }
    int type = USOCK_TCP | USOCK_SERVER | USOCK_NONBLOCK | USOCK_NUMERIC;
    type |= v6 ? USOCK_IPV6ONLY : USOCK_IPV4ONLY;
    int fd = usock(type, host.empty() ? nullptr : host.c_str(), port.c_str());
    if (fd < 0) {
        ULOG_ERR("Failed to listen on %s: %s\n", spec.c_str(), strerror(errno));
        return false;
    }
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    int bound = 0;
    if (!getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len)) {
        std::string a = addr_text(ss, &bound);
        ULOG_INFO("Listening %s %s%s%s:%d\n", tls ? "with TLS on" : "on", ss.ss_family == AF_INET6 ? "[" : "",
                  a.c_str(), ss.ss_family == AF_INET6 ? "]" : "", bound);
        if (tls && !g_https_port)
            g_https_port = bound;
    }
    auto l = std::make_unique<listener>();
    l->fd.fd = fd;
    l->fd.cb = accept_cb;
    l->tls = tls;
    uloop_fd_add(&l->fd, ULOOP_READ);
    out->push_back(std::move(l));
    return true;
}

// ---- configuration ----

void read_int(vek_context *vc, vek_section *s, const char *name, int *out)
{
    vek_option *o = vek_lookup_option(vc, s, name);
    if (o && o->kind == VEK_TYPE_STRING) {
        char *end;
        long v = strtol(o->value.c_str(), &end, 10);
        if (*end || end == o->value.c_str() || v < 0 || v > INT_MAX)
            ULOG_WARN("Ignoring option %s: '%s' is no number\n", name, o->value.c_str());
        else
            *out = int(v);
    }
}

void read_string(vek_context *vc, vek_section *s, const char *name, std::string *out)
{
    vek_option *o = vek_lookup_option(vc, s, name);
    if (o && o->kind == VEK_TYPE_STRING)
        *out = o->value;
}

void load_config()
{
    vek_context *vc = vek_alloc_context();
    if (!vc)
        return;
    vek_set_confdir(vc, rooted("/etc/config").c_str());
    vek_set_savedir(vc, rooted("/tmp/.vek").c_str());
    vek_package *p = nullptr;
    vek_section *s = nullptr;
    if (vek_load(vc, "hastrel", &p) == VEK_OK && p)
        s = vek_lookup_section(vc, p, "main");
    if (s) {
        if (vek_option *o = vek_lookup_option(vc, s, "listen_http")) {
            g_cfg.listen.clear();
            if (o->kind == VEK_TYPE_LIST)
                g_cfg.listen.assign(o->items.begin(), o->items.end());
            else
                g_cfg.listen.push_back(o->value);
        }
        if (vek_option *o = vek_lookup_option(vc, s, "listen_https")) {
            g_cfg.listen_https.clear();
            if (o->kind == VEK_TYPE_LIST)
                g_cfg.listen_https.assign(o->items.begin(), o->items.end());
            else
                g_cfg.listen_https.push_back(o->value);
        }
        read_string(vc, s, "cert", &g_cfg.cert);
        read_string(vc, s, "key", &g_cfg.key);
        int redirect = 0;
        read_int(vc, s, "redirect_https", &redirect);
        g_cfg.redirect_https = redirect != 0;
        read_string(vc, s, "home", &g_cfg.home);
        read_string(vc, s, "cgi_prefix", &g_cfg.cgi_prefix);
        read_string(vc, s, "qobi_prefix", &g_cfg.qobi_prefix);
        read_int(vc, s, "max_requests", &g_cfg.max_requests);
        read_int(vc, s, "max_connections", &g_cfg.max_connections);
        read_int(vc, s, "script_timeout", &g_cfg.script_timeout);
        read_int(vc, s, "network_timeout", &g_cfg.network_timeout);
        read_int(vc, s, "http_keepalive", &g_cfg.http_keepalive);
    }
    vek_free_context(vc);
}

void usage()
{
    fprintf(stderr, "Usage: hastrel [-s <socket>] [-R <root directory>] [-p <address:port>]... "
                    "[-P <address:port>]...\n");
}

} // namespace

} // namespace hastrel

int main(int argc, char **argv)
{
    using namespace hastrel;
    const char *socket = nullptr;
    std::vector<std::string> listen, listen_https;
    int ch;
    while ((ch = getopt(argc, argv, "s:R:p:P:h")) != -1) {
        switch (ch) {
        case 's':
            socket = optarg;
            break;
        case 'R':
            g_cfg.root = optarg;
            break;
        case 'p':
            listen.push_back(optarg);
            break;
        case 'P':
            listen_https.push_back(optarg);
            break;
        default:
            usage();
            return 1;
        }
    }
    while (!g_cfg.root.empty() && g_cfg.root.back() == '/')
        g_cfg.root.pop_back();
    if (!g_cfg.root.empty() && g_cfg.root[0] != '/') {
        fprintf(stderr, "hastrel: the root directory must be an absolute path\n");
        return 1;
    }
    setenv("QUENDAY_ROOT", g_cfg.root.empty() ? "/" : g_cfg.root.c_str(), 1);
    signal(SIGPIPE, SIG_IGN);
    ulog_open(ULOG_STDIO, LOG_DAEMON, "hastrel");
    load_config();
    // Listeners given on the command line replace the configured ones: -p
    // alone leaves no HTTPS, unless -P names some.
    if (!listen.empty() || !listen_https.empty()) {
        g_cfg.listen = listen;
        g_cfg.listen_https = listen_https;
    }
    char buf[PATH_MAX];
    if (!realpath(rooted(g_cfg.home).c_str(), buf)) {
        ULOG_ERR("Document root %s: %s\n", rooted(g_cfg.home).c_str(), strerror(errno));
        return 1;
    }
    g_docroot = buf;

    if (uloop_init() < 0)
        return 1;
    std::vector<std::unique_ptr<listener>> listeners;
    for (auto &spec : g_cfg.listen)
        open_listener(spec, false, &listeners);
    if (!g_cfg.listen_https.empty()) {
        char host[256] = "";
        if (gethostname(host, sizeof(host) - 1) || !host[0])
            strcpy(host, "Quenday");
        // The certificate's name: the host name where it is a plain one.
        for (char *p = host; *p; p++)
            if (!isalnum((unsigned char)*p) && *p != '-' && *p != '.')
                *p = '-';
        std::string err;
        g_tls = tls_server_new(rooted(g_cfg.cert), rooted(g_cfg.key), host, &err);
        if (!g_tls)
            ULOG_ERR("No HTTPS: %s\n", err.c_str());
        for (auto &spec : g_cfg.listen_https)
            if (g_tls)
                open_listener(spec, true, &listeners);
    }
    if (listeners.empty()) {
        ULOG_ERR("No address to listen on\n");
        return 1;
    }
    qobi_context *ctx = qobi_connect_timeout(socket, 5000);
    if (ctx)
        qobi_add_uloop(ctx);
    else
        ULOG_WARN("Failed to connect to qobi: the bus bridge answers with errors\n");
    bridge_setup(ctx, (g_cfg.network_timeout > 0 ? g_cfg.network_timeout : 30) * 1000);
    uloop_run();
    for (auto &l : listeners) {
        uloop_fd_delete(&l->fd);
        close(l->fd.fd);
    }
    if (ctx)
        qobi_free(ctx);
    tls_server_free(g_tls);
    uloop_done();
    return 0;
}
