// Context, element lists, tree construction and error texts.
#include "vek_internal.h"

#include <cctype>
#include <cstring>
#include <memory>


// ---------------------------------------------------------------------------
// Lists.

void vek_list_append(vek_list *l, vek_element *e)
{
    // The old links of e are overwritten without a look, so e must not be in a list at this point.
    // Nothing is allocated and the call cannot fail.
    e->next = nullptr;
    e->prev = l->last;
    if (l->last)
        l->last->next = e;
    else
        l->first = e;
    l->last = e;
    l->count++;
}

void vek_list_insert_before(vek_list *l, vek_element *pos, vek_element *e)
{
    // A null position stands for the end of the list, which also covers an empty list.
    if (!pos) {
        vek_list_append(l, e);
        return;
    }
    e->next = pos;
    e->prev = pos->prev;
    if (pos->prev)
        pos->prev->next = e;
    else
        l->first = e;
    pos->prev = e;
    l->count++;
}

// Unlinks without deleting; the caller then owns the element. The links are reset, so a loop that
// removes elements has to fetch the next one beforehand.
void vek_list_remove(vek_list *l, vek_element *e)
{
    if (e->prev)
        e->prev->next = e->next;
    else
        l->first = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        l->last = e->prev;
    e->prev = e->next = nullptr;
    l->count--;
}

void vek_list_clear(vek_list *l)
{
    vek_element *e = l->first;
    while (e) {
        // The successor is read before the element is deleted, since its link is gone afterwards.
        vek_element *n = e->next;
        delete e;
        e = n;
    }
    l->first = l->last = nullptr;
    l->count = 0;
}

// ---------------------------------------------------------------------------
// Tree.

vek_package::vek_package() : vek_element(VEK_TYPE_PACKAGE) {}

// Deletion cascades: the context deletes its packages, a package its sections and a section its
// options. The by_name index holds plain pointers and owns nothing.
vek_package::~vek_package() { vek_list_clear(&sections); }

vek_section::~vek_section() { vek_list_clear(&options); }

vek_context::~vek_context()
{
    vek_list_clear(&root);
    delete args;
}

// The new package is not linked into the context's list; the caller does that or deletes it. It
// keeps the backend selected now, even if the context switches later.
vek_package *vek_new_package(vek_context *ctx, const std::string &name)
{
    auto p = std::make_unique<vek_package>();
    p->ctx = ctx;
    p->name = name;
    p->backend = ctx->backend;
    return p.release();
}

// Never allocates, so callers can run it after the fallible part of a change.
void vek_index_remove(vek_package *p, vek_section *s)
{
    if (s->name.empty())
        return;
    auto it = p->by_name.find(s->name);
    // The entry may belong to another section of the same name, because the index keeps the first
    // one. It must then stay.
    if (it == p->by_name.end() || it->second != s)
        return;
    // Another section of the same name (possible only through generated
    // names colliding with given ones) takes over the entry.
    for (vek_section *o : vek_each<vek_section>(p->sections)) {
        if (o != s && o->name == s->name) {
            it->second = o;
            return;
        }
    }
    p->by_name.erase(it);
}

vek_section *vek_new_section(vek_package *p, const std::string &type, const std::string &name)
{
    auto s = std::make_unique<vek_section>();
    s->package = p;
    s->type_name = type;
    s->name = name;
    // Indexing can throw, so it comes before the section is linked; on failure the unique_ptr
    // frees it and the list never saw it. Unnamed sections are not indexed.
    if (!name.empty())
        p->by_name.emplace(name, s.get());   // keeps the first of a name
    vek_list_append(&p->sections, s.get());
    // Unlike the list's count, this is not lowered by vek_free_section.
    p->n_section++;
    return s.release();
}

void vek_section_set_name(vek_section *s, const std::string &name)
{
    // More than a shortcut: with an equal name, emplace would change nothing and the removal below
    // could then erase the section's own entry.
    if (s->name == name)
        return;
    // Everything that can fail comes first: the copy and the new index entry.
    std::string copy = name;
    vek_package *p = s->package;
    if (!copy.empty())
        p->by_name.emplace(copy, s);   // keeps an existing entry of that name
    // Must run while s still carries its old name, which is the key it looks up. The swap after it
    // cannot fail, so name and index stay in step.
    vek_index_remove(p, s);
    s->name.swap(copy);
}

void vek_free_section(vek_section *s)
{
    // The index entry goes first, since its removal reads the section's name and may search the
    // list for a successor. The section's options are deleted with it.
    vek_index_remove(s->package, s);
    vek_list_remove(&s->package->sections, s);
    delete s;
}

vek_option *vek_new_option(vek_section *s, const std::string &name, int kind)
{
    auto o = std::make_unique<vek_option>();
    o->section = s;
    o->name = name;
    o->kind = kind;
    // Linking cannot throw, so once the name is copied nothing can fail between here and the
    // release.
    vek_list_append(&s->options, o.get());
    return o.release();
}

void vek_free_option(vek_option *o)
{
    vek_list_remove(&o->section->options, o);
    delete o;
}

// Searches loaded packages only and returns null when there is no match; nothing is read from the
// backend.
vek_package *vek_find_package(vek_context *ctx, const char *name)
{
    for (vek_package *p : vek_each<vek_package>(ctx->root))
        if (p->name == name)
            return p;
    return nullptr;
}

uint32_t vek_name_hash(uint32_t h, const std::string &s)
{
    // The start value h allows hashes to be chained over several strings. From 0, "ab" gives 97 *
    // 33 + 98 = 3299. Overflow wraps, and the mask below clears the top bit.
    for (unsigned char c : s)
        h = h * 33 + c;
    return h & 0x7fffffff;
}

std::string vek_anon_name(int count, uint32_t hash)
{
    char buf[32];
    // The widths are minimums, and only the low 16 bits of the hash are used: count 10 with hash
    // 0x12345 gives "cfg0a2345", while count 256 takes three digits.
    snprintf(buf, sizeof buf, "cfg%02x%04x", (unsigned)count, (unsigned)(hash & 0xffff));
    return buf;
}

// ---------------------------------------------------------------------------
// Names.

bool vek_validate_package(const char *name)
{
    // A leading dash is refused although dashes are allowed further on.
    if (!name || !*name || *name == '-')
        return false;
    // The cast is needed because isalnum is undefined for negative char values. Dots and slashes
    // fail here, so a valid name cannot contain a path separator.
    for (const char *c = name; *c; c++)
        if (!isalnum((unsigned char)*c) && *c != '_' && *c != '-')
            return false;
    return true;
}

// Stricter than package names: a dash is not allowed anywhere.
bool vek_validate_name(const char *name)
{
    if (!name || !*name)
        return false;
    for (const char *c = name; *c; c++)
        if (!isalnum((unsigned char)*c) && *c != '_')
            return false;
    return true;
}

bool vek_validate_type(const char *name)
{
    if (!name || !*name)
        return false;
    for (const unsigned char *c = (const unsigned char *)name; *c; c++)
        if (*c < 0x21 || *c > 0x7e)
            return false;
    return true;
}

// Empty text is valid, null is not. Control characters below 0x20 are refused except tab, newline
// and carriage return; bytes from 0x80 up pass, so UTF-8 text is accepted.
bool vek_validate_text(const char *text)
{
    if (!text)
        return false;
    for (const unsigned char *c = (const unsigned char *)text; *c; c++)
        if (*c < 0x20 && *c != '\t' && *c != '\n' && *c != '\r')
            return false;
    return true;
}

// ---------------------------------------------------------------------------
// Context.

vek_context *vek_alloc_context()
{
    auto *ctx = new (std::nothrow) vek_context;
    if (!ctx)
        return nullptr;
    // Adding the backend can throw; the half-built context is then deleted, and the caller sees
    // null as for a failed allocation.
    try {
        ctx->backends.push_back(&vek_file_backend);
    } catch (...) {
        delete ctx;
        return nullptr;
    }
    ctx->backend = &vek_file_backend;
    return ctx;
}

void vek_free_context(vek_context *ctx) { delete ctx; }

static int set_dir(vek_context *ctx, std::string *dst, const char *dir)
{
    return vek_guard(ctx, [&] {
        if (!dir || !*dir)
            return (int)VEK_ERR_INVAL;
        *dst = dir;
        return (int)VEK_OK;
    });
}

int vek_set_confdir(vek_context *ctx, const char *dir)
{
    // Checked here because the address of the member is formed before set_dir is entered.
    if (!ctx)
        return VEK_ERR_INVAL;
    return set_dir(ctx, &ctx->confdir, dir);
}

int vek_set_savedir(vek_context *ctx, const char *dir)
{
    if (!ctx)
        return VEK_ERR_INVAL;
    return set_dir(ctx, &ctx->savedir, dir);
}

int vek_add_delta_path(vek_context *ctx, const char *dir)
{
    return vek_guard(ctx, [&] {
        if (!dir || !*dir)
            return (int)VEK_ERR_INVAL;
        // Paths are compared as text, so "/tmp/a" and "/tmp/a/" count as different directories.
        for (const std::string &d : ctx->delta_path)
            if (d == dir)
                return (int)VEK_ERR_DUPLICATE;
        ctx->delta_path.emplace_back(dir);
        return (int)VEK_OK;
    });
}

int vek_set_backend(vek_context *ctx, const char *name)
{
    return vek_guard(ctx, [&] {
        if (!name)
            return (int)VEK_ERR_INVAL;
        // Only registered backends can be chosen. When no name matches, the current backend stays
        // selected.
        for (vek_backend *b : ctx->backends) {
            if (!strcmp(b->name, name)) {
                ctx->backend = b;
                return (int)VEK_OK;
            }
        }
        return (int)VEK_ERR_NOTFOUND;
    });
}

int vek_list_configs(vek_context *ctx, std::vector<std::string> *list)
{
    return vek_guard(ctx, [&] {
        if (!list)
            return (int)VEK_ERR_INVAL;
        // A backend may lack the listing function; this is reported as an invalid argument.
        if (!ctx->backend || !ctx->backend->list_configs)
            return (int)VEK_ERR_INVAL;
        return ctx->backend->list_configs(ctx, list);
    });
}

// ---------------------------------------------------------------------------
// Errors.

static const char *const error_texts[] = {
    "Success",
    "Out of memory",
    "Invalid argument",
    "Entry not found",
    "I/O error",
    "Parse error",
    "Duplicate entry",
    "Unknown error",
};

const char *vek_strerror(int err)
{
    // Codes outside the table map to the unknown-error text. The table is indexed by error code,
    // so its order has to follow the VEK_ERR values.
    if (err < 0 || err >= VEK_ERR_LAST)
        return error_texts[VEK_ERR_UNKNOWN];
    return error_texts[err];
}

void vek_get_errorstr(vek_context *ctx, std::string *dest, const char *prefix)
{
    if (!dest)
        return;
    dest->clear();
    // A null context reads as an invalid argument, so there is always a text to return.
    int err = ctx ? ctx->err : VEK_ERR_INVAL;
    if (prefix && *prefix) {
        dest->append(prefix);
        dest->append(": ");
    }
    dest->append(vek_strerror(err));
    if (ctx && err == VEK_ERR_PARSE && !ctx->pctx_msg.empty()) {
        char pos[128];
        snprintf(pos, sizeof pos, ") at line %d, byte %zu", ctx->pctx_line, ctx->pctx_byte);
        dest->append(" (");
        dest->append(ctx->pctx_msg);
        dest->append(pos);
    }
}

void vek_perror(vek_context *ctx, const char *prefix)
{
    std::string s;
    // Building the text can run out of memory; nothing is printed then, and no exception reaches
    // the caller.
    try {
        vek_get_errorstr(ctx, &s, prefix);
    } catch (...) {
        return;
    }
    fprintf(stderr, "%s\n", s.c_str());
}

// ---------------------------------------------------------------------------
// Helpers on sections.

int vek_section_type_index(vek_section *s)
{
    if (!s || !s->package)
        return -1;
    int i = 0;
    // Counts the sections of the same type that come before s: for the types a, b, a the third
    // section has index 1. A section missing from its package's list gives -1.
    for (vek_section *o : vek_each<vek_section>(s->package->sections)) {
        if (o == s)
            return i;
        if (o->type_name == s->type_name)
            i++;
    }
    return -1;
}
