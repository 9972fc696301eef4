// dozozirera: the kernel-module loader.
//   dozozirera [-n] [-m <module dir>] [-c <conf>] <list dir>
//       loads every module named in the files of the directory (a name a
//       line, optionally followed by its arguments), files in name order,
//       each module after the modules it depends on; names of modules that
//       are not installed are skipped
//   insmod <file or name> [args]   one module, without its dependencies
//   modprobe <name> [args]         a module after its dependencies
//   rmmod <name>                   removes a module
//   lsmod                          the loaded modules
//   modinfo <file or name>         the module's information fields
// Modules are the "<name>.ko" files of /lib/modules/<kernel release>; "-"
// and "_" in names are the same. /etc/modules.conf may add "options <name>
// <args>" and "blacklist <name>" lines. -n prints the loads instead of
// doing them; -m and -c choose another module directory and configuration.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace {

struct module_file {
    std::string name;    // as the file names it, without ".ko"
    std::string path;
};

// State of one run. scan_modules fills modules, read_conf fills options and blacklist, and
// read_loaded seeds loaded; load_module relies on all of them. Every key is a normalised name, so
// lookups must go through normalise first.
struct loader {
    bool dry_run = false;
    std::string module_dir;
    std::string conf = "/etc/modules.conf";
    std::map<std::string, module_file> modules;      // by normalised name
    std::map<std::string, std::string> options;      // from the configuration
    std::set<std::string> blacklist;
    std::set<std::string> loaded;                    // loaded or tried
    // Modules whose dependencies are being loaded right now; meeting one of them again means a
    // loop.
    std::set<std::string> visiting;
    // Counts list lines that failed; load_list_dir turns it into the exit status.
    int failures = 0;
};

// "snd-pcm" and "snd_pcm" both become "snd_pcm". Only keys and kernel names are changed this way;
// a module_file keeps the spelling on disk, which is needed to open it.
std::string normalise(std::string name)
{
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Reads to the end of the file without asking for its size, which matters for /proc files, as they
// report zero. An empty file succeeds with an empty string; after a read error the result is false
// and out may hold a part.
bool read_file(const std::string &path, std::string *out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out->append(buf, size_t(n));
    close(fd);
    return n == 0;
}

// Copies a T from offset off, or returns false if it does not fit. The test subtracts instead of
// adding, so a huge offset from the file cannot wrap around: with 52 bytes and off 50, 2 bytes
// remain and a 4-byte read is refused. memcpy allows for unaligned offsets.
template <typename T> bool get(const std::string &img, uint64_t off, T *out)
{
    if (off > img.size() || img.size() - off < sizeof(T))
        return false;
    memcpy(out, img.data() + off, sizeof(T));
    return true;
}

// The "key=value" strings of the module's ".modinfo" section (32- and
// 64-bit little-endian ELF); false when the file is no such object.
bool read_modinfo(const std::string &path, std::vector<std::string> *fields)
{
    std::string img;
    // 52 bytes is the 32-bit ELF header, so the class and byte-order bytes read from here on
    // exist. Byte 5 equal to 1 means little-endian; the fields are then copied without swapping.
    if (!read_file(path, &img) || img.size() < 52 || img.compare(0, 4, "\177ELF") != 0 || img[5] != 1)
        return false;
    bool is64 = img[4] == 2;
    uint64_t shoff;
    uint16_t shentsize, shnum, shstrndx;
    if (is64) {
        if (!get(img, 0x28, &shoff) || !get(img, 0x3a, &shentsize) || !get(img, 0x3c, &shnum) ||
            !get(img, 0x3e, &shstrndx))
            return false;
    } else {
        uint32_t off32;
        if (!get(img, 0x20, &off32) || !get(img, 0x2e, &shentsize) || !get(img, 0x30, &shnum) ||
            !get(img, 0x32, &shstrndx))
            return false;
        shoff = off32;
    }
    // The name table must be an existing section, which also refuses a count of zero, and the
    // entry size must cover a full section header, as it is the stride between headers.
    if (shstrndx >= shnum || shentsize < (is64 ? 64 : 40))
        return false;
    // Fetches name offset, file offset and size of section i. With shoff 0x1000 and 40-byte
    // entries, header 3 is at 0x1000 + 120 = 0x1078. Only the header's own place is checked here;
    // callers must check the range it describes.
    auto section = [&](unsigned i, uint32_t *name, uint64_t *off, uint64_t *size) {
        uint64_t h = shoff + uint64_t(i) * shentsize;
        if (!get(img, h, name))
            return false;
        if (is64)
            return get(img, h + 0x18, off) && get(img, h + 0x20, size);
        uint32_t o, s;
        if (!get(img, h + 0x10, &o) || !get(img, h + 0x14, &s))
            return false;
        *off = o;
        *size = s;
        return true;
    };
    uint32_t n;
    uint64_t stroff, strsize;
    if (!section(shstrndx, &n, &stroff, &strsize) || stroff > img.size() || img.size() - stroff < strsize)
        return false;
    for (unsigned i = 0; i < shnum; i++) {
        uint64_t off, size;
        // Past this test n lies inside the name table, so the pointer and the remaining length
        // below are valid.
        if (!section(i, &n, &off, &size) || n >= strsize)
            return false;
        const char *sname = img.data() + stroff + n;
        // strnlen reaching the full remaining length means the name has no end inside the table;
        // it is passed over before strcmp could run beyond it.
        if (strnlen(sname, size_t(strsize - n)) == strsize - n || strcmp(sname, ".modinfo") != 0)
            continue;
        if (off > img.size() || img.size() - off < size)
            return false;
        std::string data = img.substr(size_t(off), size_t(size));
        size_t p = 0;
        while (p < data.size()) {
            size_t end = data.find('\0', p);
            if (end == std::string::npos)
                end = data.size();
            // Two zero bytes in a row give an empty string, which is dropped; a last string
            // without its zero byte runs to the end of the section.
            if (end > p)
                fields->push_back(data.substr(p, end - p));
            p = end + 1;
        }
        return true;
    }
    // An object without the section is still a success, with nothing added to fields.
    return true;
}

std::vector<std::string> depends_of(const module_file &m)
{
    std::vector<std::string> fields, deps;
    // The result is not needed: on failure fields stays empty, the module counts as having no
    // dependencies, and an unreadable file is reported when load_file opens it.
    read_modinfo(m.path, &fields);
    for (const std::string &f : fields) {
        if (f.compare(0, 8, "depends=") != 0)
            continue;
        // The value starts after the 8 characters of "depends=". For "depends=a,b" the pieces are
        // at 8 and 10, then p becomes 12, past the size of 11. An empty value adds nothing.
        size_t p = 8;
        while (p <= f.size()) {
            size_t end = f.find(',', p);
            if (end == std::string::npos)
                end = f.size();
            if (end > p)
                deps.push_back(f.substr(p, end - p));
            p = end + 1;
        }
    }
    return deps;
}

// A directory that cannot be opened leaves the map empty; lookups by name then fail, while insmod
// with a path still works.
void scan_modules(loader &l)
{
    DIR *d = opendir(l.module_dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() <= 3 || n.compare(n.size() - 3, 3, ".ko") != 0)
            continue;
        module_file m{n.substr(0, n.size() - 3), l.module_dir + "/" + n};
        // emplace keeps the first entry for a key, so of "a-b.ko" and "a_b.ko" the one readdir
        // returns first is used.
        l.modules.emplace(normalise(m.name), m);
    }
    closedir(d);
}

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> w;
    size_t p = 0;
    while (p < line.size()) {
        // The cast is needed because isspace is undefined for negative char values other than EOF.
        while (p < line.size() && isspace((unsigned char)line[p]))
            p++;
        size_t start = p;
        while (p < line.size() && !isspace((unsigned char)line[p]))
            p++;
        if (p > start)
            w.push_back(line.substr(start, p - start));
    }
    return w;
}

// Joins the words from index from on with single spaces. An index at or past the end gives an
// empty string, as for a list line holding just a module name.
std::string join(const std::vector<std::string> &w, size_t from)
{
    std::string s;
    for (size_t i = from; i < w.size(); i++)
        s += (s.empty() ? "" : " ") + w[i];
    return s;
}

void read_conf(loader &l)
{
    std::string text;
    if (!read_file(l.conf, &text))
        return;
    size_t p = 0;
    while (p < text.size()) {
        size_t end = text.find('\n', p);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> w = words(text.substr(p, end - p));
        p = end + 1;
        if (w.size() >= 2 && w[0] == "blacklist")
            l.blacklist.insert(normalise(w[1]));
        else if (w.size() >= 3 && w[0] == "options")
            l.options[normalise(w[1])] = join(w, 2);
    }
}

// The first word of each /proc/modules line is the module's name. Entering it in loaded makes
// load_module treat the module, and so its dependencies, as done.
void read_loaded(loader &l)
{
    std::string text;
    if (!read_file("/proc/modules", &text))
        return;
    size_t p = 0;
    while (p < text.size()) {
        size_t end = text.find('\n', p);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> w = words(text.substr(p, end - p));
        if (!w.empty())
            l.loaded.insert(normalise(w[0]));
        p = end + 1;
    }
}

// Hands one module file to the kernel.
int load_file(loader &l, const std::string &name, const std::string &path, const std::string &args)
{
    if (l.dry_run) {
        printf("insmod %s%s%s\n", path.c_str(), args.empty() ? "" : " ", args.c_str());
        return 0;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "dozozirera: %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    long rc = syscall(SYS_finit_module, fd, args.c_str(), 0);
    // Saved before close, which may change errno.
    int err = errno;
    close(fd);
    // EEXIST means the kernel already has the module, which is the wanted state and so counts as
    // success.
    if (rc != 0 && err != EEXIST) {
        fprintf(stderr, "dozozirera: failed to load %s: %s\n", name.c_str(), strerror(err));
        return -1;
    }
    return 0;
}

// Loads a module after its dependencies; 0 also for a module that is not
// installed (skipped), -1 when it or a dependency failed.
int load_module(loader &l, const std::string &raw, const std::string &args, bool skip_missing)
{
    std::string key = normalise(raw);
    if (l.loaded.count(key))
        return 0;
    // Blacklisted counts as success, so a module that depends on a blacklisted one is still handed
    // to the kernel. insmod does not pass through here and ignores the blacklist.
    if (l.blacklist.count(key))
        return 0;
    auto it = l.modules.find(key);
    if (it == l.modules.end()) {
        // Set only for names from list files. Dependencies and the name given to modprobe must
        // exist.
        if (skip_missing)
            return 0;
        fprintf(stderr, "dozozirera: module %s not found\n", raw.c_str());
        return -1;
    }
    // If a needs b and b needs a, the calls run a, b, a; the third finds a in visiting and fails,
    // and the failure passes back through b to the first call.
    if (l.visiting.count(key)) {
        fprintf(stderr, "dozozirera: dependency loop at %s\n", raw.c_str());
        return -1;
    }
    l.visiting.insert(key);
    int rc = 0;
    for (const std::string &dep : depends_of(it->second)) {
        if (load_module(l, dep, "", false) != 0) {
            fprintf(stderr, "dozozirera: %s needs %s\n", raw.c_str(), dep.c_str());
            rc = -1;
            break;
        }
    }
    l.visiting.erase(key);
    // Entered even after a failed dependency, and before load_file runs, so each module is tried
    // once per run and later requests for it return 0 without a second attempt.
    l.loaded.insert(key);
    if (rc != 0)
        return rc;
    std::string all = args;
    auto opt = l.options.find(key);
    // Options from the configuration come first and the caller's arguments after them: "debug=1"
    // and "debug=2" give "debug=1 debug=2", so for a plain parameter the caller's value is the one
    // that stays.
    if (opt != l.options.end())
        all = opt->second + (all.empty() ? "" : " ") + all;
    return load_file(l, it->second.name, it->second.path, all);
}

int load_list_dir(loader &l, const char *dir)
{
    std::vector<std::string> files;
    DIR *d = opendir(dir);
    if (!d) {
        // No list directory: nothing to load.
        if (errno == ENOENT)
            return 0;
        fprintf(stderr, "dozozirera: %s: %s\n", dir, strerror(errno));
        return 1;
    }
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            files.push_back(e->d_name);
    closedir(d);
    // readdir returns names in no fixed order; sorting makes the load order follow the file names.
    std::sort(files.begin(), files.end());
    for (const std::string &f : files) {
        std::string text;
        std::string path = std::string(dir) + "/" + f;
        struct stat st;
        // stat follows symbolic links, so a link to a regular file is read as well. Directories
        // and unreadable files are passed over without counting as failures.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !read_file(path, &text))
            continue;
        size_t p = 0;
        while (p < text.size()) {
            size_t end = text.find('\n', p);
            if (end == std::string::npos)
                end = text.size();
            std::vector<std::string> w = words(text.substr(p, end - p));
            p = end + 1;
            if (w.empty() || w[0][0] == '#')
                continue;
            // A failure is counted and the remaining lines still run, so one bad module does not
            // stop the others.
            if (load_module(l, w[0], join(w, 1), true) != 0)
                l.failures++;
        }
    }
    return l.failures ? 1 : 0;
}

// A module named by path (containing "/" or ending in ".ko") or by name.
bool find_module(loader &l, const std::string &arg, module_file *out)
{
    if (arg.find('/') != std::string::npos ||
        (arg.size() > 3 && arg.compare(arg.size() - 3, 3, ".ko") == 0)) {
        // Without a "/" rfind gives npos, and npos + 1 is 0, so the whole argument is the base
        // name. "foo.ko" is therefore a path relative to the current directory, not a file of the
        // module directory.
        std::string base = arg.substr(arg.rfind('/') + 1);
        if (base.size() > 3 && base.compare(base.size() - 3, 3, ".ko") == 0)
            base.resize(base.size() - 3);
        *out = module_file{base, arg};
        return access(arg.c_str(), R_OK) == 0;
    }
    auto it = l.modules.find(normalise(arg));
    if (it == l.modules.end())
        return false;
    *out = it->second;
    return true;
}

int cmd_lsmod()
{
    std::string text;
    if (!read_file("/proc/modules", &text)) {
        fprintf(stderr, "lsmod: /proc/modules: %s\n", strerror(errno));
        return 1;
    }
    printf("%-20s%10s  %s\n", "Module", "Size", "Used by");
    size_t p = 0;
    while (p < text.size()) {
        size_t end = text.find('\n', p);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> w = words(text.substr(p, end - p));
        p = end + 1;
        if (w.size() < 3)
            continue;
        // The fourth column is "-" when no module uses this one, otherwise a list that ends in a
        // comma: "a,b," is printed as "a,b".
        std::string users = w.size() > 3 && w[3] != "-" ? w[3] : "";
        if (!users.empty() && users.back() == ',')
            users.pop_back();
        printf("%-20s%10s %2s %s\n", w[0].c_str(), w[1].c_str(), w[2].c_str(), users.c_str());
    }
    return 0;
}

int cmd_modinfo(loader &l, const char *arg)
{
    module_file m;
    std::vector<std::string> fields;
    if (!find_module(l, arg, &m) || !read_modinfo(m.path, &fields)) {
        fprintf(stderr, "modinfo: module %s not found\n", arg);
        return 1;
    }
    printf("%-16s%s\n", "filename:", m.path.c_str());
    for (const std::string &f : fields) {
        // Splits at the first "=" only, so a value may contain more of them.
        size_t eq = f.find('=');
        if (eq == std::string::npos)
            continue;
        printf("%-16s%s\n", (f.substr(0, eq) + ":").c_str(), f.c_str() + eq + 1);
    }
    return 0;
}

int cmd_rmmod(const char *name)
{
    std::string n = name;
    // Accepts a path or file name too: "/tmp/snd-pcm.ko" becomes "snd_pcm", the form under which
    // the kernel knows a loaded module.
    n = normalise(n.substr(n.rfind('/') + 1));
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".ko") == 0)
        n.resize(n.size() - 3);
    // O_NONBLOCK makes the call fail at once for a module in use instead of waiting for its users
    // to go.
    if (syscall(SYS_delete_module, n.c_str(), O_NONBLOCK) != 0) {
        fprintf(stderr, "rmmod: %s: %s\n", name, strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The name the program was called by selects the command further down, so it is taken before
    // argv is moved past the options.
    const char *prog = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    loader l;
    struct utsname u;
    if (uname(&u) == 0)
        l.module_dir = std::string("/lib/modules/") + u.release;

    int opt;
    // The leading "+" stops parsing at the first operand, so module arguments that start with "-"
    // are left alone. The options hold for the other command names as well: -n also works with
    // insmod and modprobe.
    while ((opt = getopt(argc, argv, "+nm:c:")) != -1) {
        switch (opt) {
        case 'n':
            l.dry_run = true;
            break;
        case 'm':
            l.module_dir = optarg;
            break;
        case 'c':
            l.conf = optarg;
            break;
        default:
            fprintf(stderr, "Usage: %s [-n] [-m <module dir>] [-c <conf>] <list dir>\n", prog);
            return 1;
        }
    }
    argc -= optind;
    argv += optind;

    std::string cmd = prog;
    // lsmod and rmmod deal with the kernel alone, so they run before the module directory and the
    // configuration are read.
    if (cmd == "lsmod")
        return cmd_lsmod();
    if (cmd == "rmmod") {
        if (argc < 1) {
            fprintf(stderr, "Usage: rmmod <module>\n");
            return 1;
        }
        return cmd_rmmod(argv[0]);
    }

    scan_modules(l);
    read_conf(l);
    if (cmd == "modinfo") {
        if (argc < 1) {
            fprintf(stderr, "Usage: modinfo <module>\n");
            return 1;
        }
        return cmd_modinfo(l, argv[0]);
    }
    if (cmd == "insmod" || cmd == "modprobe") {
        if (argc < 1) {
            fprintf(stderr, "Usage: %s <module> [args]\n", prog);
            return 1;
        }
        std::vector<std::string> rest(argv + 1, argv + argc);
        std::string args = join(rest, 0);
        if (cmd == "modprobe") {
            read_loaded(l);
            return load_module(l, argv[0], args, false) ? 1 : 0;
        }
        // insmod goes straight to load_file: no dependencies, no options from the configuration
        // and no look at what is loaded.
        module_file m;
        if (!find_module(l, argv[0], &m)) {
            fprintf(stderr, "insmod: module %s not found\n", argv[0]);
            return 1;
        }
        return load_file(l, m.name, m.path, args) ? 1 : 0;
    }
    if (argc != 1) {
        fprintf(stderr, "Usage: %s [-n] [-m <module dir>] [-c <conf>] <list dir>\n", prog);
        return 1;
    }
    // Must come before the lists are worked through, or modules already in the kernel would be
    // handed to it again.
    read_loaded(l);
    return load_list_dir(l, argv[0]);
}
