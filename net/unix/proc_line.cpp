// One line of /proc/net/unix.
#include <kavro/seq_file.h>

#include "af_unix.h"

// Prints fixed columns, then any bound name, showing zero bytes of an abstract one as '@': an
// autobind address of length 8 leaves six name bytes, such as @00001.
void unix_show_line(seq_file *m, const void *sk, int refcount, unsigned int flags, int type, int state,
                    unsigned long ino, const unix_address *addr)
{
    // The column after refcount is a constant zero that no argument feeds.
    seq_printf(m, "%pK: %08X %08X %08X %04X %02X %5lu", sk, refcount, 0, flags, type, state, ino);
    // With a null addr the line ends right after the inode number, without a trailing space.
    if (addr) {
        seq_putc(m, ' ');
        int plen = addr->len - (int)offsetof(sockaddr_un, sun_path);
        const char *p = addr->name.sun_path;
        if (p[0] == 0) {
            for (int i = 0; i < plen; i++)
                seq_putc(m, p[i] ? p[i] : '@');
        } else {
            // A path's length counts its closing zero.
            for (int i = 0; i < plen && p[i]; i++)
                seq_putc(m, p[i]);
        }
    }
    seq_putc(m, '\n');
}
