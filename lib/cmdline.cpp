// Command-line parsers shared by the boot parameters and by drivers.
#include <kavro/cmdline.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
} // namespace

extern "C" {

char *skip_spaces(const char *str)
{
    while (is_space(*str))
        str++;
    return (char *)str;
}

// Reads one integer at *str and moves *str past it. Returns 0 for no number, 1 for a number alone,
// 2 when a comma followed and was skipped, and 3 when a '-' follows, which stays in place for
// get_options to read as a range.
int get_option(char **str, int *pint)
{
    char *cur = *str;
    if (!cur || !*cur)
        return 0;
    int value;
    if (*cur == '-')
        value = -(int)simple_strtoull(++cur, str, 0);
    else
        value = (int)simple_strtoull(cur, str, 0);
    if (pint)
        *pint = value;
    // No digits were consumed. For a minus sign cur has moved past it as well, so "-x" also gives
    // 0, though *pint has been written by then.
    if (cur == *str)
        return 0;
    if (**str == ',') {
        (*str)++;
        return 2;
    }
    if (**str == '-')
        return 3;
    return 1;
}

// Fills ints[1] onward and puts the count in ints[0]. With nints 0 it only counts, using ints[0]
// as scratch. With room for five ints, "1-3,7" gives 4, 1, 2, 3, 7.
char *get_options(const char *str, int nints, int *ints)
{
    bool validate = nints == 0;
    int i = 1;
    while (i < nints || validate) {
        int *pint = validate ? ints : ints + i;
        int res = get_option((char **)&str, pint);
        if (res == 0)
            break;
        if (res == 3) {
            int first = *pint;
            int last;
            str++; // the '-'
            char *after = (char *)str;
            int r = get_option(&after, &last);
            if (r == 0)
                break;
            str = after;
            // Expand the range, keeping within the array.
            for (int v = first; v <= last; v++) {
                if (!validate) {
                    if (i >= nints)
                        break;
                    ints[i] = v;
                }
                i++;
            }
            // Only a comma after the range lets the list go on.
            if (r != 2)
                break;
            continue;
        }
        i++;
        if (res == 1)
            break;
    }
    ints[0] = i - 1;
    return (char *)str;
}

// "4K" gives 4 << 10 = 4096, and *retptr points past the suffix.
unsigned long long memparse(const char *ptr, char **retptr)
{
    char *endptr;
    unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
    int shift = 0;
    switch (*endptr) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
    }
    if (shift) {
        ret <<= shift;
        endptr++;
    }
    if (retptr)
        *retptr = endptr;
    return ret;
}

// Cuts args in place at the first blank outside quotes and returns the start of the next argument.
// foo="a b" bar gives the name foo and the value a b, and returns bar; an argument without '='
// gets a null value.
char *next_arg(char *args, char **param, char **val)
{
    unsigned i, equals = 0;
    bool in_quote = false, quoted = false;
    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }
    for (i = 0; args[i]; i++) {
        if (is_space(args[i]) && !in_quote)
            break;
        // The first '=' past index 0 splits. 0 doubles as "none found", so a leading '=' stays in
        // the name.
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }
    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        // A value that opens with a quote loses it and its closing quote.
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    // When the opening quote stood before the whole argument, its partner is at the very end.
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';
    char *next;
    if (args[i]) {
        args[i] = '\0';
        next = args + i + 1;
    } else {
        next = args + i;
    }
    return skip_spaces(next);
}

bool cmdline_option_in_list(const char *list, const char *option)
{
    if (!list || !option)
        return false;
    size_t len = strlen(option);
    const char *p = list;
    while (*p) {
        const char *comma = strchr(p, ',');
        size_t item = comma ? (size_t)(comma - p) : strlen(p);
        // The lengths must agree too, so "ab" is not found in "abc,d".
        if (item == len && !strncmp(p, option, len))
            return true;
        if (!comma)
            break;
        p = comma + 1;
    }
    return false;
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
    char *copy = kstrdup(skip_spaces(str), gfp);
    if (!copy)
        return nullptr;
    int argc = 0;
    for (char *p = copy; *p;) {
        argc++;
        while (*p && !is_space(*p))
            p++;
        p = skip_spaces(p);
    }
    // One extra slot holds the copy and one the final null, so "a b" needs 4 pointers.
    char **argv = (char **)kmalloc(sizeof(char *) * (argc + 2), gfp);
    if (!argv) {
        kfree(copy);
        return nullptr;
    }
    // argv[-1] keeps the copy, freed by argv_free.
    argv[0] = copy;
    char **out = argv + 1;
    int n = 0;
    for (char *p = copy; *p;) {
        out[n++] = p;
        while (*p && !is_space(*p))
            p++;
        if (*p) {
            *p++ = '\0';
            p = skip_spaces(p);
        }
    }
    out[n] = nullptr;
    if (argcp)
        *argcp = argc;
    return out;
}

void argv_free(char **argv)
{
    if (!argv)
        return;
    // argv must be the pointer argv_split returned, one slot past the start of its block. That
    // slot is read before the block holding it is freed.
    kfree(argv[-1]);
    kfree(argv - 1);
}

} // extern "C"
