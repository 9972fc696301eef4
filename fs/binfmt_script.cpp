// Scripts: a "#!" line names the interpreter (and one argument) that runs
// the file; the request is rewritten to run the interpreter instead.
#include <kavro/binfmts.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/string.h>

namespace {

int load_script(binprm *bprm)
{
    if (bprm->buf[0] != '#' || bprm->buf[1] != '!')
        return -ENOEXEC;
    // The parser cuts the line in a copy: the buffer is read again by the
    // next pass anyway, but a refusal leaves it as it was for the others.
    char line[BINPRM_BUF_SIZE];
    memcpy(line, bprm->buf, sizeof line);
    script_line sl;
    int ret = script_parse_line(line, &sl);
    if (ret)
        return ret;
    if (bprm->inaccessible)
        return -ENOENT;
    // argv[0] goes; the script's path, the argument and the interpreter
    // come in front of the rest.
    ret = remove_arg_zero(bprm);
    if (ret)
        return ret;
    ret = copy_string_kernel(bprm->interp, bprm);
    if (ret < 0)
        return ret;
    bprm->argc++;
    if (sl.arg) {
        ret = copy_string_kernel(sl.arg, bprm);
        if (ret < 0)
            return ret;
        bprm->argc++;
    }
    ret = copy_string_kernel(sl.interp, bprm);
    if (ret)
        return ret;
    bprm->argc++;
    ret = bprm_change_interp(sl.interp, bprm);
    if (ret < 0)
        return ret;
    file *f = open_exec(sl.interp);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    bprm->interpreter = f;
    return 0;
}

binfmt_handler_record script_format = {
    .lh = LIST_HEAD_INIT(script_format.lh),
    .module = nullptr,
    .load_binary = load_script,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_coredump = 0,
};

int init_script_binfmt()
{
    register_binfmt(&script_format);
    return 0;
}

} // namespace

fs_initcall(init_script_binfmt);
