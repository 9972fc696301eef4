// Internal helpers shared by the library's source files.
#pragma once

#include <vek/vek.h>

#include <new>
#include <string>

// Errors unwind to the public entry point as this exception; the entry point
// turns it (and std::bad_alloc) into the returned code and the context's last
// error. Elements not yet touched by a failed operation stay as they were.
struct vek_exception {
    int code;
};

[[noreturn]] inline void vek_throw(int code) { throw vek_exception{code}; }

template <class F>
int vek_guard(vek_context *ctx, F &&f)
{
    if (!ctx)
        return VEK_ERR_INVAL;
    int rc;
    try {
        rc = f();
    } catch (const vek_exception &e) {
        rc = e.code;
    } catch (const std::bad_alloc &) {
        rc = VEK_ERR_MEM;
    }
    ctx->err = rc;
    return rc;
}

// Intrusive list primitives.
void vek_list_append(vek_list *l, vek_element *e);
void vek_list_insert_before(vek_list *l, vek_element *pos, vek_element *e);
void vek_list_remove(vek_list *l, vek_element *e);
void vek_list_clear(vek_list *l);   // deletes the elements

// Tree construction (throwing).
vek_package *vek_new_package(vek_context *ctx, const std::string &name);
vek_section *vek_new_section(vek_package *p, const std::string &type,
                             const std::string &name);   // appended
void vek_section_set_name(vek_section *s, const std::string &name);
void vek_free_section(vek_section *s);
vek_option *vek_new_option(vek_section *s, const std::string &name, int kind);
void vek_free_option(vek_option *o);
void vek_index_remove(vek_package *p, vek_section *s);
vek_package *vek_find_package(vek_context *ctx, const char *name);

// Anonymous names: "cfg" + count (at least two hex digits) + low 16 bits of
// the string hash.
uint32_t vek_name_hash(uint32_t h, const std::string &s);
std::string vek_anon_name(int count, uint32_t hash);
void vek_complete_anonymous(vek_section *s);   // names an unnamed section

// Line scanner of the file syntax: reads physical lines into one buffer
// (continued quotes and joined lines are appended) and decodes arguments in
// place.
struct vek_scanner {
    vek_context *ctx = nullptr;
    FILE *f = nullptr;
    std::string buf;
    size_t pos = 0;
    int line = 0;
    char *lbuf = nullptr;
    size_t lcap = 0;

    vek_scanner();
    ~vek_scanner();
    vek_scanner(const vek_scanner &) = delete;
    vek_scanner &operator=(const vek_scanner &) = delete;

    bool read_line(bool append);
    void skip_blanks();
    bool next_arg(size_t *start, size_t *len);
    [[noreturn]] void error(const char *msg);
};

struct vek_context::arg_state {
    vek_scanner sc;
    bool need_line = true;
};

// Parser core: parse stream into the package(s); throws on error with the
// parse context filled in.
struct vek_import_opts {
    const char *name = nullptr;    // default package name
    vek_package *target = nullptr; // merge into (package lines ignored)
    bool single = false;
};
void vek_import_i(vek_context *ctx, FILE *stream, const vek_import_opts &o,
                  std::vector<vek_package *> *out);

// Writer.
void vek_export_package(vek_context *ctx, std::string *out, vek_package *p, bool header);
std::string vek_quote(const std::string &s);   // '...' with '\'' for quotes
// Quotes a section type only when it holds characters that are special to the
// file syntax or to a shell evaluating the export.
std::string vek_quote_type(const std::string &s);

// Operations (throwing); they resolve the pointer first.
void vek_lookup_i(vek_context *ctx, vek_ptr *ptr, bool extended);
vek_package *vek_load_i(vek_context *ctx, const char *name);
void vek_record(vek_context *ctx, vek_package *p, int cmd, const char *section,
                const char *option, const char *value);
int vek_set_i(vek_context *ctx, vek_ptr *ptr);
int vek_add_list_i(vek_context *ctx, vek_ptr *ptr);
int vek_del_list_i(vek_context *ctx, vek_ptr *ptr);
int vek_delete_i(vek_context *ctx, vek_ptr *ptr);
int vek_rename_i(vek_context *ctx, vek_ptr *ptr);
int vek_reorder_i(vek_context *ctx, vek_section *s, int pos);
vek_section *vek_add_section_i(vek_context *ctx, vek_package *p, const char *type,
                               const char *name);

// Change files.
void vek_apply_delta(vek_context *ctx, vek_package *p, const vek_delta &d);
bool vek_parse_delta_line(const std::string &arg, const std::string &pkg, vek_delta *d);
void vek_read_delta_file(vek_context *ctx, const std::string &dir, const std::string &pkg,
                         std::vector<vek_delta> *out);

extern vek_backend vek_file_backend;
