"""The bus's access lists on the image: the daemon knows its clients by
the credentials of their socket (SO_PEERCRED), so a command run as nobody
may call and send what an access-list file grants it, and is refused with
status 6 (permission denied) for a method or an event name that no entry
grants; root is refused nothing."""
from test_image_boot import image, login, value, wait_for

ACL = ('{"user": "nobody", "access": {"service": {"methods": ["list"]}}, '
       '"send": ["kleft.allowed"]}')


def as_nobody(command):
    """The exit status of a qobi command run as nobody."""
    return "su -s /bin/sh nobody -c '%s >/dev/null 2>&1; echo $?'" % command


def test_non_root_sender_is_held_to_its_access_list(qemu_factory):
    q = qemu_factory(image(), append="console=ttyAMA0", smp=2, mem="512M", timeout=180)
    login(q)
    wait_for(q, "qobi list service >/dev/null 2>&1; echo $?", "0")
    value(q, "mkdir -p /usr/share/qobi/acl.d && echo '%s' > /usr/share/qobi/acl.d/kleft.json" % ACL)
    value(q, "chmod 644 /usr/share/qobi/acl.d/kleft.json")
    # The daemon reads its access lists again on SIGHUP.
    value(q, "kill -HUP $(pidof qobid)")
    assert wait_for(q, as_nobody("qobi call service list"), "0") == "0", "the granted method"
    # A method of the same object that no entry grants (an object with no
    # granted method at all is not shown to the client: status 4).
    assert value(q, as_nobody("qobi call service state")) == "6", "a method no entry grants"
    assert value(q, as_nobody("qobi send kleft.allowed {}")) == "0", "the granted event name"
    assert value(q, as_nobody("qobi send kleft.denied {}")) == "6", "an event name no entry grants"
    assert value(q, "qobi send kleft.denied {} >/dev/null 2>&1; echo $?") == "0", "root"
    assert value(q, "qobi call service list >/dev/null 2>&1; echo $?") == "0", "root"
    assert "Oops" not in q.output()
