// wexl: turns JSON text into calls of the shell JSON library (to be
// evaluated by the shell), and the library's variables back into JSON.
#include <vadudevud/blobmsg_json.h>

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Converts in two directions. For -r and -R, JSON is parsed and walked recursively, printing a
// json_add_ line per value and a closing line after each container's contents. For -w, the
// environment is copied into a map and a tree is rebuilt from the container J_V, following K_
// entries for key lists, T_ for types and N_ for member names. Those three options act as soon as
// they are read, so -p, -o, -n and -i count only when placed before -w.
extern char **environ;

namespace {

// Single-quoted shell word: a quote inside becomes '\''. Names and values
// are quoted alike, so neither can break out into shell code.
void put_quoted(FILE *out, const char *s)
{
    fputc('\'', out);
    for (; *s; s++) {
        // The word is closed, an escaped quote added and the word reopened: it's becomes
        // 'it'\''s'.
        if (*s == '\'')
            fputs("'\\''", out);
        else
            fputc(*s, out);
    }
    fputc('\'', out);
}

void add_line(FILE *out, const char *type, const char *name)
{
    fprintf(out, "json_add_%s ", type);
    put_quoted(out, name);
}

void print_members(FILE *out, json_object *obj);
void print_element(FILE *out, const char *name, json_object *val);

void print_array(FILE *out, json_object *arr)
{
    size_t n = json_object_array_length(arr);
    // Array elements carry an empty name; their position is given by output order alone.
    for (size_t i = 0; i < n; i++)
        print_element(out, "", json_object_array_get_idx(arr, i));
}

// Containers finish their own lines and return, while plain values break to the shared line
// ending. A member "a" holding [1,"x"] gives json_add_array 'a'; then json_add_int '' 1; then
// json_add_string '' 'x'; then json_close_array; on separate lines.
void print_element(FILE *out, const char *name, json_object *val)
{
    // json-c represents a JSON null as a null pointer.
    switch (val ? json_object_get_type(val) : json_type_null) {
    case json_type_object:
        add_line(out, "object", name);
        fputs(";\n", out);
        print_members(out, val);
        fputs("json_close_object;\n", out);
        return;
    case json_type_array:
        add_line(out, "array", name);
        fputs(";\n", out);
        print_array(out, val);
        fputs("json_close_array;\n", out);
        return;
    case json_type_string:
        add_line(out, "string", name);
        fputc(' ', out);
        put_quoted(out, json_object_get_string(val));
        break;
    case json_type_int:
        add_line(out, "int", name);
        fprintf(out, " %lld", static_cast<long long>(json_object_get_int64(val)));
        break;
    case json_type_boolean:
        add_line(out, "boolean", name);
        fprintf(out, " %d", json_object_get_boolean(val) ? 1 : 0);
        break;
    case json_type_double:
        add_line(out, "double", name);
        fprintf(out, " %lf", json_object_get_double(val));
        break;
    case json_type_null:
        add_line(out, "null", name);
        break;
    }
    fputs(";\n", out);
}

void print_members(FILE *out, json_object *obj)
{
    json_object_object_foreach(obj, key, val) print_element(out, key, val);
}

int load_text(const char *text)
{
    json_object *obj = json_tokener_parse(text);
    // Checked before anything goes to standard output, so bad input yields no shell code. A valid
    // non-object such as [1] is refused too; json_object_put accepts the null left by a failed
    // parse.
    if (!obj || json_object_get_type(obj) != json_type_object) {
        json_object_put(obj);
        fprintf(stderr, "Failed to parse message data\n");
        return 1;
    }
    fputs("json_init;\n", stdout);
    print_members(stdout, obj);
    json_object_put(obj);
    return 0;
}

int load_file(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "Error opening %s\n", path);
        return 1;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        fprintf(stderr, "Error getting size of %s\n", path);
        fclose(f);
        return 1;
    }
    size_t size = size_t(st.st_size);
    // The extra byte holds the terminator that the parser relies on.
    char *buf = static_cast<char *>(malloc(size + 1));
    if (!buf) {
        fprintf(stderr, "Error allocating memory for %s\n", path);
        fclose(f);
        return 1;
    }
    size_t got = fread(buf, 1, size, f);
    // Taken before fclose, since ferror needs the open stream. A short read counts as failure, so
    // truncated text is not parsed.
    bool err = got != size || ferror(f);
    fclose(f);
    if (err) {
        fprintf(stderr, "Error reading %s\n", path);
        free(buf);
        return 1;
    }
    buf[size] = 0;
    int ret = load_text(buf);
    free(buf);
    return ret;
}

// The library's variables, read from the environment under a prefix.
struct vars {
    std::map<std::string, std::string> env;
    std::string prefix;
    std::set<std::string> open;  // containers being built, outermost first

    // Null means unset, which differs from set but empty. The pointer refers into env and stays
    // valid while that entry remains.
    const std::string *get(const std::string &name) const
    {
        auto it = env.find(prefix + name);
        return it == env.end() ? nullptr : &it->second;
    }
};

json_object *build_container(vars &v, const std::string &container, bool array);
void build_members(vars &v, const std::string &container, bool array, json_object *obj);

// For object and array, value is the name of another container, not data.
json_object *build_value(vars &v, const std::string &type, const std::string &value)
{
    if (type == "object" || type == "array")
        return build_container(v, value, type == "array");
    if (type == "string")
        return json_object_new_string(value.c_str());
    // Base 0 accepts prefixes: 0x10 gives 16 and 010 gives 8. Text without a number gives 0.
    if (type == "int")
        return json_object_new_int64(strtoll(value.c_str(), nullptr, 0));
    if (type == "double")
        return json_object_new_double(strtod(value.c_str(), nullptr));
    if (type == "boolean")
        return json_object_new_boolean(strtol(value.c_str(), nullptr, 0) != 0);
    return nullptr;  // null and anything unknown
}

json_object *build_container(vars &v, const std::string &container, bool array)
{
    json_object *obj = array ? json_object_new_array() : json_object_new_object();
    // A container that contains itself would never end: it stays empty.
    if (!v.open.insert(container).second)
        return obj;
    build_members(v, container, array, obj);
    // Only containers still being built are barred, so two siblings may name the same container
    // and each gets a full copy.
    v.open.erase(container);
    return obj;
}

// With an empty prefix, K_J_V="a", T_J_V_a="int" and J_V_a="5" build {"a":5}. A container without
// a K_ entry stays empty.
void build_members(vars &v, const std::string &container, bool array, json_object *obj)
{
    const std::string *keys = v.get("K_" + container);
    if (!keys)
        return;
    size_t pos = 0;
    while (pos < keys->size()) {
        size_t end = keys->find(' ', pos);
        if (end == std::string::npos)
            end = keys->size();
        std::string key = keys->substr(pos, end - pos);
        // Steps past the space, or past the end after the last key, which stops the loop. Doubled
        // spaces produce empty keys, skipped below.
        pos = end + 1;
        if (key.empty())
            continue;
        std::string var = container + "_" + key;
        const std::string *type = v.get("T_" + var);
        const std::string *value = v.get(var);
        // A key without a type is dropped; one with a type but no value is built from empty text,
        // so an int becomes 0.
        if (!type)
            continue;
        json_object *val = build_value(v, *type, value ? *value : std::string());
        if (array) {
            // The parent takes over the reference to val, so releasing the root frees the whole
            // tree.
            json_object_array_add(obj, val);
        } else {
            // N_ supplies the member name when it differs from the key used in variable names. A
            // repeated name replaces the earlier member.
            const std::string *name = v.get("N_" + var);
            json_object_object_add(obj, name ? name->c_str() : key.c_str(), val);
        }
    }
}

int write_json(const char *prefix, const char *outfile, bool newline, bool indent)
{
    vars v;
    v.prefix = prefix ? prefix : "";
    for (char **e = environ; e && *e; e++) {
        const char *eq = strchr(*e, '=');
        if (eq)
            v.env.emplace(std::string(*e, size_t(eq - *e)), std::string(eq + 1));
    }
    FILE *out = stdout;
    if (outfile) {
        out = fopen(outfile, "w");
        if (!out) {
            fprintf(stderr, "Error opening %s\n", outfile);
            return 1;
        }
    }
    json_object *obj = build_container(v, "J_V", false);
    int ret = 0;
    if (indent) {
        blob_buf b{};
        blobmsg_buf_init(&b);
        char *text = nullptr;
        // The indenting formatter works on blobmsg, so the tree is converted first. Passing true
        // prints the head as a plain object, without a name. If either step fails, text stays null
        // and the exit status is 1.
        if (blobmsg_add_object(&b, obj))
            text = blobmsg_format_json_indent(b.head, true, 0);
        if (text) {
            fputs(text, out);
            free(text);
        } else {
            ret = 1;
        }
        blob_buf_free(&b);
    } else {
        // The returned text belongs to obj, so it is printed before obj is released and is not
        // freed here.
        fputs(json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN), out);
    }
    if (!ret && newline)
        fputc('\n', out);
    json_object_put(obj);
    // Buffered output may fail only when flushed, for instance on a full disk, so closing or
    // flushing also decides the exit status.
    if (out != stdout && fclose(out) != 0)
        ret = 1;
    else if (out == stdout && fflush(stdout) != 0)
        ret = 1;
    return ret;
}

int usage(const char *prog)
{
    fprintf(stderr, "Usage: %s [-n] [-i] -r <message>|-R <file>|-o <file>|-p <prefix>|-w\n", prog);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const char *prefix = nullptr;
    const char *outfile = nullptr;
    bool newline = true;
    bool indent = false;
    int ch;
    while ((ch = getopt(argc, argv, "p:nir:R:o:w")) != -1) {
        switch (ch) {
        case 'p': prefix = optarg; break;
        case 'n': newline = false; break;
        case 'i': indent = true; break;
        case 'r': return load_text(optarg);
        case 'R': return load_file(optarg);
        case 'o': outfile = optarg; break;
        case 'w': return write_json(prefix, outfile, newline, indent);
        default: return usage(argv[0]);
        }
    }
    // Reached when the options ran out without -r, -R or -w, for example with -n alone.
    return usage(argv[0]);
}
