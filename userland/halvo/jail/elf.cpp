/*
 * Finds the files a program needs by reading headers and dynamic sections from disk, without
 * loading anything. elf_read checks the magic and picks the 32-bit or 64-bit form of read_elf. On
 * top of it, elf_stager::add records a file and recurses into its script interpreter, ELF
 * interpreter and needed libraries, with add_library turning bare names into paths through
 * search_. files_ is both the result and the mark of what has been visited.
 */
#include "jail.h"

#include <vadudevud/ulog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A short read counts as a failure, so a truncated file is refused and no caller sees a partly
// filled structure.
bool read_at(int fd, off_t off, void *buf, size_t len)
{
    return pread(fd, buf, len, off) == ssize_t(len);
}

// The interpreter and needed entries of one class of ELF file.
template <typename Ehdr, typename Phdr, typename Dyn>
bool read_elf(int fd, elf_file &elf)
{
    Ehdr eh;
    // The table is read straight into an array of Phdr, so the entry size has to match; the limit
    // on the count bounds the allocation.
    if (!read_at(fd, 0, &eh, sizeof(eh)) || eh.e_phentsize != sizeof(Phdr) || eh.e_phnum > 256)
        return false;
    std::vector<Phdr> ph(eh.e_phnum);
    if (!read_at(fd, off_t(eh.e_phoff), ph.data(), ph.size() * sizeof(Phdr)))
        return false;
    const Phdr *dynamic = nullptr;
    for (const Phdr &p : ph) {
        if (p.p_type == PT_INTERP && p.p_filesz > 1 && p.p_filesz < 4096) {
            std::string s(p.p_filesz, '\0');
            if (!read_at(fd, off_t(p.p_offset), s.data(), s.size()))
                return false;
            // p_filesz counts the closing NUL, so "/lib/ld.so" has size 11. Assigning through
            // c_str() drops that byte, which would otherwise stay in the path.
            elf.interp = s.c_str();
        } else if (p.p_type == PT_DYNAMIC) {
            dynamic = &p;
        }
    }
    // Without a dynamic section there is nothing to need, so the read succeeds with an empty list.
    if (!dynamic)
        return true;
    if (dynamic->p_filesz > (1u << 20))
        return false;
    std::vector<Dyn> dyn(dynamic->p_filesz / sizeof(Dyn));
    if (!read_at(fd, off_t(dynamic->p_offset), dyn.data(), dyn.size() * sizeof(Dyn)))
        return false;
    uint64_t strtab = 0;
    for (const Dyn &d : dyn)
        if (d.d_tag == DT_STRTAB)
            strtab = d.d_un.d_ptr;
    // The string table's address in the file, through the loaded segments.
    off_t stroff = -1;
    // DT_STRTAB holds a memory address. With a segment at address 0x1000 and file offset 0x400, a
    // table at 0x1200 lies at 0x600 in the file.
    for (const Phdr &p : ph)
        if (p.p_type == PT_LOAD && strtab >= p.p_vaddr && strtab < p.p_vaddr + p.p_filesz)
            stroff = off_t(p.p_offset + (strtab - p.p_vaddr));
    if (stroff < 0)
        return false;
    for (const Dyn &d : dyn) {
        if (d.d_tag == DT_NULL)
            break;
        if (d.d_tag != DT_NEEDED)
            continue;
        char name[256];
        // The read takes up to 255 bytes and usually runs past the name; the string ends at its
        // own NUL. Fewer bytes are normal near the end of the file, hence pread and not read_at.
        ssize_t n = pread(fd, name, sizeof(name) - 1, stroff + off_t(d.d_un.d_val));
        if (n <= 0)
            return false;
        name[n] = '\0';
        elf.needed.push_back(name);
    }
    return true;
}

bool is_file(const std::string &path)
{
    struct stat st;
    return !stat(path.c_str(), &st) && S_ISREG(st.st_mode);
}

} // namespace

bool elf_read(const std::string &path, elf_file &elf)
{
    elf = elf_file();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char ident[EI_NIDENT];
    bool ok = read_at(fd, 0, ident, sizeof(ident)) && !memcmp(ident, ELFMAG, SELFMAG);
    if (ok) {
        elf.elf_class = ident[EI_CLASS];
        if (elf.elf_class == ELFCLASS32)
            ok = read_elf<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd, elf);
        else if (elf.elf_class == ELFCLASS64)
            ok = read_elf<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd, elf);
        else {
            ULOG_ERR("jail: unknown elf format %d\n", elf.elf_class);
            ok = false;
        }
    }
    close(fd);
    return ok;
}

bool elf_is_static(const std::string &path)
{
    elf_file elf;
    // An unreadable or non-ELF file gives false too, so false doesn't prove that a program is
    // dynamically linked.
    return elf_read(path, elf) && elf.interp.empty();
}

elf_stager::elf_stager()
{
    // The order of search_ is the order of lookup, so configured directories win over the two
    // defaults, and a duplicate keeps its earlier place.
    load_conf("/etc/ld.so.conf", 0);
    add_search_path("/lib");
    add_search_path("/usr/lib");
}

void elf_stager::add_search_path(const std::string &dir)
{
    for (auto &d : search_)
        if (d == dir)
            return;
    ulog(LOG_DEBUG, "jail: adding ld.so path %s\n", dir.c_str());
    search_.push_back(dir);
}

void elf_stager::load_conf(const std::string &file, int depth)
{
    FILE *f = fopen(file.c_str(), "re");
    // Files at depths 0 to 4 are read, which ends a configuration that includes itself.
    if (!f || depth > 4) {
        if (f)
            fclose(f);
        return;
    }
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        char *p = line + strspn(line, " \t");
        p[strcspn(p, "#\r\n")] = '\0';
        size_t n = strlen(p);
        while (n && (p[n - 1] == ' ' || p[n - 1] == '\t'))
            p[--n] = '\0';
        if (!strncmp(p, "include", 7) && (p[7] == ' ' || p[7] == '\t')) {
            glob_t g;
            if (!glob(p + 8 + strspn(p + 8, " \t"), 0, nullptr, &g)) {
                // Included files are read on the spot, so their directories come before those on
                // later lines.
                for (size_t i = 0; i < g.gl_pathc; i++)
                    load_conf(g.gl_pathv[i], depth + 1);
                globfree(&g);
            }
        } else if (*p == '/') {
            add_search_path(p);
        }
    }
    fclose(f);
}

bool elf_stager::add_library(const std::string &name, int elf_class)
{
    if (name.find('/') != std::string::npos)
        return add(name);
    for (const std::string &dir : search_) {
        std::string path = dir + "/" + name;
        elf_file elf;
        // A library of the other class is passed over, so a 32-bit copy in an earlier directory
        // doesn't hide the 64-bit one.
        if (!is_file(path) || !elf_read(path, elf) || elf.elf_class != elf_class)
            continue;
        if (!files_.count(path))
            ulog(LOG_DEBUG, "jail: adding library %s (%s)\n", name.c_str(), path.c_str());
        return add(path);
    }
    // A library that isn't found only warns, and staging goes on without it.
    ULOG_WARN("jail: library %s not found\n", name.c_str());
    return true;
}

bool elf_stager::add(const std::string &path)
{
    if (files_.count(path))
        return true;
    if (!absolute_path(path.c_str()))
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ULOG_ERR("jail: failed to open %s: %m\n", path.c_str());
        return false;
    }
    char head[256] = {};
    ssize_t n = read(fd, head, sizeof(head) - 1);
    close(fd);
    // Recorded before any recursion, so libraries that need each other end at the first test. The
    // path stays recorded even if a dependency fails later.
    files_.insert(path);
    if (n > 2 && head[0] == '#' && head[1] == '!') {
        head[n] = '\0';
        char *p = head + 2;
        p += strspn(p, " \t");
        // Only the interpreter's path is kept: "#! /bin/sh -e" leaves "/bin/sh", which is then
        // staged with its own needs.
        p[strcspn(p, " \t\r\n")] = '\0';
        if (*p != '/' || !add(p)) {
            ULOG_ERR("jail: bad script interp (%s)\n", p);
            return false;
        }
        return true;
    }
    elf_file elf;
    if (!elf_read(path, elf))
        return true; // a data file: staged as it is
    if (!elf.interp.empty() && !add(elf.interp))
        return false;
    for (const std::string &lib : elf.needed)
        if (!add_library(lib, elf.elf_class))
            return false;
    return true;
}
