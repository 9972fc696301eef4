// The loop-back address with a port, for the static test programs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

inline sockaddr_in lo_port(int port)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons((uint16_t)port);
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return s;
}
