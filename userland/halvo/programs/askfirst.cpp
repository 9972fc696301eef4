// /sbin/askfirst: waits for Enter before it starts a console's program.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Discards input up to the first newline, then replaces itself with the program in its arguments;
// end of input, no program or a failed exec returns -1.
int main(int argc, char **argv)
{
    printf("Please press Enter to activate this console.\n");
    fflush(stdout);
    int c;
    do {
        c = getchar();
        if (c == EOF)
            return -1;
    } while (c != '\n');

    if (argc < 2) {
        printf("%s needs to be called with at least 1 parameter\n", argv[0]);
        return -1;
    }
    execvp(argv[1], &argv[1]);
    printf("Failed to execute %s\n", argv[1]);
    return -1;
}
