// UDP's encapsulation option on the loop-back device: the kinds it takes
// (none, ESP in UDP with or without the non-IKE marker) and what it
// refuses, getsockopt reading it back, and on a receiving socket of the
// plain ESP kind: a NAT keep-alive (one byte 0xFF) and an ESP packet stay
// off the queue while IKE traffic (behind four zero bytes) arrives; with
// the option off again the same ESP packet arrives as a datagram.

#include "check.h"
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

const int sol_udp = 17, udp_encap = 100;

int encap_of(int fd)
{
    int v = -7;
    socklen_t len = sizeof v;
    return getsockopt(fd, sol_udp, udp_encap, &v, &len) ? -errno : v;
}

// Sends payload to port 4500 and says whether the receiver got it
// (within 300 ms), discarding it.
bool arrives(int tx, int rx, const void *payload, size_t len)
{
    sockaddr_in to = lo_port(4500);
    if (sendto(tx, payload, len, 0, (sockaddr *)&to, sizeof to) != (ssize_t)len)
        return false;
    pollfd p = {rx, POLLIN, 0};
    if (poll(&p, 1, 300) != 1)
        return false;
    char buf[64];
    return recv(rx, buf, sizeof buf, 0) == (ssize_t)len;
}

} // namespace

int main()
{
    int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK_EQ("sockets", rx >= 0 && tx >= 0, 1);
    CHECK_EQ("default kind", encap_of(rx), 0);
    struct {
        int value;
        long ret;
        int after;
    } const opts[] = {
        {2, 0, 2}, {1, 0, 1}, {0, 0, 0}, {3, -ENOPROTOOPT, 0}, {-1, -ENOPROTOOPT, 0}, {100, -ENOPROTOOPT, 0},
    };
    for (const auto &o : opts) {
        char what[48];
        std::snprintf(what, sizeof what, "UDP_ENCAP %d", o.value);
        CHECK_EQ(what, RAW(setsockopt(rx, sol_udp, udp_encap, &o.value, sizeof o.value)), o.ret);
        CHECK_EQ(what, encap_of(rx), o.after);
    }
    short two = 2;
    CHECK_EQ("short value", RAW(setsockopt(rx, sol_udp, udp_encap, &two, sizeof two)), -EINVAL);

    sockaddr_in at = lo_port(4500);
    CHECK_EQ("bind", RAW(bind(rx, (sockaddr *)&at, sizeof at)), 0);
    int esp_kind = 2;
    CHECK_EQ("ESP kind", RAW(setsockopt(rx, sol_udp, udp_encap, &esp_kind, sizeof esp_kind)), 0);
    const uint8_t keepalive[] = {0xff};
    const uint8_t ike[] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t esp[] = {0, 0, 1, 0, 0, 0, 0, 7, 0xaa, 0xbb, 0xcc, 0xdd};
    CHECK_EQ("keep-alive dropped", arrives(tx, rx, keepalive, sizeof keepalive), 0);
    CHECK_EQ("IKE arrives", arrives(tx, rx, ike, sizeof ike), 1);
    CHECK_EQ("ESP taken", arrives(tx, rx, esp, sizeof esp), 0);
    int none = 0;
    CHECK_EQ("kind off", RAW(setsockopt(rx, sol_udp, udp_encap, &none, sizeof none)), 0);
    CHECK_EQ("ESP as UDP", arrives(tx, rx, esp, sizeof esp), 1);
    CHECK_EQ("keep-alive as UDP", arrives(tx, rx, keepalive, sizeof keepalive), 1);
    close(rx);
    close(tx);
    return check::finish();
}
