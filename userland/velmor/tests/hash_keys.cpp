// Prints the server's translation key of every line of standard input
// (the text between the line breaks, as bytes), one "%08x" per line, so
// that the client's keys can be compared with the server's own hash.
#include <cstdio>
#include <string>

#include "velmor_hash.h"

int main() {
    std::string line;
    int c;
    for (;;) {
        c = std::getchar();
        if (c == EOF || c == '\n') {
            if (c == EOF && line.empty())
                break;
            std::printf("%08x\n", velmor_hash(line.data(), line.size(), uint32_t(line.size())));
            line.clear();
            if (c == EOF)
                break;
            continue;
        }
        line.push_back(char(c));
    }
    return 0;
}
