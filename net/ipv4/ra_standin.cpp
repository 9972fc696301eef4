// stand-in until ipcore lands: the Router Alert list belongs to the IP
// socket-option code; until its body is here no socket is ever on it.
#include <kavro/errno.h>
#include <kavro/net/ip.h>

int ip_ra_control(sock *, unsigned char on) { return on ? -ENOPROTOOPT : 0; }
