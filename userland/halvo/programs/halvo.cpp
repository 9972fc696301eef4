// /sbin/halvo: PID 1's process manager; not as PID 1, only the bus client.
#include "../src/halvo.h"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Settles verbosity, log channel and socket path first, then takes one of three roles on a shared
// event loop. With -h it handles device events only, whatever its process number; as process 1 it
// installs signal handling and starts the state sequence; otherwise it just connects to the bus.
// The loop must be initialised before any role registers with it.
int usage(const char *prog)
{
    fprintf(stderr,
            "Usage: %s [options]\n"
            "Options:\n"
            "\t-s <path>\tPath to qobi socket\n"
            "\t-h <path>\trun as hotplug daemon\n"
            "\t-d <level>\tEnable debug messages\n"
            "\t-S\t\tPrint messages to stdout\n"
            "\n",
            prog);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    int channels = ULOG_KMSG;
    const char *hotplug_rules = nullptr;

    // init passes its debug level in this variable. It is removed so that child processes do not
    // inherit it, and a later -d overrides it.
    if (const char *dbglvl = getenv("DBGLVL")) {
        long level;
        if (parse_int(dbglvl, level))
            debug = int(level);
        unsetenv("DBGLVL");
    }

    int ch;
    while ((ch = getopt(argc, argv, "d:s:h:S")) != -1) {
        switch (ch) {
        case 'h':
            hotplug_rules = optarg;
            break;
        case 's':
            qobi_socket = optarg;
            break;
        case 'd': {
            long level;
            // A malformed level turns debugging off, whereas a malformed DBGLVL leaves the level
            // as it was.
            if (!parse_int(optarg, level))
                level = 0;
            debug = int(level);
            break;
        }
        case 'S':
            channels = ULOG_STDIO;
            break;
        default:
            return usage(argv[0]);
        }
    }

    ulog_open(channels, LOG_DAEMON, "halvo");
    ulog_threshold(LOG_DEBUG);
    setsid();
    uloop_init();
    // Writing to a socket whose peer has gone then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    if (hotplug_rules) {
        // The stand-alone hotplug daemon: no states, no bus; it ends when
        // its event socket cannot be had.
        if (hotplug(hotplug_rules))
            return 1;
    } else if (getpid() == 1) {
        halvo_signal();
        halvo_state_next();
    } else {
        halvo_connect_qobi();
    }
    uloop_run();
    uloop_done();
    return 0;
}
