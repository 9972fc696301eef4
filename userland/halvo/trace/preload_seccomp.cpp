// /lib/libpreload-seccomp.so: installs the filter of SECCOMP_FILE before the
// program's own start-up code runs. Under the tracer (seccomp-trace) the
// calls the filter refuses are reported to it instead. A filter that cannot
// be installed stops the program: it never runs unfiltered.
#include "seccomp_file.h"

#include <vadudevud/ulog.h>

#include <cstdlib>
#include <unistd.h>

__attribute__((constructor)) static void preload_seccomp()
{
    const char *file = getenv("SECCOMP_FILE");
    if (!file || !*file)
        return;
    ulog_open(ULOG_STDIO | ULOG_SYSLOG, LOG_DAEMON, "preload-seccomp");
    if (!seccomp_install_file(file, seccomp_process_traced()))
        _exit(EXIT_FAILURE);
    // Filters are inherited: the programs this one starts keep it without
    // installing it again.
    unsetenv("SECCOMP_FILE");
}
