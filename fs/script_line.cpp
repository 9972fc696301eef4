// The "#!" line of a script: the interpreter name and one optional
// argument, read from the first BINPRM_BUF_SIZE bytes of the file.
#include <kavro/binfmts.h>
#include <kavro/errno.h>

namespace {

bool spacetab(char c) { return c == ' ' || c == '\t'; }
bool ends_word(char c) { return c == ' ' || c == '\t' || c == 0; }

} // namespace

extern "C" int script_parse_line(char *buf, script_line *out)
{
    out->interp = nullptr;
    out->arg = nullptr;
    if (buf[0] != '#' || buf[1] != '!')
        return -ENOEXEC;
    char *end = buf + BINPRM_BUF_SIZE;
    char *line_end = nullptr;
    for (char *p = buf + 2; p < end; p++)
        if (*p == '\n') {
            line_end = p;
            break;
        }
    if (!line_end) {
        // The line fills the buffer: the interpreter name must end inside
        // it, or the name would be cut.
        char *p = buf + 2;
        while (p < end && spacetab(*p))
            p++;
        while (p < end && !ends_word(*p))
            p++;
        if (p >= end)
            return -ENOEXEC;
        line_end = end - 1;
        // The last byte is dropped for the terminator; an argument running
        // to the end of the buffer is cut there.
    }
    *line_end = 0;
    // Trailing blanks go.
    for (char *p = line_end - 1; p >= buf + 2 && spacetab(*p); p--)
        *p = 0;
    char *p = buf + 2;
    while (*p && spacetab(*p))
        p++;
    if (!*p)
        return -ENOEXEC;
    out->interp = p;
    while (*p && !spacetab(*p))
        p++;
    if (!*p)
        return 0;
    *p++ = 0;
    while (*p && spacetab(*p))
        p++;
    if (*p)
        out->arg = p;
    return 0;
}
