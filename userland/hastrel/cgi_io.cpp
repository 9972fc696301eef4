// cgi-io: the upload, download, command and backup gateway of the web
// interface, one CGI program called by four names.
//
//   cgi-upload    multipart fields sessionid, filename (the target path),
//                 filemode (octal, default 600), filedata
//   cgi-download  form fields sessionid, path[, filename]
//   cgi-exec      form fields sessionid, command[, filename]
//   cgi-backup    form field sessionid
//
// Every request needs a session that grants scope "cgi-io" ("upload" with
// "write", "download", "exec" and "backup" with "read") and, but for the
// backup, scope "file" for the path ("write" or "read") or the command
// line ("exec"). Paths are resolved (links followed) before they are
// matched, so a granted directory never reaches out through ".." or a
// link. The backup is the configuration archive of the upgrade tool
// ("sysupgrade --create-backup -"), streamed as it is written.
#include "http.h"

#include <qobi/libqobi.h>
#include <vadudevud/blobmsg.h>
#include <vadudevud/utils.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <ctime>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr size_t MAX_FORM = 102400;      // urlencoded forms
constexpr uint64_t MAX_UPLOAD = 64ull * 1024 * 1024; // what the server passes on at most

std::string g_root; // "" = /

void answer(int status, const char *text)
{
    printf("Status: %d %s\r\nContent-Type: text/plain\r\n\r\n%s\n", status, hastrel::status_text(status),
           text);
    fflush(stdout);
}

std::string getenv_str(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

// Reads the body; false when it is longer than `limit` or shorter than
// announced.
bool read_body(size_t limit, std::string *out)
{
    std::string len = getenv_str("CONTENT_LENGTH");
    char *end;
    unsigned long long n = strtoull(len.c_str(), &end, 10);
    if (*end || n > limit)
        return false;
    out->resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(0, out->data() + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

std::string form_decode(const std::string &in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%' && i + 2 < in.size() && isxdigit((unsigned char)in[i + 1]) &&
                   isxdigit((unsigned char)in[i + 2])) {
            out += char(strtol(in.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

std::map<std::string, std::string> parse_form(const std::string &body)
{
    std::map<std::string, std::string> f;
    size_t start = 0;
    while (start < body.size()) {
        size_t amp = body.find('&', start);
        if (amp == std::string::npos)
            amp = body.size();
        std::string pair = body.substr(start, amp - start);
        size_t eq = pair.find('=');
        std::string k = form_decode(pair.substr(0, eq));
        if (!f.count(k))
            f[k] = eq == std::string::npos ? "" : form_decode(pair.substr(eq + 1));
        start = amp + 1;
    }
    return f;
}

// The value of attribute `name` in a header value ("a; name=value" or
// name="value").
std::string header_attr(const std::string &value, const char *name)
{
    size_t pos = 0;
    while ((pos = value.find(';', pos)) != std::string::npos) {
        pos++;
        while (pos < value.size() && value[pos] == ' ')
            pos++;
        size_t eq = value.find('=', pos);
        if (eq == std::string::npos)
            break;
        if (strcasecmp(value.substr(pos, eq - pos).c_str(), name))
            continue;
        std::string v = value.substr(eq + 1);
        if (!v.empty() && v[0] == '"') {
            size_t close = v.find('"', 1);
            return v.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        }
        return v.substr(0, v.find(';'));
    }
    return "";
}

// ---- the session ----

qobi_context *g_ctx;

void access_cb(qobi_request *req, int, blob_attr *msg)
{
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, msg, rem)
        if (!strcmp(blobmsg_name(cur), "access") && blobmsg_type(cur) == BLOBMSG_TYPE_BOOL)
            *static_cast<bool *>(req->priv) = blobmsg_get_bool(cur);
}

bool allowed(const std::string &sid, const char *scope, const std::string &object, const char *function)
{
    uint32_t id;
    if (!g_ctx || qobi_lookup_id(g_ctx, "session", &id))
        return false;
    blob_buf b = {};
    blobmsg_buf_init(&b);
    blobmsg_add_string(&b, "qobi_rpc_session", sid.c_str());
    blobmsg_add_string(&b, "scope", scope);
    blobmsg_add_string(&b, "object", object.c_str());
    blobmsg_add_string(&b, "function", function);
    bool ok = false;
    int ret = qobi_invoke(g_ctx, id, "access", blob_buf_head(&b), access_cb, &ok, 5000);
    blob_buf_free(&b);
    return !ret && ok;
}

// ---- paths ----

// What the absolute path really names in our tree, or "".
std::string resolve(const std::string &path)
{
    std::string out;
    return path_resolve_below(g_root, path, &out) ? out : "";
}

// ---- the three operations ----

// The request body, read in pieces as the upload needs it.
struct body_reader {
    uint64_t left = 0;
    bool more(std::string *buf)
    {
        if (!left)
            return false;
        char chunk[65536];
        size_t want = left < sizeof(chunk) ? size_t(left) : sizeof(chunk);
        ssize_t n;
        do
            n = read(0, chunk, want);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            left = 0;
            return false;
        }
        left -= uint64_t(n);
        buf->append(chunk, size_t(n));
        return true;
    }
};

struct upload_file {
    std::string path, real, tmp;
    fd_guard fd;
    size_t size = 0;
    md5_ctx md5;
    bool write(const char *data, size_t len)
    {
        md5_hash(data, len, &md5);
        size += len;
        while (len) {
            ssize_t n = ::write(fd.fd, data, len);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            len -= size_t(n);
        }
        return true;
    }
    ~upload_file()
    {
        if (fd.fd >= 0)
            unlink(tmp.c_str());
    }
};

// Checks the fields that came before the file and opens its temporary
// file: 0 or the status to answer.
int open_upload(const std::map<std::string, std::string> &f, upload_file *up)
{
    auto sid = f.find("sessionid"), name = f.find("filename");
    if (sid == f.end() || name == f.end())
        return 400;
    up->path = resolve(name->second);
    if (up->path.empty())
        return 400;
    if (!allowed(sid->second, "cgi-io", "upload", "write") || !allowed(sid->second, "file", up->path, "write"))
        return 403;
    // A temporary file beside the target, renamed over it when complete.
    up->real = g_root + up->path;
    up->tmp = up->real + ".XXXXXX";
    up->fd.reset(mkstemp(up->tmp.data()));
    if (up->fd.fd < 0)
        return 500;
    md5_begin(&up->md5);
    return 0;
}

// Streams a multipart/form-data body: small fields are kept, the field
// "filedata" goes to its file as it arrives, once the session and the
// target named before it have been checked. Nothing is stored for a
// request that is not allowed.
int upload(const std::string &boundary, uint64_t length)
{
    if (boundary.empty() || boundary.size() > 200) {
        answer(400, "Invalid multipart body");
        return 0;
    }
    const std::string delim = "--" + boundary, sep = "\r\n" + delim;
    body_reader in;
    in.left = length;
    std::string buf;
    std::map<std::string, std::string> f;
    upload_file up;
    bool have_file = false;
    size_t kept = 0; // bytes of the small fields
    auto need = [&](size_t n) {
        while (buf.size() < n)
            if (!in.more(&buf))
                return false;
        return true;
    };
    auto bad = [&](int status, const char *text) {
        answer(status, text);
        return 0;
    };
    if (!need(delim.size()) || buf.compare(0, delim.size(), delim))
        return bad(400, "Invalid multipart body");
    size_t pos = delim.size();
    while (true) {
        if (!need(pos + 2))
            return bad(400, "Invalid multipart body");
        if (!buf.compare(pos, 2, "--"))
            break;
        if (buf.compare(pos, 2, "\r\n"))
            return bad(400, "Invalid multipart body");
        pos += 2;
        buf.erase(0, pos);
        pos = 0;
        size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (buf.size() > hastrel::MAX_HEAD || !in.more(&buf))
                return bad(400, "Invalid multipart body");
        }
        std::string name;
        for (size_t line = 0; line < head_end;) {
            size_t eol = buf.find("\r\n", line);
            std::string h = buf.substr(line, eol - line);
            size_t colon = h.find(':');
            if (colon != std::string::npos && !strcasecmp(h.substr(0, colon).c_str(), "Content-Disposition"))
                name = header_attr(h.substr(colon + 1), "name");
            line = eol + 2;
        }
        buf.erase(0, head_end + 4);
        bool is_file = name == "filedata";
        if (is_file) {
            if (have_file)
                return bad(400, "More than one filedata");
            if (int st = open_upload(f, &up))
                return bad(st, st == 403 ? "Permission denied" : st == 500 ? "Failed to store the file" :
                                                                      "Missing or invalid sessionid or filename");
            have_file = true;
        }
        std::string value;
        while (true) {
            size_t end = buf.find(sep);
            size_t take = end != std::string::npos ? end : buf.size() > sep.size() ? buf.size() - sep.size() : 0;
            if (is_file) {
                if (!up.write(buf.data(), take))
                    return bad(500, "Failed to store the file");
            } else {
                value.append(buf, 0, take);
                if (kept + value.size() > MAX_FORM)
                    return bad(413, "Fields too large");
            }
            buf.erase(0, take);
            if (end != std::string::npos)
                break;
            if (!in.more(&buf))
                return bad(400, "Invalid multipart body");
        }
        kept += value.size();
        if (!is_file && !name.empty() && !f.count(name))
            f[name] = value;
        pos = sep.size(); // buf starts with the separator
    }
    if (!have_file)
        return bad(400, "Missing sessionid, filename or filedata");
    mode_t mode = 0600;
    auto fm = f.find("filemode");
    if (fm != f.end() && !fm->second.empty()) {
        char *end;
        unsigned long m = strtoul(fm->second.c_str(), &end, 8);
        if (*end || m > 0777)
            return bad(400, "Invalid filemode");
        mode = mode_t(m);
    }
    bool ok = fchmod(up.fd.fd, mode) == 0 && fsync(up.fd.fd) == 0;
    up.fd.reset();
    if (!ok || rename(up.tmp.c_str(), up.real.c_str())) {
        unlink(up.tmp.c_str());
        return bad(500, "Failed to store the file");
    }
    unsigned char sum[16];
    md5_end(sum, &up.md5);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    printf("Status: 200 OK\r\nContent-Type: application/json\r\n\r\n{\"size\":%zu,\"checksum\":\"%s\"}\n",
           up.size, hex);
    return 0;
}

void attachment_header(const std::map<std::string, std::string> &f)
{
    auto fn = f.find("filename");
    if (fn == f.end() || fn->second.empty())
        return;
    std::string safe;
    for (char c : fn->second)
        if (c != '"' && c != '\\' && (unsigned char)c >= ' ')
            safe += c;
    printf("Content-Disposition: attachment; filename=\"%s\"\r\n", safe.c_str());
}

int download(const std::map<std::string, std::string> &f)
{
    auto sid = f.find("sessionid"), p = f.find("path");
    if (sid == f.end() || p == f.end()) {
        answer(400, "Missing sessionid or path");
        return 0;
    }
    std::string path = resolve(p->second);
    if (path.empty()) {
        answer(404, "No such file");
        return 0;
    }
    if (!allowed(sid->second, "cgi-io", "download", "read") || !allowed(sid->second, "file", path, "read")) {
        answer(403, "Permission denied");
        return 0;
    }
    fd_guard fd(open((g_root + path).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat sb;
    if (fd.fd < 0 || fstat(fd.fd, &sb) || !(S_ISREG(sb.st_mode) || S_ISBLK(sb.st_mode))) {
        answer(fd.fd < 0 && errno == ENOENT ? 404 : 403, "Cannot read the file");
        return 0;
    }
    printf("Status: 200 OK\r\nContent-Type: application/octet-stream\r\n");
    attachment_header(f);
    printf("\r\n");
    fflush(stdout);
    char buf[16384];
    ssize_t n;
    while ((n = read(fd.fd, buf, sizeof(buf))) > 0)
        if (fwrite(buf, 1, size_t(n), stdout) != size_t(n))
            return 1;
    fflush(stdout);
    return 0;
}

// Undoes the client's escaping: a backslash takes the next character as it
// is; unescaped blanks separate the arguments.
bool split_command(const std::string &line, std::vector<std::string> *argv)
{
    std::string cur;
    bool have = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '\\') {
            if (++i == line.size())
                return false;
            cur += line[i];
            have = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (have)
                argv->push_back(cur);
            cur.clear();
            have = false;
        } else {
            cur += c;
            have = true;
        }
    }
    if (have)
        argv->push_back(cur);
    return !argv->empty();
}

int exec_command(const std::map<std::string, std::string> &f)
{
    auto sid = f.find("sessionid"), cmd = f.find("command");
    std::vector<std::string> argv;
    if (sid == f.end() || cmd == f.end() || !split_command(cmd->second, &argv) || argv[0][0] != '/') {
        answer(400, "Missing or invalid sessionid or command");
        return 0;
    }
    std::string line;
    for (auto &a : argv)
        line += (line.empty() ? "" : " ") + a;
    if (!allowed(sid->second, "cgi-io", "exec", "read") || !allowed(sid->second, "file", line, "exec")) {
        answer(403, "Permission denied");
        return 0;
    }
    std::string program = g_root + argv[0];
    if (access(program.c_str(), X_OK)) {
        answer(404, "No such command");
        return 0;
    }
    printf("Status: 200 OK\r\nContent-Type: application/octet-stream\r\n");
    attachment_header(f);
    printf("\r\n");
    fflush(stdout);
    // The program itself, never a shell: the arguments arrive as given.
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 2);
    }
    std::string rootenv = "QUENDAY_ROOT=" + (g_root.empty() ? std::string("/") : g_root);
    char *envp[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), rootenv.data(), nullptr};
    execve(program.c_str(), args.data(), envp);
    return 1;
}

// The archive's file name: "backup-<host name>-<date>.tar.gz", the host
// name as the kernel has it, reduced to characters that need no quoting.
std::string backup_filename()
{
    std::string host;
    if (FILE *fp = fopen((g_root + "/proc/sys/kernel/hostname").c_str(), "re")) {
        char line[256];
        if (fgets(line, sizeof(line), fp))
            host = line;
        fclose(fp);
    }
    struct utsname u;
    if (host.empty() && !uname(&u))
        host = u.nodename;
    std::string safe;
    for (char c : host)
        if (isalnum((unsigned char)c) || c == '-' || c == '_' || c == '.')
            safe += c;
    if (safe.empty())
        safe = "device";
    char date[16] = "";
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm))
        strftime(date, sizeof(date), "%Y-%m-%d", &tm);
    return "backup-" + safe + "-" + date + ".tar.gz";
}

bool write_all(const char *data, size_t len)
{
    return fwrite(data, 1, len, stdout) == len;
}

// Runs the upgrade tool's backup command and streams its archive. The
// headers wait for the archive's first bytes: a tool that fails before it
// writes anything is answered as a failure, not as an empty download.
int backup(const std::map<std::string, std::string> &f)
{
    auto sid = f.find("sessionid");
    if (sid == f.end() || sid->second.empty()) {
        answer(400, "Missing sessionid");
        return 0;
    }
    if (!allowed(sid->second, "cgi-io", "backup", "read")) {
        answer(403, "Permission denied");
        return 0;
    }
    std::string program = g_root + "/sbin/sysupgrade";
    if (access(program.c_str(), X_OK)) {
        answer(404, "No backup tool");
        return 0;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC)) {
        answer(500, "Failed to create the configuration backup.");
        return 0;
    }
    std::string rootenv = "QUENDAY_ROOT=" + (g_root.empty() ? std::string("/") : g_root);
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        answer(500, "Failed to create the configuration backup.");
        return 0;
    }
    if (!pid) {
        int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 2) < 0 || dup2(out[1], 1) < 0)
            _exit(127);
        char *args[] = {const_cast<char *>("/sbin/sysupgrade"), const_cast<char *>("--create-backup"),
                        const_cast<char *>("-"), nullptr};
        char *envp[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), rootenv.data(), nullptr};
        execve(program.c_str(), args, envp);
        _exit(127);
    }
    close(out[1]);
    fd_guard in(out[0]);
    auto reap = [&] {
        int st;
        while (waitpid(pid, &st, 0) < 0)
            if (errno != EINTR)
                return false;
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    };
    char buf[16384];
    ssize_t n;
    do
        n = read(in.fd, buf, sizeof(buf));
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        reap();
        answer(500, "Failed to create the configuration backup.");
        return 0;
    }
    printf("Status: 200 OK\r\nContent-Type: application/x-targz\r\n"
           "Content-Disposition: attachment; filename=\"%s\"\r\n\r\n",
           backup_filename().c_str());
    bool ok = write_all(buf, size_t(n));
    while (ok) {
        n = read(in.fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        ok = write_all(buf, size_t(n));
    }
    fflush(stdout);
    if (!ok)
        kill(pid, SIGTERM);
    // Once the archive streams the status is sent: a later failure can
    // only cut it short, which the archive's own end shows.
    reap();
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    (void)argc;
    g_root = getenv_str("QUENDAY_ROOT");
    while (!g_root.empty() && g_root.back() == '/')
        g_root.pop_back();
    const char *name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    if (getenv_str("REQUEST_METHOD") != "POST") {
        printf("Status: 405 Method Not Allowed\r\nAllow: POST\r\nContent-Type: text/plain\r\n\r\n"
               "Method Not Allowed\n");
        return 0;
    }
    bool is_upload = !strcmp(name, "cgi-upload");
    if (!is_upload && strcmp(name, "cgi-download") && strcmp(name, "cgi-exec") && strcmp(name, "cgi-backup")) {
        answer(404, "Unknown gateway function");
        return 0;
    }
    std::string type = getenv_str("CONTENT_TYPE");
    std::string length = getenv_str("CONTENT_LENGTH");
    char *end;
    unsigned long long n = strtoull(length.c_str(), &end, 10);
    // A form request without a body has no fields (and so no session); an
    // upload needs its length.
    if ((length.empty() && is_upload) || *end || n > (is_upload ? MAX_UPLOAD : MAX_FORM)) {
        answer(413, "Invalid or oversized request body");
        return 0;
    }
    if (is_upload && strncasecmp(type.c_str(), "multipart/form-data", 19)) {
        answer(400, "Invalid multipart body");
        return 0;
    }
    std::map<std::string, std::string> fields;
    if (!is_upload) {
        std::string body;
        if (!read_body(MAX_FORM, &body)) {
            answer(400, "Short request body");
            return 0;
        }
        fields = parse_form(body);
    }
    g_ctx = qobi_connect_timeout((g_root + "/var/run/qobi/qobi.sock").c_str(), 5000);
    int ret;
    if (is_upload)
        ret = upload(header_attr(type, "boundary"), n);
    else if (!strcmp(name, "cgi-download"))
        ret = download(fields);
    else if (!strcmp(name, "cgi-backup"))
        ret = backup(fields);
    else
        ret = exec_command(fields);
    if (g_ctx)
        qobi_free(g_ctx);
    return ret;
}
