// libvek: the configuration store.
//
// Configuration packages live one file per package in the configuration
// directory ("/etc/config" by default). The library parses them into a tree of
// package -> sections -> options, offers one addressing scheme (the lookup
// pointer, "package.section.option=value" or "package.@type[index]...") for
// every read and change, records changes as change records that are kept in
// per-package change files in the save directory ("/tmp/.vek" by default) and
// commits or reverts them.
//
// Every operation returns an error code (enum vek_error) and keeps it as the
// context's last error; vek_get_errorstr / vek_perror render it as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

// Error codes of every operation.
enum vek_error {
    VEK_OK = 0,
    VEK_ERR_MEM = 1,
    VEK_ERR_INVAL = 2,
    VEK_ERR_NOTFOUND = 3,
    VEK_ERR_IO = 4,
    VEK_ERR_PARSE = 5,
    VEK_ERR_DUPLICATE = 6,
    VEK_ERR_UNKNOWN = 7,
    VEK_ERR_LAST = 8,
};

// Element kinds, shared by elements, change records and pointers.
enum vek_type {
    VEK_TYPE_UNSPEC = 0,
    VEK_TYPE_DELTA = 1,
    VEK_TYPE_PACKAGE = 2,
    VEK_TYPE_SECTION = 3,
    VEK_TYPE_OPTION = 4,
    VEK_TYPE_PATH = 5,
    VEK_TYPE_BACKEND = 6,
    VEK_TYPE_ITEM = 7,
};

// Option kinds.
enum vek_option_type {
    VEK_TYPE_STRING = 0,
    VEK_TYPE_LIST = 1,
};

// Context flags (default VEK_FLAG_STRICT | VEK_FLAG_SAVED_DELTA = 9).
enum vek_flags {
    VEK_FLAG_STRICT = 1,        // extra arguments on a line are an error
    VEK_FLAG_PERROR = 2,        // print parse errors of loads to stderr
    VEK_FLAG_EXPORT_NAME = 4,   // the writer prints generated section names
    VEK_FLAG_SAVED_DELTA = 8,   // loaded packages keep change records
};

// Change commands of change records.
enum vek_command {
    VEK_CMD_ADD = 0,
    VEK_CMD_REMOVE = 1,
    VEK_CMD_CHANGE = 2,
    VEK_CMD_RENAME = 3,
    VEK_CMD_REORDER = 4,
    VEK_CMD_LIST_ADD = 5,
    VEK_CMD_LIST_DEL = 6,
};

struct vek_context;
struct vek_package;
struct vek_section;
struct vek_option;

// Base of every tree element; siblings are linked in their owner's list.
struct vek_element {
    vek_element *prev = nullptr;
    vek_element *next = nullptr;
    int type = VEK_TYPE_UNSPEC;
    std::string name;

    explicit vek_element(int t) : type(t) {}
    vek_element(const vek_element &) = delete;
    vek_element &operator=(const vek_element &) = delete;
    virtual ~vek_element() = default;
};

// An ordered list of elements of one kind, owning them.
struct vek_list {
    vek_element *first = nullptr;
    vek_element *last = nullptr;
    size_t count = 0;

    // Typed iteration: for (vek_section *s : vek_each<vek_section>(list)).
    template <class T>
    struct iterator {
        vek_element *e;
        T *operator*() const { return static_cast<T *>(e); }
        iterator &operator++() { e = e->next; return *this; }
        bool operator!=(const iterator &o) const { return e != o.e; }
    };
};

template <class T>
struct vek_each {
    const vek_list &l;
    explicit vek_each(const vek_list &list) : l(list) {}
    vek_list::iterator<T> begin() const { return {l.first}; }
    vek_list::iterator<T> end() const { return {nullptr}; }
};

// One change record; the package is the one whose list holds it.
struct vek_delta {
    int cmd = VEK_CMD_CHANGE;
    std::string section;
    std::string option;   // empty: the record is about the section
    std::string value;
    bool has_value = false;
};

struct vek_backend;

struct vek_package : vek_element {
    vek_context *ctx = nullptr;
    vek_list sections;
    int n_section = 0;           // running count of sections created
    bool has_delta = false;      // keeps change records
    bool changed = false;        // changed since load
    std::string path;            // file it was loaded from (empty: imported)
    vek_backend *backend = nullptr;
    std::vector<vek_delta> delta;        // recorded, not yet saved
    std::vector<vek_delta> saved_delta;  // read from the save directory
    // Name -> first section of that name, kept by every change of the tree.
    std::unordered_map<std::string, vek_section *> by_name;

    vek_package();
    ~vek_package() override;
};

struct vek_section : vek_element {
    vek_package *package = nullptr;
    vek_list options;
    std::string type_name;       // the section type
    bool anonymous = false;

    vek_section() : vek_element(VEK_TYPE_SECTION) {}
    ~vek_section() override;
};

struct vek_option : vek_element {
    vek_section *section = nullptr;
    int kind = VEK_TYPE_STRING;      // VEK_TYPE_STRING, VEK_TYPE_LIST, or other
    std::string value;               // kind VEK_TYPE_STRING
    std::vector<std::string> items;  // kind VEK_TYPE_LIST

    vek_option() : vek_element(VEK_TYPE_OPTION) {}
};

// Lookup pointer flags.
enum vek_ptr_flags {
    VEK_LOOKUP_DONE = 1,
    VEK_LOOKUP_COMPLETE = 2,
    VEK_LOOKUP_EXTENDED = 4,
};

struct vek_ptr {
    int target = 0;        // VEK_TYPE_PACKAGE, _SECTION or _OPTION
    int flags = 0;
    vek_package *p = nullptr;
    vek_section *s = nullptr;
    vek_option *o = nullptr;
    vek_element *last = nullptr;
    const char *package = nullptr;
    const char *section = nullptr;
    const char *option = nullptr;
    const char *value = nullptr;
};

// Backend: where packages come from and go to. The only one is "file".
struct vek_backend {
    const char *name;
    int (*load)(vek_context *ctx, const char *name, vek_package **pkg);
    int (*commit)(vek_context *ctx, vek_package **pkg, bool overwrite);
    int (*list_configs)(vek_context *ctx, std::vector<std::string> *list);
};

struct vek_context {
    vek_list root;                         // loaded packages
    std::vector<vek_backend *> backends;
    vek_backend *backend = nullptr;
    std::string confdir = "/etc/config";
    std::string savedir = "/tmp/.vek";
    std::vector<std::string> delta_path;   // further change-file directories
    int flags = VEK_FLAG_STRICT | VEK_FLAG_SAVED_DELTA;
    int err = VEK_OK;
    bool internal = false;                 // replaying change records

    // Position of the last parse error.
    std::string pctx_msg;
    int pctx_line = 0;
    size_t pctx_byte = 0;

    struct arg_state;                      // vek_parse_argument's stream state
    arg_state *args = nullptr;

    vek_context() = default;
    vek_context(const vek_context &) = delete;
    vek_context &operator=(const vek_context &) = delete;
    ~vek_context();
};

// Context.
vek_context *vek_alloc_context();
void vek_free_context(vek_context *ctx);
int vek_set_confdir(vek_context *ctx, const char *dir);
int vek_set_savedir(vek_context *ctx, const char *dir);
int vek_add_delta_path(vek_context *ctx, const char *dir);
int vek_set_backend(vek_context *ctx, const char *name);
int vek_list_configs(vek_context *ctx, std::vector<std::string> *list);

// Errors.
const char *vek_strerror(int err);
void vek_get_errorstr(vek_context *ctx, std::string *dest, const char *prefix);
void vek_perror(vek_context *ctx, const char *prefix);

// File syntax.
int vek_import(vek_context *ctx, FILE *stream, const char *name,
               vek_package **package, bool single);
int vek_export(vek_context *ctx, FILE *stream, vek_package *package, bool header);
int vek_parse_argument(vek_context *ctx, FILE *stream, std::string *buf, const char **result);

// Packages and change files.
// vek_load reads <confdir>/<name> and applies the change files of the extra
// change directories and of the save directory; vek_save appends the pending
// change records to the save directory; vek_commit writes the file atomically
// (without overwrite: the file as it is now plus the saved and pending
// records; with overwrite: the package as it is in memory) and empties the
// change file, replacing *package by the committed one; vek_revert drops the
// saved records the pointer names (package, section or option) and unloads
// the package, so that the next lookup reads it again.
int vek_load(vek_context *ctx, const char *name, vek_package **package);
// Loads a file outside the configuration directory, by absolute path, as the
// package named by its last path component; no change files apply and the
// package cannot be committed. For files the caller chose, never for names
// from outside input (vek_load confines those to the configuration directory).
int vek_load_path(vek_context *ctx, const char *path, vek_package **package);
int vek_unload(vek_context *ctx, vek_package *package);
int vek_save(vek_context *ctx, vek_package *package);
int vek_commit(vek_context *ctx, vek_package **package, bool overwrite);
int vek_revert(vek_context *ctx, vek_ptr *ptr);
// Formats one change record of package pkg in change-file syntax (no newline).
std::string vek_delta_format(const char *pkg, const vek_delta &d);

// Names and pointers.
bool vek_validate_package(const char *name);   // letters, digits, "_", "-"
bool vek_validate_name(const char *name);      // letters, digits, "_"
bool vek_validate_type(const char *name);      // printable, no blanks
bool vek_validate_text(const char *text);
int vek_parse_ptr(vek_context *ctx, vek_ptr *ptr, char *text);
int vek_lookup_ptr(vek_context *ctx, vek_ptr *ptr, char *text, bool extended);
int vek_lookup_next(vek_context *ctx, vek_element **e, vek_list *list, const char *name);
vek_section *vek_lookup_section(vek_context *ctx, vek_package *p, const char *name);
vek_option *vek_lookup_option(vek_context *ctx, vek_section *s, const char *name);

// Operations.
int vek_set(vek_context *ctx, vek_ptr *ptr);
int vek_add_list(vek_context *ctx, vek_ptr *ptr);
int vek_del_list(vek_context *ctx, vek_ptr *ptr);
int vek_delete(vek_context *ctx, vek_ptr *ptr);
int vek_rename(vek_context *ctx, vek_ptr *ptr);
int vek_reorder_section(vek_context *ctx, vek_section *s, int pos);
int vek_add_section(vek_context *ctx, vek_package *p, const char *type, vek_section **s);

// Section helpers.
struct vek_parse_option {
    const char *name;
    int type;   // option kind
};
void vek_parse_section(vek_section *s, const vek_parse_option *opts, int n,
                       vek_option **tb);
uint32_t vek_hash_options(vek_option **tb, int n);
// Index of an anonymous section among the sections of its type (for the
// "@type[index]" form), -1 if it is not in its package.
int vek_section_type_index(vek_section *s);
