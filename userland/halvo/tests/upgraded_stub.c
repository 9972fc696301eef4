/* Stands in for the upgrade daemon: records its arguments and the upgrade
 * variables in /result (inside the new root) and ends. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern char **environ;

int main(int argc, char **argv)
{
    FILE *f = fopen("/result", "w");
    if (!f)
        return 1;
    for (int i = 1; i < argc; i++)
        fprintf(f, "arg %s\n", argv[i]);
    for (char **e = environ; *e; e++)
        if (!strncmp(*e, "UPGRADE_", 8) || !strncmp(*e, "WDTFD=", 6))
            fprintf(f, "env %s\n", *e);
    fclose(f);
    /* The status to end with, for the callers' failure paths. */
    const char *status = getenv("STUB_STATUS");
    return status ? atoi(status) : 0;
}
