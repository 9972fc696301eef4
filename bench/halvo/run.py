#!/usr/bin/python3
"""The service manager against start-stop-daemon, in the same run, on the host:
200 instances described by one `service set` to halvo in test mode (a private
qobid) until every one runs, against 200 `start-stop-daemon -S -b` starting
the same program. Prints both times and their ratio. Run after
`make bench-build`:

    /usr/bin/python3 bench/halvo/run.py [--count 200] [--rounds 3]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("BENCH_BUILD", os.path.join(HERE, "..", "..", "build", "bench"))
QOBID = os.path.join(BUILD, "userland", "qobi", "qobid")
QOBI = os.path.join(BUILD, "userland", "qobi", "qobi")
HALVO = os.path.join(BUILD, "userland", "halvo", "halvo")
SLEEP = shutil.which("sleep")


def wait(cond, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.005)
    sys.exit("timed out")


def sleepers(tag):
    """Pids of our sleep processes carrying the tag as their argument."""
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[1:2] == [tag.encode()]:
                        out.append(int(p))
            except (OSError, IndexError):
                pass
    return out


def halvo_round(sock, count, rnd):
    tag = f"{1000000 + rnd}"
    desc = {f"i{k}": {"command": [SLEEP, tag]} for k in range(count)}
    start = time.monotonic()
    subprocess.run([QOBI, "-s", sock, "call", "service", "set", json.dumps({"name": "bench", "instances": desc})],
                   check=True, capture_output=True)

    def all_running():
        r = subprocess.run([QOBI, "-s", sock, "call", "service", "list", json.dumps({"name": "bench"})],
                           capture_output=True, text=True)
        inst = json.loads(r.stdout or "{}").get("bench", {}).get("instances", {})
        return len(inst) == count and all(i.get("running") for i in inst.values())
    wait(all_running)
    took = time.monotonic() - start
    subprocess.run([QOBI, "-s", sock, "call", "service", "delete", json.dumps({"name": "bench"})],
                   check=True, capture_output=True)
    wait(lambda: not sleepers(tag))
    return took


def ssd_round(tmp, count, rnd):
    tag = f"{2000000 + rnd}"
    start = time.monotonic()
    for k in range(count):
        subprocess.run(["start-stop-daemon", "-S", "-b", "-p", os.path.join(tmp, f"s{k}.pid"), "-m",
                        "-x", SLEEP, "--", tag], check=True)
    wait(lambda: len(sleepers(tag)) == count)
    took = time.monotonic() - start
    for pid in sleepers(tag):
        os.kill(pid, 9)
    for k in range(count):
        os.unlink(os.path.join(tmp, f"s{k}.pid"))
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    for p in (QOBID, QOBI, HALVO):
        if not os.path.exists(p):
            sys.exit(f"{p} is missing: run make bench-build first")
    if not shutil.which("start-stop-daemon"):
        sys.exit("start-stop-daemon is missing (Debian's dpkg)")
    with tempfile.TemporaryDirectory() as tmp:
        sock = os.path.join(tmp, "qobi.sock")
        qobid = subprocess.Popen([QOBID, "-s", sock])
        wait(lambda: os.path.exists(sock))
        halvo = subprocess.Popen([HALVO, "-S", "-s", sock], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            wait(lambda: subprocess.run([QOBI, "-s", sock, "call", "service", "list", "{}"],
                                        capture_output=True).returncode == 0)
            th, ts = [], []
            for r in range(a.rounds):
                th.append(halvo_round(sock, a.count, r))
                ts.append(ssd_round(tmp, a.count, r))
        finally:
            halvo.terminate()
            halvo.wait(timeout=10)
            qobid.terminate()
            qobid.wait(timeout=10)
    h, s = sorted(th)[len(th) // 2], sorted(ts)[len(ts) // 2]
    print(f"{a.count} instances by service set until running: {h * 1000:.0f} ms; "
          f"{a.count} start-stop-daemon -S -b: {s * 1000:.0f} ms; ratio {h / s:.2f} (median of {a.rounds})")


if __name__ == "__main__":
    main()
