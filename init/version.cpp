// The version banner printed first at start-up and shown by /proc/version.
#include <kavro/version.h>

extern "C" {
const char kavro_release[] = KAVRO_RELEASE;
const char kavro_banner[] = "Kavro version " KAVRO_RELEASE " (quenday@quenday) (gcc version " __VERSION__
                            ") #1 SMP\n";
}
