/* A statically linked program for the jail launcher's tests: tries to make
 * a directory, then reports its host name and its process status lines. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    char host[256] = "";
    char line[256];
    FILE *f;
    int r = argc > 1 ? mkdir(argv[1], 0700) : 0;
    printf("mkdir=%d errno=%d\n", r, r ? errno : 0);
    gethostname(host, sizeof(host) - 1);
    printf("host=%s\n", host);
    printf("uid=%d\n", (int)getuid());
    f = fopen("/proc/self/status", "r");
    while (f && fgets(line, sizeof(line), f))
        if (!strncmp(line, "NoNewPrivs", 10) || !strncmp(line, "Seccomp:", 8) || !strncmp(line, "CapBnd", 6) ||
            !strncmp(line, "CapEff", 6))
            fputs(line, stdout);
    if (f)
        fclose(f);
    return 0;
}
