// Lookup pointers: "package[.section[.option]][=value]" and the extended
// section form "@type[index]".
#include "vek_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Splits text in place by writing NULs over the separators. The fields of ptr point into text, so
// it must be writable and outlive them.
int vek_parse_ptr(vek_context *ctx, vek_ptr *ptr, char *text)
{
    return vek_guard(ctx, [&] {
        ctx->pctx_msg.clear();   // a parse error here has no file position
        if (!ptr || !text || !*text)
            return (int)VEK_ERR_INVAL;
        *ptr = vek_ptr{};

        // The value is cut off before the dots are searched, so dots in it do not count: a.b.c=1.2
        // gives a, b, c and the value "1.2". A null value means there was no "=".
        char *value = strchr(text, '=');
        if (value)
            *value++ = 0;
        char *parts[3] = {text, nullptr, nullptr};
        int n = 1;
        for (char *c = text; *c; c++) {
            if (*c != '.')
                continue;
            if (n == 3) {
                *ptr = vek_ptr{};
                return (int)VEK_ERR_PARSE;
            }
            *c = 0;
            parts[n++] = c + 1;
        }

        bool ok = vek_validate_package(parts[0]);
        int flags = 0;
        // A section that is no plain name is not rejected yet; the flag marks it, and vek_lookup_i
        // decides whether its form is valid.
        if (ok && n > 1 && !vek_validate_name(parts[1]))
            flags |= VEK_LOOKUP_EXTENDED;   // "@type[index]", checked on lookup
        if (ok && n > 2 && !vek_validate_name(parts[2]))
            ok = false;
        if (ok && value && !vek_validate_text(value))
            ok = false;
        if (!ok)
            return (int)VEK_ERR_PARSE;

        ptr->package = parts[0];
        ptr->section = parts[1];
        ptr->option = parts[2];
        ptr->value = value;
        ptr->flags = flags;
        ptr->target = n == 1 ? VEK_TYPE_PACKAGE : n == 2 ? VEK_TYPE_SECTION : VEK_TYPE_OPTION;
        return (int)VEK_OK;
    });
}

// Parses "@type[index]"; false when the text is not of that form.
static bool parse_extended(const char *text, std::string *type, long *index)
{
    if (text[0] != '@')
        return false;
    const char *open = strchr(text, '[');
    size_t len = strlen(text);
    // The shortest accepted form is "@[0]", four characters, whose empty type matches sections of
    // every type. As the last character is "]", the "[" must lie before it, so the length computed
    // below cannot be negative.
    if (!open || len < 4 || text[len - 1] != ']')
        return false;
    type->assign(text + 1, open - text - 1);
    std::string idx(open + 1, text + len - 1 - (open + 1));
    const char *d = idx.c_str();
    if (*d == '-')
        d++;
    if (!*d)
        return false;
    // strtol would also take leading spaces, a plus sign and trailing text. Checking the digits
    // first allows nothing but an optional minus.
    for (const char *c = d; *c; c++)
        if (*c < '0' || *c > '9')
            return false;
    // strtol reports overflow through errno but does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    long v = strtol(idx.c_str(), nullptr, 10);
    if (errno || v < INT_MIN || v > INT_MAX)
        return false;
    if (!type->empty() && !vek_validate_type(type->c_str()))
        return false;
    *index = v;
    return true;
}

vek_section *vek_lookup_section(vek_context *ctx, vek_package *p, const char *name)
{
    if (!p || !name)
        return nullptr;
    auto it = p->by_name.find(name);
    return it == p->by_name.end() ? nullptr : it->second;
}

vek_option *vek_lookup_option(vek_context *ctx, vek_section *s, const char *name)
{
    if (!s || !name)
        return nullptr;
    for (vek_option *o : vek_each<vek_option>(s->options))
        if (o->name == name)
            return o;
    return nullptr;
}

// Resolves ptr step by step. A missing section or option is no error: the function returns without
// VEK_LOOKUP_COMPLETE, and last holds the deepest element found. Malformed references throw.
void vek_lookup_i(vek_context *ctx, vek_ptr *ptr, bool extended)
{
    ptr->flags &= ~VEK_LOOKUP_COMPLETE;
    ptr->s = nullptr;
    ptr->o = nullptr;
    // A package already set in ptr is reused. Otherwise one in the context is preferred, and
    // loading is tried only when there is none.
    if (!ptr->p) {
        if (!ptr->package || !vek_validate_package(ptr->package))
            vek_throw(VEK_ERR_INVAL);
        vek_package *p = vek_find_package(ctx, ptr->package);
        if (!p)
            p = vek_load_i(ctx, ptr->package);
        ptr->p = p;
    }
    ptr->flags |= VEK_LOOKUP_DONE;
    ptr->last = ptr->p;

    if (!ptr->section) {
        if (!ptr->option)
            ptr->flags |= VEK_LOOKUP_COMPLETE;
        return;
    }

    vek_section *s = nullptr;
    // A reference resolved by an earlier lookup holds the section's name now,
    // so the text decides, not the flag.
    if (!vek_validate_name(ptr->section)) {
        ptr->flags |= VEK_LOOKUP_EXTENDED;
        if (!extended)
            vek_throw(VEK_ERR_INVAL);
        std::string type;
        long index;
        if (!parse_extended(ptr->section, &type, &index))
            vek_throw(VEK_ERR_INVAL);
        // Negative indexes count from the end. With three matching sections -1 becomes 2, the last
        // one, while -4 becomes -1 and finds nothing.
        if (index < 0) {
            long count = 0;
            for (vek_section *e : vek_each<vek_section>(ptr->p->sections))
                if (type.empty() || e->type_name == type)
                    count++;
            index += count;
        }
        if (index >= 0) {
            long i = 0;
            for (vek_section *e : vek_each<vek_section>(ptr->p->sections)) {
                if (!type.empty() && e->type_name != type)
                    continue;
                // i advances only on sections that passed the type test, so the index is relative
                // to that type and not to the whole package.
                if (i++ == index) {
                    s = e;
                    break;
                }
            }
        }
        if (!s)
            return;
        // From here on the reference names the section itself, so a repeated lookup finds the same
        // one even if positions shift. The pointer is borrowed from the section's name and lasts
        // only while that string is unchanged.
        ptr->section = s->name.c_str();
    } else {
        s = vek_lookup_section(ctx, ptr->p, ptr->section);
        if (!s)
            return;
    }
    ptr->s = s;
    ptr->last = s;

    if (ptr->option) {
        vek_option *o = vek_lookup_option(ctx, s, ptr->option);
        if (!o)
            return;
        ptr->o = o;
        ptr->last = o;
    }
    ptr->flags |= VEK_LOOKUP_COMPLETE;
}

int vek_lookup_ptr(vek_context *ctx, vek_ptr *ptr, char *text, bool extended)
{
    if (!ctx || !ptr)
        return VEK_ERR_INVAL;
    // With a null text the fields already in ptr are looked up, which allows a filled-in or
    // earlier ptr to be resolved again. VEK_OK does not mean that everything was found; callers
    // have to check VEK_LOOKUP_COMPLETE.
    if (text) {
        int rc = vek_parse_ptr(ctx, ptr, text);
        if (rc)
            return rc;
    }
    return vek_guard(ctx, [&] {
        vek_lookup_i(ctx, ptr, extended);
        return (int)VEK_OK;
    });
}

int vek_lookup_next(vek_context *ctx, vek_element **e, vek_list *list, const char *name)
{
    return vek_guard(ctx, [&] {
        if (!e || !list || !name)
            return (int)VEK_ERR_INVAL;
        *e = nullptr;
        // Linear search of this one list, without descending into children; if names repeat, the
        // first in list order is returned.
        for (vek_element *x = list->first; x; x = x->next) {
            if (x->name == name) {
                *e = x;
                return (int)VEK_OK;
            }
        }
        return (int)VEK_ERR_NOTFOUND;
    });
}
