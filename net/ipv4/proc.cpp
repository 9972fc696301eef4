// The IPv4 statistics files: /proc/net/snmp, /proc/net/netstat and
// /proc/net/sockstat.
#include <kavro/net/snmp.h>

#include "ipv4_internal.h"

int ipv4_proc_init(void) { return 0; }
