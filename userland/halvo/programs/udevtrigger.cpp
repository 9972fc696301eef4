// udevtrigger: makes the kernel repeat the "add" event of every device
// that exists, for the hotplug handler that was not listening yet.
#include <vadudevud/ulog.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t path_max = 512; // paths up to 511 characters
bool verbose, dry_run;

bool has_mode(const std::string &file, mode_t bit)
{
    struct stat st;
    return !stat(file.c_str(), &st) && (st.st_mode & bit);
}

// The canonical path of a device entry: a link's target is taken relative
// to the entry's directory, its leading "../" parts climbing that path.
std::string device_path(const std::string &dir, const char *name)
{
    std::string path = dir + "/" + name;
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    if (n <= 0)
        return path;
    target[n] = '\0';
    if (target[0] == '/')
        return target;
    std::string base = dir;
    const char *t = target;
    while (!strncmp(t, "../", 3)) {
        size_t slash = base.rfind('/');
        base = slash == std::string::npos ? "" : base.substr(0, slash);
        t += 3;
    }
    return base + "/" + t;
}

void trigger_uevent(const std::string &dev)
{
    if (verbose)
        printf("%s\n", dev.c_str());
    if (dry_run)
        return;
    std::string file = dev + "/uevent";
    int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (write(fd, "add", 3) != 3)
        ULOG_ERR("%s: error on triggering %s: %m\n", "trigger_uevent", dev.c_str());
    close(fd);
}

// One level of entries below dir; those with a readable `dev` and a
// writable `uevent` are triggered.
void scan_devices(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string entry = dir + "/" + e->d_name;
        if (entry.size() >= path_max)
            continue;
        if (!has_mode(entry + "/dev", S_IRUSR) || !has_mode(entry + "/uevent", S_IWUSR))
            continue;
        std::string dev = device_path(dir, e->d_name);
        if (dev.size() >= path_max)
            continue;
        trigger_uevent(dev);
    }
    closedir(d);
}

// Every directory below top, and below each the `sub` directory (or the
// directory itself when sub is empty), scanned for devices.
void scan_subdirs(const char *top, const char *sub)
{
    DIR *d = opendir(top);
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string dir = std::string(top) + "/" + e->d_name;
        if (*sub)
            dir += std::string("/") + sub;
        if (dir.size() >= path_max)
            continue;
        scan_devices(dir);
    }
    closedir(d);
}

int usage()
{
    printf("Usage: udevtrigger OPTIONS\n"
           "%-24s%s\n%-24s%s\n%-24s%s\n",
           "  -v", "print the list of devices while running",
           "  -n", "do not actually trigger the events",
           "  -h", "print this text");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    ulog_open(ULOG_SYSLOG, LOG_DAEMON, "udevtrigger");
    int ch;
    while ((ch = getopt(argc, argv, "vnh")) != -1) {
        switch (ch) {
        case 'v':
            verbose = true;
            break;
        case 'n':
            dry_run = true;
            break;
        case 'h':
            return usage();
        default:
            return 1;
        }
    }
    scan_subdirs("/sys/bus", "devices");
    scan_subdirs("/sys/class", "");
    if (access("/sys/class/block", F_OK))
        scan_devices("/sys/block");
    return 0;
}
