"""The network daemon on the image's kernel: started by its init script, it
finds lo through the link dump, reports it present with the kernel's values,
brings the generated loopback interface up with its address, and hears of a
link change through the link group. With a network card, lan (moved from the
generated bridge, which the kernel cannot make yet, to eth0 itself) gets
192.168.1.1/24, and ifdown/ifup take it away and back."""
from test_image_boot import image, login, value, wait_for


def test_network_daemon_on_the_image(qemu_factory):
    q = qemu_factory(image(), append="console=ttyAMA0", mem="512M", timeout=180,
                     netdev=["-netdev", "user,id=n0,restrict=on"],
                     extra=["-device", "virtio-net-device,netdev=n0"])
    login(q)
    assert wait_for(q, "vek get network.loopback.device", "lo") == "lo"
    value(q, "/etc/init.d/network start")
    status = "qobi call network.device status '{\"name\":\"lo\"}' | tr -d '\\n\\t' | tr '[]' '()'"
    got = wait_for(q, status + " | grep -c '\"present\": true'", "1")
    dev = value(q, status)
    assert got == "1", dev
    for want in ('"type": "Network device"', '"carrier": true', '"mtu": 65536', '"statistics": {"rx_packets": '):
        assert want in dev, dev
    iface = "qobi call network.interface.loopback status | tr -d '\\n\\t' | tr '[]' '()'"
    assert wait_for(q, iface + " | grep -c '\"up\": true'", "1") == "1", value(q, iface)
    # Its address reached the kernel's IPv4 layer.
    assert wait_for(q, "ip -4 addr show dev lo | grep -c 'inet 127.0.0.1/8'", "1") == "1", \
        value(q, "ip -4 addr show dev lo")
    # The link group tells of a carrier change made outside the daemon.
    value(q, "ip link set lo down")
    assert wait_for(q, status + " | grep -c '\"carrier\": false'", "1") == "1", value(q, status)
    value(q, "ip link set lo up")
    assert wait_for(q, status + " | grep -c '\"carrier\": true'", "1") == "1", value(q, status)
    # lan on the card itself.
    assert value(q, "vek get network.lan.ipaddr") == "192.168.1.1"
    value(q, "vek set network.lan.device=eth0; vek commit network; qobi call network reload")
    lan = "ip -4 addr show dev eth0 | grep -c 'inet 192.168.1.1/24'"
    assert wait_for(q, lan, "1") == "1", value(q, "ip addr; logread 2>&1 | tail -5")
    # The shell runs its own applet for a bare "ifdown": the full path.
    value(q, "/sbin/ifdown lan")
    assert wait_for(q, lan, "0") == "0"
    value(q, "/sbin/ifup lan")
    assert wait_for(q, lan, "1") == "1"
    assert "Oops" not in q.output()
