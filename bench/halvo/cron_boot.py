#!/usr/bin/python3
"""One boot of the image: rounds per second of `/etc/init.d/cron restart`
through the service manager, each round waiting until a new crond runs,
against the same rounds done by start-stop-daemon stopping and starting the
same crond, in the same boot. Times come from the guest's /proc/uptime.
Prints both rates and their ratio. Run after `make build`:

    /usr/bin/python3 bench/halvo/cron_boot.py [--rounds 20]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
from qemu import Qemu  # noqa: E402
from test_image_boot import image, login, value, wait_for  # noqa: E402

# The seconds a loop of rounds takes, each round waiting for a crond
# other than the one before it.
LOOP = ("s=$(cut -d' ' -f1 /proc/uptime); i=0; while [ $i -lt {n} ]; do old=$(pidof crond); {step}; "
        "while p=$(pidof crond); [ -z \"$p\" ] || [ \"$p\" = \"$old\" ]; do :; done; i=$((i+1)); done; "
        "e=$(cut -d' ' -f1 /proc/uptime); echo \"$s $e\" | awk '{{print $2 - $1}}'")
SSD = ("start-stop-daemon -K -q -x /usr/sbin/crond; while pidof crond > /dev/null; do :; done; "
       "start-stop-daemon -S -b -x /usr/sbin/crond -- -f -c /etc/crontabs")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=20)
    args = ap.parse_args()
    with Qemu(image(), name="bench-cron", append="console=ttyAMA0", smp=2, mem="512M", timeout=300) as q:
        login(q)
        wait_for(q, "qobi call service list | grep -c '\"cron\"'", "1")
        value(q, "mkdir -p /etc/crontabs; echo '* * * * * true' > /etc/crontabs/root")
        value(q, "/etc/init.d/cron restart")
        wait_for(q, "pidof crond | wc -w", "1")
        # The init script's own warnings come first; the time is the last word.
        halvo = float(value(q, LOOP.format(n=args.rounds, step="/etc/init.d/cron restart"), timeout=300).split()[-1])
        value(q, "/etc/init.d/cron stop")
        wait_for(q, "pidof crond | wc -w", "0")
        value(q, "start-stop-daemon -S -b -x /usr/sbin/crond -- -f -c /etc/crontabs")
        wait_for(q, "pidof crond | wc -w", "1")
        ssd = float(value(q, LOOP.format(n=args.rounds, step=SSD), timeout=300).split()[-1])
    rate_h, rate_s = args.rounds / halvo, args.rounds / ssd
    print("cron restart via the service manager: %.1f rounds/s (%d in %.2f s)" % (rate_h, args.rounds, halvo))
    print("start-stop-daemon stop and start:     %.1f rounds/s (%d in %.2f s)" % (rate_s, args.rounds, ssd))
    print("ratio (service manager / start-stop-daemon): %.2f" % (rate_h / rate_s))


if __name__ == "__main__":
    main()
