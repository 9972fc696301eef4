// The core-dump name template. A "|" template names a helper program: its
// words are split at white space first and each word is then expanded on
// its own, so that a value with blanks in it (a command name, an executable
// path) stays one argument and cannot add arguments to the helper. Values a
// process chooses itself (its command name, the host name, the executable
// path and file name) have '/' replaced by '!', so that they cannot lead a
// file name into another directory.
#include <kavro/coredump.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

bool cn_reserve(core_name *cn, size_t more)
{
    if (cn->used + more <= cn->size)
        return true;
    size_t want = cn->size ? cn->size : CORENAME_MAX_SIZE;
    while (want < cn->used + more)
        want *= 2;
    if (want > CORENAME_EXPANDED_MAX)
        return false;
    char *nb = (char *)kmalloc(want, GFP_KERNEL);
    if (!nb)
        return false;
    if (cn->used)
        memcpy(nb, cn->buf, cn->used);
    // The argument pointers point into the old buffer.
    for (int i = 0; i < cn->argc; i++)
        cn->argv[i] = nb + (cn->argv[i] - cn->buf);
    kfree(cn->buf);
    cn->buf = nb;
    cn->size = want;
    return true;
}

bool cn_putc(core_name *cn, char c)
{
    if (!cn_reserve(cn, 1))
        return false;
    cn->buf[cn->used++] = c;
    return true;
}

bool cn_puts(core_name *cn, const char *s, bool escape)
{
    size_t start = cn->used;
    for (; *s; s++)
        if (!cn_putc(cn, escape && *s == '/' ? '!' : *s))
            return false;
    // A value of "." or ".." would name a directory of the path.
    size_t n = cn->used - start;
    if (escape && (n == 1 || n == 2) && cn->buf[start] == '.' && cn->buf[start + n - 1] == '.')
        cn->buf[start] = '!';
    return true;
}

bool cn_putnum(core_name *cn, long long v)
{
    char num[24];
    snprintf(num, sizeof num, "%lld", v);
    return cn_puts(cn, num, false);
}

bool cn_putunum(core_name *cn, unsigned long long v)
{
    char num[24];
    snprintf(num, sizeof num, "%llu", v);
    return cn_puts(cn, num, false);
}

const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Expands [s, end) onto the buffer; sets *had_pid when "%p" was seen. The
// template ends early at a lone trailing '%'.
bool expand(core_name *cn, const char *s, const char *end, const core_name_info *in, bool *had_pid)
{
    while (s < end) {
        if (*s != '%') {
            if (!cn_putc(cn, *s++))
                return false;
            continue;
        }
        if (s + 1 >= end)
            return true;
        char spec = s[1];
        s += 2;
        bool ok = true;
        switch (spec) {
        case '%': ok = cn_putc(cn, '%'); break;
        case 'p': *had_pid = true; ok = cn_putnum(cn, in->pid); break;
        case 'P': ok = cn_putnum(cn, in->global_pid); break;
        case 'i': ok = cn_putnum(cn, in->tid); break;
        case 'I': ok = cn_putnum(cn, in->global_tid); break;
        case 'u': ok = cn_putunum(cn, in->uid); break;
        case 'g': ok = cn_putunum(cn, in->gid); break;
        case 'd': ok = cn_putnum(cn, in->dump_mode); break;
        case 's': ok = cn_putnum(cn, in->signr); break;
        case 't': ok = cn_putnum(cn, in->time); break;
        case 'h': ok = cn_puts(cn, in->hostname ? in->hostname : "", true); break;
        case 'e': ok = cn_puts(cn, in->comm ? in->comm : "", true); break;
        case 'E': ok = cn_puts(cn, in->exe_path ? in->exe_path : "(path unknown)", true); break;
        case 'f': ok = cn_puts(cn, in->exe_path ? base_name(in->exe_path) : (in->comm ? in->comm : ""), true); break;
        case 'c': ok = cn_putunum(cn, in->core_limit); break;
        case 'F':
            if (cn->is_pipe)
                ok = cn_putnum(cn, in->pipe_F);
            break;
        default:
            // Unknown specifiers are dropped.
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

} // namespace

extern "C" {

int format_corename(const char *pattern, const core_name_info *in, bool uses_pid, core_name *cn)
{
    *cn = core_name{};
    size_t plen = strnlen(pattern, CORENAME_MAX_SIZE);
    const char *s = pattern, *end = pattern + plen;
    bool had_pid = false;
    cn->is_pipe = *s == '|';
    if (!cn_reserve(cn, 1)) // the first allocation
        return -ENOMEM;
    if (!cn->is_pipe) {
        if (!expand(cn, s, end, in, &had_pid))
            goto nomem;
        if (!had_pid && uses_pid && !(cn_putc(cn, '.') && cn_putnum(cn, in->pid)))
            goto nomem;
        if (!cn_putc(cn, 0))
            goto nomem;
        return 0;
    }
    s++;
    for (;;) {
        while (s < end && blank(*s))
            s++;
        if (s >= end)
            break;
        const char *w = s;
        while (s < end && !blank(*s))
            s++;
        if (cn->argc >= CORE_MAX_HELPER_ARGS) {
            core_name_free(cn);
            return -EINVAL;
        }
        size_t at = cn->used;
        if (!expand(cn, w, s, in, &had_pid) || !cn_putc(cn, 0))
            goto nomem;
        cn->argv[cn->argc++] = cn->buf + at;
    }
    cn->argv[cn->argc] = nullptr;
    if (!cn->argc || !cn->argv[0][0]) {
        core_name_free(cn);
        return -EINVAL;
    }
    return 0;
nomem:
    core_name_free(cn);
    return -ENOMEM;
}

void core_name_free(core_name *cn)
{
    kfree(cn->buf);
    cn->buf = nullptr;
    cn->used = cn->size = 0;
    cn->argc = 0;
}

} // extern "C"
