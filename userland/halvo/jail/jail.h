// The jail launcher's parts: capability sets, ELF staging and the mounts of
// a jail's root, the OCI bundle reader.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct blob_attr;

// ---- capabilities ----------------------------------------------------------

constexpr int CAP_LAST = 40;

struct capability_sets {
    bool given = false;
    uint64_t bounding = 0, effective = 0, permitted = 0, inheritable = 0, ambient = 0;
};

// Number of "CAP_..." or -1.
int capability_number(const char *name);
const char *capability_name(int nr);
// Reads the five lists of a table; an unknown name is an error.
bool capabilities_parse(blob_attr *table, capability_sets &caps);
bool capabilities_load(const char *file, capability_sets &caps);
// Every set must lie in the bounding set ("capability %s (%d) is not in
// bounding set").
bool capabilities_check(const capability_sets &caps);
// Before the identity changes: drop from the bounding set and keep the
// permitted set across setuid.
bool capabilities_drop_bounding(const capability_sets &caps);
// After the identity changes: effective, permitted, inheritable, ambient.
bool capabilities_apply(const capability_sets &caps);

// ---- ELF files and staging -------------------------------------------------

struct elf_file {
    int elf_class = 0;       // 1: 32-bit, 2: 64-bit
    std::string interp;      // program interpreter, empty for a static program
    std::vector<std::string> needed;
};

// Reads an ELF file's interpreter and needed libraries ("unknown elf format
// %d"); false for a file that is not ELF.
bool elf_read(const std::string &path, elf_file &elf);
// True for an ELF program without an interpreter (statically linked).
bool elf_is_static(const std::string &path);

// Files a program needs, found by following interpreters, scripts'
// interpreter lines and needed libraries.
class elf_stager {
public:
    elf_stager();
    void add_search_path(const std::string &dir);
    bool add(const std::string &path);
    const std::set<std::string> &files() const { return files_; }

private:
    bool add_library(const std::string &name, int elf_class);
    void load_conf(const std::string &file, int depth);
    std::vector<std::string> search_;
    std::set<std::string> files_;
};

// ---- mounts of a jail -----------------------------------------------------

struct jail_mount {
    std::string source, target, type, data;
    unsigned long flags = 0;
    bool bind = false, ro = false, required = true;
};

// Makes the target (a file or a directory, like the source) below root and
// mounts ("adding mount %s %s bind(%d) ro(%d) err(%d)").
bool jail_mount_apply(const std::string &root, const jail_mount &m);

bool absolute_path(const char *path);
