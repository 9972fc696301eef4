// Parser and writer of the configuration file syntax.
#include "vek_internal.h"

#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Scanner.

vek_scanner::vek_scanner() { buf.reserve(32); }

// getline allocates and grows lbuf with the C allocator, so it has to be released with free and
// not with delete.
vek_scanner::~vek_scanner() { free(lbuf); }

static inline bool is_blank(char c)
{
    // CR counts as a blank, so outside quotes a CR LF line ends like an LF line. The newline
    // itself is left out because it ends a command rather than separating arguments.
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the next physical line, newline included. With append the line is
// added to the buffer (a quote or a joined line continues); otherwise it
// replaces it. A NUL byte ends the line's text, as in a C string.
bool vek_scanner::read_line(bool append)
{
    ssize_t n = getline(&lbuf, &lcap, f);
    // getline returns a negative count both at end of file and on a read error. ferror tells them
    // apart, so a failed read is not taken for the normal end of the configuration.
    if (n < 0) {
        if (ferror(f))
            vek_throw(VEK_ERR_IO);
        return false;
    }
    size_t len = strnlen(lbuf, (size_t)n);
    if (!append) {
        buf.clear();
        pos = 0;
    }
    // In append mode pos and the bytes already in buf stay as they are, but the string may
    // reallocate. Callers therefore keep offsets into buf across a read, not pointers.
    buf.append(lbuf, len);
    // If a NUL cut the text short, the newline behind it was cut too. It is put back so that the
    // scanner still sees the end of the command.
    if (len < (size_t)n && lbuf[n - 1] == '\n')
        buf.push_back('\n');
    line++;
    return true;
}

void vek_scanner::skip_blanks()
{
    while (pos < buf.size() && is_blank(buf[pos]))
        pos++;
}

// Callers rely on this not returning. The line is the last physical one read, while the byte is an
// offset into buf, so after a continuation it counts from the start of the first joined line.
void vek_scanner::error(const char *msg)
{
    ctx->pctx_msg = msg;
    ctx->pctx_line = line;
    ctx->pctx_byte = pos;
    vek_throw(VEK_ERR_PARSE);
}

// Decodes the next argument in place; false when the command has no further
// argument (end of line, "#" or ";").
bool vek_scanner::next_arg(size_t *start, size_t *len)
{
    skip_blanks();
    if (pos >= buf.size())
        return false;
    char c = buf[pos];
    if (c == '\n' || c == '#' || c == ';')
        return false;

    // out is the write position and pos the read position. Each character stored has consumed at
    // least one, so out never passes pos and unread text is not overwritten. For example a'b c'd,
    // starting at offset 0, becomes "ab cd": out ends at 5 and pos at 7.
    size_t out = pos;
    *start = pos;
    // Records that an argument was present even if it decodes to nothing: '' returns true with
    // length 0, which lets an option be set to an empty value.
    bool got = false;

    // At pos, just after a backslash: a newline (or CR LF) there joins the
    // next physical line. Returns false when there was nothing to join.
    auto join = [&](bool *eof) {
        *eof = false;
        if (pos < buf.size() &&
            (buf[pos] == '\n' || (buf[pos] == '\r' && pos + 1 < buf.size() && buf[pos + 1] == '\n'))) {
            // The append starts at the old end of buf, so moving pos there first skips the newline
            // and lands on the first character of the next line.
            pos = buf.size();
            if (!read_line(true))
                *eof = true;
            return true;
        }
        return false;
    };

    while (pos < buf.size()) {
        c = buf[pos];
        // These end an unquoted argument even in mid-word, and pos stays on the terminator. With
        // a;b the argument is "a" and finish_command still finds the ";".
        if (c == '\n' || is_blank(c) || c == '#' || c == ';')
            break;
        if (c == '\'') {
            got = true;
            pos++;
            for (;;) {
                // A quoted argument may span lines. The newline was already copied as part of the
                // value, and reading goes on in the appended line.
                if (pos >= buf.size()) {
                    if (!read_line(true))
                        error("EOF with unterminated '");
                    continue;
                }
                c = buf[pos++];
                if (c == '\'')
                    break;
                buf[out++] = c;
            }
            continue;
        }
        if (c == '"') {
            got = true;
            pos++;
            for (;;) {
                if (pos >= buf.size()) {
                    if (!read_line(true))
                        error("EOF with unterminated \"");
                    continue;
                }
                c = buf[pos++];
                if (c == '"')
                    break;
                // Inside double quotes a backslash is dropped and the next character is kept
                // literally, so "a\nb" yields anb and not a line break. Single quotes give the
                // backslash no meaning.
                if (c == '\\') {
                    bool eof;
                    if (join(&eof)) {
                        if (eof)
                            error("EOF with unterminated \"");
                        continue;
                    }
                    if (pos >= buf.size()) {
                        if (!read_line(true))
                            error("EOF with unterminated \"");
                        continue;
                    }
                    c = buf[pos++];
                }
                buf[out++] = c;
            }
            continue;
        }
        if (c == '\\') {
            pos++;
            bool eof;
            if (join(&eof)) {
                if (eof)
                    break;
                continue;
            }
            // A backslash as the very last character of the input has nothing to escape and is
            // dropped.
            if (pos >= buf.size())
                break;
            got = true;
            buf[out++] = buf[pos++];
            continue;
        }
        got = true;
        buf[out++] = c;
        pos++;
    }
    *len = out - *start;
    return got;
}

// ---------------------------------------------------------------------------
// Anonymous section names.

void vek_complete_anonymous(vek_section *s)
{
    // A section that already has a name is left alone, so calling this again on a completed
    // section has no effect.
    if (!s->name.empty())
        return;
    uint32_t h = vek_name_hash(5381, s->type_name);
    // The hash runs over the options in list order, so the section must have all its options
    // before it is named. List options add only their name, not their items.
    for (vek_option *o : vek_each<vek_option>(s->options)) {
        h = vek_name_hash(h, o->name);
        if (o->kind == VEK_TYPE_STRING)
            h = vek_name_hash(h, o->value);
    }
    vek_section_set_name(s, vek_anon_name(s->package->n_section, h));
    s->anonymous = true;
}

// ---------------------------------------------------------------------------
// Import.

namespace {

// State of one import. Packages made here are held in created and stay out of the context's list
// until the whole stream has parsed; vek_import_i then links or deletes them. sec is the section
// still receiving options, and pkg the package receiving sections.
struct importer {
    vek_context *ctx;
    const vek_import_opts &o;
    vek_scanner sc;
    std::vector<vek_package *> created;
    vek_package *pkg = nullptr;
    vek_section *sec = nullptr;

    importer(vek_context *c, FILE *f, const vek_import_opts &opts) : ctx(c), o(opts)
    {
        sc.ctx = c;
        sc.f = f;
        pkg = o.target;
    }

    std::string arg(size_t s, size_t l) { return std::string(sc.buf, s, l); }

    // Closes the open section. It runs before another section or package starts and at end of
    // input, because only then are the options that feed the generated name complete.
    void complete_section()
    {
        if (sec)
            vek_complete_anonymous(sec);
        sec = nullptr;
    }

    void start_package(const std::string &name)
    {
        complete_section();
        // A package line may return to a package begun earlier in the same stream; its content is
        // then continued. This has to be looked up here, since those packages are not yet in the
        // context.
        for (vek_package *p : created) {
            if (p->name == name) {
                pkg = p;
                return;
            }
        }
        if (vek_find_package(ctx, name.c_str()))
            vek_throw(VEK_ERR_DUPLICATE);
        // Making room first means the push_back below cannot fail on allocation and leave the new
        // package without an owner.
        created.reserve(created.size() + 1);
        pkg = vek_new_package(ctx, name);
        created.push_back(pkg);
    }

    void ensure_package()
    {
        if (pkg)
            return;
        // The fallback name matters only when a section comes before any package line; otherwise
        // the name in the file is used.
        if (!o.name)
            sc.error("attempting to import a file without a package name");
        start_package(o.name);
    }

    void cmd_package()
    {
        size_t s, l;
        if (!sc.next_arg(&s, &l) || l == 0)
            sc.error("package without name");
        std::string name = arg(s, l);
        if (!vek_validate_package(name.c_str()))
            sc.error("invalid character in name field");
        if (o.target)
            return;   // merging: the content goes to the given package
        // Repeating the current package's name changes nothing and even leaves the open section
        // open. A different name starts or resumes another package, unless the caller asked for a
        // single one.
        if (!pkg || pkg->name == name) {
            if (!pkg)
                start_package(name);
            return;
        }
        if (o.single)
            sc.error("more than one package in a single-package file");
        start_package(name);
    }

    void cmd_config()
    {
        size_t s, l;
        if (!sc.next_arg(&s, &l) || l == 0)
            sc.error("config without name");
        std::string type = arg(s, l);
        if (!vek_validate_type(type.c_str()))
            sc.error("invalid character in type field");
        std::string name;
        if (sc.next_arg(&s, &l) && l > 0) {
            name = arg(s, l);
            if (!vek_validate_name(name.c_str()))
                sc.error("invalid character in name field");
        }
        ensure_package();
        // The previous section must be closed before sec is replaced, or an unnamed one would
        // never get its generated name.
        complete_section();
        if (!name.empty()) {
            // A repeated name with the same type reopens the earlier section, so later options are
            // merged into it and override equal names.
            auto it = pkg->by_name.find(name);
            if (it != pkg->by_name.end()) {
                if (it->second->type_name != type)
                    sc.error("section of different type overwrites prior section with same name");
                sec = it->second;
                return;
            }
        }
        sec = vek_new_section(pkg, type, name);
        if (name.empty())
            sec->anonymous = true;
    }

    void cmd_option(bool list)
    {
        if (!sec)
            sc.error("option/list command found before the first section");
        size_t s, l;
        if (!sc.next_arg(&s, &l) || l == 0)
            sc.error("option without name");
        std::string name = arg(s, l);
        if (!vek_validate_name(name.c_str()))
            sc.error("invalid character in name field");
        // Only a missing value is an error here; a quoted empty one is accepted, unlike an empty
        // option name.
        if (!sc.next_arg(&s, &l))
            sc.error("insufficient arguments");
        std::string value = arg(s, l);

        vek_option *opt = nullptr;
        for (vek_option *e : vek_each<vek_option>(sec->options)) {
            if (e->name == name) {
                opt = e;
                break;
            }
        }
        if (!list) {
            // The last option line wins: it replaces an earlier string and also discards a list
            // collected under the same name.
            if (opt) {
                opt->value.swap(value);
                opt->kind = VEK_TYPE_STRING;
                opt->items.clear();
            } else {
                opt = vek_new_option(sec, name, VEK_TYPE_STRING);
                opt->value.swap(value);
            }
            return;
        }
        if (!opt) {
            opt = vek_new_option(sec, name, VEK_TYPE_LIST);
        } else if (opt->kind == VEK_TYPE_STRING) {
            // Room for two covers the old value and the new item pushed at the end, so neither
            // push allocates and the conversion cannot stop halfway. Thus option a 1 followed by
            // list a 2 gives the items 1 and 2.
            opt->items.reserve(2);
            opt->items.push_back(std::move(opt->value));
            opt->value.clear();
            opt->kind = VEK_TYPE_LIST;
        } else if (opt->kind != VEK_TYPE_LIST) {
            opt->items.clear();
            opt->kind = VEK_TYPE_LIST;
        }
        opt->items.push_back(std::move(value));
    }

    // After a command's arguments: in strict mode nothing may follow but a
    // comment or ";"; returns true when another command follows on the line.
    bool finish_command()
    {
        size_t s, l;
        if (ctx->flags & VEK_FLAG_STRICT) {
            sc.skip_blanks();
            if (sc.pos < sc.buf.size()) {
                char c = sc.buf[sc.pos];
                if (c != '\n' && c != '#' && c != ';')
                    sc.error("too many arguments");
            }
        } else {
            // Surplus arguments are decoded and dropped rather than skipped by searching for ";",
            // because a quoted argument may itself contain a ";" or run over several lines.
            while (sc.next_arg(&s, &l)) {
            }
        }
        sc.skip_blanks();
        if (sc.pos < sc.buf.size() && sc.buf[sc.pos] == ';') {
            sc.pos++;
            return true;
        }
        return false;
    }

    void run()
    {
        // The buffer is replaced only once all commands on it are finished. A command that pulled
        // in further lines leaves pos behind its last argument, and the inner loop goes on from
        // there.
        while (sc.read_line(false)) {
            for (;;) {
                sc.skip_blanks();
                if (sc.pos >= sc.buf.size())
                    break;
                char c = sc.buf[sc.pos];
                if (c == '\n' || c == '#')
                    break;
                if (c == ';') {
                    sc.pos++;
                    continue;
                }
                size_t s, l;
                if (!sc.next_arg(&s, &l))
                    break;
                // The view is compared before any handler runs. A handler may append to buf and
                // move it, which would leave the view dangling.
                std::string_view w(sc.buf.data() + s, l);
                // A plain "#" was caught above, so this only applies to a word whose leading "#"
                // was quoted or escaped.
                if (!w.empty() && w[0] == '#')
                    break;
                if (w == "p" || w == "package")
                    cmd_package();
                else if (w == "c" || w == "config")
                    cmd_config();
                else if (w == "o" || w == "option")
                    cmd_option(false);
                else if (w == "l" || w == "list")
                    cmd_option(true);
                else
                    sc.error("invalid command");
                if (!finish_command())
                    break;
            }
        }
        // No later config line closes the last section, so it is named here.
        complete_section();
        if (!pkg && o.name)
            start_package(o.name);   // an empty file is an empty package
    }
};

} // namespace

void vek_import_i(vek_context *ctx, FILE *stream, const vek_import_opts &o,
                  std::vector<vek_package *> *out)
{
    if (!stream)
        vek_throw(VEK_ERR_INVAL);
    if (o.name && !vek_validate_package(o.name))
        vek_throw(VEK_ERR_INVAL);
    ctx->pctx_msg.clear();
    ctx->pctx_line = 0;
    ctx->pctx_byte = 0;

    importer im(ctx, stream, o);
    try {
        im.run();
    } catch (...) {
        if (o.target) {
            // What was read before the error stays in the target, with every
            // section named.
            try {
                im.complete_section();
            } catch (...) {
            }
        }
        // With a target this list is empty, because pkg is set from the start and start_package is
        // never reached. Otherwise the packages are not linked anywhere yet and are freed here.
        for (vek_package *p : im.created)
            delete p;
        throw;
    }
    out->clear();
    if (o.target) {
        out->push_back(o.target);
        return;
    }
    // Reached only after a full parse, so a failed import adds none of its packages to the
    // context. They are linked in the order they first appeared in the stream.
    for (vek_package *p : im.created)
        vek_list_append(&ctx->root, p);
    out->swap(im.created);
}

int vek_import(vek_context *ctx, FILE *stream, const char *name, vek_package **package,
               bool single)
{
    return vek_guard(ctx, [&] {
        vek_import_opts o;
        o.name = name;
        o.single = single;
        // package works both ways: a non-null *package on entry is the package to merge into, and
        // on success it receives the first package, or null if the stream produced none.
        if (package && *package)
            o.target = *package;
        std::vector<vek_package *> out;
        vek_import_i(ctx, stream, o, &out);
        if (package)
            *package = out.empty() ? nullptr : out[0];
        return (int)VEK_OK;
    });
}

// Returns one argument per call and keeps its place in ctx->args. VEK_OK with a null result marks
// the end of a command, VEK_ERR_NOTFOUND the end of input. The line "a b; c" gives a, b, null, c,
// null.
int vek_parse_argument(vek_context *ctx, FILE *stream, std::string *buf, const char **result)
{
    return vek_guard(ctx, [&] {
        if (!stream || !buf || !result)
            return (int)VEK_ERR_INVAL;
        *result = nullptr;
        // The saved state belongs to one stream. Passing another discards it, along with any
        // unread rest of the line.
        if (!ctx->args || ctx->args->sc.f != stream) {
            delete ctx->args;
            // Cleared before the allocation, so that a throwing new does not leave ctx->args
            // pointing at freed memory.
            ctx->args = nullptr;
            ctx->args = new vek_context::arg_state;
            ctx->args->sc.ctx = ctx;
            ctx->args->sc.f = stream;
        }
        vek_context::arg_state *st = ctx->args;
        try {
            if (st->need_line) {
                if (!st->sc.read_line(false))
                    return (int)VEK_ERR_NOTFOUND;   // end of input
                st->need_line = false;
            }
            size_t s, l;
            if (st->sc.next_arg(&s, &l)) {
                // The argument is copied out because the scanner's buffer is overwritten by later
                // calls; *result stays valid as long as the caller leaves buf unchanged.
                buf->assign(st->sc.buf, s, l);
                *result = buf->c_str();
                return (int)VEK_OK;
            }
        } catch (...) {
            // After an error the rest of the bad line is given up, and the next call starts on a
            // fresh one.
            st->need_line = true;
            throw;
        }
        // End of the command: a ";" keeps the rest of the line for the next.
        st->sc.skip_blanks();
        if (st->sc.pos < st->sc.buf.size() && st->sc.buf[st->sc.pos] == ';')
            st->sc.pos++;
        else
            st->need_line = true;
        return (int)VEK_OK;
    });
}

// ---------------------------------------------------------------------------
// Writer.

std::string vek_quote(const std::string &s)
{
    std::string r;
    r.reserve(s.size() + 2);
    r.push_back('\'');
    for (char c : s) {
        if (c == '\'')
            r.append("'\\''");
        else
            r.push_back(c);
    }
    r.push_back('\'');
    return r;
}

std::string vek_quote_type(const std::string &s)
{
    // The unsigned type matters: isalnum is undefined for negative values, which bytes above 127
    // would have where char is signed.
    for (unsigned char c : s)
        if (!isalnum(c) && !strchr("_-.,/:@%+=", c))
            return vek_quote(s);
    return s;
}

// A quote cannot be escaped inside single quotes, so each one closes the string, adds \' and opens
// it again. For it's, q is 2: "it" is copied, then the four-character sequence, then "s" from
// offset 3. next_arg reads the pieces back as one argument.
static void append_quoted(std::string *out, const std::string &s)
{
    out->push_back('\'');
    size_t start = 0;
    for (;;) {
        size_t q = s.find('\'', start);
        if (q == std::string::npos) {
            out->append(s, start, std::string::npos);
            break;
        }
        out->append(s, start, q - start);
        out->append("'\\''");
        start = q + 1;
    }
    out->push_back('\'');
}

void vek_export_package(vek_context *ctx, std::string *out, vek_package *p, bool header)
{
    if (header) {
        out->append("package ");
        out->append(p->name);
        out->push_back('\n');
    }
    bool names = ctx->flags & VEK_FLAG_EXPORT_NAME;
    for (vek_section *s : vek_each<vek_section>(p->sections)) {
        out->append("\nconfig ");
        out->append(vek_quote_type(s->type_name));
        // A generated name is written only on request. Without it the section is read back as
        // unnamed and gets its name computed anew.
        if (!s->anonymous || names) {
            out->push_back(' ');
            append_quoted(out, s->name);
        }
        out->push_back('\n');
        for (vek_option *o : vek_each<vek_option>(s->options)) {
            if (o->kind == VEK_TYPE_STRING) {
                out->append("\toption ");
                out->append(o->name);
                out->push_back(' ');
                append_quoted(out, o->value);
                out->push_back('\n');
            } else if (o->kind == VEK_TYPE_LIST) {
                // A list is written as one line per item, which cmd_option gathers again under the
                // same name in the same order.
                for (const std::string &item : o->items) {
                    out->append("\tlist ");
                    out->append(o->name);
                    out->push_back(' ');
                    append_quoted(out, item);
                    out->push_back('\n');
                }
            } else {
                out->append("\t# unknown type for option '");
                out->append(o->name);
                out->append("'\n");
            }
        }
    }
    out->push_back('\n');
}

int vek_export(vek_context *ctx, FILE *stream, vek_package *package, bool header)
{
    return vek_guard(ctx, [&] {
        if (!stream)
            return (int)VEK_ERR_INVAL;
        // The whole text is built in memory first, so an exception while building leaves the
        // stream untouched.
        std::string out;
        if (package) {
            vek_export_package(ctx, &out, package, header);
        } else {
            for (vek_package *p : vek_each<vek_package>(ctx->root))
                vek_export_package(ctx, &out, p, header);
        }
        // fwrite may only fill the stream's buffer; the flush brings out write errors while they
        // can still be reported.
        if (fwrite(out.data(), 1, out.size(), stream) != out.size() || fflush(stream) != 0)
            return (int)VEK_ERR_IO;
        return (int)VEK_OK;
    });
}
