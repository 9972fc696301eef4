// The device-control requests, with the record layouts and command numbers
// that netdevice(7) and the ethtool requests programs send use: a command
// word first, then the command's fields.
#include "ethtool.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovrad {

namespace {

// The request number passed to ioctl; which setting is read or written is decided by the command
// word inside the record.
constexpr unsigned long SIOC_DEVICE_CONTROL = 0x8946;
constexpr uint32_t CMD_GET_SETTINGS = 0x01, CMD_SET_SETTINGS = 0x02, CMD_GET_PAUSE = 0x12,
                   CMD_SET_PAUSE = 0x13, CMD_GET_GRO = 0x2b, CMD_SET_GRO = 0x2c, CMD_GET_EEE = 0x44,
                   CMD_SET_EEE = 0x45;
constexpr uint32_t ADVERTISED_ASYM_PAUSE = 1u << 14;
constexpr uint32_t SPEED_UNKNOWN = 0xffffffffu;

struct value_cmd {
    uint32_t cmd, data;
};
// The fields add up without padding: three words make 12 bytes, speed 2, six single bytes 6, two
// words 8, speed_hi and the two mdix bytes 4, the last three words 12, together 44. Moving or
// adding a field shifts what the driver reads and writes.
struct settings_cmd {
    uint32_t cmd, supported, advertising;
    uint16_t speed;
    uint8_t duplex, port, phy_address, transceiver, autoneg, mdio_support;
    uint32_t maxtxpkt, maxrxpkt;
    uint16_t speed_hi;
    uint8_t eth_tp_mdix, eth_tp_mdix_ctrl;
    uint32_t lp_advertising;
    uint32_t reserved[2];
};
static_assert(sizeof(settings_cmd) == 44, "the settings record is 44 bytes");
struct pause_cmd {
    uint32_t cmd, autoneg, rx_pause, tx_pause;
};
struct eee_cmd {
    uint32_t cmd, supported, advertised, lp_advertised, eee_active, eee_enabled, tx_lpi_enabled,
        tx_lpi_timer, reserved[2];
};

// The socket is just a handle for the ioctl. The kernel reads the command word from `data` and
// writes a get's answer into the same record, so `data` must point to the whole record of its
// command.
int request(const std::string &dev, void *data)
{
    // At most 15 bytes are accepted, so the zeroed ifr_name keeps a terminating zero after the
    // copy.
    if (dev.empty() || dev.size() >= IFNAMSIZ)
        return -EINVAL;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    ifreq ifr = {};
    memcpy(ifr.ifr_name, dev.c_str(), dev.size());
    ifr.ifr_data = static_cast<char *>(data);
    // The errno is taken here because close may replace it.
    int r = ioctl(fd, SIOC_DEVICE_CONTROL, &ifr) < 0 ? -errno : 0;
    close(fd);
    return r;
}

// A negative `v` leaves the field with what the preceding get returned; zero is a real value and
// is written.
template <typename T> void set_if(T *field, int v)
{
    if (v >= 0)
        *field = T(v);
}

} // namespace

int eth_get_gro(const std::string &dev, bool *on)
{
    value_cmd v = {CMD_GET_GRO, 0};
    int r = request(dev, &v);
    if (!r)
        *on = v.data != 0;
    return r;
}

int eth_set_gro(const std::string &dev, bool on)
{
    value_cmd v = {CMD_SET_GRO, on ? 1u : 0u};
    return request(dev, &v);
}

int eth_get_link(const std::string &dev, eth_link *out)
{
    settings_cmd s = {};
    s.cmd = CMD_GET_SETTINGS;
    int r = request(dev, &s);
    if (r)
        return r;
    // The speed comes in two 16-bit halves: 100000 Mb/s is 0x186a0, so speed holds 0x86a0 and
    // speed_hi 1. All ones in the joined value, or 0xffff alone, is reported as -1.
    uint32_t speed = uint32_t(s.speed_hi) << 16 | s.speed;
    out->speed = speed == SPEED_UNKNOWN || speed == 0xffff ? -1 : int(speed);
    // Anything but half (0) or full (1) becomes -1, the value that eth_set_link leaves alone.
    out->duplex = s.duplex <= 1 ? s.duplex : -1;
    out->autoneg = s.autoneg;
    out->asym_pause = (s.advertising & ADVERTISED_ASYM_PAUSE) != 0;
    return 0;
}

// Read, change the given fields, write back: the driver sees its own
// values for the rest.
int eth_set_link(const std::string &dev, const eth_link &l)
{
    settings_cmd s = {};
    s.cmd = CMD_GET_SETTINGS;
    int r = request(dev, &s);
    if (r)
        return r;
    s.cmd = CMD_SET_SETTINGS;
    if (l.speed >= 0) {
        s.speed = uint16_t(l.speed & 0xffff);
        s.speed_hi = uint16_t(uint32_t(l.speed) >> 16);
    }
    set_if(&s.duplex, l.duplex);
    set_if(&s.autoneg, l.autoneg);
    // Just this bit of the advertised modes changes; the other bits go back as the get returned
    // them.
    if (l.asym_pause >= 0)
        s.advertising = l.asym_pause ? s.advertising | ADVERTISED_ASYM_PAUSE : s.advertising & ~ADVERTISED_ASYM_PAUSE;
    return request(dev, &s);
}

int eth_get_pause(const std::string &dev, eth_pause *out)
{
    pause_cmd p = {CMD_GET_PAUSE, 0, 0, 0};
    int r = request(dev, &p);
    if (!r) {
        out->autoneg = int(p.autoneg != 0);
        out->rx = int(p.rx_pause != 0);
        out->tx = int(p.tx_pause != 0);
    }
    return r;
}

int eth_set_pause(const std::string &dev, const eth_pause &want)
{
    pause_cmd p = {CMD_GET_PAUSE, 0, 0, 0};
    int r = request(dev, &p);
    if (r)
        return r;
    // The record still holds the driver's answer, so a field of `want` that is -1 is sent back
    // unchanged.
    p.cmd = CMD_SET_PAUSE;
    set_if(&p.autoneg, want.autoneg);
    set_if(&p.rx_pause, want.rx);
    set_if(&p.tx_pause, want.tx);
    return request(dev, &p);
}

int eth_get_eee(const std::string &dev, bool *on)
{
    eee_cmd e = {};
    e.cmd = CMD_GET_EEE;
    int r = request(dev, &e);
    if (!r)
        *on = e.eee_enabled != 0;
    return r;
}

int eth_set_eee(const std::string &dev, bool on)
{
    eee_cmd e = {};
    e.cmd = CMD_GET_EEE;
    int r = request(dev, &e);
    if (r)
        return r;
    // The earlier get filled in the advertised modes and the idle timer, which go back as read;
    // both enable flags follow `on`.
    e.cmd = CMD_SET_EEE;
    e.eee_enabled = on;
    e.tx_lpi_enabled = on;
    return request(dev, &e);
}

} // namespace tovrad
