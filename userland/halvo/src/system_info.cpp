// The `system` object's board and run-time information, the firmware image
// validator and the hand-over to the upgrade daemon.
#include "halvo.h"

#include <vadudevud/blobmsg_json.h>
#include <vadudevud/utils.h>

#include <json-c/json.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

const char *system_root = "";
const char *system_validator = "/usr/libexec/validate_firmware_image";
const char *system_upgraded = "/sbin/upgraded";

namespace {

std::string rooted(const char *path) { return std::string(system_root) + path; }

// The first line of a file without its newline; false when it cannot be read.
bool read_first_line(const std::string &path, std::string &out)
{
    std::ifstream f(path);
    if (!f || !std::getline(f, out))
        return false;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return true;
}

// The value of the first "key : value" line of /proc/cpuinfo among `keys`
// (in the order of keys; with `names_only`, in file order and skipping
// plain numbers, which are CPU indexes rather than names).
bool cpuinfo_value(const std::vector<const char *> &keys, std::string &out, bool names_only = false)
{
    std::ifstream f(rooted("/proc/cpuinfo"));
    std::vector<std::pair<std::string, std::string>> lines;
    std::string line;
    while (std::getline(f, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        while (!key.empty() && isspace((unsigned char)key.back()))
            key.pop_back();
        std::string value = line.substr(colon + 1);
        size_t start = value.find_first_not_of(" \t");
        value = start == std::string::npos ? "" : value.substr(start);
        lines.emplace_back(key, value);
    }
    if (names_only) {
        for (auto &l : lines)
            for (const char *k : keys)
                if (!strcasecmp(l.first.c_str(), k) && !l.second.empty() &&
                    l.second.find_first_not_of("0123456789") != std::string::npos) {
                    out = l.second;
                    return true;
                }
        return false;
    }
    for (const char *k : keys)
        for (auto &l : lines)
            if (!strcasecmp(l.first.c_str(), k)) {
                out = l.second;
                return true;
            }
    return false;
}

// The type mounted on `mountpoint` in /proc/self/mounts (the last such line).
std::string mount_type(const char *mountpoint)
{
    std::ifstream f(rooted("/proc/self/mounts"));
    std::string line, type;
    while (std::getline(f, line)) {
        std::istringstream ss(line);
        std::string dev, mp, t;
        ss >> dev >> mp >> t;
        if (mp == mountpoint)
            type = t;
    }
    return type;
}

// KEY='value' or KEY="value" or KEY=value lines of the release file.
std::map<std::string, std::string> release_fields()
{
    std::map<std::string, std::string> out;
    std::ifstream f(rooted("/etc/quenday_release"));
    std::string line;
    while (std::getline(f, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (value.size() >= 2 && (value[0] == '\'' || value[0] == '"') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        out[key] = value;
    }
    return out;
}

} // namespace

bool system_board(blob_buf *b)
{
    struct utsname u;
    if (uname(&u))
        return false;
    blobmsg_add_string(b, "kernel", u.release);
    blobmsg_add_string(b, "hostname", u.nodename);
    std::string v;
    if (cpuinfo_value({"system type"}, v) || cpuinfo_value({"processor", "cpu", "model name"}, v, true))
        blobmsg_add_string(b, "system", v.c_str());
    if (read_first_line(rooted("/tmp/sysinfo/model"), v) || read_first_line(rooted("/proc/device-tree/model"), v) ||
        cpuinfo_value({"machine", "hardware"}, v))
        blobmsg_add_string(b, "model", v.c_str());
    if (read_first_line(rooted("/tmp/sysinfo/board_name"), v)) {
        blobmsg_add_string(b, "board_name", v.c_str());
    } else {
        // The compatible list's entries end in zeros: the first one.
        std::ifstream f(rooted("/proc/device-tree/compatible"));
        std::string first;
        if (f && std::getline(f, first, '\0') && !first.empty())
            blobmsg_add_string(b, "board_name", first.c_str());
    }
    std::string root = mount_type("/");
    if (root == "overlay")
        root = mount_type("/rom");
    if (getenv("INITRAMFS") || root == "rootfs")
        root = "initramfs";
    if (!root.empty())
        blobmsg_add_string(b, "rootfs_type", root.c_str());
    auto rel = release_fields();
    void *t = blobmsg_open_table(b, "release");
    const std::pair<const char *, const char *> fields[] = {
        {"DISTRIB_ID", "distribution"},     {"DISTRIB_RELEASE", "version"},
        {"DISTRIB_REVISION", "revision"},   {"DISTRIB_CODENAME", "codename"},
        {"DISTRIB_TARGET", "target"},       {"DISTRIB_DESCRIPTION", "description"},
    };
    for (auto &f : fields) {
        auto it = rel.find(f.first);
        if (it != rel.end())
            blobmsg_add_string(b, f.second, it->second.c_str());
    }
    blobmsg_close_table(b, t);
    return true;
}

namespace {

void add_fs(blob_buf *b, const char *name, const char *path)
{
    struct statvfs s;
    if (statvfs(path, &s))
        return;
    uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
    void *t = blobmsg_open_table(b, name);
    blobmsg_add_u64(b, "total", s.f_blocks * unit / 1024);
    blobmsg_add_u64(b, "free", s.f_bfree * unit / 1024);
    blobmsg_add_u64(b, "used", (s.f_blocks - s.f_bfree) * unit / 1024);
    blobmsg_add_u64(b, "avail", s.f_bavail * unit / 1024);
    blobmsg_close_table(b, t);
}

} // namespace

bool system_info(blob_buf *b)
{
    struct sysinfo si;
    if (sysinfo(&si))
        return false;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    blobmsg_add_u32(b, "localtime", uint32_t(now + tm.tm_gmtoff));
    blobmsg_add_u32(b, "uptime", uint32_t(si.uptime));
    void *a = blobmsg_open_array(b, "load");
    for (int i = 0; i < 3; i++)
        blobmsg_add_u32(b, nullptr, uint32_t(si.loads[i]));
    blobmsg_close_array(b, a);

    uint64_t available = 0, cached = 0;
    std::ifstream mi(rooted("/proc/meminfo"));
    std::string key;
    uint64_t value;
    std::string unit;
    while (mi >> key >> value) {
        std::getline(mi, unit);
        if (key == "MemAvailable:")
            available = value * 1024;
        else if (key == "Cached:")
            cached = value * 1024;
    }
    uint64_t m = si.mem_unit ? si.mem_unit : 1;
    void *t = blobmsg_open_table(b, "memory");
    blobmsg_add_u64(b, "total", si.totalram * m);
    blobmsg_add_u64(b, "free", si.freeram * m);
    blobmsg_add_u64(b, "shared", si.sharedram * m);
    blobmsg_add_u64(b, "buffered", si.bufferram * m);
    blobmsg_add_u64(b, "available", available);
    blobmsg_add_u64(b, "cached", cached);
    blobmsg_close_table(b, t);
    add_fs(b, "root", rooted("/").c_str());
    add_fs(b, "tmp", rooted("/tmp").c_str());
    t = blobmsg_open_table(b, "swap");
    blobmsg_add_u64(b, "total", si.totalswap * m);
    blobmsg_add_u64(b, "free", si.freeswap * m);
    blobmsg_close_table(b, t);
    return true;
}

bool system_parse_validation(const std::string &text, blob_buf *b, std::string &err)
{
    const char *prefix = "Firmware image couldn't be validated: ";
    if (text.empty()) {
        err = std::string(prefix) + "no JSON input";
        return false;
    }
    json_tokener *tok = json_tokener_new();
    if (!tok) {
        err = std::string(prefix) + "json_tokener_new() failed";
        return false;
    }
    json_object *obj = json_tokener_parse_ex(tok, text.data(), int(text.size()));
    json_tokener_error jerr = json_tokener_get_error(tok);
    bool ok = false;
    if (jerr == json_tokener_continue) {
        err = std::string(prefix) + "incomplete JSON input";
    } else if (jerr != json_tokener_success || !obj) {
        err = std::string(prefix) + "failed to parse JSON: " + json_tokener_error_desc(jerr) + " (" +
              std::to_string(int(jerr)) + ")";
    } else if (json_object_get_type(obj) != json_type_object) {
        err = std::string(prefix) + "result is not an JSON object";
    } else {
        ok = blobmsg_add_object(b, obj);
        if (!ok)
            err = std::string(prefix) + "failed to parse JSON: conversion (0)";
    }
    if (obj)
        json_object_put(obj);
    json_tokener_free(tok);
    return ok;
}

bool system_validate_image(const char *path, blob_buf *b, std::string &err)
{
    const char *prefix = "Firmware image couldn't be validated: ";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC)) {
        err = std::string(prefix) + "pipe() failed: " + strerror(errno) + " (" + std::to_string(errno) + ")";
        return false;
    }
    pid_t pid = halvo_fork();
    if (pid < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        err = std::string(prefix) + "fork() failed: " + strerror(e) + " (" + std::to_string(e) + ")";
        return false;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, STDIN_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        execl(system_validator, system_validator, path, (char *)nullptr);
        _exit(EXIT_FAILURE);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            close(fds[0]);
            waitpid(pid, nullptr, 0);
            err = std::string(prefix) + "read() failed: " + strerror(e) + " (" + std::to_string(e) + ")";
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, size_t(n));
    }
    close(fds[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return system_parse_validation(text, b, err);
}

bool system_upgrade_env(blob_attr *options, std::vector<std::string> &env, std::string &err)
{
    if (!options)
        return true;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, options, rem) {
        const char *name = blobmsg_name(cur);
        std::string var = "UPGRADE_OPT_";
        for (const char *p = name; *p; p++) {
            if (!isalnum((unsigned char)*p) && *p != '_') {
                err = std::string("Option \"") + name + "\" contains invalid characters";
                return false;
            }
            var += char(toupper((unsigned char)*p));
        }
        long value;
        switch (blobmsg_type(cur)) {
        case BLOBMSG_TYPE_INT16:
            value = int16_t(blobmsg_get_u16(cur));
            break;
        case BLOBMSG_TYPE_BOOL:
            value = blobmsg_get_bool(cur);
            break;
        case BLOBMSG_TYPE_INT32:
            value = int32_t(blobmsg_get_u32(cur));
            break;
        default:
            err = std::string("Option \"") + name + "\" has unsupported type: " + std::to_string(blobmsg_type(cur));
            return false;
        }
        env.push_back(var + "=" + std::to_string(value));
    }
    return true;
}

int system_upgrade_exec(const char *path, const char *command, const char *backup, const char *prefix,
                        const std::vector<std::string> &env)
{
    int longest = service_stop_for_upgrade();
    inittab_stop_respawn();
    if (longest > 0)
        sleep(unsigned(longest));

    int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool chrooted = root >= 0 && !chroot(prefix) && !chdir("/");
    if (!chrooted) {
        fprintf(stderr, "Failed to chroot for upgraded exec.\n");
    } else {
        int wdt = watchdog_fd();
        if (wdt >= 0) {
            watchdog_set_cloexec(false);
            setenv("WDTFD", std::to_string(wdt).c_str(), 1);
        }
        if (backup)
            setenv("UPGRADE_BACKUP", backup, 1);
        for (const std::string &e : env) {
            size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
        }
        execl(system_upgraded, system_upgraded, path, command ? command : "", (char *)nullptr);
        fprintf(stderr, "Failed to exec upgraded.\n");
        unsetenv("WDTFD");
        watchdog_set_cloexec(true);
        if (fchdir(root) || chroot(".")) {
            fprintf(stderr, "Failed to reset chroot, exiting.\n");
            exit(EXIT_FAILURE);
        }
        chdir("/");
    }
    if (root >= 0)
        close(root);
    // The upgrade did not start: what was stopped for it runs again.
    service_restart_all();
    inittab_resume();
    return -1;
}
