// validate_data: checks configuration values against datatype expressions.
//   validate_data <datatype> <value>
//       status 0 when the value is valid, 1 when not
//   validate_data <package> <type> <section> <option>:<datatype>[:<default>]...
//       checks the options of one section and prints one shell assignment
//       per option ("<option>='<value>';"), quoted as the configuration
//       export quotes, for the caller to evaluate: the value when it is
//       valid, else the default; status 1 when any value is invalid or the
//       section is missing
//   validate_data <package> <type> '' <option>:<datatype>[:<default>]...
//       prints the rules as calls of the shell JSON helper: one object
//       {package, type, rules: {option: datatype}} for the caller's
//       current array
//
// A datatype expression is a name with optional arguments in parentheses:
// string, uinteger, bool, port, host, or("tcp", "udp"), list(ipaddr),
// range(1, 10), ... A quoted string stands for itself.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <vek/vek.h>

namespace {

// A node of the parsed expression tree: or("tcp", port) becomes a node "or" with two args, the
// literal tcp and the plain name port. parse() builds the tree, known_expr() vets it and check()
// walks it once per value.
struct expr {
    std::string name;          // function name, or the text of a literal
    bool literal = false;      // a quoted string or a number argument
    std::vector<expr> args;
};

// Recursive-descent parser over the expression text.
struct parser {
    // Only a reference is kept, so the text has to outlive the parser. ok starts true and is only
    // ever cleared; once it is false, the returned node may be incomplete and must not be used.
    const std::string &s;
    size_t pos = 0;
    bool ok = true;

    explicit parser(const std::string &text) : s(text) {}

    void blanks()
    {
        while (pos < s.size() && isspace((unsigned char)s[pos]))
            pos++;
    }

    // Reads one expression at pos, calling itself for arguments, and leaves pos just behind what
    // it consumed. Text left over is no error here; compile() looks for that.
    expr parse()
    {
        expr e;
        blanks();
        if (pos >= s.size()) {
            ok = false;
            return e;
        }
        char c = s[pos];
        // The text runs to the next quote of the same kind, with no escapes, so a literal can
        // contain the other kind of quote but not its own.
        if (c == '"' || c == '\'') {
            pos++;
            size_t end = s.find(c, pos);
            if (end == std::string::npos) {
                ok = false;
                return e;
            }
            e.name = s.substr(pos, end - pos);
            e.literal = true;
            pos = end + 1;
            return e;
        }
        // Digits, dashes and dots are collected without checking that they form a number, and the
        // literal stays text. Functions that need a number convert it later through number_arg().
        if (isdigit((unsigned char)c) || c == '-' || c == '.') {
            size_t start = pos;
            while (pos < s.size() && (isdigit((unsigned char)s[pos]) || s[pos] == '-' || s[pos] == '.'))
                pos++;
            e.name = s.substr(start, pos - start);
            e.literal = true;
            return e;
        }
        size_t start = pos;
        while (pos < s.size() && (isalnum((unsigned char)s[pos]) || s[pos] == '_'))
            pos++;
        // No name character was found, for example at ")" or ",". Failing here also refuses a
        // trailing comma: in "or(port,)" the second argument starts at ")".
        if (pos == start) {
            ok = false;
            return e;
        }
        e.name = s.substr(start, pos - start);
        blanks();
        if (pos < s.size() && s[pos] == '(') {
            pos++;
            blanks();
            // Empty parentheses give the same node as none, so "string()" equals "string". For
            // functions that need arguments, known_expr() refuses the empty list.
            if (pos < s.size() && s[pos] == ')') {
                pos++;
                return e;
            }
            for (;;) {
                e.args.push_back(parse());
                // A failure in a nested argument ends the outer levels too, since each tests ok
                // right after its recursive call.
                if (!ok)
                    return e;
                blanks();
                if (pos < s.size() && s[pos] == ',') {
                    pos++;
                    continue;
                }
                if (pos < s.size() && s[pos] == ')') {
                    pos++;
                    break;
                }
                ok = false;
                return e;
            }
        }
        return e;
    }
};

// Converts the whole text or fails, leaving *out untouched on failure. strtoll would take an empty
// string as 0 and skip leading blanks, so both are refused explicitly; errno has to be zeroed
// first because it is the only sign of overflow.
bool parse_long(const std::string &v, long long *out)
{
    if (v.empty())
        return false;
    char *end;
    errno = 0;
    long long n = strtoll(v.c_str(), &end, 10);
    if (errno || *end || isspace((unsigned char)v[0]))
        return false;
    *out = n;
    return true;
}

// Same contract as parse_long(), but with the syntax of strtod, so an exponent is accepted: "1e3"
// gives 1000.
bool parse_double(const std::string &v, double *out)
{
    if (v.empty() || isspace((unsigned char)v[0]))
        return false;
    char *end;
    errno = 0;
    double d = strtod(v.c_str(), &end);
    if (errno || *end)
        return false;
    *out = d;
    return true;
}

// The digit loop refuses the signs that strtoll would accept, such as "+5"; parse_long() then
// refuses numbers too large for a long long.
bool is_uinteger(const std::string &v)
{
    if (v.empty())
        return false;
    for (char c : v)
        if (!isdigit((unsigned char)c))
            return false;
    long long n;
    return parse_long(v, &n);
}

// One leading "-" may precede the digits. The rest goes through is_uinteger(), so "--5" and "-+5"
// fail, and the size test refuses a lone "-".
bool is_integer(const std::string &v)
{
    long long n;
    return (is_uinteger(v) || (v.size() > 1 && v[0] == '-' && is_uinteger(v.substr(1)))) && parse_long(v, &n);
}

// Whole words in lower case only: "on" matches, "On" does not.
bool is_bool(const std::string &v)
{
    static const char *const words[] = {"0", "off", "false", "no", "disabled", "1", "on", "true", "yes", "enabled"};
    for (const char *w : words)
        if (v == w)
            return true;
    return false;
}

// Port 0 passes; no lower bound is needed because is_uinteger() has already refused a sign.
bool is_port(const std::string &v)
{
    long long n;
    return is_uinteger(v) && parse_long(v, &n) && n <= 65535;
}

// A single port or "<first>-<last>", ends included. "1024-2048" splits into 1024 and 2048 and
// passes, "2048-1024" fails on the order, and "-80" fails because its first half is empty.
bool is_portrange(const std::string &v)
{
    size_t dash = v.find('-');
    if (dash == std::string::npos)
        return is_port(v);
    long long a, b;
    std::string x = v.substr(0, dash), y = v.substr(dash + 1);
    return is_port(x) && is_port(y) && parse_long(x, &a) && parse_long(y, &b) && a <= b;
}

// inet_pton returns 1 only for a full dotted quad, so short forms such as "10.1" are refused.
bool is_ip4addr(const std::string &v)
{
    in_addr a;
    return inet_pton(AF_INET, v.c_str(), &a) == 1;
}

bool is_ip6addr(const std::string &v)
{
    in6_addr a;
    return inet_pton(AF_INET6, v.c_str(), &a) == 1;
}

bool is_ipaddr(const std::string &v)
{
    return is_ip4addr(v) || is_ip6addr(v);
}

// "<address>/<prefix length>" with the family's limit.
bool is_cidr(const std::string &v, int family)
{
    // A slash is mandatory; callers that also accept a bare address test for it separately.
    size_t slash = v.find('/');
    if (slash == std::string::npos)
        return false;
    std::string addr = v.substr(0, slash), len = v.substr(slash + 1);
    long long n;
    if (!is_uinteger(len) || !parse_long(len, &n))
        return false;
    if ((family == 0 || family == 4) && is_ip4addr(addr))
        return n <= 32;
    if ((family == 0 || family == 6) && is_ip6addr(addr))
        return n <= 128;
    return false;
}

// label counts the characters since the last dot. A dot with label 0 means an empty label, which
// refuses "a..b" and ".a"; a single trailing dot passes because nothing follows it. Underscores
// are accepted as well.
bool is_hostname(const std::string &v)
{
    if (v.empty() || v.size() > 253)
        return false;
    size_t label = 0;
    for (size_t i = 0; i < v.size(); i++) {
        char c = v[i];
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!isalnum((unsigned char)c) && c != '-' && c != '_')
            return false;
        if (++label > 63)
            return false;
    }
    return v[0] != '-';
}

// Six hex pairs and five separators make 17 characters, with the separators at indexes 2, 5, 8, 11
// and 14, where i % 3 is 2. Colons and dashes may be mixed.
bool is_macaddr(const std::string &v)
{
    if (v.size() != 17)
        return false;
    for (size_t i = 0; i < 17; i++) {
        if (i % 3 == 2) {
            if (v[i] != ':' && v[i] != '-')
                return false;
        } else if (!isxdigit((unsigned char)v[i])) {
            return false;
        }
    }
    return true;
}

// Two digits make a byte, so an odd length is refused: "0a1f" passes, "0a1" does not.
bool is_hexstring(const std::string &v)
{
    if (v.empty() || v.size() % 2)
        return false;
    for (char c : v)
        if (!isxdigit((unsigned char)c))
            return false;
    return true;
}

// stat follows symbolic links, so a link counts as what it points to. A path that cannot be
// examined simply does not match.
bool is_file_type(const std::string &v, mode_t type)
{
    struct stat st;
    return !v.empty() && stat(v.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// Fails for an absent argument or one that is no number, and then leaves *out unset. Callers must
// therefore chain it with && before they use the result.
bool number_arg(const expr &e, size_t i, double *out)
{
    return i < e.args.size() && parse_double(e.args[i].name, out);
}

// Whether the value matches; `known` is cleared for an unknown datatype.
bool check(const expr &e, const std::string &v, bool *known)
{
    const std::string &n = e.name;
    // Literals compare as text, numbers included: the literal 1 does not match the value "1.0".
    if (e.literal)
        return v == n;
    // Stops at the first match, so later alternatives are not evaluated.
    if (n == "or") {
        for (const expr &a : e.args)
            if (check(a, v, known))
                return true;
        return false;
    }
    if (n == "and") {
        for (const expr &a : e.args)
            if (!check(a, v, known))
                return false;
        return !e.args.empty();
    }
    if (n == "not")
        return e.args.size() == 1 && !check(e.args[0], v, known);
    if (n == "neg") {
        // An optional "!" in front of a valid value.
        if (e.args.size() != 1)
            return false;
        std::string w = v;
        if (!w.empty() && w[0] == '!')
            w.erase(0, 1);
        while (!w.empty() && isspace((unsigned char)w[0]))
            w.erase(0, 1);
        return check(e.args[0], w, known);
    }
    if (n == "list") {
        if (e.args.size() != 1)
            return false;
        // Splits the value at white space and checks word by word. A value without any word fails,
        // so an empty string is no valid list.
        size_t i = 0;
        bool any = false;
        while (i < v.size()) {
            while (i < v.size() && isspace((unsigned char)v[i]))
                i++;
            size_t start = i;
            while (i < v.size() && !isspace((unsigned char)v[i]))
                i++;
            if (i > start) {
                any = true;
                if (!check(e.args[0], v.substr(start, i - start), known))
                    return false;
            }
        }
        return any;
    }
    // These stay uninitialized until a parse succeeds; the && chains below keep a failed parse
    // from reaching the comparisons. Both bounds are inclusive.
    double a, b, x;
    if (n == "range")
        return number_arg(e, 0, &a) && number_arg(e, 1, &b) && parse_double(v, &x) && x >= a && x <= b;
    if (n == "min")
        return number_arg(e, 0, &a) && parse_double(v, &x) && x >= a;
    if (n == "max")
        return number_arg(e, 0, &a) && parse_double(v, &x) && x <= a;
    // Lengths are counted in bytes, not in characters of a multibyte encoding.
    if (n == "minlength")
        return number_arg(e, 0, &a) && double(v.size()) >= a;
    if (n == "maxlength")
        return number_arg(e, 0, &a) && double(v.size()) <= a;
    if (n == "rangelength")
        return number_arg(e, 0, &a) && number_arg(e, 1, &b) && double(v.size()) >= a && double(v.size()) <= b;
    // Functions with arguments have all been handled above, so arguments on any remaining name
    // make it unknown. A new function that takes arguments belongs before this test.
    if (!e.args.empty()) {
        *known = false;
        return false;
    }
    if (n == "string")
        return true;
    if (n == "uinteger")
        return is_uinteger(v);
    if (n == "integer")
        return is_integer(v);
    if (n == "ufloat")
        return parse_double(v, &x) && x >= 0;
    if (n == "float")
        return parse_double(v, &x);
    if (n == "bool" || n == "boolean")
        return is_bool(v);
    if (n == "port")
        return is_port(v);
    if (n == "portrange")
        return is_portrange(v);
    if (n == "ipaddr")
        return is_ipaddr(v) || is_cidr(v, 0);
    if (n == "ip4addr")
        return is_ip4addr(v) || is_cidr(v, 4);
    if (n == "ip6addr")
        return is_ip6addr(v) || is_cidr(v, 6);
    if (n == "cidr")
        return is_cidr(v, 0);
    if (n == "cidr4")
        return is_cidr(v, 4);
    if (n == "cidr6")
        return is_cidr(v, 6);
    if (n == "netmask4")
        return is_ip4addr(v);
    if (n == "hostname")
        return is_hostname(v);
    if (n == "host")
        return is_hostname(v) || is_ipaddr(v);
    if (n == "network")
        return vek_validate_name(v.c_str()) || is_ipaddr(v);
    if (n == "macaddr")
        return is_macaddr(v);
    if (n == "hexstring")
        return is_hexstring(v);
    if (n == "uciname" || n == "name")
        return vek_validate_name(v.c_str());
    if (n == "file")
        return is_file_type(v, S_IFREG);
    if (n == "directory")
        return is_file_type(v, S_IFDIR);
    if (n == "device")
        return is_file_type(v, S_IFCHR) || is_file_type(v, S_IFBLK);
    *known = false;
    return false;
}

// Whether every name of the expression is a known datatype with the
// number of arguments it takes.
bool known_expr(const expr &e)
{
    // Functions with arguments need an entry here as well as a branch in check(). Without the
    // entry, the final args.empty() test refuses them.
    static const struct {
        const char *name;
        size_t min_args, max_args;
    } functions[] = {
        {"or", 1, SIZE_MAX}, {"and", 1, SIZE_MAX}, {"not", 1, 1}, {"neg", 1, 1}, {"list", 1, 1},
        {"range", 2, 2}, {"min", 1, 1}, {"max", 1, 1}, {"minlength", 1, 1}, {"maxlength", 1, 1},
        {"rangelength", 2, 2},
    };
    if (e.literal)
        return true;
    for (const auto &f : functions) {
        if (e.name != f.name)
            continue;
        if (e.args.size() < f.min_args || e.args.size() > f.max_args)
            return false;
        for (const expr &a : e.args)
            if (!known_expr(a))
                return false;
        return true;
    }
    // Plain names are looked up by running check() on an empty value and ignoring its result; only
    // the known flag counts. A new plain datatype therefore needs adding in check() alone.
    bool known = true;
    check(e, "", &known);
    return known && e.args.empty();
}

// Parses a whole expression; false for syntax errors and unknown names.
bool compile(const std::string &text, expr *out)
{
    parser p(text);
    *out = p.parse();
    p.blanks();
    // The position test refuses leftovers: "port 80" parses as port and stops before "80".
    return p.ok && p.pos == text.size() && known_expr(*out);
}

// One rule "<option>:<datatype>[:<default>]": the datatype ends at the
// first ":" outside parentheses and quotes.
struct rule {
    // def stays empty when the rule names no default.
    std::string option, datatype, def;
    bool has_default = false;
    expr e;
};

// For proto:or("tcp", "udp"):tcp the option is proto, the scan passes the parentheses and stops at
// the second colon outside them, and the default is tcp. Whatever follows that colon belongs to
// the default, so it may contain colons itself, as in "addr:ipaddr:fe80::1".
bool parse_rule(const std::string &text, rule *r)
{
    size_t colon = text.find(':');
    r->option = text.substr(0, colon);
    // check_section() prints this name unquoted on the left of an assignment, so it has to be
    // checked before the rule is accepted.
    if (!vek_validate_name(r->option.c_str()))
        return false;
    if (colon == std::string::npos) {
        r->datatype = "string";
    } else {
        size_t i = colon + 1;
        // Unbalanced parentheses or quotes are not reported by this scan; they end up in the
        // datatype text, where compile() fails on them.
        int depth = 0;
        char quote = 0;
        for (; i < text.size(); i++) {
            char c = text[i];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '(') {
                depth++;
            } else if (c == ')') {
                depth--;
            } else if (c == ':' && depth == 0) {
                break;
            }
        }
        r->datatype = text.substr(colon + 1, i - colon - 1);
        if (i < text.size()) {
            r->def = text.substr(i + 1);
            r->has_default = true;
        }
    }
    return compile(r->datatype, &r->e);
}

// As the configuration export quotes: '...' with a quote as '\''.
std::string quote(const std::string &v)
{
    // A single-quoted shell string has no escapes, so each quote closes the string, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : v) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Status 2 marks a wrong call, which leaves 1 to mean an invalid value or a missing section.
int usage()
{
    fprintf(stderr,
            "Usage: validate_data <datatype> <value>\n"
            "       validate_data <package> <type> <section> <option>:<datatype>[:<default>]...\n");
    return 2;
}

int check_value(const char *datatype, const char *value)
{
    expr e;
    if (!compile(datatype, &e)) {
        fprintf(stderr, "validate_data: invalid datatype '%s'\n", datatype);
        return 2;
    }
    // check() wants the flag, but nothing reads it here: compile() has already refused unknown
    // names.
    bool known = true;
    return check(e, value, &known) ? 0 : 1;
}

// Prints the datatypes as they were written in the rules, not from the parsed tree. The outer
// object gets an empty name, and the two closing calls end rules first, then that object.
void publish(const char *package, const char *type, const std::vector<rule> &rules)
{
    printf("json_add_object '';\n");
    printf("json_add_string package %s;\n", quote(package).c_str());
    printf("json_add_string type %s;\n", quote(type).c_str());
    printf("json_add_object rules;\n");
    for (const rule &r : rules)
        printf("json_add_string %s %s;\n", quote(r.option).c_str(), quote(r.datatype).c_str());
    printf("json_close_object;\n");
    printf("json_close_object;\n");
}

// Returns 2 before anything is printed to standard output, and 0 or 1 once the assignments are
// out.
int check_section(const char *package, const char *type, const char *section, const std::vector<rule> &rules)
{
    if (!vek_validate_package(package)) {
        fprintf(stderr, "validate_data: invalid package name '%s'\n", package);
        return 2;
    }
    vek_context *ctx = vek_alloc_context();
    if (!ctx)
        return 2;
    const char *dir = getenv("VEK_CONFIG_DIR");
    if (dir && *dir)
        vek_set_confdir(ctx, dir);

    // The lookup works on a writable, terminated copy of "<package>.<section>".
    std::string text = std::string(package) + "." + section;
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    vek_ptr ptr;
    vek_section *s = nullptr;
    // Success alone is not enough: the lookup must also be complete and have a section as its
    // target, otherwise s stays null and the section counts as not found.
    if (vek_lookup_ptr(ctx, &ptr, buf.data(), true) == VEK_OK && (ptr.flags & VEK_LOOKUP_COMPLETE) && ptr.s &&
        ptr.target == VEK_TYPE_SECTION)
        s = ptr.s;

    int status = 0;
    if (!s) {
        fprintf(stderr, "validate_data: section %s.%s not found\n", package, section);
        status = 1;
    } else if (s->type_name != type) {
        fprintf(stderr, "validate_data: section %s.%s is of type %s, not %s\n", package, section,
                s->type_name.c_str(), type);
        // Clearing s makes the loop below treat a section of the wrong type like a missing one, so
        // none of its values are printed.
        s = nullptr;
        status = 1;
    }

    // Runs even without a section, so that the caller gets an assignment for each rule; status is
    // already 1 then.
    for (const rule &r : rules) {
        vek_option *o = s ? vek_lookup_option(ctx, s, r.option.c_str()) : nullptr;
        std::vector<std::string> values;
        if (o && o->kind == VEK_TYPE_STRING)
            values.push_back(o->value);
        else if (o && o->kind == VEK_TYPE_LIST)
            values = o->items;
        // An absent option has no values and so stays valid: it raises no error and does not
        // change the status.
        bool valid = true;
        bool known = true;
        std::string joined;
        for (const std::string &v : values) {
            // One bad item invalidates the whole list, but the loop goes on so that the message
            // shows all of it.
            if (!check(r.e, v, &known))
                valid = false;
            joined += (joined.empty() ? "" : " ") + v;
        }
        if (!valid) {
            fprintf(stderr, "validate_data: %s.%s.%s: %s is not a valid %s\n", package, section, r.option.c_str(),
                    quote(joined).c_str(), r.datatype.c_str());
            status = 1;
        }
        // With the rule port:port:80, a stored 8080 prints port='8080';, a stored 99999 prints
        // port='80'; with status 1, and an absent option prints port='80'; without touching the
        // status.
        printf("%s=%s;\n", r.option.c_str(), quote(o && valid ? joined : r.def).c_str());
    }
    vek_free_context(ctx);
    return status;
}

} // namespace

// The argument count picks the form: exactly two arguments check a single value, three or more
// name a package, type and section. With no rules after the section, only its existence and type
// are checked.
int main(int argc, char **argv)
{
    if (argc == 3)
        return check_value(argv[1], argv[2]);
    if (argc < 4)
        return usage();

    std::vector<rule> rules;
    // All rules are parsed before any output, so one bad rule ends with status 2 and leaves the
    // caller nothing to evaluate.
    for (int i = 4; i < argc; i++) {
        rule r;
        if (!parse_rule(argv[i], &r)) {
            fprintf(stderr, "validate_data: invalid rule '%s'\n", argv[i]);
            return 2;
        }
        rules.push_back(std::move(r));
    }
    if (!*argv[3]) {
        publish(argv[1], argv[2], rules);
        return 0;
    }
    return check_section(argv[1], argv[2], argv[3], rules);
}
