"""CUBIC's parameters as files in the guest, and UDP's encapsulation option:
/sys/module/tcp_cubic/parameters holds the nine parameters with their
defaults and modes (bic_scale read-only, a write refused even for root,
beta written and read back), the other built-in modules' parameter files
are there too, and a static program on the loop-back device sets
UDP_ENCAP, reads it back and sees keep-alives and ESP kept off an
encapsulating socket's queue while IKE traffic arrives. A second program
moves 2 MiB over lo with the sender's pacing rate capped at 1 MB/s: the
pacing timer spreads it out (no less than the rate allows) without
stalling, and uncapped the same transfer is much faster."""
import re

from conftest import require
from qemu import artefact
from rc_archive import boot_with_rc
from test_exec import NL
from test_ipv4_proto import section

RC = r"""#!/bin/sh
echo "rc: start"
/bin/ip link set lo up
/bin/ip addr add 127.0.0.1/8 dev lo 2>/dev/null
cd /sys/module/tcp_cubic/parameters
echo "== cubic"; for f in *; do echo "$f $(stat -c %a $f) $(cat $f)"; done
echo "== bic_scale"; echo 50 > bic_scale; echo "status $?"; cat bic_scale
echo "== beta"; echo 800 > beta; echo "status $?"; cat beta; echo 717 > beta; cat beta
echo "== beta-bad"; echo 1024 > beta; echo "status $?"; cat beta
echo "== others"; ls /sys/module/printk/parameters /sys/module/rcutree/parameters/rcu_divisor
cd /
echo "rc: udp-encap"
/bin/test_udp_encap
echo "rc: pacing"
/bin/test_tcp_pacing
echo "rc: done"
"""


def test_cubic_parameter_files_udp_encap_and_pacing(qemu_factory):
    progs = {require(artefact("tests", "user", p)): "/bin/" + p for p in ("test_udp_encap", "test_tcp_pacing")}
    q = boot_with_rc(qemu_factory, RC, progs, timeout=180)
    q.expect_exact("rc: udp-encap", timeout=120)
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=60)
    failed = int(q.match.group(2))
    q.expect_exact("rc: pacing")
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=120)
    failed += int(q.match.group(2))
    q.expect_exact("rc: done")
    out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert failed == 0, re.findall(r"FAIL [^\r\n]*|paced: .*", out)
    assert re.search(r"paced: \d+ ms, unpaced: \d+ ms", out), out
    cubic = section(out, "cubic").splitlines()
    assert cubic == [
        "beta 644 717",
        "bic_scale 444 41",
        "fast_convergence 644 1",
        "hystart 644 1",
        "hystart_ack_delta_us 644 2000",
        "hystart_detect 644 3",
        "hystart_low_window 644 16",
        "initial_ssthresh 644 0",
        "tcp_friendliness 644 1",
    ], cubic
    bic = section(out, "bic_scale")
    assert "Permission denied" in bic and "status 0" not in bic and bic.strip().endswith("41"), bic
    assert section(out, "beta").split("\n")[-3:] == ["800", "717", ""], out
    bad = section(out, "beta-bad")
    assert "Invalid argument" in bad and "status 0" not in bad and bad.strip().endswith("717"), bad
    others = section(out, "others")
    assert "time" in others and "rcu_divisor" in others and "No such file" not in others, others
    assert "Oops" not in out and "BUG" not in out and "WARNING" not in out
