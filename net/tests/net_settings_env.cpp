// The net.* settings that the kernel keeps with its sysctl tables, for the
// routing-netlink tests, which link the socket layer without those tables.
extern "C" {
int sysctl_wmem_max = 180224;
int sysctl_rmem_max = 180224;
int sysctl_wmem_default = 180224;
int sysctl_rmem_default = 180224;
int sysctl_optmem_max = 10240;
int sysctl_max_skb_frags = 17;
int sysctl_somaxconn = 4096;
}
unsigned int pipe_max_size = 1048576;
unsigned long pipe_user_pages_hard;
unsigned long pipe_user_pages_soft = 16384;
