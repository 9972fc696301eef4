// The command-line walker and the operations of typed module parameters.
#include <kavro/cmdline.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/string.h>

namespace {

// A line of text is cut into name and value pairs by parse_args, which hands each to parse_one;
// that finds the table entry through parameq and calls its set routine, or falls back to the
// caller's callback. The set and get routines work on the variable kp->arg points to, so an
// entry's operations must match that variable's type. Names treat '-' and '_' as equal; values are
// left as written.
char dash2underscore(char c) { return c == '-' ? '_' : c; }

int parse_one(char *param, char *val, const char *doing, const kernel_param *params, unsigned num,
              s16 min_level, s16 max_level, void *arg,
              int (*unknown)(char *, char *, const char *, void *))
{
    for (unsigned i = 0; i < num; i++) {
        if (!parameq(param, params[i].name))
            continue;
        // A known parameter of another level counts as handled: it is neither set nor passed to
        // `unknown`, so a pass over one level range stays silent about the rest.
        if (params[i].level < min_level || params[i].level > max_level)
            return 0;
        // Keeps a null value away from routines such as set_long, which reads *val at once.
        if (!val && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
            return -EINVAL;
        return params[i].ops->set(val, &params[i]);
    }
    if (unknown)
        return unknown(param, val, doing, arg);
    return -ENOENT;
}

// Base 0 lets the prefix choose: "0x10" stores 16, "010" stores 8.
int set_int(const char *val, const kernel_param *kp) { return kstrtoint(val, 0, (int *)kp->arg); }
int get_int(char *buf, const kernel_param *kp) { return KAVRO_PRINTFN(sprintf)(buf, "%i\n", *(int *)kp->arg); }
int set_uint(const char *val, const kernel_param *kp) { return kstrtouint(val, 0, (unsigned *)kp->arg); }
int get_uint(char *buf, const kernel_param *kp) { return KAVRO_PRINTFN(sprintf)(buf, "%u\n", *(unsigned *)kp->arg); }
int set_ulong(const char *val, const kernel_param *kp)
{
    unsigned long long v;
    int r = kstrtoull(val, 0, &v);
    if (r)
        return r;
    // With a 32-bit long, 4294967295 is stored and 4294967296 gives -ERANGE, leaving the variable
    // as it was.
    if (v > (unsigned long)-1)
        return -ERANGE;
    *(unsigned long *)kp->arg = (unsigned long)v;
    return 0;
}
int get_ulong(char *buf, const kernel_param *kp) { return KAVRO_PRINTFN(sprintf)(buf, "%lu\n", *(unsigned long *)kp->arg); }
int set_long(const char *val, const kernel_param *kp)
{
    unsigned long long v;
    bool neg = *val == '-';
    int r = kstrtoull(neg ? val + 1 : val, 0, &v);
    if (r)
        return r;
    constexpr unsigned long long max = (unsigned long)-1 >> 1;
    // The negative side reaches one further: with a 32-bit long, max is 2147483647, so -2147483648
    // passes and 2147483648 does not.
    if (neg ? v > max + 1 : v > max)
        return -ERANGE;
    *(long *)kp->arg = neg ? (long)-(long long)v : (long)v;
    return 0;
}
int get_long(char *buf, const kernel_param *kp) { return KAVRO_PRINTFN(sprintf)(buf, "%li\n", *(long *)kp->arg); }
int set_bool(const char *val, const kernel_param *kp)
{
    // A bare name means "on".
    if (!val)
        val = "1";
    return kstrtobool(val, (bool *)kp->arg);
}
int get_bool(char *buf, const kernel_param *kp) { return KAVRO_PRINTFN(sprintf)(buf, "%c\n", *(bool *)kp->arg ? 'Y' : 'N'); }
// The value stays in the command-line copy, which lives for good.
int set_charp(const char *val, const kernel_param *kp)
{
    *(const char **)kp->arg = val;
    return 0;
}
int get_charp(char *buf, const kernel_param *kp)
{
    const char *s = *(const char **)kp->arg;
    return KAVRO_PRINTFN(sprintf)(buf, "%s\n", s ? s : "(null)");
}

} // namespace

extern "C" {

const kernel_param_ops param_ops_int = {0, set_int, get_int, nullptr};
const kernel_param_ops param_ops_uint = {0, set_uint, get_uint, nullptr};
const kernel_param_ops param_ops_ulong = {0, set_ulong, get_ulong, nullptr};
const kernel_param_ops param_ops_long = {0, set_long, get_long, nullptr};
const kernel_param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, set_bool, get_bool, nullptr};
const kernel_param_ops param_ops_charp = {0, set_charp, get_charp, nullptr};

bool parameqn(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    return true;
}

// Counting the terminator compares whole names: "log" and "log_buf" differ at the fourth byte. The
// loop stops at the first difference, so a shorter `b` is not read past its end.
bool parameq(const char *a, const char *b) { return parameqn(a, b, strlen(a) + 1); }

// Returns null when the whole line was read, the text after a lone "--", or an ERR_PTR. A bad
// parameter does not stop the walk; the last error is the one returned.
char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned num,
                 s16 min_level, s16 max_level, void *arg,
                 int (*unknown)(char *param, char *val, const char *doing, void *arg))
{
    char *err = nullptr;
    args = skip_spaces(args);
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        // A lone "--" ends the kernel's part of the line.
        if (!val && !strcmp(param, "--"))
            return err ? err : args;
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
        switch (ret) {
        case 0:
            continue;
        case -ENOENT:
            printk(KERN_ERR "%s: Unknown parameter `%s'\n", doing, param);
            break;
        case -ENOSPC:
            printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
            break;
        default:
            printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
            break;
        }
        err = (char *)ERR_PTR(ret);
    }
    return err;
}

} // extern "C"
