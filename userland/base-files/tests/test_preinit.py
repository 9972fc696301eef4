# The preinit stage's network, root mount and restore in a scratch root
# under BusyBox: the commands that change the host (ip, mount, pivot_root,
# the switch tool) are stand-ins that record their calls.
import os
import subprocess
import tarfile

import pytest

from rootfs import Root

PRELUDE = """
. /lib/functions.sh
. /lib/functions/preinit.sh
for h in preinit_essential preinit_main failsafe initramfs preinit_mount_root; do boot_hook_init $h; done
for f in /lib/preinit/*; do . $f; done
"""

NET_DEV = """Inter-|   Receive
 face |bytes    packets
    lo: 0 0
  eth0: 0 0
  eth1: 0 0
"""


@pytest.fixture
def root(tmp_path):
    r = Root(tmp_path / "root")
    for cmd in ("ip", "netmsg", "mount", "umount", "pivot_root", "sync"):
        r.stub("sbin/" + cmd)
    r.write("proc/net/dev", NET_DEV)
    return r


@pytest.mark.parametrize("ifname,want", [
    ("eth0", ["ip link set dev eth0 up",
              "ip -4 address add 192.168.1.1/255.255.255.0 broadcast 192.168.1.255 dev eth0"]),
    # A VLAN id: the VLAN device on its base, both up.
    ("eth0.2", ["ip link add link eth0 name eth0.2 type vlan id 2", "ip link set dev eth0 up",
                "ip link set dev eth0.2 up",
                "ip -4 address add 192.168.1.1/255.255.255.0 broadcast 192.168.1.255 dev eth0.2"]),
    # No such base device: nothing at all.
    ("eth7.2", []),
])
def test_preinit_address_on_the_interface(root, ifname, want):
    r = root.sh(PRELUDE + "preinit_ip_config %s\n" % ifname)
    assert r.returncode == 0, r.stderr
    assert root.recorded() == want


def test_preinit_network_from_the_board_description(root):
    # The LAN port comes from the description; without the switch tool its
    # modifier is dropped. pi_ifname stays for the messages and the deconfig.
    root.wrapper("bin/board_detect", "cat > $1 <<'E'\n"
                 '{"network": {"lan": {"ports": ["eth1:t", "eth0"], "protocol": "static"}}}\nE')
    r = root.sh(PRELUDE + 'pi_preinit_net_messages=y\npreinit_ip\necho "if=$pi_ifname"\n'
                'preinit_ip_deconfig\n')
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "if=eth1"
    calls = [c for c in root.recorded() if c]
    assert calls[:2] == ["ip link set dev eth1 up",
                         "ip -4 address add 192.168.1.1/255.255.255.0 broadcast 192.168.1.255 dev eth1"]
    assert calls[2].startswith("netmsg 192.168.1.255 Doing Quenday Preinit")
    assert calls[3:] == ["ip -4 address flush dev eth1", "ip link set dev eth1 down"]


def test_preinit_network_through_the_switch_tool(root):
    root.stub("sbin/zuraruvi")
    root.wrapper("bin/board_detect", "cat > $1 <<'E'\n"
                 '{"network": {"lan": {"device": "eth0.1"}},'
                 ' "switch": {"switch0": {"enable": true, "reset": true, "roles": ['
                 '{"role": "lan", "ports": "1 2 0t", "device": "eth0.1"},'
                 '{"role": "wan", "ports": "3 0t", "device": "eth0.2"}]}}}\nE')
    r = root.sh(PRELUDE + 'preinit_ip\n')
    assert r.returncode == 0, r.stderr
    calls = root.recorded()
    assert calls[:4] == ["zuraruvi dev switch0 set reset", "zuraruvi dev switch0 set enable_vlan 1",
                         "zuraruvi dev switch0 vlan 1 set ports 1 2 0t", "zuraruvi dev switch0 set apply"]
    assert calls[4] == "ip link add link eth0 name eth0.1 type vlan id 1"


def test_no_preinit_network_without_failsafe_or_description(root):
    r = root.sh(PRELUDE + "pi_preinit_no_failsafe=y\npi_ifname=eth0\npreinit_ip\n")
    assert r.returncode == 0 and root.recorded() == []
    # A board detection that writes nothing leaves the network alone.
    root.wrapper("bin/board_detect", "exit 1")
    r = root.sh(PRELUDE + "preinit_ip\n")
    assert r.returncode == 0 and root.recorded() == []


def test_config_restore_keeps_accounts_of_the_new_image(root):
    root.write("etc/passwd", "root:x:0:0:root:/root:/bin/ash\nnew:x:5:5::/:/bin/false\n")
    root.write("etc/group", "root:x:0:\nnew:x:5:\n")
    root.write("etc/shadow", "root::0:0:99999:7:::\nnew:*:0:0:99999:7:::\n", 0o600)
    # The backup of an older image: its root line wins, it lacks "new".
    src = os.path.join(root.path, "..", "backup")
    os.makedirs(os.path.join(src, "etc/config"))
    for name, text in (("passwd", "root:x:0:0:admin:/root:/bin/ash\nold:x:6:6::/:/bin/false\n"),
                       ("group", "root:x:0:\nold:x:6:\n"),
                       ("shadow", "root:$1$h$:0:0:99999:7:::\nold:*:0:0:99999:7:::\n")):
        with open(os.path.join(src, "etc", name), "w") as f:
            f.write(text)
    with open(os.path.join(src, "etc/config/system"), "w") as f:
        f.write("config system\n\toption hostname 'Restored'\n")
    with tarfile.open(os.path.join(root.path, "sysupgrade.tgz"), "w:gz") as t:
        t.add(os.path.join(src, "etc"), arcname="etc")
    root.stub("sbin/mount_root")
    # The archive must unpack into the scratch root, never into the host's /.
    script = root.read("lib/preinit/80_mount_root")
    tar_lines = [l for l in script.splitlines() if "&& tar " in l]
    assert tar_lines and all("-C \"${IPKG_INSTROOT}%s/\"" % root.path in l for l in tar_lines), tar_lines
    r = root.sh(PRELUDE + "do_mount_root\n")
    assert r.returncode == 0, r.stderr
    assert "- config restore -" in r.stdout
    assert root.read("etc/passwd") == ("root:x:0:0:admin:/root:/bin/ash\nold:x:6:6::/:/bin/false\n"
                                       "new:x:5:5::/:/bin/false\n")
    assert root.read("etc/group") == "root:x:0:\nold:x:6:\nnew:x:5:\n"
    assert root.read("etc/shadow").endswith("new:*:0:0:99999:7:::\n")
    assert "Restored" in root.read("etc/config/system")
    assert not root.exists("tmp/passwd") and not root.exists("tmp/shadow")
    assert root.recorded()[0] == "mount_root "


def test_initramfs_boot_registers_no_root_mount(root):
    r = root.sh(PRELUDE + 'echo "$preinit_main_hook"\n', env={"INITRAMFS": "1"})
    assert "do_mount_root" not in r.stdout
    r = root.sh(PRELUDE + 'echo "$preinit_main_hook"\n')
    assert "do_mount_root" in r.stdout and "preinit_ip" in r.stdout


@pytest.mark.parametrize("filesystems,mtd,want", [
    # No overlay file system in the kernel: the root stays as it is.
    ("nodev\ttmpfs\n", "", ["mount -t proc proc /proc"]),
    # Overlay without a data partition: a memory-backed layer.
    ("nodev\ttmpfs\nnodev\toverlay\n", "",
     ["mount -t proc proc /proc", "mount -t tmpfs -o noatime,mode=0755 overlay /overlay",
      "mount -o noatime,lowerdir=/,upperdir=/overlay/upper,workdir=/overlay/work -t overlay "
      "overlayfs:/overlay/upper /mnt",
      "mount -o noatime,move /proc /mnt/proc", "pivot_root /mnt /mnt/rom"]),
    # The flash data partition as jffs2.
    ("nodev\toverlay\n\tjffs2\n", 'dev:    size   erasesize  name\nmtd3: 00100000 00010000 "rootfs_data"\n',
     ["mount -t proc proc /proc", "mount -t jffs2 -o noatime /dev/mtdblock3 /overlay",
      "mount -o noatime,lowerdir=/,upperdir=/overlay/upper,workdir=/overlay/work -t overlay "
      "overlayfs:/overlay/upper /mnt",
      "mount -o noatime,move /proc /mnt/proc", "pivot_root /mnt /mnt/rom"]),
])
def test_mount_root_lays_a_writable_layer_over_a_read_only_root(root, filesystems, mtd, want):
    root.write("proc/filesystems", filesystems)
    if mtd:
        root.write("proc/mtd", mtd)
        # The block device stands in as a regular file: the script asks -b.
        subprocess.run(["mknod", os.path.join(root.path, "dev/mtdblock3"), "b", "7", "200"], check=False)
    r = root.run("sbin/mount_root")
    assert r.returncode == 0, r.stderr
    calls = [c.replace(root.path, "") for c in root.recorded()]
    if mtd and not os.path.exists(os.path.join(root.path, "dev/mtdblock3")):
        pytest.skip("cannot make a block device node here")
    assert calls[:len(want)] == want


@pytest.mark.parametrize("sector,fstype", [("xxxFAT32   ", "vfat"), ("", "ext4")])
def test_move_config_fetches_the_archive_from_the_boot_partition(root, sector, fstype):
    root.write("lib/upgrade/common.sh", 'export_bootdevice() { return 0; }\n'
                                        'export_partdevice() { eval "$1=vda1"; }\n')
    if subprocess.run(["mknod", os.path.join(root.path, "dev/vda1"), "b", "7", "201"]).returncode:
        pytest.skip("cannot make a block device node here")
    root.stub("bin/dd", "printf '%s'" % sector)
    root.stub("sbin/mount", "mkdir -p %s/mnt && echo archive > %s/mnt/sysupgrade.tgz" % (root.path, root.path))
    r = root.sh(PRELUDE + "move_config\n")
    assert r.returncode == 0, r.stderr
    calls = [c.replace(root.path, "") for c in root.recorded()]
    assert calls == ["dd if=/dev/vda1 bs=512 count=1",
                     "mount -t %s -o rw,noatime /dev/vda1 /mnt" % fstype, "umount /mnt"]
    assert root.read("sysupgrade.tgz") == "archive\n" and not root.exists("mnt/sysupgrade.tgz")


def test_move_config_without_the_boot_disk_functions_does_nothing(root):
    r = root.sh(PRELUDE + "move_config\n")
    assert r.returncode == 0 and root.recorded() == [] and not root.exists("sysupgrade.tgz")
