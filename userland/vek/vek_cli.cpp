// vek: reads and changes configuration packages from the command line and
// from scripts.
//
// Changes go to the change files of the save directory; "commit" writes them
// into the configuration files, "revert" drops them. Arguments use the
// lookup-pointer syntax; "show" prints pointers with values, "export" prints
// the file syntax (which the shell library evaluates).
#include <vek/vek.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unistd.h>
#include <vector>

namespace {

// Command-line front end that turns options into one shared cli object, hands the first word to a
// command handler and maps the handler's result to the exit status. A handler receives only the
// words after the command; it returns the usage code for a wrong argument count, and reports other
// errors through fail. Batch mode feeds each line of its input back into the same dispatcher, so
// its commands share one context with the packages already loaded. Pointer arguments are copied
// into a local string first, because parsing needs a writable buffer that lives as long as the
// parsed pointer.
const char *appname = "vek";

// State shared by all commands of one run. main creates and frees ctx, and closes input unless it
// is stdin.
struct cli {
    vek_context *ctx = nullptr;
    bool quiet = false;
    bool extended_show = true;
    bool merge = false;
    bool batch = false;
    std::string delim = " ";
    FILE *input = stdin;
};

// RC_USAGE makes main print the usage text; inside a batch it becomes a short message and RC_ERR.
constexpr int RC_OK = 0, RC_ERR = 1, RC_USAGE = 255;

void usage()
{
    fprintf(stderr,
            "Usage: %s [<options>] <command> [<arguments>]\n\n"
            "Commands:\n"
            "\tbatch\n"
            "\texport     [<config>]\n"
            "\timport     [<config>]\n"
            "\tchanges    [<config>]\n"
            "\tcommit     [<config>]\n"
            "\tadd        <config> <section-type>\n"
            "\tadd_list   <config>.<section>.<option>=<string>\n"
            "\tdel_list   <config>.<section>.<option>=<string>\n"
            "\tshow       [<config>[.<section>[.<option>]]]\n"
            "\tget        <config>.<section>[.<option>]\n"
            "\tset        <config>.<section>[.<option>]=<value>\n"
            "\tdelete     <config>[.<section>[[.<option>][=<id>]]]\n"
            "\trename     <config>.<section>[.<option>]=<name>\n"
            "\trevert     <config>[.<section>[.<option>]]\n"
            "\treorder    <config>.<section>=<position>\n"
            "\n"
            "Options:\n"
            "\t-c <path>  set the directory of configuration files (default: /etc/config)\n"
            "\t-d <str>   set the delimiter of list values in get and show\n"
            "\t-f <file>  read batch or import input from <file> instead of stdin\n"
            "\t-m         when importing, merge into an existing package\n"
            "\t-n         name unnamed sections on export\n"
            "\t-N         do not name unnamed sections on export (default)\n"
            "\t-p <path>  also read change files from <path>\n"
            "\t-P <path>  also read change files from <path> and save changes there\n"
            "\t-q         quiet: print no error messages\n"
            "\t-t <path>  save changes in <path> (default: /tmp/.vek)\n"
            "\t-s         strict parsing: stop at errors (default)\n"
            "\t-S         lenient parsing\n"
            "\t-X         show anonymous sections by their names, not as @type[index]\n"
            "\n",
            appname);
}

// A nonzero err replaces the code in the context before it is printed; 0 keeps the one already
// recorded there. The result is RC_ERR in both cases, so handlers can return it directly.
int fail(cli &c, int err)
{
    if (err)
        c.ctx->err = err;
    if (!c.quiet)
        vek_perror(c.ctx, appname);
    return RC_ERR;
}

int fail_ctx(cli &c)
{
    return fail(c, 0);
}

// The package of that name, loaded on first use.
vek_package *package(cli &c, const char *name, int *rc)
{
    // A loaded package is returned as it stands in memory, including changes made by earlier batch
    // commands. *rc is not written on this path, which is why callers start it at 0.
    for (vek_package *p : vek_each<vek_package>(c.ctx->root))
        if (p->name == name)
            return p;
    vek_package *p = nullptr;
    *rc = vek_load(c.ctx, name, &p);
    return *rc ? nullptr : p;
}

// Runs fn on the named package, or on every configuration package.
template <class F>
int each_package(cli &c, const char *name, F &&fn)
{
    std::vector<std::string> names;
    if (name) {
        names.emplace_back(name);
    } else if (vek_list_configs(c.ctx, &names)) {
        // Reached only without a name, when the listing of all packages fails; nothing has been
        // processed by then.
        return fail_ctx(c);
    }
    int ret = RC_OK;
    for (const std::string &n : names) {
        int rc = 0;
        vek_package *p = package(c, n.c_str(), &rc);
        if (!p) {
            ret = fail_ctx(c);
            // One package that cannot be loaded does not stop the others, but the final result
            // stays RC_ERR.
            continue;
        }
        if (fn(p) != RC_OK)
            ret = RC_ERR;
    }
    return ret;
}

// index: the section's position among the sections of its type, or -1 to
// compute it.
std::string show_section_name(cli &c, vek_section *s, int index = -1)
{
    // Named sections, and all sections under -X, appear by name. Otherwise the third section of
    // type "rule" appears as "@rule[2]", since positions start at 0.
    if (!s->anonymous || !c.extended_show)
        return s->name;
    if (index < 0)
        index = vek_section_type_index(s);
    return "@" + s->type_name + "[" + std::to_string(index) + "]";
}

// Quotes a value for the shell. A single quote cannot be escaped inside single quotes, so the
// string is closed, an escaped quote added and the string reopened: it's becomes 'it'\''s'.
std::string quote(const std::string &v)
{
    std::string r = "'";
    for (char ch : v) {
        if (ch == '\'')
            r += "'\\''";
        else
            r += ch;
    }
    return r + "'";
}

void show_option(cli &c, const std::string &prefix, vek_option *o)
{
    std::string line = prefix + "." + o->name + "=";
    if (o->kind == VEK_TYPE_STRING) {
        line += quote(o->value);
    } else if (o->kind == VEK_TYPE_LIST) {
        bool first = true;
        for (const std::string &item : o->items) {
            // The delimiter goes between the quoted items, not inside them: with the default,
            // items a and b print as 'a' 'b'.
            if (!first)
                line += c.delim;
            first = false;
            line += quote(item);
        }
    }
    line += '\n';
    fputs(line.c_str(), stdout);
}

void show_section(cli &c, vek_section *s, int index = -1)
{
    std::string prefix = s->package->name + "." + show_section_name(c, s, index);
    std::string line = prefix + "=" + s->type_name + "\n";
    fputs(line.c_str(), stdout);
    for (vek_option *o : vek_each<vek_option>(s->options))
        show_option(c, prefix, o);
}

void show_package(cli &c, vek_package *p)
{
    std::unordered_map<std::string, int> seen;   // sections per type so far
    // The running count per type supplies the index, 0 for the first section of a type. This
    // avoids a scan of the whole package for each section, which vek_section_type_index would
    // need.
    for (vek_section *s : vek_each<vek_section>(p->sections))
        show_section(c, s, seen[s->type_name]++);
}

// Parses and resolves a pointer argument; the argument buffer must outlive
// the pointer.
int lookup(cli &c, std::string &arg, vek_ptr *ptr)
{
    return vek_lookup_ptr(c.ctx, ptr, arg.data(), true);
}

int cmd_show(cli &c, int argc, char **argv)
{
    if (argc > 1)
        return RC_USAGE;
    // Without an argument all configuration packages are shown.
    if (argc == 0)
        return each_package(c, nullptr, [&](vek_package *p) {
            show_package(c, p);
            return RC_OK;
        });
    std::string arg = argv[0];
    vek_ptr ptr;
    if (lookup(c, arg, &ptr))
        return fail_ctx(c);
    // An argument with "=value" makes no sense for reading and is refused.
    if (ptr.value)
        return fail(c, VEK_ERR_INVAL);
    // The lookup can succeed without finding every part of the pointer, so completeness is tested
    // separately before the resolved elements are used.
    if (!(ptr.flags & VEK_LOOKUP_COMPLETE))
        return fail(c, VEK_ERR_NOTFOUND);
    // The most specific element decides what is printed: option, then section, then whole package.
    if (ptr.o) {
        show_option(c, ptr.p->name + "." + show_section_name(c, ptr.s), ptr.o);
    } else if (ptr.s) {
        show_section(c, ptr.s);
    } else {
        show_package(c, ptr.p);
    }
    return RC_OK;
}

int cmd_get(cli &c, int argc, char **argv)
{
    if (argc != 1)
        return RC_USAGE;
    std::string arg = argv[0];
    vek_ptr ptr;
    if (lookup(c, arg, &ptr))
        return fail_ctx(c);
    // Unlike show, get needs at least a section; a bare package name is an invalid argument.
    if (ptr.value || !ptr.section)
        return fail(c, VEK_ERR_INVAL);
    if (!(ptr.flags & VEK_LOOKUP_COMPLETE))
        return fail(c, VEK_ERR_NOTFOUND);
    std::string out;
    if (ptr.o) {
        if (ptr.o->kind == VEK_TYPE_STRING) {
            out = ptr.o->value;
        } else if (ptr.o->kind == VEK_TYPE_LIST) {
            for (size_t i = 0; i < ptr.o->items.size(); i++) {
                // Values are printed raw here, without the quoting that show applies, so a
                // delimiter inside an item looks the same as one between items.
                if (i)
                    out += c.delim;
                out += ptr.o->items[i];
            }
        }
    } else {
        // A pointer that stops at a section yields the section's type.
        out = ptr.s->type_name;
    }
    out += '\n';
    fputs(out.c_str(), stdout);
    return RC_OK;
}

// set, add_list, del_list, rename, delete: one pointer argument, the
// operation, then the change is saved.
int cmd_change(cli &c, int argc, char **argv, int (*op)(vek_context *, vek_ptr *),
               bool need_value)
{
    if (argc != 1)
        return RC_USAGE;
    std::string arg = argv[0];
    vek_ptr ptr;
    // Only parses, where show and get also resolve. A target that does not exist is therefore not
    // rejected here; op decides about it.
    if (vek_parse_ptr(c.ctx, &ptr, arg.data()))
        return fail_ctx(c);
    // Checked before op runs, so "set a.b.c" without "=" changes nothing. delete passes false
    // because its value is optional.
    if (need_value && !ptr.value)
        return fail(c, VEK_ERR_INVAL);
    if (op(c.ctx, &ptr))
        return fail_ctx(c);
    // The save needs the package that the pointer holds after op, and is skipped when there is
    // none.
    if (ptr.p && vek_save(c.ctx, ptr.p))
        return fail_ctx(c);
    return RC_OK;
}

int cmd_add(cli &c, int argc, char **argv)
{
    if (argc != 2)
        return RC_USAGE;
    int rc = 0;
    vek_package *p = package(c, argv[0], &rc);
    if (!p)
        return fail_ctx(c);
    vek_section *s = nullptr;
    if (vek_add_section(c.ctx, p, argv[1], &s))
        return fail_ctx(c);
    if (vek_save(c.ctx, p))
        return fail_ctx(c);
    // The name is printed only after the save succeeded, so a script that captures the output gets
    // the name of a section whose change has been stored.
    printf("%s\n", s->name.c_str());
    return RC_OK;
}

// Accepts decimal digits only; signs, blanks and empty text are refused. text is null when the
// argument has no "=" part.
bool parse_position(const char *text, int *out)
{
    if (!text || !*text)
        return false;
    long v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        // Builds the number digit by digit: "12" gives 1, then 1 * 10 + 2 = 12.
        v = v * 10 + (*p - '0');
        if (v > INT_MAX)
            return false;
    }
    *out = (int)v;
    return true;
}

int cmd_reorder(cli &c, int argc, char **argv)
{
    if (argc != 1)
        return RC_USAGE;
    std::string arg = argv[0];
    vek_ptr ptr;
    if (lookup(c, arg, &ptr))
        return fail_ctx(c);
    int pos;
    // The order matters: pos is only set when parse_position succeeds, and any failing test
    // returns before pos is read.
    if (!ptr.section || ptr.option || !parse_position(ptr.value, &pos))
        return fail(c, VEK_ERR_INVAL);
    if (!ptr.s)
        return fail(c, VEK_ERR_NOTFOUND);
    // The short circuit keeps a failed reorder from being saved.
    if (vek_reorder_section(c.ctx, ptr.s, pos) || vek_save(c.ctx, ptr.p))
        return fail_ctx(c);
    return RC_OK;
}

int cmd_revert(cli &c, int argc, char **argv)
{
    if (argc != 1)
        return RC_USAGE;
    std::string arg = argv[0];
    vek_ptr ptr;
    if (vek_parse_ptr(c.ctx, &ptr, arg.data()))
        return fail_ctx(c);
    // A revert names elements only, so a value is refused before anything is dropped.
    if (ptr.value)
        return fail(c, VEK_ERR_INVAL);
    if (vek_revert(c.ctx, &ptr))
        return fail_ctx(c);
    return RC_OK;
}

int cmd_commit(cli &c, int argc, char **argv)
{
    if (argc > 1)
        return RC_USAGE;
    // The lambda holds its own copy of the package pointer, so a change vek_commit makes through
    // &p stays local. each_package does not use its pointer again after the call.
    return each_package(c, argc ? argv[0] : nullptr, [&](vek_package *p) {
        if (vek_commit(c.ctx, &p, false))
            return fail_ctx(c);
        return RC_OK;
    });
}

int cmd_changes(cli &c, int argc, char **argv)
{
    if (argc > 1)
        return RC_USAGE;
    return each_package(c, argc ? argv[0] : nullptr, [&](vek_package *p) {
        std::string out;
        // Entries of saved_delta come before those of delta, each list in its stored order.
        for (const vek_delta &d : p->saved_delta)
            out += vek_delta_format(p->name.c_str(), d) + "\n";
        for (const vek_delta &d : p->delta)
            out += vek_delta_format(p->name.c_str(), d) + "\n";
        fputs(out.c_str(), stdout);
        return RC_OK;
    });
}

int cmd_export(cli &c, int argc, char **argv)
{
    if (argc > 1)
        return RC_USAGE;
    return each_package(c, argc ? argv[0] : nullptr, [&](vek_package *p) {
        // Errors reported by vek_export count per package; write errors that surface only when
        // stdout is flushed are caught at the end of main.
        if (vek_export(c.ctx, stdout, p, true))
            return fail_ctx(c);
        return RC_OK;
    });
}

int cmd_import(cli &c, int argc, char **argv)
{
    if (argc > 1)
        return RC_USAGE;
    const char *name = argc ? argv[0] : nullptr;
    vek_package *target = nullptr;
    // Merging needs a package to merge into, so the name is required and the package is loaded
    // before the input is read.
    if (c.merge) {
        if (!name)
            return RC_USAGE;
        int rc = 0;
        target = package(c, name, &rc);
        if (!target)
            return fail_ctx(c);
    }
    // Remembers the end of the package list. Whatever follows it after the import is new; when the
    // list was empty, the walk below starts at its first element.
    vek_element *before = c.ctx->root.last;
    vek_package *p = target;
    // With a name, the input is read as a single package; without one, it may bring in several.
    if (vek_import(c.ctx, c.input, name, &p, name != nullptr))
        return fail_ctx(c);
    // The packages are collected before the first commit, so the walk does not depend on the list
    // staying unchanged while commits run.
    std::vector<vek_package *> todo;
    if (target) {
        // The merge target was in the list before the import, so the walk over new elements would
        // miss it.
        todo.push_back(target);
    } else {
        for (vek_element *e = before ? before->next : c.ctx->root.first; e; e = e->next)
            todo.push_back(static_cast<vek_package *>(e));
    }
    int ret = RC_OK;
    // A failed commit is reported and the remaining packages are still committed.
    for (vek_package *q : todo)
        if (vek_commit(c.ctx, &q, true))
            ret = fail_ctx(c);
    return ret;
}

// Declared early because run and cmd_batch call each other.
int run(cli &c, int argc, char **argv);

int cmd_batch(cli &c)
{
    // A batch inside a batch would read from the same input as the outer one, so it is refused.
    if (c.batch)
        return RC_USAGE;
    c.batch = true;
    int ret = RC_OK;
    std::vector<std::string> words;
    std::string buf;
    for (;;) {
        words.clear();
        int rc;
        const char *arg = nullptr;
        for (;;) {
            // Collects the words of one command. A null arg with rc 0 ends the command, a nonzero
            // rc ends the input or reports an error. Each word is copied before the next call.
            rc = vek_parse_argument(c.ctx, c.input, &buf, &arg);
            if (rc || !arg)
                break;
            words.emplace_back(arg);
        }
        if (rc && rc != VEK_ERR_NOTFOUND) {
            ret = fail_ctx(c);
            break;
        }
        // Also reached at the end of the input, so a last command without a line end still runs.
        // Empty lines give no words and are skipped.
        if (!words.empty()) {
            // Leaves the loop with the result gathered so far; an earlier failure still shows in
            // the exit status.
            if (words[0] == "exit")
                break;
            // The pointers refer to the strings in words, which must not change until run returns.
            // The closing null mirrors the layout of main's argv.
            std::vector<char *> av;
            for (std::string &w : words)
                av.push_back(w.data());
            av.push_back(nullptr);
            int r = run(c, (int)words.size(), av.data());
            // A misused command prints one line instead of the full usage text, and the batch goes
            // on with the next command.
            if (r == RC_USAGE) {
                if (!c.quiet)
                    fprintf(stderr, "%s: Invalid argument\n", appname);
                r = RC_ERR;
            }
            if (r != RC_OK)
                ret = RC_ERR;
        }
        if (rc == VEK_ERR_NOTFOUND)
            break;   // end of input
    }
    fflush(stdout);
    c.batch = false;
    return ret;
}

int run(cli &c, int argc, char **argv)
{
    // Callers guarantee at least one word: main checks optind against argc, and the batch loop
    // skips empty lines.
    const char *cmd = argv[0];
    argc--;
    argv++;
    if (!strcmp(cmd, "batch"))
        return argc ? RC_USAGE : cmd_batch(c);
    if (!strcmp(cmd, "show"))
        return cmd_show(c, argc, argv);
    if (!strcmp(cmd, "get"))
        return cmd_get(c, argc, argv);
    // The commands that change one element share cmd_change and differ in the library function and
    // in whether a value is required.
    if (!strcmp(cmd, "set"))
        return cmd_change(c, argc, argv, vek_set, true);
    if (!strcmp(cmd, "add_list"))
        return cmd_change(c, argc, argv, vek_add_list, true);
    if (!strcmp(cmd, "del_list"))
        return cmd_change(c, argc, argv, vek_del_list, true);
    if (!strcmp(cmd, "rename"))
        return cmd_change(c, argc, argv, vek_rename, true);
    if (!strcmp(cmd, "delete"))
        return cmd_change(c, argc, argv, vek_delete, false);
    if (!strcmp(cmd, "add"))
        return cmd_add(c, argc, argv);
    if (!strcmp(cmd, "reorder"))
        return cmd_reorder(c, argc, argv);
    if (!strcmp(cmd, "revert"))
        return cmd_revert(c, argc, argv);
    if (!strcmp(cmd, "commit"))
        return cmd_commit(c, argc, argv);
    if (!strcmp(cmd, "changes"))
        return cmd_changes(c, argc, argv);
    if (!strcmp(cmd, "export"))
        return cmd_export(c, argc, argv);
    if (!strcmp(cmd, "import"))
        return cmd_import(c, argc, argv);
    return RC_USAGE;
}

} // namespace

int main(int argc, char **argv)
{
    cli c;
    c.ctx = vek_alloc_context();
    if (!c.ctx) {
        fprintf(stderr, "%s: Out of memory\n", appname);
        return RC_ERR;
    }
    int opt;
    int ret = RC_OK;
    // Options take effect in the order given. A bad one marks the result as a usage error, but the
    // remaining options are still read; the command then does not run.
    while ((opt = getopt(argc, argv, "c:d:f:mnNp:P:qsSt:X")) != -1) {
        switch (opt) {
        case 'c':
            if (vek_set_confdir(c.ctx, optarg))
                ret = RC_USAGE;
            break;
        case 'd':
            c.delim = optarg;
            break;
        case 'f':
            // A repeated -f replaces the earlier file, which is closed here.
            if (c.input != stdin)
                fclose(c.input);
            c.input = fopen(optarg, "re");
            if (!c.input) {
                perror(appname);
                // This path returns directly and skips the cleanup at the end, so the context is
                // freed here.
                vek_free_context(c.ctx);
                return RC_ERR;
            }
            break;
        case 'm':
            c.merge = true;
            break;
        case 'n':
            c.ctx->flags |= VEK_FLAG_EXPORT_NAME;
            break;
        case 'N':
            c.ctx->flags &= ~VEK_FLAG_EXPORT_NAME;
            break;
        case 'p':
            // A directory that is already listed is harmless; only an invalid one is a usage
            // error.
            if (vek_add_delta_path(c.ctx, optarg) == VEK_ERR_INVAL)
                ret = RC_USAGE;
            break;
        case 'P':
            // The previous save directory stays a source of changes.
            vek_add_delta_path(c.ctx, c.ctx->savedir.c_str());
            // For "-t /tmp/a -P /tmp/b", /tmp/a joins the change paths first, then /tmp/b, and
            // /tmp/b becomes the save directory. The call above must come first, while savedir
            // still holds the old value.
            if (vek_add_delta_path(c.ctx, optarg) == VEK_ERR_INVAL ||
                vek_set_savedir(c.ctx, optarg))
                ret = RC_USAGE;
            break;
        case 'q':
            c.quiet = true;
            break;
        case 's':
            c.ctx->flags |= VEK_FLAG_STRICT;
            break;
        case 'S':
            c.ctx->flags &= ~VEK_FLAG_STRICT;
            break;
        case 't':
            if (vek_set_savedir(c.ctx, optarg))
                ret = RC_USAGE;
            break;
        case 'X':
            c.extended_show = false;
            break;
        default:
            ret = RC_USAGE;
            break;
        }
    }
    if (ret == RC_OK && optind >= argc)
        ret = RC_USAGE;
    if (ret == RC_OK)
        ret = run(c, argc - optind, argv + optind);
    if (ret == RC_USAGE)
        usage();
    // Output is buffered, so a full disk or closed pipe may show only at the flush. ferror is
    // meaningful after it, and turns an otherwise successful run into RC_ERR.
    fflush(stdout);
    if (ferror(stdout) && ret == RC_OK)
        ret = RC_ERR;
    if (c.input != stdin)
        fclose(c.input);
    vek_free_context(c.ctx);
    return ret;
}
