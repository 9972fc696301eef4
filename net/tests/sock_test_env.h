// The host tests' set-up of the socket families and the calls they use.
#pragma once

#include <kavro/fs.h>
#include <kavro/fs_syscalls.h>
#include <kavro/net.h>

#include "../unix/af_unix.h"

extern "C" {
long sys_socket(long, long, long, long, long, long);
long sys_socketpair(long, long, long, long, long, long);
long sys_bind(long, long, long, long, long, long);
long sys_connect(long, long, long, long, long, long);
long sys_listen(long, long, long, long, long, long);
long sys_accept4(long, long, long, long, long, long);
long sys_sendto(long, long, long, long, long, long);
long sys_recvfrom(long, long, long, long, long, long);
long sys_getsockname(long, long, long, long, long, long);
long sys_setsockopt(long, long, long, long, long, long);
long sys_getsockopt(long, long, long, long, long, long);
long sys_shutdown(long, long, long, long, long, long);
}
int genl_init();
extern "C" long sys_pipe2(long fildes, long flags, long, long, long, long);

// Starts the VFS and the families once.
void sock_test_setup();
extern "C" void rcu_init(void);
