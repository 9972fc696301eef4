// velmor-bwc: the bandwidth and load collector of the web interface's
// real-time graphs. As a client it makes sure the collector runs (pinging
// it with SIGUSR1, or starting it) and prints one of its files as the
// members of a JSON array; as the collector it samples interface traffic,
// connection counts and the load average once per second into files of 60
// big-endian records, and ends after its idle time-out.
//
// QUENDAY_ROOT (default "/") prefixes every file it reads and writes, so
// that tests run it on a tree of their own; processes are the system's.
#include <cerrno>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int NRECORDS = 60;
constexpr int DEFAULT_TIMEOUT = 30;

std::string g_root;

std::string rooted(const std::string &p) { return g_root + p; }

const std::string DB_DIR = "/var/lib/velmor-bwc";
const std::string PID_FILE = "/var/run/velmor-bwc.pid";

// On-disk records, all fields big-endian.
struct __attribute__((packed)) traffic_rec {
    uint32_t time;
    uint64_t rxb, rxp, txb, txp;
};
struct __attribute__((packed)) quad_rec {
    uint32_t time;
    uint32_t a, b, c;
};

uint64_t be64(uint64_t v) { return __builtin_bswap64(v); }
uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }

void usage() {
    fprintf(stderr, "Usage:\n"
                    "  velmor-bwc [-t timeout] -i ifname\n"
                    "  velmor-bwc [-t timeout] -r radiodev\n"
                    "  velmor-bwc [-t timeout] -c\n"
                    "  velmor-bwc [-t timeout] -l\n");
}

// Device names only: they become file names below the data directory.
bool valid_device(const char *name) {
    size_t n = strlen(name);
    if (n == 0 || n > 15 || !strcmp(name, ".") || !strcmp(name, "..")) return false;
    for (const char *p = name; *p; p++)
        if (!isalnum((unsigned char)*p) && !strchr("-_.@:", *p)) return false;
    return true;
}

bool read_u64(const std::string &path, uint64_t *out) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return false;
    unsigned long long v = 0;
    bool ok = fscanf(f, "%llu", &v) == 1;
    fclose(f);
    *out = v;
    return ok;
}

bool mkdirs(const std::string &path) {
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        cur = path.substr(0, j);
        if (!cur.empty() && mkdir(cur.c_str(), 0700) < 0 && errno != EEXIST) return false;
        i = j + 1;
    }
    return true;
}

// Appends a record of `size` bytes whose first word is its (big-endian)
// time, when it is newer than the file's last one: the oldest is dropped.
void update_file(const std::string &path, const void *rec, size_t size) {
    size_t total = size * NRECORDS;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0 || (size_t)st.st_size != total) {
        // Missing or damaged: 60 empty records, put in place whole so that
        // a reader never finds a short file.
        if (fd >= 0) close(fd);
        std::string tmp = path + ".tmp";
        fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        std::vector<char> zero(total, 0);
        if (pwrite(fd, zero.data(), total, 0) != (ssize_t)total || rename(tmp.c_str(), path.c_str()) < 0) {
            close(fd);
            unlink(tmp.c_str());
            return;
        }
    }
    std::vector<char> buf(total);
    if (pread(fd, buf.data(), total, 0) != (ssize_t)total) {
        close(fd);
        return;
    }
    uint32_t last, now;
    memcpy(&last, buf.data() + total - size, 4);
    memcpy(&now, rec, 4);
    if (be32(now) > be32(last)) {
        memmove(buf.data(), buf.data() + size, total - size);
        memcpy(buf.data() + total - size, rec, size);
        (void)!pwrite(fd, buf.data(), total, 0);
    }
    close(fd);
}

void sample_interfaces(uint32_t now) {
    std::string base = rooted("/sys/class/net");
    DIR *d = opendir(base.c_str());
    if (!d) return;
    mkdirs(rooted(DB_DIR + "/if"));
    while (dirent *e = readdir(d)) {
        if (!valid_device(e->d_name)) continue;
        std::string s = base + "/" + e->d_name + "/statistics/";
        uint64_t rxb, rxp, txb, txp;
        if (!read_u64(s + "rx_bytes", &rxb) || !read_u64(s + "rx_packets", &rxp) ||
            !read_u64(s + "tx_bytes", &txb) || !read_u64(s + "tx_packets", &txp))
            continue;
        traffic_rec r{be32(now), be64(rxb), be64(rxp), be64(txb), be64(txp)};
        update_file(rooted(DB_DIR + "/if/" + e->d_name), &r, sizeof r);
    }
    closedir(d);
}

// UDP, TCP and other flows; TIME_WAIT entries and loopback flows skipped.
void sample_connections(uint32_t now) {
    FILE *f = fopen(rooted("/proc/net/nf_conntrack").c_str(), "r");
    if (!f) f = fopen(rooted("/proc/net/ip_conntrack").c_str(), "r");
    if (!f) return;
    uint32_t udp = 0, tcp = 0, other = 0;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        if (strstr(line, "TIME_WAIT")) continue;
        if (strstr(line, "src=127.0.0.1 ") || strstr(line, "dst=127.0.0.1 ") || strstr(line, "src=::1 ") ||
            strstr(line, "dst=::1 "))
            continue;
        if (strstr(line, " udp ")) udp++;
        else if (strstr(line, " tcp ")) tcp++;
        else other++;
    }
    fclose(f);
    mkdirs(rooted(DB_DIR));
    quad_rec r{be32(now), be32(udp), be32(tcp), be32(other)};
    update_file(rooted(DB_DIR + "/connections"), &r, sizeof r);
}

// The load averages times 100.
void sample_load(uint32_t now) {
    FILE *f = fopen(rooted("/proc/loadavg").c_str(), "r");
    if (!f) return;
    float a, b, c;
    bool ok = fscanf(f, "%f %f %f", &a, &b, &c) == 3;
    fclose(f);
    if (!ok) return;
    mkdirs(rooted(DB_DIR));
    quad_rec r{be32(now), be32((uint32_t)(a * 100)), be32((uint32_t)(b * 100)), be32((uint32_t)(c * 100))};
    update_file(rooted(DB_DIR + "/load"), &r, sizeof r);
}

volatile sig_atomic_t g_ping, g_stop;

bool write_pidfile() {
    std::string path = rooted(PID_FILE), tmp = path + ".tmp";
    mkdirs(rooted("/var/run"));
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) return false;
    fprintf(f, "%d", (int)getpid());
    bool ok = fclose(f) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

[[noreturn]] void run_daemon(int timeout) {
    struct sigaction sa{};
    sa.sa_handler = [](int) { g_ping = 1; };
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    if (!write_pidfile()) {
        fprintf(stderr, "Failed to write pid file: %s\n", strerror(errno));
        _exit(1);
    }
    // Detached from here on: the caller's output must not stay open.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 2);
        if (null > 2) close(null);
    }
    int left = timeout;
    while (!g_stop && left > 0) {
        uint32_t now = (uint32_t)time(nullptr);
        // Interfaces last: a caller that waited for its interface's first
        // record finds the load and connection files in place as well.
        sample_load(now);
        sample_connections(now);
        sample_interfaces(now);
        sleep(1);
        if (g_ping) {
            g_ping = 0;
            left = timeout;
        } else {
            left--;
        }
    }
    // Only our own PID file goes with us.
    char buf[16] = {};
    FILE *f = fopen(rooted(PID_FILE).c_str(), "r");
    if (f) {
        size_t n = fread(buf, 1, 9, f);
        buf[n] = 0;
        fclose(f);
        if (atoi(buf) == getpid()) unlink(rooted(PID_FILE).c_str());
    }
    _exit(0);
}

// The process of the PID file, when it is a running collector: a stale
// file may name any other process by now.
pid_t running_collector() {
    FILE *f = fopen(rooted(PID_FILE).c_str(), "r");
    if (!f) return 0;
    char buf[10] = {};
    size_t n = fread(buf, 1, 9, f);
    fclose(f);
    buf[n] = 0;
    char *end;
    long pid = strtol(buf, &end, 10);
    if (pid <= 1 || (*end && !isspace((unsigned char)*end))) return 0;
    char path[64], comm[64] = {};
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    FILE *c = fopen(path, "r");
    if (!c) return 0;
    bool ok = fgets(comm, sizeof comm, c) != nullptr;
    fclose(c);
    if (!ok) return 0;
    comm[strcspn(comm, "\n")] = 0;
    return strcmp(comm, "velmor-bwc") == 0 ? (pid_t)pid : 0;
}

bool start_daemon(int timeout) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Detach: a grandchild in its own session, reaped by init.
        setsid();
        pid_t again = fork();
        if (again != 0) _exit(again < 0 ? 1 : 0);
        if (chdir("/") < 0) _exit(1);
        int fd = open("/dev/null", O_RDWR);
        if (fd >= 0) {
            dup2(fd, 0);
            dup2(fd, 1);
            if (fd > 2) close(fd);
        }
        run_daemon(timeout);
    }
    int status;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int print_file(const std::string &path, bool traffic, bool fresh) {
    int fd = -1;
    // A collector just started needs a moment for its first sample.
    for (int i = 0; i < (fresh ? 30 : 1); i++) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || !fresh) break;
        usleep(100 * 1000);
    }
    if (fd < 0) {
        fprintf(stderr, "Failed to open %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    size_t size = traffic ? sizeof(traffic_rec) : sizeof(quad_rec);
    struct stat st;
    if (fstat(fd, &st) < 0 || (size_t)st.st_size != size * NRECORDS) {
        fprintf(stderr, "Failed to open %s: %s\n", path.c_str(), strerror(EINVAL));
        close(fd);
        return 1;
    }
    void *map = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        fprintf(stderr, "Failed to open %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    const char *p = (const char *)map;
    bool first = true;
    for (int i = 0; i < NRECORDS; i++, p += size) {
        if (traffic) {
            traffic_rec r;
            memcpy(&r, p, sizeof r);
            if (!r.time) continue; // empty records are skipped
            printf("%s[ %u, %llu, %llu, %llu, %llu ]", first ? "" : ", ", be32(r.time),
                   (unsigned long long)be64(r.rxb), (unsigned long long)be64(r.rxp),
                   (unsigned long long)be64(r.txb), (unsigned long long)be64(r.txp));
        } else {
            quad_rec r;
            memcpy(&r, p, sizeof r);
            if (!r.time) continue;
            printf("%s[ %u, %u, %u, %u ]", first ? "" : ", ", be32(r.time), be32(r.a), be32(r.b), be32(r.c));
        }
        first = false;
    }
    munmap(map, st.st_size);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const char *root = getenv("QUENDAY_ROOT");
    if (root && strcmp(root, "/")) {
        g_root = root;
        while (!g_root.empty() && g_root.back() == '/') g_root.pop_back();
    }
    int timeout = DEFAULT_TIMEOUT, opt;
    std::string file;
    bool traffic = false;
    while ((opt = getopt(argc, argv, "t:i:r:cl")) != -1) {
        switch (opt) {
        case 't':
            timeout = atoi(optarg);
            if (timeout <= 0) timeout = DEFAULT_TIMEOUT;
            break;
        case 'i':
        case 'r':
            if (!valid_device(optarg)) {
                fprintf(stderr, "Invalid device name: %s\n", optarg);
                return 1;
            }
            file = std::string(opt == 'i' ? "/if/" : "/radio/") + optarg;
            traffic = opt == 'i';
            break;
        case 'c': file = "/connections"; traffic = false; break;
        case 'l': file = "/load"; traffic = false; break;
        default: usage(); return 1;
        }
    }
    if (file.empty()) {
        usage();
        return 1;
    }
    bool fresh = false;
    pid_t pid = running_collector();
    if (pid > 0) {
        if (kill(pid, SIGUSR1) < 0) {
            fprintf(stderr, "Failed to send signal: %s\n", strerror(errno));
            return 2;
        }
    } else {
        if (!start_daemon(timeout)) {
            fprintf(stderr, "Failed to ping daemon and unable to start it up: %s\n", strerror(errno));
            return 1;
        }
        fresh = true;
    }
    return print_file(rooted(DB_DIR + file), traffic, fresh);
}
