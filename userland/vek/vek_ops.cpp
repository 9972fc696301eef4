// Change operations on the tree and their change records.
#include "vek_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A change record prepared before the tree is touched: its strings and the
// room in the package's list are allocated first, so that once the change has
// been made, recording it cannot fail.
struct recorder {
    vek_package *p;
    // True only when the package keeps change records and ctx->internal is off. apply_all turns
    // internal on while it replays change files, so replayed records are not recorded a second
    // time.
    bool on;
    vek_delta d;

    recorder(vek_context *ctx, vek_package *pkg, int cmd, const std::string &section,
             const char *option, const char *value)
        : p(pkg), on(pkg->has_delta && !ctx->internal)
    {
        if (!on)
            return;
        d.cmd = cmd;
        d.section = section;
        if (option)
            d.option = option;
        if (value) {
            d.value = value;
            // Keeps an empty value apart from no value: an empty string is written as ='', a null
            // one leaves the "=" out.
            d.has_value = true;
        }
        p->delta.reserve(p->delta.size() + 1);
    }

    // Called after the tree has changed, so it must not throw. The move fills the slot reserved by
    // the constructor. A recorder that goes out of scope without this call leaves no record.
    void commit() noexcept
    {
        if (on)
            p->delta.push_back(std::move(d));
        // Set even when nothing is recorded, so a replay marks the package too; load_i resets the
        // flag afterwards.
        p->changed = true;
    }
};

void clear_section_text(vek_ptr *ptr, vek_section *s)
{
    // Compares addresses, not text: ptr->section may point into the section's own name, as
    // vek_rename_i leaves it, and would dangle once the section is freed. A string owned by the
    // caller stays.
    if (ptr->section == s->name.c_str())
        ptr->section = nullptr;
}

} // namespace

// Records a change without making one. Here the allocation and the commit come together, so a
// failure throws before the list or the changed flag is touched.
void vek_record(vek_context *ctx, vek_package *p, int cmd, const char *section,
                const char *option, const char *value)
{
    recorder r(ctx, p, cmd, section ? section : "", option, value);
    r.commit();
}

// ---------------------------------------------------------------------------
// set

int vek_set_i(vek_context *ctx, vek_ptr *ptr)
{
    if (!ptr->value)
        vek_throw(VEK_ERR_INVAL);
    vek_lookup_i(ctx, ptr, true);
    if (!ptr->section)
        vek_throw(VEK_ERR_INVAL);
    const char *value = ptr->value;
    if (!vek_validate_text(value))
        vek_throw(VEK_ERR_INVAL);
    vek_package *p = ptr->p;

    if (ptr->option) {
        if (!ptr->s)
            vek_throw(VEK_ERR_INVAL);   // an option needs its section
        if (!vek_validate_name(ptr->option))
            vek_throw(VEK_ERR_INVAL);
        vek_section *s = ptr->s;
        vek_option *o = ptr->o;
        // Setting an option to the empty string deletes it, and a missing option is no error. The
        // record is a change with an empty value, so its replay comes back through this branch and
        // deletes again.
        if (!*value) {
            if (o) {
                // Built before the option is freed, because it copies the option's name.
                recorder r(ctx, p, VEK_CMD_CHANGE, s->name, o->name.c_str(), "");
                vek_free_option(o);
                ptr->o = nullptr;
                ptr->last = s;
                r.commit();
            }
            return VEK_OK;
        }
        if (o) {
            // Setting the same string again leaves no record. A list with that one item does not
            // count as equal and is turned into a string below.
            if (o->kind == VEK_TYPE_STRING && o->value == value)
                return VEK_OK;
            // Both allocations, the new text and the record, come before the first change to the
            // option; the swap cannot fail, so an error leaves the old value whole.
            std::string nv(value);
            recorder r(ctx, p, VEK_CMD_CHANGE, s->name, o->name.c_str(), value);
            o->value.swap(nv);
            o->items.clear();
            o->kind = VEK_TYPE_STRING;
            r.commit();
        } else {
            recorder r(ctx, p, VEK_CMD_CHANGE, s->name, ptr->option, value);
            o = vek_new_option(s, ptr->option, VEK_TYPE_STRING);
            try {
                o->value = value;
            } catch (...) {
                // Takes the half-made option out again, so a failed copy of the value leaves no
                // empty option behind.
                vek_free_option(o);
                throw;
            }
            ptr->o = o;
            r.commit();
        }
        ptr->last = o;
        ptr->flags |= VEK_LOOKUP_COMPLETE;
        return VEK_OK;
    }

    // Only a section: the value is its type.
    vek_section *s = ptr->s;
    // An empty type deletes the section, in the same way as an empty value deletes an option.
    if (!*value) {
        if (s) {
            recorder r(ctx, p, VEK_CMD_CHANGE, s->name, nullptr, "");
            // Must run before the section is freed, since it reads the section's name.
            clear_section_text(ptr, s);
            vek_free_section(s);
            ptr->s = nullptr;
            ptr->last = p;
            r.commit();
        }
        return VEK_OK;
    }
    if (!vek_validate_type(value))
        vek_throw(VEK_ERR_INVAL);
    if (s) {
        if (s->type_name == value)
            return VEK_OK;
        std::string nv(value);
        recorder r(ctx, p, VEK_CMD_CHANGE, s->name, nullptr, value);
        s->type_name.swap(nv);
        r.commit();
    } else {
        if (!vek_validate_name(ptr->section))
            vek_throw(VEK_ERR_NOTFOUND);   // an "@type[index]" that matched nothing
        // A section made by name is recorded as a change, not as an add: replay creates it again
        // through this path, whereas an add record would mark it anonymous.
        recorder r(ctx, p, VEK_CMD_CHANGE, ptr->section, nullptr, value);
        s = vek_new_section(p, value, ptr->section);
        ptr->s = s;
        r.commit();
    }
    ptr->last = s;
    ptr->flags |= VEK_LOOKUP_COMPLETE;
    return VEK_OK;
}

// ---------------------------------------------------------------------------
// lists

int vek_add_list_i(vek_context *ctx, vek_ptr *ptr)
{
    if (!ptr->value)
        vek_throw(VEK_ERR_INVAL);
    vek_lookup_i(ctx, ptr, true);
    if (!ptr->section || !ptr->option || !ptr->s)
        vek_throw(VEK_ERR_INVAL);
    if (!vek_validate_name(ptr->option) || !vek_validate_text(ptr->value))
        vek_throw(VEK_ERR_INVAL);
    vek_option *o = ptr->o;
    if (o && o->kind != VEK_TYPE_STRING && o->kind != VEK_TYPE_LIST)
        vek_throw(VEK_ERR_INVAL);

    vek_section *s = ptr->s;
    recorder r(ctx, ptr->p, VEK_CMD_LIST_ADD, s->name, ptr->option, ptr->value);
    if (!o) {
        o = vek_new_option(s, ptr->option, VEK_TYPE_LIST);
        try {
            o->items.emplace_back(ptr->value);
        } catch (...) {
            vek_free_option(o);
            throw;
        }
        ptr->o = o;
    } else if (o->kind == VEK_TYPE_STRING) {
        // A string becomes the first item of the new list: 'a' with 'b' added gives {'a', 'b'}.
        // The list is built aside, so running out of memory leaves the string as it was.
        std::vector<std::string> items;
        items.reserve(2);
        items.push_back(o->value);
        items.emplace_back(ptr->value);
        o->items.swap(items);
        o->value.clear();
        o->kind = VEK_TYPE_LIST;
    } else {
        o->items.emplace_back(ptr->value);
    }
    ptr->last = o;
    ptr->flags |= VEK_LOOKUP_COMPLETE;
    r.commit();
    return VEK_OK;
}

int vek_del_list_i(vek_context *ctx, vek_ptr *ptr)
{
    if (!ptr->value)
        vek_throw(VEK_ERR_INVAL);
    vek_lookup_i(ctx, ptr, true);
    if (!ptr->section || !ptr->option)
        vek_throw(VEK_ERR_INVAL);
    if (!ptr->s)
        vek_throw(VEK_ERR_INVAL);
    vek_option *o = ptr->o;
    // A missing option or a plain string has no items to remove; this counts as success and leaves
    // no record.
    if (!o || o->kind != VEK_TYPE_LIST)
        return VEK_OK;
    recorder r(ctx, ptr->p, VEK_CMD_LIST_DEL, ptr->s->name, o->name.c_str(), ptr->value);
    // Copied because ptr->value may point into one of the items that the erase moves or destroys.
    std::string v(ptr->value);
    // Drops every equal item: {a, b, a} without a is {b}. The option stays even when its list
    // becomes empty.
    std::erase(o->items, v);
    r.commit();
    return VEK_OK;
}

// ---------------------------------------------------------------------------
// delete

// A list index: decimal digits only.
static bool parse_index(const char *text, size_t *out)
{
    // Without this check an empty text would pass as index 0.
    if (!*text)
        return false;
    size_t v = 0;
    for (const char *c = text; *c; c++) {
        if (*c < '0' || *c > '9')
            return false;
        size_t d = (size_t)(*c - '0');
        // Tests v * 10 + d against SIZE_MAX without computing it. With 64 bits, v =
        // 1844674407370955161 still accepts the digit 5, which gives SIZE_MAX itself, but refuses
        // 6.
        if (v > (SIZE_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

int vek_delete_i(vek_context *ctx, vek_ptr *ptr)
{
    vek_lookup_i(ctx, ptr, true);
    if (!ptr->section)
        vek_throw(VEK_ERR_INVAL);
    if (!ptr->s)
        vek_throw(VEK_ERR_NOTFOUND);
    vek_section *s = ptr->s;
    vek_package *p = ptr->p;

    if (ptr->option) {
        vek_option *o = ptr->o;
        if (!o)
            vek_throw(VEK_ERR_NOTFOUND);
        // On a list, a value picks one item by its index; with no value or an empty one the whole
        // option goes. For a string option the value is ignored.
        if (o->kind == VEK_TYPE_LIST && ptr->value && *ptr->value) {
            size_t idx;
            if (!parse_index(ptr->value, &idx))
                vek_throw(VEK_ERR_INVAL);
            // An index past the end succeeds without a record: in {a, b}, "2" removes nothing.
            if (idx >= o->items.size())
                return VEK_OK;
            // The record holds the index, not the item's text, so replay removes the same item
            // only if the earlier records have been applied in order.
            recorder r(ctx, p, VEK_CMD_REMOVE, s->name, o->name.c_str(), ptr->value);
            o->items.erase(o->items.begin() + (ptrdiff_t)idx);
            r.commit();
            return VEK_OK;
        }
        // No value in the record: on replay this means the whole option, not one item.
        recorder r(ctx, p, VEK_CMD_REMOVE, s->name, o->name.c_str(), nullptr);
        vek_free_option(o);
        ptr->o = nullptr;
        ptr->last = s;
        r.commit();
        return VEK_OK;
    }

    recorder r(ctx, p, VEK_CMD_REMOVE, s->name, nullptr, nullptr);
    clear_section_text(ptr, s);
    vek_free_section(s);
    ptr->s = nullptr;
    ptr->last = p;
    r.commit();
    return VEK_OK;
}

// ---------------------------------------------------------------------------
// rename

int vek_rename_i(vek_context *ctx, vek_ptr *ptr)
{
    if (!ptr->value)
        vek_throw(VEK_ERR_INVAL);
    vek_lookup_i(ctx, ptr, true);
    if (!ptr->section)
        vek_throw(VEK_ERR_INVAL);
    if (!ptr->s || (ptr->option && !ptr->o))
        vek_throw(VEK_ERR_NOTFOUND);
    // The new name must be addressable by pointers and by change records.
    if (!vek_validate_name(ptr->value))
        vek_throw(VEK_ERR_INVAL);
    vek_section *s = ptr->s;
    const char *value = ptr->value;

    if (ptr->option) {
        vek_option *o = ptr->o;
        // Comes before the duplicate check, which would otherwise find the option itself.
        if (o->name == value)
            return VEK_OK;
        // Two options of one name would merge into one on the next read.
        if (vek_lookup_option(ctx, s, value))
            vek_throw(VEK_ERR_DUPLICATE);
        std::string nv(value);
        // The record addresses the option by its old name and carries the new one as value, so it
        // must be built before the swap.
        recorder r(ctx, ptr->p, VEK_CMD_RENAME, s->name, o->name.c_str(), value);
        o->name.swap(nv);
        // The old name's text is now in nv and goes away on return, so the pointer must not keep
        // referring to it.
        ptr->option = o->name.c_str();
        r.commit();
        return VEK_OK;
    }

    // An anonymous section given its own generated name goes on: the rename is recorded and makes
    // it a named section.
    if (s->name == value && !s->anonymous)
        return VEK_OK;
    // Two sections of one name: the second could never be addressed, and
    // the next read would merge them into one.
    vek_section *other = vek_lookup_section(ctx, ptr->p, value);
    if (other && other != s)
        vek_throw(VEK_ERR_DUPLICATE);
    recorder r(ctx, ptr->p, VEK_CMD_RENAME, s->name, nullptr, value);
    vek_section_set_name(s, value);
    s->anonymous = false;
    ptr->section = s->name.c_str();
    r.commit();
    return VEK_OK;
}

// ---------------------------------------------------------------------------
// reorder and add

int vek_reorder_i(vek_context *ctx, vek_section *s, int pos)
{
    if (!s || !s->package || pos < 0)
        vek_throw(VEK_ERR_INVAL);
    vek_package *p = s->package;
    // The position before the move, needed to tell below whether anything changed.
    int cur = 0;
    for (vek_element *e = p->sections.first; e && e != s; e = e->next)
        cur++;
    std::string text = std::to_string(pos);
    recorder r(ctx, p, VEK_CMD_REORDER, s->name, nullptr, text.c_str());

    vek_list_remove(&p->sections, s);
    // Counted after s has been taken out, so pos is the final position. Moving A to 1 in {A, B, C}
    // leaves {B, C}, stops at C and gives {B, A, C}. A pos past the end leaves at null.
    vek_element *at = p->sections.first;
    for (int i = 0; at && i < pos; i++)
        at = at->next;
    vek_list_insert_before(&p->sections, at, s);
    // The position really reached: with three sections, pos 9 lands at 2. If s was last already,
    // nothing is recorded and the package is not marked as changed.
    int landed = std::min<long>(pos, (long)p->sections.count - 1);
    if (landed != cur)
        r.commit();
    return VEK_OK;
}

vek_section *vek_add_section_i(vek_context *ctx, vek_package *p, const char *type,
                               const char *name)
{
    if (!p || !type || !vek_validate_type(type))
        vek_throw(VEK_ERR_INVAL);
    std::string n;
    if (name) {
        // Taken as given, with no check for a duplicate here; vek_apply_delta passes a name only
        // after its lookup found no such section.
        n = name;
    } else {
        // Named at once from the running count and the type; a count whose
        // name is taken moves on, so no two sections share a name.
        uint32_t h = vek_name_hash(5381, type);
        int count = p->n_section + 1;
        n = vek_anon_name(count, h);
        while (p->by_name.count(n))
            n = vek_anon_name(++count, h);
        // Steps over the taken counts but leaves out the new section: with n_section 3 and the
        // name for 4 taken, count ends at 5 and n_section at 4. If the first name is free, it
        // stays unchanged.
        p->n_section = count - 1;
    }
    recorder r(ctx, p, VEK_CMD_ADD, n, nullptr, type);
    vek_section *s = vek_new_section(p, type, n);
    // Holds for a given name too, so a section replayed from an add record is anonymous again.
    s->anonymous = true;
    r.commit();
    return s;
}

// ---------------------------------------------------------------------------
// Public entry points.

int vek_set(vek_context *ctx, vek_ptr *ptr)
{
    // The null check sits inside the guard, so that the error also reaches ctx->err; the entry
    // points below do the same.
    return vek_guard(ctx, [&] { return ptr ? vek_set_i(ctx, ptr) : (int)VEK_ERR_INVAL; });
}

int vek_add_list(vek_context *ctx, vek_ptr *ptr)
{
    return vek_guard(ctx, [&] { return ptr ? vek_add_list_i(ctx, ptr) : (int)VEK_ERR_INVAL; });
}

int vek_del_list(vek_context *ctx, vek_ptr *ptr)
{
    return vek_guard(ctx, [&] { return ptr ? vek_del_list_i(ctx, ptr) : (int)VEK_ERR_INVAL; });
}

int vek_delete(vek_context *ctx, vek_ptr *ptr)
{
    return vek_guard(ctx, [&] { return ptr ? vek_delete_i(ctx, ptr) : (int)VEK_ERR_INVAL; });
}

int vek_rename(vek_context *ctx, vek_ptr *ptr)
{
    return vek_guard(ctx, [&] { return ptr ? vek_rename_i(ctx, ptr) : (int)VEK_ERR_INVAL; });
}

int vek_reorder_section(vek_context *ctx, vek_section *s, int pos)
{
    return vek_guard(ctx, [&] { return vek_reorder_i(ctx, s, pos); });
}

int vek_add_section(vek_context *ctx, vek_package *p, const char *type, vek_section **s)
{
    return vek_guard(ctx, [&] {
        vek_section *n = vek_add_section_i(ctx, p, type, nullptr);
        if (s)
            *s = n;
        return (int)VEK_OK;
    });
}

// ---------------------------------------------------------------------------
// Section helpers.

void vek_parse_section(vek_section *s, const vek_parse_option *opts, int n, vek_option **tb)
{
    if (!tb || n <= 0)
        return;
    // Done before the check of s and opts, so a caller with no section still gets a table of null
    // entries.
    std::fill(tb, tb + n, nullptr);
    if (!s || !opts)
        return;
    for (vek_option *o : vek_each<vek_option>(s->options)) {
        for (int i = 0; i < n; i++) {
            // An option takes the first free slot whose name and kind both match. Two entries of
            // one name, one string and one list, therefore let the caller accept either form.
            if (tb[i] || !opts[i].name || o->name != opts[i].name || o->kind != opts[i].type)
                continue;
            tb[i] = o;
            break;
        }
    }
}

// FNV-1a style mixing, seeded with 0xDEADC0DE; strings end with a 0 byte so
// that "ab","c" and "a","bc" differ.
static uint32_t mix(uint32_t h, const void *data, size_t len)
{
    // Read as unsigned bytes: a negative char would be sign-extended and change the upper bits of
    // the hash as well.
    const unsigned char *b = (const unsigned char *)data;
    for (size_t i = 0; i < len; i++) {
        h ^= b[i];
        h *= 16777619u;
    }
    return h;
}

static uint32_t mix_str(uint32_t h, const std::string &s)
{
    h = mix(h, s.data(), s.size());
    unsigned char z = 0;
    return mix(h, &z, 1);
}

// Hashes the options in table order, not in section order, so moving options within a section does
// not alter the result as long as the table holds the same ones. Empty slots add nothing, and a
// null table yields the seed.
uint32_t vek_hash_options(vek_option **tb, int n)
{
    uint32_t h = 0xDEADC0DE;
    for (int i = 0; tb && i < n; i++) {
        vek_option *o = tb[i];
        if (!o)
            continue;
        h = mix_str(h, o->name);
        // The kind goes in so that a string 'a' and a list holding only 'a' feed different bytes
        // into the hash.
        unsigned char k = (unsigned char)o->kind;
        h = mix(h, &k, 1);
        if (o->kind == VEK_TYPE_STRING) {
            h = mix_str(h, o->value);
        } else if (o->kind == VEK_TYPE_LIST) {
            for (const std::string &item : o->items)
                h = mix_str(h, item);
        }
    }
    return h;
}
