// Control messages of the socket-level: descriptors (rights) and
// credentials carried with a message, their parsing on send and their
// delivery into the receiver's control buffer.
#pragma once

#include <kavro/cred.h>
#include <kavro/net.h>
#include <kavro/types.h>

struct scm_fp_list {
    short count;
    short max;
    kuid_t user; // the sender, charged for the descriptors in flight
    file *fp[SCM_MAX_FD];
};

struct scm_creds {
    int pid;
    kuid_t uid;
    kgid_t gid;
};

struct scm_cookie {
    scm_creds creds;
    bool creds_given; // the sender named them in a control message
    scm_fp_list *fp;
};

// What one control message asks for, as the parser sees it; the parser is
// pure so that it can be fuzzed: it checks the framing and the kinds and
// hands each rights payload and credentials record to the callbacks.
struct scm_parse_ops {
    // n descriptors at fds; returns 0 or a negative error.
    int (*rights)(void *ctx, const int *fds, unsigned int n);
    int (*creds)(void *ctx, const ucred *c);
};
int scm_parse(const void *control, size_t controllen, const scm_parse_ops *ops, void *ctx);

// Whether the caller may claim these credentials: its own process id, and
// ids among its real, effective and saved ones, unless privileged.
bool scm_creds_allowed(const cred *c, int own_tgid, const ucred *claim, bool cap_sys_admin, bool cap_setuid,
                       bool cap_setgid);

// Parses the (kernel copy of the) control buffer into scm; descriptors are
// looked up (EBADF) and referenced. The caller's own credentials are the
// default.
int scm_send(socket *sock, msghdr_k *msg, scm_cookie *scm);
void scm_destroy(scm_cookie *scm);
scm_fp_list *scm_fp_dup(const scm_fp_list *fpl);
void scm_fp_destroy(scm_fp_list *fpl);

// Receive side: appends a control message to the user buffer (MSG_CTRUNC
// when it does not fit); installs as many descriptors as fit (the rest are
// closed, MSG_CTRUNC); both write the remaining room back to msg.
int put_cmsg(msghdr_k *msg, int level, int type, unsigned int len, const void *data);
void scm_detach_fds(msghdr_k *msg, scm_fp_list *fpl);
// How many descriptors fit in `room` bytes of control buffer.
unsigned int scm_fds_that_fit(size_t room, unsigned int count);
