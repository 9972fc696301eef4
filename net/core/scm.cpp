// Socket-level control messages: the parser of the sender's control
// buffer, descriptor lists, the credentials rule, and delivery to the
// receiver's control buffer.
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/sched.h>
#include <kavro/scm.h>
#include <kavro/slab.h>
#include <kavro/uaccess.h>

#include <string.h>

#ifndef CAP_SETGID
#define CAP_SETGID 6
#endif
#ifndef CAP_SETUID
#define CAP_SETUID 7
#endif

namespace {

// Parser callback for one batch of descriptors; further batches join the same list. The list is
// stored in scm->fp before any file is taken, so after a failure the references gained so far are
// still reachable and scm_send drops them through scm_destroy.
int add_rights(void *ctx, const int *fds, unsigned int n)
{
    scm_cookie *scm = (scm_cookie *)ctx;
    if (!n)
        return 0;
    scm_fp_list *fpl = scm->fp;
    if (!fpl) {
        fpl = (scm_fp_list *)kzalloc(sizeof *fpl, GFP_KERNEL);
        if (!fpl)
            return -ENOMEM;
        fpl->max = SCM_MAX_FD;
        fpl->user = current_uid();
        scm->fp = fpl;
    }
    if (fpl->count + n > (unsigned int)fpl->max)
        return -EINVAL;
    for (unsigned int i = 0; i < n; i++) {
        file *f = fds[i] < 0 ? nullptr : fget((unsigned int)fds[i]);
        if (!f)
            return -EBADF;
        fpl->fp[fpl->count++] = f;
    }
    return 0;
}

// Claimed credentials replace the sender's own only after the check; a refusal leaves the cookie's
// values as they were.
int add_creds(void *ctx, const ucred *c)
{
    scm_cookie *scm = (scm_cookie *)ctx;
    if (!scm_creds_allowed(current_cred(), current->tgid, c, capable(CAP_SYS_ADMIN), capable(CAP_SETUID),
                           capable(CAP_SETGID)))
        return -EPERM;
    scm->creds.pid = c->pid;
    scm->creds.uid = c->uid;
    scm->creds.gid = c->gid;
    scm->creds_given = true;
    return 0;
}

const scm_parse_ops kernel_parse_ops = {add_rights, add_creds};

} // namespace

// The sender's own credentials go in first, so a message without control data still carries them.
// On success any list in scm->fp is the caller's to release.
int scm_send(socket *sock, msghdr_k *msg, scm_cookie *scm)
{
    *scm = {};
    const cred *c = current_cred();
    scm->creds.pid = current->tgid;
    scm->creds.uid = c->uid;
    scm->creds.gid = c->gid;
    if (!msg->msg_controllen)
        return 0;
    int err = scm_parse(msg->msg_control, msg->msg_controllen, &kernel_parse_ops, scm);
    if (err)
        scm_destroy(scm);
    return err;
}

void scm_fp_destroy(scm_fp_list *fpl)
{
    if (!fpl)
        return;
    for (int i = 0; i < fpl->count; i++)
        fput(fpl->fp[i]);
    kfree(fpl);
}

void scm_destroy(scm_cookie *scm)
{
    scm_fp_destroy(scm->fp);
    scm->fp = nullptr;
}

// The byte copy duplicates file pointers but not their references, so one is taken per file and
// each list can be destroyed on its own. fpl must not be null; a null result means no memory.
scm_fp_list *scm_fp_dup(const scm_fp_list *fpl)
{
    scm_fp_list *n = (scm_fp_list *)kmemdup(fpl, sizeof *fpl, GFP_KERNEL);
    if (!n)
        return nullptr;
    for (int i = 0; i < n->count; i++)
        get_file(n->fp[i]);
    return n;
}

int put_cmsg(msghdr_k *msg, int level, int type, unsigned int len, const void *data)
{
    unsigned int cmlen = (unsigned int)CMSG_LEN(len);
    if (!msg->msg_control || msg->msg_controllen < sizeof(cmsghdr)) {
        msg->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    // Too little room shortens the data, and the header then states the shortened length.
    if (msg->msg_controllen < cmlen) {
        msg->msg_flags |= MSG_CTRUNC;
        cmlen = (unsigned int)msg->msg_controllen;
    }
    cmsghdr h = {cmlen, level, type};
    u8 *dst = (u8 *)msg->msg_control;
    if (copy_to_user(dst, &h, sizeof h))
        return -EFAULT;
    if (copy_to_user(dst + CMSG_HDRLEN, data, cmlen - CMSG_HDRLEN))
        return -EFAULT;
    // Advance by the padded size to keep the next header aligned, but not past the end. With a
    // 16-byte header and 8-byte alignment, 4 data bytes give length 20 and step 24; a 20-byte
    // buffer clamps the step to 20 and leaves 0.
    size_t step = CMSG_SPACE(len);
    if (step > msg->msg_controllen)
        step = msg->msg_controllen;
    msg->msg_control = dst + step;
    msg->msg_controllen -= step;
    return 0;
}

// Reserves numbers, copies them out and only then installs the files: a reserved number can still
// be given back, while an installed one is already usable by the process. The list keeps its own
// references, so the caller still has to destroy it.
void scm_detach_fds(msghdr_k *msg, scm_fp_list *fpl)
{
    unsigned int fit = scm_fds_that_fit(msg->msg_control ? msg->msg_controllen : 0, (unsigned int)fpl->count);
    unsigned int oflags = (msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
    int fds[SCM_MAX_FD];
    unsigned int done = 0;
    for (; done < fit; done++) {
        int fd = get_unused_fd_flags(oflags);
        // Running out of numbers is not fatal: those already reserved are delivered and the rest
        // is reported as MSG_CTRUNC.
        if (fd < 0)
            break;
        fds[done] = fd;
    }
    if (done) {
        u8 *dst = (u8 *)msg->msg_control;
        cmsghdr h = {(u32)CMSG_LEN(done * sizeof(int)), SOL_SOCKET, SCM_RIGHTS};
        if (copy_to_user(dst, &h, sizeof h) || copy_to_user(dst + CMSG_HDRLEN, fds, done * sizeof(int))) {
            for (unsigned int i = 0; i < done; i++)
                put_unused_fd((unsigned int)fds[i]);
            done = 0;
        } else {
            for (unsigned int i = 0; i < done; i++)
                fd_install((unsigned int)fds[i], get_file(fpl->fp[i]));
            size_t step = CMSG_SPACE(done * sizeof(int));
            if (step > msg->msg_controllen)
                step = msg->msg_controllen;
            msg->msg_control = dst + step;
            msg->msg_controllen -= step;
        }
    }
    // What did not fit is closed with the list.
    if (done < (unsigned int)fpl->count)
        msg->msg_flags |= MSG_CTRUNC;
}
