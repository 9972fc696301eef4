// /lib/libzidezo.so: makes a program's standard output line-buffered, so
// that the lines the service manager captures arrive as they are written.
#include <cstdio>

__attribute__((constructor)) static void zidezo_line_buffered()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
}
