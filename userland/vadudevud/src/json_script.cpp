// Evaluation of rule scripts. Results: conditions give 1 (true), 0 (false)
// or -1 (error); blocks give 0, -1 on error, and -2 for a `return`, which
// every enclosing list passes up.
#include <vadudevud/json_script.h>

#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <string>
#include <sys/stat.h>

namespace {

constexpr int kReturn = -2;
// Number of the latest run. Files are stamped with it to detect repeated includes; 0 is skipped
// because a fresh file carries 0.
uint32_t run_counter;

const char *msg_unexpected = "Unexpected element type";

// json_script_init installs these defaults for unset hooks, so the evaluator calls the hooks
// without null checks.
void default_error(json_script_ctx *, const char *, blob_attr *) {}
const char *default_var(json_script_ctx *, const char *, blob_attr *) { return nullptr; }
json_script_file *default_file(json_script_ctx *, const char *) { return nullptr; }
int default_expr(json_script_ctx *ctx, const char *, blob_attr *expr, blob_attr *)
{
    ctx->handle_error(ctx, "Unknown expression type", expr);
    return -1;
}

// Members of an array element, taken by position with the types given (a
// member of another type is skipped). False when the element is malformed.
bool positional(blob_attr *cur, const blobmsg_policy *pol, int n, blob_attr **tb)
{
    return blobmsg_parse_array(pol, n, tb, blobmsg_data(cur), unsigned(blobmsg_data_len(cur))) == 0;
}

// First member of an array element, or null.
blob_attr *first_member(blob_attr *cur)
{
    size_t len = blobmsg_data_len(cur);
    if (len < sizeof(blob_attr))
        return nullptr;
    blob_attr *a = static_cast<blob_attr *>(blobmsg_data(cur));
    // The member's padded size must lie within the bytes left in the array before its contents may
    // be looked at.
    if (blob_pad_len(a) > len || !blobmsg_check_attr_len(a, false, len))
        return nullptr;
    return a;
}

bool is_string(blob_attr *a) { return blobmsg_type(a) == BLOBMSG_TYPE_STRING; }

// Looks in the tree first and asks the host only for unknown names. The returned file is not
// necessarily kept in the tree, so callers test file_in_tree after use and free the chain
// otherwise.
json_script_file *get_file(json_script_ctx *ctx, const char *name)
{
    avl_node *n = avl_find(&ctx->files, name);
    if (n)
        return container_of(n, json_script_file, avl);
    json_script_file *f = ctx->handle_file(ctx, name);
    if (!f)
        return nullptr;
    // Insertion fails when the key is already present, as the tree takes no duplicates. The file
    // is still usable for this run.
    if (f->avl.key && avl_insert(&ctx->files, &f->avl) == 0)
        return f;
    // A file without a usable name cannot be kept: the caller frees it.
    return f;
}

bool file_in_tree(json_script_ctx *ctx, json_script_file *f)
{
    // The address is compared, not just the key: a different file could be stored under the same
    // name, and this one would then still need freeing.
    return f->avl.key && avl_find(&ctx->files, f->avl.key) == &f->avl;
}

void free_chain(json_script_file *f)
{
    while (f) {
        json_script_file *next = f->next;
        free(f);
        f = next;
    }
}

int process_block(json_script_ctx *ctx, blob_attr *block, blob_attr *vars);
int eval_expr(json_script_ctx *ctx, blob_attr *expr, blob_attr *vars);

// An error in one file does not keep the next one in the chain from running. A return ends the
// chain but is turned into 0, so a return inside an included file does not end the including
// script.
int run_chain(json_script_ctx *ctx, json_script_file *file, blob_attr *vars)
{
    for (; file && !ctx->abort; file = file->next) {
        if (process_block(ctx, file->data, vars) < -1)
            break;
    }
    return 0;
}

// ---- conditions ------------------------------------------------------------

// Compares the variable with a value or an array of values; match decides
// what equality means (string compare or regular expression).
template <typename Match>
int compare_var(json_script_ctx *ctx, blob_attr *expr, blob_attr *vars, Match match)
{
    // The positions are the condition's name, the variable's name and the value, for example
    // ["eq", "A", ["x", "y"]]. UNSPEC lets the third be a string or an array; its type is checked
    // below.
    static const blobmsg_policy pol[3] = {
        {nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_UNSPEC},
    };
    blob_attr *tb[3];
    if (!positional(expr, pol, 3, tb) || !tb[1] || !tb[2]) {
        ctx->handle_error(ctx, msg_unexpected, expr);
        return -1;
    }
    blob_attr *values = tb[2];
    if (blobmsg_type(values) == BLOBMSG_TYPE_ARRAY) {
        blob_attr *cur;
        size_t rem;
        // The whole array is checked before anything is compared, so a bad entry is an error even
        // if an earlier one would match. The matching loop can then read strings without checking.
        blobmsg_for_each_attr(cur, values, rem) {
            if (!is_string(cur) || !blobmsg_check_attr(cur, false)) {
                ctx->handle_error(ctx, msg_unexpected, cur);
                return -1;
            }
        }
    } else if (!is_string(values)) {
        ctx->handle_error(ctx, msg_unexpected, values);
        return -1;
    }
    const char *var = json_script_find_var(ctx, vars, blobmsg_get_string(tb[1]));
    // An unset variable makes the condition false, even for a pattern that would match an empty
    // string.
    if (!var)
        return 0;
    if (is_string(values))
        return match(var, blobmsg_get_string(values)) ? 1 : 0;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, values, rem) {
        if (match(var, blobmsg_get_string(cur)))
            return 1;
    }
    return 0;
}

// The pattern is an extended expression and is not anchored: "eth" matches "veth0", while "^eth"
// does not. A pattern that does not compile counts as no match, not as an error.
bool regex_match(const char *value, const char *pattern)
{
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    bool ok = regexec(&re, value, 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

int expr_has(json_script_ctx *ctx, blob_attr *expr, blob_attr *vars)
{
    static const blobmsg_policy pol[2] = {{nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_UNSPEC}};
    blob_attr *tb[2];
    if (!positional(expr, pol, 2, tb) || !tb[1]) {
        ctx->handle_error(ctx, msg_unexpected, expr);
        return -1;
    }
    if (is_string(tb[1]))
        return json_script_find_var(ctx, vars, blobmsg_get_string(tb[1])) ? 1 : 0;
    if (blobmsg_type(tb[1]) != BLOBMSG_TYPE_ARRAY) {
        ctx->handle_error(ctx, msg_unexpected, tb[1]);
        return -1;
    }
    blob_attr *cur;
    size_t rem;
    // One variable that is set is enough. Entries are checked as they are reached, so a bad entry
    // after a hit goes unnoticed, unlike in compare_var.
    blobmsg_for_each_attr(cur, tb[1], rem) {
        if (!is_string(cur) || !blobmsg_check_attr(cur, false)) {
            ctx->handle_error(ctx, msg_unexpected, cur);
            return -1;
        }
        if (json_script_find_var(ctx, vars, blobmsg_get_string(cur)))
            return 1;
    }
    return 0;
}

// and: stops at the first result that is not true; or: at the first that is
// not false. The stopping result is the answer.
int expr_andor(json_script_ctx *ctx, blob_attr *expr, blob_attr *vars, bool is_and)
{
    blob_attr *cur;
    size_t rem;
    bool first = true;
    blobmsg_for_each_attr(cur, expr, rem) {
        if (first) {  // the condition's name
            first = false;
            continue;
        }
        int r = eval_expr(ctx, cur, vars);
        // An error (-1) differs from both 1 and 0, so it stops either form and is passed up. With
        // no operands, and gives true and or gives false.
        if (is_and ? r != 1 : r != 0)
            return r;
    }
    return is_and ? 1 : 0;
}

int expr_not(json_script_ctx *ctx, blob_attr *expr, blob_attr *vars)
{
    static const blobmsg_policy pol[2] = {{nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_ARRAY}};
    blob_attr *tb[2];
    if (!positional(expr, pol, 2, tb) || !tb[1])
        return -1;
    // The operand has to be an array, that is, another condition. Errors stay -1 instead of being
    // negated into a result.
    int r = eval_expr(ctx, tb[1], vars);
    return r < 0 ? -1 : !r;
}

// Expands variable references in s; false when the text ends inside one.
bool expand(json_script_ctx *ctx, blob_attr *vars, const char *s, std::string &out)
{
    bool in_name = false;
    const char *start = s;
    // The loop has no end test because the NUL must also be handled, to flush the last piece. With
    // DEV set to sda, "/sys/%DEV%/x%%" becomes "/sys/sda/x%".
    for (const char *p = s;; p++) {
        if (*p != '%' && *p)
            continue;
        std::string piece(start, size_t(p - start));
        if (in_name) {
            if (piece.empty()) {
                out += '%';
            } else {
                // An unset variable expands to nothing and is not an error.
                const char *v = json_script_find_var(ctx, vars, piece.c_str());
                if (v)
                    out += v;
            }
        } else {
            out += piece;
        }
        if (!*p)
            break;
        in_name = !in_name;
        start = p + 1;
    }
    // out is filled even when this is false: "100%" leaves "100%" in out and reports the missing
    // second percent sign.
    return !in_name;
}

int expr_isdir(json_script_ctx *ctx, blob_attr *expr, blob_attr *vars)
{
    static const blobmsg_policy pol[2] = {{nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_UNSPEC}};
    blob_attr *tb[2];
    if (!positional(expr, pol, 2, tb) || !tb[1] || !is_string(tb[1]))
        return -1;
    std::string path;
    if (!expand(ctx, vars, blobmsg_get_string(tb[1]), path))
        return -1;
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts. A path that does not exist
    // gives false rather than an error.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int eval_expr(json_script_ctx *ctx, blob_attr *expr, blob_attr *vars)
{
    blob_attr *name = nullptr;
    // The attribute must be checked before its type and members are read, since conditions come
    // straight from script data.
    if (blobmsg_check_attr(expr, false) && blobmsg_type(expr) == BLOBMSG_TYPE_ARRAY)
        name = first_member(expr);
    if (!name || !is_string(name)) {
        ctx->handle_error(ctx, msg_unexpected, expr);
        return -1;
    }
    const char *n = blobmsg_get_string(name);
    if (!strcmp(n, "eq"))
        return compare_var(ctx, expr, vars, [](const char *v, const char *want) { return !strcmp(v, want); });
    if (!strcmp(n, "regex"))
        return compare_var(ctx, expr, vars, regex_match);
    if (!strcmp(n, "has"))
        return expr_has(ctx, expr, vars);
    if (!strcmp(n, "and"))
        return expr_andor(ctx, expr, vars, true);
    if (!strcmp(n, "or"))
        return expr_andor(ctx, expr, vars, false);
    if (!strcmp(n, "not"))
        return expr_not(ctx, expr, vars);
    if (!strcmp(n, "isdir"))
        return expr_isdir(ctx, expr, vars);
    // Names not built in go to the host, whose result must follow the same 1, 0 or -1 convention
    // because expr_andor and cmd_if act on it.
    return ctx->handle_expr(ctx, n, expr, vars);
}

// ---- commands --------------------------------------------------------------

int cmd_if(json_script_ctx *ctx, blob_attr *cur, blob_attr *vars)
{
    static const blobmsg_policy pol[4] = {
        {nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_ARRAY},
        {nullptr, BLOBMSG_TYPE_ARRAY}, {nullptr, BLOBMSG_TYPE_ARRAY},
    };
    blob_attr *tb[4];
    // The else branch at position 3 is optional. A malformed command is skipped quietly with 0, so
    // the blocks after it still run.
    if (!positional(cur, pol, 4, tb) || !tb[1] || !tb[2])
        return 0;
    int r = eval_expr(ctx, tb[1], vars);
    // When the condition cannot be evaluated neither branch runs; taking the else branch would
    // treat an error as false.
    if (r < 0)
        return 0;
    if (r)
        return process_block(ctx, tb[2], vars);
    if (tb[3])
        return process_block(ctx, tb[3], vars);
    return 0;
}

int cmd_case(json_script_ctx *ctx, blob_attr *cur, blob_attr *vars)
{
    static const blobmsg_policy pol[3] = {
        {nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_TABLE},
    };
    blob_attr *tb[3];
    if (!positional(cur, pol, 3, tb) || !tb[1] || !tb[2])
        return 0;
    // The variable's value selects a table member by name, and that member is run as a block. The
    // first matching name wins; an unset variable or a value without a member does nothing.
    const char *var = json_script_find_var(ctx, vars, blobmsg_get_string(tb[1]));
    if (!var)
        return 0;
    blob_attr *m;
    size_t rem;
    blobmsg_for_each_attr(m, tb[2], rem) {
        if (!blobmsg_check_attr(m, false))
            return 0;
        if (!strcmp(blobmsg_name(m), var))
            return process_block(ctx, m, vars);
    }
    return 0;
}

int cmd_include(json_script_ctx *ctx, blob_attr *cur, blob_attr *vars)
{
    static const blobmsg_policy pol[2] = {{nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_STRING}};
    blob_attr *tb[2];
    if (!positional(cur, pol, 2, tb) || !tb[1])
        return 0;
    json_script_file *f = get_file(ctx, blobmsg_get_string(tb[1]));
    if (!f)
        return 0;
    // A stamp equal to the current run means the file has already been started in it. This catches
    // loops, and also a plain second include of a file kept in the tree.
    if (f->seq == ctx->run_seq) {
        ctx->handle_error(ctx, "Recursive include", cur);
        return 0;
    }
    // Stamped before running, so an include of the same kept file from inside it is seen as
    // recursive.
    f->seq = ctx->run_seq;
    run_chain(ctx, f, vars);
    // A file the tree did not take has no other owner here, so it is freed as soon as it has run.
    if (!file_in_tree(ctx, f))
        free_chain(f);
    return 0;
}

int host_command(json_script_ctx *ctx, const char *name, blob_attr *cur, blob_attr *vars)
{
    blob_buf *b = &ctx->buf;
    // ctx->buf is shared by all host commands. The arguments passed to the hook last until the
    // next command is built, so a hook that needs them longer must copy them.
    blobmsg_buf_init(b);
    void *c = blobmsg_open_array(b, nullptr);
    blob_attr *m;
    size_t rem;
    bool first = true;
    blobmsg_for_each_attr(m, cur, rem) {
        // The first member is the command's name, which the hook receives separately.
        if (first) {
            first = false;
            continue;
        }
        if (!blobmsg_check_attr(m, false))
            continue;
        if (is_string(m)) {
            // Strings are expanded while being copied. A lone percent sign cancels the whole
            // command before the hook is called; the half-built array is discarded by the next
            // blobmsg_buf_init.
            if (json_script_eval_string(ctx, vars, b, blobmsg_get_string(m)) < 0) {
                ctx->handle_error(ctx, "Unterminated variable reference in string", m);
                return -1;
            }
            continue;
        }
        // Numbers, tables and arrays are passed on as they are, so variable references inside
        // nested values are not expanded.
        blobmsg_add_blob(b, m);
    }
    blobmsg_close_array(b, c);
    blob_attr *args = static_cast<blob_attr *>(blob_data(b->head));
    ctx->handle_command(ctx, name, args, vars);
    return 0;
}

// The first member decides the meaning: ["return"] is a command because it starts with a string,
// while [["a"], ["return"]] is a list of blocks run in order. An empty array does nothing and
// gives 0.
int process_block(json_script_ctx *ctx, blob_attr *block, blob_attr *vars)
{
    if (!blobmsg_check_attr(block, false) || blobmsg_type(block) != BLOBMSG_TYPE_ARRAY) {
        ctx->handle_error(ctx, msg_unexpected, block);
        return -1;
    }
    blob_attr *first = first_member(block);
    if (first && is_string(first)) {
        const char *name = blobmsg_get_string(first);
        if (!strcmp(name, "if"))
            return cmd_if(ctx, block, vars);
        if (!strcmp(name, "case"))
            return cmd_case(ctx, block, vars);
        if (!strcmp(name, "return"))
            return kReturn;
        if (!strcmp(name, "include"))
            return cmd_include(ctx, block, vars);
        return host_command(ctx, name, block, vars);
    }
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, block, rem) {
        // A hook can set abort to stop the run; it is looked at between blocks, so the command in
        // progress still finishes.
        if (ctx->abort)
            break;
        int r = process_block(ctx, cur, vars);
        // Only a return stops the list. A block that failed with -1 is passed over and the next
        // one runs.
        if (r < -1)
            return r;
    }
    return 0;
}

} // namespace

void json_script_init(json_script_ctx *ctx)
{
    // Names are unique in the tree. Hooks set before this call are kept, so the other hook fields
    // must be null, not uninitialized.
    avl_init(&ctx->files, avl_strcmp, false, nullptr);
    if (!ctx->handle_error)
        ctx->handle_error = default_error;
    if (!ctx->handle_var)
        ctx->handle_var = default_var;
    if (!ctx->handle_expr)
        ctx->handle_expr = default_expr;
    if (!ctx->handle_file)
        ctx->handle_file = default_file;
}

void json_script_free(json_script_ctx *ctx)
{
    json_script_file *f, *tmp;
    // A tree entry is the head of a chain; free_chain also releases the files linked behind it,
    // which are not looked up by name here.
    avl_remove_all_elements(&ctx->files, f, avl, tmp)
        free_chain(f);
    blob_buf_free(&ctx->buf);
}

json_script_file *json_script_file_from_blobmsg(const char *name, const void *data, int len)
{
    if (!data || len < int(sizeof(blob_attr)))
        return nullptr;
    // The length stated in the data must fit the bytes supplied, otherwise later walks would read
    // past the copy.
    if (blob_raw_len(static_cast<const blob_attr *>(data)) > size_t(len))
        return nullptr;
    size_t namelen = name ? strlen(name) + 1 : 0;
    // Header, data and name share one block, so a single free releases them. For 40 bytes of data
    // and the name "main", 45 bytes follow the header and the key starts at data + 40. calloc
    // leaves seq, next and the key at zero.
    auto *f = static_cast<json_script_file *>(calloc(1, sizeof(json_script_file) + size_t(len) + namelen));
    if (!f)
        return nullptr;
    memcpy(f->data, data, size_t(len));
    if (name) {
        char *key = reinterpret_cast<char *>(f->data) + len;
        memcpy(key, name, namelen);
        f->avl.key = key;
    }
    return f;
}

void json_script_run_file(json_script_ctx *ctx, json_script_file *file, blob_attr *vars)
{
    // 0 marks a file that has never run, so the counter steps over it when it wraps.
    if (++run_counter == 0)
        run_counter = 1;
    ctx->run_seq = run_counter;
    // An abort from the previous run must not stop this one.
    ctx->abort = false;
    if (file->seq == ctx->run_seq)
        return;
    file->seq = ctx->run_seq;
    run_chain(ctx, file, vars);
}

void json_script_run(json_script_ctx *ctx, const char *name, blob_attr *vars)
{
    json_script_file *f = get_file(ctx, name);
    if (!f)
        return;
    // The tree test comes after the run, and a file that is not kept is freed with its chain.
    json_script_run_file(ctx, f, vars);
    if (!file_in_tree(ctx, f))
        free_chain(f);
}

// Entries in vars take precedence over the host's handle_var. Entries of another type are skipped,
// so a number in vars does not hide a host variable of the same name. The returned string is
// borrowed and not freed here.
const char *json_script_find_var(json_script_ctx *ctx, blob_attr *vars, const char *name)
{
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, vars, rem) {
        if (!is_string(cur) || !blobmsg_check_attr(cur, false))
            continue;
        if (!strcmp(blobmsg_name(cur), name))
            return blobmsg_get_string(cur);
    }
    return ctx->handle_var(ctx, name, vars);
}

int json_script_eval_string(json_script_ctx *ctx, blob_attr *vars, blob_buf *buf, const char *pattern)
{
    std::string out;
    bool ok = expand(ctx, vars, pattern, out);
    // The string is added even if a reference was left open; -1 then tells the caller not to use
    // the result.
    if (blobmsg_add_string(buf, nullptr, out.c_str()) < 0)
        return -1;
    return ok ? 0 : -1;
}
