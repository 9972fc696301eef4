"""The network daemon on the image's kernel, started at boot by its rc.d
link: it finds lo through the link dump, reports it present with the
kernel's values, brings the generated loopback interface up with its
address, and hears of a link change through the link group. The generated
lan sits on the bridge br-lan, which this kernel cannot make: lan stays
down with the claim failure in its status, its address inactive, and the
boot goes on. Moved to the card itself (with driver settings the card's
driver refuses), lan gets 192.168.1.1/24, and a bare ifdown/ifup (ours,
not the shell's applet) take it away and back."""
from test_image_boot import image, login, value, wait_for


def status(obj, name=None):
    arg = " '{\"name\":\"%s\"}'" % name if name else ""
    return "qobi call %s status%s | tr -d '\\n\\t' | tr '[]' '()'" % (obj, arg)


def test_network_daemon_on_the_image(qemu_factory):
    q = qemu_factory(image(), append="console=ttyAMA0", mem="512M", timeout=180,
                     netdev=["-netdev", "user,id=n0,restrict=on"],
                     extra=["-device", "virtio-net-device,netdev=n0"])
    login(q)
    # Nobody starts it: the boot did.
    iface = status("network.interface.loopback")
    assert wait_for(q, iface + " | grep -c '\"up\": true'", "1") == "1", value(q, iface)
    assert value(q, "ls /etc/rc.d | grep network | tr '\\n' ' '") == "K90network S20network"
    # The system script named the host before the network started.
    assert value(q, "cat /proc/sys/kernel/hostname") == "Quenday"
    dev = status("network.device", "lo")
    got = wait_for(q, dev + " | grep -c '\"present\": true'", "1")
    text = value(q, dev)
    assert got == "1", text
    for want in ('"type": "Network device"', '"carrier": true', '"mtu": 65536', '"statistics": {"rx_packets": '):
        assert want in text, text
    # Its address reached the kernel's IPv4 layer.
    assert wait_for(q, "ip -4 addr show dev lo | grep -c 'inet 127.0.0.1/8'", "1") == "1", \
        value(q, "ip -4 addr show dev lo")

    # The generated lan: a bridge of eth0, which the kernel has no device
    # kind for. The interface is there, down, and says why.
    assert value(q, "vek get network.lan.device") == "br-lan"
    assert value(q, "vek get network.@device[0].type") == "bridge"
    assert value(q, "vek get network.@device[0].ports") == "eth0"
    lan = value(q, status("network.interface.lan"))
    for want in ('"up": false', '"device": "br-lan"', '"code": "DEVICE_CLAIM_FAILED"',
                 '"inactive": {"ipv4-address": ({"address": "192.168.1.1","mask": 24})'):
        assert want in lan, lan
    # ifup says so too.
    assert value(q, "{ ifup lan; echo rc=$?; }") == "Command failed: Unknown error rc=1"
    names = value(q, "qobi call network.interface dump | grep '\"interface\": \"' | tr -d ' \\t\",' | sort | tr '\\n' ' '")
    assert names == "interface:lan interface:loopback", names
    # eth0, the bridge's port, is left alone.
    assert value(q, "ip -4 addr show dev eth0 | grep -c inet") == "0"

    # The link group tells of a carrier change made outside the daemon.
    value(q, "ip link set lo down")
    assert wait_for(q, dev + " | grep -c '\"carrier\": false'", "1") == "1", value(q, dev)
    value(q, "ip link set lo up")
    assert wait_for(q, dev + " | grep -c '\"carrier\": true'", "1") == "1", value(q, dev)

    # lan on the card itself, with driver settings that this virtio-net
    # driver does not offer: refused, and the interface comes up anyway.
    assert value(q, "vek get network.lan.ipaddr") == "192.168.1.1"
    value(q, "s=$(vek add network device); vek set network.$s.name=eth0; vek set network.$s.gro=0; "
             "vek set network.$s.speed=100; vek set network.lan.device=eth0; vek commit network; "
             "qobi call network reload")
    lan = "ip -4 addr show dev eth0 | grep -c 'inet 192.168.1.1/24'"
    assert wait_for(q, lan, "1") == "1", value(q, "ip addr")
    # The words a user types reach our commands, not the shell's own
    # BusyBox programs of the same names.
    assert value(q, "type ifup") == "ifup is a function"
    assert value(q, "ifdown lan; echo rc=$?") == "rc=0"
    assert wait_for(q, lan, "0") == "0"
    assert value(q, "ifup lan; echo rc=$?") == "rc=0"
    assert wait_for(q, lan, "1") == "1"
    assert "Interface 'nosuch' not found" in value(q, "ifup nosuch")
    assert "Oops" not in q.output()
