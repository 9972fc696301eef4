"""The image's base services under halvo: the boot scripts generate the
configuration and set the host name from it, the service list shows the
bus daemon running beside the base services, and a cron job's service
is restarted with a new process, respawned after a kill, removed by stop,
while an unknown command prints the script's help."""
import re

from test_image_boot import image, login, value, wait_for


def test_base_services_on_the_image(qemu_factory):
    q = qemu_factory(image(), append="console=ttyAMA0", smp=2, mem="512M", timeout=180)
    login(q)
    # The boot scripts run after the prompt appears; the host name comes
    # from the generated system configuration.
    assert wait_for(q, "hostname", "Quenday") == "Quenday"
    assert value(q, "vek get system.@system[0].hostname") == "Quenday"
    # The list's JSON on one line: the bus daemon's instance runs, and the
    # base services are listed.
    # (cron's script runs late in the boot order.)
    wait_for(q, "qobi call service list | grep -c '\"cron\"'", "1")
    listing = "qobi call service list | tr -d '\\n\\t' | tr '[]' '()'"
    services = value(q, listing)
    assert re.search(r'"qobi": \{"instances": \{"instance1": \{"running": true', services), services
    for name in ("cron", "system"):
        assert '"%s"' % name in services, services
    # Without crontabs cron has no instance; with one it runs crond.
    value(q, "mkdir -p /etc/crontabs; echo '* * * * * true' > /etc/crontabs/root")
    value(q, "/etc/init.d/cron restart")
    first = wait_for(q, "pidof crond | wc -w", "1")
    assert first == "1"
    pid1 = value(q, "pidof crond")
    value(q, "/etc/init.d/cron restart")
    assert wait_for(q, "pidof crond | grep -vcx " + pid1, "1") == "1", "restart gives a new process"
    pid2 = value(q, "pidof crond")
    value(q, "kill -9 " + pid2)
    assert wait_for(q, "pidof crond | grep -vcx " + pid2, "1", tries=30) == "1", "a killed crond is respawned"
    value(q, "/etc/init.d/cron stop")
    assert wait_for(q, "pidof crond | wc -w", "0") == "0"
    help_text = value(q, "/etc/init.d/cron frobnicate | tr '[]' '()'")
    assert help_text.startswith("Syntax: /etc/init.d/cron (command)"), help_text
    assert "Available commands:" in help_text
    assert "Oops" not in q.output()
